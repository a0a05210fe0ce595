// The registry of providers and models, and the road of every request.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>

#include "toviai/secrets.h"
#include "toviai/stream.h"

namespace toviai {

class Client {
 public:
  explicit Client(std::shared_ptr<SecretStore> secrets = nullptr);

  // Stores the provider under its ID (replacing one of the same ID) and each of its models.
  void Register(std::shared_ptr<Provider> p);
  std::optional<Model> GetModel(const ProviderID& provider, const std::string& modelID) const;
  // Never fails: a model missing from the registry is made up from the reference.
  Model ResolveModel(const ProviderID& provider, const std::string& ref,
                     const std::string& baseURL) const;
  // The store of provider profiles (shared, never null: a client built without one makes its own).
  std::shared_ptr<SecretStore> Secrets() const { return secrets_; }
  // "unknown provider %q" or the credentials' error, before any task starts.
  base::Result<std::shared_ptr<toviai::Stream>> Stream(const base::Context& ctx, const Model& model,
                                                       const Context& c,
                                                       const StreamOptions& opts) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<ProviderID, std::shared_ptr<Provider>> providers_;  // GUARDED_BY(mu_)
  std::map<std::string, Model> models_;                        // GUARDED_BY(mu_) "provider/id"
  std::shared_ptr<SecretStore> secrets_;
};

}  // namespace toviai
