// The settings file: the Config record, its defaults, where the data directory is, loading with
// environment overrides and recovery from the backup copy, saving through a validated temporary
// file, import, export and the recently opened workspaces.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/theme.h"
#include "toviai/secrets.h"

namespace config {

inline constexpr const char* kConfigFileName = "config.yaml";
inline constexpr const char* kBackupFileName = "config.yaml.bak";
inline constexpr const char* kDefaultProvider = "openai";
inline constexpr const char* kDefaultBaseURL = "https://api.openai.com/v1";
inline constexpr const char* kDefaultModel = "gpt-4o-mini";
inline constexpr double kDefaultTemperature = 0.7;
inline constexpr int64_t kDefaultMaxTurns = 100;
inline constexpr size_t kMaxRecentWorkspaces = 12;

// One provider's saved credentials.
struct ProviderCred {
  std::string APIKey;  // stored protected
  std::string BaseURL;
  bool operator==(const ProviderCred&) const = default;
};

struct LLMConfig {
  std::string Provider = kDefaultProvider;
  std::string BaseURL = kDefaultBaseURL;
  std::string APIKey;  // stored protected
  std::string Model = kDefaultModel;
  double Temperature = kDefaultTemperature;
  std::map<std::string, ProviderCred> Profiles;
  // Never stored: tells the front end that the key fields hold masks.
  bool Masked = false;
  bool operator==(const LLMConfig&) const = default;
};

struct AgentConfig {
  std::string ThinkingLevel = "off";
  int64_t MaxTurns = kDefaultMaxTurns;
  bool AutoApproveTools = false;
  bool operator==(const AgentConfig&) const = default;
};

struct SystemConfig {
  // This build runs on Linux, so that is what a fresh settings file says.
  std::string OS = "linux";
  bool GlobalTools = false;  // false: tools are confined to the workspace
  bool ComputerUse = false;
  bool operator==(const SystemConfig&) const = default;
};

struct Config {
  std::string DataDir;
  std::string WorkspaceDir;
  std::vector<std::string> RecentWorkspaces;
  LLMConfig LLM;
  AgentConfig Agent;
  SystemConfig System;
  AppearanceConfig Appearance;
  // Never stored: why the stored keys could not be unprotected.
  std::string SecretError;

  // DataDir joined with "config.yaml" / "config.yaml.bak".
  std::string ConfigPath() const;
  std::string BackupPath() const;
  // The workspace folder in use: the trimmed WorkspaceDir, else DataDir joined with "workspace".
  std::string Workspace() const;

  bool operator==(const Config& o) const;
};

// The data directory: TVK_DATA_DIR when set, else $XDG_CONFIG_HOME/tvk, else ~/.config/tvk.
std::string DefaultDataDir();

// The defaults, with DefaultDataDir. Touches no file.
Config Default();

struct LoadResult {
  Config Cfg;  // always usable, even with an error
  base::Status Err;
};

// Reads config.yaml of the data directory with the TVK_ overrides applied, falling back to the
// backup copy; creates the file on first start. Never fails outright: see LoadResult. The
// overrides are for this process only: no save writes them. A TVK_ value that does not convert is
// ignored with a logged warning.
LoadResult Load();

// Writes cfg (keys protected) through a temporary file that is validated before it replaces
// config.yaml; keeps config.yaml.bak in step, never replacing it with a file that does not load.
// Values that only the TVK_ environment gave are written as the stored settings hold them (see
// Load). cfg itself is not changed.
base::Status Save(const Config& cfg);

// Fault injection for tests: when set, called after each step of Save that changes a file
// ("validated", "backed up", "replaced", "mirrored"), so a test can end the process there.
namespace faults {
extern void (*SaveStep)(std::string_view step);
}  // namespace faults

// Reads another settings file (import) over the defaults.
base::Result<Config> LoadFromFile(std::string_view path);

// Copies the settings file (saving cfg first when there is none yet) to path.
base::Status ExportTo(std::string_view path, const Config& cfg);

// The defaults with this data directory; no file is touched.
Config ResetToDefaults(std::string_view dataDir);

// Deletes config.yaml.bak of cfg's data directory; failures are ignored.
void RemoveBackup(const Config& cfg);

// path first, then the other trimmed, non-empty entries of list that differ from it, at most 12.
std::vector<std::string> PushRecentWorkspace(const std::vector<std::string>& list,
                                             std::string_view path);
// Trimmed, absolute, without empties and later duplicates, at most 12; current (when not empty)
// pushed to the front.
std::vector<std::string> normalizeRecentWorkspaces(const std::vector<std::string>& list,
                                                   std::string_view current);

// "windows", "macos" or "linux".
std::string NormalizeOS(std::string_view os);

// Keeps the active provider's top-level key and base URL and its profile in step, in place.
void SyncLLMProfiles(LLMConfig& llm);

// What a model client is built from: the active provider, model and request settings, and the
// saved credentials of every provider (the active one's top-level key and base URL included).
struct ModelSettings {
  toviai::ProviderID Provider;
  std::string Model;
  std::string BaseURL;
  std::string APIKey;
  double Temperature = kDefaultTemperature;
  std::string ThinkingLevel;
  int64_t MaxTurns = kDefaultMaxTurns;
  bool AutoApproveTools = false;
  std::map<toviai::ProviderID, toviai::ProviderProfile> Profiles;
};
ModelSettings ActiveModelSettings(const Config& cfg);

// JSON for the front end: field names as keys; SecretError, Profiles and Masked left out when
// empty. Reading is lenient (names match regardless of case; wrong types leave the default).
void to_json(nlohmann::ordered_json& j, const ProviderCred& v);
void to_json(nlohmann::ordered_json& j, const LLMConfig& v);
void to_json(nlohmann::ordered_json& j, const AgentConfig& v);
void to_json(nlohmann::ordered_json& j, const SystemConfig& v);
void to_json(nlohmann::ordered_json& j, const Config& v);
void from_json(const nlohmann::json& j, ProviderCred& v);
void from_json(const nlohmann::json& j, LLMConfig& v);
void from_json(const nlohmann::json& j, AgentConfig& v);
void from_json(const nlohmann::json& j, SystemConfig& v);
void from_json(const nlohmann::json& j, Config& v);

}  // namespace config
