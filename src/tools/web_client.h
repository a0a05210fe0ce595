// The HTTP client the two web tools share: GET only, redirects followed here (each target through
// the URL guard), every connection through the address guard, the proxy from the environment.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "tools/web_guard.h"
#include "tools/web_url.h"

namespace tools {

using WebHeaders = std::vector<std::pair<std::string, std::string>>;

// The headers of a desktop browser's navigation, set on every web request.
WebHeaders BrowserHeaders();

struct WebResponse {
  int status = 0;
  std::string url;          // the final URL, after redirects
  std::string contentType;  // the first Content-Type value, or empty
  std::string body;         // at most the limit asked for
  bool truncated = false;   // more body followed the limit
  base::Status readError;   // the body broke off after the headers arrived
};

struct WebGetOptions {
  size_t bodyLimit = 512 * 1024;
  // The whole exchange, redirects and body included. When it runs out (and the caller's own
  // context has not ended) the error reads timeoutText, wrapping DeadlineExceeded().
  std::chrono::milliseconds timeout{30'000};
  std::string timeoutText = "timed out";
};

struct WebClientOptions {
  // The URL guard's resolver; empty for the system's.
  HostResolver resolve;
  // "host:port:address" entries that pin curl's own resolution (tests point names at loopback
  // this way without touching any resolver).
  std::vector<std::string> pinnedAddresses;
};

class WebClient {
 public:
  static constexpr int kMaxRedirects = 4;
  static constexpr std::chrono::milliseconds kConnectTimeout{10'000};
  static constexpr std::chrono::milliseconds kClientTimeout{30'000};

  explicit WebClient(WebClientOptions opts = {});
  ~WebClient();
  WebClient(const WebClient&) = delete;
  WebClient& operator=(const WebClient&) = delete;

  // The process's client, built on first use and never rebuilt.
  static std::shared_ptr<WebClient> Shared();

  // Errors read like "Get \"URL\": <cause>": the guard's messages, "too many redirects",
  // "blocked address %s", "no safe addresses", the transport's own, or the context's.
  base::Result<WebResponse> Get(const base::Context& ctx, const WebURL& url,
                                const WebHeaders& headers, const WebGetOptions& opts) const;

  base::Status ValidateURL(const base::Context& ctx, const WebURL* u) const {
    return ValidatePublicHTTPURL(ctx, u, opts_.resolve);
  }

  struct Pool;

 private:
  WebClientOptions opts_;
  std::unique_ptr<Pool> pool_;
};

}  // namespace tools
