#include "shell/serve.h"

#include <glib-unix.h>
#include <libsoup/soup.h>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <deque>
#include <functional>
#include <iostream>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "base/json.h"
#include "base/text.h"
#include "shell/auth.h"
#include "shell/workers.h"

namespace shell {

namespace {

constexpr char kBridgePath[] = "/bridge";
constexpr auto kTick = std::chrono::milliseconds(200);
// How long a WebSocket closed for not authenticating may take over the closing handshake.
constexpr auto kCloseGrace = std::chrono::seconds(2);

using Clock = std::chrono::steady_clock;

// Bytes the kernel has had acknowledged by the peer, and bytes still in the send queue.
struct SocketCounters {
  uint64_t acked = 0;
  uint64_t queued = 0;
};

SocketCounters readCounters(int fd) {
  SocketCounters c;
  struct tcp_info info {};
  socklen_t len = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0) c.acked = info.tcpi_bytes_acked;
  int outq = 0;
  if (ioctl(fd, SIOCOUTQ, &outq) == 0 && outq > 0) c.queued = static_cast<uint64_t>(outq);
  return c;
}

// Size on the wire of an unmasked server frame carrying n payload bytes.
uint64_t frameSize(size_t n) { return n + (n < 126 ? 2 : n < 65536 ? 4 : 10); }

std::string errorReply(const std::string& idJSON, const std::string& text) {
  return "{\"id\":" + idJSON + ",\"error\":" + base::Dump(base::Json(text)) + "}";
}

// One accepted TCP connection, whatever it carries (nothing yet, HTTP requests, a WebSocket). Its
// life ends when the server library lets go of the stream; until then it holds a descriptor.
struct Tcp {
  GSocket* socket = nullptr;  // weak: the server library owns it
  Clock::time_point opened;
  // Since when it has been reading a request (busy) or waiting for the next one.
  Clock::time_point since;
  bool busy = false;
  bool websocket = false;
  bool authed = false;
  bool shut = false;
};

struct Conn {
  SoupWebsocketConnection* ws = nullptr;  // owned reference
  GSocket* socket = nullptr;              // its Tcp's
  int fd = -1;
  bool authed = false;
  bool closing = false;
  Clock::time_point opened;
  size_t inFlight = 0;
  // The estimate of what the client has yet to take: everything handed to the connection since it
  // opened, less what the peer acknowledged since then.
  uint64_t ackBase = 0;
  uint64_t handed = 0;
  uint64_t lastAcked = 0;
  Clock::time_point lastProgress;
  gulong messageHandler = 0;
  gulong closedHandler = 0;
};

class Server;

using ServeHost = DetachableHost<Server>;

class Server {
 public:
  Server(Bridge& bridge, const ServeOptions& opts)
      : bridge_(bridge),
        opts_(opts),
        auth_(opts.codeLifetime),
        loop_(g_main_loop_new(nullptr, 0)) {}

  ~Server() {
    if (tick_) g_source_remove(tick_);
    for (auto& t : tcp_) g_object_weak_unref(G_OBJECT(t->socket), &Server::onTcpGone, this);
    tcp_.clear();
    if (soup_) g_object_unref(soup_);
    g_main_loop_unref(loop_);
  }

  base::Status Listen() {
    soup_ = soup_server_new("server-header", nullptr, nullptr);
    // Compression would make the byte accounting of slow clients meaningless, and buys nothing on
    // loopback.
    soup_server_remove_websocket_extension(soup_, SOUP_TYPE_WEBSOCKET_EXTENSION_DEFLATE);
    // A new connection starts its first request at once, before it has sent a byte: every
    // connection is counted and timed from its first moment.
    g_signal_connect(soup_, "request-started", G_CALLBACK(&Server::onRequestStarted), this);
    g_signal_connect(soup_, "request-finished", G_CALLBACK(&Server::onRequestEnded), this);
    g_signal_connect(soup_, "request-aborted", G_CALLBACK(&Server::onRequestEnded), this);
    GError* err = nullptr;
    if (!soup_server_listen_local(soup_, static_cast<guint>(opts_.port),
                                  SOUP_SERVER_LISTEN_IPV4_ONLY, &err)) {
      std::string text = err ? err->message : "unknown error";
      g_clear_error(&err);
      return base::Error("listen on 127.0.0.1:" + std::to_string(opts_.port) + ": " + text);
    }
    GSList* uris = soup_server_get_uris(soup_);
    if (uris) port_ = g_uri_get_port(static_cast<GUri*>(uris->data));
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    if (port_ <= 0) return base::Error("listen: no port");
    host_ = "127.0.0.1:" + std::to_string(port_);
    origin_ = "http://" + host_;

    soup_server_add_early_handler(soup_, nullptr, &Server::onEarly, this, nullptr);
    soup_server_add_early_handler(soup_, kBridgePath, &Server::onEarly, this, nullptr);
    soup_server_add_handler(soup_, nullptr, &Server::onRequest, this, nullptr);
    soup_server_add_websocket_handler(soup_, kBridgePath, origin_.c_str(), nullptr,
                                      &Server::onWebsocket, this, nullptr);
    tick_ = g_timeout_add(static_cast<guint>(kTick.count()), &Server::onTick, this);
    return std::nullopt;
  }

  int Port() const { return port_; }

  std::string NewURL() { return origin_ + "/#code=" + auth_.NewCode(); }

  // Events from the sink's thread: queued for every authenticated connection.
  void Broadcast(const std::string& name, const std::string& dataJSON) {
    std::string frame =
        "{\"event\":" + base::Dump(base::Json(name)) + ",\"data\":" + dataJSON + "}";
    post(Outgoing{nullptr, std::move(frame), false, nullptr});
  }

  void Run() {
    if (!quitRequested_) g_main_loop_run(loop_);
  }

  bool QuitRequested() const { return quitRequested_; }

  // Any thread.
  void Quit(int status) {
    status_ = status;
    quitRequested_ = true;
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(p));
          return G_SOURCE_REMOVE;
        },
        loop_, nullptr);
  }

  int Status() const { return status_; }

  // Loop thread, after the loop ended: closes every connection and the listener.
  void Stop() {
    {
      std::lock_guard lk(outMu_);
      stopped_ = true;
      outgoing_.clear();
    }
    for (auto& c : std::set<std::shared_ptr<Conn>>(conns_)) {
      if (soup_websocket_connection_get_state(c->ws) == SOUP_WEBSOCKET_STATE_OPEN) {
        soup_websocket_connection_close(c->ws, SOUP_WEBSOCKET_CLOSE_GOING_AWAY, "server stopped");
      }
      forget(c);
    }
    soup_server_disconnect(soup_);
  }

  // After the application's shut-down: calls that have not started are dropped.
  void StopWorkers() { workers_.Stop(); }

  void WatchStdin() {
    GIOChannel* ch = g_io_channel_unix_new(STDIN_FILENO);
    g_io_add_watch(ch, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), &Server::onStdin,
                   this);
    g_io_channel_unref(ch);
  }

  void PrintURL() {
    std::string url = NewURL();
    std::fprintf(stdout, "%s\n", url.c_str());
    std::fflush(stdout);
  }

 private:
  struct Outgoing {
    std::shared_ptr<Conn> conn;  // nullptr: every authenticated connection
    std::string text;
    bool isReply = false;
    std::function<void()> action;  // instead of text: work for the loop thread
  };

  // Any thread: hands a frame to the loop thread, in order.
  void post(Outgoing o) {
    bool schedule = false;
    {
      std::lock_guard lk(outMu_);
      if (stopped_) return;
      outgoing_.push_back(std::move(o));
      schedule = !drainScheduled_;
      drainScheduled_ = true;
    }
    if (schedule) g_idle_add_full(G_PRIORITY_DEFAULT, &Server::onDrain, this, nullptr);
  }

  static gboolean onDrain(gpointer p) {
    auto* self = static_cast<Server*>(p);
    std::deque<Outgoing> batch;
    {
      std::lock_guard lk(self->outMu_);
      batch.swap(self->outgoing_);
      self->drainScheduled_ = false;
    }
    for (auto& o : batch) {
      if (o.conn) {
        if (o.isReply && o.conn->inFlight > 0) o.conn->inFlight--;
        if (o.action) {
          o.action();
          continue;
        }
        self->send(o.conn, std::move(o.text));
      } else {
        GBytes* bytes = g_bytes_new(o.text.data(), o.text.size());
        for (const auto& c : self->conns_) {
          if (c->authed) self->sendBytes(c, bytes);
        }
        g_bytes_unref(bytes);
      }
    }
    return G_SOURCE_REMOVE;
  }

  void send(const std::shared_ptr<Conn>& c, std::string text) {
    // The text moves into the frame's bytes: a large reply is not copied on the loop thread.
    auto* owned = new std::string(std::move(text));
    GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                               [](gpointer p) { delete static_cast<std::string*>(p); },
                                               owned);
    sendBytes(c, bytes);
    g_bytes_unref(bytes);
  }

  void sendBytes(const std::shared_ptr<Conn>& c, GBytes* bytes) {
    if (c->closing || !conns_.count(c)) return;
    if (soup_websocket_connection_get_state(c->ws) != SOUP_WEBSOCKET_STATE_OPEN) return;
    c->handed += frameSize(g_bytes_get_size(bytes));
    soup_websocket_connection_send_message(c->ws, SOUP_WEBSOCKET_DATA_TEXT, bytes);
  }

  void close(const std::shared_ptr<Conn>& c, gushort code, const char* reason) {
    if (c->closing) return;
    c->closing = true;
    if (soup_websocket_connection_get_state(c->ws) == SOUP_WEBSOCKET_STATE_OPEN) {
      soup_websocket_connection_close(c->ws, code, reason);
    }
  }

  void forget(const std::shared_ptr<Conn>& c) {
    if (!conns_.erase(c)) return;
    g_signal_handler_disconnect(c->ws, c->messageHandler);
    g_signal_handler_disconnect(c->ws, c->closedHandler);
    g_object_unref(c->ws);
    c->ws = nullptr;
  }

  std::shared_ptr<Conn> find(SoupWebsocketConnection* ws) {
    for (const auto& c : conns_) {
      if (c->ws == ws) return c;
    }
    return nullptr;
  }

  static std::string header(SoupServerMessage* msg, const char* name) {
    const char* v =
        soup_message_headers_get_list(soup_server_message_get_request_headers(msg), name);
    return v ? v : "";
  }

  static void refuse(SoupServerMessage* msg, guint status, const char* reason) {
    soup_server_message_set_status(msg, status, reason);
    soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Connection",
                                 "close");
  }

  // Runs once the request head is read, before any body: what fails here is never looked at
  // further. A Host other than our own address is how a rebound DNS name would reach us.
  static void onEarly(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*,
                      gpointer p) {
    auto* self = static_cast<Server*>(p);
    if (header(msg, "Host") != self->host_)
      return refuse(msg, SOUP_STATUS_MISDIRECTED_REQUEST, "Misdirected Request");
    std::string method = soup_server_message_get_method(msg);
    if (method != "GET" && method != "HEAD")
      return refuse(msg, SOUP_STATUS_METHOD_NOT_ALLOWED, nullptr);
    if (std::string_view(path) == kBridgePath && header(msg, "Origin") != self->origin_) {
      return refuse(msg, SOUP_STATUS_FORBIDDEN, nullptr);
    }
  }

  static void setSecurityHeaders(SoupMessageHeaders* h) {
    soup_message_headers_replace(h, "Content-Security-Policy", kContentSecurityPolicy);
    soup_message_headers_replace(h, "X-Content-Type-Options", "nosniff");
    soup_message_headers_replace(h, "X-Frame-Options", "DENY");
    soup_message_headers_replace(h, "Referrer-Policy", "no-referrer");
    soup_message_headers_replace(h, "Cross-Origin-Opener-Policy", "same-origin");
    soup_message_headers_replace(h, "Cross-Origin-Resource-Policy", "same-origin");
  }

  static void onRequest(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*,
                        gpointer p) {
    auto* self = static_cast<Server*>(p);
    if (soup_server_message_get_status(msg) != 0) return;  // refused early
    SoupMessageHeaders* h = soup_server_message_get_response_headers(msg);
    setSecurityHeaders(h);
    const Asset* a = FindAsset(self->opts_.assets, path);
    if (!a) {
      soup_server_message_set_status(msg, SOUP_STATUS_NOT_FOUND, nullptr);
      soup_server_message_set_response(msg, "text/plain; charset=utf-8", SOUP_MEMORY_STATIC,
                                       "not found\n", 10);
      return;
    }
    // Every file but the page itself has a content hash in its name.
    soup_message_headers_replace(h, "Cache-Control",
                                 a->path == "index.html" ? "no-cache" : "max-age=31536000");
    soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
    std::string type(ContentTypeFor(a->path));
    soup_server_message_set_response(msg, type.c_str(), SOUP_MEMORY_STATIC, a->data.data(),
                                     a->data.size());
  }

  static void onWebsocket(SoupServer*, SoupServerMessage* msg, const char*,
                          SoupWebsocketConnection* ws, gpointer p) {
    auto* self = static_cast<Server*>(p);
    auto c = std::make_shared<Conn>();
    c->ws = static_cast<SoupWebsocketConnection*>(g_object_ref(ws));
    if (Tcp* t = self->tcpFor(msg)) {
      t->websocket = true;
      c->socket = t->socket;
      c->fd = g_socket_get_fd(t->socket);
    }
    c->opened = Clock::now();
    c->lastProgress = c->opened;
    if (c->fd >= 0) {
      // Frames go out as header and payload writes; Nagle's algorithm would hold each small
      // write for the peer's delayed acknowledgement.
      int one = 1;
      setsockopt(c->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      auto counters = readCounters(c->fd);
      c->ackBase = counters.acked + counters.queued;
      c->lastAcked = counters.acked;
    }
    // Until the client has shown the secret, a frame announced larger than a few KiB is refused at
    // its header, before its payload is read into memory.
    soup_websocket_connection_set_max_incoming_payload_size(ws, self->opts_.maxMessageBeforeAuth);
    soup_websocket_connection_set_keepalive_interval(ws, 30);
    c->messageHandler = g_signal_connect(ws, "message", G_CALLBACK(&Server::onMessage), self);
    c->closedHandler = g_signal_connect(ws, "closed", G_CALLBACK(&Server::onClosed), self);
    self->conns_.insert(c);
  }

  static void onClosed(SoupWebsocketConnection* ws, gpointer p) {
    auto* self = static_cast<Server*>(p);
    if (auto c = self->find(ws)) self->forget(c);
  }

  static void onMessage(SoupWebsocketConnection* ws, gint type, GBytes* message, gpointer p) {
    auto* self = static_cast<Server*>(p);
    auto c = self->find(ws);
    if (!c || c->closing) return;
    if (!c->authed) {
      // At most maxMessageBeforeAuth bytes: reading it here costs the loop nothing.
      gsize size = 0;
      const char* data = static_cast<const char*>(g_bytes_get_data(message, &size));
      return self->authenticate(c, type, std::string_view(data ? data : "", size));
    }
    if (type != SOUP_WEBSOCKET_DATA_TEXT) {
      return self->send(c, errorReply("null", "bad message: want a JSON text frame"));
    }
    // A call may be tens of MiB: it is parsed on a worker, so the loop goes on serving everyone
    // else meanwhile. Past the limit of calls in progress it is still read there, for its id.
    bool admitted = c->inFlight < self->opts_.maxCallsInFlight;
    if (admitted) c->inFlight++;
    g_bytes_ref(message);
    self->workers_.Submit([self, c, message, admitted] {
      std::unique_ptr<GBytes, decltype(&g_bytes_unref)> owned(message, &g_bytes_unref);
      gsize size = 0;
      const char* data = static_cast<const char*>(g_bytes_get_data(message, &size));
      self->handleCall(c, std::string_view(data ? data : "", size), admitted);
    });
  }

  void authenticate(const std::shared_ptr<Conn>& c, gint type, std::string_view text) {
    std::string presented;
    if (type == SOUP_WEBSOCKET_DATA_TEXT) {
      auto msg = base::ParseJson(text);
      if (msg.ok() && msg->is_object() && msg->size() == 1) {
        auto it = msg->find("auth");
        if (it != msg->end() && it->is_string()) presented = it->get<std::string>();
      }
    }
    if (presented.empty() || !auth_.Accept(presented)) {
      return close(c, SOUP_WEBSOCKET_CLOSE_POLICY_VIOLATION, "unauthorized");
    }
    if (!c->authed) {
      c->authed = true;
      soup_websocket_connection_set_max_incoming_payload_size(c->ws, opts_.maxMessage);
      for (auto& t : tcp_) {
        if (c->socket && t->socket == c->socket) t->authed = true;
      }
    }
    send(c, "{\"auth\":\"ok\",\"token\":" + base::Dump(base::Json(auth_.Token())) + "}");
  }

  // On a worker thread. Exactly one frame goes back for an admitted call, which frees its place.
  void handleCall(const std::shared_ptr<Conn>& c, std::string_view text, bool admitted) {
    auto answer = [&](std::string reply) {
      post(Outgoing{c, std::move(reply), admitted, nullptr});
    };
    auto parsed = base::ParseJson(text);
    if (!parsed.ok() || !parsed->is_object()) {
      return answer(errorReply("null", "bad message: want a JSON object"));
    }
    base::Json& msg = *parsed;
    std::string idJSON = "null";
    if (auto it = msg.find("id"); it != msg.end()) {
      if (it->is_number() || it->is_string()) idJSON = base::Dump(*it);
    }
    auto opIt = msg.find("op");
    if (opIt == msg.end() || !opIt->is_string()) {
      // A repeated authentication is answered as the first was, on the loop thread that owns the
      // connection's state.
      if (msg.size() == 1 && msg.contains("auth")) {
        std::string copy(text);
        return post(Outgoing{c, "", admitted, [this, c, copy = std::move(copy)] {
                               authenticate(c, SOUP_WEBSOCKET_DATA_TEXT, copy);
                             }});
      }
      return answer(errorReply(idJSON, "bad message: \"op\" must be an operation name"));
    }
    if (!admitted) return answer(errorReply(idJSON, "too many calls in progress"));
    std::string op = opIt->get<std::string>();
    base::Json args = base::Json::array();
    if (auto it = msg.find("args"); it != msg.end()) args = std::move(*it);
    auto r = bridge_.Call(op, args);
    if (!r.ok()) {
      answer(errorReply(idJSON, r.error().Message()));
    } else if (r->size() > opts_.maxMessage) {
      answer(errorReply(idJSON, op + ": result too large"));
    } else {
      answer("{\"id\":" + idJSON + ",\"result\":" + *r + "}");
    }
  }

  // Past the cap, the oldest connection that has not authenticated makes room: a flood of idle
  // connections then never locks out the browser, whose newest connection is always served.
  void enforceCap(Tcp* newest) {
    size_t live = 0;
    for (const auto& t : tcp_) {
      if (g_socket_is_closed(t->socket)) t->shut = true;
      live += t->shut ? 0 : 1;
    }
    if (live <= opts_.maxConnections) return;
    for (auto& t : tcp_) {
      if (!t->shut && !t->authed) return shutTcp(*t);
    }
    shutTcp(*newest);
  }

  // Ends a connection at the socket: the server library then sees the end of its stream and lets
  // go of it, whatever state it was in.
  // Through the socket object, never its number: the server library may keep a closed socket
  // object a while after its number has gone to a new connection.
  static void shutTcp(Tcp& t) {
    if (t.shut) return;
    t.shut = true;
    if (!g_socket_is_closed(t.socket)) g_socket_shutdown(t.socket, TRUE, TRUE, nullptr);
  }

  static void onRequestStarted(SoupServer*, SoupServerMessage* msg, gpointer p) {
    auto* self = static_cast<Server*>(p);
    if (Tcp* t = self->tcpFor(msg)) {
      t->busy = true;
      t->since = Clock::now();
      return;
    }
    GSocket* sock = soup_server_message_get_socket(msg);
    if (!sock) return;
    auto t = std::make_unique<Tcp>();
    t->socket = sock;
    t->opened = Clock::now();
    t->since = t->opened;
    t->busy = true;
    g_object_weak_ref(G_OBJECT(sock), &Server::onTcpGone, self);
    Tcp* added = t.get();
    self->tcp_.push_back(std::move(t));
    self->enforceCap(added);
  }

  static void onRequestEnded(SoupServer*, SoupServerMessage* msg, gpointer p) {
    if (Tcp* t = static_cast<Server*>(p)->tcpFor(msg)) {
      t->busy = false;
      t->since = Clock::now();
    }
  }

  static void onTcpGone(gpointer p, GObject* gone) {
    auto* self = static_cast<Server*>(p);
    std::erase_if(self->tcp_, [&](const std::unique_ptr<Tcp>& t) {
      return G_OBJECT(t->socket) == gone;
    });
  }

  // The TCP connection a request came on.
  Tcp* tcpFor(SoupServerMessage* msg) {
    GSocket* sock = soup_server_message_get_socket(msg);
    for (auto& t : tcp_) {
      if (sock && t->socket == sock) return t.get();
    }
    return nullptr;
  }

  static gboolean onTick(gpointer p) {
    auto* self = static_cast<Server*>(p);
    auto now = Clock::now();
    // Connections without an authenticated WebSocket: plain HTTP may take the time limit for each
    // request and as long again between requests (a browser keeps its connections for the next
    // asset), a connection that never sends a whole request goes after that. A WebSocket that
    // does not authenticate is closed with a close frame below; one that does not complete the
    // closing handshake goes at the socket a while later.
    for (auto& t : self->tcp_) {
      if (g_socket_is_closed(t->socket)) t->shut = true;
      if (t->authed || t->shut) continue;
      bool expired = t->websocket ? now - t->opened >= self->opts_.authTimeout + kCloseGrace
                                  : now - t->since >= self->opts_.authTimeout;
      if (expired) shutTcp(*t);
    }
    for (const auto& c : std::set<std::shared_ptr<Conn>>(self->conns_)) {
      if (c->closing) continue;
      if (!c->authed) {
        if (now - c->opened >= self->opts_.authTimeout) {
          self->close(c, SOUP_WEBSOCKET_CLOSE_POLICY_VIOLATION, "unauthorized");
        }
        continue;
      }
      if (c->fd < 0) continue;
      auto counters = readCounters(c->fd);
      int64_t backlog =
          static_cast<int64_t>(c->ackBase + c->handed) - static_cast<int64_t>(counters.acked);
      if (counters.acked != c->lastAcked || backlog <= 0) {
        c->lastAcked = counters.acked;
        c->lastProgress = now;
      }
      bool stalled = backlog > 0 && now - c->lastProgress >= self->opts_.stallTimeout;
      if (stalled || backlog > static_cast<int64_t>(self->opts_.maxBacklog)) {
        self->dropSlow(c);
      }
    }
    return G_SOURCE_CONTINUE;
  }

  // The client is not reading: a closing handshake would wait behind everything it has not taken,
  // so the socket is shut at once and the connection's buffers go with it.
  void dropSlow(const std::shared_ptr<Conn>& c) {
    std::fprintf(stderr, "bridge: dropped a client that stopped reading\n");
    close(c, SOUP_WEBSOCKET_CLOSE_POLICY_VIOLATION, "too slow");
    if (c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
  }

  static gboolean onStdin(GIOChannel* ch, GIOCondition cond, gpointer p) {
    auto* self = static_cast<Server*>(p);
    char buf[256];
    ssize_t n = ::read(g_io_channel_unix_get_fd(ch), buf, sizeof buf);
    if (n <= 0) return G_SOURCE_REMOVE;
    for (ssize_t i = 0; i < n; i++) {
      if (buf[i] == '\n') self->PrintURL();
    }
    return G_SOURCE_CONTINUE;
  }

  Bridge& bridge_;
  const ServeOptions opts_;
  Auth auth_;
  GMainLoop* loop_;
  SoupServer* soup_ = nullptr;
  std::list<std::unique_ptr<Tcp>> tcp_;  // loop thread only; oldest first
  guint tick_ = 0;
  int port_ = 0;
  std::string host_;                       // "127.0.0.1:PORT"
  std::string origin_;                     // "http://127.0.0.1:PORT"
  std::set<std::shared_ptr<Conn>> conns_;  // loop thread only
  Workers workers_;
  std::atomic<bool> quitRequested_{false};
  std::atomic<int> status_{0};

  std::mutex outMu_;
  std::deque<Outgoing> outgoing_;  // GUARDED_BY(outMu_)
  bool drainScheduled_ = false;    // GUARDED_BY(outMu_)
  bool stopped_ = false;           // GUARDED_BY(outMu_)
};

// Desktop sessions often start programs with a soft limit of 1024 descriptors; the hard limit is
// what the system allows us.
void raiseDescriptorLimit() {
  struct rlimit lim {};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
}

gboolean onSignal(gpointer p) {
  static_cast<Server*>(p)->Quit(0);
  return G_SOURCE_CONTINUE;
}

}  // namespace

int RunServe(Bridge& bridge, const Hooks& hooks, const ServeOptions& opts) {
  // A browser that goes away mid-write must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  raiseDescriptorLimit();
  Server server(bridge, opts);
  if (auto err = server.Listen()) {
    std::fprintf(stderr, "Error: %s\n", err->Message().c_str());
    return 1;
  }
  auto host = std::make_shared<ServeHost>(&server);
  g_unix_signal_add(SIGINT, &onSignal, &server);
  g_unix_signal_add(SIGTERM, &onSignal, &server);
  bridge.SetEventReceiver([&server](const std::string& name, const std::string& data) {
    server.Broadcast(name, data);
  });

  if (hooks.startup) {
    try {
      hooks.startup(host);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "Error: start-up: %s\n", e.what());
    }
  }
  // A start-up that asked to quit (a second instance) gets no URL: there is nothing to open.
  if (!server.QuitRequested()) {
    server.PrintURL();
    if (opts.readStdin) server.WatchStdin();
    server.Run();
  }

  host->Detach();
  bridge.SetEventReceiver(nullptr);
  server.Stop();
  if (hooks.shutdown) {
    try {
      hooks.shutdown();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "Error: shut-down: %s\n", e.what());
    }
  }
  server.StopWorkers();
  return server.Status();
}

int ServeCommand(const std::vector<std::string>& args, Bridge& bridge, const Hooks& hooks,
                 Assets assets) {
  ServeOptions opts;
  opts.assets = assets;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    std::string value;
    if (a == "--port" && i + 1 < args.size()) {
      value = args[++i];
    } else if (a.rfind("--port=", 0) == 0) {
      value = a.substr(7);
    } else {
      std::cerr << "usage: tovi serve [--port N]\n";
      return 2;
    }
    char* end = nullptr;
    long port = std::strtol(value.c_str(), &end, 10);
    if (value.empty() || *end != '\0' || port < 0 || port > 65535) {
      std::cerr << "tovi serve: --port wants a number from 0 to 65535\n";
      return 2;
    }
    opts.port = static_cast<int>(port);
  }
  return RunServe(bridge, hooks, opts);
}

}  // namespace shell
