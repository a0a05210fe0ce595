/*
 * Provides UTF-8 decoding and encoding plus byte-level string helpers, nearly all built on
 * DecodeRune. DecodeRune reports each malformed byte as U+FFFD with length 1, while a correctly
 * encoded U+FFFD has length 3; callers test r == 0xFFFD && len == 1 to tell a bad byte from a real
 * replacement character. FirstRunes, ValidUTF8 and Quote use that test to replace or escape bad
 * bytes, and the rune counters count each one as a single rune. Case folding touches only ASCII
 * letters; Split, Join, TrimRight and ReplaceAll work on bytes.
 */
#include "base/text.h"

#include <cstdint>

namespace base {

// Returns the bytes consumed, 0 only when pos is at or past the end, so the loops below, which run
// while i < size, always advance.
size_t DecodeRune(std::string_view s, size_t pos, char32_t& r) {
  if (pos >= s.size()) return 0;
  auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) {
    r = b0;
    return 1;
  }
  size_t len;
  char32_t cp;
  char32_t min;
  // Lead bytes 0xC0, 0xC1 and 0xF5 to 0xFF, as well as stray continuation bytes, fall to the else
  // branch as invalid.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    r = 0xFFFD;
    return 1;
  }
  // A truncated sequence consumes only its lead byte, so the following bytes are examined again as
  // fresh starts.
  if (pos + len > s.size()) {
    r = 0xFFFD;
    return 1;
  }
  for (size_t i = 1; i < len; i++) {
    auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xC0) != 0x80) {
      r = 0xFFFD;
      return 1;
    }
    // For E2 82 AC, cp goes 0x2, then 0x82, then 0x20AC, with len 3.
    cp = (cp << 6) | (b & 0x3F);
  }
  // Rejects overlong forms such as E0 80 80 (cp 0, below 0x800), values above 0x10FFFF, and UTF-16
  // surrogates.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    r = 0xFFFD;
    return 1;
  }
  r = cp;
  return len;
}

void AppendRune(std::string& out, char32_t r) {
  // Values that cannot be encoded become U+FFFD, so the output is always valid UTF-8. For example,
  // 0xE9 is written as C3 A9.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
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

size_t CountRunes(std::string_view s) {
  size_t n = 0;
  char32_t r;
  for (size_t i = 0; i < s.size();) {
    // Each malformed byte counts as one rune.
    i += DecodeRune(s, i, r);
    n++;
  }
  return n;
}

std::string FirstRunes(std::string_view s, size_t n) {
  std::string out;
  char32_t r;
  size_t i = 0;
  for (size_t k = 0; k < n && i < s.size(); k++) {
    size_t len = DecodeRune(s, i, r);
    // A malformed byte is written as the three-byte U+FFFD, so the output can be longer in bytes
    // than the input; valid runes are copied verbatim.
    if (r == 0xFFFD && len == 1 && static_cast<unsigned char>(s[i]) >= 0x80) {
      AppendRune(out, r);
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

std::string CutRunes(std::string_view s, size_t n, std::string_view suffix) {
  // n counts runes, not bytes; the suffix is added only when cutting, so "héllo" with n 3 and
  // suffix "…" gives "hél…".
  if (CountRunes(s) <= n) return std::string(s);
  return FirstRunes(s, n) + std::string(suffix);
}

bool IsValidUTF8(std::string_view s) {
  char32_t r;
  for (size_t i = 0; i < s.size();) {
    size_t len = DecodeRune(s, i, r);
    // A correctly encoded U+FFFD decodes with length 3 and passes.
    if (r == 0xFFFD && len == 1) return false;
    i += len;
  }
  return true;
}

std::string ValidUTF8(std::string_view s) {
  if (IsValidUTF8(s)) return std::string(s);
  // s.size() bytes can hold at most that many runes, so the whole string is rewritten.
  return FirstRunes(s, s.size());
}

bool IsSpaceRune(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F:
    case 0x205F: case 0x3000:
      return true;
    default:
      // The default branch also accepts the range 0x2000 to 0x200A.
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string TrimSpace(std::string_view s) {
  size_t start = 0;
  char32_t r;
  while (start < s.size()) {
    size_t len = DecodeRune(s, start, r);
    if (!IsSpaceRune(r) || (r == 0xFFFD && len == 1)) break;
    start += len;
  }
  // end starts at start, so a string of only spaces gives "". After the loop, end is the byte just
  // past the last non-space rune; a malformed byte counts as non-space.
  size_t end = start;
  for (size_t i = start; i < s.size();) {
    size_t len = DecodeRune(s, i, r);
    i += len;
    if (!IsSpaceRune(r)) end = i;
  }
  return std::string(s.substr(start, end - start));
}

// An empty string counts as blank.
bool IsBlank(std::string_view s) {
  char32_t r;
  for (size_t i = 0; i < s.size();) {
    size_t len = DecodeRune(s, i, r);
    if (!IsSpaceRune(r)) return false;
    i += len;
  }
  return true;
}

namespace {
// Rejects ASCII and C1 control characters, DEL, the soft hyphen, the listed separator and format
// ranges, the byte-order mark, U+FFFE, U+FFFF and the private-use block.
bool isPrintable(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r < 0xA0) return false;
  if (r == 0xAD) return false;
  if (r >= 0x2028 && r <= 0x202E) return false;
  if (r >= 0x2060 && r <= 0x206F) return false;
  if (r == 0xFEFF || r == 0xFFFE || r == 0xFFFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  return true;
}
}  // namespace

std::string Quote(std::string_view s) { return Quote(s, isPrintable); }

std::string Quote(std::string_view s, bool (*printable)(char32_t)) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  char32_t r;
  for (size_t i = 0; i < s.size();) {
    size_t len = DecodeRune(s, i, r);
    // A malformed byte is shown as \x followed by its raw value, so it stays distinguishable from
    // a real U+FFFD.
    if (r == 0xFFFD && len == 1 && static_cast<unsigned char>(s[i]) >= 0x80) {
      auto b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out.push_back(hex[b >> 4]);
      out.push_back(hex[b & 15]);
      i += len;
      continue;
    }
    i += len;
    // The named escapes are tried before printable is called, so a quote, a backslash or a tab is
    // escaped whatever the predicate says.
    switch (r) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (printable(r)) {
      AppendRune(out, r);
    } else if (r < 0x80) {
      out += "\\x";
      out.push_back(hex[r >> 4]);
      out.push_back(hex[r & 15]);
    } else if (r < 0x10000) {
      out += "\\u";
      for (int sh = 12; sh >= 0; sh -= 4) out.push_back(hex[(r >> sh) & 15]);
    } else {
      out += "\\U";
      for (int sh = 28; sh >= 0; sh -= 4) out.push_back(hex[(r >> sh) & 15]);
    }
  }
  out += "\"";
  return out;
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ToUpperASCII(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Strings of different lengths never match; only A to Z are folded, and all other bytes must be
// equal.
bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  // An empty separator returns s as the only element; otherwise "" gives {""}, and "a,,b" split on
  // "," gives {"a", "", "b"}.
  if (sep.empty()) {
    out.emplace_back(s);
    return out;
  }
  size_t start = 0;
  for (;;) {
    size_t p = s.find(sep, start);
    if (p == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, p - start));
    start = p + sep.size();
  }
}

// Each separator goes between two parts, so Join reverses a Split on the same sep.
std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); i++) {
    if (i) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

std::string TrimRight(std::string_view s, std::string_view chars) {
  size_t end = s.size();
  while (end > 0 && chars.find(s[end - 1]) != std::string_view::npos) end--;
  return std::string(s.substr(0, end));
}

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  // An empty pattern would match at every position, so s is returned unchanged.
  if (from.empty()) return std::string(s);
  std::string out;
  size_t start = 0;
  for (;;) {
    size_t p = s.find(from, start);
    // Matches are found left to right without overlap: "aaa" with "aa" replaced by "b" gives "ba".
    if (p == std::string_view::npos) break;
    out.append(s.substr(start, p - start)).append(to);
    start = p + from.size();
  }
  out.append(s.substr(start));
  return out;
}

}  // namespace base
