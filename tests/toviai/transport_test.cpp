#include "toviai/transport.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ctime>
#include <thread>

#include "base/text.h"
#include "fixtures/provider_server.h"

namespace toviai {
namespace {

using namespace std::chrono_literals;
using fixtures::Chunk;
using fixtures::ProviderServer;
using fixtures::Response;
using Clock = std::chrono::steady_clock;

constexpr const char* kKey = "sk-test-0123456789abcdef";

HttpRequest post(const std::string& url, std::string body = R"({"stream":true})") {
  HttpRequest r;
  r.URL = url;
  r.Headers = {{"Content-Type", "application/json"},
               {"Authorization", std::string("Bearer ") + kKey}};
  r.Body = std::move(body);
  return r;
}

RequestBuilder builder(const ProviderServer& s, const std::string& path = "/chat/completions") {
  return [url = s.BaseURL() + path]() -> base::Result<HttpRequest> { return post(url); };
}

base::Result<std::string> readAll(HttpResponse& r, const base::Context& ctx) {
  std::string out;
  char buf[4096];
  for (;;) {
    TRY(size_t n, r.Read(ctx, buf, sizeof buf));
    if (n == 0) return out;
    out.append(buf, n);
  }
}

// Fires cancel after d on its own thread; joins on destruction.
struct CancelAfter {
  CancelAfter(base::CancelFunc cancel, Clock::duration d)
      : t([cancel, d, this] {
          std::this_thread::sleep_for(d);
          fired = Clock::now();
          cancel();
        }) {}
  ~CancelAfter() { t.join(); }
  Clock::time_point fired;
  std::thread t;
};

TEST(DoWithRetry, StatusesAndAttempts) {
  struct Case {
    std::string name;
    std::vector<Response> script;
    size_t wantRequests;
    std::string wantErr;  // empty: success
    int wantStatus;
  };
  std::vector<Case> cases = {
      {"three 503s end with the third body",
       {Response::Status(503, "first"), Response::Status(503, "second"),
        Response::Status(503, " third \n")},
       3,
       "provider error 503: third",
       503},
      {"400 is reported after one attempt",
       {Response::Status(400, R"({"error":"bad request"})")},
       1,
       R"(provider error 400: {"error":"bad request"})",
       400},
      {"501 is not retried", {Response::Status(501, "nope")}, 1, "provider error 501: nope", 501},
      {"a redirect is an error and is not followed",
       {Response::Status(302, "moved", {{"Location", "/elsewhere"}})},
       1,
       "provider error 302: moved",
       302},
      {"502 then success", {Response::Status(502, ""), Response::Status(200, "ok")}, 2, "", 200},
      {"Anthropic's 529 overloaded is passing too",
       {Response::Status(529, R"({"type":"error","error":{"type":"overloaded_error"}})"),
        Response::Status(200, "ok")},
       2,
       "",
       200},
      {"429 then 408 then success",
       {Response::Status(429, "slow down"), Response::Status(408, ""), Response::Status(200, "ok")},
       3,
       "",
       200},
  };
  for (auto& c : cases) {
    ProviderServer server;
    for (auto& r : c.script) server.Enqueue(r);
    auto ctx = base::Context::Background();
    auto res = doWithRetry(ctx, builder(server));
    EXPECT_EQ(server.RequestCount(), c.wantRequests) << c.name;
    if (c.wantErr.empty()) {
      ASSERT_TRUE(res.ok()) << c.name << ": " << res.error().Message();
      EXPECT_EQ((*res)->Status(), c.wantStatus);
      EXPECT_EQ(*readAll(**res, ctx), "ok");
      continue;
    }
    ASSERT_FALSE(res.ok()) << c.name;
    EXPECT_EQ(res.error().Message(), c.wantErr) << c.name;
    auto* he = base::As<httpError>(base::Wrap("openai request", res.error()));
    ASSERT_NE(he, nullptr) << c.name;
    EXPECT_EQ(he->status, c.wantStatus) << c.name;
    for (const auto& req : server.Requests()) {
      EXPECT_EQ(req.path, "/chat/completions") << c.name;
      EXPECT_EQ(req.body, R"({"stream":true})") << c.name;
    }
  }
}

TEST(DoWithRetry, BuildFailureIsReturnedAtOnce) {
  int calls = 0;
  auto res = doWithRetry(base::Context::Background(), [&]() -> base::Result<HttpRequest> {
    ++calls;
    return base::Error("marshal request: bad");
  });
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().Message(), "marshal request: bad");
  EXPECT_EQ(calls, 1);
}

TEST(DoWithRetry, WaitsAsRetryAfterSays) {
  ProviderServer server;
  server.Enqueue(Response::Status(503, "busy", {{"Retry-After", "1"}}));
  server.Enqueue(Response::Status(200, "ok"));
  auto res = doWithRetry(base::Context::Background(), builder(server));
  ASSERT_TRUE(res.ok()) << res.error().Message();
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The computed delay for one failure is at most 0.75 s; only the header explains a second.
  EXPECT_GE(reqs[1].arrived - reqs[0].arrived, 950ms);
}

TEST(DoWithRetry, CancelDuringPauseReturnsTheTokensError) {
  ProviderServer server;
  server.Enqueue(Response::Status(503, "busy", {{"Retry-After", "5"}}));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto start = Clock::now();
  base::Result<std::unique_ptr<HttpResponse>> res = base::Error("unset");
  {
    CancelAfter c(cancel, 200ms);
    res = doWithRetry(ctx, builder(server));
  }
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(base::Is(res.error(), base::Canceled())) << res.error().Message();
  EXPECT_EQ(base::As<httpError>(res.error()), nullptr);
  EXPECT_LT(Clock::now() - start, 3s);
  EXPECT_EQ(server.RequestCount(), 1u);
}

TEST(DoWithRetry, CancelWhileServerHangsStopsAtOnceAndDisconnects) {
  struct Case {
    std::string name;
    Response response;
  };
  auto beforeHeaders = Response::Stream({});
  beforeHeaders.sendHeaders = false;
  beforeHeaders.ending = Response::Ending::kHang;
  auto midStream = Response::Stream({{"data: {\"n\":1}\n\n", 0ms}});
  midStream.ending = Response::Ending::kHang;

  for (auto& c : std::vector<Case>{{"waiting for headers", beforeHeaders},
                                   {"streaming the body", midStream}}) {
    ProviderServer server;
    server.Enqueue(c.response);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    base::Status err;
    Clock::time_point fired, returned;
    {
      CancelAfter canceller(cancel, 300ms);
      auto res = doWithRetry(ctx, builder(server));
      if (res.ok()) {
        LineReader lines(**res);
        std::string line;
        auto first = lines.Next(ctx, line);
        EXPECT_TRUE(first.ok() && *first) << c.name;
        EXPECT_EQ(line, "data: {\"n\":1}") << c.name;
        for (;;) {
          auto next = lines.Next(ctx, line);
          if (!next.ok()) {
            err = next.error();
            break;
          }
          if (!*next) break;
        }
      } else {
        err = res.error();
      }
      returned = Clock::now();
      fired = canceller.fired;
    }
    ASSERT_TRUE(err) << c.name;
    EXPECT_TRUE(base::Is(*err, base::Canceled())) << c.name << ": " << err->Message();
    // Woken by the token itself, not by a progress tick or a time-out.
    EXPECT_LT(returned - fired, 500ms) << c.name;
    auto closed = server.WaitClientClosed(1, 5s);
    ASSERT_TRUE(closed.has_value()) << c.name;
    EXPECT_LT(*closed - fired, 1s) << c.name;
  }
}

TEST(SendRequest, BrokenAnswers) {
  struct Case {
    std::string name;
    Response response;
    bool wantSendError;
  };
  auto reset = Response::Stream({{"data: 1\n\n", 0ms}, {"data: 2\n", 50ms}});
  reset.ending = Response::Ending::kReset;
  auto resetEarly = Response::Stream({});
  resetEarly.sendHeaders = false;
  resetEarly.ending = Response::Ending::kReset;
  auto noReply = Response::Stream({});
  noReply.sendHeaders = false;
  auto truncated = Response::Status(200, "data: 1\n\ndata: 2\n");
  truncated.contentLength = 1000;
  auto badChunk = Response::Stream({{"data: 1\n\n", 0ms}});
  badChunk.framing = Response::Framing::kClose;
  badChunk.headers.emplace_back("Transfer-Encoding", "chunked");  // then plain bytes follow

  for (auto& c : std::vector<Case>{{"reset mid-body", reset, false},
                                   {"reset before the status line", resetEarly, true},
                                   {"closed with no reply", noReply, true},
                                   {"body shorter than its length", truncated, false},
                                   {"garbage chunk framing", badChunk, false}}) {
    ProviderServer server;
    server.Enqueue(c.response);
    auto ctx = base::Context::Background();
    auto res = SendRequest(ctx, post(server.BaseURL() + "/v1/messages"));
    if (c.wantSendError) {
      ASSERT_FALSE(res.ok()) << c.name;
      EXPECT_EQ(res.error().Message().rfind("Post \"" + server.BaseURL() + "/v1/messages\": ", 0),
                0u)
          << res.error().Message();
      continue;
    }
    ASSERT_TRUE(res.ok()) << c.name << ": " << res.error().Message();
    LineReader lines(**res);
    std::string line;
    base::Status err;
    for (;;) {
      auto next = lines.Next(ctx, line);
      if (!next.ok()) {
        err = next.error();
        break;
      }
      if (!*next) break;
    }
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err->Message().rfind("read stream: ", 0), 0u) << c.name << ": " << err->Message();
  }
}

TEST(SendRequest, ReusesTheConnection) {
  ProviderServer server;
  server.Enqueue(Response::SSEFile("anthropic-text-ping.sse"));
  server.Enqueue(Response::Status(200, "second"));
  auto ctx = base::Context::Background();
  for (int i = 0; i < 2; ++i) {
    auto res = SendRequest(ctx, post(server.BaseURL() + "/v1/messages"));
    ASSERT_TRUE(res.ok()) << res.error().Message();
    ASSERT_TRUE(readAll(**res, ctx).ok());
    (*res)->Close();
  }
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].connection, reqs[1].connection);
  EXPECT_EQ(reqs[1].indexOnConnection, 1);
  EXPECT_EQ(server.Connections().size(), 1u);
}

TEST(SendRequest, SendsHeadersAndALargeBodyWithoutExpect) {
  ProviderServer server;
  server.Enqueue(Response::Status(200, "ok", {{"X-Request-Id", "abc"}}));
  std::string body(2 << 20, 'x');
  auto ctx = base::Context::Background();
  auto res = SendRequest(ctx, post(server.BaseURL() + "/chat/completions", body));
  ASSERT_TRUE(res.ok()) << res.error().Message();
  EXPECT_EQ((*res)->Status(), 200);
  EXPECT_EQ((*res)->Header("x-request-id"), "abc");
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].body.size(), body.size());
  EXPECT_EQ(reqs[0].Header("Authorization"), std::string("Bearer ") + kKey);
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].Header("Expect"), "");
}

TEST(SendRequest, ErrorsNeverShowTheKey) {
  // A port nobody listens on.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  std::string url = "http://user:hunter2@127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/x";

  auto ctx = base::Context::Background();
  auto refused = SendRequest(ctx, post(url));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message().find(kKey), std::string::npos);
  EXPECT_EQ(refused.error().Message().find("hunter2"), std::string::npos)
      << refused.error().Message();

  auto bad = post(url);
  bad.Headers.emplace_back("X-Api-Key", std::string(kKey) + "\r\nX-Injected: 1");
  auto injected = SendRequest(ctx, bad);
  ASSERT_FALSE(injected.ok());
  EXPECT_NE(injected.error().Message().find("invalid header field value for \"X-Api-Key\""),
            std::string::npos);
  EXPECT_EQ(injected.error().Message().find(kKey), std::string::npos);
}

TEST(SendRequest, SlowReaderGetsEveryByte) {
  // Far more than the transfer buffers for a reader that is behind, so it must pause and resume.
  std::string payload;
  for (int i = 0; payload.size() < (6u << 20); ++i) payload += "data: " + std::to_string(i) + "\n";
  ProviderServer server;
  server.Enqueue(Response::Stream(fixtures::Rechunk(payload, 100000)));
  auto ctx = base::Context::Background();
  auto res = SendRequest(ctx, post(server.BaseURL() + "/chat/completions"));
  ASSERT_TRUE(res.ok()) << res.error().Message();
  std::this_thread::sleep_for(300ms);
  std::string got;
  char buf[1000];
  for (int reads = 0;; ++reads) {
    if (reads % 500 == 0) std::this_thread::sleep_for(5ms);
    auto n = (*res)->Read(ctx, buf, sizeof buf);
    ASSERT_TRUE(n.ok()) << n.error().Message();
    if (*n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_EQ(got.size(), payload.size());
  EXPECT_TRUE(got == payload);
}

// The time limit is on silence, not on length: an answer that keeps streaming for longer than the
// limit is read to its end, and one that stops sending fails once the limit has passed.
TEST(SendRequest, SilenceNotLengthEndsARequest) {
  SetIdleLimitForTesting(600ms);
  struct Restore {
    ~Restore() { SetIdleLimitForTesting(0ms); }
  } restore;
  ProviderServer server;
  std::string payload;
  for (int i = 0; i < 10; ++i) payload += "data: piece " + std::to_string(i) + "\n\n";
  // Ten pieces 200 ms apart: two seconds in all, never long silent.
  server.Enqueue(Response::Stream(fixtures::Rechunk(payload, payload.size() / 10 + 1, 200ms)));
  Response stalled = Response::Stream({{"data: first\n\n"}});
  stalled.ending = Response::Ending::kHang;
  server.Enqueue(stalled);
  Response noHeaders;
  noHeaders.sendHeaders = false;
  noHeaders.ending = Response::Ending::kHang;
  server.Enqueue(noHeaders);

  auto ctx = base::Context::Background();
  auto res = SendRequest(ctx, post(server.BaseURL() + "/chat/completions"));
  ASSERT_TRUE(res.ok()) << res.error().Message();
  auto all = readAll(**res, ctx);
  ASSERT_TRUE(all.ok()) << all.error().Message();
  EXPECT_EQ(*all, payload);

  auto started = Clock::now();
  res = SendRequest(ctx, post(server.BaseURL() + "/chat/completions"));
  ASSERT_TRUE(res.ok()) << res.error().Message();
  auto cut = readAll(**res, ctx);
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().Message(), "no data from the server for 600ms");
  EXPECT_LT(Clock::now() - started, 5s);

  // Waiting for the answer's head is silence too.
  auto silent = SendRequest(ctx, post(server.BaseURL() + "/chat/completions"));
  ASSERT_FALSE(silent.ok());
  EXPECT_NE(silent.error().Message().find("no data from the server"), std::string::npos)
      << silent.error().Message();
}

TEST(SendRequest, ParallelStreamsReplayRecordings) {
  const std::vector<std::string> files = {"openai-gpt4o-text-usage.sse", "anthropic-text-ping.sse",
                                          "openai-deepseek-reasoning.sse",
                                          "anthropic-thinking-then-text.sse"};
  ProviderServer server;
  for (size_t i = 0; i < files.size(); ++i) {
    server.Enqueue("/s" + std::to_string(i), Response::SSEFile(files[i], 97, 1ms));
  }
  std::vector<std::string> got(files.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < files.size(); ++i) {
    threads.emplace_back([&, i] {
      auto ctx = base::Context::Background();
      auto res = SendRequest(ctx, post(server.BaseURL() + "/s" + std::to_string(i)));
      if (!res.ok()) return;
      EXPECT_EQ((*res)->Header("Content-Type"), "text/event-stream");
      LineReader lines(**res);
      std::string line;
      for (;;) {
        auto next = lines.Next(ctx, line);
        if (!next.ok() || !*next) break;
        got[i] += line + "\n";
      }
    });
  }
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < files.size(); ++i) {
    std::string want;
    // The reader's view: every line LF-terminated and without its CR.
    for (auto& l : base::Split(fixtures::LoadWireFixture(files[i]), "\n")) {
      want += l + "\n";
    }
    if (want.size() >= 2 && want.ends_with("\n\n")) want.pop_back();
    EXPECT_EQ(got[i], want) << files[i];
  }
}

TEST(LineReader, Framing) {
  struct Case {
    std::string input;
    size_t chunk;
    std::vector<std::string> want;
  };
  for (const auto& c : std::vector<Case>{
           {"a\r\nb\n\nc", 0, {"a", "b", "", "c"}},
           {"a\r\nb\n\nc", 1, {"a", "b", "", "c"}},
           {"data: x\r\r\n", 2, {"data: x\r"}},
           {"last\r", 0, {"last"}},
           {"", 0, {}},
           {"\n", 0, {""}},
       }) {
    StringReader body(c.input, c.chunk);
    LineReader lines(body);
    std::vector<std::string> got;
    std::string line;
    for (;;) {
      auto next = lines.Next(base::Context::Background(), line);
      ASSERT_TRUE(next.ok()) << next.error().Message();
      if (!*next) break;
      got.push_back(line);
    }
    EXPECT_EQ(got, c.want) << base::Quote(c.input) << " chunk " << c.chunk;
  }
}

TEST(LineReader, LineLimit) {
  struct Case {
    size_t length;
    bool newline;
    bool wantError;
  };
  for (const auto& c : std::vector<Case>{{LineReader::kMaxLine, true, false},
                                         {LineReader::kMaxLine, false, false},
                                         {LineReader::kMaxLine + 1, true, true},
                                         {LineReader::kMaxLine + 1, false, true},
                                         {8 * LineReader::kMaxLine, true, true}}) {
    // Without a newline the long line is the last one of the body.
    std::string input =
        "data: short\n" + std::string(c.length, 'a') + (c.newline ? "\ndata: after\n" : "");
    StringReader body(input, 70000);
    LineReader lines(body);
    std::string line;
    auto ctx = base::Context::Background();
    auto first = lines.Next(ctx, line);
    ASSERT_TRUE(first.ok() && *first);
    EXPECT_EQ(line, "data: short");
    auto second = lines.Next(ctx, line);
    if (c.wantError) {
      ASSERT_FALSE(second.ok()) << c.length;
      EXPECT_EQ(second.error().Message().rfind("read stream: ", 0), 0u);
    } else {
      ASSERT_TRUE(second.ok()) << second.error().Message();
      EXPECT_EQ(line.size(), c.length);
    }
  }
}

TEST(LineReader, ReadFailureIsWrapped) {
  struct Failing : BodyReader {
    base::Result<size_t> Read(const base::Context&, char*, size_t) override {
      return base::Error("connection reset by peer");
    }
  } body;
  LineReader lines(body);
  std::string line;
  auto res = lines.Next(base::Context::Background(), line);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().Message(), "read stream: connection reset by peer");
}

TEST(SSEData, Cases) {
  struct Case {
    std::string line, want;
    bool ok;
  };
  for (const auto& c : std::vector<Case>{{"data: {\"a\":1}", "{\"a\":1}", true},
                                         {"data:{\"a\":1}", "{\"a\":1}", true},
                                         {"data: [DONE]", "[DONE]", true},
                                         {"data: [DONE]\r", "[DONE]", true},
                                         {"data:  two spaces", " two spaces", true},
                                         {"data:", "", true},
                                         {"event: message_start", "", false},
                                         {": OPENROUTER PROCESSING", "", false},
                                         {"", "", false},
                                         {" data: x", "", false},
                                         {"Data: x", "", false}}) {
    auto [payload, ok] = sseData(c.line);
    EXPECT_EQ(ok, c.ok) << c.line;
    EXPECT_EQ(payload, c.want) << c.line;
  }
}

TEST(ParseDataURL, Cases) {
  struct Case {
    std::string url;
    bool ok;
    std::string mediaType, data;
  };
  for (const auto& c : std::vector<Case>{
           {"data:image/png;base64,iVBORw0KGgo=", true, "image/png", "iVBORw0KGgo="},
           {"data:image/jpeg;charset=x;base64,/9j/4A==", true, "image/jpeg", "/9j/4A=="},
           {"data:image/png;base64,a,b", true, "image/png", "a,b"},
           {"data:image/png;base64,", true, "image/png", ""},
           {"data:image/png,iVBOR", false, "", ""},
           {"data:image/png;utf8,iVBOR", false, "", ""},
           {"data:;base64,iVBOR", false, "", ""},
           {"data:image/png;base64", false, "", ""},
           {"https://example.com/a.png", false, "", ""},
           {"DATA:image/png;base64,x", false, "", ""},
       }) {
    DataURL out;
    EXPECT_EQ(parseDataURL(c.url, out), c.ok) << c.url;
    if (!c.ok) continue;
    EXPECT_EQ(out.mediaType, c.mediaType) << c.url;
    EXPECT_EQ(out.data, c.data) << c.url;
  }
}

std::string httpDate(const char* format, std::chrono::seconds fromNow) {
  std::time_t t = std::time(nullptr) + fromNow.count();
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

TEST(ParseRetryAfter, Cases) {
  const char* imf = "%a, %d %b %Y %H:%M:%S GMT";
  const char* rfc850 = "%A, %d-%b-%y %H:%M:%S GMT";
  const char* asctime = "%a %b %e %H:%M:%S %Y";
  struct Case {
    std::string header;
    std::chrono::seconds min, max;
  };
  for (const auto& c : std::vector<Case>{
           {"", 0s, 0s},
           {"   ", 0s, 0s},
           {"20", 20s, 20s},
           {" 7 ", 7s, 7s},
           {"0", 0s, 0s},
           {"-3", 0s, 0s},
           {"1.5", 0s, 0s},
           {"soon", 0s, 0s},
           {httpDate(imf, 3600s), 3590s, 3600s},
           {httpDate(rfc850, 3600s), 3590s, 3600s},
           {httpDate(asctime, 3600s), 3590s, 3600s},
           {httpDate(imf, -3600s), 0s, 0s},
           {httpDate(rfc850, -60s), 0s, 0s},
           {httpDate(asctime, -60s), 0s, 0s},
           {"Sun, 06 Nov 1994 08:49:37 GMT", 0s, 0s},
           {"Sun Nov  6 08:49:37 1994", 0s, 0s},
           {"Fri, 31 Feb 2099 08:49:37 GMT", 0s, 0s},
           {"Fri, 01 Jan 2099 08:49:37 UTC", 0s, 0s},
       }) {
    auto got = parseRetryAfter(c.header);
    EXPECT_GE(got, c.min) << base::Quote(c.header);
    EXPECT_LE(got, c.max) << base::Quote(c.header);
  }
  // A date far ahead parses in each form (the asctime day is space-padded).
  EXPECT_GT(parseRetryAfter("Thu, 01 Jan 2099 08:49:37 GMT"), 24h);
  EXPECT_GT(parseRetryAfter("Thursday, 01-Jan-60 08:49:37 GMT"), 24h);
  EXPECT_GT(parseRetryAfter("Thu Jan  1 08:49:37 2099"), 24h);
}

TEST(BackoffDelay, Cases) {
  struct Case {
    int failed;
    base::Status last;
    std::chrono::milliseconds min, max;
  };
  for (const auto& c : std::vector<Case>{
           {1, MakeHTTPError(429, "slow", 20s), 8000ms, 8000ms},
           {2, base::Wrap("openai request", MakeHTTPError(503, "", 3s)), 3000ms, 3000ms},
           {1, MakeHTTPError(429, "", 0s), 500ms, 750ms},
           {1, base::Error("connection refused"), 500ms, 750ms},
           {2, std::nullopt, 1000ms, 1500ms},
           {5, std::nullopt, 8000ms, 12000ms},
           {64, std::nullopt, 8000ms, 12000ms},
           {0, std::nullopt, 0ms, 0ms},
           {65, std::nullopt, 0ms, 0ms},
       }) {
    for (int i = 0; i < 20; ++i) {
      auto d = backoffDelay(c.failed, c.last);
      EXPECT_GE(d, c.min) << c.failed;
      EXPECT_LE(d, c.max) << c.failed;
    }
  }
}

TEST(ProxyFor, Cases) {
  ProxyEnv env{"http://hp:3128", "http://sp:3128",
               "internal.example, .corp.example,10.0.0.0/8,"
               "example.org:8443,[::2]"};
  struct Case {
    std::string url, want;
  };
  for (const auto& c : std::vector<Case>{
           {"https://api.openai.com/v1/chat/completions", "http://sp:3128"},
           {"http://api.example.com/x", "http://hp:3128"},
           {"http://127.0.0.1:8080/x", ""},
           {"http://127.9.9.9/x", ""},
           {"http://localhost:11434/v1", ""},
           {"http://[::1]:8080/x", ""},
           {"https://internal.example/x", ""},
           {"https://a.internal.example/x", ""},
           {"https://corp.example/x", "http://sp:3128"},
           {"https://b.corp.example/x", ""},
           {"https://10.1.2.3/x", ""},
           {"https://11.1.2.3/x", "http://sp:3128"},
           {"https://example.org:8443/x", ""},
           {"https://example.org/x", "http://sp:3128"},
           {"https://[::2]/x", ""},
           {"https://notinternal.example/x", "http://sp:3128"},
       }) {
    EXPECT_EQ(proxyFor(env, c.url), c.want) << c.url;
  }
  EXPECT_EQ(proxyFor({"http://hp", "", ""}, "https://api.openai.com/"), "");
  EXPECT_EQ(proxyFor({"http://hp", "http://sp", "*"}, "https://api.openai.com/"), "");
}

}  // namespace
}  // namespace toviai
