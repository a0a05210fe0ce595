// Text helpers: limits count Unicode code points; white space is Unicode white space.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// Decodes one UTF-8 sequence at s[pos]; an invalid byte decodes as U+FFFD of length 1.
// Returns the sequence length (0 at the end).
size_t DecodeRune(std::string_view s, size_t pos, char32_t& r);
void AppendRune(std::string& out, char32_t r);

// Code points, an invalid byte counting as one.
size_t CountRunes(std::string_view s);
// The first n code points (invalid bytes replaced by U+FFFD).
std::string FirstRunes(std::string_view s, size_t n);
// s unchanged when it has at most n code points, else its first n followed by suffix.
std::string CutRunes(std::string_view s, size_t n, std::string_view suffix = "…");
// Invalid bytes each replaced by U+FFFD.
std::string ValidUTF8(std::string_view s);
bool IsValidUTF8(std::string_view s);

bool IsSpaceRune(char32_t r);
std::string TrimSpace(std::string_view s);
bool IsBlank(std::string_view s);

// The double-quoted, escaped form of s (the "%q" rendering).
std::string Quote(std::string_view s);
// The same with the caller's idea of which characters may stand as they are.
std::string Quote(std::string_view s, bool (*printable)(char32_t));

std::string ToLowerASCII(std::string_view s);
std::string ToUpperASCII(std::string_view s);
bool EqualFoldASCII(std::string_view a, std::string_view b);

std::vector<std::string> Split(std::string_view s, std::string_view sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
std::string TrimRight(std::string_view s, std::string_view chars);
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);

}  // namespace base
