/*
 * Decodes a tool call's argument text into fields the caller supplies. A hand-written scan checks
 * the JSON syntax first, so malformed text gets a short positional message. The JSON library then
 * parses the text, retrying once with invalid UTF-8 replaced. Each ArgField key is looked up in
 * the object and sent by std::visit to the store overload that matches the target's pointer type.
 * Each overload checks the JSON kind and names the field and schema type when it refuses one.
 * DecodeArgs puts every message, and any exception the library throws, under "parse args".
 */
#include "tools/args.h"

#include <cmath>
#include <optional>
#include <type_traits>

#include "base/json.h"
#include "base/text.h"

namespace tools {

namespace {

using base::Json;

// The syntax check words its messages like Go's encoding/json ("unexpected end of JSON input",
// "invalid character 'x' after object key"): short, positional and familiar to models, where the
// JSON library's own parse errors carry exception ids and column counts.
class SyntaxCheck {
 public:
  explicit SyntaxCheck(std::string_view s) : s_(s) {}

  // Uses an explicit stack of open brackets instead of recursion, so nesting is limited by
  // kMaxDepth and not by the call stack. Trace of "[1,{}": '[' is pushed and the element loop
  // reads 1. The comma breaks back to read '{', '}' pops it, and the stack still holds '[' at end
  // of input, so the result is kEnd.
  std::optional<std::string> Run() {
    // Each open container: '{' or '['.
    std::string stack;
    for (;;) {
      // A value starts here.
      skipSpace();
      if (eof()) return kEnd;
      char c = s_[i_];
      if (c == '{' || c == '[') {
        // The check runs before the push: 10000 nested openers pass and the 10001st is refused.
        if (stack.size() >= kMaxDepth) return std::string("exceeded max depth");
        stack.push_back(c);
        i_++;
        skipSpace();
        if (eof()) return kEnd;
        if (c == '{') {
          if (s_[i_] == '}') {
            i_++;
            stack.pop_back();
          } else {
            // A non-empty object: objectKey consumes the key and its colon, and continue goes back
            // to read the member's value.
            if (auto err = objectKey()) return err;
            continue;
          }
        } else if (s_[i_] == ']') {
          i_++;
          stack.pop_back();
        } else {
          // A non-empty array: the position stays on the first element, which the outer loop
          // reads.
          continue;
        }
      } else if (c == '"') {
        if (auto err = stringLiteral()) return err;
      } else if (c == '-' || isDigit(c)) {
        if (auto err = number()) return err;
      } else if (c == 't') {
        if (auto err = literal("true")) return err;
      } else if (c == 'f') {
        if (auto err = literal("false")) return err;
      } else if (c == 'n') {
        if (auto err = literal("null")) return err;
      } else {
        // For example, a stray ',' or '}' where a value belongs.
        return invalid(c, "looking for beginning of value");
      }

      // A value ended: close containers or move on to the next element.
      for (;;) {
        skipSpace();
        // With no open container, only trailing white space may follow: "1 2" gives invalid
        // character '2' after top-level value.
        if (stack.empty()) {
          if (!eof()) return invalid(s_[i_], "after top-level value");
          return std::nullopt;
        }
        if (eof()) return kEnd;
        char d = s_[i_];
        if (stack.back() == '{') {
          if (d == '}') {
            i_++;
            stack.pop_back();
            // Continue instead of break, so one value can close several containers, as in "[[1]]".
            continue;
          }
          if (d != ',') return invalid(d, "after object key:value pair");
          i_++;
          skipSpace();
          if (auto err = objectKey()) return err;
          // Break returns to the outer loop to read the value after the colon.
          break;
        }
        if (d == ']') {
          i_++;
          stack.pop_back();
          continue;
        }
        // A mismatched closer such as "[1}" is reported as '}' after array element.
        if (d != ',') return invalid(d, "after array element");
        i_++;
        break;
      }
    }
  }

 private:
  static constexpr size_t kMaxDepth = 10000;
  static inline const std::string kEnd = "unexpected end of JSON input";

  bool eof() const { return i_ >= s_.size(); }
  static bool isDigit(char c) { return c >= '0' && c <= '9'; }
  static bool isHex(char c) {
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  }
  void skipSpace() {
    while (!eof() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) i_++;
  }

  // 'x', '\n', '"', '\'' and so on.
  static std::string quoteChar(char c) {
    if (c == '\'') return R"('\'')";
    if (c == '"') return R"('"')";
    std::string one;
    base::AppendRune(one, static_cast<unsigned char>(c));
    std::string q = base::Quote(one);
    return "'" + q.substr(1, q.size() - 2) + "'";
  }
  static std::string invalid(char c, std::string_view context) {
    return "invalid character " + quoteChar(c) + " " + std::string(context);
  }

  // At an object key (after "{" or ","): the key, then the colon.
  std::optional<std::string> objectKey() {
    if (eof()) return kEnd;
    // Keys must be strings, so "{1:2}" fails here on '1'.
    if (s_[i_] != '"') return invalid(s_[i_], "looking for beginning of object key string");
    if (auto err = stringLiteral()) return err;
    skipSpace();
    if (eof()) return kEnd;
    if (s_[i_] != ':') return invalid(s_[i_], "after object key");
    i_++;
    return std::nullopt;
  }

  // Expects i_ on the opening quote. Raw control bytes below 0x20 are refused, but bytes from 0x80
  // up pass unchecked; decode handles bad UTF-8 later.
  std::optional<std::string> stringLiteral() {
    i_++;  // opening quote
    for (;;) {
      if (eof()) return kEnd;
      char c = s_[i_];
      if (c == '"') {
        i_++;
        return std::nullopt;
      }
      if (static_cast<unsigned char>(c) < 0x20) return invalid(c, "in string literal");
      i_++;
      // After a backslash the next byte is consumed as the escape code, so \" does not end the
      // string.
      if (c != '\\') continue;
      if (eof()) return kEnd;
      char e = s_[i_++];
      if (e == 'u') {
        for (int k = 0; k < 4; k++) {
          if (eof()) return kEnd;
          if (!isHex(s_[i_])) return invalid(s_[i_], "in \\u hexadecimal character escape");
          i_++;
        }
      } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
        return invalid(e, "in string escape code");
      }
    }
  }

  // Expects i_ on '-' or a digit. A leading '0' is taken alone, so "01" ends the number and '1' is
  // then refused after the top-level value. "1." and "1e" end as kEnd, and "1.x" as invalid 'x'
  // after the decimal point.
  std::optional<std::string> number() {
    if (s_[i_] == '-') {
      i_++;
      if (eof()) return kEnd;
      if (!isDigit(s_[i_])) return invalid(s_[i_], "in numeric literal");
    }
    if (s_[i_] == '0') {
      i_++;
    } else {
      while (!eof() && isDigit(s_[i_])) i_++;
    }
    if (!eof() && s_[i_] == '.') {
      i_++;
      if (eof()) return kEnd;
      if (!isDigit(s_[i_])) return invalid(s_[i_], "after decimal point in numeric literal");
      while (!eof() && isDigit(s_[i_])) i_++;
    }
    if (!eof() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      i_++;
      if (!eof() && (s_[i_] == '+' || s_[i_] == '-')) i_++;
      if (eof()) return kEnd;
      if (!isDigit(s_[i_])) return invalid(s_[i_], "in exponent of numeric literal");
      while (!eof() && isDigit(s_[i_])) i_++;
    }
    return std::nullopt;
  }

  // The caller has already matched the first letter. "tru" gives kEnd, and "trux" gives invalid
  // 'x' in literal true (expecting 'e').
  std::optional<std::string> literal(std::string_view word) {
    i_++;
    for (size_t k = 1; k < word.size(); k++) {
      if (eof()) return kEnd;
      if (s_[i_] != word[k]) {
        return invalid(
            s_[i_], "in literal " + std::string(word) + " (expecting " + quoteChar(word[k]) + ")");
      }
      i_++;
    }
    return std::nullopt;
  }

  // Only a view: the text given to the constructor must outlive Run.
  std::string_view s_;
  size_t i_ = 0;
};

// JSON kinds as the decoder's messages name them.
const char* kindName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object:
      return "object";
    case Json::value_t::array:
      return "array";
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    default:
      return "number";
  }
}

// Field types are named as the tool schemas name them, which is what the model knows.
std::string typeError(const Json& v, const std::string& field, std::string_view type,
                      bool withNumber = false) {
  // withNumber adds the value itself, as in: json: cannot unmarshal number 2.5 into field "limit"
  // of type integer.
  std::string what = kindName(v);
  if (withNumber) what += " " + base::Dump(v);
  return "json: cannot unmarshal " + what + " into field " + base::Quote(field) + " of type " +
         std::string(type);
}

std::optional<std::string> store(const Json& v, const std::string& field, std::string* out) {
  if (!v.is_string()) return typeError(v, field, "string");
  *out = v.get<std::string>();
  return std::nullopt;
}

std::optional<std::string> store(const Json& v, const std::string& field, int64_t* out) {
  if (!v.is_number()) return typeError(v, field, "integer");
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    // Integers above INT64_MAX, such as 9223372036854775808, are refused rather than wrapped.
    if (u > static_cast<uint64_t>(INT64_MAX)) return typeError(v, field, "integer", true);
    *out = static_cast<int64_t>(u);
  } else if (v.is_number_integer()) {
    *out = v.get<int64_t>();
  } else {
    // 3.0 counts as 3: models write integers that way now and then; 2.5 is refused.
    double d = v.get<double>();
    // The bounds are the int64 range as doubles. The upper bound is exclusive because that value
    // itself does not fit, so the cast below only ever runs in range.
    if (!std::isfinite(d) || d != std::trunc(d) || d < -9.2233720368547758e18 ||
        d >= 9.2233720368547758e18) {
      return typeError(v, field, "integer", true);
    }
    *out = static_cast<int64_t>(d);
  }
  return std::nullopt;
}

std::optional<std::string> store(const Json& v, const std::string& field, double* out) {
  if (!v.is_number()) return typeError(v, field, "number");
  *out = v.get<double>();
  return std::nullopt;
}

std::optional<std::string> store(const Json& v, const std::string& field, bool* out) {
  if (!v.is_boolean()) return typeError(v, field, "boolean");
  *out = v.get<bool>();
  return std::nullopt;
}

std::optional<std::string> store(const Json& v, const std::string& field,
                                 std::vector<std::string>* out) {
  // Items collect in a local vector and replace *out only after every element passes, so a bad
  // element leaves the target untouched. Its message names the element as field[k], for example
  // tags[2].
  if (!v.is_array()) return typeError(v, field, "array");
  std::vector<std::string> items;
  items.reserve(v.size());
  for (size_t k = 0; k < v.size(); k++) {
    const Json& e = v[k];
    std::string item;
    // A null element is an empty text, as the decoder does for a null string anywhere.
    if (!e.is_null()) {
      if (auto err = store(e, field + "[" + std::to_string(k) + "]", &item)) return err;
    }
    items.push_back(std::move(item));
  }
  *out = std::move(items);
  return std::nullopt;
}

std::optional<std::string> store(const Json& v, const std::string& field, base::JsonValue* out) {
  *out = base::JsonValue(v);
  return std::nullopt;
}

std::optional<std::string> decode(std::string_view args, std::initializer_list<ArgField> fields) {
  // The syntax check runs first so that malformed text always gets its wording rather than the
  // library's.
  if (auto err = SyntaxCheck(args).Run()) return err;
  auto parsed = base::ParseJson(args);
  if (!parsed.ok()) {
    // The check above passed, so this is invalid UTF-8 inside a string; like the Go decoder,
    // accept the text with the bad bytes replaced.
    parsed = base::ParseJson(base::ValidUTF8(args));
    if (!parsed.ok()) return parsed.error().Message();
  }
  const Json& doc = *parsed;
  if (doc.is_null()) return std::nullopt;  // null decodes to nothing and leaves every field
  if (!doc.is_object()) {
    return std::string("json: cannot unmarshal ") + kindName(doc) +
           " into arguments of type object";
  }
  // Fields are written in the order given, so an error leaves the earlier ones already set.
  for (const auto& f : fields) {
    const Json* v = base::Find(doc, f.key);
    // An absent key leaves the target as the caller initialised it.
    if (!v) continue;
    std::string name(f.key);
    auto err = std::visit([&](auto* target) { return store(*v, name, target); }, f.target);
    if (err) return err;
  }
  return std::nullopt;
}

}  // namespace

base::Status DecodeArgs(std::string_view args, std::initializer_list<ArgField> fields) {
  // The library can throw, for example from get, and the exception becomes an ordinary error
  // status. An empty optional means success.
  try {
    if (auto err = decode(args, fields)) return base::Wrap("parse args", base::Error(*err));
    return std::nullopt;
  } catch (const std::exception& e) {
    return base::Wrap("parse args", base::Error(e.what()));
  }
}

}  // namespace tools
