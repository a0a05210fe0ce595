/*
 * Checks the built-in provider catalogue from four sides: the list the settings page shows and its
 * exact JSON form, the descriptors that build each provider, the default client that registers
 * them all, and a client built from per-provider profiles. The expected JSON is compared as fixed
 * strings. A change to a title, field, default address or suggested model therefore shows up as a
 * failed string comparison. The default-client test starts streams on a cancelled token and ends
 * by waiting for stream tasks, so none of them outlives it.
 */
#include "toviai/providers.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "toviai/catalog.h"
#include "toviai/openai_wire.h"
#include "toviai/scripted_provider.h"

namespace toviai {
namespace {

TEST(ProviderInfos, CatalogueForTheSettingsPage) {
  auto infos = ProviderInfos();
  std::vector<std::string> ids;
  for (const auto& i : infos) ids.push_back(i.ID);
  // The catalogue keeps the order of KnownProviders, with one entry per ID, so a reordered or
  // missing entry fails here.
  EXPECT_EQ(ids, KnownProviders());

  std::map<std::string, std::string> json;
  // Keyed by ID so each expected string below can be looked up. An ID missing from the list would
  // give an empty string and fail its comparison.
  for (const auto& i : infos) json[i.ID] = base::Dump(base::OJson(i));
  EXPECT_EQ(
      json["openai"],
      R"({"id":"openai","title":"OpenAI","blurb":"Native OpenAI Chat Completions.",)"
      R"("needsKey":true,"envKey":"OPENAI_API_KEY","defaultBaseUrl":"https://api.openai.com/v1",)"
      R"("recommendedModel":"gpt-4o-mini","wire":"openai-completions","openaiCompatible":false,)"
      R"("fields":[{"key":"api_key","label":"OpenAI API key","secret":true,"required":true},)"
      R"({"key":"base_url","label":"Endpoint","default":"https://api.openai.com/v1",)"
      R"("placeholder":"https://api.openai.com/v1"}],)"
      R"("suggestedModels":[{"id":"gpt-4o-mini","name":"GPT-4o Mini"},{"id":"gpt-4o","name":"GPT-4o"},)"
      R"({"id":"gpt-4.1-mini","name":"GPT-4.1 Mini"}]})");
  EXPECT_EQ(
      json["ollama"],
      R"({"id":"ollama","title":"Ollama","blurb":"OpenAI-compatible Chat Completions API.",)"
      R"("needsKey":false,"envKey":"OLLAMA_API_KEY","defaultBaseUrl":"http://localhost:11434/v1",)"
      R"("recommendedModel":"llama3.2","wire":"openai-completions","openaiCompatible":true,)"
      R"("fields":[{"key":"api_key","label":"Ollama API key","secret":true},)"
      R"({"key":"base_url","label":"Endpoint","default":"http://localhost:11434/v1",)"
      R"("placeholder":"http://localhost:11434/v1"}],)"
      R"("suggestedModels":[{"id":"llama3.2","name":"Llama 3.2"}]})");
  // No default address and no suggestions: both keys are left out.
  EXPECT_EQ(json["custom"],
            R"x({"id":"custom","title":"Custom (OpenAI-compatible)",)x"
            R"x("blurb":"Any OpenAI-compatible gateway (vLLM, Azure /openai/v1, LiteLLM, …).",)x"
            R"("needsKey":true,"envKey":"OPENAI_API_KEY","recommendedModel":"gpt-4o-mini",)"
            R"("wire":"openai-completions","openaiCompatible":true,)"
            R"("fields":[{"key":"api_key","label":"API key","secret":true,"required":true},)"
            R"({"key":"base_url","label":"Endpoint","required":true,)"
            R"("placeholder":"https://your-gateway.example.com/v1",)"
            R"("help":"Include the /v1 path when the server expects it."}]})");

  // Expected suggestion counts are three for deepseek and openai, two for anthropic, none for
  // custom and one for the rest. The shared blurb must belong to exactly the OpenAI-compatible
  // entries other than custom.
  for (const auto& i : infos) {
    SCOPED_TRACE(i.ID);
    EXPECT_EQ(i.SuggestedModels.size(), i.ID == "deepseek"    ? 3u
                                        : i.ID == "anthropic" ? 2u
                                        : i.ID == "openai"    ? 3u
                                        : i.ID == "custom"    ? 0u
                                                              : 1u);
    EXPECT_EQ(i.Blurb == "OpenAI-compatible Chat Completions API.",
              i.OpenAICompatible && i.ID != "custom");
    // The settings-page JSON leaves out the base-URL variable name, unlike the descriptor JSON
    // checked in the next test.
    EXPECT_EQ(json[i.ID].find("envBaseUrl"), std::string::npos);
  }
}

TEST(BuiltinDescriptors, BuildTheirProviders) {
  auto descs = builtinDescriptors();
  // The index checks below rely on this count and on openai at 0, deepseek at 2 and custom at 10.
  ASSERT_EQ(descs.size(), 11u);
  const auto catalog = BuiltinCatalog();
  for (const auto& d : descs) {
    SCOPED_TRACE(d.ID);
    const ProviderRow* row = FindProviderRow(d.ID);
    ASSERT_NE(row, nullptr);
    // Descriptor and catalogue row must agree on the base-URL variable and the wire format.
    EXPECT_EQ(d.EnvBaseURL, row->BaseURLEnv);
    EXPECT_EQ(d.Wire, row->Wire);
    auto p = d.Build();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->ID(), d.ID);
    // Each built provider exposes as many models as the catalogue lists for its ID.
    EXPECT_EQ(p->Models().size(), filterModels(catalog, d.ID).size());
    auto json = base::Dump(base::OJson(d));
    // Descriptor JSON, unlike the settings JSON, carries envBaseUrl with the row's variable name.
    EXPECT_NE(json.find(R"("envBaseUrl":")" + row->BaseURLEnv + "\""), std::string::npos);
  }
  EXPECT_EQ(descs[0].Build()->Name(), "OpenAI");
  EXPECT_EQ(descs[2].Build()->Name(), "DeepSeek");
  EXPECT_EQ(descs[10].Build()->Name(), "Custom");
  // Built afresh each time: changing one list leaves the next alone.
  descs[0].Fields.clear();
  // A later call still reports the two fields, key and endpoint, so the cleared list was a copy.
  EXPECT_EQ(builtinDescriptors()[0].Fields.size(), 2u);
}

TEST(DefaultClient, RegistersEveryProvider) {
  // A null store still yields a client with a store, as the next assertion checks.
  auto client = DefaultClient(nullptr);
  ASSERT_TRUE(client->Secrets());
  for (const auto& m : BuiltinCatalog()) EXPECT_TRUE(client->GetModel(m.Provider, m.ID)) << m.ID;

  // Every provider is there to take a request (a cancelled one, so nothing is sent).
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The token is cancelled before any request, so each stream fails without reaching the address.
  // Stream itself must still succeed, because an error there would mean the ID is not registered;
  // only Result reports the failure.
  cancel();
  StreamOptions opts;
  opts.APIKey = "k";
  Context c;
  for (const auto& id : KnownProviders()) {
    Model m;
    m.ID = "x";
    m.Provider = id;
    m.BaseURL = "http://127.0.0.1:9";
    auto s = client->Stream(ctx, m, c, opts);
    ASSERT_TRUE(s.ok()) << id << ": " << s.error().Message();
    EXPECT_FALSE((*s)->Result(base::Context::Background()).ok());
  }
  Model unknown;
  unknown.Provider = "nope";
  auto s = client->Stream(ctx, unknown, c, opts);
  ASSERT_FALSE(s.ok());
  // An unregistered provider fails at Stream with this exact message rather than producing a
  // stream.
  EXPECT_EQ(s.error().Message(), "unknown provider \"nope\"");

  // A later registration under the same ID replaces the built-in one.
  Model mine;
  mine.ID = "mine";
  mine.Provider = "openai";
  // The scripted provider's only model, mine, becomes findable under openai, so the replacement
  // took effect.
  client->Register(
      std::make_shared<scripted::ScriptedProvider>("openai", std::vector<Model>{mine}));
  EXPECT_TRUE(client->GetModel("openai", "mine"));
  // Waits for the background tasks of the cancelled streams above so they cannot run into other
  // tests.
  EXPECT_TRUE(WaitStreamTasks(std::chrono::seconds(10)));
}

TEST(DefaultClient, UsesTheGivenStore) {
  auto store = std::make_shared<SecretStore>();
  auto client = DefaultClient(store);
  // The client keeps the very store it was given (same pointer), so profiles set on that store are
  // the client's too.
  EXPECT_EQ(client->Secrets(), store);
}

TEST(ClientFromLLM, StoresProfilesButSkipsTheEmptyID) {
  // The entry with the empty ID is dropped. The deepseek entry keeps its key and headers even
  // though its base URL is empty.
  auto client = ClientFromLLM({
      {"", {"lost", "http://lost", std::nullopt}},
      {"deepseek", {"sk-ds", "", std::map<std::string, std::string>{{"X-A", "1"}}}},
  });
  EXPECT_FALSE(client->Secrets()->Get(""));
  auto p = client->Secrets()->Get("deepseek");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->APIKey, "sk-ds");
  ASSERT_TRUE(p->Headers);
  EXPECT_EQ(p->Headers->at("X-A"), "1");
  // The deepseek models from the catalogue are registered alongside the stored profile.
  EXPECT_TRUE(client->GetModel("deepseek", "deepseek-v4-pro"));
}

}  // namespace
}  // namespace toviai
