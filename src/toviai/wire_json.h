// A strict pull reader for the small JSON payloads of streamed answers.
//
// Streamed answers arrive as thousands of small JSON objects of which a parser needs a handful of
// fields. Building a document for each one costs far more than reading the bytes, so the wire
// parsers walk each payload once with this reader, keep the fields they know and step over the rest
// (still checking it: a payload that is not valid JSON is skipped whole). Strings are decoded the
// lenient way real servers need: invalid UTF-8 and lone surrogates become U+FFFD.
//
// A payload is mostly keys and short strings, so the paths that read them (a string without
// escapes, a key, a scalar stepped over) live here to be inlined into the decoders; escapes,
// repairs and nested values stepped over go out of line.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#if defined(__SSE2__) || defined(_M_X64) || defined(_M_AMD64)
#include <emmintrin.h>
#define TOVI_WIREJSON_SSE2 1
#endif

// The small readers below are called for every key and value of every payload; inlining them into
// the decoders is most of the reader's speed, and compilers do not always do it unasked.
#if defined(__GNUC__) || defined(__clang__)
#define TOVI_WIREJSON_HOT [[gnu::always_inline]] inline
#elif defined(_MSC_VER)
#define TOVI_WIREJSON_HOT __forceinline
#else
#define TOVI_WIREJSON_HOT inline
#endif

namespace toviai::wirejson {

enum class Kind { kNull, kBool, kNumber, kString, kObject, kArray, kInvalid };

class DeltaMemo;

namespace detail {

// Bytes that end a run of plain string bytes: bit 1 while decoding (the quote, the backslash,
// control bytes and bytes of multi-byte sequences, which are checked), bit 2 while only stepping
// over a string (multi-byte sequences pass unchecked).
inline constexpr std::array<uint8_t, 256> kStopBytes = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    if (c == '"' || c == '\\' || c < 0x20) t[c] = 3;
    if (c >= 0x80) t[c] = 1;
  }
  return t;
}();

#ifdef TOVI_WIREJSON_SSE2
// One bit per byte of x that ends a plain run.
TOVI_WIREJSON_HOT unsigned StopMask(__m128i x, bool decode) {
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control = _mm_set1_epi8(0x1F);
  __m128i m = _mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash));
  m = _mm_or_si128(m, _mm_cmpeq_epi8(_mm_min_epu8(x, control), x));  // x <= 0x1F
  auto bits = static_cast<unsigned>(_mm_movemask_epi8(m));
  if (decode) bits |= static_cast<unsigned>(_mm_movemask_epi8(x));  // x >= 0x80
  return bits;
}
#endif

// The end of the run of plain string bytes of d[0, n) starting at i: 16 bytes at a time, the last
// few by reading the final 16 bytes again, so that nothing outside d is ever read.
TOVI_WIREJSON_HOT size_t PlainRun(const char* d, size_t i, size_t n, bool decode) {
#ifdef TOVI_WIREJSON_SSE2
  if (n >= 16) {
    for (; i + 16 <= n; i += 16) {
      unsigned bits = StopMask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i)), decode);
      if (bits) return i + std::countr_zero(bits);
    }
    if (i >= n) return n;
    unsigned bits =
        StopMask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(d + n - 16)), decode) >>
        (i - (n - 16));
    return bits ? i + std::countr_zero(bits) : n;
  }
#endif
  const auto* u = reinterpret_cast<const unsigned char*>(d);
  const uint8_t mask = decode ? 1 : 2;
  while (i < n && !(kStopBytes[u[i]] & mask)) ++i;
  return i;
}

TOVI_WIREJSON_HOT bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// a[0, n) == b[0, n), in a few word compares for the short lengths of key names (n is a constant
// where it matters).
TOVI_WIREJSON_HOT bool SameBytes(const char* a, const char* b, size_t n) {
  auto load8 = [](const char* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
  };
  auto load4 = [](const char* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
  };
  if (n >= 8) {
    for (size_t i = 0; i + 8 < n; i += 8) {
      if (load8(a + i) != load8(b + i)) return false;
    }
    return load8(a + n - 8) == load8(b + n - 8);
  }
  if (n >= 4) return load4(a) == load4(b) && load4(a + n - 4) == load4(b + n - 4);
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

}  // namespace detail

class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}
  // A reader that starts at offset (where a value or white space begins).
  Reader(std::string_view text, size_t offset) : s_(text), pos_(offset) {}

  // Where the reader is: the first byte not yet read.
  size_t Offset() const { return pos_; }
  // Strings and numbers stepped over (Skip without raw) are reported to memo: their contents do
  // not matter to the record being decoded.
  void ReportSkips(DeltaMemo* memo) { memo_ = memo; }

  // The kind of the next value, white space skipped; kInvalid at the end or on a stray byte.
  TOVI_WIREJSON_HOT Kind Peek() {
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
        return s_[pos_] == '-' || detail::IsDigit(s_[pos_]) ? Kind::kNumber : Kind::kInvalid;
    }
  }

  // Each reads one value of its kind; false when the value is of another kind or malformed.
  TOVI_WIREJSON_HOT bool ReadNull() {
    if (Peek() != Kind::kNull) return fail();
    return scanLiteral("null");
  }
  bool ReadBool(bool& v);
  // A number with an integral value within int64 ("12", "12.0" and "1.2e1" alike).
  TOVI_WIREJSON_HOT bool ReadInt(int64_t& v) {
    if (Peek() != Kind::kNumber) return fail();
    return ReadPeekedInt(v);
  }
  // The view points into the input or into the reader's scratch space; it stays valid until the
  // next call on this reader.
  TOVI_WIREJSON_HOT bool ReadString(std::string_view& v) {
    if (Peek() != Kind::kString) return fail();
    return scanString(&v);
  }
  // The same, right after Peek gave the value's kind (the field readers look once).
  TOVI_WIREJSON_HOT bool ReadPeekedNull() { return scanLiteral("null"); }
  TOVI_WIREJSON_HOT bool ReadPeekedString(std::string_view& v) { return scanString(&v); }
  TOVI_WIREJSON_HOT bool ReadPeekedInt(int64_t& v) {
    std::string_view text;
    bool whole = false;
    if (!scanNumber(&text, &whole)) return false;
    if (whole && text.size() <= 18 && text[0] != '-') {
      // Too short to overflow: the common counts and indexes.
      int64_t x = 0;
      for (char c : text) x = x * 10 + (c - '0');
      v = x;
      return true;
    }
    return convertInt(text, whole, v);
  }
  // Any value, checked but not decoded; raw receives its text (a view into the input).
  TOVI_WIREJSON_HOT bool Skip(std::string_view* raw = nullptr) {
    if (failed_) return false;
    skipSpace();
    if (pos_ >= s_.size()) return fail();
    const size_t begin = pos_;
    bool ok = false;
    switch (s_[pos_]) {
      case '{':
      case '[':
        return skipNested(raw);
      case 't':
        return scanLiteral("true") && done(begin, raw);
      case 'f':
        return scanLiteral("false") && done(begin, raw);
      case 'n':
        return scanLiteral("null") && done(begin, raw);
      case '"':
        ok = scanString(nullptr);
        break;
      default:
        ok = scanNumber(nullptr, nullptr);
        break;
    }
    if (!ok) return false;
    if (memo_ && !raw) reportSkip(begin);
    return done(begin, raw);
  }

  // Objects: BeginObject consumes '{'; NextKey gives the next key with its ':' consumed, or false
  // at the closing '}' (consumed) and on malformed input (then Failed()). `first` starts true.
  TOVI_WIREJSON_HOT bool BeginObject() {
    if (Peek() != Kind::kObject) return fail();
    ++pos_;
    return true;
  }
  TOVI_WIREJSON_HOT bool NextKey(std::string_view& key, bool& first) {
    if (failed_) return false;
    skipSpace();
    if (pos_ >= s_.size()) return fail();
    if (s_[pos_] == '}') {
      ++pos_;
      first = false;
      return false;
    }
    if (!first) {
      if (s_[pos_] != ',') return fail();
      ++pos_;
      skipSpace();
    }
    first = false;
    if (pos_ >= s_.size() || s_[pos_] != '"') return fail();
    if (!scanString(&key)) return false;
    skipSpace();
    if (pos_ >= s_.size() || s_[pos_] != ':') return fail();
    ++pos_;
    return true;
  }
  // Arrays: BeginArray consumes '['; NextElement is true before each element, false at ']'.
  TOVI_WIREJSON_HOT bool BeginArray() {
    if (Peek() != Kind::kArray) return fail();
    ++pos_;
    return true;
  }
  TOVI_WIREJSON_HOT bool NextElement(bool& first) {
    if (failed_) return false;
    skipSpace();
    if (pos_ >= s_.size()) return fail();
    if (s_[pos_] == ']') {
      ++pos_;
      first = false;
      return false;
    }
    if (!first) {
      if (s_[pos_] != ',') return fail();
      ++pos_;
    }
    first = false;
    return true;
  }

  // True when only white space remains.
  TOVI_WIREJSON_HOT bool AtEnd() {
    if (failed_) return false;
    skipSpace();
    return pos_ == s_.size();
  }
  bool Failed() const { return failed_; }

 private:
  TOVI_WIREJSON_HOT bool done(size_t begin, std::string_view* raw) {
    if (raw) *raw = std::string_view(s_.data() + begin, pos_ - begin);
    return true;
  }
  void reportSkip(size_t begin);
  TOVI_WIREJSON_HOT void skipSpace() {
    // Payloads are mostly compact: one look at a byte past the blanks settles it.
    while (pos_ < s_.size() && static_cast<unsigned char>(s_[pos_]) <= ' ') {
      char c = s_[pos_];
      if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return;
      ++pos_;
    }
  }
  TOVI_WIREJSON_HOT bool fail() {
    failed_ = true;
    return false;
  }
  // Scans a string starting at the opening quote. Without `out` it only checks it.
  TOVI_WIREJSON_HOT bool scanString(std::string_view* out) {
    const size_t start = pos_ + 1;
    const size_t i = detail::PlainRun(s_.data(), start, s_.size(), out != nullptr);
    if (i < s_.size() && s_[i] == '"') {
      if (out) *out = std::string_view(s_.data() + start, i - start);
      pos_ = i + 1;
      return true;
    }
    return scanStringRest(out, start, i);
  }
  // The rest of a string whose plain run from start ended at i on anything but the closing quote.
  bool scanStringRest(std::string_view* out, size_t start, size_t i);
  TOVI_WIREJSON_HOT bool scanNumber(std::string_view* text, bool* integral) {
    size_t i = pos_;
    const size_t n = s_.size();
    bool whole = true;
    if (i < n && s_[i] == '-') ++i;
    if (i >= n) return fail();
    if (s_[i] == '0') {
      ++i;
    } else if (s_[i] >= '1' && s_[i] <= '9') {
      while (i < n && detail::IsDigit(s_[i])) ++i;
    } else {
      return fail();
    }
    if (i < n && (s_[i] == '.' || s_[i] == 'e' || s_[i] == 'E')) {
      if (!scanFraction(i)) return false;
      whole = false;
    }
    if (text) *text = std::string_view(s_.data() + pos_, i - pos_);
    if (integral) *integral = whole;
    pos_ = i;
    return true;
  }
  // The fraction and exponent of a number from i (at '.', 'e' or 'E'); i ends past them.
  bool scanFraction(size_t& i);
  TOVI_WIREJSON_HOT bool scanLiteral(std::string_view word) {
    if (s_.size() - pos_ < word.size() || std::memcmp(s_.data() + pos_, word.data(), word.size()))
      return fail();
    pos_ += word.size();
    return true;
  }
  // The value of a number's text (scanned; whole when it has no fraction or exponent).
  bool convertInt(std::string_view text, bool whole, int64_t& v);
  // An object or array, iteratively, so that no nesting depth can exhaust the stack.
  bool skipNested(std::string_view* raw);

  std::string_view s_;
  size_t pos_ = 0;
  bool failed_ = false;
  DeltaMemo* memo_ = nullptr;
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
TOVI_WIREJSON_HOT bool ReadStringField(Reader& r, std::string& out) {
  switch (r.Peek()) {
    case Kind::kNull:
      return r.ReadPeekedNull();
    case Kind::kString: {
      std::string_view v;
      if (!r.ReadPeekedString(v)) return false;
      out.assign(v.data(), v.size());
      return true;
    }
    default:
      return false;
  }
}

TOVI_WIREJSON_HOT bool ReadIntField(Reader& r, int64_t& out) {
  switch (r.Peek()) {
    case Kind::kNull:
      return r.ReadPeekedNull();
    case Kind::kNumber:
      return r.ReadPeekedInt(out);
    default:
      return r.ReadInt(out);  // fails the reader, as before
  }
}

// Streamed payloads repeat themselves: each chunk of an answer is mostly the previous one with
// another piece of text in it. DeltaMemo remembers the last payload whose decoding set one of the
// record's delta fields (the streamed text) exactly once, as the bytes before and after that
// string. Decoding is a function of the bytes alone, so a payload with the same bytes before its
// own string at that place, and after it the same bytes, decodes to the remembered record with just
// that field changed: the decoder reads the one string and compares the rest instead of reading it
// all again. After the text, a value the decoder stepped over may differ (servers pad chunks with a
// random field), as long as it is well-formed; so may the spacing of the closing brackets at the
// end.
class DeltaMemo {
 public:
  // Recording, during a full decode: Begin first; Wrote when delta field `field` took the string
  // at [start, end) of the payload; Spoil when anything else changed a delta field.
  void Begin() {
    writes_ = 0;
    spoiled_ = false;
    recSkips_.clear();
  }
  // A string or number at [start, end) was stepped over (reported by a Reader).
  void Skipped(size_t start, size_t end) { recSkips_.push_back({start, end}); }
  void Wrote(int field, size_t start, size_t end) {
    ++writes_;
    recField_ = field;
    recStart_ = start;
    recEnd_ = end;
  }
  void Spoil() {
    if (writes_ > 0) spoiled_ = true;
  }
  // After a full decode of payload that succeeded: remembers the payload when exactly one delta
  // field was written and nothing else touched it afterwards. True when remembered; the decoded
  // record then belongs to the memo (the caller keeps it for Match).
  bool Keep(std::string_view payload);
  // True when payload decodes to the remembered record with one field changed; that field
  // (fields[field number]) is then set to the payload's text.
  bool Match(std::string_view payload, std::string* const* fields);

 private:
  struct span {
    size_t start, end;
  };
  // Whether got, from offset at, ends as the remembered payload does from offset kept.
  bool sameRest(std::string_view got, size_t at, size_t kept) const;

  int writes_ = 0;
  bool spoiled_ = false;
  int recField_ = 0;
  size_t recStart_ = 0, recEnd_ = 0;
  std::vector<span> recSkips_;

  bool valid_ = false;
  std::string bytes_;  // the remembered payload
  int field_ = 0;
  size_t start_ = 0, end_ = 0;  // its text's string, quotes included
  std::vector<span> skips_;     // values stepped over after the text, in order
  std::string closers_;         // the closing brackets after the last of them
  bool closersOnly_ = false;    // and nothing else but white space
};

// A delta field of a record: read as ReadStringField, and a string read is reported to memo (if
// any) as field number `field`.
TOVI_WIREJSON_HOT bool ReadDeltaField(Reader& r, std::string& out, DeltaMemo* memo, int field) {
  switch (r.Peek()) {
    case Kind::kNull:
      return r.ReadPeekedNull();
    case Kind::kString: {
      const size_t start = r.Offset();
      std::string_view v;
      if (!r.ReadPeekedString(v)) return false;
      out.assign(v.data(), v.size());
      if (memo) memo->Wrote(field, start, r.Offset());
      return true;
    }
    default:
      return false;
  }
}

// ASCII case-insensitive key comparison (key names match regardless of case).
TOVI_WIREJSON_HOT bool KeyIs(std::string_view key, std::string_view name) {
  if (key.size() != name.size()) return false;
  if (detail::SameBytes(key.data(), name.data(), name.size())) return true;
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
