// The front end's files as the transports serve them: by exact path, from memory, with a strict
// content security policy.
#pragma once

#include <span>
#include <string_view>

namespace shell {

struct Asset {
  std::string_view path;  // relative to the front end's root, e.g. "assets/index-3f2a.js"
  std::string_view data;
};

using Assets = std::span<const Asset>;

// No inline script, no eval, nothing from elsewhere; images may also be data: or blob: URLs
// (pasted screenshots, rendered diagrams); the page may not be framed. Inline style is allowed:
// formulas and diagrams are laid out with style attributes, and style cannot run code.
// 'wasm-unsafe-eval' lets the page compile WebAssembly (the HEIC decoder, one of its own files);
// it permits no JavaScript eval: string code stays refused.
inline constexpr char kContentSecurityPolicy[] =
    "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob:; font-src 'self' data:; connect-src 'self'; object-src 'none'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// The file for a request path ("/" is "/index.html"); nullptr unless one matches exactly.
const Asset* FindAsset(Assets assets, std::string_view requestPath);
// The media type sent for a file, from its extension.
std::string_view ContentTypeFor(std::string_view path);

// The built front end carried in the binary (frontend/dist at build time; generated source).
Assets FrontendAssets();

}  // namespace shell
