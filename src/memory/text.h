// Text helpers every memory operation compares and searches with.
#pragma once

#include <string>
#include <string_view>

namespace memory {

// Trimmed and lower-cased (Unicode simple case mapping). Every case-insensitive comparison or
// search over memory compares folded texts byte for byte.
std::string fold(std::string_view s);

// A file-name-safe key: letters and decimal digits lower-cased, runs of space, "-", "/", "\" and
// "_" as one "-", everything else dropped; never empty ("playbook" when nothing is left).
std::string Slugify(std::string_view s);

// The trimmed text after the first "## <name>" up to the next "\n## ", or empty when absent.
std::string sectionBody(std::string_view doc, std::string_view name);

// Unicode letter (any L category) and decimal digit (Nd).
bool isLetterRune(char32_t r);
bool isDigitRune(char32_t r);

}  // namespace memory
