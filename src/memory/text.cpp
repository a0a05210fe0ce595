/*
 * Case-folds, builds slugs and finds sections in UTF-8 text, using ICU for letter, digit and
 * lower-case tests on characters beyond ASCII.
 */
#include "memory/text.h"

#include <unicode/uchar.h>

#include "base/text.h"

namespace memory {

bool isLetterRune(char32_t r) { return u_isalpha(static_cast<UChar32>(r)); }
bool isDigitRune(char32_t r) { return u_isdigit(static_cast<UChar32>(r)); }

// ASCII letters are lowered directly and other characters through u_tolower, one character for
// one, so "Ä" becomes "ä".
std::string fold(std::string_view s) {
  std::string t = base::TrimSpace(s);
  std::string out;
  out.reserve(t.size());
  for (size_t i = 0; i < t.size();) {
    char32_t r;
    size_t n = base::DecodeRune(t, i, r);
    if (r < 0x80) {
      out.push_back(static_cast<char>(r >= 'A' && r <= 'Z' ? r + ('a' - 'A') : r));
    } else {
      base::AppendRune(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(r))));
    }
    i += n;
  }
  return out;
}

// Example: "  C++ build / v2 " drops both "+", merges " / " into one "-" and gives "c-build-v2";
// "C build" gives "c-build" as well.
std::string Slugify(std::string_view s) {
  std::string t = base::TrimSpace(s);
  std::string out;
  bool lastSep = false;
  for (size_t i = 0; i < t.size();) {
    char32_t r;
    size_t n = base::DecodeRune(t, i, r);
    i += n;
    if (isLetterRune(r) || isDigitRune(r)) {
      base::AppendRune(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(r))));
      lastSep = false;
    } else if (r == ' ' || r == '-' || r == '/' || r == '\\' || r == '_') {
      if (!out.empty() && !lastSep) {
        out.push_back('-');
        lastSep = true;
      }
    }
    // Anything else is dropped and leaves a run of separators unbroken.
  }
  // Separators at either end are cut, so a text of only dropped characters or separators falls
  // back to "playbook".
  size_t b = out.find_first_not_of('-');
  if (b == std::string::npos) return "playbook";
  size_t e = out.find_last_not_of('-');
  return out.substr(b, e - b + 1);
}

std::string sectionBody(std::string_view doc, std::string_view name) {
  std::string needle = "## " + std::string(name);
  // The heading is found as a plain substring, so its first occurrence anywhere in the document is
  // the one used.
  size_t p = doc.find(needle);
  if (p == std::string_view::npos) return "";
  std::string_view rest = doc.substr(p + needle.size());
  size_t end = rest.find("\n## ");
  if (end != std::string_view::npos) rest = rest.substr(0, end);
  return base::TrimSpace(rest);
}

}  // namespace memory
