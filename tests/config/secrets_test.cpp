/*
 * Checks that secrets round-trip through protection, both as single strings and across every API
 * key field of a Config. Protected text is the "dpapi:v1:" marker followed by base64, and
 * unprotecting passes unmarked text through unchanged. Errors are prefixed by the failing stage
 * and, for a profile key, by the profile name; they never include the key itself. SetUp points
 * XDG_STATE_HOME into a temporary tree, so the key folder is created under tree_/state.
 */
#include "config/secrets.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "fixtures/scoped_env.h"
#include "fixtures/temp_tree.h"

namespace config {
namespace {

class SecretsTest : public ::testing::Test {
 protected:
  // State is redirected before any protect call, so the "state/tvk" folder whose mode is changed
  // later lives in the temporary tree.
  void SetUp() override { env_.Set("XDG_STATE_HOME", tree_ / "state"); }
  fixtures::TempTree tree_;
  fixtures::ScopedEnv env_;
};

TEST_F(SecretsTest, StoredForms) {
  auto stored = protectSecret("sk-plain-key");
  ASSERT_TRUE(stored.ok()) << stored.error().Message();
  EXPECT_TRUE(stored->starts_with("dpapi:v1:")) << *stored;
  EXPECT_EQ(stored->find("sk-plain-key"), std::string::npos);
  EXPECT_EQ(*unprotectSecret(*stored), "sk-plain-key");

  struct Case {
    std::string in, protectedForm, unprotectedForm;
  };
  for (const auto& c : std::vector<Case>{
           {"", "", ""},
           // Never protected twice.
           {*stored, *stored, "sk-plain-key"},
           // The marker alone is the empty text; no key is needed for it.
           {"dpapi:v1:", "dpapi:v1:", ""},
           // A plain key typed into the file by hand.
           {"sk-typed-by-hand", "", "sk-typed-by-hand"},
           {"dpapi:v1", "", "dpapi:v1"},
       }) {
    // For plain inputs protectedForm is left empty because the sealed output is not compared by
    // value; only empty, already-marked or marker-only inputs are checked this way.
    if (!c.protectedForm.empty() || c.in.empty()) {
      EXPECT_EQ(*protectSecret(c.in), c.protectedForm);
    }
    // Unmarked text, including "dpapi:v1" without its trailing colon, is returned as it is.
    EXPECT_EQ(*unprotectSecret(c.in), c.unprotectedForm) << c.in;
  }
}

TEST_F(SecretsTest, UnreadableStoredForms) {
  // The two failure stages are told apart by prefix: bad base64 fails while decoding, while
  // well-formed base64 that does not open fails while unprotecting.
  auto r = unprotectSecret("dpapi:v1:not base64!");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Message().starts_with("decode stored secret: ")) << r.error().Message();

  // Valid base64 of bytes that were never sealed here.
  r = unprotectSecret("dpapi:v1:AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Message().starts_with("unprotect secret: ")) << r.error().Message();
}

TEST_F(SecretsTest, AllFieldsOfAConfig) {
  Config cfg;
  cfg.LLM.APIKey = "sk-top";
  cfg.LLM.Profiles["openai"] = {"sk-top", "https://api.openai.com/v1"};
  cfg.LLM.Profiles["anthropic"] = {"sk-ant", "https://example.test"};
  cfg.LLM.Profiles["ollama"] = {"", "http://127.0.0.1:11434/v1"};
  Config stored = cfg;
  // encryptSecrets edits the Config in place and returns an error that is empty on success, so a
  // copy keeps the plain original for comparison.
  ASSERT_FALSE(encryptSecrets(stored));
  EXPECT_TRUE(stored.LLM.APIKey.starts_with("dpapi:v1:"));
  EXPECT_TRUE(stored.LLM.Profiles["anthropic"].APIKey.starts_with("dpapi:v1:"));
  EXPECT_EQ(stored.LLM.Profiles["anthropic"].BaseURL, "https://example.test");
  // Empty keys stay empty rather than becoming the bare marker, and BaseURL is left alone.
  EXPECT_EQ(stored.LLM.Profiles["ollama"].APIKey, "");
  ASSERT_FALSE(decryptSecrets(stored));
  EXPECT_EQ(stored, cfg);
}

TEST_F(SecretsTest, FailuresNameTheFieldNeverTheKey) {
  Config cfg;
  cfg.LLM.APIKey = "dpapi:v1:%%%";
  auto err = decryptSecrets(cfg);
  ASSERT_TRUE(err);
  // The top-level key's error has no field prefix, while a profile key's error gets "<name> api
  // key: " in front.
  EXPECT_EQ(err->Message(), "decode stored secret: illegal base64 data");

  cfg.LLM.APIKey = "";
  cfg.LLM.Profiles["anthropic"] = {"dpapi:v1:%%%", ""};
  err = decryptSecrets(cfg);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Message(), "anthropic api key: decode stored secret: illegal base64 data");

  // A key folder others can enter stops protection, and the error does not carry the key.
  Config plain;
  plain.LLM.APIKey = "sk-very-secret";
  // The warm-up call makes the key folder exist before its mode is widened to 0777; after that,
  // protection refuses to run.
  ASSERT_TRUE(protectSecret("warm up").ok());
  chmod((tree_ / "state/tvk").c_str(), 0777);
  err = encryptSecrets(plain);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->Message().starts_with("protect llm api key: protect secret: secret key folder "))
      << err->Message();
  EXPECT_EQ(err->Message().find("sk-very-secret"), std::string::npos);
  plain.LLM.APIKey = "";
  plain.LLM.Profiles["deepseek"] = {"sk-very-secret", ""};
  err = encryptSecrets(plain);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->Message().starts_with("protect deepseek api key: ")) << err->Message();
}

}  // namespace
}  // namespace config
