// An immutable JSON value that records can hold without pulling in the JSON library's header.
#pragma once

#include <memory>
#include <nlohmann/json_fwd.hpp>

namespace base {

class JsonValue {
 public:
  JsonValue();  // null
  explicit JsonValue(const nlohmann::json& v);
  explicit JsonValue(nlohmann::json&& v);

  const nlohmann::json& get() const;
  const nlohmann::json& operator*() const { return get(); }
  const nlohmann::json* operator->() const { return &get(); }

  bool IsNull() const;
  // null, or an empty object, array or string.
  bool Empty() const;
  // True when both share the same storage (copies share; nothing is deep-copied).
  bool SameAs(const JsonValue& o) const { return v_ == o.v_; }

 private:
  std::shared_ptr<const nlohmann::json> v_;
};

}  // namespace base
