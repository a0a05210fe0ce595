// The name filter of glob and grep: "*" matches any run of characters except a backslash (so it
// crosses "/"), "?" any one character except a backslash, "[...]" a class with ranges and "^" for
// negation; the whole name must match; case matters; a malformed pattern matches nothing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace env {

class GlobPattern {
 public:
  explicit GlobPattern(std::string_view pattern);
  bool Match(std::string_view name) const;
  bool Valid() const { return valid_; }

 private:
  struct Range {
    char32_t lo, hi;
  };
  struct Token {
    enum Kind { kLit, kAny, kStar, kClass } kind;
    char32_t r = 0;
    bool negated = false;
    std::vector<Range> ranges;
  };
  bool single(const Token& t, char32_t c) const;

  std::vector<Token> toks_;
  bool valid_ = false;
  bool literal_ = false;  // no wildcard at all: a plain comparison
  std::string text_;
};

bool GlobMatch(std::string_view pattern, std::string_view name);

// The filter of grep's "glob" and of glob itself: the pattern ("\" read as "/") is matched
// against the base name when it holds no "/", else against the display path.
class NameFilter {
 public:
  explicit NameFilter(std::string_view pattern);
  bool Match(std::string_view displayPath, std::string_view baseName) const {
    return pattern_.Match(onPath_ ? displayPath : baseName);
  }

 private:
  bool onPath_;
  GlobPattern pattern_;
};

}  // namespace env
