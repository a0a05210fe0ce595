/*
 * Builds one descriptor for each built-in provider, then derives the front end's provider list and
 * ready clients from those descriptors. A descriptor joins the provider's row in the provider
 * table (key and URL settings, wire, recommended model) with a title, a blurb and a factory.
 * ProviderInfos copies each descriptor and attaches that provider's catalogue models as
 * suggestions. DefaultClient calls every factory and registers the results over a secret store;
 * ClientFromLLM fills that store from profiles first.
 */
#include "toviai/providers.h"

#include "base/json.h"
#include "toviai/anthropic_wire.h"
#include "toviai/catalog.h"
#include "toviai/openai_wire.h"

namespace toviai {

using base::OJson;

namespace {

constexpr const char* kCompatibleBlurb = "OpenAI-compatible Chat Completions API.";

// Always returns two fields, the API key first and the endpoint second. For "custom" the key is
// labelled just "API key"; for other providers the title is prefixed, as in "DeepSeek API key".
std::vector<ProviderField> formFields(const ProviderRow& row, const std::string& title) {
  const bool custom = row.ID == "custom";
  ProviderField key;
  key.Key = "api_key";
  key.Label = custom ? std::string("API key") : title + " API key";
  key.Secret = true;
  // Only "ollama" may leave the key blank.
  key.Required = row.ID != "ollama";
  ProviderField url;
  url.Key = "base_url";
  url.Label = "Endpoint";
  // A custom endpoint has no known default, so the user must supply the URL; other providers
  // prefill it and show it as the placeholder.
  if (custom) {
    url.Required = true;
    url.Placeholder = "https://your-gateway.example.com/v1";
    url.Help = "Include the /v1 path when the server expects it.";
  } else {
    url.Default = row.DefaultBaseURL;
    url.Placeholder = row.DefaultBaseURL;
  }
  return {key, url};
}

ProviderDescriptor describe(const ProviderID& id, std::string title, std::string blurb,
                            bool compatible, std::function<std::shared_ptr<Provider>()> build) {
  // When the ID has no row, the descriptor keeps its defaults: NeedsKey false, empty environment
  // and URL fields, and no form fields.
  const ProviderRow* row = FindProviderRow(id);
  ProviderDescriptor d;
  d.ID = id;
  d.Title = std::move(title);
  d.Blurb = std::move(blurb);
  if (row) {
    d.NeedsKey = row->NeedsKey;
    d.EnvKey = row->KeyEnv;
    d.EnvBaseURL = row->BaseURLEnv;
    d.DefaultBaseURL = row->DefaultBaseURL;
    d.RecommendedModel = row->RecommendedModel;
    d.Wire = row->Wire;
    d.Fields = formFields(*row, d.Title);
  }
  // Set whether or not a row was found.
  d.OpenAICompatible = compatible;
  d.Build = std::move(build);
  return d;
}

ProviderDescriptor openaiCompatDesc(const ProviderID& id, const std::string& title) {
  // Captures id and title by value so the factory outlives this call. The catalogue is filtered
  // each time the factory runs, not when the descriptor is made.
  return describe(id, title, kCompatibleBlurb, true, [id, title] {
    return NewOpenAICompatibleProvider(id, title, filterModels(BuiltinCatalog(), id));
  });
}

void fieldsJSON(OJson& j, const char* key, const std::vector<ProviderField>& fields,
                bool omitEmpty) {
  // With omitEmpty, no key is written for an empty list; otherwise an empty array is written.
  if (omitEmpty && fields.empty()) return;
  OJson list = OJson::array();
  for (const auto& f : fields) list.push_back(f);
  j[key] = std::move(list);
}

}  // namespace

void to_json(OJson& j, const ProviderField& v) {
  j = OJson::object();
  j["key"] = v.Key;
  j["label"] = v.Label;
  base::SetTrue(j, "secret", v.Secret);
  base::SetTrue(j, "required", v.Required);
  base::SetNonEmpty(j, "default", v.Default);
  base::SetNonEmpty(j, "placeholder", v.Placeholder);
  base::SetNonEmpty(j, "help", v.Help);
}

// Writes every member except Build, including empty strings and an empty fields array.
void to_json(OJson& j, const ProviderDescriptor& v) {
  j = OJson::object();
  j["id"] = v.ID;
  j["title"] = v.Title;
  j["blurb"] = v.Blurb;
  j["needsKey"] = v.NeedsKey;
  j["envKey"] = v.EnvKey;
  j["envBaseUrl"] = v.EnvBaseURL;
  j["defaultBaseUrl"] = v.DefaultBaseURL;
  j["recommendedModel"] = v.RecommendedModel;
  j["wire"] = v.Wire;
  j["openaiCompatible"] = v.OpenAICompatible;
  fieldsJSON(j, "fields", v.Fields, false);
}

void to_json(OJson& j, const ModelSuggestion& v) {
  j = OJson::object();
  j["id"] = v.ID;
  j["name"] = v.Name;
}

// Unlike the descriptor, empty blurb, key, URL and model entries are left out, and suggestedModels
// appears only when there is at least one.
void to_json(OJson& j, const ProviderInfo& v) {
  j = OJson::object();
  j["id"] = v.ID;
  j["title"] = v.Title;
  base::SetNonEmpty(j, "blurb", v.Blurb);
  j["needsKey"] = v.NeedsKey;
  base::SetNonEmpty(j, "envKey", v.EnvKey);
  base::SetNonEmpty(j, "defaultBaseUrl", v.DefaultBaseURL);
  base::SetNonEmpty(j, "recommendedModel", v.RecommendedModel);
  j["wire"] = v.Wire;
  j["openaiCompatible"] = v.OpenAICompatible;
  fieldsJSON(j, "fields", v.Fields, true);
  if (!v.SuggestedModels.empty()) {
    OJson list = OJson::array();
    for (const auto& m : v.SuggestedModels) list.push_back(m);
    j["suggestedModels"] = std::move(list);
  }
}

// OpenAI, Anthropic and Custom use their own factories. The eight others share the
// catalogue-filtering factory from openaiCompatDesc.
std::vector<ProviderDescriptor> builtinDescriptors() {
  std::vector<ProviderDescriptor> out;
  out.push_back(
      describe("openai", "OpenAI", "Native OpenAI Chat Completions.", false, &NewOpenAIProvider));
  out.push_back(describe("anthropic", "Anthropic", "Native Anthropic Messages API.", false,
                         &NewAnthropicProvider));
  out.push_back(openaiCompatDesc("deepseek", "DeepSeek"));
  out.push_back(openaiCompatDesc("openrouter", "OpenRouter"));
  out.push_back(openaiCompatDesc("ollama", "Ollama"));
  out.push_back(openaiCompatDesc("kimi", "Kimi (Moonshot)"));
  out.push_back(openaiCompatDesc("qwen", "Qwen (DashScope)"));
  out.push_back(openaiCompatDesc("groq", "Groq"));
  out.push_back(openaiCompatDesc("xai", "Grok (xAI)"));
  out.push_back(openaiCompatDesc("mistral", "Mistral"));
  out.push_back(describe("custom", "Custom (OpenAI-compatible)",
                         "Any OpenAI-compatible gateway (vLLM, Azure /openai/v1, LiteLLM, …).",
                         true, &NewCustomProvider));
  return out;
}

std::vector<ProviderInfo> ProviderInfos() {
  // Read once and scanned again for each descriptor. Suggestions keep catalogue order, and a model
  // with an empty Name is shown under its ID.
  const auto catalog = BuiltinCatalog();
  std::vector<ProviderInfo> out;
  for (auto& d : builtinDescriptors()) {
    ProviderInfo info;
    info.ID = d.ID;
    info.Title = d.Title;
    info.Blurb = d.Blurb;
    info.NeedsKey = d.NeedsKey;
    info.EnvKey = d.EnvKey;
    info.DefaultBaseURL = d.DefaultBaseURL;
    info.RecommendedModel = d.RecommendedModel;
    info.Wire = d.Wire;
    info.OpenAICompatible = d.OpenAICompatible;
    info.Fields = d.Fields;
    for (const auto& m : catalog) {
      if (m.Provider == d.ID)
        info.SuggestedModels.push_back({m.ID, m.Name.empty() ? m.ID : m.Name});
    }
    out.push_back(std::move(info));
  }
  return out;
}

std::shared_ptr<Client> DefaultClient(std::shared_ptr<SecretStore> store) {
  // Each call builds fresh descriptors and calls every factory once, so clients never share
  // provider objects.
  if (!store) store = std::make_shared<SecretStore>();
  auto client = std::make_shared<Client>(std::move(store));
  for (const auto& d : builtinDescriptors()) client->Register(d.Build());
  return client;
}

std::shared_ptr<Client> ClientFromLLM(const std::map<ProviderID, ProviderProfile>& profiles) {
  auto store = std::make_shared<SecretStore>();
  for (const auto& [id, p] : profiles) {
    // Profiles under an empty ID are dropped before the store reaches the client.
    if (!id.empty()) store->Set(id, p);
  }
  return DefaultClient(std::move(store));
}

}  // namespace toviai
