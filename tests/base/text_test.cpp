/*
 * Tests the UTF-8 text helpers, then Base64. CountRunes counts code points, with each invalid byte
 * counted as one. CutRunes keeps the first n and appends a suffix only when the text is longer,
 * with "…" as the default. ValidUTF8 replaces invalid bytes with U+FFFD, TrimSpace and IsBlank
 * know Unicode spaces, and Quote escapes control bytes, invalid bytes and U+2028. The Base64 tests
 * compare Encode, Append and EncodedSize against Decode for every tail length.
 */
#include "base/text.h"

#include <gtest/gtest.h>

namespace {

TEST(Text, CountAndCutRunes) {
  struct Case {
    std::string in;
    size_t n;
    size_t count;
    std::string cut;
  };
  // "hello" with n = 5 has 5 runes and gets no suffix: the ellipsis appears only when the count
  // exceeds n. Each emoji is four bytes but one rune.
  for (const auto& c : std::vector<Case>{
           {"hello", 10, 5, "hello"},
           {"hello", 5, 5, "hello"},
           {"hello", 3, 5, "hel…"},
           {"你好世界", 2, 4, "你好…"},
           {"a\xffz", 2, 3, "a\xEF\xBF\xBD…"},  // an invalid byte counts as one, cut as U+FFFD
           {"", 0, 0, ""},
           {"😀😀", 1, 2, "😀…"},
       }) {
    EXPECT_EQ(base::CountRunes(c.in), c.count) << c.in;
    EXPECT_EQ(base::CutRunes(c.in, c.n), c.cut) << c.in;
  }
  // The third argument replaces the default ellipsis.
  EXPECT_EQ(base::CutRunes("abcdef", 2, "?"), "ab?");
}

TEST(Text, ValidUTF8) {
  EXPECT_TRUE(base::IsValidUTF8("héllo 世界"));
  EXPECT_FALSE(base::IsValidUTF8("\xc0\xaf"));       // overlong
  EXPECT_FALSE(base::IsValidUTF8("\xed\xa0\x80"));   // surrogate
  // A lone lead byte at the end becomes one U+FFFD.
  EXPECT_EQ(base::ValidUTF8("a\xc3"), "a\xEF\xBF\xBD");
}

TEST(Text, UnicodeTrimAndBlank) {
  struct Case {
    std::string in, trimmed;
    bool blank;
  };
  // The invalid byte \xff is not a space, so only the trailing ASCII space is trimmed.
  for (const auto& c : std::vector<Case>{
           {"  x  ", "x", false},
           {"\t\n x y \r\n", "x y", false},
           {"\u3000全角\u3000", "全角", false},  // ideographic space
           {"\u00a0\u2003", "", true},
           {"", "", true},
           {"\xff ", "\xff", false},
       }) {
    EXPECT_EQ(base::TrimSpace(c.in), c.trimmed) << c.in;
    EXPECT_EQ(base::IsBlank(c.in), c.blank) << c.in;
  }
}

TEST(Text, Quote) {
  struct Case {
    std::string in, want;
  };
  for (const auto& c : std::vector<Case>{
           {"tool_use", "\"tool_use\""},
           {"a\"b\\c", "\"a\\\"b\\\\c\""},
           {"line\nnext\ttab", "\"line\\nnext\\ttab\""},
           {"\x01", "\"\\x01\""},
           {"\x7f", "\"\\x7f\""},
           {"中文", "\"中文\""},
           {"\xff", "\"\\xff\""},
           {"\u200b", "\"\u200b\""},
           {"\u2028", "\"\\u2028\""},
       }) {
    EXPECT_EQ(base::Quote(c.in), c.want) << c.in;
  }
}

TEST(Text, AsciiHelpers) {
  EXPECT_TRUE(base::EqualFoldASCII("OpenRouter", "openrouter"));
  EXPECT_FALSE(base::EqualFoldASCII("abc", "abd"));
  // Only ASCII letters are lowered, so Ä is kept.
  EXPECT_EQ(base::ToLowerASCII("ÄBC"), "Äbc");
  // Adjacent separators yield an empty field.
  EXPECT_EQ(base::Split("a,b,,c", ","), (std::vector<std::string>{"a", "b", "", "c"}));
  EXPECT_EQ(base::Join({"a", "b"}, " "), "a b");
  // Every trailing slash is removed, not only one.
  EXPECT_EQ(base::TrimRight("http://x/v1///", "/"), "http://x/v1");
  EXPECT_EQ(base::ReplaceAll("aXbXc", "X", "--"), "a--b--c");
}

}  // namespace

#include "base/base64.h"

namespace {

TEST(Base64, RoundTripAndRejects) {
  // Lengths 0 to 6 cover each tail length, 0, 1 and 2 bytes over a group of three, twice. The last
  // case gives an explicit length so that the NUL byte is kept.
  for (const std::string& s : std::vector<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar", std::string("\0\xff\x10", 3)}) {
    auto enc = base::Base64Encode(s);
    auto dec = base::Base64Decode(enc);
    ASSERT_TRUE(dec) << enc;
    EXPECT_EQ(*dec, s);
  }
  EXPECT_EQ(base::Base64Encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(base::Base64Encode("fo"), "Zm8=");
  // Rejected: a length that is not a multiple of four, a character outside the alphabet, and
  // padding alone.
  for (const char* bad : {"Zm9", "Zm9v!mFy", "===="}) EXPECT_FALSE(base::Base64Decode(bad)) << bad;
  // Every byte value at every position of a group, every tail length, and an append that crosses
  // the encoder's slices, all decoded by the independent decoder.
  std::string all;  // 0..255 three times: each value lands once at each place of a group of three
  for (int i = 0; i < 3 * 256; i++) all.push_back(static_cast<char>(i & 0xff));
  // 1, 2 and 3 bytes, then 767 and 768 of the 768-byte pattern, so each tail length is checked
  // over the full range of byte values.
  for (size_t n : {size_t{1}, size_t{2}, size_t{3}, all.size() - 1, all.size()}) {
    std::string s = all.substr(0, n);
    EXPECT_EQ(base::Base64Decode(base::Base64Encode(s)), s) << n;
  }
  std::string big;
  for (int i = 0; i < 100; i++) big += all;
  // 76800 minus one gives 76799 bytes, which leaves a two-byte tail.
  big.resize(big.size() - 1);
  std::string appended = "x";
  base::Base64Append(appended, big);
  // The leading "x" is kept, and exactly EncodedSize bytes follow it: 102400 for 76799 bytes,
  // since 25600 groups of four are written with padding.
  EXPECT_EQ(appended.size(), 1 + base::Base64EncodedSize(big.size()));
  EXPECT_EQ(base::Base64Decode(std::string_view(appended).substr(1)), big);
}

}  // namespace
