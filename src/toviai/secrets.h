// Saved per-provider credentials and the resolution of a request's key, base URL and headers.
#pragma once

#include <map>
#include <optional>
#include <shared_mutex>
#include <string>

#include "base/error.h"
#include "toviai/model.h"

namespace toviai {

struct ProviderProfile {
  std::string APIKey;
  std::string BaseURL;
  std::optional<std::map<std::string, std::string>> Headers;
};

// Profiles go in and out as copies; no caller ever shares a map with the store.
class SecretStore {
 public:
  std::optional<ProviderProfile> Get(const ProviderID& id) const;
  void Set(const ProviderID& id, const ProviderProfile& p);
  void Merge(const ProviderID& id, const ProviderProfile& p);

 private:
  mutable std::shared_mutex mu_;
  std::map<ProviderID, ProviderProfile> profiles_;  // GUARDED_BY(mu_)
};

// Key, base URL, headers and their source for one request to the provider.
base::Result<AuthResult> ResolveAuth(const ProviderID& provider, const SecretStore* store,
                                     const StreamOptions& opts);

}  // namespace toviai
