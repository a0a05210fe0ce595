/*
 * Checks the duration formatter, RFC 3339 parsing and formatting, and the UUID, digest and
 * random-byte helpers by comparing their output with fixed expected values.
 */
#include "base/timeutil.h"

#include <gtest/gtest.h>

#include "base/ids.h"

using namespace std::chrono_literals;

namespace {

TEST(Duration, Format) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string want;
  };
  // Whole units nest down from hours, so 1h + 2min + 3.5s reads 1h2m3.5s; once a larger unit
  // appears, a zero smaller part is still written (2m0s, 1h0m0s), while zero alone is just 0s.
  for (const auto& c : std::vector<Case>{
           {0ns, "0s"},
           {1ns, "1ns"},
           {1500ns, "1.5µs"},
           {250ms, "250ms"},
           {1500ms, "1.5s"},
           {2min, "2m0s"},
           {90s, "1m30s"},
           {1h, "1h0m0s"},
           {1h + 2min + 3500ms, "1h2m3.5s"},
           {-2s, "-2s"},
       }) {
    EXPECT_EQ(base::FormatDuration(c.d), c.want);
  }
}

TEST(RFC3339, FormatAndParse) {
  struct Case {
    std::string in;
    std::string canonical;  // UTC form after a round trip
  };
  // Offsets are folded into UTC: +02:00 moves 13:52 back to 11:52, and -01:30 carries 23:00 past
  // midnight into the next year; trailing zeros in a fraction are dropped.
  for (const auto& c : std::vector<Case>{
           {"2026-12-15T11:52:11Z", "2026-12-15T11:52:11Z"},
           {"2026-12-15T11:52:11.500Z", "2026-12-15T11:52:11.5Z"},
           {"2026-12-15T11:52:11.123456789Z", "2026-12-15T11:52:11.123456789Z"},
           {"2026-12-15T13:52:11+02:00", "2026-12-15T11:52:11Z"},
           {"1999-12-31T23:00:00-01:30", "2000-01-01T00:30:00Z"},
       }) {
    auto t = base::ParseRFC3339(c.in);
    ASSERT_TRUE(t) << c.in;
    EXPECT_EQ(base::FormatRFC3339(*t), c.canonical);
  }
  // A date alone, a time with no zone, month 13, an empty fraction and text after the zone must
  // all be rejected.
  for (const char* bad : {"", "2026-12-15", "2026-12-15T11:52:11", "2026-13-01T00:00:00Z", "2026-12-15T11:52:11.Z",
                          "2026-12-15T11:52:11Zjunk"}) {
    EXPECT_FALSE(base::ParseRFC3339(bad)) << bad;
  }
}

TEST(Ids, UUIDAndDigest) {
  auto a = base::NewUUID(), b = base::NewUUID();
  EXPECT_EQ(a.size(), 36u);
  EXPECT_NE(a, b);
  // In the 8-4-4-4-12 layout, index 14 is the version digit and index 19 the variant digit, which
  // must be one of 8, 9, a or b.
  EXPECT_EQ(a[14], '4');  // version 4
  EXPECT_NE(std::string("89ab").find(a[19]), std::string::npos);
  EXPECT_EQ(base::SHA256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(base::RandomBytes(32).size(), 32u);
}

}  // namespace
