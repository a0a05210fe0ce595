/*
 * Tests the web_fetch tool end to end against TestProxy, a local HTTP proxy that the ProxyEnv
 * member names in the environment and that answers routed URLs itself, so no outside site is
 * contacted. Each fetch builds a fresh tool over the shared WebClient with its own timeout and
 * context, and outcome folds the result or error into one string. The tests cover the returned
 * text (url, status and content-type lines, then the body, with HTML turned into Markdown), size
 * caps, redirect limits, the URL guard, the connection guard, timeouts and cancellation. The
 * proxy's recorded requests show what was really sent, including that refused URLs send nothing.
 */
#include "tools/web_fetch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/json.h"
#include "base/text.h"
#include "tools/web_test_proxy.h"

namespace tools {
namespace {

using namespace std::chrono_literals;
using webtest::Exchange;
using webtest::ProxyRequest;
using webtest::TestProxy;

// base::Quote escapes the URL so spaces and quotes survive inside the JSON argument.
std::string args(const std::string& url) { return "{\"url\":" + base::Quote(url) + "}"; }

std::string outcome(const base::Result<std::string>& r) {
  return r.ok() ? *r : "error: " + r.error().Message();
}

// Every test talks to a proxy on 127.0.0.1 that serves the 192.0.2.x sites itself.
class WebFetch : public ::testing::Test {
 protected:
  TestProxy proxy_;
  // Declared after proxy_ so the proxy, and its URL, exist before the environment is set; members
  // are built in declaration order.
  webtest::ProxyEnv env_{proxy_.URL()};
  std::shared_ptr<WebClient> client_ = std::make_shared<WebClient>();

  base::Result<std::string> fetch(const std::string& url, std::chrono::milliseconds timeout = 5s,
                                  const base::Context& ctx = base::Context::Background()) {
    return NewWebFetchTool({client_, timeout})->Execute(ctx, args(url));
  }
  // Counts recorded requests whose target begins with prefix; rfind at 0 is a prefix test and the
  // bool adds as 0 or 1.
  size_t requestsFor(const std::string& prefix) {
    size_t n = 0;
    for (const auto& r : proxy_.Requests()) n += r.target.rfind(prefix, 0) == 0;
    return n;
  }
};

TEST_F(WebFetch, HTMLPageAsMarkdown) {
  proxy_.Route("http://192.0.2.10/start", TestProxy::Redirect(302, "/docs/page.html"));
  proxy_.Route("http://192.0.2.10/docs/page.html",
               TestProxy::Respond(200, "text/html; charset=utf-8",
                                  "<html><head><title>Docs</title></head><body><nav>Menu</nav>"
                                  "<main><h1>Guide</h1><p>Read the <a href='next.html'>next "
                                  "page</a>.</p></main></body></html>"));
  // The surrounding spaces are trimmed, the redirect is followed and the final URL is reported;
  // the relative link resolves against that final page, the nav text is dropped, and the closing
  // note is part of the expected output for this short page.
  EXPECT_EQ(outcome(fetch("  http://192.0.2.10/start  ")),
            "url: http://192.0.2.10/docs/page.html\nstatus: 200\ncontent-type: text/html; "
            "charset=utf-8\n\n# Docs\n\n# Guide\n\nRead the[next "
            "page](http://192.0.2.10/docs/next.html).\n\n[note: page looks client-rendered, "
            "animated, or media-heavy; prefer a docs/deep URL from web_search]");

  auto reqs = proxy_.Requests();
  // Two requests: the one that redirected and the page it points to.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "http://192.0.2.10/start");
  // The browser headers go with every hop.
  for (const auto& r : reqs) {
    EXPECT_EQ(r.headers.at("user-agent"),
              "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
              "Chrome/122.0.0.0 Safari/537.36");
    EXPECT_EQ(r.headers.at("accept"),
              "text/html,application/xhtml+xml,application/json,text/plain;q=0.9,*/*;q=0.8");
    EXPECT_EQ(r.headers.at("accept-language"), "en-US,en;q=0.9,zh-CN;q=0.8,zh;q=0.7");
    EXPECT_EQ(r.headers.at("sec-fetch-mode"), "navigate");
    EXPECT_EQ(r.headers.at("sec-fetch-user"), "?1");
    EXPECT_EQ(r.headers.at("upgrade-insecure-requests"), "1");
    EXPECT_EQ(r.headers.at("accept-encoding"), "gzip");
  }
}

TEST_F(WebFetch, BodiesOtherThanHTML) {
  proxy_.Route("http://192.0.2.10/api",
               TestProxy::Respond(200, "application/json", R"({"a": "<b>not html</b>"})"));
  proxy_.Route("http://192.0.2.10/missing", TestProxy::Respond(404, "text/plain", "no such page"));
  proxy_.Route("http://192.0.2.10/logo.png",
               TestProxy::Respond(200, "image/png", std::string("\x89PNG\r\n\x1a\n\0\0\xff", 12)));
  proxy_.Route("http://192.0.2.10/none", TestProxy::Respond(200, "", "plain bytes"));

  // Non-HTML bodies come back as they are; tags inside JSON are not converted.
  EXPECT_EQ(outcome(fetch("http://192.0.2.10/api")),
            "url: http://192.0.2.10/api\nstatus: 200\ncontent-type: application/json\n\n"
            R"({"a": "<b>not html</b>"})");
  // Every status is a success: the model reads the 404 page.
  EXPECT_EQ(outcome(fetch("http://192.0.2.10/missing")),
            "url: http://192.0.2.10/missing\nstatus: 404\ncontent-type: text/plain\n\nno such "
            "page");
  auto png = fetch("http://192.0.2.10/logo.png");
  ASSERT_TRUE(png.ok());
  // Bytes that aren't valid UTF-8 are replaced with U+FFFD, as the find below shows, so the
  // returned text is valid UTF-8.
  EXPECT_TRUE(base::IsValidUTF8(*png));
  EXPECT_NE(png->find("content-type: image/png\n\n\uFFFDPNG"), std::string::npos);
  // A missing content type shows as an empty field, and the body is still returned.
  EXPECT_EQ(outcome(fetch("http://192.0.2.10/none")),
            "url: http://192.0.2.10/none\nstatus: 200\ncontent-type: \n\nplain bytes");
}

TEST_F(WebFetch, SizeLimits) {
  // Each paragraph is a little over 1000 bytes, and the loop grows the page past 2,000,000 bytes,
  // beyond the download cap, since even the 600,000-byte text file below is cut.
  std::string para = "<p>" + std::string(1000, 'w') + "</p>\n";
  std::string big = "<html><body>";
  while (big.size() < 2'000'000) big += para;
  proxy_.Route("http://192.0.2.10/big.html", TestProxy::Respond(200, "text/html", big));
  proxy_.Route("http://192.0.2.10/big.txt",
               TestProxy::Respond(200, "text/plain", std::string(600'000, 'x')));
  proxy_.Route("http://192.0.2.10/exact.txt",
               TestProxy::Respond(200, "text/plain", std::string(kWebFetchDownloadCap, 'y')));
  proxy_.Route(
      "http://192.0.2.10/han.txt",
      TestProxy::Respond(200, "text/plain", base::ReplaceAll(std::string(12001, 'h'), "h", "汉")));

  auto r = fetch("http://192.0.2.10/big.html");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // Both markers appear: the text was cut to its character cap, and the download stopped at its
  // own cap.
  EXPECT_TRUE(r->ends_with("\n\n[text truncated]\n\n[download truncated]"));

  r = fetch("http://192.0.2.10/big.txt");
  ASSERT_TRUE(r.ok());
  std::string head = "url: http://192.0.2.10/big.txt\nstatus: 200\ncontent-type: text/plain\n\n";
  // Exactly 12000 characters follow the header, then the text marker, then the download marker.
  EXPECT_EQ(*r, head + std::string(12000, 'x') + "\n\n[text truncated]\n\n[download truncated]");

  // Exactly the cap is not a cut download.
  r = fetch("http://192.0.2.10/exact.txt");
  ASSERT_TRUE(r.ok());
  // A body of exactly kWebFetchDownloadCap bytes gets only the text marker, because that cap is
  // larger than the 12000-character text cap.
  EXPECT_TRUE(r->ends_with(std::string(100, 'y') + "\n\n[text truncated]"));

  // The text cap counts characters, not bytes.
  r = fetch("http://192.0.2.10/han.txt");
  ASSERT_TRUE(r.ok());
  // Each of the 12001 repeated characters takes more than one byte in UTF-8, yet 12000 of them are
  // kept, so the cap counts runes.
  EXPECT_EQ(base::CountRunes(*r), base::CountRunes("url: http://192.0.2.10/han.txt\nstatus: "
                                                   "200\ncontent-type: text/plain\n\n") +
                                      12000 + std::string_view("\n\n[text truncated]").size());
}

TEST_F(WebFetch, Redirects) {
  // r1 to r5 each redirect to the next, alternating 301 and 307; only r6 answers.
  for (int i = 1; i <= 5; ++i) {
    proxy_.Route(
        "http://192.0.2.20/r" + std::to_string(i),
        TestProxy::Redirect(i % 2 ? 301 : 307, "http://192.0.2.20/r" + std::to_string(i + 1)));
  }
  proxy_.Route("http://192.0.2.20/r6", TestProxy::Respond(200, "text/plain", "arrived"));
  proxy_.Route("http://192.0.2.20/loop", TestProxy::Redirect(302, "/loop"));
  proxy_.Route("http://192.0.2.20/to-private",
               TestProxy::Redirect(302, "http://192.168.1.1/admin"));
  proxy_.Route("http://192.0.2.20/to-localhost",
               TestProxy::Redirect(302, "http://localhost:" + std::to_string(proxy_.Port()) + "/"));
  proxy_.Route("http://192.0.2.20/to-metadata",
               TestProxy::Redirect(307, "http://169.254.169.254/latest/meta-data/"));
  proxy_.Route("http://192.0.2.20/to-ftp", TestProxy::Redirect(302, "ftp://192.0.2.20/file"));
  proxy_.Route("http://192.0.2.20/bad-location", TestProxy::Redirect(302, "http://[::1/"));

  // Four redirects are followed.
  auto r = fetch("http://192.0.2.20/r2");
  EXPECT_TRUE(r.ok() && r->starts_with("url: http://192.0.2.20/r6\nstatus: 200")) << outcome(r);
  // A fifth fails, after five requests.
  size_t before = requestsFor("http://192.0.2.20/r");
  // From r1 the fifth redirect is refused; the error names r6, the URL it would have fetched, and
  // five requests went out, r1 to r5.
  EXPECT_EQ(outcome(fetch("http://192.0.2.20/r1")),
            "error: fetch: Get \"http://192.0.2.20/r6\": too many redirects");
  EXPECT_EQ(requestsFor("http://192.0.2.20/r") - before, 5u);
  // A self-redirect hits the same limit and names the looping URL.
  EXPECT_EQ(outcome(fetch("http://192.0.2.20/loop")),
            "error: fetch: Get \"http://192.0.2.20/loop\": too many redirects");

  struct Case {
    std::string from, want;
  };
  for (const auto& c : std::vector<Case>{
           {"to-private",
            "fetch: Get \"http://192.168.1.1/admin\": address 192.168.1.1 not "
            "allowed"},
           {"to-localhost", "fetch: Get \"http://localhost:" + std::to_string(proxy_.Port()) +
                                "/\": localhost not allowed"},
           {"to-metadata",
            "fetch: Get \"http://169.254.169.254/latest/meta-data/\": address "
            "169.254.169.254 not allowed"},
           {"to-ftp",
            "fetch: Get \"ftp://192.0.2.20/file\": scheme \"ftp\" not allowed "
            "(http/https only)"},
           {"bad-location",
            "fetch: Get \"http://192.0.2.20/bad-location\": failed to parse "
            "Location header \"http://[::1/\": parse \"http://[::1/\": missing "
            "']' in host"},
       }) {
    // Each redirect target passes the same checks as the first URL, and the error names the
    // refused target, or the redirecting URL when its Location can't be parsed.
    EXPECT_EQ(outcome(fetch("http://192.0.2.20/" + c.from)), "error: " + c.want) << c.from;
  }
  // The blocked targets were never asked for.
  for (const auto& req : proxy_.Requests()) {
    EXPECT_EQ(req.target.rfind("http://192.0.2.20/", 0), 0u) << req.target;
  }
}

TEST_F(WebFetch, MalformedAndBlockedURLsSendNothing) {
  struct Case {
    std::string args, want;
  };
  // Argument parsing, URL parsing, scheme, host and address checks each reject before any request:
  // loopback in both forms, private and shared address ranges, localhost and names under it such
  // as app.localhost.
  for (const auto& c : std::vector<Case>{
           {"", "parse args: unexpected end of JSON input"},
           {"[1]", "parse args: json: cannot unmarshal array into arguments of type object"},
           {R"({"url": 7})",
            "parse args: json: cannot unmarshal number into field \"url\" of type string"},
           {R"({})", "url is required"},
           {R"({"url": "   "})", "url is required"},
           {R"({"url": "http://[::1"})", "invalid url: parse \"http://[::1\": missing ']' in host"},
           {R"({"url": "http://x:y/"})",
            "invalid url: parse \"http://x:y/\": invalid port \":y\" after host"},
           {R"({"url": "ftp://192.0.2.10/"})", "scheme \"ftp\" not allowed (http/https only)"},
           {R"x({"url": "javascript:alert(1)"})x",
            "scheme \"javascript\" not allowed (http/https only)"},
           {R"({"url": "//192.0.2.10/"})", "scheme \"\" not allowed (http/https only)"},
           {R"({"url": "http:///x"})", "url missing host"},
           {R"({"url": "http://localhost:8080/"})", "localhost not allowed"},
           {R"({"url": "http://app.localhost/"})", "localhost not allowed"},
           {R"({"url": "http://127.0.0.1/"})", "address 127.0.0.1 not allowed"},
           {R"({"url": "http://[::1]/"})", "address ::1 not allowed"},
           {R"({"url": "http://10.1.2.3/"})", "address 10.1.2.3 not allowed"},
           {R"({"url": "http://100.64.0.1/"})", "address 100.64.0.1 not allowed"},
       }) {
    auto r = NewWebFetchTool({client_, 5s})->Execute(base::Context::Background(), c.args);
    EXPECT_EQ(outcome(r), "error: " + c.want) << c.args;
  }
  // The proxy saw nothing, so every rejection came before a connection.
  EXPECT_TRUE(proxy_.Requests().empty());
}

TEST_F(WebFetch, SlowServersAndCancellation) {
  // Headers that never come, and a body that trickles.
  proxy_.Route("http://192.0.2.30/silent",
               [](const ProxyRequest&, Exchange& ex) { ex.Pause(10s); });
  proxy_.Route("http://192.0.2.30/trickle", [](const ProxyRequest&, Exchange& ex) {
    // Send returns false when the client has gone, which ends the handler early.
    if (!ex.Send("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 100000\r\n\r\n"))
      return;
    // Promises 100000 bytes but sends one every 100 ms, so the 500 ms timeout fires while the body
    // is still arriving.
    for (int i = 0; i < 100 && ex.Send("x"); ++i) ex.Pause(100ms);
  });

  auto start = std::chrono::steady_clock::now();
  auto r = fetch("http://192.0.2.30/silent", 500ms);
  // A timeout before the headers is wrapped as fetch: Get "...", yet the error still matches
  // DeadlineExceeded.
  EXPECT_EQ(outcome(r), "error: fetch: Get \"http://192.0.2.30/silent\": web_fetch timed out");
  EXPECT_TRUE(base::Is(r.error(), base::DeadlineExceeded()));
  // Far under the 10 s pause, so the timeout really cut the wait short.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  r = fetch("http://192.0.2.30/trickle", 500ms);
  // The headers came in time, so the error comes from reading the body and has a different prefix.
  EXPECT_EQ(outcome(r), "error: read body: web_fetch timed out");

  // The turn's own cancellation wins and stays recognisable through the wrapping.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancels from another thread after 200 ms while the fetch waits on the silent route, whose 10 s
  // pause and 5 s timeout would both last longer.
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  start = std::chrono::steady_clock::now();
  r = fetch("http://192.0.2.30/silent", 5s, ctx);
  canceller.join();
  EXPECT_EQ(outcome(r), "error: fetch: Get \"http://192.0.2.30/silent\": context canceled");
  EXPECT_TRUE(base::Is(r.error(), base::Canceled()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

// The connection guard: a dial to the proxy named in the environment goes through even though it
// is on loopback; any other dial to a blocked address is refused before a socket exists.
TEST_F(WebFetch, ConnectionGuard) {
  // rebind.test passes the URL guard (its resolver says public) but curl's own resolution,
  // pinned here, lands on loopback: the case of a name that changes its answer.
  WebClientOptions opts;
  // The resolver used by the URL guard reports a public address for any name, so rebind.test
  // passes the URL check.
  opts.resolve = [](const base::Context&, const std::string&) {
    return base::Result<std::vector<IPAddr>>(std::vector<IPAddr>{IPAddr::V4(192, 0, 2, 55)});
  };
  // Each entry is host:port:address; both names are pinned to loopback, one in IPv4 and one in
  // IPv6 form.
  opts.pinnedAddresses = {"rebind.test:80:127.0.0.1", "rebind6.test:80:::1"};
  auto guarded = std::make_shared<WebClient>(opts);
  auto fetchWith = [&](const std::string& url) {
    return outcome(NewWebFetchTool({guarded, 5s})->Execute(base::Context::Background(), args(url)));
  };
  // Only the proxy can serve this, so the first fetch succeeding shows the dial went to the proxy
  // rather than to the pinned loopback address.
  proxy_.Route("http://rebind.test/", TestProxy::Respond(200, "text/plain", "via the proxy"));

  // Through the proxy: allowed.
  EXPECT_EQ(fetchWith("http://rebind.test/"),
            "url: http://rebind.test/\nstatus: 200\ncontent-type: text/plain\n\nvia the proxy");
  {
    // With no proxy set, the dial goes to the pinned loopback address and the connection guard
    // refuses it.
    webtest::ProxyEnv none("");
    EXPECT_EQ(fetchWith("http://rebind.test/"),
              "error: fetch: Get \"http://rebind.test/\": blocked address 127.0.0.1");
    EXPECT_EQ(fetchWith("http://rebind6.test/"),
              "error: fetch: Get \"http://rebind6.test/\": blocked address ::1");
  }
  {
    // A proxy given without a scheme names no endpoint: the dial to it is judged like any other.
    webtest::ProxyEnv schemeless("127.0.0.1:" + std::to_string(proxy_.Port()));
    EXPECT_EQ(fetchWith("http://192.0.2.10/"),
              "error: fetch: Get \"http://192.0.2.10/\": blocked address 127.0.0.1");
  }
  // An https page goes to the proxy as a tunnel request (which this proxy refuses).
  auto r = fetch("https://192.0.2.40/secure");
  EXPECT_TRUE(!r.ok() &&
              r.error().Message().starts_with("fetch: Get \"https://192.0.2.40/secure\""))
      << outcome(r);
  bool tunnelled = false;
  for (const auto& req : proxy_.Requests()) {
    // The CONNECT target is host:port, with 443 filled in for https.
    tunnelled |= req.method == "CONNECT" && req.target == "192.0.2.40:443";
  }
  EXPECT_TRUE(tunnelled);
}

TEST_F(WebFetch, ProxyThatIsDown) {
  // Creating and destroying a proxy in this block yields a port on which that proxy no longer
  // runs.
  int port;
  {
    TestProxy gone;
    port = gone.Port();
  }
  webtest::ProxyEnv down("http://127.0.0.1:" + std::to_string(port));
  auto r = fetch("http://192.0.2.10/");
  EXPECT_TRUE(!r.ok() && r.error().Message().starts_with("fetch: Get \"http://192.0.2.10/\": "))
      << outcome(r);
  // The failure is a connection error, not a guard refusal: the dial to the named proxy was
  // allowed even though it failed.
  EXPECT_EQ(r.error().Message().find("blocked"), std::string::npos) << outcome(r);
}

TEST(WebFetchTool, Definition) {
  auto def = NewWebFetchTool()->Definition();
  EXPECT_EQ(def.Name, "web_fetch");
  EXPECT_EQ(def.Description,
            "Fetch a public http(s) URL as truncated Markdown. Strips chrome; on thin/SPA/animated "
            "pages falls back to meta/JSON-LD/embedded data. Prefer content/docs URLs over "
            "marketing homepages. Localhost/private blocked.");
  // nlohmann's dump prints object keys in sorted order, so this one string fixes the schema's
  // exact content.
  EXPECT_EQ(def.Parameters->dump(),
            R"({"properties":{"url":{"description":"Absolute http or https URL","type":"string"}},)"
            R"("required":["url"],"type":"object"})");
}

}  // namespace
}  // namespace tools
