/*
 * Checks sealing and opening of secrets under a per-user key file kept in the state folder.
 * SealSecret creates the key on first use, as a 32-byte file with mode 0600 inside a folder with
 * mode 0700. OpenSecret only uses a key that already exists, so whether a key is there depends on
 * which call comes first. Each test points XDG_STATE_HOME and HOME into its own temporary tree
 * through ScopedEnv. That lets the tests move the key, damage it and race first uses without
 * touching the real account.
 */
#include "platform/secret_box.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "fixtures/scoped_env.h"
#include "fixtures/temp_tree.h"

namespace platform {
namespace {

class SecretBoxTest : public ::testing::Test {
 protected:
  // Pointing both variables into the tree keeps every key the tests make inside it. keyDir and
  // keyPath name where that key is expected.
  void SetUp() override {
    env_.Set("XDG_STATE_HOME", tree_ / "state");
    env_.Set("HOME", tree_ / "home");
  }
  std::string keyDir() const { return tree_ / "state/tvk"; }
  std::string keyPath() const { return tree_ / "state/tvk/secret.key"; }
  // lstat reports a link as the link itself rather than its target, and the mask keeps only the
  // permission and special bits.
  mode_t modeOf(const std::string& p) const {
    struct stat st {};
    EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }

  fixtures::TempTree tree_;
  fixtures::ScopedEnv env_;
};

TEST_F(SecretBoxTest, KeyPathFollowsTheStateFolder) {
  EXPECT_EQ(*SecretKeyPath(), keyPath());
  // A relative XDG_STATE_HOME is not a state folder: the home folder's default is used.
  env_.Set("XDG_STATE_HOME", "relative/state");
  EXPECT_EQ(*SecretKeyPath(), tree_ / "home/.local/state/tvk/secret.key");
  env_.Unset("XDG_STATE_HOME");
  EXPECT_EQ(*SecretKeyPath(), tree_ / "home/.local/state/tvk/secret.key");
}

TEST_F(SecretBoxTest, SealsAndOpens) {
  std::string binary("a\0b\xff\xfe", 5);
  for (const std::string& plain : {std::string(), std::string("sk-live-1234567890"),
                                   std::string("密钥 🔑"), binary, std::string(100000, 'x')}) {
    auto sealed = SealSecret(plain);
    ASSERT_TRUE(sealed.ok()) << sealed.error().Message();
    // The sealed form is one leading byte, a 12-byte nonce, a ciphertext as long as the plaintext,
    // and a 16-byte tag. The empty string therefore seals to 29 bytes.
    EXPECT_EQ(sealed->size(), 1 + 12 + plain.size() + 16);
    // A very short plaintext could turn up in the sealed bytes by chance, so only longer ones are
    // searched for.
    if (plain.size() > 4) {
      EXPECT_EQ(sealed->find(plain), std::string::npos);
    }
    auto opened = OpenSecret(*sealed);
    ASSERT_TRUE(opened.ok()) << opened.error().Message();
    EXPECT_EQ(*opened, plain);
  }
  // A fresh nonce every time: the same text never seals to the same bytes.
  EXPECT_NE(*SealSecret("same"), *SealSecret("same"));
  // The key was made once, for this user only.
  EXPECT_EQ(modeOf(keyDir()), 0700u);
  EXPECT_EQ(modeOf(keyPath()), 0600u);
  EXPECT_EQ(std::filesystem::file_size(keyPath()), 32u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(keyDir()),
                          std::filesystem::directory_iterator()),
            1);
}

TEST_F(SecretBoxTest, RefusesDamagedOrForeignBlobs) {
  std::string sealed = *SealSecret("sk-the-real-key");
  struct Case {
    std::string name;
    std::function<void(std::string&)> damage;
  };
  // With one leading byte and 12 nonce bytes, index 3 falls in the nonce, index 14 in the
  // ciphertext and the last byte in the tag. Each flipped bit, like each change of length, must be
  // reported as damage.
  for (const auto& c : std::vector<Case>{
           {"nonce", [](std::string& s) { s[3] ^= 1; }},
           {"ciphertext", [](std::string& s) { s[14] ^= 1; }},
           {"tag", [](std::string& s) { s.back() ^= 1; }},
           {"cut short", [](std::string& s) { s.resize(s.size() - 1); }},
           {"appended", [](std::string& s) { s.push_back('x'); }},
       }) {
    std::string bad = sealed;
    c.damage(bad);
    auto r = OpenSecret(bad);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_NE(r.error().Message().find("another key or has been damaged"), std::string::npos)
        << c.name << ": " << r.error().Message();
  }
  // Input that is not a seal at all gets its own message. Even the 40-byte case, longer than the
  // 29-byte minimum, is refused this way rather than as damage.
  for (const std::string& junk : {std::string(), std::string("short"), std::string(40, '\x02')}) {
    auto r = OpenSecret(junk);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), "open secret: not a sealed secret of this program");
  }
}

TEST_F(SecretBoxTest, AnotherUsersKeyCannotOpen) {
  std::string sealed = *SealSecret("sk-mine");
  // Another account (or machine) has a key of its own.
  env_.Set("XDG_STATE_HOME", tree_ / "other-state");
  // Sealing under the new folder creates a second key there, so the first seal now meets a
  // different key.
  ASSERT_TRUE(SealSecret("theirs").ok());
  auto r = OpenSecret(sealed);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Message().find("protected with another key"), std::string::npos);
}

TEST_F(SecretBoxTest, OpeningNeverCreatesAKey) {
  std::string sealed = *SealSecret("x");
  env_.Set("XDG_STATE_HOME", tree_ / "empty-state");
  // Opening where no key exists fails, and the folder is still left without a key file.
  auto r = OpenSecret(sealed);
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(tree_.Exists("empty-state/tvk/secret.key"));
}

TEST_F(SecretBoxTest, RefusesUnsafeKeyFiles) {
  namespace fs = std::filesystem;
  struct Case {
    std::string name;
    std::function<void(const std::string& dir, const std::string& key)> setup;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"key readable by others", [](auto&, auto& key) { chmod(key.c_str(), 0644); },
       "is open to other users (mode 0644); expected 0600"},
      {"folder open to others", [](auto& dir, auto&) { chmod(dir.c_str(), 0755); },
       "is open to other users (mode 0755); expected 0700"},
      {"key cut short", [](auto&, auto& key) { fs::resize_file(key, 31); },
       "is damaged (31 bytes; expected 32)"},
      {"key is a link",
       [](auto& dir, auto& key) {
         fs::rename(key, dir + "/real.key");
         fs::create_symlink(dir + "/real.key", key);
       },
       "is a symbolic link"},
      {"key is a folder",
       [](auto&, auto& key) {
         fs::remove(key);
         fs::create_directory(key);
       },
       "is not a regular file"},
      {"folder is a link",
       [](auto& dir, auto&) {
         fs::rename(dir, dir + "-real");
         fs::create_directory_symlink(dir + "-real", dir);
       },
       "is not a folder"},
  };
  // Each case gets a fresh tree, so one broken key cannot affect the next. The first seal creates
  // the key before the setup step damages it.
  for (const auto& c : cases) {
    fixtures::TempTree fresh;
    env_.Set("XDG_STATE_HOME", fresh / "state");
    const std::string dir = fresh / "state/tvk";
    const std::string key = dir + "/secret.key";
    std::string sealed = *SealSecret("sk-secret-value");
    std::string before = fs::is_regular_file(key) ? fresh.Read("state/tvk/secret.key") : "";
    c.setup(dir, key);
    // Sealing and opening must both refuse the damaged key with this case's reason, and neither
    // error may repeat the secret text.
    for (auto r : {SealSecret("sk-secret-value"), OpenSecret(sealed)}) {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_NE(r.error().Message().find(c.want), std::string::npos)
          << c.name << ": " << r.error().Message();
      EXPECT_EQ(r.error().Message().find("sk-secret-value"), std::string::npos);
    }
    // A refused key is never replaced by a new one: secrets sealed under it would be lost.
    if (c.name == "key readable by others") {
      EXPECT_EQ(fresh.Read("state/tvk/secret.key"), before);
    }
  }
}

TEST_F(SecretBoxTest, RefusesAKeyOfAnotherOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hand the key to another user";
  ASSERT_TRUE(SealSecret("x").ok());
  // The key is handed back to root before the folder changes owner, so the second failure comes
  // from the folder alone.
  ASSERT_EQ(chown(keyPath().c_str(), 4242, 4242), 0);
  auto r = SealSecret("x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "secret key " + keyPath() + " belongs to another user");
  ASSERT_EQ(chown(keyPath().c_str(), 0, 0), 0);
  ASSERT_EQ(chown(keyDir().c_str(), 4242, 4242), 0);
  r = SealSecret("x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "secret key folder " + keyDir() + " belongs to another user");
}

TEST_F(SecretBoxTest, RacingFirstUsesAgreeOnOneKey) {
  // Many first uses at once: each links its own fresh key into place, one wins, and every sealed
  // value must open with the key that stayed.
  for (int round = 0; round < 5; round++) {
    fixtures::TempTree fresh;
    env_.Set("XDG_STATE_HOME", fresh / "state");
    std::vector<std::string> sealed(8);
    std::vector<std::thread> threads;
    // Eight threads race on one fresh state folder. A failed seal leaves its slot empty, and the
    // check below turns that into a test failure.
    for (size_t i = 0; i < sealed.size(); i++) {
      threads.emplace_back([&, i] {
        auto r = SealSecret("value " + std::to_string(i));
        if (r.ok()) sealed[i] = *r;
      });
    }
    for (auto& t : threads) t.join();
    for (size_t i = 0; i < sealed.size(); i++) {
      ASSERT_FALSE(sealed[i].empty()) << i;
      auto opened = OpenSecret(sealed[i]);
      ASSERT_TRUE(opened.ok()) << opened.error().Message();
      EXPECT_EQ(*opened, "value " + std::to_string(i));
    }
    // No temporary key is left behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(fresh / "state/tvk"),
                            std::filesystem::directory_iterator()),
              1);
  }
}

TEST_F(SecretBoxTest, RacingProcessesAgreeOnOneKey) {
  std::vector<pid_t> kids;
  for (int i = 0; i < 4; i++) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // Each child seals once and reports the result through its exit code. _exit ends the child
    // without running the parent's test teardown.
    if (pid == 0) _exit(SealSecret("child").ok() ? 0 : 1);
    kids.push_back(pid);
  }
  std::string mine = *SealSecret("parent");
  for (pid_t pid : kids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // The parent's seal was made while the children raced, and it must open with whichever key
  // stayed.
  EXPECT_EQ(*OpenSecret(mine), "parent");
}

}  // namespace
}  // namespace platform
