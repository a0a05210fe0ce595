// The settings and maintenance operations: read and change the settings, import, export and reset
// them, and clear sessions, memory and skills. A settings change goes to the harness first, then
// to the settings file; when the file cannot be written the harness is put back, so the running
// system and the file never disagree for long. Lock order: mu_, then the harness's own.
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/file_url.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "memory/playbook.h"
#include "shell/bridge.h"
#include "shell/host.h"
#include "skills/skill.h"

namespace app {

namespace {

// maskKey gives this for keys of 8 characters or fewer; typedKey treats it as an untouched field.
constexpr const char* kMaskedShort = "****";

// The note ExportConfig answers with: the file is only as portable as the key that protects it.
constexpr const char* kExportNote =
    "配置已导出。文件中的 API 密钥用本机的密钥文件加密，只能在这台电脑上读取；"
    "在其他电脑上导入，或本机密钥文件丢失后，需要重新填写 API 密钥。";
// ImportConfig appends the load's SecretError text after this note and returns the result to the
// caller.
constexpr const char* kImportKeysNote =
    "配置已导入，但文件中的 API 密钥无法在本机解密，已保留本机原有的密钥；"
    "如需更换请重新填写。原因：";

// Shared by the export and import dialogs; the list is built once by a function-local static.
const std::vector<shell::FileFilter>& configFilters() {
  static const std::vector<shell::FileFilter> filters{{"YAML", "*.yaml;*.yml"},
                                                      {"All files", "*.*"}};
  return filters;
}

// A key field that holds something the user typed, not a mask GetConfig handed out.
bool typedKey(const std::string& key) {
  // An empty field, "****", or anything containing "..." (the form maskKey produces for longer
  // keys) is not taken as a new key.
  return !key.empty() && key != kMaskedShort && key.find("...") == std::string::npos;
}

template <class T>
shell::JsonText jsonOf(const T& v) {
  base::OJson j = v;
  return {base::Dump(j)};
}

template <class T>
base::Result<T> decode(const base::JsonValue& v, const char* what) {
  T out;
  // A non-object value is refused before from_json runs; an exception from from_json becomes an
  // error prefixed with what, e.g. "llm config: …".
  if (!v->is_object()) return base::Error(std::string(what) + ": expected an object");
  try {
    from_json(v.get(), out);
  } catch (const std::exception& e) {
    return base::Error(std::string(what) + ": " + e.what());
  }
  return out;
}

// The stored keys of `current` fill the keys that an imported file could not unprotect, so an
// import never wipes the keys this machine can read.
void keepReadableKeys(config::Config& imported, const config::Config& current) {
  for (const auto& [id, cred] : current.LLM.Profiles) {
    // operator[] adds to imported every profile id the current settings have, even ids the file
    // lacks, and fills only empty keys.
    auto& p = imported.LLM.Profiles[id];
    if (p.APIKey.empty()) p.APIKey = cred.APIKey;
  }
  // Runs after the profiles are filled, so an empty main key takes the key of the imported
  // provider's profile.
  if (imported.LLM.APIKey.empty()) {
    std::string provider = base::TrimSpace(imported.LLM.Provider);
    if (auto it = imported.LLM.Profiles.find(provider); it != imported.LLM.Profiles.end()) {
      imported.LLM.APIKey = it->second.APIKey;
    }
  }
  imported.SecretError.clear();
}

}  // namespace

std::string maskKey(const std::string& key) {
  // "sk-1234567890" (13 characters) becomes "sk-1...7890"; a key of 8 characters or fewer shows
  // none of its characters.
  if (key.size() <= 8) return kMaskedShort;
  return key.substr(0, 4) + "..." + key.substr(key.size() - 4);
}

std::string normalizeThinkingLevel(std::string_view level) {
  std::string l = base::ToLowerASCII(base::TrimSpace(level));
  // " High " becomes "high"; an empty or unknown level becomes "off".
  if (l == "low" || l == "medium" || l == "high" || l == "max") return l;
  return "off";
}

std::shared_ptr<shell::Host> App::host() {
  // The pointer is copied under mu_ so the caller can use the host without holding the lock.
  std::lock_guard lk(mu_);
  return host_;
}

void App::publishIfShell(const char* name) {
  // host() locks mu_ itself, so ImportConfig and ClearConfig call this only after their locked
  // block has closed. The event carries "null" and is skipped when no host is set.
  if (host()) publish_(name, "null");
}

base::Result<std::string> App::ChoosePath(const shell::DialogRequest& req,
                                          std::string_view given) {
  // A given path wins after trimming; otherwise the host's dialog asks. A missing host gives
  // kContextNotReady, and a blank answer gives kCancelled.
  if (!base::IsBlank(given)) return base::TrimSpace(given);
  auto h = host();
  if (!h) return base::Error(kContextNotReady);
  TRY(std::string chosen, h->ShowDialog(req));
  if (base::IsBlank(chosen)) return base::Error(kCancelled);
  return chosen;
}

// ---------------------------------------------------------------------------------------------
// Reading and changing settings

config::Config App::GetConfig() {
  // Only the copy is taken under the lock; masking works on the copy, so cfg_ keeps the real keys.
  // Masked is set when any key, main or profile, was non-empty.
  config::Config out;
  {
    std::lock_guard lk(mu_);
    out = cfg_;
  }
  out.LLM.Masked = false;
  if (!out.LLM.APIKey.empty()) {
    out.LLM.APIKey = maskKey(out.LLM.APIKey);
    out.LLM.Masked = true;
  }
  for (auto& [id, cred] : out.LLM.Profiles) {
    if (cred.APIKey.empty()) continue;
    cred.APIKey = maskKey(cred.APIKey);
    out.LLM.Masked = true;
  }
  return out;
}

base::Status App::SaveLLMConfig(config::LLMConfig in) {
  // mu_ stays held across the harness update, the file write and any restore, so no other settings
  // change can interleave.
  std::lock_guard lk(mu_);
  if (!harness_) return base::Error(kHarnessNotInitialized);
  // Kept as the state to restore if the file cannot be written.
  const config::LLMConfig stored = cfg_.LLM;
  config::LLMConfig next = in;
  next.Provider = base::TrimSpace(in.Provider);
  if (next.Provider.empty()) next.Provider = config::kDefaultProvider;

  // Profiles the page does not send are kept: a page that shows one provider must not delete
  // every other provider's key and endpoint.
  next.Profiles = stored.Profiles;
  // Each sent profile is merged field by field. An untyped key keeps the stored key, and an empty
  // BaseURL keeps the stored one, so sending {key "****", BaseURL "x"} changes only the URL.
  for (const auto& [id, cred] : in.Profiles) {
    config::ProviderCred old;
    if (auto it = stored.Profiles.find(id); it != stored.Profiles.end()) old = it->second;
    config::ProviderCred merged;
    merged.APIKey = typedKey(cred.APIKey) ? cred.APIKey : old.APIKey;
    merged.BaseURL = cred.BaseURL.empty() ? old.BaseURL : cred.BaseURL;
    next.Profiles[id] = std::move(merged);
  }

  // An empty or masked key field keeps a key, but only ever one of the chosen provider: after a
  // switch the old provider's key must never travel to the new provider's server.
  bool typed = !in.APIKey.empty() && !in.Masked && in.APIKey != maskKey(stored.APIKey);
  // The chain for an untyped key is: a typed key in the chosen provider's sent profile, then the
  // stored key if the provider is unchanged, then that provider's stored profile key, else no key.
  if (!typed) {
    const config::ProviderCred* sent = nullptr;
    if (auto it = in.Profiles.find(next.Provider); it != in.Profiles.end()) sent = &it->second;
    bool sameProvider = next.Provider == base::TrimSpace(stored.Provider);
    if (sent && typedKey(sent->APIKey)) {
      next.APIKey = sent->APIKey;
    } else if (sameProvider) {
      next.APIKey = stored.APIKey;
    } else if (auto it = next.Profiles.find(next.Provider); it != next.Profiles.end()) {
      next.APIKey = it->second.APIKey;
    } else {
      next.APIKey.clear();
    }
  }
  next.Masked = false;
  // The active provider's profile follows the main fields (its key was settled just above).
  config::SyncLLMProfiles(next);

  // If the harness refuses, nothing has been written and cfg_ is unchanged.
  TRY_VOID(harness_->ApplyLLMConfig(next));
  config::Config saved = cfg_;
  saved.LLM = next;
  if (auto err = config::Save(saved)) {
    // A failed restore is only logged; the caller gets the save error.
    if (auto back = harness_->ApplyLLMConfig(stored)) {
      base::LogError("restore model settings: " + back->Message());
    }
    return err;
  }
  // cfg_ changes only after both the harness and the file took the new settings.
  cfg_ = std::move(saved);
  return std::nullopt;
}

// The caller must hold mu_. The order is: apply to the harness, edit a copy of cfg_, save the
// copy, and on a failed save call restore. restore reports nothing, so a failed rollback goes
// unnoticed.
base::Status App::applyAndSaveLocked(const std::function<base::Status(harness::Harness&)>& apply,
                                     const std::function<void(config::Config&)>& edit,
                                     const std::function<void(harness::Harness&)>& restore) {
  if (!harness_) return base::Error(kHarnessNotInitialized);
  TRY_VOID(apply(*harness_));
  config::Config next = cfg_;
  edit(next);
  if (auto err = config::Save(next)) {
    restore(*harness_);
    return err;
  }
  cfg_ = std::move(next);
  return std::nullopt;
}

base::Status App::SetThinkingLevel(std::string_view levelIn) {
  // Normalized before locking, so the harness, the file and the rollback all see the same level.
  std::string level = normalizeThinkingLevel(levelIn);
  std::lock_guard lk(mu_);
  // Copied before any change, for restore to put back.
  std::string old = cfg_.Agent.ThinkingLevel;
  return applyAndSaveLocked([&](harness::Harness& h) { return h.SetThinkingLevel(level); },
                            [&](config::Config& c) { c.Agent.ThinkingLevel = level; },
                            [&](harness::Harness& h) { (void)h.SetThinkingLevel(old); });
}

base::Status App::SetAutoApproveTools(bool on) {
  std::lock_guard lk(mu_);
  bool old = cfg_.Agent.AutoApproveTools;
  return applyAndSaveLocked(
      [&](harness::Harness& h) -> base::Status {
        // Never busy: switching on during a turn lets a waiting tool call run at once.
        h.SetAutoApproveTools(on);
        return std::nullopt;
      },
      [&](config::Config& c) { c.Agent.AutoApproveTools = on; },
      [&](harness::Harness& h) { h.SetAutoApproveTools(old); });
}

base::Status App::SetGlobalTools(bool on) {
  std::lock_guard lk(mu_);
  bool old = cfg_.System.GlobalTools;
  return applyAndSaveLocked([&](harness::Harness& h) { return h.SetGlobalTools(on); },
                            [&](config::Config& c) { c.System.GlobalTools = on; },
                            [&](harness::Harness& h) { (void)h.SetGlobalTools(old); });
}

base::Status App::SetComputerUse(bool on) {
  std::lock_guard lk(mu_);
  bool old = cfg_.System.ComputerUse;
  return applyAndSaveLocked([&](harness::Harness& h) { return h.SetComputerUse(on); },
                            [&](config::Config& c) { c.System.ComputerUse = on; },
                            [&](harness::Harness& h) { (void)h.SetComputerUse(old); });
}

base::Status App::SaveAppearance(config::AppearanceConfig appearance) {
  // SaveAppearance touches no harness, so a failed save leaves nothing to roll back.
  appearance.Normalize();
  std::lock_guard lk(mu_);
  config::Config next = cfg_;
  next.Appearance = std::move(appearance);
  TRY_VOID(config::Save(next));
  cfg_ = std::move(next);
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Export, import, reset

base::Result<std::string> App::ExportConfig(std::string_view path) {
  shell::DialogRequest req{shell::DialogKind::SaveFile, "导出 Tovi 配置", "tvk-config.yaml",
                           configFilters()};
  // The path is chosen before mu_ is taken: ChoosePath calls host(), which locks mu_, and a dialog
  // should not block other settings calls.
  TRY(std::string chosen, ChoosePath(req, path));
  std::lock_guard lk(mu_);
  // The current settings are written to the settings file first; if that write fails, nothing is
  // exported.
  TRY_VOID(config::Save(cfg_));
  TRY_VOID(config::ExportTo(chosen, cfg_));
  return std::string(kExportNote);
}

base::Result<std::string> App::ImportConfig(std::string_view path) {
  shell::DialogRequest req{shell::DialogKind::OpenFile, "导入 Tovi 配置", "", configFilters()};
  TRY(std::string chosen, ChoosePath(req, path));
  // The file is read outside the lock; only the replacement itself holds mu_.
  TRY(config::Config loaded, config::LoadFromFile(chosen));
  std::string note;
  {
    std::lock_guard lk(mu_);
    if (!harness_) return base::Error(kHarnessNotInitialized);
    // Keys protected on another machine (or with a lost key file) cannot be read here; the rest
    // of the file is still worth importing.
    if (!loaded.SecretError.empty()) {
      note = kImportKeysNote + loaded.SecretError;
      keepReadableKeys(loaded, cfg_);
    }
    // The key note is returned only when the replacement succeeded; a failure returns its error
    // instead.
    TRY_VOID(replaceConfigLocked(std::move(loaded)));
  }
  publishIfShell("config:replaced");
  return note;
}

base::Status App::ClearConfig() {
  {
    std::lock_guard lk(mu_);
    if (!harness_) return base::Error(kHarnessNotInitialized);
    // ResetToDefaults is given the current DataDir. RemoveBackup runs only after the replacement
    // succeeded, because TRY_VOID returns first on failure.
    TRY_VOID(replaceConfigLocked(config::ResetToDefaults(cfg_.DataDir)));
    config::RemoveBackup(cfg_);
  }
  publishIfShell("config:replaced");
  return std::nullopt;
}

base::Status App::replaceConfigLocked(config::Config next) {
  // A replaced configuration never moves the data directory.
  next.DataDir = cfg_.DataDir;
  next.Appearance.Normalize();
  next.System.OS = config::NormalizeOS(next.System.OS);
  // A missing or invalid limit, e.g. 0 or -3, becomes kDefaultMaxTurns.
  if (next.Agent.MaxTurns <= 0) next.Agent.MaxTurns = config::kDefaultMaxTurns;
  config::SyncLLMProfiles(next.LLM);
  next.SecretError.clear();

  // A harness refusal returns before the watchers are stopped or anything is written.
  TRY_VOID(harness_->ReplaceUserConfig(next));
  // The workspace may have changed; a later watch request starts watching anew (also when the
  // save below fails).
  stopWatchersLocked();
  if (auto err = config::Save(next)) {
    // Restores the harness to cfg_, which still holds the old settings at this point.
    if (auto back = harness_->ReplaceUserConfig(cfg_)) {
      base::LogError("restore settings: " + back->Message());
    }
    return err;
  }
  cfg_ = std::move(next);
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Bulk clearing and skills

base::Status App::ClearSessions() {
  // The harness is fetched once and used without mu_; the event is published only when the clear
  // succeeded.
  auto h = GetHarness();
  if (!h) return base::Error(kHarnessNotInitialized);
  TRY_VOID(h->ClearSessions());
  publishIfShell("sessions:cleared");
  return std::nullopt;
}

base::Status App::ClearMemory() {
  auto h = GetHarness();
  if (!h) return base::Error(kHarnessNotInitialized);
  TRY_VOID(h->ClearMemory());
  publishIfShell("memory:cleared");
  return std::nullopt;
}

base::Status App::ClearSkills() {
  auto h = GetHarness();
  if (!h) return base::Error(kHarnessNotInitialized);
  TRY_VOID(h->ClearCustomSkills());
  publishIfShell("skills:cleared");
  return std::nullopt;
}

base::Result<std::vector<skills::Info>> App::ImportSkill(bool force, std::string_view path) {
  // The harness is checked before any dialog, so without one the user is never asked for a file.
  auto h = GetHarness();
  if (!h) return base::Error(kHarnessNotInitialized);
  shell::DialogRequest req{shell::DialogKind::OpenFile,
                           "导入 Skill（选择 SKILL.md）",
                           "",
                           {{"SKILL.md", "*.md"}, {"All files", "*.*"}}};
  TRY(std::string chosen, ChoosePath(req, path));
  return h->InstallSkillFromPath(chosen, force);
}

base::Result<std::vector<skills::Info>> App::ImportSkillFolder(bool force, std::string_view path) {
  auto h = GetHarness();
  if (!h) return base::Error(kHarnessNotInitialized);
  shell::DialogRequest req{
      shell::DialogKind::Folder, "导入 Skill（选择技能文件夹或 skills/ 目录）", "", {}};
  TRY(std::string chosen, ChoosePath(req, path));
  return h->InstallSkillFromPath(chosen, force);
}

base::Status App::OpenSkillsFolder() {
  auto h = GetHarness();
  if (!h) return base::Error(kHarnessNotInitialized);
  // Needs both the harness, for the folder, and the host, to open its file: URL.
  TRY(std::string root, h->SkillsRoot());
  auto sh = host();
  if (!sh) return base::Error(kContextNotReady);
  return sh->OpenFileURL(pathToFileURL(root));
}

base::Result<types::UsageSummary> App::GetTokenUsage() {
  std::lock_guard lk(mu_);
  // With no store yet, the answer is an empty summary rather than an error.
  if (!store_) return types::UsageSummary{};
  return store_->UsageSummary();
}

// ---------------------------------------------------------------------------------------------
// The bound operations

void App::BindSettings(shell::Bridge& b) {
  // Looks the harness up on each call rather than once at binding, so operations bound before
  // start-up report kHarnessNotInitialized until a harness exists.
  auto need = [this]() -> base::Result<std::shared_ptr<harness::Harness>> {
    auto h = GetHarness();
    if (!h) return base::Error(kHarnessNotInitialized);
    return h;
  };

  b.Op("GetConfig", [this] { return jsonOf(GetConfig()); });
  b.Op("SaveLLMConfig", [this](base::JsonValue v) -> base::Status {
    TRY(auto llm, decode<config::LLMConfig>(v, "llm config"));
    return SaveLLMConfig(std::move(llm));
  });
  b.Op("SetThinkingLevel",
       [this](const std::string& level) -> base::Status { return SetThinkingLevel(level); });
  b.Op("SetAutoApproveTools", [this](bool on) -> base::Status { return SetAutoApproveTools(on); });
  b.Op("SetGlobalTools", [this](bool on) -> base::Status { return SetGlobalTools(on); });
  b.Op("SetComputerUse", [this](bool on) -> base::Status { return SetComputerUse(on); });
  b.Op("SaveAppearance", [this](base::JsonValue v) -> base::Status {
    TRY(auto a, decode<config::AppearanceConfig>(v, "appearance"));
    return SaveAppearance(std::move(a));
  });

  // Dialog operations take the path as an optional last argument (`tovi serve` has no dialog).
  b.OpLastOptional("ExportConfig", [this](const std::string& path) -> base::Result<std::string> {
    return ExportConfig(path);
  });
  b.OpLastOptional("ImportConfig", [this](const std::string& path) -> base::Result<std::string> {
    return ImportConfig(path);
  });
  b.Op("ClearConfig", [this]() -> base::Status { return ClearConfig(); });

  b.Op("ClearSessions", [this]() -> base::Status { return ClearSessions(); });
  b.Op("ClearMemory", [this]() -> base::Status { return ClearMemory(); });
  b.Op("ClearSkills", [this]() -> base::Status { return ClearSkills(); });

  b.Op("ListSkills", [need]() -> base::Result<shell::JsonText> {
    TRY(auto h, need());
    TRY(auto list, h->ListSkills());
    return jsonOf(list);
  });
  b.Op("SetSkillEnabled", [need](const std::string& name, bool on) -> base::Status {
    TRY(auto h, need());
    return h->SetSkillEnabled(name, on);
  });
  b.Op("DeleteSkill", [need](const std::string& name) -> base::Status {
    TRY(auto h, need());
    return h->DeleteSkill(name);
  });
  // Unlike ImportSkill, this takes its path as given and never opens a dialog.
  b.Op("InstallSkillFromPath",
       [need](const std::string& path, bool force) -> base::Result<shell::JsonText> {
         TRY(auto h, need());
         TRY(auto list, h->InstallSkillFromPath(path, force));
         return jsonOf(list);
       });
  b.OpLastOptional("ImportSkill",
                   [this](bool force, const std::string& path) -> base::Result<shell::JsonText> {
                     TRY(auto list, ImportSkill(force, path));
                     return jsonOf(list);
                   });
  b.OpLastOptional("ImportSkillFolder",
                   [this](bool force, const std::string& path) -> base::Result<shell::JsonText> {
                     TRY(auto list, ImportSkillFolder(force, path));
                     return jsonOf(list);
                   });
  b.Op("OpenSkillsFolder", [this]() -> base::Status { return OpenSkillsFolder(); });

  b.Op("GetMemory", [need]() -> base::Result<shell::JsonText> {
    TRY(auto h, need());
    TRY(auto snap, h->GetMemory());
    return jsonOf(snap);
  });
  b.Op("SaveUserMemory", [need](const std::string& text) -> base::Status {
    TRY(auto h, need());
    return h->SaveUserMemory(text);
  });
  b.Op("DeleteMemory", [need](const std::string& name) -> base::Result<std::string> {
    TRY(auto h, need());
    return h->DeleteMemory(name);
  });

  b.Op("GetTokenUsage", [this]() -> base::Result<shell::JsonText> {
    TRY(auto summary, GetTokenUsage());
    return jsonOf(summary);
  });
}

}  // namespace app
