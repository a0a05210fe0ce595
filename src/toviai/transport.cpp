/*
 * Sends model HTTP requests through libcurl and streams their bodies back to the caller.
 * SendRequest prepares an easy handle and a shared Transfer, then hands it to the process-wide
 * CurlClient, whose single loop thread drives every transfer. The header, body and progress
 * callbacks fill the Transfer under its WaitCore mutex, while the caller's thread waits on that
 * core's condition variable until the headers are complete. The caller then gets a CurlResponse
 * whose Read drains the buffered body and asks the loop to unpause the transfer once the reader
 * catches up. doWithRetry adds retries with backoff on top, and LineReader and sseData split a
 * body into event-stream lines.
 */
#include "toviai/transport.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <array>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "base/sync.h"
#include "base/text.h"
#include "base/timeutil.h"

namespace toviai {

using namespace std::chrono_literals;

namespace {

// A request fails after this long without a byte either way. A limit on the whole request would
// cut off a long answer that is still streaming (a local model writing slowly).
constexpr auto kDefaultIdleLimit = std::chrono::milliseconds(300'000);
// Atomic because tests change it from their own thread while the loop thread reads it on every
// step.
std::atomic<int64_t> gIdleLimitMs{kDefaultIdleLimit.count()};
constexpr long kConnectTimeoutMs = 15'000;   // TCP and TLS handshakes together
constexpr long kKeepAliveSecs = 30;
constexpr long kMaxIdleConns = 32;
constexpr long kMaxConnsPerHost = 8;
constexpr long kIdleConnSecs = 90;
// Body bytes held for a reader that is behind; past this the transfer is paused.
constexpr size_t kMaxBuffered = 256 * 1024;
// At most this many bytes of an error response are read into the error text by providerError.
constexpr size_t kErrorBodyLimit = 65536;
// Caps both the computed backoff and any wait the server asks for in Retry-After.
constexpr auto kMaxBackoff = std::chrono::nanoseconds(8s);
// Counts every try including the first, so a request is retried at most twice.
constexpr int kMaxAttempts = 3;

// Everything one transfer shares between the caller's thread and the client's loop thread.
struct Transfer {
  // Set before submission, then touched only by the loop thread.
  CURL* easy = nullptr;
  // The header list and requestBody must outlive the transfer: curl keeps pointers to both, and
  // cleanup frees the list only after the handle is gone.
  curl_slist* headers = nullptr;
  std::string requestBody;
  char errbuf[CURL_ERROR_SIZE] = {};

  // Held by shared pointer so that WaitFor and the cancel callback can keep the core alive
  // independently of the caller.
  std::shared_ptr<base::detail::WaitCore> core = std::make_shared<base::detail::WaitCore>();
  // GUARDED_BY(core->mu):
  int status = 0;
  bool headersDone = false;
  std::vector<std::pair<std::string, std::string>> respHeaders;
  // Reads advance bufPos instead of erasing, and onBody compacts the string only once half of it
  // has been consumed.
  std::string buf;  // body bytes not yet read, from bufPos on
  size_t bufPos = 0;
  bool paused = false;
  bool done = false;
  std::string failure;   // the transport's error text when done without success
  // Set by cancellation or Close; the body and header callbacks then return 0, which makes curl
  // end the transfer with an error.
  bool aborted = false;  // the token fired or the reader closed: stop the transfer
  // Distinct from aborted because an aborted read reports an error, while a closed one reports end
  // of data.
  bool closed = false;   // the reader closed: reads return 0

  // Loop thread only: when a byte last went either way, and how many had by then.
  std::chrono::steady_clock::time_point lastActivity = std::chrono::steady_clock::now();
  curl_off_t seenUp = 0, seenDown = 0;
  bool idleExpired = false;

  // Unread bytes; callers must hold core->mu.
  size_t bufferedLocked() const { return buf.size() - bufPos; }
};

std::string redactURL(std::string_view url) {
  // A password in the URL must not reach an error text.
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  auto hostStart = scheme + 3;
  auto hostEnd = url.find_first_of("/?#", hostStart);
  auto authority =
      url.substr(hostStart, hostEnd == std::string_view::npos ? url.npos : hostEnd - hostStart);
  // The last "@" of the authority is used, so a password that itself contains "@" is still masked
  // entirely.
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  auto userinfo = authority.substr(0, at);
  auto colon = userinfo.find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, hostStart));
  out.append(userinfo.substr(0, colon)).append(":xxxxx");
  out.append(url.substr(hostStart + at));
  return out;
}

// "Post", "Get": how the method leads a transport error ("Post \"url\": cause").
std::string methodTitle(std::string_view m) {
  std::string s = base::ToLowerASCII(m);
  // Example: "POST" becomes "Post"; a method starting with a non-letter only gets lower-cased.
  if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = char(s[0] - 'a' + 'A');
  return s;
}

size_t onBody(char* ptr, size_t size, size_t nmemb, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  size_t n = size * nmemb;
  try {
    std::lock_guard lk(t->core->mu);
    // Returning anything other than n makes curl stop with a write error, which then reaches
    // finish.
    if (t->aborted) return 0;  // ends the transfer with a write error
    // The check comes before appending, so the refused chunk is not lost: curl delivers it again
    // after the loop unpauses the transfer.
    if (t->bufferedLocked() >= kMaxBuffered) {
      // The reader is behind: curl keeps these bytes and hands them again after unpausing.
      t->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    // Fallback for a body that arrives before onHeader saw the blank line ending the headers; the
    // status is then taken from curl.
    if (!t->headersDone) {
      long code = 0;
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
      t->status = int(code);
      t->headersDone = true;
    }
    // Example: with 1000 bytes held and bufPos at 600, the 600 read bytes are erased before
    // appending, so the string does not grow without bound.
    if (t->bufPos > 0 && t->bufPos >= t->buf.size() / 2) {
      t->buf.erase(0, t->bufPos);
      t->bufPos = 0;
    }
    t->buf.append(ptr, n);
    // Wakes a Read or SendRequest waiting on the core.
    t->core->cv.notify_all();
    return n;
  } catch (...) {
    return 0;
  }
}

size_t onHeader(char* buffer, size_t size, size_t nitems, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  size_t n = size * nitems;
  try {
    std::string_view line(buffer, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    // Set before taking the lock; only the loop thread touches it, as in onProgress and
    // expireIdle.
    t->lastActivity = std::chrono::steady_clock::now();  // loop thread, as onProgress
    std::lock_guard lk(t->core->mu);
    if (t->aborted) return 0;
    // Example: "HTTP/1.1 200 OK" and "HTTP/2 204" both give their code from the three characters
    // after the first space; a missing or non-numeric code stays 0.
    if (line.substr(0, 5) == "HTTP/") {
      // A new status line (after an interim 1xx answer): start the header set afresh.
      auto sp = line.find(' ');
      int code = 0;
      if (sp != std::string_view::npos) {
        auto digits = line.substr(sp + 1, 3);
        std::from_chars(digits.data(), digits.data() + digits.size(), code);
      }
      t->status = code;
      t->respHeaders.clear();
      t->headersDone = false;
    } else if (line.empty()) {
      // The blank line after an interim 1xx answer must not release SendRequest, which would then
      // hand out an interim status; only a final status counts.
      if (t->status >= 200) {
        t->headersDone = true;
        t->core->cv.notify_all();
      }
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      // Names and values are stored trimmed, in arrival order, duplicates kept;
      // CurlResponse::Header returns the first match.
      t->respHeaders.emplace_back(base::TrimSpace(line.substr(0, colon)),
                                  base::TrimSpace(line.substr(colon + 1)));
    }
    return n;
  } catch (...) {
    return 0;
  }
}

// Notes every byte that moved, so that only silence counts against the idle limit.
int onProgress(void* userdata, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(userdata);
  // curl calls this periodically even when nothing moved; only a change of either byte count
  // refreshes lastActivity.
  if (dlnow != t->seenDown || ulnow != t->seenUp) {
    t->seenDown = dlnow;
    t->seenUp = ulnow;
    t->lastActivity = std::chrono::steady_clock::now();
  }
  return 0;
}

// The one HTTP client of the process for model requests: a multi handle driven by one thread.
// Every curl call on a submitted handle happens on that thread; other threads only hand it work
// and wake it with curl_multi_wakeup, so a fired token stops a transfer at once.
class CurlClient {
 public:
  // Created on first use, which also initialises curl and starts the loop thread.
  static CurlClient& Get() {
    // Never destroyed: its thread serves the process until it exits.
    static CurlClient* c = new CurlClient();
    return *c;
  }

  CURLSH* share() const { return share_; }

  void Submit(std::shared_ptr<Transfer> t) {
    {
      std::lock_guard lk(mu_);
      adds_.push_back(std::move(t));
    }
    // Interrupts curl_multi_poll in step, so the new transfer is added without waiting out the
    // poll timeout.
    curl_multi_wakeup(multi_);
  }

  // Asks the loop to look at t again: to unpause it, or to stop it once aborted.
  void Kick(std::shared_ptr<Transfer> t) {
    {
      std::lock_guard lk(mu_);
      kicks_.push_back(std::move(t));
    }
    curl_multi_wakeup(multi_);
  }

 private:
  // The share handle lets transfers reuse DNS lookups and TLS sessions; curl calls the lock
  // functions around each use of that shared data.
  CurlClient() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    share_ = curl_share_init();
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &CurlClient::lockShare);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &CurlClient::unlockShare);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    multi_ = curl_multi_init();
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kMaxIdleConns);
    curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, kMaxConnsPerHost);
    // Lets several requests to one host share an HTTP/2 connection.
    curl_multi_setopt(multi_, CURLMOPT_PIPELINING, long(CURLPIPE_MULTIPLEX));
    std::thread([this] { loop(); }).detach();
  }

  static void lockShare(CURL*, curl_lock_data data, curl_lock_access, void* userptr) {
    // Each kind of shared data maps to one of kShareLocks mutexes by its enum value.
    static_cast<CurlClient*>(userptr)->shareLocks_[size_t(data) % kShareLocks].lock();
  }
  static void unlockShare(CURL*, curl_lock_data data, void* userptr) {
    static_cast<CurlClient*>(userptr)->shareLocks_[size_t(data) % kShareLocks].unlock();
  }

  void loop() {
    for (;;) {
      try {
        step();
      } catch (...) {
        // Nothing may escape this thread; the next round starts afresh.
      }
    }
  }

  // One round: add submitted transfers, handle kicks, let curl do its work, expire silent
  // transfers, collect finished ones, then wait. The poll waits at most 1000 ms, so idle expiry is
  // checked at least about once a second.
  void step() {
    std::vector<std::shared_ptr<Transfer>> adds, kicks;
    {
      std::lock_guard lk(mu_);
      adds.swap(adds_);
      kicks.swap(kicks_);
    }
    for (auto& t : adds) {
      bool aborted;
      {
        std::lock_guard lk(t->core->mu);
        aborted = t->aborted;
      }
      // A transfer cancelled before it reached the loop is never added to curl; its waiter still
      // gets done with a failure.
      if (aborted || curl_multi_add_handle(multi_, t->easy) != CURLM_OK) {
        finishUnadded(t);
        continue;
      }
      t->lastActivity = std::chrono::steady_clock::now();
      active_[t->easy] = t;
    }
    for (auto& t : kicks) {
      // A kick for a transfer that already finished or was never added is ignored; cleanup has
      // then nulled easy or removed it from active_.
      if (!t->easy || !active_.count(t->easy)) continue;
      bool abort = false, unpause = false;
      {
        std::lock_guard lk(t->core->mu);
        abort = t->aborted;
        // Unpausing only below half the limit (128 KiB with 256 KiB max) keeps the transfer from
        // pausing and unpausing on every small read.
        if (!abort && t->paused && t->bufferedLocked() < kMaxBuffered / 2) {
          t->paused = false;
          unpause = true;
        }
      }
      if (abort) {
        finish(t, CURLE_ABORTED_BY_CALLBACK);
      } else if (unpause) {
        // The time the reader took is no silence of the server's.
        t->lastActivity = std::chrono::steady_clock::now();
        // May run the body callback right here with the bytes it refused before.
        curl_easy_pause(t->easy, CURLPAUSE_CONT);
      }
    }
    int running = 0;
    curl_multi_perform(multi_, &running);
    expireIdle();
    int queued = 0;
    // Only completed transfers are handled; a message for a handle no longer in active_ was
    // already finished here, for example by expiry.
    while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      auto it = active_.find(msg->easy_handle);
      if (it == active_.end()) continue;
      auto t = it->second;
      finish(t, msg->data.result);
    }
    curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
  }

  // Ends every transfer that has been silent for longer than the idle limit. One that waits for
  // its reader (paused) is not silent.
  void expireIdle() {
    // Paused transfers get their clock reset each round, so a slow reader never counts as server
    // silence.
    const auto limit = std::chrono::milliseconds(gIdleLimitMs.load());
    const auto now = std::chrono::steady_clock::now();
    std::vector<std::shared_ptr<Transfer>> expired;
    for (auto& [easy, t] : active_) {
      bool paused;
      {
        std::lock_guard lk(t->core->mu);
        paused = t->paused;
      }
      if (paused) {
        t->lastActivity = now;
      } else if (now - t->lastActivity > limit) {
        expired.push_back(t);
      }
    }
    // Collected first and finished afterwards because finish erases from active_, which must not
    // happen while iterating over it.
    for (auto& t : expired) {
      t->idleExpired = true;
      finish(t, CURLE_OPERATION_TIMEDOUT);
    }
  }

  void finish(const std::shared_ptr<Transfer>& t, CURLcode result) {
    // Removing an unfinished transfer closes its connection; a finished one stays in the cache.
    curl_multi_remove_handle(multi_, t->easy);
    active_.erase(t->easy);
    long code = 0;
    // The response code is read before cleanup, while the handle still exists.
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    {
      std::lock_guard lk(t->core->mu);
      // The idle message takes precedence over curl's own text for the timeout result finish was
      // given.
      if (t->idleExpired) {
        t->failure = "no data from the server for " +
                     base::FormatDuration(std::chrono::milliseconds(gIdleLimitMs.load()));
      } else if (result != CURLE_OK) {
        // curl's error buffer is preferred because it usually says more than the generic text for
        // the result code.
        t->failure = t->errbuf[0] ? std::string(t->errbuf) : curl_easy_strerror(result);
        while (!t->failure.empty() && t->failure.back() == '\n') t->failure.pop_back();
      } else if (!t->headersDone) {
        t->status = int(code);
        t->headersDone = true;
      }
      t->done = true;
      t->core->cv.notify_all();
    }
    // Done after the lock is released; the waiter has already been woken and only reads the fields
    // set above.
    cleanup(*t);
  }

  void finishUnadded(const std::shared_ptr<Transfer>& t) {
    {
      std::lock_guard lk(t->core->mu);
      t->failure = "request not started";
      t->done = true;
      t->core->cv.notify_all();
    }
    cleanup(*t);
  }

  // easy is nulled so later kicks for this transfer are skipped in step.
  static void cleanup(Transfer& t) {
    curl_easy_cleanup(t.easy);
    t.easy = nullptr;
    curl_slist_free_all(t.headers);
    t.headers = nullptr;
  }

  static constexpr size_t kShareLocks = 8;

  CURLM* multi_ = nullptr;
  CURLSH* share_ = nullptr;
  std::array<std::mutex, kShareLocks> shareLocks_;
  std::mutex mu_;
  std::vector<std::shared_ptr<Transfer>> adds_;        // GUARDED_BY(mu_)
  std::vector<std::shared_ptr<Transfer>> kicks_;       // GUARDED_BY(mu_)
  std::map<CURL*, std::shared_ptr<Transfer>> active_;  // loop thread only
};

// Holds the cancel registration, so cancellation keeps reaching the transfer for as long as the
// response exists.
class CurlResponse : public HttpResponse {
 public:
  CurlResponse(std::shared_ptr<Transfer> t, base::Context ctx, base::CancelRegistration reg,
               int status, std::vector<std::pair<std::string, std::string>> headers)
      : t_(std::move(t)),
        ctx_(std::move(ctx)),
        reg_(std::move(reg)),
        status_(status),
        headers_(std::move(headers)) {}
  // Dropping a response without reading it to the end aborts its transfer.
  ~CurlResponse() override { Close(); }

  int Status() const override { return status_; }

  std::string Header(std::string_view name) const override {
    for (const auto& [k, v] : headers_) {
      if (base::EqualFoldASCII(k, name)) return v;
    }
    return {};
  }

  // Waits until bytes are buffered, the transfer ends or it is aborted, or until ctx reports an
  // error.
  base::Result<size_t> Read(const base::Context& ctx, char* buf, size_t cap) override {
    if (cap == 0) return size_t(0);
    auto& t = *t_;
    std::unique_lock lk(t.core->mu);
    auto err = base::detail::WaitFor(ctx, t.core, lk,
                                     [&] { return t.bufferedLocked() > 0 || t.done || t.aborted; });
    if (err) return *err;
    // Checked before aborted, because Close also sets aborted on an unfinished transfer but reads
    // after Close must simply return 0.
    if (t.closed) return size_t(0);
    if (t.aborted) {
      // The request's token fired (possibly a different context than the reader's).
      if (auto e = ctx_.Err()) return *e;
      return base::Error("request aborted");
    }
    if (t.bufferedLocked() > 0) {
      size_t n = std::min(cap, t.bufferedLocked());
      std::memcpy(buf, t.buf.data() + t.bufPos, n);
      t.bufPos += n;
      if (t.bufPos == t.buf.size()) {
        t.buf.clear();
        t.bufPos = 0;
      }
      // Decided under the lock but sent after unlocking, since Kick takes the client's mutex.
      bool kick = t.paused && !t.done && t.bufferedLocked() < kMaxBuffered / 2;
      lk.unlock();
      if (kick) CurlClient::Get().Kick(t_);
      return n;
    }
    // Any failure is reported only after every buffered byte has been read, so data that arrived
    // before it is not lost.
    if (!t.failure.empty()) return base::Error(t.failure);
    return size_t(0);
  }

  void Close() override {
    bool kick = false;
    {
      std::lock_guard lk(t_->core->mu);
      // Idempotent: a second Close, including the one from the destructor, changes nothing and
      // sends no kick.
      if (!t_->closed) {
        t_->closed = true;
        t_->buf.clear();
        t_->bufPos = 0;
        if (!t_->done) {
          t_->aborted = true;
          kick = true;
        }
      }
    }
    if (kick) CurlClient::Get().Kick(t_);
    // Unregisters the cancel callback; a later cancellation no longer touches this transfer.
    reg_.Reset();
  }

 private:
  std::shared_ptr<Transfer> t_;
  base::Context ctx_;
  base::CancelRegistration reg_;
  int status_;
  std::vector<std::pair<std::string, std::string>> headers_;
};

bool validHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    // Rejects control characters, space, DEL, non-ASCII bytes and the colon, any of which would
    // change how the header line is read.
    if (c <= ' ' || c >= 0x7f || c == ':') return false;
  }
  return true;
}

bool validHeaderValue(std::string_view v) {
  // CR, LF or NUL in a value would end the header line early or start another one.
  return v.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

const ProxyEnv& processProxyEnv() {
  // Read once, as the environment is for a whole process.
  static const ProxyEnv env = ProxyEnv::FromEnvironment();
  return env;
}

std::string getenvAny(const char* upper, const char* lower) {
  // The upper-case name wins; a variable set to an empty string counts as unset.
  if (const char* v = std::getenv(upper); v && *v) return v;
  if (const char* v = std::getenv(lower); v && *v) return v;
  return {};
}

struct ParsedIP {
  bool v6 = false;
  std::array<unsigned char, 16> bytes{};
};

std::optional<ParsedIP> parseIP(std::string_view s) {
  std::string str(s);
  ParsedIP ip;
  if (inet_pton(AF_INET, str.c_str(), ip.bytes.data()) == 1) return ip;
  if (inet_pton(AF_INET6, str.c_str(), ip.bytes.data()) == 1) {
    ip.v6 = true;
    // An IPv4-mapped address counts as its IPv4 form.
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(ip.bytes.data(), mapped, 12) == 0) {
      std::memmove(ip.bytes.data(), ip.bytes.data() + 12, 4);
      std::memset(ip.bytes.data() + 4, 0, 12);
      ip.v6 = false;
    }
    return ip;
  }
  return std::nullopt;
}

bool isLoopback(const ParsedIP& ip) {
  // Any 127.x.x.x address for IPv4; for IPv6 only ::1.
  if (!ip.v6) return ip.bytes[0] == 127;
  for (int i = 0; i < 15; ++i) {
    if (ip.bytes[i] != 0) return false;
  }
  return ip.bytes[15] == 1;
}

bool inCIDR(const ParsedIP& ip, const ParsedIP& net, int bits) {
  if (ip.v6 != net.v6) return false;
  int total = ip.v6 ? 128 : 32;
  if (bits < 0 || bits > total) return false;
  for (int i = 0; i < bits; ++i) {
    int byte = i / 8, bit = 7 - i % 8;
    if (((ip.bytes[byte] >> bit) & 1) != ((net.bytes[byte] >> bit) & 1)) return false;
  }
  return true;
}

// One entry of a no-proxy list against a host (lower case, no brackets) and port.
bool noProxyMatches(std::string entry, const std::string& host, const std::string& port,
                    const std::optional<ParsedIP>& hostIP) {
  if (auto slash = entry.find('/'); slash != std::string::npos) {
    auto net = parseIP(std::string_view(entry).substr(0, slash));
    int bits = std::atoi(entry.c_str() + slash + 1);
    return net && hostIP && inCIDR(*hostIP, *net, bits);
  }
  // A bare address entry matches only that exact address, on any port.
  if (auto ip = parseIP(entry)) return hostIP && hostIP->v6 == ip->v6 && hostIP->bytes == ip->bytes;
  std::string entryPort;
  // A bracketed IPv6 entry may carry a port, as in "[::1]:8080"; an IPv6 entry without brackets
  // was already handled as an address above.
  if (entry.front() == '[') {
    auto close = entry.find(']');
    if (close == std::string::npos) return false;
    if (close + 1 < entry.size() && entry[close + 1] == ':') entryPort = entry.substr(close + 2);
    entry = entry.substr(1, close - 1);
    if (auto ip = parseIP(entry)) {
      return hostIP && hostIP->bytes == ip->bytes && (entryPort.empty() || entryPort == port);
    }
  } else if (auto colon = entry.rfind(':'); colon != std::string::npos) {
    entryPort = entry.substr(colon + 1);
    entry.resize(colon);
  }
  if (!entryPort.empty() && entryPort != port) return false;
  // "*.example.com" is read as ".example.com".
  if (entry.substr(0, 2) == "*.") entry.erase(0, 1);
  if (entry.empty()) return false;
  // ".example.com" covers the subdomains only; "example.com" the host and its subdomains.
  if (entry.front() == '.') return host.size() > entry.size() && host.ends_with(entry);
  // Example: "example.com" matches "example.com" and "api.example.com", but not "badexample.com".
  return host == entry || host.ends_with("." + entry);
}

// Day names, month names and numbers of the three HTTP date forms.
struct DateCursor {
  std::string_view s;
  size_t i = 0;

  bool lit(std::string_view t) {
    if (s.substr(i, t.size()) != t) return false;
    i += t.size();
    return true;
  }
  // Case-insensitive; sets idx to the zero-based position of the first name that matches here and
  // moves past it.
  bool oneOf(const char* const* names, int count, int& idx) {
    for (int k = 0; k < count; ++k) {
      std::string_view n = names[k];
      if (base::EqualFoldASCII(s.substr(i, n.size()), n)) {
        idx = k;
        i += n.size();
        return true;
      }
    }
    return false;
  }
  // Reads up to maxDigits digits; example: num(2, 2) on "5:" reads one digit and fails.
  bool num(int minDigits, int maxDigits, int& v) {
    int digits = 0;
    v = 0;
    while (digits < maxDigits && i < s.size() && s[i] >= '0' && s[i] <= '9') {
      v = v * 10 + (s[i] - '0');
      ++i;
      ++digits;
    }
    return digits >= minDigits;
  }
  bool zone() {
    // A zone abbreviation ("GMT", "PST", "CEST"); like most parsers we place it at UTC.
    size_t start = i;
    while (i < s.size() && ((s[i] >= 'A' && s[i] <= 'Z') || (s[i] >= 'a' && s[i] <= 'z'))) ++i;
    return i - start >= 3 && i - start <= 5;
  }
  bool end() const { return i == s.size(); }
};

const char* const kShortDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
const char* const kLongDays[] = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                 "Friday", "Saturday", "Sunday"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct DateParts {
  int year = 0, month = 0, day = 0, hour = 0, min = 0, sec = 0;
};

// The hour may have one or two digits; minutes and seconds need exactly two.
bool clock(DateCursor& c, DateParts& p) {
  return c.num(1, 2, p.hour) && c.lit(":") && c.num(2, 2, p.min) && c.lit(":") &&
         c.num(2, 2, p.sec);
}

// "Mon, 02 Jan 2006 15:04:05 GMT"
bool parseIMFFixdate(std::string_view s, DateParts& p) {
  DateCursor c{s};
  int idx;
  if (!(c.oneOf(kShortDays, 7, idx) && c.lit(", ") && c.num(2, 2, p.day) && c.lit(" ") &&
        c.oneOf(kMonths, 12, p.month) && c.lit(" ") && c.num(4, 4, p.year) && c.lit(" ") &&
        clock(c, p) && c.lit(" GMT") && c.end()))
    return false;
  // oneOf gives the month from 0, while year_month_day counts from 1.
  p.month += 1;
  return true;
}

// "Monday, 02-Jan-06 15:04:05 MST"
bool parseRFC850(std::string_view s, DateParts& p) {
  DateCursor c{s};
  int idx, yy;
  if (!(c.oneOf(kLongDays, 7, idx) && c.lit(", ") && c.num(2, 2, p.day) && c.lit("-") &&
        c.oneOf(kMonths, 12, p.month) && c.lit("-") && c.num(2, 2, yy) && c.lit(" ") &&
        clock(c, p) && c.lit(" ") && c.zone() && c.end()))
    return false;
  p.month += 1;
  // Two-digit years 69 to 99 are read as 1969 to 1999, and 00 to 68 as 2000 to 2068.
  p.year = yy >= 69 ? 1900 + yy : 2000 + yy;
  return true;
}

// "Mon Jan  2 15:04:05 2006"
bool parseASCTime(std::string_view s, DateParts& p) {
  DateCursor c{s};
  int idx;
  if (!(c.oneOf(kShortDays, 7, idx) && c.lit(" ") && c.oneOf(kMonths, 12, p.month) && c.lit(" ")))
    return false;
  // Example: "Mon Jan  2 15:04:05 2006" has two spaces before a one-digit day; the optional extra
  // space is skipped here.
  c.lit(" ");  // the day is space-padded
  if (!(c.num(1, 2, p.day) && c.lit(" ") && clock(c, p) && c.lit(" ") && c.num(4, 4, p.year) &&
        c.end()))
    return false;
  p.month += 1;
  return true;
}

std::optional<std::chrono::system_clock::time_point> toTime(const DateParts& p) {
  using namespace std::chrono;
  year_month_day ymd{year{p.year}, month{unsigned(p.month)}, day{unsigned(p.day)}};
  // year_month_day::ok rejects impossible dates such as 30 February; a leap second (60) is
  // rejected too.
  if (!ymd.ok() || p.hour > 23 || p.min > 59 || p.sec > 59) return std::nullopt;
  return sys_days{ymd} + hours{p.hour} + minutes{p.min} + seconds{p.sec};
}

}  // namespace

base::Result<size_t> StringReader::Read(const base::Context& ctx, char* buf, size_t cap) {
  if (auto err = ctx.Err()) return *err;
  // Returns 0 once everything has been read; chunk_, when positive, caps each read to imitate a
  // body that arrives in pieces.
  size_t n = std::min(cap, data_.size() - pos_);
  if (chunk_ > 0) n = std::min(n, chunk_);
  std::memcpy(buf, data_.data() + pos_, n);
  pos_ += n;
  return n;
}

base::Error MakeHTTPError(int status, std::string body, std::chrono::nanoseconds retryAfter) {
  // The structured detail travels with the error, so backoffDelay can recover retryAfter through
  // base::As.
  auto detail = std::make_shared<httpError>();
  detail->status = status;
  detail->retryAfter = retryAfter;
  std::string text = "provider error " + std::to_string(status) + ": " + body;
  detail->body = std::move(body);
  return base::Error(std::move(text), std::move(detail));
}

void SetIdleLimitForTesting(std::chrono::milliseconds limit) {
  // A zero or negative limit restores the default.
  gIdleLimitMs = limit.count() > 0 ? limit.count() : kDefaultIdleLimit.count();
}

ProxyEnv ProxyEnv::FromEnvironment() {
  ProxyEnv env;
  env.httpProxy = getenvAny("HTTP_PROXY", "http_proxy");
  env.httpsProxy = getenvAny("HTTPS_PROXY", "https_proxy");
  env.noProxy = getenvAny("NO_PROXY", "no_proxy");
  return env;
}

// Gives the proxy for url, or an empty string for none. Only http and https URLs use a proxy;
// loopback hosts, "localhost" and its subdomains, and hosts matched by the no-proxy list always
// bypass it.
std::string proxyFor(const ProxyEnv& env, std::string_view url) {
  CURLU* u = curl_url();
  if (!u) return {};
  std::string scheme, host, port;
  std::string urlText(url);
  if (curl_url_set(u, CURLUPART_URL, urlText.c_str(), 0) == CURLUE_OK) {
    char* part = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &part, 0) == CURLUE_OK) scheme = part;
    curl_free(part);
    part = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &part, 0) == CURLUE_OK) host = part;
    curl_free(part);
    part = nullptr;
    // With CURLU_DEFAULT_PORT an https URL without a port reports 443, so no-proxy entries with a
    // port can still match it.
    if (curl_url_get(u, CURLUPART_PORT, &part, CURLU_DEFAULT_PORT) == CURLUE_OK) port = part;
    curl_free(part);
  }
  curl_url_cleanup(u);

  scheme = base::ToLowerASCII(scheme);
  const std::string& proxy =
      scheme == "https" ? env.httpsProxy : (scheme == "http" ? env.httpProxy : std::string());
  if (proxy.empty() || host.empty()) return {};
  host = base::ToLowerASCII(host);
  // curl gives an IPv6 host in brackets; they are removed so the address can be parsed and
  // compared.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  auto hostIP = parseIP(host);
  if (host == "localhost" || host.ends_with(".localhost") || (hostIP && isLoopback(*hostIP))) {
    return {};
  }
  for (const auto& raw : base::Split(env.noProxy, ",")) {
    std::string entry = base::ToLowerASCII(base::TrimSpace(raw));
    if (entry.empty()) continue;
    // A single "*" entry disables the proxy for every host.
    if (entry == "*") return {};
    if (noProxyMatches(entry, host, port, hostIP)) return {};
  }
  return proxy;
}

base::Result<std::unique_ptr<HttpResponse>> SendRequest(const base::Context& ctx,
                                                        const HttpRequest& req) {
  if (auto err = ctx.Err()) return *err;
  auto fail = [&](std::string_view why) {
    return base::Error(methodTitle(req.Method) + " " + base::Quote(redactURL(req.URL)) + ": " +
                       std::string(why));
  };

  auto& client = CurlClient::Get();
  auto t = std::make_shared<Transfer>();
  t->requestBody = req.Body;
  t->easy = curl_easy_init();
  if (!t->easy) return fail("cannot create a transfer");
  // Frees the handle and header list on any early return below; it is disarmed once everything is
  // set, after which the loop thread owns cleanup.
  struct Guard {
    std::shared_ptr<Transfer>& t;
    bool armed = true;
    ~Guard() {
      if (!armed) return;
      curl_easy_cleanup(t->easy);
      t->easy = nullptr;
      curl_slist_free_all(t->headers);
      t->headers = nullptr;
    }
  } guard{t};

  bool hasExpect = false;
  for (const auto& [name, value] : req.Headers) {
    if (!validHeaderName(name)) return fail("invalid header field name " + base::Quote(name));
    // The value is never shown: it may be a key.
    if (!validHeaderValue(value))
      return fail("invalid header field value for " + base::Quote(name));
    if (base::EqualFoldASCII(name, "Expect")) hasExpect = true;
    // "Name;" is curl's way of sending a header with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    auto* next = curl_slist_append(t->headers, line.c_str());
    if (!next) return fail("out of memory");
    t->headers = next;
  }
  // Without this curl waits for "100 Continue" before a body over 1 MiB.
  if (!hasExpect) t->headers = curl_slist_append(t->headers, "Expect:");

  CURL* e = t->easy;
  curl_easy_setopt(e, CURLOPT_URL, req.URL.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_SHARE, client.share());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  // Turning progress on is what makes curl call onProgress, which feeds the idle limit.
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &onProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, t.get());
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, kKeepAliveSecs);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, kKeepAliveSecs);
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, kIdleConnSecs);
  // HTTP/2 is negotiated only over TLS; plain http stays on HTTP/1.1.
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_2TLS));
  // A redirect would carry the key to wherever the server points: never follow one.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  // Set even when empty, so curl never falls back to reading the proxy variables itself.
  std::string proxy = proxyFor(processProxyEnv(), req.URL);
  curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
  // An empty no-proxy list, since proxyFor has already applied the environment's list.
  curl_easy_setopt(e, CURLOPT_NOPROXY, "");
  // Keeps the proxy's CONNECT reply out of onHeader, where its status line would be taken for the
  // server's.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);
  // Any other method is sent as a POST carrying the body; a method other than POST is then set as
  // a custom verb. Example: "DELETE" with an empty body goes out as DELETE with an empty body.
  if (base::EqualFoldASCII(req.Method, "GET") && req.Body.empty()) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->requestBody.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(t->requestBody.size()));
    if (!base::EqualFoldASCII(req.Method, "POST")) {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
    }
  }
  guard.armed = false;

  // The token stops the transfer wherever it is: connecting, waiting for headers or streaming.
  auto reg = ctx.OnCancel([t] {
    {
      std::lock_guard lk(t->core->mu);
      t->aborted = true;
      t->core->cv.notify_all();
    }
    CurlClient::Get().Kick(t);
  });
  client.Submit(t);

  std::unique_lock lk(t->core->mu);
  // Waits for the final headers or the end of the transfer; a token error returns here while the
  // cancel callback stops the transfer.
  auto err = base::detail::WaitFor(ctx, t->core, lk, [&] { return t->headersDone || t->done; });
  if (err) return *err;
  // The transfer ended before any final status arrived: a connection failure, an abort or a
  // timeout.
  if (!t->headersDone) {
    std::string why = t->failure.empty() ? "no response" : t->failure;
    return fail(why);
  }
  int status = t->status;
  // Status and headers are copied under the lock; the loop thread may still be appending to the
  // transfer.
  auto headers = t->respHeaders;
  lk.unlock();
  return std::unique_ptr<HttpResponse>(
      new CurlResponse(t, ctx, std::move(reg), status, std::move(headers)));
}

base::Error providerError(HttpResponse& resp, const base::Context& ctx) {
  std::string body;
  body.resize(kErrorBodyLimit);
  size_t got = 0;
  // Reads until the limit, end of body or a read error; the body is then trimmed into the error
  // message.
  while (got < kErrorBodyLimit) {
    auto n = resp.Read(ctx, body.data() + got, kErrorBodyLimit - got);
    if (!n.ok() || *n == 0) break;  // what arrived before a failure is still the best detail
    got += *n;
  }
  body.resize(got);
  return MakeHTTPError(resp.Status(), base::TrimSpace(body),
                       parseRetryAfter(resp.Header("Retry-After")));
}

// Gives how long to wait, or zero for none. Example: "120" gives 120 s, "-5" gives 0, and an HTTP
// date gives the time left until it, or 0 if it has passed.
std::chrono::nanoseconds parseRetryAfter(std::string_view header) {
  std::string s = base::TrimSpace(header);
  if (s.empty()) return {};
  {
    std::string_view digits = s;
    bool negative = false;
    if (digits.front() == '+' || digits.front() == '-') {
      negative = digits.front() == '-';
      digits.remove_prefix(1);
    }
    long long secs = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), secs);
    if (!digits.empty() && ec == std::errc() && ptr == digits.data() + digits.size()) {
      if (negative) return {};
      // Caps the seconds so converting them to nanoseconds cannot overflow.
      constexpr long long kMaxSecs = LLONG_MAX / 1'000'000'000LL;
      return std::chrono::seconds(std::min(secs, kMaxSecs));
    }
  }
  DateParts p;
  if (!parseIMFFixdate(s, p) && !parseRFC850(s, p) && !parseASCTime(s, p)) return {};
  auto at = toTime(p);
  if (!at) return {};
  auto left = *at - std::chrono::system_clock::now();
  if (left <= std::chrono::system_clock::duration::zero()) return {};
  return std::chrono::duration_cast<std::chrono::nanoseconds>(left);
}

// Example: failed attempts 1 to 5 give a base of 0.5, 1, 2, 4 and 8 s, and later attempts stay at
// 8 s; each adds a random extra of up to half the base. A positive Retry-After is used instead,
// without the extra, capped at 8 s.
std::chrono::nanoseconds backoffDelay(int failedAttempts, const base::Status& lastErr) {
  if (lastErr) {
    if (const auto* he = base::As<httpError>(*lastErr); he && he->retryAfter.count() > 0) {
      return std::min(he->retryAfter, kMaxBackoff);
    }
  }
  if (failedAttempts < 1 || failedAttempts > 64) return {};
  std::chrono::nanoseconds base = kMaxBackoff;
  if (failedAttempts <= 5)
    base = std::chrono::nanoseconds(500ms) * (int64_t(1) << (failedAttempts - 1));
  base = std::min(base, kMaxBackoff);
  // One generator per thread, so concurrent retries need no lock.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<int64_t> extra(0, base.count() / 2);
  return base + std::chrono::nanoseconds(extra(rng));
}

// Calls build afresh for every attempt, so each try gets a new request. A transport error or one
// of the listed statuses leads to a retry after a backoff; any other non-2xx status is returned at
// once as an error.
base::Result<std::unique_ptr<HttpResponse>> doWithRetry(const base::Context& ctx,
                                                        const RequestBuilder& build) {
  base::Status last;
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    if (attempt > 0) {
      if (auto err = ctx.Sleep(backoffDelay(attempt, last))) return *err;
    }
    base::Result<HttpRequest> req = base::Error("no request");
    try {
      req = build();
    } catch (const std::exception& ex) {
      return base::Error(std::string("build request: ") + ex.what());
    } catch (...) {
      return base::Error("build request: unknown failure");
    }
    if (!req.ok()) return req.error();
    auto resp = SendRequest(ctx, *req);
    if (!resp.ok()) {
      // A failure caused by cancellation returns the token's error and is not retried.
      if (auto err = ctx.Err()) return *err;
      last = resp.error();
      continue;
    }
    int status = (*resp)->Status();
    switch (status) {
      case 408:
      case 429:
      case 500:
      case 502:
      case 503:
      case 504:
      case 529:  // Anthropic's "overloaded": as passing as a 503
        // The error body is read before the response is closed; if this was the last attempt, this
        // error is what the loop returns.
        last = providerError(**resp, ctx);
        (*resp)->Close();
        continue;
      default:
        break;
    }
    if (status < 200 || status > 299) {
      auto err = providerError(**resp, ctx);
      (*resp)->Close();
      return err;
    }
    return std::move(resp).value();
  }
  // last is always set here, since every path that continues the loop sets it first.
  return *last;
}

// Gives the next line without "\n" or a trailing "\r", and false at the end. A final line without
// a newline is still returned. scan_ remembers how far the buffer was searched, so a partial line
// is not scanned again after each read.
base::Result<bool> LineReader::Next(const base::Context& ctx, std::string& line) {
  static constexpr size_t kReadSize = 64 * 1024;
  for (;;) {
    auto nl = buf_.find('\n', std::max(scan_, pos_));
    if (nl != std::string::npos) {
      // A complete line that is longer than kMaxLine is an error, just like a partial one that has
      // grown past it.
      if (nl - pos_ > kMaxLine) break;
      line.assign(buf_, pos_, nl - pos_);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      pos_ = nl + 1;
      scan_ = pos_;
      return true;
    }
    scan_ = buf_.size();
    if (buf_.size() - pos_ > kMaxLine) break;
    if (eof_) {
      if (pos_ == buf_.size()) return false;
      line.assign(buf_, pos_, std::string::npos);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      pos_ = scan_ = buf_.size();
      return true;
    }
    // Consumed bytes are dropped only when more must be read, so positions stay valid while whole
    // lines are being returned.
    if (pos_ > 0) {
      buf_.erase(0, pos_);
      scan_ -= pos_;
      pos_ = 0;
    }
    if (buf_.capacity() < kReadSize) buf_.reserve(kReadSize);
    size_t old = buf_.size();
    buf_.resize(old + kReadSize);
    auto n = body_.Read(ctx, buf_.data() + old, kReadSize);
    // Shrinks the buffer back to the bytes actually read, even on failure, so no unread space is
    // left in it.
    buf_.resize(old + (n.ok() ? *n : 0));
    if (!n.ok()) return base::Wrap("read stream", n.error());
    if (*n == 0) eof_ = true;
  }
  return base::Error("read stream: line longer than " + std::to_string(kMaxLine) + " bytes");
}

// Example: "data: {}" and "data:{}" both give "{}"; only one leading space is dropped, and a line
// that is not a data field gives false.
std::pair<std::string_view, bool> sseData(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.substr(0, 5) != "data:") return {{}, false};
  line.remove_prefix(5);
  if (!line.empty() && line.front() == ' ') line.remove_prefix(1);
  return {line, true};
}

// Example: "data:image/png;base64,AAA" gives the media type "image/png" and the still-encoded data
// "AAA". A URL without a media type or without "base64" in its parameters is rejected.
bool parseDataURL(std::string_view url, DataURL& out) {
  if (url.substr(0, 5) != "data:") return false;
  auto rest = url.substr(5);
  auto comma = rest.find(',');
  if (comma == std::string_view::npos) return false;
  auto head = rest.substr(0, comma);
  auto semi = head.find(';');
  auto mediaType = head.substr(0, semi);
  auto params = semi == std::string_view::npos ? std::string_view() : head.substr(semi + 1);
  if (mediaType.empty() || params.find("base64") == std::string_view::npos) return false;
  out.mediaType = std::string(mediaType);
  out.data = std::string(rest.substr(comma + 1));
  return true;
}

}  // namespace toviai
