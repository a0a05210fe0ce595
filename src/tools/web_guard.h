// The guard that keeps the web tools off local and private addresses: which addresses are
// blocked, which URLs may be requested, and which connections go to a proxy the user configured.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "tools/web_url.h"

namespace tools {

// An IPv4 address (4 bytes) or an IPv6 address (16 bytes). An IPv4-mapped IPv6 address is held
// as the IPv4 address it maps.
struct IPAddr {
  std::array<uint8_t, 16> bytes{};
  bool v4 = false;

  static IPAddr V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  // Strict literals only: dotted decimal IPv4 or IPv6, no brackets, no zone.
  static std::optional<IPAddr> Parse(std::string_view text);
  // From raw network-order bytes (4 or 16).
  static IPAddr FromBytes(const uint8_t* data, size_t len);
  // The standard text form ("10.0.0.1", "fe80::1").
  std::string String() const;
};

// Loopback, private, link-local, multicast, unspecified or shared address space; nullopt too.
bool BlockedIP(const std::optional<IPAddr>& ip);
// "localhost" or a name under ".localhost", in any letter case.
bool IsLocalHostname(std::string_view host);
// An IP literal whose address is loopback.
bool IsLoopbackLiteral(std::string_view host);

using HostResolver = std::function<base::Result<std::vector<IPAddr>>(const base::Context& ctx,
                                                                     const std::string& host)>;
// The system resolver; waits on ctx. Fails with "lookup HOST: <why>".
base::Result<std::vector<IPAddr>> SystemResolve(const base::Context& ctx, const std::string& host);

// "nil url", "scheme %q not allowed (http/https only)", "url missing host",
// "localhost not allowed", "address %s not allowed", "resolve %s: %w", "resolve %s: no addresses".
base::Status ValidatePublicHTTPURL(const base::Context& ctx, const WebURL* u,
                                   const HostResolver& resolve);

struct ProxyEndpoint {
  std::string host;  // without brackets
  std::string port;
  bool operator==(const ProxyEndpoint&) const = default;
};

// The proxies named in HTTPS_PROXY, https_proxy, HTTP_PROXY, http_proxy, ALL_PROXY, all_proxy
// (in this order, duplicates once), read afresh. A value without a scheme names no endpoint.
std::vector<ProxyEndpoint> EnvProxyEndpoints();
// A connection to host:port is a dial to one of the endpoints (same port; same host in any letter
// case, or both loopback: local host names and loopback literals count as one).
bool IsEnvProxyDial(std::string_view host, std::string_view port,
                    const std::vector<ProxyEndpoint>& endpoints);

}  // namespace tools
