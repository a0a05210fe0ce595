// The web_search tool: the top hits of the search service's plain-HTML results page.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tools/html_document.h"
#include "tools/tool.h"
#include "tools/web_client.h"

namespace tools {

struct WebSearchOptions {
  // The process's shared client when empty.
  std::shared_ptr<WebClient> client;
  // The results page; the query goes in its single parameter "q".
  std::string endpoint = "https://html.duckduckgo.com/html/";
  std::chrono::milliseconds timeout{20'000};
};

struct SearchHit {
  std::string Title;
  std::string URL;
  std::string Snippet;
};

// The hits of a results page, in page order.
std::vector<SearchHit> ParseSearchHits(const HTMLDocument& doc);
// The target of a result link: the "uddg" parameter of the service's redirect link (decoded
// once), or the link itself when it is http(s); empty when neither is usable.
std::string ExtractSearchRedirect(std::string_view href);

std::shared_ptr<Tool> NewWebSearchTool(WebSearchOptions opts = {});

}  // namespace tools
