/*
 * Turns a local path into a file: URL string. Backslashes become slashes, a leading "//" splits
 * off a host, and any other path gets a leading slash. escapePath then percent-encodes every byte
 * outside the kept set.
 */
#include "app/file_url.h"

namespace app {

namespace {

// Unreserved characters and the sub-delimiters a path may carry as they are, plus ":", "@"
// and "/".
bool keepInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '.': case '_': case '~': case '!': case '$': case '&': case '\'': case '(':
    case ')': case '*': case '+': case ',': case ';': case '=': case ':': case '@': case '/':
      return true;
    default:
      return false;
  }
}

// Each byte is judged on its own, so a two-byte UTF-8 "é" (0xC3 0xA9) becomes "%C3%A9"; a space
// becomes "%20".
std::string escapePath(std::string_view p) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(p.size());
  for (unsigned char c : p) {
    if (keepInPath(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

}  // namespace

std::string pathToFileURL(std::string_view path) {
  std::string p(path);
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  if (p.rfind("//", 0) == 0) {
    std::string rest = p.substr(2);
    size_t slash = rest.find('/');
    std::string host = rest.substr(0, slash);
    std::string tail = slash == std::string::npos ? "" : rest.substr(slash + 1);
    return "file://" + escapePath(host) + "/" + escapePath(tail);
  }
  if ((p.size() > 1 && p[1] == ':') || p.empty() || p[0] != '/') p.insert(0, "/");
  return "file://" + escapePath(p);
}

}  // namespace app
