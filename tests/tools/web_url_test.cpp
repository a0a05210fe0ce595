#include "tools/web_url.h"

#include <gtest/gtest.h>

namespace tools {
namespace {

TEST(ParseURL, PartsAndHost) {
  struct Case {
    std::string raw, scheme, host, hostname, port, path, query, fragment, opaque;
  };
  for (const auto& c : std::vector<Case>{
           {"HTTP://Example.com:8080/a/b?x=1#frag", "http", "Example.com:8080", "Example.com",
            "8080", "/a/b", "x=1", "frag", ""},
           {"https://[::1]:443/", "https", "[::1]:443", "::1", "443", "/", "", "", ""},
           {"https://[fe80::1]/p", "https", "[fe80::1]", "fe80::1", "", "/p", "", "", ""},
           {"//duckduckgo.com/l/?uddg=x", "", "duckduckgo.com", "duckduckgo.com", "", "/l/",
            "uddg=x", "", ""},
           {"http://user:pw@host/", "http", "host", "host", "", "/", "", "", ""},
           {"http:example.com", "http", "", "", "", "", "", "", "example.com"},
           {"mailto:a@b.example", "mailto", "", "", "", "", "", "", "a@b.example"},
           {"../up?q", "", "", "", "", "../up", "q", "", ""},
           {"http://h:/", "http", "h:", "h", "", "/", "", "", ""},
       }) {
    auto u = ParseURL(c.raw);
    ASSERT_TRUE(u.ok()) << c.raw << ": " << u.error().Message();
    EXPECT_EQ(u->scheme, c.scheme) << c.raw;
    EXPECT_EQ(u->host, c.host) << c.raw;
    EXPECT_EQ(u->Hostname(), c.hostname) << c.raw;
    EXPECT_EQ(u->Port(), c.port) << c.raw;
    EXPECT_EQ(u->path, c.path) << c.raw;
    EXPECT_EQ(u->rawQuery, c.query) << c.raw;
    EXPECT_EQ(u->fragment, c.fragment) << c.raw;
    EXPECT_EQ(u->opaque, c.opaque) << c.raw;
  }
}

TEST(ParseURL, Malformed) {
  struct Case {
    std::string raw, want;
  };
  for (const auto& c : std::vector<Case>{
           {"http://[::1/", "parse \"http://[::1/\": missing ']' in host"},
           {"http://host:port/", "parse \"http://host:port/\": invalid port \":port\" after host"},
           {"http://exa mple.com/",
            "parse \"http://exa mple.com/\": invalid character \" \" in "
            "host name"},
           {"http://x/%zz", "parse \"http://x/%zz\": invalid URL escape \"%zz\""},
           {"http://x/a\nb", "parse \"http://x/a\\nb\": net/url: invalid control character in URL"},
           {":nothing", "parse \":nothing\": missing protocol scheme"},
           {"127.0.0.1:7890",
            "parse \"127.0.0.1:7890\": first path segment in URL cannot contain "
            "colon"},
       }) {
    auto u = ParseURL(c.raw);
    ASSERT_FALSE(u.ok()) << c.raw;
    EXPECT_EQ(u.error().Message(), c.want);
  }
}

TEST(ResolveReference, ReferenceExamples) {
  // The normal and abnormal examples of RFC 3986, section 5.4.
  auto base = ParseURL("http://a/b/c/d;p?q");
  ASSERT_TRUE(base.ok());
  struct Case {
    std::string ref, want;
  };
  for (const auto& c : std::vector<Case>{
           {"g:h", "g:h"},
           {"g", "http://a/b/c/g"},
           {"./g", "http://a/b/c/g"},
           {"g/", "http://a/b/c/g/"},
           {"/g", "http://a/g"},
           {"//g", "http://g"},
           {"?y", "http://a/b/c/d;p?y"},
           {"g?y", "http://a/b/c/g?y"},
           {"#s", "http://a/b/c/d;p?q#s"},
           {"g;x?y#s", "http://a/b/c/g;x?y#s"},
           {"", "http://a/b/c/d;p?q"},
           {".", "http://a/b/c/"},
           {"..", "http://a/b/"},
           {"../g", "http://a/b/g"},
           {"../../g", "http://a/g"},
           {"../../../../g", "http://a/g"},
           {"/./g", "http://a/g"},
           {"g.", "http://a/b/c/g."},
           {"..g", "http://a/b/c/..g"},
           {"./g/.", "http://a/b/c/g/"},
           {"g/../h", "http://a/b/c/h"},
           {"g;x=1/../y", "http://a/b/c/y"},
       }) {
    auto ref = ParseURL(c.ref);
    ASSERT_TRUE(ref.ok()) << c.ref;
    EXPECT_EQ(ResolveReference(*base, *ref).String(), c.want) << c.ref;
  }
}

TEST(WebURLString, EscapesWhatMayNotStandRaw) {
  auto u = ParseURL("https://example.com/a b/ü?q=x y#f g");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->String(), "https://example.com/a%20b/%C3%BC?q=x%20y#f%20g");
  // Valid escapes stay as written.
  EXPECT_EQ(ParseURL("http://x/a%2Bb?c=%2B")->String(), "http://x/a%2Bb?c=%2B");
}

TEST(Query, EscapeUnescapeAndLookup) {
  EXPECT_EQ(QueryEscape("rust async & await"), "rust+async+%26+await");
  EXPECT_EQ(QueryEscape("a-b_c.d~e/f?"), "a-b_c.d~e%2Ff%3F");
  EXPECT_EQ(*QueryUnescape("a+b%26c%2B"), "a b&c+");
  EXPECT_FALSE(QueryUnescape("bad%2").ok());

  EXPECT_EQ(QueryValue("a=1&uddg=https%3A%2F%2Fx.example%2Fa%2Bb&uddg=second", "uddg"),
            "https://x.example/a+b");
  EXPECT_EQ(QueryValue("uddg=&x=1", "uddg"), "");
  EXPECT_EQ(QueryValue("x=1", "uddg"), std::nullopt);
  // A malformed pair is skipped, not fatal.
  EXPECT_EQ(QueryValue("uddg=%zz;x&uddg=ok", "uddg"), "ok");
}

}  // namespace
}  // namespace tools
