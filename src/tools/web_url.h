// URLs as the web tools read them: the generic form scheme:[//[userinfo@]host]path[?query][#frag],
// parsed leniently (a relative reference is a URL too) and resolved against a base.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tools {

struct WebURL {
  std::string scheme;    // lower case; empty for a relative reference
  std::string opaque;    // what follows "scheme:" when it is neither "//..." nor "/..."
  std::string userinfo;  // as written, without the '@'
  bool hasUserinfo = false;
  std::string host;         // as written: port and IPv6 brackets included
  std::string path;         // escaped, as written
  std::string rawQuery;     // as written, without the '?'
  bool forceQuery = false;  // a '?' with nothing after it
  std::string fragment;     // escaped, as written, without the '#'

  // The host without port and without IPv6 brackets.
  std::string Hostname() const;
  // The explicit port, or empty.
  std::string Port() const;
  // The URL as text, with bytes that may not stand in a URL (space, controls, non-ASCII in the
  // path, query and fragment) percent-encoded.
  std::string String() const;
};

// Fails with "parse \"RAW\": <why>" (invalid control character, missing ']' in host, invalid
// port, invalid character in host name, invalid URL escape, colon in a first relative segment).
base::Result<WebURL> ParseURL(std::string_view raw);

// ref resolved against base (RFC 3986 section 5.2, dot segments removed).
WebURL ResolveReference(const WebURL& base, const WebURL& ref);

// Form encoding of one query component: space as '+', everything but [A-Za-z0-9-_.~] as %XX.
std::string QueryEscape(std::string_view s);
// Inverse of QueryEscape; fails on a malformed escape.
base::Result<std::string> QueryUnescape(std::string_view s);
// The first value of key in a raw query string, decoded once; nullopt when absent. Pairs whose
// key or value is malformed are skipped.
std::optional<std::string> QueryValue(std::string_view rawQuery, std::string_view key);

}  // namespace tools
