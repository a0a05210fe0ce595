// The HTTP transport both model wires share: one client, retries, SSE line framing, data URLs.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace toviai {

struct HttpRequest {
  std::string Method = "POST";
  std::string URL;
  std::vector<std::pair<std::string, std::string>> Headers;  // canonical names, one per name
  std::string Body;
};

// A stream of body bytes. Read returns 0 at the end of the body.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  virtual base::Result<size_t> Read(const base::Context& ctx, char* buf, size_t cap) = 0;
};

// Replays bytes from memory (tests, benchmarks).
class StringReader : public BodyReader {
 public:
  explicit StringReader(std::string data, size_t chunk = 0)
      : data_(std::move(data)), chunk_(chunk) {}
  base::Result<size_t> Read(const base::Context& ctx, char* buf, size_t cap) override;

 private:
  std::string data_;
  size_t pos_ = 0;
  size_t chunk_;
};

class HttpResponse : public BodyReader {
 public:
  virtual int Status() const = 0;
  // The first value of the header (case-insensitive name), or empty.
  virtual std::string Header(std::string_view name) const = 0;
  // Ends the transfer; further reads return 0. Safe to call twice.
  virtual void Close() = 0;
};

// A failed HTTP status: "provider error %d: %s".
struct httpError : base::ErrorDetail {
  int status = 0;
  std::string body;
  std::chrono::nanoseconds retryAfter{0};
};
base::Error MakeHTTPError(int status, std::string body, std::chrono::nanoseconds retryAfter);

using RequestBuilder = std::function<base::Result<HttpRequest>()>;

// Up to 3 attempts with back-off; 408, 429, 500, 502, 503, 504 and 529 are retried. Never follows a
// redirect.
base::Result<std::unique_ptr<HttpResponse>> doWithRetry(const base::Context& ctx,
                                                        const RequestBuilder& build);
// A request fails after 300 s without a byte either way (connecting has its own 15 s). Tests
// shorten it; zero restores it.
void SetIdleLimitForTesting(std::chrono::milliseconds limit);

// One attempt, no retry (the transport underneath doWithRetry).
base::Result<std::unique_ptr<HttpResponse>> SendRequest(const base::Context& ctx,
                                                        const HttpRequest& req);

base::Error providerError(HttpResponse& resp, const base::Context& ctx);
std::chrono::nanoseconds parseRetryAfter(std::string_view header);
std::chrono::nanoseconds backoffDelay(int failedAttempts, const base::Status& lastErr);

// Lines of a body: LF-terminated, one CR before it dropped; lines over 1 MiB fail.
class LineReader {
 public:
  static constexpr size_t kMaxLine = 1 << 20;
  explicit LineReader(BodyReader& body) : body_(body) {}
  // True with a line, false at the end of the body; errors are "read stream: %w".
  base::Result<bool> Next(const base::Context& ctx, std::string& line);

 private:
  BodyReader& body_;
  std::string buf_;
  size_t pos_ = 0;   // start of the unread bytes in buf_
  size_t scan_ = 0;  // no line feed in buf_ before this offset
  bool eof_ = false;
};

// The payload of a "data:" line and true; anything else gives false.
std::pair<std::string_view, bool> sseData(std::string_view line);

struct DataURL {
  std::string mediaType;
  std::string data;
};
// Only "data:<media type>;...base64...,<data>" is accepted.
bool parseDataURL(std::string_view url, DataURL& out);

// The proxy settings of the environment: HTTPS_PROXY/https_proxy, HTTP_PROXY/http_proxy and
// NO_PROXY/no_proxy, upper case first. Read by us, not by libcurl, which ignores HTTP_PROXY.
struct ProxyEnv {
  std::string httpProxy;
  std::string httpsProxy;
  std::string noProxy;
  static ProxyEnv FromEnvironment();
};
// The proxy for a request to url, or empty for a direct connection. Loopback hosts never go
// through a proxy.
std::string proxyFor(const ProxyEnv& env, std::string_view url);

}  // namespace toviai
