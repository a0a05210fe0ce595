// `tovi serve`: the bridge behind a loopback HTTP + WebSocket server, for a browser.
//
// Wire protocol: the printed URL is http://127.0.0.1:PORT/#code=CODE. The page opens
// ws://127.0.0.1:PORT/bridge and sends {"auth":"CODE"} (single use, valid for a minute) or, when
// reconnecting, {"auth":"TOKEN"}; the answer is {"auth":"ok","token":"TOKEN"} or the socket closes.
// Calls {"id":N,"op":"GetVersion","args":[...]} are answered by {"id":N,"result":...} or
// {"id":N,"error":"text"}; events arrive as {"event":"agent:queue","data":{...}}.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "shell/assets.h"
#include "shell/bridge.h"
#include "shell/host.h"

namespace shell {

struct ServeOptions {
  int port = 0;  // 0: an ephemeral port
  Assets assets;
  std::chrono::milliseconds codeLifetime{std::chrono::seconds(60)};
  // A connection without an authenticated WebSocket is closed once it has taken this long over a
  // request, or waited this long for the next one (a plain TCP connection that sends nothing, a
  // slow request, an idle keep-alive connection). A WebSocket that has not authenticated by then
  // is closed with a close frame, and at the socket two seconds later.
  std::chrono::milliseconds authTimeout{std::chrono::seconds(8)};
  // A client that takes nothing off its socket for this long while data waits for it is dropped,
  // and so is one with more than maxBacklog bytes waiting.
  std::chrono::milliseconds stallTimeout{std::chrono::seconds(20)};
  size_t maxBacklog = size_t{256} << 20;
  size_t maxMessage = size_t{80} << 20;  // each direction
  // Until a connection has authenticated, a message announced larger than this closes it.
  size_t maxMessageBeforeAuth = size_t{64} << 10;
  // TCP connections of every kind; past this, the oldest unauthenticated one is closed.
  size_t maxConnections = 256;
  size_t maxCallsInFlight = 64;          // per connection
  // Each line read on standard input prints a fresh URL (the code is single use and expires).
  bool readStdin = true;
};

// Serves until SIGINT or SIGTERM or Host::Quit. Raises the soft descriptor limit to the hard one
// (each browser connection holds a descriptor, and a turn needs its own). Binds first (a port in use fails at once), then
// runs hooks.startup, then prints the URL as one line on standard output. Returns the exit status:
// 0, the status given to Quit, or 1 after "Error: ..." on standard error when serving fails.
int RunServe(Bridge& bridge, const Hooks& hooks, const ServeOptions& opts);

// The `serve` command: args are those after "serve" ("--port N"); bad usage prints a message and
// returns 2.
int ServeCommand(const std::vector<std::string>& args, Bridge& bridge, const Hooks& hooks,
                 Assets assets);

}  // namespace shell
