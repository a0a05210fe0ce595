/*
 * Exercises Client against scripted providers: resolving a provider and a model reference into a
 * Model, replacing a registered provider, failing a stream before any provider work starts, and
 * choosing which base URL, key and headers reach the provider. registerCatalog fills a client the
 * way an assembled one is filled. The fixture's TearDown waits for background stream tasks, so no
 * task outlives its test.
 */
#include "toviai/client.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "toviai/catalog.h"
#include "toviai/scripted_provider.h"

namespace toviai {
namespace {

using scripted::ScriptedProvider;
using scripted::TextReply;

// Every known provider, each offering its catalogue models, the way the assembled client is.
std::map<ProviderID, std::shared_ptr<ScriptedProvider>> registerCatalog(Client& client) {
  // The returned map lets a test queue replies on, and inspect requests seen by, one particular
  // provider after registration.
  std::map<ProviderID, std::shared_ptr<ScriptedProvider>> out;
  for (const auto& id : KnownProviders()) {
    std::vector<Model> models;
    for (const auto& m : BuiltinCatalog()) {
      if (m.Provider == id) models.push_back(m);
    }
    // Providers with no catalogue entry, such as custom, are registered with an empty model list.
    auto p = std::make_shared<ScriptedProvider>(id, models);
    out[id] = p;
    client.Register(p);
  }
  return out;
}

class ClientTest : public ::testing::Test {
 protected:
  // A stream task still running ten seconds after the test body counts as a failure, which catches
  // streams that never finish.
  void TearDown() override { EXPECT_TRUE(WaitStreamTasks(std::chrono::seconds(10))); }
};

TEST_F(ClientTest, ResolveModel) {
  Client client;
  registerCatalog(client);
  struct Case {
    ProviderID provider;
    std::string ref, baseURL;
    Model want;
  };
  // The cases show the resolution rules. An empty provider means openai. An empty reference picks
  // the provider's recommended model, and gpt-4o-mini for unknown or custom providers. A prefixed
  // reference overrides the provider argument. A given base URL replaces the catalogue's. A model
  // missing from the registry takes its ID as its name, gets the provider's default wire, a zero
  // context window and no capabilities.
  for (const auto& c : std::vector<Case>{
           {"openai", "", "", BuiltinCatalog()[0]},
           {"", "", "", BuiltinCatalog()[0]},
           {"openai", "anthropic:claude-sonnet-4-20250514", "", BuiltinCatalog()[3]},
           {"deepseek",
            "",
            "https://proxy.example/v1",
            {"deepseek-v4-flash", "DeepSeek V4 Flash", "deepseek", kAPIOpenAICompletions,
             "https://proxy.example/v1", 1000000, true, false}},
           // Not in the registry: made up from the reference, never an error.
           {"ollama",
            "llama3.2:latest",
            "",
            {"llama3.2:latest", "llama3.2:latest", "ollama", kAPIOpenAICompletions, "", 0, false,
             false}},
           {"acme",
            "",
            "",
            {"gpt-4o-mini", "gpt-4o-mini", "acme", kAPIOpenAICompletions, "", 0, false, false}},
           {"anthropic",
            "my-claude",
            "http://gw",
            {"my-claude", "my-claude", "anthropic", kAPIAnthropicMessages, "http://gw", 0, false,
             false}},
           {"custom",
            "",
            "http://local:8000/v1",
            {"gpt-4o-mini", "gpt-4o-mini", "custom", kAPIOpenAICompletions, "http://local:8000/v1",
             0, false, false}},
       }) {
    EXPECT_EQ(client.ResolveModel(c.provider, c.ref, c.baseURL), c.want)
        << c.provider << " " << c.ref;
  }
}

TEST_F(ClientTest, RegisterReplacesProviderAndAddsModels) {
  Client client;
  // Before any registration the client knows no models.
  EXPECT_FALSE(client.GetModel("openai", "gpt-4o").has_value());
  auto first = std::make_shared<ScriptedProvider>("openai");
  first->Add(TextReply("from first"));
  client.Register(first);
  auto second = std::make_shared<ScriptedProvider>(
      "openai", std::vector<Model>{
                    {"gpt-4o", "GPT-4o", "openai", kAPIOpenAICompletions, "", 1, false, true}});
  second->Add(TextReply("from second"));
  client.Register(second);
  auto got = client.GetModel("openai", "gpt-4o");
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->Vision);

  StreamOptions opts;
  // The key is set in the options so the stream does not depend on any environment variable.
  opts.APIKey = "k";
  auto s = client.Stream(base::Context::Background(), *got, Context{}, opts);
  ASSERT_TRUE(s.ok());
  auto out = (*s)->Result(base::Context::Background());
  ASSERT_TRUE(out.ok());
  EXPECT_EQ((*out)->TextContent(), "from second");
  // The first provider was never called, which shows it was replaced rather than kept as a
  // fallback.
  EXPECT_EQ(first->Calls(), 0u);
}

TEST_F(ClientTest, StreamFailsBeforeAnyTaskStarts) {
  Client client;
  auto providers = registerCatalog(client);
  // The deepseek key variable is cleared so that the missing-key path runs. It is restored at the
  // end only if it was set before.
  const char* saved = std::getenv("DEEPSEEK_API_KEY");
  std::string savedValue = saved ? saved : "";
  unsetenv("DEEPSEEK_API_KEY");

  // A model naming an unregistered provider fails inside Stream, before any stream object exists.
  Model unknown{"m", "m", "nope", kAPIOpenAICompletions, "", 0, false, false};
  auto s = client.Stream(base::Context::Background(), unknown, Context{}, StreamOptions{});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Message(), "unknown provider \"nope\"");

  auto noKey = client.ResolveModel("deepseek", "", "");
  // With no key in the options, the secret store or the environment, Stream returns an error that
  // names both places a key can come from.
  s = client.Stream(base::Context::Background(), noKey, Context{}, StreamOptions{});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Message(),
            "no API key configured for provider \"deepseek\" (set Settings or DEEPSEEK_API_KEY)");
  // The scripted provider was never called, so the key check happens in the client before any task
  // starts.
  EXPECT_EQ(providers["deepseek"]->Calls(), 0u);

  if (saved) setenv("DEEPSEEK_API_KEY", savedValue.c_str(), 1);
}

TEST_F(ClientTest, StreamHandsTheProviderItsCredentials) {
  auto secrets = std::make_shared<SecretStore>();
  // The profile supplies the key, base URL and headers for qwen. No key is given in StreamOptions,
  // so the key each request carries comes from this profile.
  secrets->Set("qwen", ProviderProfile{"k-prof", "http://profile/v1",
                                       std::map<std::string, std::string>{{"X-Team", "a"}}});
  Client client(secrets);
  EXPECT_EQ(client.Secrets(), secrets);
  auto providers = registerCatalog(client);
  auto& qwen = providers["qwen"];
  // Three replies are queued, one for each Stream call below, consumed in order.
  qwen->Add(TextReply("one")).Add(TextReply("two")).Add(TextReply("three"));

  // The catalogue model carries its provider's own address, which is only the last resort: the
  // profile's address wins over it.
  auto catalogued = client.ResolveModel("qwen", "", "");
  EXPECT_EQ(catalogued.BaseURL, "https://dashscope-intl.aliyuncs.com/compatible-mode/v1");
  auto s = client.Stream(base::Context::Background(), catalogued, Context{}, StreamOptions{});
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE((*s)->Result(base::Context::Background()).ok());

  // A base URL given to the model itself wins over the profile's.
  auto pinned = client.ResolveModel("qwen", "", "http://pinned/v1");
  s = client.Stream(base::Context::Background(), pinned, Context{}, StreamOptions{});
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE((*s)->Result(base::Context::Background()).ok());

  // A model without an address of its own uses the profile's; request headers win.
  auto bare = client.ResolveModel("qwen", "qwen-max", "");
  StreamOptions opts;
  // Same header name as the profile's, with a different value, to show that request headers
  // override profile headers.
  opts.Headers = {{"X-Team", "b"}};
  s = client.Stream(base::Context::Background(), bare, Context{}, opts);
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE((*s)->Result(base::Context::Background()).ok());

  // Requests are recorded in call order, so indexes 0 to 2 match the three streams above.
  auto reqs = qwen->Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].auth.BaseURL, "http://profile/v1");
  EXPECT_EQ(reqs[0].auth.APIKey, "k-prof");
  // A key taken from the profile is reported with the source config.
  EXPECT_EQ(reqs[0].auth.Source, "config");
  EXPECT_EQ(reqs[1].auth.BaseURL, "http://pinned/v1");
  EXPECT_EQ(reqs[2].model.ID, "qwen-max");
  EXPECT_EQ(reqs[2].auth.BaseURL, "http://profile/v1");
  // The merged header map holds the request's value b, not the profile's a.
  EXPECT_EQ(reqs[2].auth.Headers->at("X-Team"), "b");
}

}  // namespace
}  // namespace toviai
