/*
 * Parses, prints and resolves URLs for the web tools, and handles form-style query escaping.
 * ParseURL peels off the fragment, scheme and query, then splits the rest into an opaque part or
 * an authority and a path. It keeps path, query and fragment raw, and rejects control characters,
 * malformed escapes, bad host characters and bad ports. WebURL::String reassembles the pieces,
 * escaping only bytes that may not stand raw, so valid escapes pass through unchanged. Hostname
 * and Port split the stored host, which keeps brackets and port together. ResolveReference merges
 * a reference into a base with dot-segment removal, and QueryValue finds one decoded parameter in
 * a raw query.
 */
#include "tools/web_url.h"

#include "base/text.h"

namespace tools {

namespace {

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Callers check isHex first; for any other character the result is meaningless.
int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isUnreserved(char c) {
  return isAlpha(c) || isDigit(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

base::Error parseError(std::string_view raw, std::string_view why) {
  return base::Error("parse " + base::Quote(raw) + ": " + std::string(why));
}

// The first malformed percent escape in s ("%zz", "%4"), or empty.
std::string badEscape(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
      return std::string(s.substr(i, 3));
    }
    i += 2;
  }
  return {};
}

// ":" followed by digits, or nothing.
bool validOptionalPort(std::string_view port) {
  // A bare ":" passes too, since an empty digit run is accepted: "host:" has a valid, empty port.
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (!isDigit(c)) return false;
  }
  return true;
}

// Bytes at or above 0x80 pass, so internationalized names survive parsing. '%' is allowed here
// because parseHost checks escapes separately.
bool hostCharAllowed(char c) {
  if (isUnreserved(c) || static_cast<unsigned char>(c) >= 0x80) return true;
  switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '[':
    case ']':
    case '<':
    case '>':
    case '"':
    case '%':
      return true;
    default:
      return false;
  }
}

// In a bracketed host the port is whatever follows the last ']'; otherwise it follows the last
// ':'. "[::1]:8080" passes, while "host:80a" fails with invalid port ":80a", and so does an
// unbracketed "a:b:c", since ":c" is not digits.
base::Status parseHost(std::string_view raw, std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    auto close = host.rfind(']');
    if (close == std::string_view::npos) return parseError(raw, "missing ']' in host");
    auto colonPort = host.substr(close + 1);
    if (!validOptionalPort(colonPort)) {
      return parseError(raw, "invalid port " + base::Quote(colonPort) + " after host");
    }
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    auto colonPort = host.substr(colon);
    if (!validOptionalPort(colonPort)) {
      return parseError(raw, "invalid port " + base::Quote(colonPort) + " after host");
    }
  }
  for (char c : host) {
    if (!hostCharAllowed(c)) {
      return parseError(raw,
                        "invalid character " + base::Quote(std::string(1, c)) + " in host name");
    }
  }
  if (auto bad = badEscape(host); !bad.empty()) {
    return parseError(raw, "invalid URL escape " + base::Quote(bad));
  }
  return std::nullopt;
}

// Bytes that may not stand raw in a URL we hand on: controls, space, non-ASCII, the characters
// RFC 3986 never allows, and a '%' that starts no valid escape.
bool mustEscape(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c <= 0x20 || c >= 0x7f) return true;
  switch (c) {
    case '"':
    case '<':
    case '>':
    case '\\':
    case '^':
    case '`':
    case '{':
    case '|':
    case '}':
      return true;
    case '%':
      return i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2]);
    default:
      return false;
  }
}

// Each escaped byte gets two uppercase hex digits: the UTF-8 bytes of "é" become "%C3%A9".
void appendEscaped(std::string& out, std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  for (size_t i = 0; i < s.size(); ++i) {
    if (mustEscape(s, i)) {
      auto c = static_cast<unsigned char>(s[i]);
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(s[i]);
    }
  }
}

// Dot-segment removal over the merged path, keeping the shape of every corner case of the
// reference algorithm (a trailing "." or ".." leaves a trailing slash; one leading slash).
std::string resolvePath(std::string_view base, std::string_view ref) {
  std::string full;
  if (ref.empty()) {
    full = base;
  } else if (ref[0] != '/') {
    auto slash = base.rfind('/');
    full = slash == std::string_view::npos ? std::string() : std::string(base.substr(0, slash + 1));
    full += ref;
  } else {
    full = ref;
  }
  if (full.empty()) return {};

  std::string dst = "/";
  bool first = true;
  std::string_view remaining = full;
  std::string_view elem;
  bool found = true;
  while (found) {
    auto slash = remaining.find('/');
    found = slash != std::string_view::npos;
    elem = found ? remaining.substr(0, slash) : remaining;
    remaining = found ? remaining.substr(slash + 1) : std::string_view();
    if (elem == ".") {
      first = false;
      continue;
    }
    if (elem == "..") {
      // Looks for the last '/' after the leading one; if there is none, ".." at the root stays at
      // "/" rather than climbing above it.
      auto index = std::string_view(dst).substr(1).rfind('/');
      if (index == std::string_view::npos) {
        dst = "/";
        first = true;
      } else {
        dst.resize(1 + index);
      }
    } else {
      if (!first) dst.push_back('/');
      dst += elem;
      first = false;
    }
  }
  if (elem == "." || elem == "..") dst.push_back('/');
  if (dst.size() > 1 && dst[1] == '/') dst.erase(0, 1);
  return dst;
}

}  // namespace

// "[::1]:443" loses ":443" because the ']' comes before that colon; it then loses its brackets,
// giving "::1". In "[::1]" the last colon starts ":1]", which is no valid port, so only the
// brackets go.
std::string WebURL::Hostname() const {
  std::string_view h = host;
  if (auto colon = h.rfind(':');
      colon != std::string_view::npos && validOptionalPort(h.substr(colon))) {
    // "[::1]" has colons inside the brackets: only a colon after the ']' starts a port.
    if (h.empty() || h[0] != '[' || h.find(']') < colon) h = h.substr(0, colon);
  }
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return std::string(h);
}

// "[::1]:8080" gives "8080"; "host", "host:" and "[::1]" all give empty.
std::string WebURL::Port() const {
  std::string_view h = host;
  auto colon = h.rfind(':');
  if (colon == std::string_view::npos || !validOptionalPort(h.substr(colon))) return {};
  if (!h.empty() && h[0] == '[' && h.find(']') > colon) return {};
  return std::string(h.substr(colon + 1));
}

// Reassembles the URL; an empty scheme, host or query leaves out its separator.
std::string WebURL::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!opaque.empty()) {
    appendEscaped(out, opaque);
  } else {
    if (!scheme.empty() || !host.empty() || hasUserinfo) {
      if (!host.empty() || !path.empty() || hasUserinfo) out += "//";
      if (hasUserinfo) {
        appendEscaped(out, userinfo);
        out += "@";
      }
      out += host;
    }
    // A rootless path after a host gets its slash back, so host "a" with path "b" prints "a/b".
    if (!path.empty() && path[0] != '/' && !host.empty()) out += "/";
    // A relative path such as "a:b" is printed as "./a:b".
    if (out.empty()) {
      // A relative path whose first segment holds a colon would read as a scheme.
      auto seg = std::string_view(path).substr(0, path.find('/'));
      if (seg.find(':') != std::string_view::npos) out += "./";
    }
    appendEscaped(out, path);
  }
  // forceQuery keeps a lone trailing '?' that carried no query.
  if (forceQuery || !rawQuery.empty()) {
    out += "?";
    appendEscaped(out, rawQuery);
  }
  if (!fragment.empty()) {
    out += "#";
    appendEscaped(out, fragment);
  }
  return out;
}

base::Result<WebURL> ParseURL(std::string_view raw) {
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return parseError(raw, "net/url: invalid control character in URL");
    }
  }
  WebURL u;
  std::string_view rest = raw;
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
    if (auto bad = badEscape(u.fragment); !bad.empty()) {
      return parseError(raw, "invalid URL escape " + base::Quote(bad));
    }
  }
  if (rest.empty()) return u;

  // The scheme: a letter, then letters, digits, '+', '-' or '.', ended by ':'.
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (isAlpha(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      // A digit, '+', '-' or '.' at the start ends the scan with no scheme. So does any other
      // character before a ':', so "a/b:c" has no scheme.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return parseError(raw, "missing protocol scheme");
      u.scheme = base::ToLowerASCII(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }

  if (!rest.empty() && rest.back() == '?' && rest.find('?') == rest.size() - 1) {
    u.forceQuery = true;
    rest.remove_suffix(1);
  } else if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  // "mailto:x@y" becomes the opaque "x@y". Without a scheme, a colon in the first segment is
  // refused, so "a:b/c" fails rather than being read as a relative path.
  if (rest.empty() || rest[0] != '/') {
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return u;
    }
    auto seg = rest.substr(0, rest.find('/'));
    if (seg.find(':') != std::string_view::npos) {
      return parseError(raw, "first path segment in URL cannot contain colon");
    }
  }

  if ((!u.scheme.empty() || rest.substr(0, 3) != "///") && rest.substr(0, 2) == "//") {
    auto authority = rest.substr(2);
    auto slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    std::string_view hostPart = authority;
    // The last '@' splits: "a@b@host" gives userinfo "a@b" and host "host".
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      u.hasUserinfo = true;
      u.userinfo = std::string(authority.substr(0, at));
      hostPart = authority.substr(at + 1);
    }
    TRY_VOID(parseHost(raw, hostPart));
    u.host = std::string(hostPart);
  }
  if (auto bad = badEscape(rest); !bad.empty()) {
    return parseError(raw, "invalid URL escape " + base::Quote(bad));
  }
  u.path = std::string(rest);
  return u;
}

WebURL ResolveReference(const WebURL& base, const WebURL& ref) {
  WebURL url = ref;
  if (ref.scheme.empty()) url.scheme = base.scheme;
  if (!ref.scheme.empty() || !ref.host.empty() || ref.hasUserinfo) {
    url.path = resolvePath(ref.path, "");
    return url;
  }
  if (!ref.opaque.empty()) {
    url.hasUserinfo = false;
    url.userinfo.clear();
    url.host.clear();
    url.path.clear();
    return url;
  }
  if (ref.path.empty() && !ref.forceQuery && ref.rawQuery.empty()) {
    url.rawQuery = base.rawQuery;
    url.forceQuery = base.forceQuery;
    if (ref.fragment.empty()) url.fragment = base.fragment;
  }
  url.host = base.host;
  url.userinfo = base.userinfo;
  url.hasUserinfo = base.hasUserinfo;
  url.opaque.clear();
  url.path = resolvePath(base.path, ref.path);
  return url;
}

// Form encoding: unreserved bytes stay, a space becomes '+', and every other byte becomes
// uppercase %XX. So "a+b c" gives "a%2Bb+c".
std::string QueryEscape(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (isUnreserved(ch)) {
      out.push_back(ch);
    } else if (ch == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// The escapes are validated before decoding, so the loop can read the two characters after each
// '%' without a bounds check. "a%2Bb+c" decodes to "a+b c".
base::Result<std::string> QueryUnescape(std::string_view s) {
  if (auto bad = badEscape(s); !bad.empty()) {
    return base::Error("invalid URL escape " + base::Quote(bad));
  }
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      out.push_back(char(unhex(s[i + 1]) << 4 | unhex(s[i + 2])));
      i += 2;
    } else if (s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::optional<std::string> QueryValue(std::string_view rawQuery, std::string_view key) {
  while (!rawQuery.empty()) {
    auto amp = rawQuery.find('&');
    auto pair = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view() : rawQuery.substr(amp + 1);
    // A ';' in a key makes the pair malformed rather than a second separator.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    auto eq = pair.find('=');
    auto k = QueryUnescape(pair.substr(0, eq));
    if (!k.ok() || *k != key) continue;
    auto v = QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!v.ok()) continue;
    return std::move(v).value();
  }
  return std::nullopt;
}

}  // namespace tools
