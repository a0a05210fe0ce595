// Purely lexical path operations (no disk access). Paths use "/" only; names are compared byte for
// byte, as the file system does.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace wsguard {

bool IsAbs(std::string_view p);
// The shortest equivalent path: repeated separators, "." elements and resolvable ".." elements
// removed; "." for an empty result.
std::string Clean(std::string_view p);
// a and b with a separator between them, cleaned; an empty a gives Clean(b).
std::string Join(std::string_view a, std::string_view b);
// Everything but the last element, cleaned ("/" for "/x", "." for "x").
std::string Dir(std::string_view p);
// The last element ("." for an empty path, "/" for the root).
std::string Base(std::string_view p);
// The path of target relative to base; an error when one is absolute and the other not, or when
// base has ".." elements that target cannot follow.
base::Result<std::string> Rel(std::string_view base, std::string_view target);
// p made absolute against the current directory, cleaned.
base::Result<std::string> Abs(std::string_view p);
// Whether target lies at or below base: the relative path exists and is "." or does not begin
// with the element "..". A name that merely starts with two dots ("..x") is inside.
bool Inside(std::string_view base, std::string_view target);

}  // namespace wsguard
