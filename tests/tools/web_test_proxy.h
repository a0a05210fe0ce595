// A forward proxy on 127.0.0.1 that serves made-up sites itself: the web tools' tests name it in
// HTTP_PROXY and ask for pages on documentation addresses (192.0.2.x), so no request ever leaves
// the machine. It answers CONNECT with 502 (there is no TLS here) after recording it.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace webtest {

struct ProxyRequest {
  std::string method;
  std::string target;                          // absolute-form URL, or host:port for CONNECT
  std::map<std::string, std::string> headers;  // lower-case names
};

// The client side of one exchange, for handlers that write by hand.
class Exchange {
 public:
  Exchange(int fd, const std::atomic<bool>& stopping) : fd_(fd), stopping_(stopping) {}
  // False once the client went away or the proxy is stopping.
  bool Send(std::string_view bytes);
  // Sleeps up to d in small steps; false when the proxy is stopping.
  bool Pause(std::chrono::milliseconds d);

 private:
  int fd_;
  const std::atomic<bool>& stopping_;
};

using Handler = std::function<void(const ProxyRequest&, Exchange&)>;

class TestProxy {
 public:
  TestProxy();
  ~TestProxy();
  TestProxy(const TestProxy&) = delete;
  TestProxy& operator=(const TestProxy&) = delete;

  int Port() const { return port_; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Serves requests whose target is exactly url; anything else gets 404.
  void Route(const std::string& url, Handler h);
  std::vector<ProxyRequest> Requests() const;

  static Handler Respond(int status, std::string contentType, std::string body,
                         std::vector<std::pair<std::string, std::string>> extra = {});
  static Handler Redirect(int status, std::string location);

 private:
  void acceptLoop();
  void serve(int fd);

  int listenFd_ = -1;
  int port_ = 0;
  int wakeFd_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::map<std::string, Handler> routes_;  // GUARDED_BY(mu_)
  std::vector<ProxyRequest> requests_;     // GUARDED_BY(mu_)
  std::vector<int> openFds_;               // GUARDED_BY(mu_)
  std::vector<std::thread> workers_;       // GUARDED_BY(mu_)
  std::thread acceptor_;
};

// Points the proxy variables at a proxy (or clears them all) for its lifetime.
class ProxyEnv {
 public:
  // Sets HTTP_PROXY and HTTPS_PROXY to value; an empty value leaves every proxy variable unset.
  explicit ProxyEnv(const std::string& value);
  ~ProxyEnv();

 private:
  std::vector<std::pair<std::string, std::string>> saved_;
};

}  // namespace webtest
