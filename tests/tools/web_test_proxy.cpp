/*
 * A local HTTP forward proxy for tests. It listens on a kernel-chosen loopback port, serves each
 * connection on its own worker thread, reads one request head, and answers with the handler
 * registered for the exact target, a 502 for CONNECT, or a 404. The acceptor thread, the workers
 * and the test thread share routes_, requests_, openFds_ and workers_ under mu_. Shutdown goes
 * through stopping_ and a pipe that wakes the acceptor's poll. ProxyEnv clears every proxy
 * variable for a scope, optionally sets HTTP_PROXY and HTTPS_PROXY, and restores the earlier
 * values afterwards.
 */
#include "tools/web_test_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

namespace webtest {

namespace {

std::string lower(std::string s) {
  // The unsigned char cast keeps negative char values out of std::tolower, where they would be
  // undefined.
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r");
  size_t e = s.find_last_not_of(" \t\r");
  // Empty or all-blank input yields "". Otherwise b and e both point at non-blank characters, so
  // the length e - b + 1 is at least one.
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 202:
      return "Accepted";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 307:
      return "Temporary Redirect";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 502:
      return "Bad Gateway";
    default:
      // Codes outside this list get the generic phrase "Status".
      return "Status";
  }
}

// Reads the request head (up to the blank line) within a few seconds.
bool readHead(int fd, std::string& head) {
  char buf[4096];
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (head.find("\r\n\r\n") == std::string::npos) {
    // The head is limited to 64 KiB and 5 seconds. Polling in 100ms slices lets the deadline be
    // checked even when the client sends nothing.
    if (head.size() > 65536 || std::chrono::steady_clock::now() > deadline) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    // Zero means the peer closed, negative means an error; either way no request is served.
    if (n <= 0) return false;
    head.append(buf, size_t(n));
  }
  return true;
}

}  // namespace

bool Exchange::Send(std::string_view bytes) {
  // send may write only part of the buffer, so the loop advances until every byte is sent.
  // stopping_ is checked between chunks.
  while (!bytes.empty()) {
    if (stopping_) return false;
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE ending
    // the test process.
    ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(size_t(n));
  }
  return true;
}

// Sleeps in 20ms steps so a stop is noticed quickly. It returns false when stopped, letting a
// handler skip further writes.
bool Exchange::Pause(std::chrono::milliseconds d) {
  auto end = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < end) {
    if (stopping_) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return !stopping_;
}

TestProxy::TestProxy() {
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) throw std::runtime_error("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The port stays zero from the value-initialisation, so the kernel picks one and getsockname
  // reads it back below.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listenFd_, 64) != 0) {
    throw std::runtime_error("bind");
  }
  socklen_t len = sizeof addr;
  getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  if (pipe2(wakeFd_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  // The acceptor starts last, after the socket, port and wake pipe it uses are ready.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

TestProxy::~TestProxy() {
  // Order matters here. Joining the acceptor first means no workers are added later. Shutting down
  // open sockets unblocks workers in recv or send. Workers are joined outside mu_ because serve
  // takes mu_ before it returns, so joining under the lock would deadlock.
  stopping_ = true;
  (void)!write(wakeFd_[1], "x", 1);
  acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lk(mu_);
    for (int fd : openFds_) shutdown(fd, SHUT_RDWR);
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
  close(listenFd_);
  close(wakeFd_[0]);
  close(wakeFd_[1]);
}

void TestProxy::Route(const std::string& url, Handler h) {
  std::lock_guard lk(mu_);
  // A later Route for the same URL replaces the earlier handler. mu_ lets this run while workers
  // look up routes.
  routes_[url] = std::move(h);
}

std::vector<ProxyRequest> TestProxy::Requests() const {
  std::lock_guard lk(mu_);
  // Returns a copy taken under the lock, so the caller can read it while new requests arrive.
  return requests_;
}

Handler TestProxy::Respond(int status, std::string contentType, std::string body,
                           std::vector<std::pair<std::string, std::string>> extra) {
  // Captures by value, so the handler keeps its own copies after the arguments are gone. Every
  // response closes the connection, and the body is sent only if the head went out.
  return [=](const ProxyRequest&, Exchange& ex) {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
    if (!contentType.empty()) head += "Content-Type: " + contentType + "\r\n";
    for (const auto& [k, v] : extra) head += k + ": " + v + "\r\n";
    head += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    if (ex.Send(head)) ex.Send(body);
  };
}

Handler TestProxy::Redirect(int status, std::string location) {
  return Respond(status, "text/html", "<a href=\"" + location + "\">moved</a>",
                 {{"Location", location}});
}

void TestProxy::acceptLoop() {
  for (;;) {
    pollfd p[2] = {{listenFd_, POLLIN, 0}, {wakeFd_[0], POLLIN, 0}};
    // A failed poll, such as one interrupted by a signal, is retried.
    if (poll(p, 2, -1) < 0) continue;
    if (stopping_ || (p[1].revents & POLLIN)) return;
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lk(mu_);
    // The fd is recorded before its worker starts, so the destructor can shut it down even if
    // serve has not begun.
    openFds_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void TestProxy::serve(int fd) {
  std::string head;
  if (readHead(fd, head)) {
    ProxyRequest req;
    size_t lineEnd = head.find("\r\n");
    std::string line = head.substr(0, lineEnd);
    size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
    // With fewer than two spaces, method and target stay empty and the request ends in the 404
    // below.
    if (sp1 != std::string::npos && sp2 > sp1) {
      req.method = line.substr(0, sp1);
      req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    }
    size_t pos = lineEnd + 2;
    while (pos < head.size()) {
      size_t end = head.find("\r\n", pos);
      // A blank line ends the head. Header names are lowercased and values trimmed; a repeated
      // name keeps its last value.
      if (end == std::string::npos || end == pos) break;
      std::string h = head.substr(pos, end - pos);
      if (auto colon = h.find(':'); colon != std::string::npos) {
        req.headers[lower(trim(h.substr(0, colon)))] = trim(h.substr(colon + 1));
      }
      pos = end + 2;
    }
    Handler h;
    {
      std::lock_guard lk(mu_);
      // Every request is recorded, including CONNECT and unrouted ones. The handler is copied
      // under the lock and run outside it, so a pausing handler does not hold up other connections
      // or Route and Requests.
      requests_.push_back(req);
      if (req.method != "CONNECT") {
        if (auto it = routes_.find(req.target); it != routes_.end()) h = it->second;
      }
    }
    // Exchange watches the proxy's own stopping_ flag, so Send and Pause see the destructor's
    // stop.
    Exchange ex(fd, stopping_);
    if (req.method == "CONNECT") {
      Respond(502, "text/plain", "no tunnels here")(req, ex);
    } else if (h) {
      h(req, ex);
    } else {
      Respond(404, "text/html", "<html><body><h1>Not Found</h1></body></html>")(req, ex);
    }
  }
  {
    std::lock_guard lk(mu_);
    // The fd leaves openFds_ before close, so the destructor never shuts down a descriptor number
    // the system has already reused.
    openFds_.erase(std::remove(openFds_.begin(), openFds_.end(), fd), openFds_.end());
  }
  close(fd);
}

ProxyEnv::ProxyEnv(const std::string& value) {
  for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY",
                           "all_proxy", "NO_PROXY", "no_proxy"}) {
    const char* old = std::getenv(name);
    // Only variables that were set are saved. NO_PROXY is also unset, so an outer exclusion list
    // cannot route test hosts around the proxy.
    if (old) saved_.emplace_back(name, old);
    unsetenv(name);
  }
  if (!value.empty()) {
    setenv("HTTP_PROXY", value.c_str(), 1);
    setenv("HTTPS_PROXY", value.c_str(), 1);
  }
}

ProxyEnv::~ProxyEnv() {
  for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY",
                           "all_proxy", "NO_PROXY", "no_proxy"}) {
    // Every variable is unset first, including any the test set itself, and then only the saved
    // ones are written back.
    unsetenv(name);
  }
  for (const auto& [k, v] : saved_) setenv(k.c_str(), v.c_str(), 1);
}

}  // namespace webtest
