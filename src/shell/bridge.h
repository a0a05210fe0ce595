// The bound operations and the event sink that both transports serve: one table, one sink.
//
// An operation is called by name with positional JSON arguments and answers with a JSON value or
// an error text. Bind them with Op(), whose handler's parameter types say how each argument is
// read:
//
//   bridge.Op("GetVersion", [] { return std::string("1.8.1"); });           // -> "1.8.1"
//   bridge.Op("ApprovePrompt", [&](const std::string& id) -> base::Status { ... });  // -> null
//   bridge.Op("SendPrompt", [&](std::string text, base::JsonValue images) -> base::Status { ... });
//   bridge.Op("ListSessions", [&]() -> base::Result<shell::JsonText> { ... });  // record JSON
//
// Parameters: std::string, bool, int, int64_t, double, base::JsonValue (any JSON, for records the
// handler decodes itself). A JSON null reads as the type's empty value, as a missing record field
// would. Results: void or base::Status (null on success), or a value (plain or in base::Result) of
// std::string (a JSON string), bool, int, int64_t, double, base::JsonValue or JsonText (JSON text
// passed through as it stands, for records that write their own JSON).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json_value.h"
#include "shell/event_sink.h"

namespace shell {

// A JSON text handed through unchanged (it must be valid JSON; the bridge checks).
struct JsonText {
  std::string text;
};

JsonText ToJsonText(const std::string& v);  // a JSON string
JsonText ToJsonText(bool v);
JsonText ToJsonText(int v);
JsonText ToJsonText(int64_t v);
JsonText ToJsonText(double v);
JsonText ToJsonText(const base::JsonValue& v);
inline JsonText ToJsonText(JsonText v) { return v; }

// JSON text that its handler assembled from parts that cannot be invalid (a record written by the
// JSON library around a base64 payload of tens of megabytes): handed through without the validity
// check, which would cost more than building it.
struct TrustedJsonText {
  std::string text;
};
inline TrustedJsonText ToJsonText(TrustedJsonText v) { return v; }

// Receives each published event: name and its single data item as JSON text.
using EventReceiver = std::function<void(const std::string& name, const std::string& dataJSON)>;

class Bridge {
 public:
  // args: the JSON array of positional arguments, already checked for its length. Returns the
  // result as JSON text.
  using RawHandler = std::function<base::Result<std::string>(const nlohmann::json& args)>;

  Bridge();
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Binds a typed handler (see the top of this file); replaces an operation of the same name.
  template <class F>
  void Op(std::string name, F fn);
  // The same, with the last parameter optional: a call may leave it out, and it then reads as null
  // would (the type's empty value).
  template <class F>
  void OpLastOptional(std::string name, F fn);
  // Binds a handler that takes exactly arity arguments; its results are checked to be JSON.
  void BindRaw(std::string name, size_t arity, RawHandler handler);

  bool Has(std::string_view op) const;
  std::vector<std::string> Names() const;

  // Runs one call on the caller's thread and never throws. args must be a JSON array (null counts
  // as no arguments). Errors: unknown operation, wrong argument count or types, a handler that
  // threw, a JsonText or raw result that is not valid JSON; otherwise the handler's own error text
  // unchanged.
  base::Result<std::string> Call(std::string_view op, const nlohmann::json& args) const;
  // The same with the arguments as JSON text.
  base::Result<std::string> CallText(std::string_view op, std::string_view argsJSON) const;

  // Publishes an event to the front end: never blocks, keeps the order of publication. dataJSON is
  // the event's single data item as valid JSON ("null" or empty for none); it is not checked here
  // (events are many and can be large), and a page drops an event it cannot parse.
  void Publish(std::string name, std::string dataJSON);
  // Waits until everything published so far has reached the receiver (or been dropped).
  void Flush();
  // Where events go, one at a time and in order, on the sink's thread. Events published while no
  // receiver is set are dropped, as for a front end that has not subscribed yet.
  void SetEventReceiver(EventReceiver receiver);

 private:
  struct Entry {
    size_t arity = 0;
    bool lastOptional = false;
    std::shared_ptr<const RawHandler> handler;
  };
  void bind(std::string name, size_t arity, RawHandler handler, bool lastOptional = false);
  void deliver(const std::string& name, const std::string& dataJSON);

  mutable std::shared_mutex opsMu_;
  std::map<std::string, Entry, std::less<>> ops_;  // GUARDED_BY(opsMu_)
  std::mutex receiverMu_;
  EventReceiver receiver_;  // GUARDED_BY(receiverMu_)
  EventSink sink_;          // last: its thread stops before the rest goes away
};

namespace detail {

// Argument i of args, read into out; the error says which argument and what was expected.
base::Status ReadArg(const nlohmann::json& args, size_t i, std::string& out);
base::Status ReadArg(const nlohmann::json& args, size_t i, bool& out);
base::Status ReadArg(const nlohmann::json& args, size_t i, int& out);
base::Status ReadArg(const nlohmann::json& args, size_t i, int64_t& out);
base::Status ReadArg(const nlohmann::json& args, size_t i, double& out);
base::Status ReadArg(const nlohmann::json& args, size_t i, base::JsonValue& out);

template <class F>
struct FnTraits : FnTraits<decltype(&F::operator())> {};
template <class C, class R, class... A>
struct FnTraits<R (C::*)(A...) const> {
  using Ret = R;
  using Args = std::tuple<std::decay_t<A>...>;
};
template <class C, class R, class... A>
struct FnTraits<R (C::*)(A...)> : FnTraits<R (C::*)(A...) const> {};
template <class R, class... A>
struct FnTraits<R (*)(A...)> {
  using Ret = R;
  using Args = std::tuple<std::decay_t<A>...>;
};

// The text of a result; JSON text that the handler wrote itself is checked, since a reply the
// page cannot parse would leave its call waiting forever.
base::Result<std::string> CheckedText(std::string text, const std::string& op);
inline base::Result<std::string> Checked(JsonText v, const std::string& op) {
  return CheckedText(std::move(v.text), op);
}
inline base::Result<std::string> Checked(TrustedJsonText v, const std::string&) {
  return std::move(v.text);
}
template <class T>
base::Result<std::string> Checked(const T& v, const std::string&) {
  return ToJsonText(v).text;
}

template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<base::Result<T>> : std::true_type {};

template <class Tuple, class F>
base::Result<std::string> Invoke(F& fn, const nlohmann::json& args, const std::string& op) {
  Tuple values;
  base::Status err;
  [&]<size_t... I>(std::index_sequence<I...>) {
    ((err ? void() : void(err = ReadArg(args, I, std::get<I>(values)))), ...);
  }
  (std::make_index_sequence<std::tuple_size_v<Tuple>>{});
  if (err) return base::Wrap(op, *err);
  using R = decltype(std::apply(fn, std::move(values)));
  if constexpr (std::is_void_v<R>) {
    std::apply(fn, std::move(values));
    return std::string("null");
  } else if constexpr (std::is_same_v<R, base::Status>) {
    if (auto st = std::apply(fn, std::move(values))) return *st;
    return std::string("null");
  } else if constexpr (IsResult<R>::value) {
    auto r = std::apply(fn, std::move(values));
    if (!r.ok()) return std::move(r).error();
    return Checked(ToJsonText(std::move(r).value()), op);
  } else {
    return Checked(ToJsonText(std::apply(fn, std::move(values))), op);
  }
}

}  // namespace detail

template <class F>
void Bridge::Op(std::string name, F fn) {
  using Args = typename detail::FnTraits<std::decay_t<F>>::Args;
  std::string op = name;
  bind(std::move(name), std::tuple_size_v<Args>,
       [fn = std::move(fn), op = std::move(op)](const nlohmann::json& args) mutable {
         return detail::Invoke<Args>(fn, args, op);
       });
}

template <class F>
void Bridge::OpLastOptional(std::string name, F fn) {
  using Args = typename detail::FnTraits<std::decay_t<F>>::Args;
  static_assert(std::tuple_size_v<Args> > 0, "an optional last argument needs a parameter");
  std::string op = name;
  bind(
      std::move(name), std::tuple_size_v<Args>,
      [fn = std::move(fn), op = std::move(op)](const nlohmann::json& args) mutable {
        return detail::Invoke<Args>(fn, args, op);
      },
      true);
}

}  // namespace shell
