/*
 * Wraps OS and OpenSSL randomness and hashing behind string-returning helpers, reporting a
 * random-source failure as an exception rather than a status.
 */
#include "base/ids.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <uuid/uuid.h>

#include <stdexcept>

namespace base {

std::string NewUUID() {
  uuid_t u;
  uuid_generate_random(u);
  // 36 characters of text plus the terminator uuid_unparse_lower writes after them.
  char buf[37];
  uuid_unparse_lower(u, buf);
  return std::string(buf, 36);
}

std::string SHA256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  // SHA-256 gives len 32, so the result is always 64 hex characters.
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; i++) {
    out.push_back(hex[md[i] >> 4]);
    out.push_back(hex[md[i] & 15]);
  }
  return out;
}

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  // Zero bytes skips the call; RAND_bytes takes an int length.
  if (n && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    throw std::runtime_error("random source failed");
  }
  return out;
}

}  // namespace base
