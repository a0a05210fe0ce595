/*
 * Converts API keys between their plain and stored forms. protectSecret seals a key and prefixes
 * kSecretMarker to the base64 of the sealed bytes, and unprotectSecret reverses that. The two
 * Config walkers apply them in place to the top-level key and then to each profile key.
 */
#include "config/secrets.h"

#include "base/base64.h"
#include "platform/secret_box.h"

namespace config {

base::Result<std::string> protectSecret(std::string_view plain) {
  // Passing marked values through unchanged keeps repeated saves from wrapping a key twice.
  if (plain.empty() || plain.starts_with(kSecretMarker)) return std::string(plain);
  auto sealed = platform::SealSecret(plain);
  if (!sealed.ok()) return base::Wrap("protect secret", sealed.error());
  return std::string(kSecretMarker) + base::Base64Encode(*sealed);
}

base::Result<std::string> unprotectSecret(std::string_view stored) {
  if (!stored.starts_with(kSecretMarker)) return std::string(stored);
  auto raw = base::Base64Decode(stored.substr(kSecretMarker.size()));
  if (!raw) return base::Error("decode stored secret: illegal base64 data");
  // The marker with nothing after it decodes to no bytes. It yields the empty key without calling
  // OpenSecret.
  if (raw->empty()) return std::string();
  auto plain = platform::OpenSecret(*raw);
  if (!plain.ok()) return base::Wrap("unprotect secret", plain.error());
  return std::move(plain).value();
}

base::Status encryptSecrets(Config& cfg) {
  auto top = protectSecret(cfg.LLM.APIKey);
  if (!top.ok()) return base::Wrap("protect llm api key", top.error());
  cfg.LLM.APIKey = std::move(top).value();
  // Keys converted before a failure stay converted. The error names the profile id, never the key.
  for (auto& [id, cred] : cfg.LLM.Profiles) {
    auto key = protectSecret(cred.APIKey);
    if (!key.ok()) return base::Wrap("protect " + id + " api key", key.error());
    cred.APIKey = std::move(key).value();
  }
  return std::nullopt;
}

base::Status decryptSecrets(Config& cfg) {
  auto top = unprotectSecret(cfg.LLM.APIKey);
  if (!top.ok()) return top.error();
  cfg.LLM.APIKey = std::move(top).value();
  for (auto& [id, cred] : cfg.LLM.Profiles) {
    auto key = unprotectSecret(cred.APIKey);
    if (!key.ok()) return base::Wrap(id + " api key", key.error());
    cred.APIKey = std::move(key).value();
  }
  return std::nullopt;
}

}  // namespace config
