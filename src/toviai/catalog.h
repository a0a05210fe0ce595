// The known providers and models.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "toviai/model.h"

namespace toviai {

// The key a provider that needs none is given ("no key" must still fill the header).
inline constexpr const char* kNoKeyPlaceholder = "ollama";

struct ProviderRow {
  ProviderID ID;
  bool NeedsKey = false;
  std::string KeyEnv;
  std::string BaseURLEnv;
  std::string DefaultBaseURL;
  std::string RecommendedModel;
  API Wire;
};

// The provider table, in order.
const std::vector<ProviderRow>& ProviderTable();
// The row of id, or nullptr.
const ProviderRow* FindProviderRow(const ProviderID& id);

std::vector<Model> BuiltinCatalog();
std::vector<ProviderID> KnownProviders();
bool isKnownProvider(const std::string& id);
std::pair<ProviderID, std::string> ParseModelRef(const std::string& ref,
                                                 const ProviderID& defaultProvider);
API DefaultWire(const ProviderID& id);

}  // namespace toviai
