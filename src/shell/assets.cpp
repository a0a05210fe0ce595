/*
 * Resolves a request path to a front-end file held in memory and picks the media type sent with
 * it. FindAsset scans the list for an exact path match, and ContentTypeFor looks only at the text
 * after the last dot.
 */
#include "shell/assets.h"

#include <algorithm>
#include <array>
#include <utility>

namespace shell {

const Asset* FindAsset(Assets assets, std::string_view requestPath) {
  // No normalisation is done: "/a/../b" matches only an asset whose stored path is literally
  // "a/../b".
  if (requestPath.empty() || requestPath.front() != '/') return nullptr;
  std::string_view rel = requestPath.substr(1);
  if (rel.empty()) rel = "index.html";
  for (const auto& a : assets) {
    if (a.path == rel) return &a;
  }
  return nullptr;
}

std::string_view ContentTypeFor(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 17> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".wasm", "application/wasm"},
  }};
  // A dot counts only when no slash follows it, so "/v1.2/app" gets octet-stream, while
  // "assets/x.min.js" yields ".js". The match is case-sensitive: ".PNG" also falls through to
  // octet-stream.
  auto dot = path.rfind('.');
  if (dot != std::string_view::npos && path.find('/', dot) == std::string_view::npos) {
    std::string_view ext = path.substr(dot);
    for (const auto& [e, type] : kTypes) {
      if (e == ext) return type;
    }
  }
  return "application/octet-stream";
}

}  // namespace shell
