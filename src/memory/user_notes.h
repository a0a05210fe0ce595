// The user-notes file: free Markdown of which only "## " sections and "- " bullets carry meaning.
#pragma once

#include <string>
#include <string_view>

namespace memory {

// What a missing user file starts as (and what a reset writes): 135 bytes.
extern const std::string_view kInitialUserContent;

inline constexpr std::string_view kNonePlaceholder = "- (none yet)";
inline constexpr std::string_view kSecretsConstraint =
    "Do not store secrets, passwords, or one-shot IDs here.";

// doc with bullet appended under "## <section>": replaces a lone "- (none yet)", closes up the
// blank lines before the next heading, or adds the section at the end when there is none.
std::string appendBulletUnderHeading(std::string_view doc, std::string_view section,
                                     std::string_view bullet);

// True when the file holds at least one real note in any section.
bool hasDurableUserNotes(std::string_view userText);
// The real notes as "- <text>" lines joined by LF, or empty.
std::string userPreferenceSummary(std::string_view userText);

}  // namespace memory
