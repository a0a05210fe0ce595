/*
 * Decides which addresses and URLs the web tools may reach. ValidatePublicHTTPURL accepts only
 * http(s) URLs whose host is not a localhost name. A literal host address must pass BlockedIP, and
 * so must every address a name resolves to. Resolution uses the injected resolver or
 * SystemResolve, which runs getaddrinfo on a detached thread and hands the result back through a
 * shared slot, so the caller can leave when its context ends. EnvProxyEndpoints rereads the proxy
 * variables on each call, and IsEnvProxyDial matches a host and port against that list, treating
 * every loopback spelling as one host.
 */
#include "tools/web_guard.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "base/sync.h"
#include "base/text.h"

namespace tools {

namespace {

bool isLoopback(const IPAddr& ip) {
  if (ip.v4) return ip.bytes[0] == 127;
  static constexpr std::array<uint8_t, 16> kLoop6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return ip.bytes == kLoop6;
}

// "[::1]" becomes "::1"; a host without both brackets is returned unchanged.
std::string stripBrackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return std::string(host);
}

struct Lookup {
  std::vector<IPAddr> addrs;
  std::string err;
};

// Where the platform defines AI_IDN, getaddrinfo also converts internationalized names. Only IPv4
// and IPv6 entries are kept, each address once, in the order getaddrinfo returned them. On failure
// the result holds gai_strerror's text and no addresses.
Lookup lookupBlocking(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
#ifdef AI_IDN
  hints.ai_flags = AI_IDN;
#endif
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) return {{}, "lookup " + host + ": " + gai_strerror(rc)};
  Lookup out;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    IPAddr ip;
    if (ai->ai_family == AF_INET) {
      auto* sa = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      ip = IPAddr::FromBytes(reinterpret_cast<const uint8_t*>(&sa->sin_addr), 4);
    } else if (ai->ai_family == AF_INET6) {
      auto* sa = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      ip = IPAddr::FromBytes(reinterpret_cast<const uint8_t*>(&sa->sin6_addr), 16);
    } else {
      continue;
    }
    // Family and bytes are both compared, so an IPv4 address and an IPv6 address sharing leading
    // bytes stay distinct.
    bool seen = std::any_of(out.addrs.begin(), out.addrs.end(),
                            [&](const IPAddr& a) { return a.v4 == ip.v4 && a.bytes == ip.bytes; });
    if (!seen) out.addrs.push_back(ip);
  }
  freeaddrinfo(res);
  return out;
}

}  // namespace

IPAddr IPAddr::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  IPAddr ip;
  ip.v4 = true;
  ip.bytes[0] = a;
  ip.bytes[1] = b;
  ip.bytes[2] = c;
  ip.bytes[3] = d;
  return ip;
}

IPAddr IPAddr::FromBytes(const uint8_t* data, size_t len) {
  IPAddr ip;
  if (len == 4) {
    ip.v4 = true;
    std::memcpy(ip.bytes.data(), data, 4);
    return ip;
  }
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(data, kMapped, 12) == 0) return FromBytes(data + 12, 4);
  std::memcpy(ip.bytes.data(), data, 16);
  return ip;
}

// Tries IPv4 first, then IPv6. Anything inet_pton rejects, such as a bracketed "[::1]" or a host
// name, yields nullopt, and ValidatePublicHTTPURL then resolves it as a name.
std::optional<IPAddr> IPAddr::Parse(std::string_view text) {
  std::string s(text);
  uint8_t buf[16];
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) return FromBytes(buf, 4);
  if (inet_pton(AF_INET6, s.c_str(), buf) == 1) return FromBytes(buf, 16);
  return std::nullopt;
}

std::string IPAddr::String() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(v4 ? AF_INET : AF_INET6, bytes.data(), buf, sizeof buf);
  return buf;
}

// Masks select whole ranges: 172 with (b[1] & 0xf0) == 16 covers 172.16 to 172.31 (172.31 gives
// 16, 172.32 gives 32). 100 with (b[1] & 0xc0) == 64 covers 100.64 to 100.127. A first byte with
// (b[0] & 0xf0) == 224 covers 224 to 239.
bool BlockedIP(const std::optional<IPAddr>& addr) {
  // A missing address counts as blocked, so it can never pass as public.
  if (!addr) return true;
  const IPAddr& ip = *addr;
  const auto& b = ip.bytes;
  if (ip.v4) {
    return b[0] == 127                                            // loopback
           || b[0] == 10                                          // private
           || (b[0] == 172 && (b[1] & 0xf0) == 16)                // private
           || (b[0] == 192 && b[1] == 168)                        // private
           || (b[0] == 169 && b[1] == 254)                        // link-local
           || (b[0] & 0xf0) == 224                                // multicast, link-local multicast
           || (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0)  // unspecified
           || (b[0] == 100 && (b[1] & 0xc0) == 64);               // shared address space
  }
  bool unspecified = std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; });
  // (b[0] & 0xfe) == 0xfc matches first bytes fc and fd; fe with (b[1] & 0xc0) == 0x80 matches
  // fe80 through febf.
  return unspecified || isLoopback(ip) || (b[0] & 0xfe) == 0xfc  // unique local
         || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80)              // link-local
         || b[0] == 0xff;                                        // multicast, link-local multicast
}

bool IsLocalHostname(std::string_view host) {
  std::string h = base::ToLowerASCII(host);
  // The dot in the suffix matters: "a.localhost" matches, "mylocalhost" does not.
  return h == "localhost" || h.ends_with(".localhost");
}

bool IsLoopbackLiteral(std::string_view host) {
  auto ip = IPAddr::Parse(host);
  return ip && isLoopback(*ip);
}

// The slot is shared with the thread, so a lookup that finishes after the caller has left still
// writes into live memory. A failure to start the thread becomes an ordinary lookup error. Take
// waits on ctx, and its error is returned when it yields none.
base::Result<std::vector<IPAddr>> SystemResolve(const base::Context& ctx, const std::string& host) {
  auto slot = std::make_shared<base::Handover<Lookup>>();
  try {
    // getaddrinfo cannot be interrupted: it finishes on its own thread while the caller leaves
    // when its context ends.
    std::thread([slot, host] {
      try {
        slot->Offer(lookupBlocking(host));
      } catch (...) {
        slot->Offer(Lookup{{}, "lookup " + host + ": resolver failed"});
      }
    }).detach();
  } catch (const std::exception& e) {
    return base::Error("lookup " + host + ": " + e.what());
  }
  auto got = slot->Take(ctx);
  if (!got.ok()) return got.error();
  if (!got->err.empty()) return base::Error(got->err);
  return std::move(got->addrs);
}

base::Status ValidatePublicHTTPURL(const base::Context& ctx, const WebURL* u,
                                   const HostResolver& resolve) {
  if (!u) return base::Error("nil url");
  std::string scheme = base::ToLowerASCII(u->scheme);
  if (scheme != "http" && scheme != "https") {
    return base::Error("scheme " + base::Quote(u->scheme) + " not allowed (http/https only)");
  }
  std::string host = u->Hostname();
  if (host.empty()) return base::Error("url missing host");
  if (IsLocalHostname(host)) return base::Error("localhost not allowed");
  // A literal address is judged as written, with no lookup.
  if (auto ip = IPAddr::Parse(host)) {
    if (BlockedIP(ip)) return base::Error("address " + ip->String() + " not allowed");
    return std::nullopt;
  }
  auto addrs = resolve ? resolve(ctx, host) : SystemResolve(ctx, host);
  if (!addrs.ok()) return base::Wrap("resolve " + host, addrs.error());
  if (addrs->empty()) return base::Error("resolve " + host + ": no addresses");
  // Every resolved address must pass, not just one, since the connection may use any of them.
  for (const auto& ip : *addrs) {
    if (BlockedIP(ip)) return base::Error("address " + ip.String() + " not allowed");
  }
  return std::nullopt;
}

std::vector<ProxyEndpoint> EnvProxyEndpoints() {
  std::vector<ProxyEndpoint> out;
  for (const char* name :
       {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) {
    const char* raw = std::getenv(name);
    std::string value = base::TrimSpace(raw ? raw : "");
    if (value.empty()) continue;
    auto u = ParseURL(value);
    // A value without a scheme parses oddly: "localhost:3128" becomes scheme "localhost" with
    // opaque "3128", so its host is empty and it is skipped.
    if (!u.ok() || u->host.empty()) continue;
    ProxyEndpoint ep{stripBrackets(u->Hostname()), u->Port()};
    if (ep.port.empty()) {
      std::string scheme = base::ToLowerASCII(u->scheme);
      if (scheme == "https") {
        ep.port = "443";
      } else if (scheme == "socks" || scheme == "socks5" || scheme == "socks5h") {
        ep.port = "1080";
      } else {
        ep.port = "80";
      }
    }
    // The host is compared in any letter case, so HTTPS_PROXY and https_proxy holding the same
    // proxy give one entry.
    bool dup = std::any_of(out.begin(), out.end(), [&](const ProxyEndpoint& o) {
      return o.port == ep.port && base::EqualFoldASCII(o.host, ep.host);
    });
    if (!dup) out.push_back(std::move(ep));
  }
  return out;
}

bool IsEnvProxyDial(std::string_view host, std::string_view port,
                    const std::vector<ProxyEndpoint>& endpoints) {
  std::string h = stripBrackets(host);
  auto loopbackish = [](std::string_view x) { return IsLocalHostname(x) || IsLoopbackLiteral(x); };
  for (const auto& ep : endpoints) {
    if (ep.port != port) continue;
    if (base::EqualFoldASCII(ep.host, h)) return true;
    if (loopbackish(ep.host) && loopbackish(h)) return true;
  }
  return false;
}

}  // namespace tools
