/*
 * Compiles a glob into a token list once and matches names against it with a dynamic program over
 * the name's characters. The constructor decodes the pattern into code points, folds each run of
 * "*" into one star token, and sets valid_ only when every bracket class closes. A pattern with no
 * wildcard is kept as text and compared directly. Match applies the tokens in order, each turning
 * the set of name prefixes matched so far into the next set.
 */
#include "env/glob_match.h"

#include <algorithm>

#include "base/text.h"

namespace env {

namespace {

void runes(std::string_view s, std::vector<char32_t>& out) {
  out.clear();
  char32_t r;
  for (size_t i = 0; i < s.size();) {
    i += base::DecodeRune(s, i, r);
    out.push_back(r);
  }
}

}  // namespace

GlobPattern::GlobPattern(std::string_view pattern) : text_(pattern) {
  std::vector<char32_t> p;
  runes(pattern, p);
  literal_ = true;
  for (size_t i = 0; i < p.size(); ++i) {
    char32_t c = p[i];
    if (c == '*') {
      literal_ = false;
      // Consecutive stars collapse into one, so "a**b" gives the same tokens as "a*b".
      if (toks_.empty() || toks_.back().kind != Token::kStar)
        toks_.push_back(Token{Token::kStar, 0, false, {}});
    } else if (c == '?') {
      literal_ = false;
      toks_.push_back(Token{Token::kAny, 0, false, {}});
    } else if (c == '[') {
      literal_ = false;
      Token t{Token::kClass, 0, false, {}};
      ++i;
      if (i < p.size() && p[i] == '^') t.negated = true, ++i;
      for (;;) {
        // An unclosed or empty class, or an item that is "-" or "]", is malformed.
        if (i >= p.size()) return;
        // A "]" straight after "[" or "[^" does not close the class, because it needs a range
        // first, so "[]" falls to the next check and leaves the pattern invalid.
        if (p[i] == ']' && !t.ranges.empty()) break;
        if (p[i] == '-' || p[i] == ']') return;
        Range rg{p[i], p[i]};
        ++i;
        if (i < p.size() && p[i] == '-') {
          ++i;
          if (i >= p.size() || p[i] == '-' || p[i] == ']') return;
          // "[a-z]" gives the range a..z; a range whose hi is below its lo holds nothing.
          rg.hi = p[i++];
        }
        t.ranges.push_back(rg);
      }
      toks_.push_back(std::move(t));
    } else {
      toks_.push_back(Token{Token::kLit, c, false, {}});
    }
  }
  // Reached only when no class returned early, so a malformed pattern leaves valid_ false and
  // Match rejects every name.
  valid_ = true;
}

bool GlobPattern::single(const Token& t, char32_t c) const {
  switch (t.kind) {
    case Token::kLit:
      return t.r == c;
    case Token::kAny:
      return c != '\\';
    case Token::kClass: {
      bool in = false;
      for (const auto& rg : t.ranges) in = in || (rg.lo <= c && c <= rg.hi);
      return in != t.negated;
    }
    default:
      return false;
  }
}

bool GlobPattern::Match(std::string_view name) const {
  if (!valid_) return false;
  if (literal_) return name == text_;
  thread_local std::vector<char32_t> n;
  thread_local std::vector<char> ok, next;
  runes(name, n);
  // ok[j]: the tokens so far can match the first j characters of the name.
  ok.assign(n.size() + 1, 0);
  next.assign(n.size() + 1, 0);
  ok[0] = 1;
  for (const auto& t : toks_) {
    if (t.kind == Token::kStar) {
      for (size_t j = 0; j <= n.size(); ++j) {
        // A star extends a matched prefix by more characters, but never across a backslash: for
        // the name "a\b" and the pattern "*", ok becomes 1,1,0,0, so there is no match.
        next[j] = ok[j] || (j > 0 && next[j - 1] && n[j - 1] != '\\');
      }
    } else {
      next[0] = 0;
      // Every other token consumes exactly one character, so it can never match an empty prefix.
      for (size_t j = 1; j <= n.size(); ++j) next[j] = ok[j - 1] && single(t, n[j - 1]);
    }
    ok.swap(next);
  }
  return ok[n.size()] != 0;
}

bool GlobMatch(std::string_view pattern, std::string_view name) {
  return GlobPattern(pattern).Match(name);
}

NameFilter::NameFilter(std::string_view pattern)
    : onPath_(false), pattern_(base::ReplaceAll(pattern, "\\", "/")) {
  // Read from the raw pattern, so a "\" also selects path matching even though pattern_ holds "/"
  // in its place.
  onPath_ =
      pattern.find('/') != std::string_view::npos || pattern.find('\\') != std::string_view::npos;
}

}  // namespace env
