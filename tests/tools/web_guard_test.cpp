/*
 * Table tests for the address and URL guard: which IP literals count as blocked, which host names
 * count as local, how ValidatePublicHTTPURL rejects schemes, local names and non-public addresses,
 * and how proxy endpoints are read from the environment. URL checks resolve names through
 * tableResolver, so every resolved address is fixed by the test. The proxy test relies on
 * webtest::ProxyEnv clearing all proxy variables on entry and restoring them on exit, so its
 * setenv calls stay inside the test.
 */
#include "tools/web_guard.h"

#include <gtest/gtest.h>

#include "tools/web_test_proxy.h"

namespace tools {
namespace {

TEST(BlockedIP, Table) {
  struct Case {
    std::string ip;
    bool blocked;
  };
  for (const auto& c : std::vector<Case>{
           // loopback
           {"127.0.0.1", true},
           {"127.255.255.254", true},
           {"::1", true},
           // private
           {"10.0.0.1", true},
           {"10.255.255.255", true},
           {"172.15.255.255", false},
           {"172.16.0.0", true},
           {"172.31.255.255", true},
           {"172.32.0.0", false},
           {"192.168.1.1", true},
           {"192.169.0.1", false},
           {"fc00::1", true},
           {"fdff:ffff::1", true},
           {"fe00::1", false},
           // link-local unicast
           {"169.254.169.254", true},
           {"169.253.0.1", false},
           {"fe80::1", true},
           {"febf::1", true},
           {"fec0::1", false},
           // multicast, link-local multicast included
           {"224.0.0.1", true},
           {"239.255.255.255", true},
           {"240.0.0.1", false},
           {"ff02::1", true},
           {"ff05::2", true},
           // unspecified
           {"0.0.0.0", true},
           {"::", true},
           {"0.0.0.1", false},
           // shared address space
           {"100.63.255.255", false},
           {"100.64.0.0", true},
           {"100.127.255.255", true},
           {"100.128.0.1", false},
           // IPv4 written as IPv4-mapped IPv6 is judged as IPv4
           {"::ffff:10.0.0.1", true},
           {"::ffff:127.0.0.1", true},
           {"::ffff:8.8.8.8", false},
           // nothing beyond the list: documentation, benchmark, broadcast, NAT64, 6to4
           {"192.0.2.10", false},
           {"198.18.0.1", false},
           {"255.255.255.255", false},
           {"64:ff9b::7f00:1", false},
           {"2002:7f00:1::", false},
           {"2001:db8::1", false},
           {"93.184.216.34", false},
       }) {
    auto ip = IPAddr::Parse(c.ip);
    // ASSERT stops the loop at the first literal that fails to parse, so a parser failure is not
    // reported as a wrong verdict.
    ASSERT_TRUE(ip) << c.ip;
    EXPECT_EQ(BlockedIP(ip), c.blocked) << c.ip;
  }
  // An absent address counts as blocked, so a failed parse passed straight to BlockedIP denies
  // rather than allows.
  EXPECT_TRUE(BlockedIP(std::nullopt));
  EXPECT_EQ(IPAddr::Parse("::ffff:127.0.0.1")->String(), "127.0.0.1");
  // Only plain dotted-quad and plain IPv6 text parse. Shorthand, hex, leading-zero octets,
  // brackets, zone suffixes and the empty string all fail, so no other spelling reaches the table
  // above.
  for (const char* notLiteral : {"127.1", "0x7f.0.0.1", "010.0.0.1", "[::1]", "fe80::1%eth0", ""}) {
    EXPECT_FALSE(IPAddr::Parse(notLiteral)) << notLiteral;
  }
}

// Matching ignores case and accepts localhost and its subdomains. It rejects localhost used as a
// leading label and names that only end in the letters. IsLoopbackLiteral judges address literals
// only, never names.
TEST(LocalNames, Table) {
  EXPECT_TRUE(IsLocalHostname("localhost"));
  EXPECT_TRUE(IsLocalHostname("LocalHost"));
  EXPECT_TRUE(IsLocalHostname("app.localhost"));
  EXPECT_FALSE(IsLocalHostname("localhost.example"));
  EXPECT_FALSE(IsLocalHostname("notlocalhost"));
  EXPECT_TRUE(IsLoopbackLiteral("127.0.0.2"));
  EXPECT_TRUE(IsLoopbackLiteral("::1"));
  EXPECT_FALSE(IsLoopbackLiteral("localhost"));
  EXPECT_FALSE(IsLoopbackLiteral("10.0.0.1"));
}

// Names resolve through a table here; no test asks the system resolver about anything.
base::Result<std::vector<IPAddr>> tableResolver(const base::Context&, const std::string& host) {
  if (host == "public.test") return std::vector<IPAddr>{IPAddr::V4(192, 0, 2, 1)};
  if (host == "mixed.test") {
    return std::vector<IPAddr>{IPAddr::V4(192, 0, 2, 1), IPAddr::V4(10, 0, 0, 7),
                               IPAddr::V4(127, 0, 0, 1)};
  }
  // Resolves without error but to no addresses, so the "no addresses" result is tested apart from
  // a lookup failure.
  if (host == "empty.test") return std::vector<IPAddr>{};
  return base::Error("lookup " + host + ": no such host");
}

TEST(ValidatePublicHTTPURL, Table) {
  struct Case {
    std::string url, want;  // empty want: passes
  };
  // The cases show the check order: scheme (compared in lower case, "" when absent), then host,
  // then localhost names, then literal addresses judged without the resolver, and only then
  // resolution. So "http:example.com" passes the scheme check but fails on the host.
  for (const auto& c : std::vector<Case>{
           {"ftp://files.example/x", "scheme \"ftp\" not allowed (http/https only)"},
           {"FILE:///etc/passwd", "scheme \"file\" not allowed (http/https only)"},
           {"example.com/page", "scheme \"\" not allowed (http/https only)"},
           {"http:///path", "url missing host"},
           {"http:example.com", "url missing host"},
           {"http://localhost:8080/", "localhost not allowed"},
           {"https://app.localhost/", "localhost not allowed"},
           {"http://127.0.0.1/", "address 127.0.0.1 not allowed"},
           {"http://[::1]:8080/", "address ::1 not allowed"},
           {"http://10.1.2.3/", "address 10.1.2.3 not allowed"},
           {"http://100.64.0.1/", "address 100.64.0.1 not allowed"},
           {"http://[::ffff:192.168.0.1]/", "address 192.168.0.1 not allowed"},
           {"http://169.254.169.254/latest/meta-data/", "address 169.254.169.254 not allowed"},
           {"http://100.128.0.1/", ""},
           {"https://192.0.2.10/docs", ""},
           {"https://public.test/", ""},
           {"https://mixed.test/", "address 10.0.0.7 not allowed"},
           {"https://nowhere.test/", "resolve nowhere.test: lookup nowhere.test: no such host"},
           {"https://empty.test/", "resolve empty.test: no addresses"},
       }) {
    auto u = ParseURL(c.url);
    // Every case must parse as a URL; rejections come from ValidatePublicHTTPURL alone. Its
    // message, or "" on success, is compared whole.
    ASSERT_TRUE(u.ok()) << c.url;
    auto err = ValidatePublicHTTPURL(base::Context::Background(), &*u, tableResolver);
    EXPECT_EQ(err ? err->Message() : "", c.want) << c.url;
  }
  auto err = ValidatePublicHTTPURL(base::Context::Background(), nullptr, tableResolver);
  EXPECT_EQ(err ? err->Message() : "", "nil url");
}

TEST(EnvProxyEndpoints, ReadsTheVariablesAfresh) {
  // An empty value unsets every proxy variable and sets none, so the first call sees no endpoints.
  webtest::ProxyEnv clear("");
  EXPECT_TRUE(EnvProxyEndpoints().empty());
  setenv("HTTPS_PROXY", " http://127.0.0.1:7890 ", 1);
  setenv("https_proxy", "HTTP://127.0.0.1:7890", 1);  // the same endpoint again
  setenv("HTTP_PROXY", "https://Proxy.Corp.example", 1);
  setenv("http_proxy", "127.0.0.1:3128", 1);  // no scheme: no endpoint
  setenv("ALL_PROXY", "socks5h://[::1]", 1);
  setenv("all_proxy", "not a url", 1);
  // The expected list gives the order HTTPS, HTTP, then ALL. Schemes match in any case and values
  // are trimmed. With no port written, https gives 443 and socks5h gives 1080. Host case is kept
  // as written, and the repeated 7890 endpoint appears once.
  std::vector<ProxyEndpoint> want{
      {"127.0.0.1", "7890"}, {"Proxy.Corp.example", "443"}, {"::1", "1080"}};
  EXPECT_EQ(EnvProxyEndpoints(), want);

  struct Case {
    std::string host, port;
    bool proxy;
  };
  // A dial matches when the port is equal and the host equals an endpoint ignoring case and
  // brackets. Localhost also matches any loopback endpoint, so localhost:1080 matches the ::1
  // entry.
  for (const auto& c : std::vector<Case>{
           {"127.0.0.1", "7890", true},
           {"localhost", "7890", true},   // loopback-equivalent
           {"[::1]", "7890", true},       // loopback-equivalent, brackets stripped
           {"127.0.0.1", "7891", false},  // other port
           {"proxy.corp.example", "443", true},
           {"PROXY.CORP.EXAMPLE", "443", true},
           {"10.0.0.1", "443", false},
           {"localhost", "1080", true},
           {"127.0.0.1", "3128", false},
       }) {
    EXPECT_EQ(IsEnvProxyDial(c.host, c.port, want), c.proxy) << c.host << ":" << c.port;
  }
}

}  // namespace
}  // namespace tools
