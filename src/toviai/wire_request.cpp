#include "toviai/wire_request.h"

#include <chrono>
#include <cstring>

#include "base/text.h"

namespace toviai {

namespace {

bool isTokenByte(unsigned char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  return c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// A parser may stop at the answer's end marker while the body's closing bytes are still on their
// way (they normally follow at once). Reading them, briefly and only a little, lets the connection
// go back to the pool before the next request instead of being dropped, which would cost a new
// connection and handshake for every round of a turn.
void drainRest(const base::Context& ctx, BodyReader& body) {
  constexpr auto kWait = std::chrono::milliseconds(250);
  constexpr size_t kMaxBytes = size_t{64} << 10;
  auto [c, cancel] = base::WithTimeout(ctx, kWait);
  char buf[4096];
  size_t total = 0;
  while (total < kMaxBytes) {
    auto n = body.Read(c, buf, sizeof buf);
    if (!n.ok() || *n == 0) break;
    total += *n;
  }
  cancel();
}

}  // namespace

std::string canonicalHeaderKey(std::string_view name) {
  for (unsigned char c : name) {
    if (!isTokenByte(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    upper = c == '-';
  }
  return out;
}

HeaderList mergeHeaders(HeaderList base,
                        const std::optional<std::map<std::string, std::string>>& extra) {
  if (!extra) return base;
  for (const auto& [name, value] : *extra) {
    std::string key = canonicalHeaderKey(name);
    bool replaced = false;
    for (auto& h : base) {
      if (base::EqualFoldASCII(h.first, key)) {
        h = {key, value};
        replaced = true;
        break;
      }
    }
    if (!replaced) base.emplace_back(std::move(key), value);
  }
  return base;
}

std::string endpointURL(std::string_view baseURL, std::string_view path) {
  while (!baseURL.empty() && baseURL.back() == '/') baseURL.remove_suffix(1);
  std::string out(baseURL);
  out += path;
  return out;
}

base::Result<std::optional<AssistantMessage>> postAndParse(const base::Context& ctx,
                                                           std::string_view wire, HttpRequest req,
                                                           StreamParser parse, EventQueue* events) {
  auto resp = doWithRetry(ctx, [&req]() -> base::Result<HttpRequest> { return req; });
  if (!resp.ok()) return base::Wrap(std::string(wire) + " request", resp.error());
  auto& body = **resp;
  struct CloseOnExit {
    HttpResponse& r;
    ~CloseOnExit() { r.Close(); }
  } closer{body};
  TRY(auto msg, parse(ctx, body, events));
  drainRest(ctx, body);
  return std::optional<AssistantMessage>(std::move(msg));
}

}  // namespace toviai
