/*
 * Holds the initial user-notes template and the line-based edits and reads over it. One function
 * puts a bullet under a "## " heading. Others pick out durable notes: bullet lines that are
 * neither empty, the "(none yet)" placeholder, nor the kSecretsConstraint line.
 */
#include "memory/user_notes.h"

#include <vector>

#include "base/text.h"

namespace memory {

const std::string_view kInitialUserContent =
    "# User\n"
    "\n"
    "## Preferences\n"
    "- (none yet)\n"
    "\n"
    "## Identity\n"
    "- (none yet)\n"
    "\n"
    "## Constraints\n"
    "- Do not store secrets, passwords, or one-shot IDs here.\n";

namespace {

// substr clamps to the string's length, so a string shorter than the prefix simply fails the
// comparison.
bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The note text of a durable bullet line, or empty for any other line.
std::string durableNote(std::string_view line) {
  std::string t = base::TrimSpace(line);
  if (!startsWith(t, "- ")) return "";
  std::string rest = base::TrimSpace(std::string_view(t).substr(2));
  if (rest.empty() || rest == "(none yet)" || rest == kSecretsConstraint) return "";
  return rest;
}

}  // namespace

// Line endings are normalised to "\n", and the heading must match a whole trimmed line.
std::string appendBulletUnderHeading(std::string_view doc, std::string_view section,
                                     std::string_view bullet) {
  const std::string heading = "## " + std::string(section);
  std::vector<std::string> lines = base::Split(base::ReplaceAll(doc, "\r\n", "\n"), "\n");

  size_t h = 0;
  while (h < lines.size() && base::TrimSpace(lines[h]) != heading) ++h;
  if (h == lines.size()) {
    // With no such heading, the section is added at the end after one blank line, and the original
    // text is kept as it was.
    return base::TrimRight(doc, "\n") + "\n\n" + heading + "\n" + std::string(bullet) + "\n";
  }

  // The section runs to the next line that starts with "## " after trimming.
  size_t next = h + 1;  // the next heading, or lines.size()
  while (next < lines.size() && !startsWith(base::TrimSpace(lines[next]), "## ")) ++next;

  std::vector<size_t> nonBlank;
  for (size_t i = h + 1; i < next; ++i) {
    if (!base::IsBlank(lines[i])) nonBlank.push_back(i);
  }

  std::vector<std::string> out;
  // A section holding only the kNonePlaceholder line loses it, and the bullet takes its place.
  if (nonBlank.size() == 1 && base::TrimSpace(lines[nonBlank[0]]) == kNonePlaceholder) {
    out.assign(lines.begin(), lines.begin() + static_cast<ptrdiff_t>(h + 1));
  } else {
    size_t end = next;
    while (end > h + 1 && base::IsBlank(lines[end - 1])) --end;
    out.assign(lines.begin(), lines.begin() + static_cast<ptrdiff_t>(end));
  }
  out.emplace_back(bullet);
  // One blank line keeps the bullet apart from the next heading, and the result ends in exactly
  // one newline.
  if (next < lines.size()) {
    out.emplace_back("");
    out.insert(out.end(), lines.begin() + static_cast<ptrdiff_t>(next), lines.end());
  }
  return base::TrimRight(base::Join(out, "\n"), "\n") + "\n";
}

bool hasDurableUserNotes(std::string_view userText) {
  for (const auto& line : base::Split(userText, "\n")) {
    if (!durableNote(line).empty()) return true;
  }
  return false;
}

// Each durable note becomes a "- " line; the result is an empty string when there are none.
std::string userPreferenceSummary(std::string_view userText) {
  std::vector<std::string> out;
  for (const auto& line : base::Split(userText, "\n")) {
    std::string note = durableNote(line);
    if (!note.empty()) out.push_back("- " + note);
  }
  return base::Join(out, "\n");
}

}  // namespace memory
