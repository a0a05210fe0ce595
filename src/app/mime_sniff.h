// What kind of file a preview holds: by its extension where that is known, else by its first
// bytes, following the "identify an unknown MIME type" rules of the WHATWG MIME Sniffing standard
// (scriptable types included, since the result only labels a preview).
#pragma once

#include <string>
#include <string_view>

namespace app {

// The MIME type the sniffing rules give for the first bytes of a resource (only the first 512
// are looked at): e.g. "text/html; charset=utf-8", "image/png", "text/plain; charset=utf-8", or
// "application/octet-stream" when nothing matches and binary bytes are present.
std::string SniffMIME(std::string_view data);

// The type shown for a workspace file: the extension table first (the extension is the text from
// the last dot after the last slash or backslash, lower-cased), else SniffMIME of its content.
std::string detectWorkspaceMime(std::string_view name, std::string_view data);

}  // namespace app
