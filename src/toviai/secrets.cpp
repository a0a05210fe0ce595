/*
 * Keeps saved per-provider profiles (key, base URL, extra headers) in a map behind a shared mutex,
 * and works out one request's credentials from several sources. ResolveAuth takes each value from
 * the first non-empty source in a fixed order: the request's own options, then the stored profile,
 * then the environment variable named by the provider's catalog row, and for the base URL finally
 * the row's default. Get and Set copy profiles in and out, so no caller holds a reference into the
 * map. Merge overlays only the non-empty fields of a profile onto what is stored.
 */
#include "toviai/secrets.h"

#include <cstdlib>
#include <mutex>

#include "base/text.h"
#include "toviai/catalog.h"

namespace toviai {

namespace {

std::string getEnv(const std::string& name) {
  // An empty name, as from a catalog row with no variable, reads as unset without consulting the
  // environment.
  if (name.empty()) return "";
  const char* v = std::getenv(name.c_str());
  return v ? std::string(v) : std::string();
}

// Returns a reference to one of the given strings, or to a static empty one, so the result is only
// valid while those strings live; callers copy it at once.
const std::string& firstNonEmpty(std::initializer_list<const std::string*> values) {
  static const std::string empty;
  for (const auto* v : values) {
    if (!v->empty()) return *v;
  }
  return empty;
}

}  // namespace

std::optional<ProviderProfile> SecretStore::Get(const ProviderID& id) const {
  std::shared_lock lk(mu_);
  auto it = profiles_.find(id);
  if (it == profiles_.end()) return std::nullopt;
  return it->second;  // a copy, header map included
}

void SecretStore::Set(const ProviderID& id, const ProviderProfile& p) {
  if (id.empty()) return;
  std::unique_lock lk(mu_);
  profiles_[id] = p;
}

void SecretStore::Merge(const ProviderID& id, const ProviderProfile& p) {
  if (id.empty()) return;
  // One write lock for the read and the write, so two merges of one provider never lose an update.
  std::unique_lock lk(mu_);
  ProviderProfile cur;
  if (auto it = profiles_.find(id); it != profiles_.end()) cur = it->second;
  if (!p.APIKey.empty()) cur.APIKey = p.APIKey;
  if (!p.BaseURL.empty()) cur.BaseURL = p.BaseURL;
  if (p.Headers && !p.Headers->empty()) {
    if (!cur.Headers) cur.Headers.emplace();
    for (const auto& [k, v] : *p.Headers) (*cur.Headers)[k] = v;
  }
  profiles_[id] = std::move(cur);
}

base::Result<AuthResult> ResolveAuth(const ProviderID& providerID, const SecretStore* store,
                                     const StreamOptions& opts) {
  // An empty provider id falls back to "openai", and the store and catalog are looked up under
  // that id.
  const ProviderID provider = providerID.empty() ? ProviderID("openai") : providerID;
  static const ProviderRow kNoRow{};
  const ProviderRow* found = FindProviderRow(provider);
  // An unknown provider gets an all-empty row: no variable names, no default base URL and no key
  // requirement.
  const ProviderRow& row = found ? *found : kNoRow;
  ProviderProfile profile;
  if (store) profile = store->Get(provider).value_or(ProviderProfile{});

  const std::string envKey = getEnv(row.KeyEnv);
  const std::string envBase = getEnv(row.BaseURLEnv);

  AuthResult out;
  out.APIKey = firstNonEmpty({&opts.APIKey, &profile.APIKey, &envKey});
  out.BaseURL = firstNonEmpty({&opts.BaseURL, &profile.BaseURL, &envBase, &row.DefaultBaseURL});

  std::map<std::string, std::string> headers;
  if (profile.Headers) headers = *profile.Headers;
  for (const auto& [k, v] : opts.Headers) headers[k] = v;  // the request's own headers win
  if (!headers.empty()) out.Headers = std::move(headers);

  // The source names the layer the key came from; "env" is also reported when no layer had a key
  // at all.
  if (!opts.APIKey.empty()) {
    out.Source = "explicit";
  } else if (!profile.APIKey.empty()) {
    out.Source = "config";
  } else {
    out.Source = "env";
  }

  // For this one provider an empty key becomes the placeholder, reported as coming from
  // configuration rather than the environment.
  if (out.APIKey.empty() && provider == "ollama") {
    out.APIKey = kNoKeyPlaceholder;
    if (out.Source == "env") out.Source = "config";
  }
  // Checked after the placeholder step, so the provider given the placeholder above never fails
  // here even if its row needs a key.
  if (out.APIKey.empty() && row.NeedsKey) {
    const std::string var = row.KeyEnv.empty() ? "the provider env var" : row.KeyEnv;
    return base::Error("no API key configured for provider " + base::Quote(provider) +
                       " (set Settings or " + var + ")");
  }
  return out;
}

}  // namespace toviai
