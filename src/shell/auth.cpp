/*
 * Accepts a presented credential that is either the fixed token made at construction or the latest
 * code from NewCode. A new code replaces the previous one. A code is cleared once used or once
 * found expired, and every comparison goes through CRYPTO_memcmp.
 */
#include "shell/auth.h"

#include <openssl/crypto.h>

#include "base/ids.h"

namespace shell {

namespace {

// Each byte becomes two lowercase digits, high nibble first. So 32 random bytes give a
// 64-character token, and 16 give a 32-character code.
std::string hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

}  // namespace

Auth::Auth(std::chrono::milliseconds codeLifetime, std::function<Clock::time_point()> now)
    : lifetime_(codeLifetime), now_(std::move(now)), token_(hex(base::RandomBytes(32))) {}

std::string Auth::NewCode() {
  std::string code = hex(base::RandomBytes(16));
  std::lock_guard lk(mu_);
  code_ = code;
  expires_ = now_() + lifetime_;
  return code;
}

bool Auth::Accept(std::string_view presented) {
  // The token is read without the lock because only the constructor sets it.
  if (ConstantTimeEqual(presented, token_)) return true;
  std::lock_guard lk(mu_);
  if (code_.empty() || !expires_) return false;
  // An expired code is cleared, so later attempts fail at the empty check.
  if (now_() >= *expires_) {
    code_.clear();
    return false;
  }
  if (!ConstantTimeEqual(presented, code_)) return false;
  code_.clear();  // single use
  return true;
}

bool Auth::ConstantTimeEqual(std::string_view a, std::string_view b) {
  // The lengths are public (both texts have fixed sizes); only the content must not leak.
  if (a.size() != b.size() || a.empty()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace shell
