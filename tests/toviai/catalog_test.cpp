/*
 * Checks the catalogue's pure functions: how a model reference splits into a provider and a model,
 * which wire each provider speaks by default, the exact list of known providers, and that the
 * built-in model list and the provider table stay consistent with each other.
 */
#include "toviai/catalog.h"

#include <gtest/gtest.h>

#include <set>

namespace toviai {
namespace {

TEST(ParseModelRef, Cases) {
  struct Case {
    std::string ref, fallback, wantProvider, wantModel;
  };
  // Reading the cases: a known provider prefix splits off after trimming blanks and matches in any
  // case. An unknown or empty prefix, or an empty model after the colon, keeps the whole trimmed
  // reference as the model and takes the fallback provider, which becomes openai when the fallback
  // is empty too.
  for (const auto& c : std::vector<Case>{
           // The split is at the first colon: Ollama tags keep theirs.
           {"ollama:llama3.2:latest", "", "ollama", "llama3.2:latest"},
           {"llama3.2:latest", "ollama", "ollama", "llama3.2:latest"},
           {"OpenRouter:openai/gpt-4o-mini", "", "openrouter", "openai/gpt-4o-mini"},
           {"gpt-4o", "", "openai", "gpt-4o"},
           {"  anthropic:claude-x \t", "openai", "anthropic", "claude-x"},
           {":x", "deepseek", "deepseek", ":x"},
           {"openai:", "groq", "groq", "openai:"},
           {"acme:model", "groq", "groq", "acme:model"},
           {"", "qwen", "qwen", ""},
           {"   ", "", "openai", ""},
       }) {
    auto [p, m] = ParseModelRef(c.ref, c.fallback);
    EXPECT_EQ(p, c.wantProvider) << c.ref;
    EXPECT_EQ(m, c.wantModel) << c.ref;
  }
}

TEST(DefaultWire, Cases) {
  // Only anthropic maps to the messages wire here. Unknown and empty ids still get the completions
  // wire rather than an error.
  for (const auto& [id, want] : std::vector<std::pair<std::string, std::string>>{
           {"anthropic", "anthropic-messages"},
           {"openai", "openai-completions"},
           {"deepseek", "openai-completions"},
           {"custom", "openai-completions"},
           {"not-in-catalog", "openai-completions"},
           {"", "openai-completions"},
       }) {
    EXPECT_EQ(DefaultWire(id), want) << id;
  }
}

TEST(KnownProviders, ExactMembershipInTableOrder) {
  EXPECT_EQ(KnownProviders(),
            (std::vector<ProviderID>{"openai", "anthropic", "deepseek", "openrouter", "ollama",
                                     "kimi", "qwen", "groq", "xai", "mistral", "custom"}));
  EXPECT_TRUE(isKnownProvider("ollama"));
  // Membership is an exact, case-sensitive match, unlike the provider prefix read by
  // ParseModelRef.
  EXPECT_FALSE(isKnownProvider("Ollama"));
  EXPECT_FALSE(isKnownProvider(""));
}

// The two tables must agree: a catalogue model speaks its provider's wire and, when it names a
// base URL, names its provider's default; every recommended model of a real service exists.
TEST(BuiltinCatalog, AgreesWithProviderTable) {
  auto models = BuiltinCatalog();
  // The count pins the catalogue's size, so adding or removing a built-in model means updating
  // this number.
  ASSERT_EQ(models.size(), 15u);
  std::set<std::string> keys;
  for (const auto& m : models) {
    // The key joins provider and id, so only a repeat within one provider counts as a duplicate.
    EXPECT_TRUE(keys.insert(m.Provider + "/" + m.ID).second) << "duplicate " << m.ID;
    const auto* row = FindProviderRow(m.Provider);
    ASSERT_NE(row, nullptr) << m.ID;
    EXPECT_EQ(m.Api, DefaultWire(m.Provider)) << m.ID;
    if (!m.BaseURL.empty()) {
      EXPECT_EQ(m.BaseURL, row->DefaultBaseURL) << m.ID;
    }
    EXPECT_GT(m.ContextWindow, 0) << m.ID;
  }
  // custom is the one row expected to have no default address. Every other row must name a key
  // variable and a recommended model that exists in the catalogue.
  for (const auto& row : ProviderTable()) {
    if (row.ID == "custom") {
      EXPECT_TRUE(row.DefaultBaseURL.empty());
      continue;
    }
    EXPECT_TRUE(keys.count(row.ID + "/" + row.RecommendedModel)) << row.ID;
    EXPECT_FALSE(row.DefaultBaseURL.empty()) << row.ID;
    EXPECT_FALSE(row.KeyEnv.empty()) << row.ID;
  }
  EXPECT_FALSE(FindProviderRow("ollama")->NeedsKey);
  EXPECT_EQ(FindProviderRow("ollama")->DefaultBaseURL, "http://localhost:11434/v1");
  // Index 3 is fixed by catalogue order, and the client tests use the same index for this model.
  const auto& sonnet = models[3];
  EXPECT_EQ(sonnet.ID, "claude-sonnet-4-20250514");
  EXPECT_TRUE(sonnet.Reasoning && sonnet.Vision);
}

}  // namespace
}  // namespace toviai
