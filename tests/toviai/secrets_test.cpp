/*
 * Tests how provider credentials are resolved and stored. ResolveAuth is driven by a table that
 * sets environment variables, an optional stored profile and stream options. Each case expects a
 * key, a base URL and a source label naming where the key came from. Header merging and a missing
 * store are checked separately. SecretStore is checked for copy-in/copy-out behaviour and for how
 * Merge combines an old profile with a new one. EnvGuard clears the provider variables around each
 * case so the host's environment cannot change an outcome.
 */
#include "toviai/secrets.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace toviai {
namespace {

// Clears the provider variables for one test and puts the old values back afterwards.
class EnvGuard {
 public:
  // Saves each value, or its absence, before unsetting it, so the destructor can tell an unset
  // variable from one that was set to an empty string.
  explicit EnvGuard(std::vector<std::string> names) {
    for (auto& n : names) {
      const char* v = std::getenv(n.c_str());
      saved_.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
      unsetenv(n.c_str());
    }
  }
  // Runs at scope end: set variables are restored with overwrite, and those that were absent are
  // unset again, which also removes any value a test set itself.
  ~EnvGuard() {
    for (const auto& [n, v] : saved_) {
      if (v) {
        setenv(n.c_str(), v->c_str(), 1);
      } else {
        unsetenv(n.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Key and base-URL variables for the four providers that have their own. The custom provider falls
// back to OPENAI_API_KEY, as its error message in the table shows.
const std::vector<std::string> kProviderVars = {
    "OPENAI_API_KEY", "OPENAI_BASE_URL", "DEEPSEEK_API_KEY",  "DEEPSEEK_BASE_URL",
    "OLLAMA_API_KEY", "OLLAMA_BASE_URL", "ANTHROPIC_API_KEY", "ANTHROPIC_BASE_URL"};

// Options carrying only a key, or below only a base URL, for the precedence cases.
StreamOptions withKey(std::string key) {
  StreamOptions o;
  o.APIKey = std::move(key);
  return o;
}
StreamOptions withBase(std::string url) {
  StreamOptions o;
  o.BaseURL = std::move(url);
  return o;
}

TEST(ResolveAuth, KeyBaseURLAndSource) {
  // An empty wantErr means success is expected; otherwise only the error message is compared.
  struct Case {
    std::string name;
    ProviderID provider;
    std::map<std::string, std::string> env;
    std::optional<ProviderProfile> profile;
    StreamOptions opts;
    std::string wantKey, wantBase, wantSource, wantErr;
  };
  const std::string ds = "https://api.deepseek.com";
  const std::string oa = "https://api.openai.com/v1";
  // The key comes first from options, then the profile, then the environment, and Source reports
  // explicit, config or env to match. The base URL follows the same order and ends at the provider
  // default, without changing Source. An unknown provider gets empty values and no error, even
  // with OPENAI_API_KEY set. An empty provider resolves as openai. Ollama succeeds with no key,
  // expecting key "ollama" and source config.
  std::vector<Case> cases = {
      {"deepseek without key",
       "deepseek",
       {},
       {},
       {},
       "",
       "",
       "",
       "no API key configured for provider \"deepseek\" (set Settings or DEEPSEEK_API_KEY)"},
      {"custom without key",
       "custom",
       {},
       {},
       {},
       "",
       "",
       "",
       "no API key configured for provider \"custom\" (set Settings or OPENAI_API_KEY)"},
      {"ollama needs none",
       "ollama",
       {},
       {},
       {},
       "ollama",
       "http://localhost:11434/v1",
       "config",
       ""},
      {"ollama key from env",
       "ollama",
       {{"OLLAMA_API_KEY", "k-env"}},
       {},
       {},
       "k-env",
       "http://localhost:11434/v1",
       "env",
       ""},
      {"env key", "deepseek", {{"DEEPSEEK_API_KEY", "k-env"}}, {}, {}, "k-env", ds, "env", ""},
      {"profile beats env",
       "deepseek",
       {{"DEEPSEEK_API_KEY", "k-env"}},
       ProviderProfile{"k-prof", "", {}},
       {},
       "k-prof",
       ds,
       "config",
       ""},
      {"options beat all",
       "deepseek",
       {{"DEEPSEEK_API_KEY", "k-env"}},
       ProviderProfile{"k-prof", "", {}},
       withKey("k-opt"),
       "k-opt",
       ds,
       "explicit",
       ""},
      {"empty provider is openai", "", {{"OPENAI_API_KEY", "k"}}, {}, {}, "k", oa, "env", ""},
      {"base from env",
       "openai",
       {{"OPENAI_API_KEY", "k"}, {"OPENAI_BASE_URL", "http://env"}},
       {},
       {},
       "k",
       "http://env",
       "env",
       ""},
      {"base from profile",
       "openai",
       {{"OPENAI_BASE_URL", "http://env"}},
       ProviderProfile{"k", "http://prof", {}},
       {},
       "k",
       "http://prof",
       "config",
       ""},
      {"base from options",
       "openai",
       {{"OPENAI_BASE_URL", "http://env"}},
       ProviderProfile{"k", "http://prof", {}},
       withBase("http://opt"),
       "k",
       "http://opt",
       "config",
       ""},
      {"unknown provider needs nothing",
       "acme",
       {{"OPENAI_API_KEY", "k"}},
       {},
       {},
       "",
       "",
       "env",
       ""},
  };
  for (const auto& c : cases) {
    // A fresh guard per case, so each case starts with no provider variables and no value carries
    // into the next.
    EnvGuard guard(kProviderVars);
    for (const auto& [k, v] : c.env) setenv(k.c_str(), v.c_str(), 1);
    SecretStore store;
    // An empty provider's profile is filed under openai, matching how ResolveAuth treats the empty
    // ID.
    if (c.profile) store.Set(c.provider.empty() ? "openai" : c.provider, *c.profile);
    auto got = ResolveAuth(c.provider, &store, c.opts);
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().Message(), c.wantErr) << c.name;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
    EXPECT_EQ(got->APIKey, c.wantKey) << c.name;
    EXPECT_EQ(got->BaseURL, c.wantBase) << c.name;
    EXPECT_EQ(got->Source, c.wantSource) << c.name;
  }
}

TEST(ResolveAuth, HeadersMergeWithOptionsWinning) {
  EnvGuard guard(kProviderVars);
  SecretStore store;
  store.Set("openai",
            ProviderProfile{"k", "", std::map<std::string, std::string>{{"A", "1"}, {"B", "1"}}});
  StreamOptions opts;
  opts.Headers = {{"B", "2"}, {"C", "3"}};
  auto got = ResolveAuth("openai", &store, opts);
  ASSERT_TRUE(got.ok());
  // Profile headers A=1 and B=1 merge with option headers B=2 and C=3. B takes the option's value,
  // giving A=1, B=2, C=3.
  EXPECT_EQ(got->Headers, (std::map<std::string, std::string>{{"A", "1"}, {"B", "2"}, {"C", "3"}}));

  // An empty header map anywhere and none in the options: no headers at all.
  store.Set("openai", ProviderProfile{"k", "", std::map<std::string, std::string>{}});
  got = ResolveAuth("openai", &store, StreamOptions{});
  ASSERT_TRUE(got.ok());
  // An empty map in the profile and none in the options gives no map at all, not an empty one.
  EXPECT_FALSE(got->Headers.has_value());

  // No store at all reads the environment only.
  setenv("OPENAI_API_KEY", "k-env", 1);
  // With a null store only the environment is read, so the variable set just above supplies the
  // key.
  got = ResolveAuth("openai", nullptr, StreamOptions{});
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->APIKey, "k-env");
}

TEST(SecretStore, ProfilesGoInAndOutAsCopies) {
  SecretStore store;
  EXPECT_FALSE(store.Get("openai").has_value());
  store.Set("", ProviderProfile{"k", "", {}});
  // Setting under the empty ID is ignored, so nothing can be read back there.
  EXPECT_FALSE(store.Get("").has_value());

  ProviderProfile p{"k", "u", std::map<std::string, std::string>{{"A", "1"}}};
  store.Set("openai", p);
  (*p.Headers)["A"] = "changed";
  auto got = store.Get("openai");
  ASSERT_TRUE(got && got->Headers);
  EXPECT_EQ(got->Headers->at("A"), "1");
  (*got->Headers)["B"] = "2";
  EXPECT_EQ(store.Get("openai")->Headers->size(), 1u);
}

TEST(SecretStore, Merge) {
  using Headers = std::optional<std::map<std::string, std::string>>;
  struct Case {
    std::string name;
    std::optional<ProviderProfile> before;
    ProviderProfile merged;
    ProviderProfile want;
  };
  // Merge keeps an old key or URL when the new one is empty and replaces it otherwise. Headers are
  // merged key by key with new values winning. With nothing stored yet, the merged profile is
  // stored as it is.
  std::vector<Case> cases = {
      {"into nothing", {}, {"k", "u", Headers{{{"A", "1"}}}}, {"k", "u", Headers{{{"A", "1"}}}}},
      {"empty fields keep the old ones",
       ProviderProfile{"k", "u", Headers{{{"A", "1"}}}},
       {"", "", {}},
       {"k", "u", Headers{{{"A", "1"}}}}},
      {"new values replace; headers add up",
       ProviderProfile{"k", "u", Headers{{{"A", "1"}, {"B", "1"}}}},
       {"k2", "u2", Headers{{{"B", "2"}, {"C", "3"}}}},
       {"k2", "u2", Headers{{{"A", "1"}, {"B", "2"}, {"C", "3"}}}}},
      {"headers where there were none",
       ProviderProfile{"k", "", {}},
       {"", "", Headers{{{"X", "1"}}}},
       {"k", "", Headers{{{"X", "1"}}}}},
  };
  for (const auto& c : cases) {
    SecretStore store;
    // The into-nothing case stores nothing first, so Merge must create the entry itself.
    if (c.before) store.Set("qwen", *c.before);
    store.Merge("qwen", c.merged);
    auto got = store.Get("qwen");
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(got->APIKey, c.want.APIKey) << c.name;
    EXPECT_EQ(got->BaseURL, c.want.BaseURL) << c.name;
    EXPECT_EQ(got->Headers, c.want.Headers) << c.name;
  }
}

}  // namespace
}  // namespace toviai
