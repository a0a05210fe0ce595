// Who may use the loopback bridge: the holder of the per-run secret, or of the one-time code that
// is exchanged for it once.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace shell {

class Auth {
 public:
  using Clock = std::chrono::steady_clock;

  // The secret is 32 random bytes, written as 64 hexadecimal digits. now: the clock (tests).
  explicit Auth(std::chrono::milliseconds codeLifetime = std::chrono::seconds(60),
                std::function<Clock::time_point()> now = &Clock::now);

  // The per-run secret: handed only to a client that presented a valid code or the secret itself.
  const std::string& Token() const { return token_; }

  // A fresh one-time code (16 random bytes, hexadecimal), valid for the code lifetime from now.
  // The previous code stops working.
  std::string NewCode();

  // True for the current code while it is unused and unexpired (it is used up by this), or for the
  // secret. Comparisons take the same time wherever the texts differ.
  bool Accept(std::string_view presented);

  static bool ConstantTimeEqual(std::string_view a, std::string_view b);

 private:
  const std::chrono::milliseconds lifetime_;
  const std::function<Clock::time_point()> now_;
  const std::string token_;
  std::mutex mu_;
  std::string code_;                          // GUARDED_BY(mu_); empty once used
  std::optional<Clock::time_point> expires_;  // GUARDED_BY(mu_)
};

}  // namespace shell
