#include "tools/web_client.h"

#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <charconv>
#include <exception>
#include <mutex>

#include "base/text.h"
#include "toviai/transport.h"

namespace tools {

namespace {

// Multi handles kept between requests, each with its own connection cache.
constexpr size_t kIdleMultis = 4;

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// One request of a redirect chain, shared with curl's callbacks on the caller's thread.
struct Hop {
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  curl_slist* pins = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};

  // The proxy this request goes through (from the environment), or empty.
  std::string proxyHost, proxyPort;
  // The guard's verdict on the last address curl wanted to connect to.
  bool lastBlocked = false;
  std::string blockedText;

  int status = 0;
  bool headersDone = false;
  WebHeaders respHeaders;
  std::string body;
  size_t limit = 0;
  bool truncated = false;
  bool stoppedByUs = false;  // we ended the transfer: limit reached, or a redirect's headers

  Hop() = default;
  Hop(const Hop&) = delete;
  Hop& operator=(const Hop&) = delete;
  ~Hop() {
    if (easy) curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
    curl_slist_free_all(pins);
  }

  std::string header(std::string_view name) const {
    for (const auto& [k, v] : respHeaders) {
      if (base::EqualFoldASCII(k, name)) return v;
    }
    return {};
  }
};

size_t onHeader(char* buffer, size_t size, size_t nitems, void* userdata) {
  auto* h = static_cast<Hop*>(userdata);
  size_t n = size * nitems;
  try {
    std::string_view line(buffer, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.substr(0, 5) == "HTTP/") {
      // A new status line (after a 1xx answer): the header set starts afresh.
      int code = 0;
      if (auto sp = line.find(' '); sp != std::string_view::npos) {
        auto digits = line.substr(sp + 1, 3);
        std::from_chars(digits.data(), digits.data() + digits.size(), code);
      }
      h->status = code;
      h->respHeaders.clear();
      h->headersDone = false;
    } else if (line.empty()) {
      if (h->status >= 200) {
        h->headersDone = true;
        if (isRedirect(h->status) && !h->header("Location").empty()) {
          // The redirect's body is of no use: stop here rather than download it.
          h->stoppedByUs = true;
          return 0;
        }
      }
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      h->respHeaders.emplace_back(base::TrimSpace(line.substr(0, colon)),
                                  base::TrimSpace(line.substr(colon + 1)));
    }
    return n;
  } catch (...) {
    return 0;
  }
}

size_t onBody(char* ptr, size_t size, size_t nmemb, void* userdata) {
  auto* h = static_cast<Hop*>(userdata);
  size_t n = size * nmemb;
  try {
    size_t room = h->limit + 1 - h->body.size();
    h->body.append(ptr, std::min(n, room));
    if (h->body.size() > h->limit) {
      h->body.resize(h->limit);
      h->truncated = true;
      h->stoppedByUs = true;
      return 0;
    }
    return n;
  } catch (...) {
    return 0;
  }
}

// Every connection curl makes comes through here with the address it resolved. A dial to the
// proxy the environment names goes through; anything else must be a public address.
curl_socket_t openSocket(void* clientp, curlsocktype, curl_sockaddr* address) {
  auto* h = static_cast<Hop*>(clientp);
  try {
    bool proxyDial =
        !h->proxyHost.empty() && IsEnvProxyDial(h->proxyHost, h->proxyPort, EnvProxyEndpoints());
    if (!proxyDial) {
      std::optional<IPAddr> ip;
      if (address->family == AF_INET) {
        auto* sa = reinterpret_cast<const sockaddr_in*>(&address->addr);
        ip = IPAddr::FromBytes(reinterpret_cast<const uint8_t*>(&sa->sin_addr), 4);
      } else if (address->family == AF_INET6) {
        auto* sa = reinterpret_cast<const sockaddr_in6*>(&address->addr);
        ip = IPAddr::FromBytes(reinterpret_cast<const uint8_t*>(&sa->sin6_addr), 16);
      }
      if (BlockedIP(ip)) {
        h->lastBlocked = true;
        h->blockedText = "blocked address " + (ip ? ip->String() : std::string("<nil>"));
        return CURL_SOCKET_BAD;
      }
    }
    h->lastBlocked = false;
    return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  } catch (...) {
    return CURL_SOCKET_BAD;
  }
}

// The host and port of the proxy URL, the port defaulted by its scheme; empty host when the
// value names no endpoint (then the dial is judged like any other).
std::pair<std::string, std::string> proxyHostPort(const std::string& proxy) {
  auto u = ParseURL(proxy);
  if (!u.ok() || u->host.empty()) return {};
  std::string port = u->Port();
  if (port.empty()) {
    std::string scheme = base::ToLowerASCII(u->scheme);
    port = scheme == "https"                                                  ? "443"
           : (scheme == "socks" || scheme == "socks5" || scheme == "socks5h") ? "1080"
                                                                              : "80";
  }
  return {u->Hostname(), port};
}

std::string wireURL(const WebURL& u) {
  WebURL w = u;
  w.fragment.clear();
  return w.String();
}

}  // namespace

struct WebClient::Pool {
  std::mutex mu;
  std::vector<CURLM*> idle;  // GUARDED_BY(mu)

  ~Pool() {
    for (CURLM* m : idle) curl_multi_cleanup(m);
  }
  CURLM* take() {
    {
      std::lock_guard lk(mu);
      if (!idle.empty()) {
        CURLM* m = idle.back();
        idle.pop_back();
        return m;
      }
    }
    return curl_multi_init();
  }
  void give(CURLM* m) {
    {
      std::lock_guard lk(mu);
      if (idle.size() < kIdleMultis) {
        idle.push_back(m);
        return;
      }
    }
    curl_multi_cleanup(m);
  }
};

WebHeaders BrowserHeaders() {
  return {
      {"User-Agent",
       "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
       "Chrome/122.0.0.0 Safari/537.36"},
      {"Accept", "text/html,application/xhtml+xml,application/json,text/plain;q=0.9,*/*;q=0.8"},
      {"Accept-Language", "en-US,en;q=0.9,zh-CN;q=0.8,zh;q=0.7"},
      {"Cache-Control", "no-cache"},
      {"Pragma", "no-cache"},
      {"Sec-Fetch-Dest", "document"},
      {"Sec-Fetch-Mode", "navigate"},
      {"Sec-Fetch-Site", "none"},
      {"Sec-Fetch-User", "?1"},
      {"Upgrade-Insecure-Requests", "1"},
  };
}

WebClient::WebClient(WebClientOptions opts)
    : opts_(std::move(opts)), pool_(std::make_unique<Pool>()) {
  globalInit();
}

WebClient::~WebClient() = default;

std::shared_ptr<WebClient> WebClient::Shared() {
  // Never destroyed: tools on any thread may hold it until the process exits.
  static auto* shared = new std::shared_ptr<WebClient>(std::make_shared<WebClient>());
  return *shared;
}

namespace {

enum class HopEnd { Finished, ContextDone };

struct HopOutcome {
  HopEnd end = HopEnd::Finished;
  CURLcode result = CURLE_OK;
};

HopOutcome runHop(const base::Context& ctx, CURLM* multi, Hop& hop) {
  HopOutcome out;
  if (curl_multi_add_handle(multi, hop.easy) != CURLM_OK) {
    out.result = CURLE_FAILED_INIT;
    return out;
  }
  auto reg = ctx.OnCancel([multi] { curl_multi_wakeup(multi); });
  bool finished = false;
  while (!finished) {
    if (ctx.Done()) {
      out.end = HopEnd::ContextDone;
      break;
    }
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      out.result = CURLE_FAILED_INIT;
      break;
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == hop.easy) {
        out.result = msg->data.result;
        finished = true;
      }
    }
    if (!finished) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  // Once Reset returns the wake-up callback is not running: the handle may go back to the pool.
  reg.Reset();
  // Removing an unfinished transfer closes its connection; a finished one stays cached.
  curl_multi_remove_handle(multi, hop.easy);
  return out;
}

base::Error getError(const std::string& url, const base::Error& cause) {
  return base::WrapText("Get " + base::Quote(url) + ": " + cause.Message(), cause);
}

}  // namespace

base::Result<WebResponse> WebClient::Get(const base::Context& parent, const WebURL& start,
                                         const WebHeaders& headers,
                                         const WebGetOptions& opts) const {
  auto timeout = std::min(opts.timeout, kClientTimeout);
  auto [ctx, cancel] = base::WithTimeout(parent, timeout);
  struct CancelOnExit {
    base::CancelFunc& f;
    ~CancelOnExit() { f(); }
  } cancelOnExit{cancel};
  // The caller's own end wins; otherwise a deadline is ours and reads as the caller asked.
  auto ctxError = [&]() -> base::Error {
    if (auto err = parent.Err()) return *err;
    if (auto err = ctx.Err(); err && !base::Is(*err, base::DeadlineExceeded())) return *err;
    return base::WrapText(opts.timeoutText, base::DeadlineExceeded());
  };

  WebURL current = start;
  for (int requests = 1;; ++requests) {
    const std::string url = wireURL(current);
    if (ctx.Done()) return getError(url, ctxError());

    Hop hop;
    hop.limit = opts.bodyLimit;
    hop.easy = curl_easy_init();
    if (!hop.easy) return getError(url, base::Error("cannot create a transfer"));
    for (const auto& [name, value] : headers) {
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      hop.headers = curl_slist_append(hop.headers, line.c_str());
    }
    for (const auto& pin : opts_.pinnedAddresses) {
      hop.pins = curl_slist_append(hop.pins, pin.c_str());
    }
    // Chosen by us from the environment (curl ignores upper-case HTTP_PROXY), and set even when
    // empty so that curl never reads the variables itself.
    std::string proxy = toviai::proxyFor(toviai::ProxyEnv::FromEnvironment(), url);
    if (!proxy.empty()) std::tie(hop.proxyHost, hop.proxyPort) = proxyHostPort(proxy);

    CURL* e = hop.easy;
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, hop.errbuf);
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, hop.headers);
    if (hop.pins) curl_easy_setopt(e, CURLOPT_RESOLVE, hop.pins);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &onBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &hop);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &hop);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &openSocket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &hop);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, long(kConnectTimeout.count()));
    // Redirects are followed by hand below, so that every hop passes the URL guard.
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(e, CURLOPT_NOPROXY, "");
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");

    CURLM* multi = pool_->take();
    if (!multi) return getError(url, base::Error("cannot create a transfer"));
    HopOutcome outcome = runHop(ctx, multi, hop);
    pool_->give(multi);

    bool ok = outcome.end == HopEnd::Finished &&
              (outcome.result == CURLE_OK || (hop.stoppedByUs && hop.headersDone));
    bool redirect = hop.headersDone && isRedirect(hop.status) && !hop.header("Location").empty();

    if (!ok && !(hop.headersDone && !redirect)) {
      if (outcome.end == HopEnd::ContextDone) return getError(url, ctxError());
      std::string why;
      if (outcome.result == CURLE_COULDNT_CONNECT && hop.lastBlocked) {
        why = hop.blockedText;
      } else if (hop.errbuf[0]) {
        why = hop.errbuf;
      } else {
        why = curl_easy_strerror(outcome.result);
      }
      return getError(url, base::Error(base::TrimSpace(why)));
    }

    if (redirect) {
      std::string location = hop.header("Location");
      auto ref = ParseURL(location);
      if (!ref.ok()) {
        return getError(url, base::Error("failed to parse Location header " +
                                         base::Quote(location) + ": " + ref.error().Message()));
      }
      WebURL target = ResolveReference(current, *ref);
      std::string targetText = wireURL(target);
      if (requests > kMaxRedirects) return getError(targetText, base::Error("too many redirects"));
      if (auto err = ValidateURL(ctx, &target)) return getError(targetText, *err);
      current = std::move(target);
      continue;
    }

    WebResponse resp;
    resp.status = hop.status;
    resp.url = current.String();
    resp.contentType = hop.header("Content-Type");
    resp.body = std::move(hop.body);
    resp.truncated = hop.truncated;
    if (!ok) {
      if (outcome.end == HopEnd::ContextDone) {
        resp.readError = ctxError();
      } else {
        std::string why = hop.errbuf[0] ? hop.errbuf : curl_easy_strerror(outcome.result);
        resp.readError = base::Error(base::TrimSpace(why));
      }
    }
    return resp;
  }
}

}  // namespace tools
