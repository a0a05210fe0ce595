/*
 * Wraps the JSON library so that parsing and dumping never throw, lookups tolerate key case and
 * null, and values move between the sorted and ordered flavours. Dump first searches for integral
 * doubles, so the usual value is written without a copy; only when one is found is a copy
 * rewritten with integers. Find drives every Get helper: an exact key first, then a
 * case-insensitive scan, with null treated as absent. JsonValue holds an immutable Json behind a
 * shared pointer, so copies share one tree and every default instance shares one static null.
 */
#include "base/json.h"

#include <cmath>

#include "base/text.h"

namespace base {

namespace {

// Recurses into objects and arrays and stops at the first hit, so Dump can avoid copying a value
// that needs no rewrite.
template <class J>
bool hasIntegralDouble(const J& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::number_float: {
      double d = v.template get<double>();
      // The 1e18 bound keeps the later cast inside int64_t: 5.0 matches, while 5.5, 1e19 and NaN
      // do not.
      return std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 1e18;
    }
    case nlohmann::json::value_t::object:
    case nlohmann::json::value_t::array:
      for (const auto& e : v) {
        if (hasIntegralDouble(e)) return true;
      }
      return false;
    default:
      return false;
  }
}

// Integral doubles are written as integers, as the wire and the stored texts expect ("5", not "5.0").
template <class J>
void normaliseNumbers(J& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::number_float: {
      double d = v.template get<double>();
      if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 1e18) v = static_cast<int64_t>(d);
      break;
    }
    case nlohmann::json::value_t::object:
    case nlohmann::json::value_t::array:
      for (auto& e : v) normaliseNumbers(e);
      break;
    default:
      break;
  }
}

template <class J>
std::string dumpImpl(const J& v, int indent) {
  if (!hasIntegralDouble(v)) return v.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
  // v is const, so the rewrite works on a copy.
  J copy = v;
  normaliseNumbers(copy);
  return copy.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

template <class J>
const J* findImpl(const J& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(key));
  // An exact key wins even when its value is null: the case-insensitive scan is then not tried and
  // the result is nullptr.
  if (it != obj.end()) return it->is_null() ? nullptr : &*it;
  // Linear scan taking the first case-insensitive match in iteration order, which is sorted for
  // Json and insertion order for OJson.
  for (auto i = obj.begin(); i != obj.end(); ++i) {
    if (EqualFoldASCII(i.key(), key)) return i->is_null() ? nullptr : &*i;
  }
  return nullptr;
}

template <class J>
Result<J> parseImpl(std::string_view text) {
  // With exceptions off, a parse error yields a discarded value instead of throwing.
  J v = J::parse(text.begin(), text.end(), nullptr, false);
  if (v.is_discarded()) {
    // Re-parse with exceptions only to get the parser's own message.
    try {
      // The second parse runs only on failure, so valid input is parsed once.
      J ignored = J::parse(text.begin(), text.end());
      (void)ignored;
    } catch (const std::exception& e) {
      return Error(e.what());
    }
    return Error("invalid JSON");
  }
  return v;
}

template <class To, class From>
To scalarAs(const From& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::boolean:
      return To(v.template get<bool>());
    case nlohmann::json::value_t::number_integer:
      return To(v.template get<int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return To(v.template get<uint64_t>());
    case nlohmann::json::value_t::number_float:
      return To(v.template get<double>());
    case nlohmann::json::value_t::string:
      return To(v.template get_ref<const std::string&>());
    default:
      // Null and any type not listed become a default-constructed value, which is null.
      return To();
  }
}

}  // namespace

std::string Dump(const Json& v, int indent) { return dumpImpl(v, indent); }
std::string Dump(const OJson& v, int indent) { return dumpImpl(v, indent); }

Result<Json> ParseJson(std::string_view text) { return parseImpl<Json>(text); }
Result<OJson> ParseOrderedJson(std::string_view text) { return parseImpl<OJson>(text); }

const Json* Find(const Json& obj, std::string_view key) { return findImpl(obj, key); }
const OJson* Find(const OJson& obj, std::string_view key) { return findImpl(obj, key); }

std::string GetString(const Json& obj, std::string_view key, std::string fallback) {
  auto* v = Find(obj, key);
  return v && v->is_string() ? v->get<std::string>() : fallback;
}

int64_t GetInt(const Json& obj, std::string_view key, int64_t fallback) {
  auto* v = Find(obj, key);
  if (!v) return fallback;
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_float()) {
    double d = v->get<double>();
    // An integral double is accepted: 5.0 gives 5, while 5.5 gives the fallback.
    if (std::isfinite(d) && d == std::trunc(d)) return static_cast<int64_t>(d);
  }
  return fallback;
}

double GetDouble(const Json& obj, std::string_view key, double fallback) {
  auto* v = Find(obj, key);
  // Integers count as numbers too and are converted to double.
  return v && v->is_number() ? v->get<double>() : fallback;
}

bool GetBool(const Json& obj, std::string_view key, bool fallback) {
  auto* v = Find(obj, key);
  return v && v->is_boolean() ? v->get<bool>() : fallback;
}

void SetNonEmpty(OJson& obj, const char* key, const std::string& v) {
  // An empty value leaves obj untouched, including any value already stored under key.
  if (!v.empty()) obj[key] = v;
}
void SetNonZero(OJson& obj, const char* key, int64_t v) {
  if (v != 0) obj[key] = v;
}
void SetTrue(OJson& obj, const char* key, bool v) {
  if (v) obj[key] = true;
}

Json ToSorted(const OJson& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object: {
      Json out = Json::object();
      // Json keeps its keys sorted, so the record's declaration order is lost here.
      for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = ToSorted(it.value());
      return out;
    }
    case nlohmann::json::value_t::array: {
      Json out = Json::array();
      for (const auto& e : v) out.push_back(ToSorted(e));
      return out;
    }
    default:
      return scalarAs<Json>(v);
  }
}

OJson ToOrdered(const Json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object: {
      OJson out = OJson::object();
      // Keys come out of Json in sorted order, so the ordered result is sorted too.
      for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = ToOrdered(it.value());
      return out;
    }
    case nlohmann::json::value_t::array: {
      OJson out = OJson::array();
      for (const auto& e : v) out.push_back(ToOrdered(e));
      return out;
    }
    default:
      return scalarAs<OJson>(v);
  }
}

// JsonValue
namespace {
const std::shared_ptr<const Json>& nullJson() {
  // Created once on first use; every default JsonValue points here, so two of them are SameAs each
  // other.
  static const auto n = std::make_shared<const Json>();
  return n;
}
}  // namespace

JsonValue::JsonValue() : v_(nullJson()) {}
JsonValue::JsonValue(const Json& v) : v_(std::make_shared<const Json>(v)) {}
JsonValue::JsonValue(Json&& v) : v_(std::make_shared<const Json>(std::move(v))) {}
const Json& JsonValue::get() const { return *v_; }
bool JsonValue::IsNull() const { return v_->is_null(); }
bool JsonValue::Empty() const {
  if (v_->is_null()) return true;
  // The library reports a string as never empty, so a string's emptiness is read from its own
  // length: "" gives true, while 0 and false give false.
  if (v_->is_object() || v_->is_array() || v_->is_string()) return v_->empty() || (v_->is_string() && v_->get_ref<const std::string&>().empty());
  return false;
}

}  // namespace base
