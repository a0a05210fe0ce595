/*
 * Tests the two kinds of login that Auth accepts. The first is a random token of 64 hex digits,
 * accepted any number of times and at any clock reading. The second is a 32-character code from
 * NewCode, accepted once, only within its lifetime, and only while no newer code has been issued.
 * FakeClock lets each test move time by hand.
 */
#include "shell/auth.h"

#include <gtest/gtest.h>

#include <chrono>

namespace shell {
namespace {

using namespace std::chrono_literals;

// fn hands Auth a lambda capturing this, so bumping now later moves Auth's clock; the FakeClock
// must therefore outlive the Auth it feeds.
struct FakeClock {
  Auth::Clock::time_point now = Auth::Clock::time_point() + 1h;
  auto fn() {
    return [this] { return now; };
  }
};

TEST(Auth, SecretIs32RandomBytesInHex) {
  Auth a, b;
  EXPECT_EQ(a.Token().size(), 64u);
  EXPECT_EQ(a.Token().find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a.Token(), b.Token());
}

TEST(Auth, CodeIsSingleUseAndExpires) {
  FakeClock clock;
  Auth auth(60s, clock.fn());
  EXPECT_FALSE(auth.Accept(""));  // no code issued yet

  std::string code = auth.NewCode();
  EXPECT_EQ(code.size(), 32u);
  EXPECT_FALSE(auth.Accept(code.substr(1)));
  EXPECT_FALSE(auth.Accept(code + "0"));
  EXPECT_TRUE(auth.Accept(code));
  EXPECT_FALSE(auth.Accept(code)) << "a used code works again";

  code = auth.NewCode();
  clock.now += 59s;
  EXPECT_TRUE(auth.Accept(code));

  code = auth.NewCode();
  // Exactly the 60 s lifetime after issue already counts as expired, while the 59 s above was
  // still inside it.
  clock.now += 60s;
  EXPECT_FALSE(auth.Accept(code)) << "an expired code works";

  std::string old = auth.NewCode();
  std::string fresh = auth.NewCode();
  EXPECT_FALSE(auth.Accept(old)) << "a replaced code works";
  EXPECT_TRUE(auth.Accept(fresh));
}

TEST(Auth, SecretWorksAnyNumberOfTimesAndNeverExpires) {
  FakeClock clock;
  Auth auth(60s, clock.fn());
  clock.now += 24h;
  EXPECT_TRUE(auth.Accept(auth.Token()));
  EXPECT_TRUE(auth.Accept(auth.Token()));
  std::string wrong = auth.Token();
  wrong.back() = wrong.back() == 'a' ? 'b' : 'a';
  EXPECT_FALSE(auth.Accept(wrong));
}

TEST(Auth, ConstantTimeEqual) {
  EXPECT_TRUE(Auth::ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(Auth::ConstantTimeEqual("abc", "abd"));
  EXPECT_FALSE(Auth::ConstantTimeEqual("abc", "ab"));
  EXPECT_FALSE(Auth::ConstantTimeEqual("", ""));  // an empty secret never matches
}

}  // namespace
}  // namespace shell
