/*
 * Builds one hunk in the unified-diff style. Both texts are split at LF, the common leading and
 * trailing lines are trimmed, and what lies between is printed as removals and then additions,
 * with up to two lines of context on each side.
 */
#include "env/mini_diff.h"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace env {

namespace {
// Every LF ends a line; a text that ends with LF has a final empty line. CRs stay in the lines.
std::vector<std::string_view> splitLines(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  for (;;) {
    size_t j = s.find('\n', i);
    if (j == std::string_view::npos) {
      out.push_back(s.substr(i));
      return out;
    }
    out.push_back(s.substr(i, j - i));
    i = j + 1;
  }
}
}  // namespace

std::string BuildMiniDiff(std::string_view oldText, std::string_view newText) {
  const auto a = splitLines(oldText), b = splitLines(newText);
  const long na = static_cast<long>(a.size()), nb = static_cast<long>(b.size());
  long s = 0;
  while (s < na && s < nb && a[s] == b[s]) ++s;
  long j = na - 1, k = nb - 1;
  while (j >= s && k >= s && a[j] == b[k]) --j, --k;

  // Both texts start at the same index because their first s lines are identical. For old
  // "a\nb\nc\nd" and new "a\nb\nX\nd": s=2, j=k=2, the ends are 3, and the header is "@@ -1,4 +1,4
  // @@".
  const long oldStart = std::max(0L, s - 2), newStart = oldStart;
  const long oldEnd = std::min(j + 2, na - 1), newEnd = std::min(k + 2, nb - 1);
  const long oldCount = std::max(0L, oldEnd - oldStart + 1);
  const long newCount = std::max(0L, newEnd - newStart + 1);

  std::string out;
  char header[96];
  std::snprintf(header, sizeof header, "@@ -%ld,%ld +%ld,%ld @@\n", oldStart + 1, oldCount,
                newStart + 1, newCount);
  out += header;
  long oi = oldStart, ni = newStart;
  auto line = [&](char mark, std::string_view text) {
    out.push_back(mark);
    out.append(text);
    out.push_back('\n');
  };
  while (oi < s && ni < s) {
    line(' ', a[oi]);
    ++oi, ++ni;
  }
  while (oi <= j && oi < na) line('-', a[oi++]);
  while (ni <= k && ni < nb) line('+', b[ni++]);
  // Trailing context is taken from the old text, which equals the new text past j and k.
  while (oi <= oldEnd && ni <= newEnd) {
    line(' ', a[oi]);
    ++oi, ++ni;
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace env
