/*
 * Implements part of a JSON reader that scans one in-memory buffer: strings with escape decoding
 * and UTF-8 checks, numbers, literals, and nested values skipped with an explicit bracket stack
 * instead of recursion. Reader methods advance pos_ on success and call fail() otherwise. A
 * decoded string views s_ when nothing needed changing, or else scratch_, so it stays valid only
 * until scratch_ is next written. DeltaMemo keeps one earlier payload as a template. It then takes
 * the text field out of a later payload whose other bytes match, apart from recorded skipped
 * values, without a full parse.
 */
#include "toviai/wire_json.h"

#include <charconv>
#include <cmath>

namespace toviai::wirejson {

namespace {

using detail::IsDigit;

inline int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hex digits at s[i..i+4) as a code unit, or -1.
int hex4(std::string_view s, size_t i) {
  if (i + 4 > s.size()) return -1;
  int v = 0;
  for (size_t k = 0; k < 4; ++k) {
    int h = hexValue(s[i + k]);
    if (h < 0) return -1;
    // For example "00e9" accumulates 0, 0, 14, then 14*16+9 = 233 (0xE9).
    v = v * 16 + h;
  }
  return v;
}

// Length of the well-formed UTF-8 sequence at p (p[0] >= 0x80), or 0.
size_t utf8Len(const unsigned char* p, size_t avail) {
  auto cont = [&](size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) {
    return k < avail && p[k] >= lo && p[k] <= hi;
  };
  unsigned c = p[0];
  // Bytes 0x80 to 0xC1 are continuation bytes or overlong two-byte leads, so they give 0.
  if (c < 0xC2) return 0;
  if (c < 0xE0) return cont(1) ? 2 : 0;
  if (c < 0xF0) {
    // After E0 the second byte must be at least A0, which excludes overlong forms. After ED it
    // must be at most 9F, so ED A0 80 (a surrogate) gives 0.
    unsigned lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    return cont(1, lo, hi) && cont(2) ? 3 : 0;
  }
  if (c < 0xF5) {
    // F0 needs at least 90, and F4 at most 8F, so nothing beyond U+10FFFF passes. Leads F5 and
    // above give 0.
    unsigned lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    return cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

// Callers pass at most U+10FFFF and never a lone surrogate; for example U+00E9 becomes C3 A9.
void appendUTF8(std::string& out, uint32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

constexpr uint32_t kReplacement = 0xFFFD;

}  // namespace

bool Reader::ReadBool(bool& v) {
  if (Peek() != Kind::kBool) return fail();
  // Peek has already classified the value as a bool, so its first byte picks the literal that
  // scanLiteral must then match in full.
  v = s_[pos_] == 't';
  return scanLiteral(v ? "true" : "false");
}

// Advances i past an optional fraction and exponent. A dot or an e must be followed by a digit, so
// "1." and "1e+" fail.
bool Reader::scanFraction(size_t& i) {
  const size_t n = s_.size();
  if (i < n && s_[i] == '.') {
    ++i;
    if (i >= n || !IsDigit(s_[i])) return fail();
    while (i < n && IsDigit(s_[i])) ++i;
  }
  if (i < n && (s_[i] == 'e' || s_[i] == 'E')) {
    ++i;
    if (i < n && (s_[i] == '+' || s_[i] == '-')) ++i;
    if (i >= n || !IsDigit(s_[i])) return fail();
    while (i < n && IsDigit(s_[i])) ++i;
  }
  return true;
}

// With whole set, the text is parsed exactly as int64, and overflow fails. Otherwise "1.5e2"
// parses to 150.0, which is integral and gives 150, while "1.5" fails.
bool Reader::convertInt(std::string_view text, bool whole, int64_t& v) {
  const char* b = text.data();
  const char* e = text.data() + text.size();
  if (whole) {
    auto [p, ec] = std::from_chars(b, e, v);
    if (ec != std::errc() || p != e) return fail();
    return true;
  }
  double d = 0;
  auto [p, ec] = std::from_chars(b, e, d);
  // 2^63 itself does not fit; the bound is exclusive.
  if (ec != std::errc() || p != e || !std::isfinite(d) || d != std::trunc(d) ||
      std::fabs(d) >= 9223372036854775808.0) {
    return fail();
  }
  v = static_cast<int64_t>(d);
  return true;
}

// start is the first byte not yet copied. Until an escape or a bad byte appears, the result is a
// view into s_. After that, each plain run is appended to scratch_. With out null, escapes are
// only validated.
bool Reader::scanStringRest(std::string_view* out, size_t start, size_t i) {
  const size_t n = s_.size();
  const bool decode = out != nullptr;
  bool copying = false;
  for (;;) {
    if (i >= n) return fail();
    auto c = static_cast<unsigned char>(s_[i]);
    if (c == '"') {
      if (decode) {
        if (copying) {
          scratch_.append(s_.data() + start, i - start);
          *out = scratch_;
        } else {
          *out = s_.substr(start, i - start);
        }
      }
      pos_ = i + 1;
      return true;
    }
    // A raw control byte, such as a literal newline, is not allowed inside a JSON string.
    if (c < 0x20) return fail();
    if (c == '\\') {
      if (i + 1 >= n) return fail();
      char e = s_[i + 1];
      if (decode && !copying) {
        scratch_.assign(s_.data() + start, i - start);
        copying = true;
      } else if (decode) {
        scratch_.append(s_.data() + start, i - start);
      }
      size_t next = i + 2;
      char simple = 0;
      switch (e) {
        case '"':
        case '\\':
        case '/':
          simple = e;
          break;
        case 'b':
          simple = '\b';
          break;
        case 'f':
          simple = '\f';
          break;
        case 'n':
          simple = '\n';
          break;
        case 'r':
          simple = '\r';
          break;
        case 't':
          simple = '\t';
          break;
        case 'u': {
          int u = hex4(s_, i + 2);
          if (u < 0) return fail();
          next = i + 6;
          uint32_t r = static_cast<uint32_t>(u);
          if (r >= 0xD800 && r < 0xDC00) {
            // A high surrogate counts only with its low half right after it; alone it is U+FFFD
            // and whatever follows is read on its own.
            int lo =
                next + 1 < n && s_[next] == '\\' && s_[next + 1] == 'u' ? hex4(s_, next + 2) : -1;
            if (lo >= 0xDC00 && lo < 0xE000) {
              r = 0x10000 + ((r - 0xD800) << 10) + (static_cast<uint32_t>(lo) - 0xDC00);
              next += 6;
            } else {
              r = kReplacement;
            }
          } else if (r >= 0xDC00 && r < 0xE000) {
            // A low surrogate with no high half before it also becomes U+FFFD.
            r = kReplacement;
          }
          if (decode) appendUTF8(scratch_, r);
          break;
        }
        default:
          return fail();
      }
      if (decode && simple) scratch_.push_back(simple);
      i = next;
      start = i;
      // PlainRun jumps over the ordinary bytes that follow. start marks where they begin, so the
      // whole run is copied in one piece at the next escape or the closing quote.
      i = detail::PlainRun(s_.data(), i, n, decode);
      continue;
    }
    // A byte of a multi-byte sequence (only stopped at while decoding).
    size_t len = utf8Len(reinterpret_cast<const unsigned char*>(s_.data()) + i, n - i);
    if (len) {
      i = detail::PlainRun(s_.data(), i + len, n, decode);
      continue;
    }
    // An invalid byte becomes U+FFFD and switches to copying even without an earlier escape. Only
    // that one byte is consumed, so each stray byte after it is judged on its own.
    if (!copying) {
      scratch_.assign(s_.data() + start, i - start);
      copying = true;
    } else {
      scratch_.append(s_.data() + start, i - start);
    }
    appendUTF8(scratch_, kReplacement);
    start = i + 1;
    i = detail::PlainRun(s_.data(), start, n, decode);
  }
}

// Skips one value of any depth, with stack_ holding the open brackets. An empty {} or [] is
// consumed at once. A non-empty object also reads its first key and colon before looping back for
// the value. raw spans from where pos_ stood on entry.
bool Reader::skipNested(std::string_view* raw) {
  const size_t begin = pos_;
  const size_t n = s_.size();
  stack_.clear();
  for (;;) {
    // A value is expected here.
    skipSpace();
    if (pos_ >= n) return fail();
    char c = s_[pos_];
    bool opened = false;
    if (c == '{' || c == '[') {
      ++pos_;
      skipSpace();
      char close = c == '{' ? '}' : ']';
      if (pos_ < n && s_[pos_] == close) {
        ++pos_;
      } else {
        stack_.push_back(c);
        opened = true;
        if (c == '{') {
          if (pos_ >= n || s_[pos_] != '"' || !scanString(nullptr)) return fail();
          skipSpace();
          if (pos_ >= n || s_[pos_] != ':') return fail();
          ++pos_;
        }
      }
    } else if (c == '"') {
      if (!scanString(nullptr)) return false;
    } else if (c == 't') {
      if (!scanLiteral("true")) return false;
    } else if (c == 'f') {
      if (!scanLiteral("false")) return false;
    } else if (c == 'n') {
      if (!scanLiteral("null")) return false;
    } else if (c == '-' || IsDigit(c)) {
      if (!scanNumber(nullptr, nullptr)) return false;
    } else {
      return fail();
    }
    // A container that was just opened needs its first value next, so the closing logic is
    // bypassed.
    if (opened) continue;
    // After a value: close containers or move to the next member.
    for (;;) {
      if (stack_.empty()) {
        if (raw) *raw = s_.substr(begin, pos_ - begin);
        return true;
      }
      skipSpace();
      if (pos_ >= n) return fail();
      char top = stack_.back();
      char d = s_[pos_];
      if (d == (top == '{' ? '}' : ']')) {
        ++pos_;
        stack_.pop_back();
        continue;
      }
      if (d != ',') return fail();
      ++pos_;
      if (top == '{') {
        skipSpace();
        if (pos_ >= n || s_[pos_] != '"' || !scanString(nullptr)) return fail();
        skipSpace();
        if (pos_ >= n || s_[pos_] != ':') return fail();
        ++pos_;
      }
      break;
    }
  }
}

namespace {

bool isBlank(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

}  // namespace

// Reports to memo_ the span of a value that was just stepped over, from begin to the current
// offset.
void Reader::reportSkip(size_t begin) { memo_->Skipped(begin, pos_); }

// Adopts payload as the template only when writes_ is exactly 1 and spoiled_ is unset. It copies
// the recorded field index and text span.
bool DeltaMemo::Keep(std::string_view payload) {
  if (writes_ != 1 || spoiled_) return false;
  bytes_.assign(payload.data(), payload.size());
  field_ = recField_;
  start_ = recStart_;
  end_ = recEnd_;
  skips_.clear();
  for (const auto& s : recSkips_) {
    // Only skips at or after the end of the text are kept, because sameRest compares from there.
    if (s.start >= end_) skips_.push_back(s);
  }
  // The closing brackets the payload ends with, when its end is nothing else.
  closers_.clear();
  closersOnly_ = true;
  // For example, a tail of "} ]" stores closers "}]" with closersOnly_ true; a comma or any other
  // byte clears the flag.
  for (size_t i = skips_.empty() ? end_ : skips_.back().end; i < bytes_.size(); ++i) {
    const char c = bytes_[i];
    if (c == '}' || c == ']') {
      closers_.push_back(c);
    } else if (!isBlank(c)) {
      closersOnly_ = false;
      break;
    }
  }
  valid_ = true;
  return true;
}

// The literal bytes must match up to each skipped span. A fresh Reader then skips whatever value
// got holds there, so that span may differ in length and content.
bool DeltaMemo::sameRest(std::string_view got, size_t at, size_t kept) const {
  const std::string_view mine(bytes_);
  for (const auto& s : skips_) {
    // The same bytes up to the next value stepped over, then any well-formed value in its place.
    const size_t n = s.start - kept;
    // The size check comes first, so memcmp never reads past got.
    if (got.size() - at < n || std::memcmp(got.data() + at, mine.data() + kept, n) != 0) {
      return false;
    }
    Reader r(got, at + n);
    if (!r.Skip()) return false;
    at = r.Offset();
    kept = s.end;
  }
  const size_t n = mine.size() - kept;
  if (got.size() - at == n && std::memcmp(got.data() + at, mine.data() + kept, n) == 0) return true;
  // Or the same closing brackets, spaced in any way (servers pad payloads before the last bracket
  // by varying amounts).
  if (!closersOnly_) return false;
  // k walks closers_ in order, and blanks between brackets are free. A kept tail "}}" matches "
  // }\n}" but not "}" or "}}}".
  size_t k = 0;
  for (size_t i = at; i < got.size(); ++i) {
    const char c = got[i];
    if (c == '}' || c == ']') {
      if (k == closers_.size() || closers_[k++] != c) return false;
    } else if (!isBlank(c)) {
      return false;
    }
  }
  return k == closers_.size();
}

// The bytes through the opening quote of the text must equal the kept ones. The string is then
// decoded, and the rest must pass sameRest. The caller supplies fields, indexed by the slot
// recorded at Keep.
bool DeltaMemo::Match(std::string_view payload, std::string* const* fields) {
  if (!valid_) return false;
  // Everything before the text, its opening quote included.
  const size_t head = start_ + 1;
  if (payload.size() < head || std::memcmp(payload.data(), bytes_.data(), head) != 0) return false;
  Reader r(payload, start_);
  std::string_view text;
  if (!r.ReadString(text)) return false;
  if (!sameRest(payload, r.Offset(), end_)) return false;
  // text may view the scratch_ of r, so it is copied while r is still alive.
  fields[field_]->assign(text.data(), text.size());
  return true;
}

}  // namespace toviai::wirejson
