#include "toviai/wire_request.h"

#include <chrono>
#include <cstring>
#include <mutex>
#include <set>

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

base::Error unreadableAnswer(std::string sample) {
  auto detail = std::make_shared<unreadableAnswerDetail>();
  detail->sample = sample;
  return base::Error("unreadable answer: " + sample, std::move(detail));
}

namespace {

std::mutex gTemperatureMu;
std::set<std::string> gNoTemperature;  // GUARDED_BY(gTemperatureMu)

// A whole answer of at most limit bytes.
base::Result<std::string> readAll(const base::Context& ctx, BodyReader& body, size_t limit) {
  std::string out;
  char buf[65536];
  while (out.size() < limit) {
    auto n = body.Read(ctx, buf, sizeof buf);
    if (!n.ok()) return base::Wrap("read stream", n.error());
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

}  // namespace

bool temperatureRefused(const std::string& key) {
  std::lock_guard lk(gTemperatureMu);
  return gNoTemperature.count(key) > 0;
}

void rememberTemperatureRefused(const std::string& key) {
  std::lock_guard lk(gTemperatureMu);
  gNoTemperature.insert(key);
}

bool refusesTemperature(const base::Error& err) {
  const auto* he = base::As<httpError>(err);
  return he && he->status == 400 &&
         base::ToLowerASCII(he->body).find("temperature") != std::string::npos;
}

base::Result<std::optional<AssistantMessage>> postAndParse(const base::Context& ctx,
                                                           std::string_view wire, HttpRequest req,
                                                           StreamParser parse,
                                                           JsonAnswerReader readJson,
                                                           EventQueue* events) {
  auto resp = doWithRetry(ctx, [&req]() -> base::Result<HttpRequest> { return req; });
  if (!resp.ok()) return base::Wrap(std::string(wire) + " request", resp.error());
  auto& body = **resp;
  struct CloseOnExit {
    HttpResponse& r;
    ~CloseOnExit() { r.Close(); }
  } closer{body};

  // An answer without a content type is read as the stream it should be.
  const std::string type = base::ToLowerASCII(base::TrimSpace(body.Header("Content-Type")));
  const bool eventStream = type.empty() || type.find("text/event-stream") != std::string::npos;
  if (!eventStream && type.find("json") != std::string::npos && readJson) {
    // A server that ignored "stream": one JSON answer, read as the stream it stands for.
    constexpr size_t kMaxJsonAnswer = size_t{16} << 20;
    TRY(std::string text, readAll(ctx, body, kMaxJsonAnswer));
    auto j = base::ParseJson(text);
    if (!j.ok() || !j->is_object()) {
      return base::Error("answer of content type " + base::Quote(type) +
                         " is not an event stream: " + base::CutRunes(base::TrimSpace(text), 200));
    }
    TRY(std::string stream, readJson(*j));
    StringReader replay(std::move(stream));
    TRY(auto msg, parse(ctx, replay, events));
    return std::optional<AssistantMessage>(std::move(msg));
  }
  auto msg = parse(ctx, body, events);
  if (!msg.ok()) {
    const auto* u = base::As<unreadableAnswerDetail>(msg.error());
    if (u && !eventStream) {
      return base::Error("answer of content type " + base::Quote(type) +
                         " is not an event stream: " + u->sample);
    }
    return msg.error();
  }
  drainRest(ctx, body);
  return std::optional<AssistantMessage>(std::move(*msg));
}

}  // namespace toviai
