// HTML pages as compact Markdown for the model: the main content without the site's chrome, and,
// when a page yields little text, what it carries for machines (title, meta descriptions, JSON-LD,
// embedded page data, noscript content).
#pragma once

#include <string>
#include <string_view>

#include "tools/html_document.h"

namespace tools {

// Pages with fewer characters than this get the fallback text and, if still thin, the note.
inline constexpr size_t kThinPageChars = 180;
inline constexpr std::string_view kThinPageNote =
    "\n\n[note: page looks client-rendered, animated, or media-heavy; prefer a docs/deep URL from "
    "web_search]";

// baseURL (the page's final URL) resolves relative links. A page that cannot be parsed comes
// back as its bytes.
std::string HTMLToMarkdown(std::string_view html, std::string_view baseURL);

// The Markdown of one node and its subtree, untidied. Elements nested deeper than the render
// depth cap pass their text through without formatting.
std::string RenderMarkdown(const HTMLDocument& doc, const HTMLNode* n, std::string_view baseURL);

// CR LF as LF, runs of three or more LF as two, white space trimmed at both ends.
std::string TidyMarkdown(std::string_view s);

// The link target of href against base: an absolute http(s) URL, or empty (no href, a fragment,
// a javascript: address, another scheme, an unparsable reference).
std::string AbsURL(std::string_view baseURL, std::string_view href);

}  // namespace tools
