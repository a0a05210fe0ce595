#include "config/config.h"

#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <utility>

#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "config/secrets.h"
#include "config/settings_tree.h"
#include "platform/confined_dir.h"
#include "platform/os_error.h"
#include "toviai/catalog.h"

extern char** environ;

namespace config {

namespace fs = std::filesystem;

namespace faults {
void (*SaveStep)(std::string_view step) = nullptr;
}  // namespace faults

namespace {

void saveStep(std::string_view step) {
  if (faults::SaveStep) faults::SaveStep(step);
}

// Settings files are a few kilobytes; a bigger one is not a settings file.
constexpr off_t kMaxSettingsFileSize = 1 << 20;

std::string getEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string joinPath(std::string_view dir, std::string_view name) {
  return (fs::path(dir) / name).string();
}

// An absolute folder path without "." or ".." parts and without a trailing slash, so that two
// spellings of one folder compare equal.
std::string cleanDir(std::string_view dir) {
  fs::path p = fs::path(std::string(dir)).lexically_normal();
  std::string s = p.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

std::string homeDir() {
  if (std::string h = getEnv("HOME"); !h.empty() && h[0] == '/') return h;
  std::vector<char> buf(16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir) {
    return found->pw_dir;
  }
  return "/";
}

// The settings keys that exist whether or not the file names them, in the order a save writes
// them; each can be overridden by its TVK_ variable.
const std::vector<std::string>& schemaKeys() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> k = {
        "data_dir",
        "workspace_dir",
        "recent_workspaces",
        "llm.provider",
        "llm.base_url",
        "llm.model",
        "llm.temperature",
        "agent.thinking_level",
        "agent.max_turns",
        "agent.auto_approve_tools",
        "system.os",
        "system.global_tools",
        "system.computer_use",
        "appearance.mode",
    };
    for (const auto& f : ThemeColorFields()) k.push_back(std::string("appearance.colors.") + f.Key);
    return k;
  }();
  return keys;
}

std::string envNameOf(std::string_view key) {
  return "TVK_" + base::ToUpperASCII(base::ReplaceAll(key, ".", "_"));
}

base::Status decodeInto(const SettingsTree& tree, Config& cfg);

// The tree with the TVK_ variables laid over it: every schema key and every key the tree holds.
// The top-level API key is left out here: its variable is applied after the stored keys are
// unprotected, and only when it is not blank. A variable whose value does not convert (a turn
// budget of "abc") is ignored, with a warning when warn is set, so that one bad variable does not
// discard settings that load.
SettingsTree withEnvOverrides(const SettingsTree& stored, const Config& defaults, bool warn) {
  SettingsTree tree = stored;
  std::vector<std::string> keys = schemaKeys();
  std::set<std::string> seen(keys.begin(), keys.end());
  for (auto& k : tree.LeafKeys()) {
    if (seen.insert(k).second) keys.push_back(std::move(k));
  }
  for (const auto& key : keys) {
    if (key == "llm.api_key") continue;
    const std::string name = envNameOf(key);
    std::string value = getEnv(name.c_str());
    if (value.empty()) continue;  // an empty variable counts as unset
    SettingsTree next = tree;
    if (key == "recent_workspaces") {
      // A list in one variable is written like PATH.
      std::vector<SettingsValue> items;
      for (auto& part : base::Split(value, ":")) items.push_back(SettingsValue::Text(part));
      next.Set(key, SettingsValue::List(std::move(items)));
    } else {
      next.Set(key, SettingsValue::Text(std::move(value)));
    }
    Config probe = defaults;
    if (auto err = decodeInto(next, probe)) {
      if (warn) base::LogWarning("ignoring " + name + ": " + err->Message());
      continue;
    }
    tree = std::move(next);
  }
  return tree;
}

// A value under key that must be a map when present.
base::Status requireMap(const SettingsTree& tree, const std::vector<std::string>& path) {
  const SettingsValue* v = tree.Find(path);
  if (v && v->kind != SettingsValue::Kind::kMap) {
    return base::Error(base::Join(path, ".") + ": expected a map of settings");
  }
  return std::nullopt;
}

// Reads every known key the tree holds into cfg; keys it does not hold keep cfg's values, unknown
// keys are ignored.
base::Status decodeInto(const SettingsTree& tree, Config& cfg) {
  for (const char* section :
       {"llm", "llm.profiles", "agent", "system", "appearance", "appearance.colors"}) {
    TRY_VOID(requireMap(tree, base::Split(section, ".")));
  }
  auto text = [&](const char* key, std::string& out) -> base::Status {
    if (const SettingsValue* v = tree.Find(key)) {
      TRY(out, ReadText(*v, key));
    }
    return std::nullopt;
  };
  auto flag = [&](const char* key, bool& out) -> base::Status {
    if (const SettingsValue* v = tree.Find(key)) {
      TRY(out, ReadBool(*v, key));
    }
    return std::nullopt;
  };
  TRY_VOID(text("data_dir", cfg.DataDir));
  TRY_VOID(text("workspace_dir", cfg.WorkspaceDir));
  if (const SettingsValue* v = tree.Find("recent_workspaces")) {
    TRY(cfg.RecentWorkspaces, ReadTextList(*v, "recent_workspaces"));
  }
  TRY_VOID(text("llm.provider", cfg.LLM.Provider));
  TRY_VOID(text("llm.base_url", cfg.LLM.BaseURL));
  TRY_VOID(text("llm.api_key", cfg.LLM.APIKey));
  TRY_VOID(text("llm.model", cfg.LLM.Model));
  if (const SettingsValue* v = tree.Find("llm.temperature")) {
    TRY(cfg.LLM.Temperature, ReadDouble(*v, "llm.temperature"));
  }
  if (const SettingsValue* profiles = tree.Find("llm.profiles")) {
    cfg.LLM.Profiles.clear();
    for (const auto& [id, p] : profiles->entries) {
      if (p.kind == SettingsValue::Kind::kNull) continue;
      const std::string key = "llm.profiles." + id;
      if (p.kind != SettingsValue::Kind::kMap) {
        return base::Error(key + ": expected a map of settings");
      }
      ProviderCred cred;
      if (const SettingsValue* k = p.Get("api_key")) {
        TRY(cred.APIKey, ReadText(*k, key + ".api_key"));
      }
      if (const SettingsValue* b = p.Get("base_url")) {
        TRY(cred.BaseURL, ReadText(*b, key + ".base_url"));
      }
      cfg.LLM.Profiles[id] = std::move(cred);
    }
  }
  TRY_VOID(text("agent.thinking_level", cfg.Agent.ThinkingLevel));
  if (const SettingsValue* v = tree.Find("agent.max_turns")) {
    TRY(cfg.Agent.MaxTurns, ReadInt(*v, "agent.max_turns"));
  }
  TRY_VOID(flag("agent.auto_approve_tools", cfg.Agent.AutoApproveTools));
  TRY_VOID(text("system.os", cfg.System.OS));
  TRY_VOID(flag("system.global_tools", cfg.System.GlobalTools));
  TRY_VOID(flag("system.computer_use", cfg.System.ComputerUse));
  TRY_VOID(text("appearance.mode", cfg.Appearance.Mode));
  for (const auto& f : ThemeColorFields()) {
    const std::string key = std::string("appearance.colors.") + f.Key;
    if (const SettingsValue* v = tree.Find(key)) {
      TRY(cfg.Appearance.Colors.*f.Field, ReadText(*v, key));
    }
  }
  return std::nullopt;
}

// The settings file at path: nullopt when there is none, an error when it cannot be read or is
// not YAML. Only a regular file is read (a FIFO planted there must not hang the start).
base::Result<std::optional<SettingsTree>> readSettingsFile(const std::string& path) {
  platform::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    if (errno == ENOENT) return std::optional<SettingsTree>();
    return platform::OSError("open", path, errno);
  }
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return platform::OSError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return base::Error(path + " is not a regular file");
  if (st.st_size > kMaxSettingsFileSize) return base::Error(path + " is too large");
  std::string text;
  char buf[16384];
  for (;;) {
    ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return platform::OSError("read", path, errno);
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > static_cast<size_t>(kMaxSettingsFileSize)) {
      return base::Error(path + " is too large");
    }
  }
  TRY(SettingsTree tree, SettingsTree::Parse(text));
  return std::optional<SettingsTree>(std::move(tree));
}

base::Status makeDataDir(const std::string& dir) {
  if (dir.empty()) return base::Error("no data directory");
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return std::nullopt;
  // Parents as the system makes them; the data directory itself only for this user.
  fs::path parent = fs::path(dir).parent_path();
  if (!parent.empty()) {
    fs::create_directories(parent, ec);
    if (ec) return base::Error(ec.message());
  }
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return platform::OSError("mkdir", dir, errno);
  if (!fs::is_directory(dir, ec)) return base::Error("mkdir " + dir + ": not a directory");
  return std::nullopt;
}

base::Status syncDir(const std::string& dir) {
  platform::UniqueFd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return platform::OSError("open", dir, errno);
  if (fsync(fd.get()) != 0) return platform::OSError("sync", dir, errno);
  return std::nullopt;
}

base::Status writeAll(int fd, std::string_view data, const std::string& shown, bool durable = true) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return platform::OSError("write", shown, n < 0 ? errno : EIO);
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (durable && fsync(fd) != 0) return platform::OSError("sync", shown, errno);
  return std::nullopt;
}

// What an unsynced first save can leave after a crash: a file with nothing in it but zeros.
// Only a regular file is read: a FIFO planted there must not hang the start.
bool zeroFilled(const std::string& path) {
  platform::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat st;
  if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0 ||
      st.st_size > kMaxSettingsFileSize) {
    return false;
  }
  char buf[16384];
  for (;;) {
    ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    for (ssize_t i = 0; i < n; ++i)
      if (buf[i] != '\0') return false;
  }
}

// A temporary file "config-*.tmp.yaml" in dir, 0600, removed when the object goes unless it was
// renamed away first.
class TempConfigFile {
 public:
  static base::Result<TempConfigFile> Create(const std::string& dir) {
    std::string path = joinPath(dir, "config-XXXXXX.tmp.yaml");
    int fd = mkostemps(path.data(), 9, O_CLOEXEC);
    if (fd < 0) return platform::OSError("create", path, errno);
    fchmod(fd, 0600);
    return TempConfigFile(std::move(path), platform::UniqueFd(fd));
  }
  TempConfigFile(TempConfigFile&& o) noexcept : path_(std::move(o.path_)), fd_(std::move(o.fd_)) {
    o.path_.clear();
  }
  TempConfigFile& operator=(TempConfigFile&&) = delete;
  ~TempConfigFile() {
    if (!path_.empty()) unlink(path_.c_str());
  }
  const std::string& Path() const { return path_; }
  int Fd() const { return fd_.get(); }
  void Close() { fd_.reset(); }

 private:
  TempConfigFile(std::string path, platform::UniqueFd fd)
      : path_(std::move(path)), fd_(std::move(fd)) {}
  std::string path_;
  platform::UniqueFd fd_;
};

base::Result<std::string> readWholeFile(const std::string& path) {
  platform::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return platform::OSError("open", path, errno);
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return platform::OSError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return base::Error(path + " is not a regular file");
  std::string text;
  char buf[16384];
  for (;;) {
    ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return platform::OSError("read", path, errno);
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

// Copies src over dst through a temporary file beside dst, so dst is always whole.
base::Status copyFileAtomic(const std::string& src, const std::string& dst) {
  TRY(std::string data, readWholeFile(src));
  std::string dir = fs::path(dst).parent_path().string();
  if (dir.empty()) dir = ".";
  TRY(TempConfigFile tmp, TempConfigFile::Create(dir));
  TRY_VOID(writeAll(tmp.Fd(), data, tmp.Path()));
  tmp.Close();
  if (rename(tmp.Path().c_str(), dst.c_str()) != 0) return platform::OSError("rename", dst, errno);
  return syncDir(dir);
}

bool fileExists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// The settings tree a save writes, keys protected.
base::Result<SettingsTree> buildTree(const Config& cfg, bool protect) {
  SettingsTree t;
  t.Set("data_dir", SettingsValue::Text(cfg.DataDir));
  t.Set("workspace_dir", SettingsValue::Text(base::TrimSpace(cfg.WorkspaceDir)));
  std::vector<SettingsValue> recent;
  for (auto& w : normalizeRecentWorkspaces(cfg.RecentWorkspaces, "")) {
    recent.push_back(SettingsValue::Text(std::move(w)));
  }
  t.Set("recent_workspaces", SettingsValue::List(std::move(recent)));

  Config secured;
  secured.LLM = cfg.LLM;
  SyncLLMProfiles(secured.LLM);
  if (protect) {
    if (auto err = encryptSecrets(secured)) return base::Wrap("protect secrets", *err);
  }
  const LLMConfig& llm = secured.LLM;
  t.Set("llm.provider", SettingsValue::Text(llm.Provider));
  t.Set("llm.base_url", SettingsValue::Text(llm.BaseURL));
  t.Set("llm.api_key", SettingsValue::Text(llm.APIKey));
  t.Set("llm.model", SettingsValue::Text(llm.Model));
  t.Set("llm.temperature", SettingsValue::Plain(FormatDouble(llm.Temperature)));
  SettingsValue profiles = SettingsValue::Map();
  for (const auto& [id, cred] : llm.Profiles) {
    SettingsValue p = SettingsValue::Map();
    p.entries.emplace_back("api_key", SettingsValue::Text(cred.APIKey));
    p.entries.emplace_back("base_url", SettingsValue::Text(cred.BaseURL));
    profiles.entries.emplace_back(base::ToLowerASCII(id), std::move(p));
  }
  t.Set("llm.profiles", std::move(profiles));

  t.Set("agent.thinking_level", SettingsValue::Text(cfg.Agent.ThinkingLevel));
  t.Set("agent.max_turns", SettingsValue::Plain(std::to_string(cfg.Agent.MaxTurns)));
  t.Set("agent.auto_approve_tools",
        SettingsValue::Plain(cfg.Agent.AutoApproveTools ? "true" : "false"));
  t.Set("system.os", SettingsValue::Text(NormalizeOS(cfg.System.OS)));
  t.Set("system.global_tools", SettingsValue::Plain(cfg.System.GlobalTools ? "true" : "false"));
  t.Set("system.computer_use", SettingsValue::Plain(cfg.System.ComputerUse ? "true" : "false"));
  for (auto& [key, value] : AppearanceKeys(cfg.Appearance)) {
    t.Set(key, SettingsValue::Text(std::move(value)));
  }
  return t;
}

// Unprotects the keys; when that fails the reason is kept and every key is dropped (base URLs
// stay), so loading goes on.
void unprotectOrClear(Config& cfg) {
  if (auto err = decryptSecrets(cfg)) {
    cfg.SecretError = err->Message();
    cfg.LLM.APIKey.clear();
    for (auto& [id, cred] : cfg.LLM.Profiles) cred.APIKey.clear();
  }
}

// The backup's settings, when they decode over base.
base::Result<SettingsTree> readBackupTree(const Config& base) {
  const std::string path = base.BackupPath();
  auto tree = readSettingsFile(path);
  if (tree.ok() && !tree->has_value()) {
    return base::Wrap("no backup config", platform::OSError("open", path, ENOENT));
  }
  if (!tree.ok()) return base::Wrap("parse backup config", tree.error());
  Config probe = base;
  if (auto err = decodeInto(**tree, probe)) return base::Wrap("parse backup config", *err);
  return std::move(**tree);
}

// Whether the file at path is a settings file a load would accept.
base::Status loadsAsSettings(const std::string& path) {
  auto tree = readSettingsFile(path);
  if (!tree.ok()) return tree.error();
  if (!tree->has_value()) return platform::OSError("open", path, ENOENT);
  Config probe = Default();
  return decodeInto(**tree, probe);
}

// The clean-ups every loaded record gets: keys unprotected, the operating system and appearance
// normalised, the turn budget, the workspace made absolute and the recent list in order. With
// withEnvKey, a non-blank TVK_LLM_API_KEY becomes the top-level key.
void finishLoaded(Config& cfg, bool withEnvKey) {
  unprotectOrClear(cfg);
  if (std::string key = getEnv("TVK_LLM_API_KEY"); withEnvKey && !base::IsBlank(key)) {
    cfg.LLM.APIKey = key;
    cfg.SecretError.clear();
  }
  cfg.System.OS = NormalizeOS(cfg.System.OS);
  cfg.Appearance.Normalize();
  if (cfg.Agent.MaxTurns < 1 || cfg.Agent.MaxTurns == 50) cfg.Agent.MaxTurns = kDefaultMaxTurns;
  cfg.WorkspaceDir = base::TrimSpace(cfg.WorkspaceDir);
  if (!cfg.WorkspaceDir.empty()) {
    std::error_code ec;
    fs::path abs = fs::absolute(cfg.WorkspaceDir, ec);
    if (!ec) cfg.WorkspaceDir = abs.string();
  }
  cfg.RecentWorkspaces = normalizeRecentWorkspaces(cfg.RecentWorkspaces, cfg.WorkspaceDir);
}

bool sameValue(const SettingsValue& a, const SettingsValue& b) {
  if (a.kind != b.kind || a.text != b.text || a.items.size() != b.items.size() ||
      a.entries.size() != b.entries.size()) {
    return false;
  }
  for (size_t i = 0; i < a.items.size(); i++) {
    if (!sameValue(a.items[i], b.items[i])) return false;
  }
  for (size_t i = 0; i < a.entries.size(); i++) {
    if (a.entries[i].first != b.entries[i].first ||
        !sameValue(a.entries[i].second, b.entries[i].second)) {
      return false;
    }
  }
  return true;
}

// Every scalar and list of a tree by dotted key.
std::map<std::string, SettingsValue> leavesOf(const SettingsTree& t) {
  std::map<std::string, SettingsValue> out;
  for (auto& k : t.LeafKeys()) {
    if (const SettingsValue* v = t.Find(k)) out.emplace(std::move(k), *v);
  }
  return out;
}

bool anyOverrideSet() {
  for (char** e = environ; e && *e; e++) {
    std::string_view entry = *e;
    if (!entry.starts_with("TVK_") || entry.starts_with("TVK_DATA_DIR=")) continue;
    if (size_t eq = entry.find('='); eq != std::string_view::npos && eq + 1 < entry.size()) {
      return true;
    }
  }
  return false;
}

// The environment overrides the running process only. A value that is what the environment made
// of the stored setting is written back as the stored setting; a value the user changed since
// (through the settings) is written as changed. The stored settings are the file on disk, else its
// backup, else the defaults, as the next load would find them.
base::Result<Config> withoutEnvironment(Config cfg) {
  if (!anyOverrideSet()) return cfg;
  Config defaults = Default();
  defaults.DataDir = cfg.DataDir;
  SettingsTree storedTree;
  auto file = readSettingsFile(cfg.ConfigPath());
  Config probe = defaults;
  if (file.ok() && file->has_value() && !decodeInto(**file, probe)) {
    storedTree = std::move(**file);
  } else if (auto backup = readBackupTree(defaults); backup.ok()) {
    storedTree = std::move(backup).value();
  }

  Config stored = defaults;
  Config fromEnv = defaults;
  if (decodeInto(storedTree, stored) ||
      decodeInto(withEnvOverrides(storedTree, defaults, /*warn=*/false), fromEnv)) {
    return cfg;  // cannot happen: both were checked above
  }
  stored.DataDir = fromEnv.DataDir = cfg.DataDir;
  finishLoaded(stored, /*withEnvKey=*/false);
  finishLoaded(fromEnv, /*withEnvKey=*/true);

  TRY(SettingsTree mine, buildTree(cfg, /*protect=*/false));
  TRY(SettingsTree storedOut, buildTree(stored, /*protect=*/false));
  TRY(SettingsTree envOut, buildTree(fromEnv, /*protect=*/false));
  const auto storedLeaves = leavesOf(storedOut);
  const auto envLeaves = leavesOf(envOut);
  std::map<std::string, SettingsValue> result = leavesOf(mine);
  for (auto it = result.begin(); it != result.end();) {
    auto e = envLeaves.find(it->first);
    auto s = storedLeaves.find(it->first);
    const bool envMadeIt = e != envLeaves.end() && sameValue(e->second, it->second) &&
                           (s == storedLeaves.end() || !sameValue(s->second, e->second));
    if (!envMadeIt || it->first == "data_dir") {
      ++it;
    } else if (s == storedLeaves.end()) {
      it = result.erase(it);
    } else {
      it->second = s->second;
      ++it;
    }
  }
  SettingsTree back;
  for (auto& [k, v] : result) back.Set(k, v);
  Config out = defaults;
  out.LLM.Profiles.clear();
  if (auto err = decodeInto(back, out)) return base::Wrap("write config", *err);
  out.DataDir = cfg.DataDir;
  return out;
}

base::Error withBackupNote(const char* prefix, const base::Error& cause,
                           const base::Error& backup) {
  return base::WrapText(
      std::string(prefix) + ": " + cause.Message() + " (backup recovery: " + backup.Message() + ")",
      cause);
}

// The base URL the user chose for a provider, empty when the setting only restates a default:
// the OpenAI endpoint is the default of llm.base_url whatever the provider, and a provider's own
// catalogue address is what it gets anyway. Either then means "not set", so that the provider's
// base-URL variable and its own address still apply. A provider without an address of its own
// (custom) keeps the OpenAI endpoint it was given.
std::string effectiveBaseURL(const std::string& provider, const std::string& baseURL) {
  const toviai::ProviderRow* row = toviai::FindProviderRow(provider);
  if (!row || row->DefaultBaseURL.empty()) return baseURL;
  if (baseURL == kDefaultBaseURL || baseURL == row->DefaultBaseURL) return "";
  return baseURL;
}

// Save, with the syncs or without them (a file the next start can write again).
base::Status save(const Config& cfg, bool durable);

}  // namespace

bool Config::operator==(const Config& o) const {
  return DataDir == o.DataDir && WorkspaceDir == o.WorkspaceDir &&
         RecentWorkspaces == o.RecentWorkspaces && LLM == o.LLM && Agent == o.Agent &&
         System == o.System && Appearance.Mode == o.Appearance.Mode &&
         Appearance.Colors == o.Appearance.Colors && SecretError == o.SecretError;
}

std::string Config::ConfigPath() const { return joinPath(DataDir, kConfigFileName); }
std::string Config::BackupPath() const { return joinPath(DataDir, kBackupFileName); }

std::string Config::Workspace() const {
  std::string w = base::TrimSpace(WorkspaceDir);
  if (!w.empty()) return w;
  return joinPath(DataDir, "workspace");
}

std::string DefaultDataDir() {
  if (std::string d = getEnv("TVK_DATA_DIR"); !d.empty()) {
    std::error_code ec;
    fs::path abs = fs::absolute(d, ec);
    return cleanDir(ec ? d : abs.string());
  }
  std::string base = getEnv("XDG_CONFIG_HOME");
  if (base.empty() || base[0] != '/') base = joinPath(homeDir(), ".config");
  return cleanDir(joinPath(base, "tvk"));
}

Config Default() {
  Config c;
  c.DataDir = DefaultDataDir();
  c.Appearance.Mode = kAppearanceSystem;
  c.Appearance.Colors = DefaultThemeColors();
  return c;
}

Config ResetToDefaults(std::string_view dataDir) {
  Config c = Default();
  c.DataDir = std::string(dataDir);
  return c;
}

void RemoveBackup(const Config& cfg) { unlink(cfg.BackupPath().c_str()); }

LoadResult Load() {
  const bool dataDirFromEnv = !getEnv("TVK_DATA_DIR").empty();
  Config defaults = Default();
  std::string dataDir = defaults.DataDir;
  if (auto err = makeDataDir(dataDir)) return {defaults, base::Wrap("create data dir", *err)};

  bool saveAfter = false;
  bool fresh = false;
  auto file = readSettingsFile(joinPath(dataDir, kConfigFileName));

  // The file may move the data directory elsewhere. That folder's own file is then the one read
  // (one hop, never more), so later saves land where the next start looks.
  if (!dataDirFromEnv && file.ok() && file->has_value()) {
    const SettingsValue* v = (*file)->Find("data_dir");
    if (v && v->kind == SettingsValue::Kind::kScalar) {
      std::string other = base::TrimSpace(v->text);
      if (!other.empty() && other[0] == '/' && cleanDir(other) != dataDir) {
        other = cleanDir(other);
        if (auto err = makeDataDir(other)) {
          return {defaults, base::Wrap("create data dir", *err)};
        }
        auto there = readSettingsFile(joinPath(other, kConfigFileName));
        if (there.ok() && !there->has_value()) {
          saveAfter = true;  // nothing there yet: these settings move over
        } else {
          file = std::move(there);
        }
        dataDir = other;
        defaults.DataDir = other;
      }
    }
  }

  // What the user set: the file, else the backup, else (first start) nothing but the defaults.
  SettingsTree stored;
  if (!file.ok()) {
    auto backup = readBackupTree(defaults);
    if (backup.ok()) {
      stored = std::move(backup).value();
      saveAfter = true;
    } else if (zeroFilled(joinPath(dataDir, kConfigFileName))) {
      fresh = true;  // the first save, cut off by a crash: it held nothing but the defaults
    } else {
      return {defaults, withBackupNote("read config", file.error(), backup.error())};
    }
  } else if (!file->has_value()) {
    auto backup = readBackupTree(defaults);
    if (backup.ok()) {
      stored = std::move(backup).value();
      saveAfter = true;
    } else {
      fresh = true;
    }
  } else {
    Config probe = defaults;
    if (auto err = decodeInto(**file, probe)) {
      auto backup = readBackupTree(defaults);
      if (!backup.ok())
        return {defaults, withBackupNote("unmarshal config", *err, backup.error())};
      stored = std::move(backup).value();
      saveAfter = true;
    } else {
      stored = std::move(**file);
    }
  }

  // The environment is laid over whichever settings were found; every override was checked on
  // its own, so this decoding cannot fail.
  Config cfg = defaults;
  if (auto err = decodeInto(withEnvOverrides(stored, defaults, /*warn=*/true), cfg)) {
    return {defaults, base::Wrap("unmarshal config", *err)};
  }
  // The folder settled above is the data directory, whatever the file or its backup say.
  cfg.DataDir = dataDir;
  finishLoaded(cfg, /*withEnvKey=*/true);

  base::Status firstSaveErr;  // writing the very first file; the record stays usable
  if (fresh) {
    // Nothing but the defaults, which the next start writes again should a crash cut this save
    // off: it goes without the two syncs (each a flush of the device on some disks).
    firstSaveErr = save(cfg, /*durable=*/false);
  } else if (saveAfter) {
    (void)Save(cfg);
  }
  return {std::move(cfg), std::move(firstSaveErr)};
}

base::Status Save(const Config& cfg) { return save(cfg, /*durable=*/true); }

namespace {

base::Status save(const Config& cfgIn, bool durable) {
  const std::string dir = cfgIn.DataDir.empty() ? DefaultDataDir() : cfgIn.DataDir;
  if (auto err = makeDataDir(dir)) return base::Wrap("create data dir", *err);
  const std::string target = joinPath(dir, kConfigFileName);
  const std::string backup = joinPath(dir, kBackupFileName);

  auto tmp = TempConfigFile::Create(dir);
  if (!tmp.ok()) return base::Wrap("create temp config", tmp.error());

  Config written = cfgIn;
  written.DataDir = dir;
  TRY(written, withoutEnvironment(std::move(written)));
  TRY(SettingsTree tree, buildTree(written, /*protect=*/true));
  auto text = tree.Emit();
  if (!text.ok()) return base::Wrap("write config", text.error());
  if (auto err = writeAll(tmp->Fd(), *text, tmp->Path(), durable)) {
    return base::Wrap("write config", *err);
  }
  tmp->Close();

  // What a later load reads must decode, or the file is not put in place.
  if (auto err = loadsAsSettings(tmp->Path())) return base::Wrap("validate config", *err);
  saveStep("validated");

  // The backup is the one copy that survives a crash in the middle of this save, so only a file
  // that itself loads may replace it: after a recovery config.yaml is the broken file and the
  // backup is the good one.
  const bool existed = fileExists(target);
  const bool existingLoads = existed && !loadsAsSettings(target).has_value();
  if (existingLoads) {
    if (auto err = copyFileAtomic(target, backup)) return base::Wrap("backup config", *err);
    saveStep("backed up");
  }
  if (rename(tmp->Path().c_str(), target.c_str()) != 0) {
    unlink(target.c_str());
    if (rename(tmp->Path().c_str(), target.c_str()) != 0) {
      base::Error cause = platform::OSError("rename", target, errno);
      if (fileExists(backup)) rename(backup.c_str(), target.c_str());
      return base::Wrap("replace config", cause);
    }
  }
  if (durable) (void)syncDir(dir);
  saveStep("replaced");
  if (existed) (void)copyFileAtomic(target, backup);
  saveStep("mirrored");
  return std::nullopt;
}

}  // namespace

base::Result<Config> LoadFromFile(std::string_view pathIn) {
  const std::string path = base::TrimSpace(pathIn);
  if (path.empty()) return base::Error("config path required");
  auto file = readSettingsFile(path);
  if (!file.ok()) return base::Wrap("parse config", file.error());
  if (!file->has_value())
    return base::Wrap("parse config", platform::OSError("open", path, ENOENT));
  Config cfg = Default();
  if (auto err = decodeInto(**file, cfg)) return base::Wrap("parse config", *err);
  unprotectOrClear(cfg);
  cfg.Appearance.Normalize();
  cfg.System.OS = NormalizeOS(cfg.System.OS);
  if (cfg.Agent.MaxTurns < 1) cfg.Agent.MaxTurns = kDefaultMaxTurns;
  SyncLLMProfiles(cfg.LLM);
  return cfg;
}

base::Status ExportTo(std::string_view pathIn, const Config& cfg) {
  const std::string path = base::TrimSpace(pathIn);
  if (path.empty()) return base::Error("export path required");
  fs::path parent = fs::path(path).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) {
      return base::Wrap("create export dir", base::Error(parent.string() + ": " + ec.message()));
    }
  }
  const std::string source = cfg.ConfigPath();
  struct stat st;
  if (lstat(source.c_str(), &st) != 0) {
    if (errno != ENOENT) return base::Wrap("stat config", platform::OSError("stat", source, errno));
    TRY_VOID(Save(cfg));
  }
  if (auto err = copyFileAtomic(source, path)) return base::Wrap("export config", *err);
  return std::nullopt;
}

std::vector<std::string> PushRecentWorkspace(const std::vector<std::string>& list,
                                             std::string_view pathIn) {
  const std::string path = base::TrimSpace(pathIn);
  if (path.empty()) return list;
  std::vector<std::string> out{path};
  for (const auto& item : list) {
    if (out.size() >= kMaxRecentWorkspaces) break;
    std::string w = base::TrimSpace(item);
    // Linux paths are case-sensitive: two spellings are two folders.
    if (w.empty() || w == path) continue;
    out.push_back(std::move(w));
  }
  return out;
}

std::vector<std::string> normalizeRecentWorkspaces(const std::vector<std::string>& list,
                                                   std::string_view current) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& item : list) {
    std::string w = base::TrimSpace(item);
    if (w.empty()) continue;
    std::error_code ec;
    fs::path abs = fs::absolute(w, ec);
    if (!ec) w = abs.string();
    if (!seen.insert(w).second) continue;
    out.push_back(std::move(w));
    if (out.size() == kMaxRecentWorkspaces) break;
  }
  if (!base::IsBlank(current)) out = PushRecentWorkspace(out, current);
  return out;
}

std::string NormalizeOS(std::string_view os) {
  std::string s = base::ToLowerASCII(base::TrimSpace(os));
  if (s == "mac" || s == "osx" || s == "macos" || s == "darwin") return "macos";
  if (s == "linux") return "linux";
  return "windows";
}

void SyncLLMProfiles(LLMConfig& llm) {
  llm.Provider = base::TrimSpace(llm.Provider);
  if (llm.Provider.empty()) llm.Provider = kDefaultProvider;
  ProviderCred profile;
  if (auto it = llm.Profiles.find(llm.Provider); it != llm.Profiles.end()) profile = it->second;
  if (llm.APIKey.empty() && !profile.APIKey.empty()) llm.APIKey = profile.APIKey;
  if (llm.BaseURL.empty() && !profile.BaseURL.empty()) llm.BaseURL = profile.BaseURL;
  llm.Profiles[llm.Provider] = ProviderCred{llm.APIKey, llm.BaseURL};
}

ModelSettings ActiveModelSettings(const Config& cfg) {
  LLMConfig llm = cfg.LLM;
  SyncLLMProfiles(llm);
  ModelSettings out;
  out.Provider = llm.Provider;
  out.Model = base::TrimSpace(llm.Model);
  out.BaseURL = effectiveBaseURL(llm.Provider, llm.BaseURL);
  out.APIKey = llm.APIKey;
  out.Temperature = llm.Temperature;
  out.ThinkingLevel = cfg.Agent.ThinkingLevel;
  out.MaxTurns = cfg.Agent.MaxTurns < 1 ? kDefaultMaxTurns : cfg.Agent.MaxTurns;
  out.AutoApproveTools = cfg.Agent.AutoApproveTools;
  for (const auto& [id, cred] : llm.Profiles) {
    if (base::TrimSpace(id).empty()) continue;
    toviai::ProviderProfile p;
    p.APIKey = cred.APIKey;
    p.BaseURL = effectiveBaseURL(id, cred.BaseURL);
    out.Profiles[id] = std::move(p);
  }
  return out;
}

void to_json(nlohmann::ordered_json& j, const ProviderCred& v) {
  j = nlohmann::ordered_json::object();
  base::SetNonEmpty(j, "APIKey", v.APIKey);
  base::SetNonEmpty(j, "BaseURL", v.BaseURL);
}

void to_json(nlohmann::ordered_json& j, const LLMConfig& v) {
  j = nlohmann::ordered_json::object();
  j["Provider"] = v.Provider;
  j["BaseURL"] = v.BaseURL;
  j["APIKey"] = v.APIKey;
  j["Model"] = v.Model;
  j["Temperature"] = v.Temperature;
  if (!v.Profiles.empty()) {
    auto& p = j["Profiles"] = nlohmann::ordered_json::object();
    for (const auto& [id, cred] : v.Profiles) p[id] = cred;  // std::map: sorted keys
  }
  base::SetTrue(j, "Masked", v.Masked);
}

void to_json(nlohmann::ordered_json& j, const AgentConfig& v) {
  j = nlohmann::ordered_json::object();
  j["ThinkingLevel"] = v.ThinkingLevel;
  j["MaxTurns"] = v.MaxTurns;
  j["AutoApproveTools"] = v.AutoApproveTools;
}

void to_json(nlohmann::ordered_json& j, const SystemConfig& v) {
  j = nlohmann::ordered_json::object();
  j["OS"] = v.OS;
  j["GlobalTools"] = v.GlobalTools;
  j["ComputerUse"] = v.ComputerUse;
}

void to_json(nlohmann::ordered_json& j, const Config& v) {
  j = nlohmann::ordered_json::object();
  j["DataDir"] = v.DataDir;
  j["WorkspaceDir"] = v.WorkspaceDir;
  j["RecentWorkspaces"] = v.RecentWorkspaces;
  j["LLM"] = v.LLM;
  j["Agent"] = v.Agent;
  j["System"] = v.System;
  j["Appearance"] = v.Appearance;
  base::SetNonEmpty(j, "SecretError", v.SecretError);
}

namespace {

void readString(const nlohmann::json& j, const char* key, std::string& out) {
  if (const auto* v = base::Find(j, key); v && v->is_string()) out = v->get<std::string>();
}

void readBool(const nlohmann::json& j, const char* key, bool& out) {
  if (const auto* v = base::Find(j, key); v && v->is_boolean()) out = v->get<bool>();
}

}  // namespace

void from_json(const nlohmann::json& j, ProviderCred& v) {
  readString(j, "APIKey", v.APIKey);
  readString(j, "BaseURL", v.BaseURL);
}

void from_json(const nlohmann::json& j, LLMConfig& v) {
  readString(j, "Provider", v.Provider);
  readString(j, "BaseURL", v.BaseURL);
  readString(j, "APIKey", v.APIKey);
  readString(j, "Model", v.Model);
  v.Temperature = base::GetDouble(j, "Temperature", v.Temperature);
  if (const auto* p = base::Find(j, "Profiles"); p && p->is_object()) {
    v.Profiles.clear();
    for (const auto& [id, cred] : p->items()) {
      if (!cred.is_object()) continue;
      ProviderCred c;
      from_json(cred, c);
      v.Profiles[id] = std::move(c);
    }
  }
  readBool(j, "Masked", v.Masked);
}

void from_json(const nlohmann::json& j, AgentConfig& v) {
  readString(j, "ThinkingLevel", v.ThinkingLevel);
  v.MaxTurns = base::GetInt(j, "MaxTurns", v.MaxTurns);
  readBool(j, "AutoApproveTools", v.AutoApproveTools);
}

void from_json(const nlohmann::json& j, SystemConfig& v) {
  readString(j, "OS", v.OS);
  readBool(j, "GlobalTools", v.GlobalTools);
  readBool(j, "ComputerUse", v.ComputerUse);
}

void from_json(const nlohmann::json& j, Config& v) {
  if (!j.is_object()) return;
  readString(j, "DataDir", v.DataDir);
  readString(j, "WorkspaceDir", v.WorkspaceDir);
  if (const auto* r = base::Find(j, "RecentWorkspaces"); r && r->is_array()) {
    v.RecentWorkspaces.clear();
    for (const auto& item : *r) {
      if (item.is_string()) v.RecentWorkspaces.push_back(item.get<std::string>());
    }
  }
  if (const auto* s = base::Find(j, "LLM"); s && s->is_object()) from_json(*s, v.LLM);
  if (const auto* s = base::Find(j, "Agent"); s && s->is_object()) from_json(*s, v.Agent);
  if (const auto* s = base::Find(j, "System"); s && s->is_object()) from_json(*s, v.System);
  if (const auto* s = base::Find(j, "Appearance"); s && s->is_object()) {
    from_json(*s, v.Appearance);
  }
  readString(j, "SecretError", v.SecretError);
}

}  // namespace config
