/*
 * Tests for the web_search tool: pulling target URLs out of result redirect links, splitting a
 * results page into hits, and running the whole tool against TestProxy. The helpers result, page
 * and ddg build HTML in the shape of the plain-HTML results page, with each hit link wrapped in a
 * redirect whose uddg parameter carries the escaped target. The WebSearch fixture points the proxy
 * variables at a local TestProxy. Each test registers the exact request URL it expects, then reads
 * back what the proxy recorded.
 */
#include "tools/web_search.h"

#include <gtest/gtest.h>

#include <chrono>

#include "base/json.h"
#include "base/text.h"
#include "tools/web_test_proxy.h"

namespace tools {
namespace {

using namespace std::chrono_literals;
using webtest::TestProxy;

// Flattens a result into one string, either the success text or "error: " plus the message, so a
// single EXPECT_EQ covers both outcomes.
std::string outcome(const base::Result<std::string>& r) {
  return r.ok() ? *r : "error: " + r.error().Message();
}

// One result block as the plain-HTML results page writes it.
std::string result(const std::string& href, const std::string& title, const std::string& snippet) {
  // The snippet link repeats the title's href. With an empty snippet no snippet element is written
  // at all, which the tests use to check that hits never borrow a neighbour's text.
  std::string s =
      "<div class=\"result results_links results_links_deep web-result\">"
      "<div class=\"links_main links_deep result__body\">"
      "<h2 class=\"result__title\"><a rel=\"nofollow\" class=\"result__a\" href=\"" +
      href + "\">" + title + "</a></h2>";
  if (!snippet.empty()) {
    s += "<a class=\"result__snippet\" href=\"" + href + "\">" + snippet + "</a>";
  }
  return s + "<div class=\"clear\"></div></div></div>\n";
}

std::string page(const std::string& results) {
  return "<!DOCTYPE html><html><head><title>q at DuckDuckGo</title></head><body>"
         "<div id=\"links\" class=\"results\">" +
         results + "</div></body></html>";
}

std::string ddg(const std::string& target) {
  // The target is query-escaped once. The following rut parameter sits after an HTML-escaped
  // ampersand, as it does in served markup.
  return "//duckduckgo.com/l/?uddg=" + QueryEscape(target) + "&amp;rut=0123abcd";
}

TEST(ExtractSearchRedirect, Cases) {
  struct Case {
    std::string href, want;
  };
  // A uddg target is percent-decoded exactly once and kept only if it is http or https. An empty
  // or absent uddg gives "". A direct absolute href is trimmed and kept. Relative, javascript,
  // empty and unparsable hrefs all give "".
  for (const auto& c : std::vector<Case>{
           {"//duckduckgo.com/l/?uddg=https%3A%2F%2Fexample.com%2Fdocs%3Fa%3D1&rut=x",
            "https://example.com/docs?a=1"},
           // Decoded once: the target's own %2B survives.
           {"//duckduckgo.com/l/?uddg=https%3A%2F%2Fexample.com%2Fsearch%3Fq%3Dc%252B%252B",
            "https://example.com/search?q=c%2B%2B"},
           {"//duckduckgo.com/l/?uddg=mailto%3Aa%40b.example", ""},
           {"//duckduckgo.com/l/?uddg=&rut=x", ""},
           {"//duckduckgo.com/l/?rut=x", ""},
           {"  https://direct.example/page  ", "https://direct.example/page"},
           {"/relative/only", ""},
           {"javascript:void(0)", ""},
           {"", ""},
           {"http://[broken", ""},
       }) {
    EXPECT_EQ(ExtractSearchRedirect(c.href), c.want) << c.href;
  }
}

TEST(ParseSearchHits, SnippetsBelongToTheirOwnResult) {
  // Five results go in but three hits come out: the mailto target and the result with an empty
  // title are dropped. Titles and snippets are trimmed, and inner tags are stripped from titles.
  std::string html = page(result(ddg("https://a.example/"), "  Alpha  ", " first snippet ") +
                          result(ddg("https://b.example/"), "Beta", "") +
                          result(ddg("https://c.example/"), "Gamma <b>bold</b>", "third") +
                          result(ddg("mailto:x@y.example"), "Dropped", "dropped snippet") +
                          result(ddg("https://e.example/"), "", "no title"));
  auto doc = HTMLDocument::Parse(html);
  auto hits = ParseSearchHits(*doc);
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0].Title, "Alpha");
  EXPECT_EQ(hits[0].URL, "https://a.example/");
  EXPECT_EQ(hits[0].Snippet, "first snippet");
  // No snippet of its own: it does not take the next result's text.
  EXPECT_EQ(hits[1].Title, "Beta");
  EXPECT_EQ(hits[1].Snippet, "");
  EXPECT_EQ(hits[2].Title, "Gamma bold");
  EXPECT_EQ(hits[2].Snippet, "third");

  // A result body without a link inside serves as the snippet of the link before it.
  doc = HTMLDocument::Parse(
      "<a class='result__a' href='https://d.example/'>Delta</a><div class='result__body'>body "
      "text</div><div class='result__snippet'>later</div>");
  hits = ParseSearchHits(*doc);
  ASSERT_EQ(hits.size(), 1u);
  // The result body comes before the later result__snippet, so its text is taken for the link
  // before it.
  EXPECT_EQ(hits[0].Snippet, "body text");
}

// Member order matters. proxy_ must exist before env_ reads its URL, and env_ must be set before
// the tool is built. Destruction runs in reverse, so the environment is restored before the proxy
// stops.
class WebSearch : public ::testing::Test {
 protected:
  TestProxy proxy_;
  webtest::ProxyEnv env_{proxy_.URL()};
  std::shared_ptr<Tool> tool_ =
      NewWebSearchTool({std::make_shared<WebClient>(), "http://192.0.2.50/html/", 5s});

  base::Result<std::string> search(const std::string& args) {
    return tool_->Execute(base::Context::Background(), args);
  }
};

TEST_F(WebSearch, FormatsTheTopFive) {
  std::string results;
  for (int i = 1; i <= 7; ++i) {
    // Result 2's title (150 chars) and result 4's snippet (200 chars) exceed the cut lengths.
    // Result 3 has no snippet.
    std::string title = i == 2 ? std::string(150, 'T') : "Result " + std::to_string(i);
    std::string snippet = i == 3   ? ""
                          : i == 4 ? std::string(200, 's')
                                   : "Snippet " + std::to_string(i);
    results +=
        result(ddg("https://site" + std::to_string(i) + ".example/p?x=a%2Bb"), title, snippet);
  }
  // The route key is the full URL the proxy sees. The query is trimmed, spaces become '+', and '&'
  // becomes %26.
  proxy_.Route("http://192.0.2.50/html/?q=rust+async+%26+await",
               TestProxy::Respond(200, "text/html", page(results)));

  // Only five of the seven hits print. The 150-char title is cut to 120 plus "…", and the 200-char
  // snippet to 160 plus "…". A hit without a snippet gets no snippet line, and the target's %2B is
  // printed as received.
  EXPECT_EQ(outcome(search(R"({"query":"  rust async & await "})")),
            "query: rust async & await\n\n"
            "1. Result 1\n   https://site1.example/p?x=a%2Bb\n   Snippet 1\n\n"
            "2. " +
                std::string(120, 'T') +
                "…\n   https://site2.example/p?x=a%2Bb\n   Snippet 2\n\n"
                "3. Result 3\n   https://site3.example/p?x=a%2Bb\n\n"
                "4. Result 4\n   https://site4.example/p?x=a%2Bb\n   " +
                std::string(160, 's') +
                "…\n\n"
                "5. Result 5\n   https://site5.example/p?x=a%2Bb\n   Snippet 5");
  // Exactly one request is sent. The header names are lower case because the proxy lowercases them
  // when recording.
  auto reqs = proxy_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].headers.at("accept"), "text/html");
  EXPECT_EQ(reqs[0].headers.at("sec-fetch-dest"), "document");
}

TEST_F(WebSearch, EmptyAndFailedAnswers) {
  std::string noResults = page("<div class=\"no-results\">No results.</div>");
  std::string challenge =
      "<html><body><form id=\"challenge-form\" action=\"//duckduckgo.com/anomaly.js\">"
      "<div class=\"anomaly-modal__title\">Unfortunately, bots use DuckDuckGo too.</div>"
      "</form></body></html>";
  proxy_.Route("http://192.0.2.50/html/?q=empty", TestProxy::Respond(200, "text/html", noResults));
  proxy_.Route("http://192.0.2.50/html/?q=bot", TestProxy::Respond(200, "text/html", challenge));
  // A 202 counts as rate limiting only when the page has no hits; busy-with-hits below still
  // returns its result.
  proxy_.Route("http://192.0.2.50/html/?q=busy", TestProxy::Respond(202, "text/html", noResults));
  proxy_.Route(
      "http://192.0.2.50/html/?q=busy-with-hits",
      TestProxy::Respond(202, "text/html", page(result(ddg("https://x.example/"), "X", "x"))));
  proxy_.Route("http://192.0.2.50/html/?q=forbidden",
               TestProxy::Respond(403, "text/html", challenge));
  proxy_.Route("http://192.0.2.50/html/?q=json",
               TestProxy::Respond(200, "application/json", R"({"results":[]})"));
  // The redirect target is a private address. The expected error shows it refused with the guard's
  // message, quoted after the Get URL.
  proxy_.Route("http://192.0.2.50/html/?q=moved",
               TestProxy::Redirect(302, "http://10.0.0.1/html/?q=moved"));

  struct Case {
    std::string args, want;
  };
  // Both the challenge page at 200 and a hitless 202 map to this message. A 403 gives a plain
  // status error instead.
  const std::string limited = "error: search: rate limited by the search service; try again later";
  for (const auto& c : std::vector<Case>{
           {R"({"query":"empty"})", "no results"},
           {R"({"query":"json"})", "no results"},
           {R"({"query":"bot"})", limited},
           {R"({"query":"busy"})", limited},
           {R"({"query":"busy-with-hits"})",
            "query: busy-with-hits\n\n1. X\n   https://x.example/\n   x"},
           {R"({"query":"forbidden"})", "error: search http 403"},
           {R"({"query":"moved"})",
            "error: search: Get \"http://10.0.0.1/html/?q=moved\": address "
            "10.0.0.1 not allowed"},
       }) {
    EXPECT_EQ(outcome(search(c.args)), c.want) << c.args;
  }

  // Blank queries, a missing query key and invalid JSON must all fail before any request, so the
  // recorded count stays unchanged.
  size_t before = proxy_.Requests().size();
  EXPECT_EQ(outcome(search(R"({"query":"   "})")), "error: query is required");
  EXPECT_EQ(outcome(search(R"({"q":"x"})")), "error: query is required");
  EXPECT_EQ(outcome(search("not json")).substr(0, 18), "error: parse args:");
  EXPECT_EQ(proxy_.Requests().size(), before);
}

TEST_F(WebSearch, Timeout) {
  // The handler sleeps 10s, but Pause returns early once the proxy stops, so teardown does not
  // wait out the full pause.
  proxy_.Route("http://192.0.2.50/html/?q=slow",
               [](const webtest::ProxyRequest&, webtest::Exchange& ex) { ex.Pause(10s); });
  // A separate tool with a 300ms limit. Its expected error ends in the tool's own timeout message
  // after the Get URL.
  auto tool = NewWebSearchTool({std::make_shared<WebClient>(), "http://192.0.2.50/html/", 300ms});
  auto r = tool->Execute(base::Context::Background(), R"({"query":"slow"})");
  EXPECT_EQ(outcome(r),
            "error: search: Get \"http://192.0.2.50/html/?q=slow\": web_search timed out");
}

TEST(WebSearchTool, Definition) {
  auto def = NewWebSearchTool()->Definition();
  EXPECT_EQ(def.Name, "web_search");
  EXPECT_EQ(def.Description,
            "Web search (top hits with short snippets). Then web_fetch the best URLs.");
  // The parameter schema is compared as an exact string, so key order is part of the expectation.
  EXPECT_EQ(def.Parameters->dump(),
            R"({"properties":{"query":{"description":"Search query","type":"string"}},)"
            R"("required":["query"],"type":"object"})");
}

}  // namespace
}  // namespace tools
