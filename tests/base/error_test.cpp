/*
 * Tests error values and result propagation. Wrap prefixes a message with "text: " and keeps the
 * wrapped error as its cause, and WrapText replaces the text but keeps the cause. Is matches a
 * sentinel by identity through any depth of wrapping, not by its text. As finds a typed detail
 * through wrapping. TRY and TRY_VOID return early with the error of a failed Result or Status.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace {

// Carries a numeric code that base::As recovers from an error or from any error wrapping it.
struct StatusDetail : base::ErrorDetail {
  int code;
  explicit StatusDetail(int c) : code(c) {}
};

base::Result<int> parsePositive(int v) {
  if (v <= 0) return base::Error("not positive");
  return v;
}

base::Result<int> doubled(int v) {
  // Binds x on success. Otherwise doubled returns parsePositive's error unchanged, "not positive"
  // for -1.
  TRY(int x, parsePositive(v));
  return x * 2;
}

base::Status check(bool fail) {
  if (fail) return base::Error("failed");
  return std::nullopt;
}

base::Result<std::string> chain(bool fail) {
  // A Status holding an error makes chain return it. An empty status, std::nullopt, lets it go on.
  TRY_VOID(check(fail));
  return std::string("ok");
}

TEST(Error, WrapIsAndAs) {
  const base::Error sentinel = base::Error::Sentinel("context canceled");
  // Has the same text as sentinel, but Is must not match it.
  const base::Error other = base::Error::Sentinel("context canceled");  // same text, other identity
  base::Error inner("provider error 503: busy", std::make_shared<StatusDetail>(503));
  struct Case {
    base::Error err;
    std::string text;
    bool isSentinel;
    int code;  // 0: no detail
  };
  for (const auto& c : std::vector<Case>{
           {sentinel, "context canceled", true, 0},
           {base::Wrap("llm chat", sentinel), "llm chat: context canceled", true, 0},
           {base::Wrap("a", base::Wrap("b", sentinel)), "a: b: context canceled", true, 0},
           {other, "context canceled", false, 0},
           {base::Wrap("openai request", inner), "openai request: provider error 503: busy", false, 503},
           {base::WrapText("x (wrapped: busy)", inner), "x (wrapped: busy)", false, 503},
       }) {
    EXPECT_EQ(c.err.Message(), c.text);
    EXPECT_EQ(base::Is(c.err, sentinel), c.isSentinel) << c.text;
    auto* d = base::As<StatusDetail>(c.err);
    EXPECT_EQ(d ? d->code : 0, c.code) << c.text;
  }
  // An empty Status matches no sentinel.
  EXPECT_FALSE(base::Is(base::Status(), sentinel));
  auto cause = base::Wrap("outer", inner).Unwrap();
  ASSERT_TRUE(cause);
  EXPECT_EQ(cause->Message(), inner.Message());
}

TEST(Result, TryPropagates) {
  EXPECT_EQ(*doubled(4), 8);
  auto bad = doubled(-1);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "not positive");
  EXPECT_EQ(*chain(false), "ok");
  EXPECT_EQ(chain(true).error().Message(), "failed");
  EXPECT_FALSE(chain(true).status() == std::nullopt);
}

}  // namespace
