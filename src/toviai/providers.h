// The providers as the settings page shows them, and the assembly of a client that knows them all.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "toviai/client.h"
#include "toviai/secrets.h"

namespace toviai {

// One input of a provider's settings form.
struct ProviderField {
  std::string Key;
  std::string Label;
  bool Secret = false;  // masked input
  bool Required = false;
  std::string Default;
  std::string Placeholder;
  std::string Help;
};

struct ProviderDescriptor {
  ProviderID ID;
  std::string Title;
  std::string Blurb;
  bool NeedsKey = false;
  std::string EnvKey;
  std::string EnvBaseURL;
  std::string DefaultBaseURL;
  std::string RecommendedModel;
  API Wire;
  bool OpenAICompatible = false;
  std::vector<ProviderField> Fields;
  std::function<std::shared_ptr<Provider>()> Build;  // never serialised
};

struct ModelSuggestion {
  std::string ID;
  std::string Name;
};

// What the front end receives about one provider.
struct ProviderInfo {
  ProviderID ID;
  std::string Title;
  std::string Blurb;
  bool NeedsKey = false;
  std::string EnvKey;
  std::string DefaultBaseURL;
  std::string RecommendedModel;
  API Wire;
  bool OpenAICompatible = false;
  std::vector<ProviderField> Fields;
  std::vector<ModelSuggestion> SuggestedModels;
};

void to_json(nlohmann::ordered_json& j, const ProviderField& v);
void to_json(nlohmann::ordered_json& j, const ProviderDescriptor& v);
void to_json(nlohmann::ordered_json& j, const ModelSuggestion& v);
void to_json(nlohmann::ordered_json& j, const ProviderInfo& v);

// The eleven built-in providers in catalogue order, built afresh on every call.
std::vector<ProviderDescriptor> builtinDescriptors();
std::vector<ProviderInfo> ProviderInfos();

// A client with every built-in provider registered, over store (a new empty one when null).
std::shared_ptr<Client> DefaultClient(std::shared_ptr<SecretStore> store);
// A client whose store holds these profiles (one under the empty ID is skipped).
std::shared_ptr<Client> ClientFromLLM(const std::map<ProviderID, ProviderProfile>& profiles);

}  // namespace toviai
