/*
 * Runs the web_search tool against the search service's plain-HTML results page. The trimmed query
 * is form-escaped into the endpoint's "q" parameter and fetched through the injected or shared
 * client, with Accept narrowed to text/html. The page goes through the HTML document helpers.
 * ParseSearchHits walks it in order, makes a hit from each result link whose target
 * ExtractSearchRedirect unwraps, and attaches the first snippet that follows. At most kMaxHits
 * hits are printed, with titles and snippets cut by rune count. A page with no hits reads "no
 * results" unless it has a 202 status or looks like a challenge, which reports a rate limit
 * instead.
 */
#include "tools/web_search.h"

#include <gumbo.h>

#include <exception>

#include "base/json.h"
#include "base/text.h"
#include "tools/args.h"

namespace tools {

namespace {

using base::Json;

constexpr size_t kSearchBodyCap = 512 * 1024;
constexpr size_t kMaxHits = 5;
// Both caps go through CutRunes, so they count characters, not bytes; URLs are printed uncut.
constexpr size_t kTitleChars = 120;
constexpr size_t kSnippetChars = 160;

constexpr const char* kRateLimited = "search: rate limited by the search service; try again later";

// Searches the tree under n for an anchor carrying class result__a. The callback answers false as
// soon as one is found.
bool containsResultLink(const HTMLNode* n) {
  bool found = false;
  WalkHTML(n, [&](const HTMLNode* x) {
    if (found) return false;
    if (IsElement(x) && x->v.element.tag == GUMBO_TAG_A && HasClass(x, "result__a")) found = true;
    return !found;
  });
  return found;
}

// The service answers automated traffic with a challenge page instead of results.
bool looksLikeChallenge(const HTMLDocument& doc) {
  // Attribute values are lowercased and matched as substrings, so an id "Anomaly-Modal" or a class
  // "g-recaptcha" is enough to flag the page.
  bool found = false;
  WalkHTML(doc.Root(), [&](const HTMLNode* x) {
    if (found) return false;
    if (!IsElement(x)) return true;
    for (const char* attr : {"id", "class", "action"}) {
      const char* v = Attr(x, attr);
      if (!v) continue;
      std::string s = base::ToLowerASCII(v);
      if (s.find("anomaly") != std::string::npos || s.find("captcha") != std::string::npos ||
          s.find("challenge") != std::string::npos) {
        found = true;
        return false;
      }
    }
    return true;
  });
  return found;
}

class WebSearchTool : public Tool {
 public:
  explicit WebSearchTool(WebSearchOptions opts) : opts_(std::move(opts)) {}

  types::ToolDefinition Definition() const override {
    Json params{
        {"type", "object"},
        {"properties", Json{{"query", Json{{"type", "string"}, {"description", "Search query"}}}}},
        {"required", Json::array({"query"})}};
    return types::ToolDefinition{
        "web_search", "Web search (top hits with short snippets). Then web_fetch the best URLs.",
        base::JsonValue(std::move(params))};
  }

  base::Result<std::string> Execute(const base::Context& ctx, const std::string& args) override {
    try {
      return run(ctx, args);
    } catch (const std::exception& e) {
      return base::Error(std::string("web_search: ") + e.what());
    }
  }

 private:
  base::Result<std::string> run(const base::Context& ctx, const std::string& args) {
    std::string query;
    TRY_VOID(DecodeArgs(args, {{"query", &query}}));
    query = base::TrimSpace(query);
    if (query.empty()) return base::Error("query is required");

    // QueryEscape uses form encoding: "c++ templates" becomes "c%2B%2B+templates".
    auto url = ParseURL(opts_.endpoint + "?q=" + QueryEscape(query));
    if (!url.ok()) return url.error();
    WebHeaders headers = BrowserHeaders();
    // Only the Accept header is replaced; the other browser headers are sent unchanged.
    for (auto& [name, value] : headers) {
      if (name == "Accept") value = "text/html";
    }
    WebGetOptions get;
    get.bodyLimit = kSearchBodyCap;
    get.timeout = opts_.timeout;
    get.timeoutText = "web_search timed out";
    auto client = opts_.client ? opts_.client : WebClient::Shared();
    auto resp = client->Get(ctx, *url, headers, get);
    if (!resp.ok()) return base::Wrap("search", resp.error());
    // The status is checked before readError, so a 4xx or 5xx reads as "search http N" even when
    // the body also broke off.
    if (resp->status >= 400) return base::Error("search http " + std::to_string(resp->status));
    if (resp->readError) return base::Wrap("read search body", *resp->readError);

    // A null document means the parser gave up within its budget, not that the page was empty.
    auto doc = HTMLDocument::Parse(resp->body);
    if (!doc) return base::Error("parse html: the page exceeds the parser's memory or time budget");
    auto hits = ParseSearchHits(*doc);
    if (hits.empty()) {
      // A challenge page carries no results either; calling it "no results" would send the
      // model off believing the web has nothing on the subject.
      if (resp->status == 202 || looksLikeChallenge(*doc)) return base::Error(kRateLimited);
      return std::string("no results");
    }

    std::string out = "query: " + query + "\n\n";
    // All hits are parsed, but only the first kMaxHits are printed, numbered from 1.
    for (size_t i = 0; i < hits.size() && i < kMaxHits; ++i) {
      const auto& h = hits[i];
      out += std::to_string(i + 1) + ". " + base::CutRunes(h.Title, kTitleChars) + "\n   " + h.URL +
             "\n";
      if (std::string snippet = base::CutRunes(h.Snippet, kSnippetChars); !snippet.empty()) {
        out += "   " + snippet + "\n";
      }
      out += "\n";
    }
    // Trimming drops the blank line after the last hit.
    return base::TrimSpace(out);
  }

  WebSearchOptions opts_;
};

}  // namespace

std::string ExtractSearchRedirect(std::string_view href) {
  std::string h = base::TrimSpace(href);
  if (h.empty()) return {};
  auto u = ParseURL(h);
  if (!u.ok()) return {};
  // The query parser has already decoded the value once; a second decoding would turn a "%2B"
  // in the target into a space.
  if (auto target = QueryValue(u->rawQuery, "uddg"); target && !target->empty()) {
    if (auto t = ParseURL(*target); t.ok() && (t->scheme == "http" || t->scheme == "https")) {
      return t->String();
    }
  }
  if (u->scheme == "http" || u->scheme == "https") return u->String();
  return {};
}

// A hit needs both a non-empty title and a usable URL. A snippet attaches only to the latest hit
// and only while that hit has none, so a later snippet element never overwrites it. A snippet that
// appears before any hit is dropped. The walk also enters the children of matched elements.
std::vector<SearchHit> ParseSearchHits(const HTMLDocument& doc) {
  std::vector<SearchHit> hits;
  WalkHTML(doc.Root(), [&](const HTMLNode* n) {
    if (!IsElement(n)) return true;
    if (n->v.element.tag == GUMBO_TAG_A && HasClass(n, "result__a")) {
      std::string title = base::TrimSpace(TextOf(doc, n));
      const char* href = Attr(n, "href");
      std::string url = ExtractSearchRedirect(href ? href : "");
      if (!title.empty() && !url.empty()) hits.push_back({title, url, ""});
    }
    // A result body that holds a result link is a whole result, not the snippet of the one
    // before it.
    if (HasClass(n, "result__snippet") || (HasClass(n, "result__body") && !containsResultLink(n))) {
      if (!hits.empty() && hits.back().Snippet.empty()) {
        hits.back().Snippet = base::TrimSpace(TextOf(doc, n));
      }
    }
    return true;
  });
  return hits;
}

std::shared_ptr<Tool> NewWebSearchTool(WebSearchOptions opts) {
  return std::make_shared<WebSearchTool>(std::move(opts));
}

}  // namespace tools
