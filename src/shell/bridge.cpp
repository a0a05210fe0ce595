/*
 * Implements the bridge's operation table and its dispatch. bind stores each handler under its
 * name, with its arity, behind a shared_ptr. Call copies that entry under a shared lock, so a
 * handler runs without the lock held and a concurrent rebind cannot free it mid-call. Call then
 * checks the argument list, pads an omitted optional last argument with null and turns any
 * exception into an error text. Published events pass through the sink's thread into deliver,
 * which hands them to the receiver under receiverMu_.
 */
#include "shell/bridge.h"

#include <exception>

#include "base/json.h"
#include "base/text.h"

namespace shell {

// Strings and doubles go through the JSON library so that escaping and number formatting are its
// own; bools and integers are written directly.
JsonText ToJsonText(const std::string& v) { return {base::Dump(base::Json(v))}; }
JsonText ToJsonText(bool v) { return {v ? "true" : "false"}; }
JsonText ToJsonText(int v) { return {std::to_string(v)}; }
JsonText ToJsonText(int64_t v) { return {std::to_string(v)}; }
JsonText ToJsonText(double v) { return {base::Dump(base::Json(v))}; }
JsonText ToJsonText(const base::JsonValue& v) { return {base::Dump(v.get())}; }

// sink_ is declared last, so it is built after receiverMu_ and receiver_, and its thread never
// calls deliver on members not yet constructed.
Bridge::Bridge() : sink_([this](const std::string& n, const std::string& d) { deliver(n, d); }) {}

Bridge::~Bridge() = default;

void Bridge::BindRaw(std::string name, size_t arity, RawHandler handler) {
  // The name is copied before it moves into bind, so that the wrapper can name the operation in
  // its error; a handler's error passes through unchecked.
  std::string op = name;
  bind(std::move(name), arity,
       [handler = std::move(handler), op = std::move(op)](const nlohmann::json& args) {
         auto r = handler(args);
         if (!r.ok()) return r;
         return detail::CheckedText(std::move(r).value(), op);
       });
}

void Bridge::bind(std::string name, size_t arity, RawHandler handler, bool lastOptional) {
  // The unique lock excludes every Call's shared lock while the map changes; a call that already
  // copied the old entry finishes with the old handler.
  std::unique_lock lk(opsMu_);
  ops_[std::move(name)] =
      Entry{arity, lastOptional, std::make_shared<const RawHandler>(std::move(handler))};
}

bool Bridge::Has(std::string_view op) const {
  std::shared_lock lk(opsMu_);
  return ops_.find(op) != ops_.end();
}

std::vector<std::string> Bridge::Names() const {
  std::shared_lock lk(opsMu_);
  std::vector<std::string> names;
  // Names come back in the map's sorted order.
  for (const auto& [name, _] : ops_) names.push_back(name);
  return names;
}

namespace {

// plural(1, "argument") gives "1 argument", and plural(2, "argument") gives "2 arguments".
std::string plural(size_t n, const char* word) {
  return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

}  // namespace

base::Result<std::string> Bridge::Call(std::string_view op, const nlohmann::json& args) const {
  // The entry is copied so the lock is released before the handler runs, and a long call does not
  // block binding.
  Entry entry;
  {
    std::shared_lock lk(opsMu_);
    auto it = ops_.find(op);
    if (it == ops_.end()) return base::Error("unknown operation " + base::Quote(op));
    entry = it->second;
  }
  static const base::Json kNoArgs = base::Json::array();
  const base::Json& list = args.is_null() ? kNoArgs : args;
  if (!list.is_array()) {
    return base::Error(std::string(op) + ": arguments must be a list");
  }
  // For arity 2 with lastOptional, a list of 1 passes (1 + 1 == 2) and a list of 3 fails with
  // "want 1 or 2 arguments, got 3".
  bool shortByOne = entry.lastOptional && list.size() + 1 == entry.arity;
  if (list.size() != entry.arity && !shortByOne) {
    std::string want = entry.lastOptional ? std::to_string(entry.arity - 1) + " or " +
                                                plural(entry.arity, "argument")
                                          : plural(entry.arity, "argument");
    return base::Error(std::string(op) + ": want " + want + ", got " +
                       std::to_string(list.size()));
  }
  try {
    if (shortByOne) {
      // The padded copy leaves the caller's args untouched; the added null reads as the
      // parameter's empty value.
      base::Json padded = list;
      padded.push_back(nullptr);
      return (*entry.handler)(padded);
    }
    return (*entry.handler)(list);
  } catch (const std::exception& e) {
    return base::Error(std::string(op) + ": internal error: " + e.what());
  } catch (...) {
    return base::Error(std::string(op) + ": internal error");
  }
}

base::Result<std::string> Bridge::CallText(std::string_view op, std::string_view argsJSON) const {
  // Blank text becomes JSON null, which Call treats as no arguments.
  if (base::IsBlank(argsJSON)) return Call(op, base::Json());
  auto parsed = base::ParseJson(argsJSON);
  if (!parsed.ok()) return base::Wrap(std::string(op) + ": arguments", parsed.error());
  return Call(op, *parsed);
}

void Bridge::Publish(std::string name, std::string dataJSON) {
  if (base::IsBlank(dataJSON)) dataJSON = "null";
  sink_.Publish(std::move(name), std::move(dataJSON));
}

void Bridge::Flush() { sink_.Flush(); }

void Bridge::SetEventReceiver(EventReceiver receiver) {
  // deliver holds the same lock while calling the receiver, so once this returns the old receiver
  // is not running and gets no more events.
  std::lock_guard lk(receiverMu_);
  receiver_ = std::move(receiver);
}

void Bridge::deliver(const std::string& name, const std::string& dataJSON) {
  std::lock_guard lk(receiverMu_);
  // With no receiver the event is dropped, but the sink still counts it as delivered, so Flush
  // does not wait for it.
  if (receiver_) receiver_(name, dataJSON);
}

namespace detail {

base::Result<std::string> CheckedText(std::string text, const std::string& op) {
  // accept checks validity without building a value.
  if (!base::Json::accept(text)) {
    return base::Error(op + ": internal error: the result is not valid JSON");
  }
  return text;
}

namespace {

// Every other type, including the integer, unsigned and float kinds, is reported as "number".
const char* typeName(const base::Json& v) {
  switch (v.type()) {
    case base::Json::value_t::null:
      return "null";
    case base::Json::value_t::boolean:
      return "boolean";
    case base::Json::value_t::string:
      return "string";
    case base::Json::value_t::array:
      return "list";
    case base::Json::value_t::object:
      return "object";
    default:
      return "number";
  }
}

base::Error wrongType(size_t i, const char* want, const base::Json& got) {
  // Messages count arguments from 1: i = 0 with a number gives "argument 1: want a string, got
  // number".
  return base::Error("argument " + std::to_string(i + 1) + ": want " + want + ", got " +
                     typeName(got));
}

}  // namespace

base::Status ReadArg(const nlohmann::json& args, size_t i, std::string& out) {
  const auto& v = args.at(i);
  // A null leaves out unchanged, so the handler sees the value out already held.
  if (v.is_null()) return std::nullopt;
  if (!v.is_string()) return wrongType(i, "a string", v);
  out = v.get<std::string>();
  return std::nullopt;
}

base::Status ReadArg(const nlohmann::json& args, size_t i, bool& out) {
  const auto& v = args.at(i);
  if (v.is_null()) return std::nullopt;
  if (!v.is_boolean()) return wrongType(i, "a boolean", v);
  out = v.get<bool>();
  return std::nullopt;
}

base::Status ReadArg(const nlohmann::json& args, size_t i, int64_t& out) {
  const auto& v = args.at(i);
  if (v.is_null()) return std::nullopt;
  if (v.is_number_integer()) {
    out = v.get<int64_t>();
    return std::nullopt;
  }
  // Browsers send every number as a double; an integral one is still an integer.
  if (v.is_number_float()) {
    double d = v.get<double>();
    // 3.0 passes as 3; 2.5 truncates to 2, which differs from it, so it is rejected.
    if (d == static_cast<double>(static_cast<int64_t>(d)) && d >= -9.2e18 && d <= 9.2e18) {
      out = static_cast<int64_t>(d);
      return std::nullopt;
    }
  }
  return wrongType(i, "an integer", v);
}

base::Status ReadArg(const nlohmann::json& args, size_t i, int& out) {
  int64_t wide = 0;
  // A null leaves wide at 0, so out is set to 0.
  TRY_VOID(ReadArg(args, i, wide));
  // For example, 3000000000 fits int64_t but is rejected here.
  if (wide < INT32_MIN || wide > INT32_MAX) {
    return base::Error("argument " + std::to_string(i + 1) + ": out of range");
  }
  out = static_cast<int>(wide);
  return std::nullopt;
}

base::Status ReadArg(const nlohmann::json& args, size_t i, double& out) {
  const auto& v = args.at(i);
  if (v.is_null()) return std::nullopt;
  // Integers are accepted as doubles as well.
  if (!v.is_number()) return wrongType(i, "a number", v);
  out = v.get<double>();
  return std::nullopt;
}

base::Status ReadArg(const nlohmann::json& args, size_t i, base::JsonValue& out) {
  // Any JSON, null included, is taken as it stands; the handler decodes it.
  out = base::JsonValue(args.at(i));
  return std::nullopt;
}

}  // namespace detail

}  // namespace shell
