/*
 * Keeps a registry of providers by ID and of models by "provider/id" under one shared mutex;
 * Register writes it, and GetModel and Stream read it. ResolveModel turns a reference into a Model
 * and makes one up when the registry lacks it. Stream finds the model's provider, resolves
 * credentials from the secret store, chooses the base URL and starts the stream, so a provider
 * must be registered before Stream can use it.
 */
#include "toviai/client.h"

#include <mutex>

#include "base/text.h"
#include "toviai/catalog.h"

namespace toviai {

Client::Client(std::shared_ptr<SecretStore> secrets)
    : secrets_(secrets ? std::move(secrets) : std::make_shared<SecretStore>()) {}

void Client::Register(std::shared_ptr<Provider> p) {
  if (!p) return;
  // The provider's ID and models are read before locking, so no provider code runs while mu_ is
  // held.
  auto id = p->ID();
  auto models = p->Models();
  std::unique_lock lk(mu_);
  for (auto& m : models) {
    // Keyed by each model's own Provider field, not by id. Models from an earlier registration of
    // the same ID stay unless a new one overwrites them.
    std::string key = m.Provider + "/" + m.ID;
    models_[key] = std::move(m);
  }
  providers_[id] = std::move(p);
}

std::optional<Model> Client::GetModel(const ProviderID& provider,
                                      const std::string& modelID) const {
  std::shared_lock lk(mu_);
  auto it = models_.find(provider + "/" + modelID);
  if (it == models_.end()) return std::nullopt;
  return it->second;
}

Model Client::ResolveModel(const ProviderID& provider, const std::string& ref,
                           const std::string& baseURL) const {
  auto [pid, modelID] = ParseModelRef(ref, provider);
  if (modelID.empty()) {
    const auto* row = FindProviderRow(pid);
    modelID = row && !row->RecommendedModel.empty() ? row->RecommendedModel : "gpt-4o-mini";
  }
  // A non-empty baseURL replaces the registered model's own. The made-up model below takes baseURL
  // as given, whether empty or not.
  if (auto m = GetModel(pid, modelID)) {
    if (!baseURL.empty()) m->BaseURL = baseURL;
    return *m;
  }
  Model m;
  m.ID = modelID;
  m.Name = modelID;
  m.Provider = pid;
  m.Api = DefaultWire(pid);
  m.BaseURL = baseURL;
  return m;
}

base::Result<std::shared_ptr<toviai::Stream>> Client::Stream(const base::Context& ctx,
                                                             const Model& model, const Context& c,
                                                             const StreamOptions& opts) const {
  std::shared_ptr<Provider> provider;
  {
    std::shared_lock lk(mu_);
    if (auto it = providers_.find(model.Provider); it != providers_.end()) provider = it->second;
  }
  if (!provider) return base::Error("unknown provider " + base::Quote(model.Provider));
  TRY(AuthResult auth, ResolveAuth(model.Provider, secrets_.get(), opts));
  // A model's own base URL wins over every credential source; one that is only its provider's
  // catalogue address is what the credentials fall back to anyway, and must not beat a base URL
  // configured for the provider (its settings profile or its base-URL variable).
  const ProviderRow* row = FindProviderRow(model.Provider);
  if (!model.BaseURL.empty() && !(row && model.BaseURL == row->DefaultBaseURL)) {
    auth.BaseURL = model.BaseURL;
  }
  return toviai::Stream::Start(ctx, std::move(provider), model, c, std::move(auth), opts);
}

}  // namespace toviai
