/*
 * Encodes base64 through a table that maps each 12-bit group to two output characters. Output goes
 * into a caller's buffer, a new string, or is appended slice by slice. Decoding checks the
 * characters and padding itself, then hands the text to OpenSSL's EVP_DecodeBlock and trims the
 * bytes that padding produced.
 */
#include "base/base64.h"

#include <openssl/evp.h>

#include <cstdint>
#include <cstring>

namespace base {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Two output characters for every 12 bits of input: half the lookups of one per character, and
// previews of tens of megabytes go through here.
struct PairTable {
  char pairs[4096][2];
  // Built at compile time; entry i holds the characters for its high and low six bits.
  constexpr PairTable() : pairs() {
    for (int i = 0; i < 4096; i++) {
      pairs[i][0] = kAlphabet[i >> 6];
      pairs[i][1] = kAlphabet[i & 63];
    }
  }
};
constexpr PairTable kPairs;

}  // namespace

// Rounded up to whole groups of three bytes: 4 bytes need 2 groups, 8 characters.
size_t Base64EncodedSize(size_t n) { return 4 * ((n + 2) / 3); }

size_t Base64EncodeTo(char* out, std::string_view data) {
  const auto* in = reinterpret_cast<const unsigned char*>(data.data());
  size_t n = data.size(), i = 0;
  char* o = out;
  for (; i + 3 <= n; i += 3, o += 4) {
    // Three bytes form 24 bits, encoded as two 12-bit lookups.
    uint32_t v = uint32_t{in[i]} << 16 | uint32_t{in[i + 1]} << 8 | in[i + 2];
    std::memcpy(o, kPairs.pairs[v >> 12], 2);
    std::memcpy(o + 2, kPairs.pairs[v & 0xfff], 2);
  }
  if (i < n) {
    // One leftover byte gives two characters and "==", two give three characters and "=".
    uint32_t v = uint32_t{in[i]} << 16 | (i + 1 < n ? uint32_t{in[i + 1]} << 8 : 0);
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = i + 1 < n ? kAlphabet[(v >> 6) & 63] : '=';
    o[3] = '=';
    o += 4;
  }
  return static_cast<size_t>(o - out);
}

std::string Base64Encode(std::string_view data) {
  std::string out(Base64EncodedSize(data.size()), '\0');
  Base64EncodeTo(out.data(), data);
  return out;
}

void Base64Append(std::string& out, std::string_view data) {
  // Through a small buffer that stays in cache rather than a resize that first zeroes the whole
  // destination.
  char buf[16384];
  // 12288 bytes per slice, a multiple of 3, so every slice but the last encodes to exactly 16384
  // characters without padding.
  constexpr size_t kSlice = sizeof buf / 4 * 3;
  out.reserve(out.size() + Base64EncodedSize(data.size()));
  for (size_t at = 0; at < data.size(); at += kSlice) {
    out.append(buf, Base64EncodeTo(buf, data.substr(at, kSlice)));
  }
}

std::optional<std::string> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  if (text.empty()) return std::string();
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '+' || c == '/';
    // An "=" is allowed only in the last two places, and in the second to last only when the last
    // is "=" too: "QQ==" passes, "Q=Q=" does not.
    bool pad = c == '=' && i + 2 >= text.size() && (i + 1 == text.size() || text[i + 1] == '=');
    if (!alpha && !pad) return std::nullopt;
  }
  // Three bytes per four characters is the most EVP_DecodeBlock can write.
  std::string out(3 * text.size() / 4, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts the padding as zero bytes.
  size_t pad = 0;
  if (text.back() == '=') pad++;
  if (text.size() >= 2 && text[text.size() - 2] == '=') pad++;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

}  // namespace base
