// A strict pull reader for the small JSON payloads of streamed answers.
//
// Streamed answers arrive as thousands of small JSON objects of which a parser needs a handful of
// fields. Building a document for each one costs far more than reading the bytes, so the wire
// parsers walk each payload once with this reader, keep the fields they know and step over the rest
// (still checking it: a payload that is not valid JSON is skipped whole). Strings are decoded the
// lenient way real servers need: invalid UTF-8 and lone surrogates become U+FFFD.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace toviai::wirejson {

enum class Kind { kNull, kBool, kNumber, kString, kObject, kArray, kInvalid };

class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  // The kind of the next value, white space skipped; kInvalid at the end or on a stray byte.
  Kind Peek() {
    if (failed_) return Kind::kInvalid;
    skipSpace();
    if (pos_ >= s_.size()) return Kind::kInvalid;
    switch (s_[pos_]) {
      case '{':
        return Kind::kObject;
      case '[':
        return Kind::kArray;
      case '"':
        return Kind::kString;
      case 't':
      case 'f':
        return Kind::kBool;
      case 'n':
        return Kind::kNull;
      default:
        return s_[pos_] == '-' || (s_[pos_] >= '0' && s_[pos_] <= '9') ? Kind::kNumber
                                                                       : Kind::kInvalid;
    }
  }

  // Each reads one value of its kind; false when the value is of another kind or malformed.
  bool ReadNull();
  bool ReadBool(bool& v);
  // A number with an integral value within int64 ("12", "12.0" and "1.2e1" alike).
  bool ReadInt(int64_t& v);
  // The view points into the input or into the reader's scratch space; it stays valid until the
  // next call on this reader.
  bool ReadString(std::string_view& v);
  // Any value, checked but not decoded; raw receives its text (a view into the input).
  bool Skip(std::string_view* raw = nullptr);

  // Objects: BeginObject consumes '{'; NextKey gives the next key with its ':' consumed, or false
  // at the closing '}' (consumed) and on malformed input (then Failed()). `first` starts true.
  bool BeginObject();
  bool NextKey(std::string_view& key, bool& first);
  // Arrays: BeginArray consumes '['; NextElement is true before each element, false at ']'.
  bool BeginArray();
  bool NextElement(bool& first);

  // True when only white space remains.
  bool AtEnd();
  bool Failed() const { return failed_; }

 private:
  void skipSpace() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\n' || s_[pos_] == '\r' || s_[pos_] == '\t')) {
      ++pos_;
    }
  }
  bool fail() {
    failed_ = true;
    return false;
  }
  // Scans a string starting at the opening quote. Without `out` it only checks it.
  bool scanString(std::string_view* out);
  bool scanNumber(std::string_view* text, bool* integral);
  bool scanLiteral(std::string_view word);

  std::string_view s_;
  size_t pos_ = 0;
  bool failed_ = false;
  std::string scratch_;  // decoded strings that could not be returned as views
  std::string stack_;    // open containers while skipping
};

// fn(key) is called for every member of the next object and must read the member's value.
// Returns false when the value is not an object (null included) or on malformed input.
template <class Fn>
bool ForEachMember(Reader& r, Fn&& fn) {
  if (!r.BeginObject()) return false;
  bool first = true;
  std::string_view key;
  while (r.NextKey(key, first)) {
    if (!fn(key)) return false;
  }
  return !r.Failed();
}

// fn() is called for every element of the next array and must read it.
template <class Fn>
bool ForEachElement(Reader& r, Fn&& fn) {
  if (!r.BeginArray()) return false;
  bool first = true;
  while (r.NextElement(first)) {
    if (!fn()) return false;
  }
  return !r.Failed();
}

// Field readers with the lenient rules of every record: null leaves the field as it was, a value of
// another kind fails the payload.
bool ReadStringField(Reader& r, std::string& out);
bool ReadIntField(Reader& r, int64_t& out);

// ASCII case-insensitive key comparison (key names match regardless of case).
inline bool KeyIs(std::string_view key, std::string_view name) {
  if (key.size() != name.size()) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    char a = key[i], b = name[i];
    if (a == b) continue;
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

}  // namespace toviai::wirejson
