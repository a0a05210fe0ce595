/*
 * Seals small secrets with AES-256-GCM under a per-user 32-byte key kept in a file at
 * SecretKeyPath. loadKey is the only route to the key: it checks the folder, then reads and
 * validates the file, and only when sealing does it create the folder chain and a fresh key if the
 * file is absent. SealSecret writes the version byte, nonce, ciphertext and tag into one buffer.
 * OpenSecret checks the version and length before it touches the key file. The key exists only
 * inside SecretKey, whose bytes are wiped when it is destroyed and when it is moved from.
 */
#include "platform/secret_box.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "platform/confined_dir.h"
#include "platform/os_error.h"

namespace platform {

namespace {

constexpr size_t kKeySize = 32;
// Twelve bytes is GCM's default IV length, so no IV-length control call is needed before init.
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr unsigned char kFormatVersion = 1;
// Bound into every tag, so a blob made for some other purpose with the same key never opens here.
constexpr std::string_view kAssociatedData = "tvk secret v1";

// The key, wiped from memory when it goes.
struct SecretKey {
  std::array<unsigned char, kKeySize> bytes{};
  SecretKey() = default;
  SecretKey(const SecretKey&) = delete;
  SecretKey& operator=(const SecretKey&) = delete;
  // The source is wiped after copying, so returning a key through Result leaves a single live copy
  // of the bytes.
  SecretKey(SecretKey&& o) noexcept : bytes(o.bytes) { OPENSSL_cleanse(o.bytes.data(), kKeySize); }
  ~SecretKey() { OPENSSL_cleanse(bytes.data(), kKeySize); }
};

std::string octal(mode_t mode) {
  char buf[8];
  // Keeps the permission and special bits only, so a folder whose st_mode is 040755 prints as
  // "0755".
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

bool isAbsolute(const char* p) { return p && p[0] == '/'; }

base::Result<std::string> homeDir() {
  // HOME counts only when absolute; otherwise the password database entry for the effective user
  // is used.
  if (const char* h = std::getenv("HOME"); isAbsolute(h)) return std::string(h);
  std::vector<char> buf(16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found &&
      isAbsolute(found->pw_dir)) {
    return std::string(found->pw_dir);
  }
  return base::Error("secret key: cannot find the home folder (HOME is not set)");
}

// Creates every missing folder of path, each one 0700.
base::Status makeFolders(const std::string& path) {
  // Stops at each '/' after the first character and at the end, so "/a/b" tries "/a" and then
  // "/a/b". Folders that already exist are accepted here, and checkFolder judges the last one.
  for (size_t pos = 1; pos <= path.size(); pos++) {
    if (pos != path.size() && path[pos] != '/') continue;
    std::string part = path.substr(0, pos);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      return OSError("create secret key folder", part, errno);
    }
  }
  return std::nullopt;
}

// The key's folder must be a real folder of this user that nobody else can enter: whoever can
// write in it can put a key of their choosing in place.
base::Status checkFolder(const std::string& dir) {
  struct stat st;
  // lstat does not follow links, so a symbolic link in place of the folder fails the S_ISDIR test.
  if (lstat(dir.c_str(), &st) != 0) return OSError("secret key folder", dir, errno);
  if (!S_ISDIR(st.st_mode)) return base::Error("secret key folder " + dir + " is not a folder");
  if (st.st_uid != geteuid()) {
    return base::Error("secret key folder " + dir + " belongs to another user");
  }
  if ((st.st_mode & 077) != 0) {
    return base::Error("secret key folder " + dir + " is open to other users (mode " +
                       octal(st.st_mode) + "); expected 0700");
  }
  return std::nullopt;
}

base::Status syncFolder(const std::string& dir) {
  UniqueFd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return OSError("open", dir, errno);
  if (fsync(fd.get()) != 0) return OSError("sync", dir, errno);
  return std::nullopt;
}

// Reads the key file; ENOENT stays reachable through the error for the caller that may create it.
base::Result<SecretKey> readKey(const std::string& path) {
  // O_NOFOLLOW turns a link at the last component into ELOOP, and O_NONBLOCK keeps open from
  // hanging on a FIFO, which S_ISREG then rejects. The checks below use fstat on this descriptor,
  // so they describe the file that is actually read.
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    if (errno == ELOOP) return base::Error("secret key " + path + " is a symbolic link");
    return OSError("open secret key", path, errno);
  }
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return OSError("stat secret key", path, errno);
  if (!S_ISREG(st.st_mode)) return base::Error("secret key " + path + " is not a regular file");
  if (st.st_uid != geteuid()) return base::Error("secret key " + path + " belongs to another user");
  if ((st.st_mode & 077) != 0) {
    return base::Error("secret key " + path + " is open to other users (mode " + octal(st.st_mode) +
                       "); expected 0600");
  }
  // Any size but exactly 32 bytes is refused before reading, so a truncated or padded key is never
  // used.
  if (st.st_size != static_cast<off_t>(kKeySize)) {
    return base::Error("secret key " + path + " is damaged (" + std::to_string(st.st_size) +
                       " bytes; expected " + std::to_string(kKeySize) + ")");
  }
  SecretKey key;
  size_t got = 0;
  while (got < kKeySize) {
    ssize_t n = read(fd.get(), key.bytes.data() + got, kKeySize - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return OSError("read secret key", path, errno);
    // End of file before 32 bytes means the file shrank after fstat.
    if (n == 0) return base::Error("secret key " + path + " is damaged (shorter than it says)");
    got += static_cast<size_t>(n);
  }
  return key;
}

// Writes a fresh key beside path and links it into place. link() never replaces an existing file,
// so when two processes race, exactly one key wins and both go on to read that one.
base::Status createKey(const std::string& dir, const std::string& path) {
  SecretKey key;
  if (RAND_bytes(key.bytes.data(), static_cast<int>(kKeySize)) != 1) {
    return base::Error("secret key: random source failed");
  }
  // The temporary name sits in the key's own folder, so link() below stays on one filesystem.
  std::string tmp = dir + "/.secret.key.XXXXXX";
  UniqueFd fd(mkostemp(tmp.data(), O_CLOEXEC));
  if (!fd) return OSError("create secret key", dir, errno);
  // Removes the temporary name on every return. After a successful link the key remains reachable
  // under path.
  struct Unlink {
    const std::string& p;
    ~Unlink() { unlink(p.c_str()); }
  } removeTmp{tmp};
  if (fchmod(fd.get(), 0600) != 0) return OSError("chmod secret key", tmp, errno);
  size_t put = 0;
  while (put < kKeySize) {
    ssize_t n = write(fd.get(), key.bytes.data() + put, kKeySize - put);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return OSError("write secret key", tmp, n < 0 ? errno : EIO);
    put += static_cast<size_t>(n);
  }
  // Syncing before linking means the final name never points at a partly written key after a
  // crash; syncFolder then makes the new entry durable.
  if (fsync(fd.get()) != 0) return OSError("sync secret key", tmp, errno);
  fd.reset();
  if (link(tmp.c_str(), path.c_str()) != 0) {
    if (errno == EEXIST) return std::nullopt;  // another process was first; its key counts
    return OSError("link secret key", path, errno);
  }
  return syncFolder(dir);
}

base::Result<SecretKey> loadKey(bool create) {
  TRY(std::string path, SecretKeyPath());
  // Everything before the last slash; SecretKeyPath always ends in "/tvk/secret.key", so a slash
  // is present.
  std::string dir = path.substr(0, path.rfind('/'));
  if (create) TRY_VOID(makeFolders(dir));
  TRY_VOID(checkFolder(dir));
  auto key = readKey(path);
  // Only a missing file leads to creation. A bad mode, owner or size is returned as an error and
  // never replaced by a new key.
  if (key.ok() || !create || ErrnoOf(key.error()) != ENOENT) return key;
  TRY_VOID(createKey(dir, path));
  // Reads the file again, so the key used is the one on disk, including when another process's
  // link won the race.
  return readKey(path);
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

const unsigned char* bytesOf(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

base::Result<std::string> SecretKeyPath() {
  if (const char* state = std::getenv("XDG_STATE_HOME"); isAbsolute(state)) {
    return std::string(state) + "/tvk/secret.key";
  }
  TRY(std::string home, homeDir());
  return home + "/.local/state/tvk/secret.key";
}

base::Result<std::string> SealSecret(std::string_view plain) {
  TRY(SecretKey key, loadKey(true));
  // For a 5-byte plain the result is 1 + 12 + 5 + 16 = 34 bytes.
  std::string out(1 + kNonceSize + plain.size() + kTagSize, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  o[0] = kFormatVersion;
  unsigned char* nonce = o + 1;
  unsigned char* cipher = nonce + kNonceSize;
  if (RAND_bytes(nonce, static_cast<int>(kNonceSize)) != 1) {
    return base::Error("seal secret: random source failed");
  }
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  int fin = 0;
  // The associated data goes in with a null output buffer before the plaintext. GCM's final step
  // emits no bytes, so the tag lands right after the ciphertext at cipher + plain.size().
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytesOf(kAssociatedData),
                        static_cast<int>(kAssociatedData.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), cipher, &len, bytesOf(plain), static_cast<int>(plain.size())) !=
          1 ||
      EVP_EncryptFinal_ex(ctx.get(), cipher + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          cipher + plain.size()) != 1) {
    return base::Error("seal secret: encryption failed");
  }
  return out;
}

base::Result<std::string> OpenSecret(std::string_view sealed) {
  // The shortest valid input is 29 bytes, from an empty plain. The check comes first, so malformed
  // input never loads the key.
  if (sealed.size() < 1 + kNonceSize + kTagSize ||
      static_cast<unsigned char>(sealed[0]) != kFormatVersion) {
    return base::Error("open secret: not a sealed secret of this program");
  }
  // Without create, a missing key file comes back as its open error, and no key is made.
  TRY(SecretKey key, loadKey(false));
  const unsigned char* nonce = bytesOf(sealed) + 1;
  const unsigned char* cipher = nonce + kNonceSize;
  const size_t cipherLen = sealed.size() - 1 - kNonceSize - kTagSize;
  std::string out(cipherLen, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  int fin = 0;
  // The tag buffer is const in meaning; OpenSSL's setter just takes a plain pointer.
  std::array<unsigned char, kTagSize> tag{};
  // The tag is the last 16 bytes of sealed, copied into a mutable buffer for the setter.
  std::copy(cipher + cipherLen, cipher + cipherLen + kTagSize, tag.begin());
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), nonce) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytesOf(kAssociatedData),
                        static_cast<int>(kAssociatedData.size())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), o, &len, cipher, static_cast<int>(cipherLen)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                          tag.data()) != 1) {
    return base::Error("open secret: decryption failed");
  }
  // The tag is verified only here. The plaintext already written into out is wiped before
  // returning, so unauthenticated bytes are not left in freed memory.
  if (EVP_DecryptFinal_ex(ctx.get(), o + len, &fin) != 1) {
    OPENSSL_cleanse(out.data(), out.size());
    return base::Error("open secret: it was protected with another key or has been damaged");
  }
  return out;
}

}  // namespace platform
