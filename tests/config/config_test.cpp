#include "config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>

#include <filesystem>
#include <thread>

#include "base/json.h"
#include "config/secrets.h"
#include "fixtures/scoped_env.h"
#include "fixtures/temp_tree.h"
#include "platform/secret_box.h"

namespace config {
namespace {

namespace fs = std::filesystem;

// Every test gets its own data directory and key folder; nothing of the machine's own settings
// (TVK_ variables, the real home) is ever read or written.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.UnsetPrefix("TVK_");
    env_.Set("TVK_DATA_DIR", tree_ / "data");
    env_.Set("XDG_STATE_HOME", tree_ / "state");
    env_.Set("XDG_CONFIG_HOME", tree_ / "xdg");
    env_.Set("HOME", tree_ / "home");
  }
  std::string dataDir() const { return tree_ / "data"; }
  std::string configFile() const { return tree_ / "data/config.yaml"; }
  std::string backupFile() const { return tree_ / "data/config.yaml.bak"; }
  std::string read(const std::string& path) const {
    return tree_.Read(fs::path(path).lexically_relative(tree_.Path()).string());
  }
  void write(const std::string& path, const std::string& text) const {
    tree_.Write(fs::path(path).lexically_relative(tree_.Path()).string(), text);
  }
  mode_t modeOf(const std::string& p) const {
    struct stat st {};
    EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  std::vector<std::string> filesIn(const std::string& dir) const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  Config defaults() const {
    Config c = Default();
    EXPECT_EQ(c.DataDir, dataDir());
    return c;
  }
  // A record with every field away from its default.
  Config full() const {
    Config c = defaults();
    c.WorkspaceDir = tree_ / "ws";
    c.RecentWorkspaces = {tree_ / "ws", "/srv/other"};
    c.LLM.Provider = "anthropic";
    c.LLM.BaseURL = "https://anthropic.test";
    c.LLM.APIKey = "sk-ant-top-secret";
    c.LLM.Model = "claude-x";
    c.LLM.Temperature = 0.3;
    c.LLM.Profiles["openai"] = {"sk-openai-secret", "https://openai.test/v1"};
    c.LLM.Profiles["anthropic"] = {"sk-ant-top-secret", "https://anthropic.test"};
    c.LLM.Profiles["ollama"] = {"", "http://127.0.0.1:11434/v1"};
    c.Agent = {"high", 42, true};
    c.System = {"macos", true, true};
    c.Appearance.Mode = "custom";
    c.Appearance.Colors.Accent = "#123456";
    c.Appearance.Colors.BgBase = "not a colour";
    return c;
  }

  fixtures::TempTree tree_;
  fixtures::ScopedEnv env_;
};

TEST_F(ConfigTest, FirstStartWritesTheDefaults) {
  auto [cfg, err] = Load();
  ASSERT_FALSE(err) << err->Message();
  EXPECT_EQ(cfg, defaults());
  EXPECT_EQ(cfg.System.OS, "linux");
  EXPECT_EQ(cfg.Agent.MaxTurns, 100);
  EXPECT_EQ(cfg.Workspace(), dataDir() + "/workspace");
  // The file, for this user only, and no backup on the very first save.
  EXPECT_EQ(filesIn(dataDir()), std::vector<std::string>{"config.yaml"});
  EXPECT_EQ(modeOf(dataDir()), 0700u);
  EXPECT_EQ(modeOf(configFile()), 0600u);
  const std::string text = read(configFile());
  EXPECT_NE(text.find("model: \"gpt-4o-mini\""), std::string::npos) << text;
  EXPECT_NE(text.find("temperature: 0.7\n"), std::string::npos) << text;
  EXPECT_NE(text.find("bg_base: \"#ffffff\""), std::string::npos) << text;

  // A second start reads that file back to the same record.
  auto again = Load();
  ASSERT_FALSE(again.Err);
  Config synced = cfg;
  synced.LLM.Profiles["openai"] = {"", kDefaultBaseURL};  // the save stored the active profile
  EXPECT_EQ(again.Cfg, synced);
}

TEST_F(ConfigTest, SaveAndLoadRoundTrip) {
  Config c = full();
  const Config before = c;
  ASSERT_FALSE(Save(c));
  EXPECT_EQ(c, before);  // the caller's record, keys included, is untouched

  const std::string text = read(configFile());
  for (const char* secret : {"sk-ant-top-secret", "sk-openai-secret"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << "plain key in the file";
  }
  EXPECT_NE(text.find("api_key: \"dpapi:v1:"), std::string::npos) << text;

  auto [loaded, err] = Load();
  ASSERT_FALSE(err) << err->Message();
  Config want = before;
  want.RecentWorkspaces = {tree_ / "ws", "/srv/other"};
  want.Appearance.Normalize();
  EXPECT_EQ(loaded, want);
  EXPECT_EQ(loaded.Appearance.Colors.BgBase, "not a colour");
  EXPECT_EQ(loaded.Appearance.Colors.BgSurface, "#fafafa");
  // No temporary file is left behind.
  EXPECT_EQ(filesIn(dataDir()), std::vector<std::string>{"config.yaml"});
}

TEST_F(ConfigTest, BackupMirrorsTheLastSave) {
  Config c = defaults();
  ASSERT_FALSE(Save(c));
  EXPECT_FALSE(fs::exists(backupFile()));
  c.LLM.Model = "second";
  ASSERT_FALSE(Save(c));
  EXPECT_EQ(read(backupFile()), read(configFile()));
  EXPECT_EQ(modeOf(backupFile()), 0600u);
  c.LLM.Model = "third";
  ASSERT_FALSE(Save(c));
  EXPECT_EQ(read(backupFile()), read(configFile()));
  EXPECT_NE(read(configFile()).find("third"), std::string::npos);
  EXPECT_EQ(filesIn(dataDir()), (std::vector<std::string>{"config.yaml", "config.yaml.bak"}));

  RemoveBackup(c);
  EXPECT_FALSE(fs::exists(backupFile()));
  RemoveBackup(c);  // nothing to remove: no complaint
}

TEST_F(ConfigTest, CorruptFileRecoversFromTheBackup) {
  Config c = full();
  ASSERT_FALSE(Save(c));
  ASSERT_FALSE(Save(c));  // now a backup exists
  write(configFile(), "llm:\n  model: [unclosed\n");

  auto [loaded, err] = Load();
  EXPECT_FALSE(err);
  EXPECT_EQ(loaded.LLM.Model, "claude-x");
  EXPECT_EQ(loaded.LLM.APIKey, "sk-ant-top-secret");
  // The file was rewritten from the backup's values.
  EXPECT_NE(read(configFile()).find("model: \"claude-x\""), std::string::npos);
  EXPECT_TRUE(Load().Cfg == loaded);
}

// The first save (the defaults only) goes without syncs, so a crash can leave config.yaml full of
// zeros: with no backup that file is written again from the defaults.
TEST_F(ConfigTest, AFirstSaveCutOffByACrashIsWrittenAgain) {
  write(configFile(), std::string(512, '\0'));
  auto [cfg, err] = Load();
  ASSERT_FALSE(err) << err->Message();
  EXPECT_EQ(cfg, defaults());
  EXPECT_NE(read(configFile()).find("model: \"gpt-4o-mini\""), std::string::npos);
}

// The save that is running when the process dies, at each of its steps in turn.
int gKillAtStep = 0;
int gStepsSeen = 0;
void killAtStep(std::string_view) {
  if (++gStepsSeen == gKillAtStep) raise(SIGKILL);
}

// Runs fn in a child process that is killed at the n-th save step; false when fn ran to its end
// with fewer steps.
bool killedAtStep(int n, const std::function<void()>& fn) {
  pid_t pid = fork();
  if (pid == 0) {
    gKillAtStep = n;
    faults::SaveStep = killAtStep;
    fn();
    _exit(0);
  }
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

TEST_F(ConfigTest, AKilledSaveLosesNothing) {
  struct Case {
    std::string name;
    std::function<void()> setUp;  // runs in the test process before each kill
    std::function<void()> save;   // runs in the child
    std::vector<std::string> models;  // what a load may find afterwards
  };
  const Config good = full();
  const std::vector<Case> cases = {
      {"self-repair after a recovery from the backup",
       [&] {
         fs::remove_all(dataDir());
         ASSERT_FALSE(Save(good));
         ASSERT_FALSE(Save(good));
         write(configFile(), "llm: [\n");
       },
       [] { (void)Load(); },
       {"claude-x"}},
      {"a setting changed",
       [&] {
         fs::remove_all(dataDir());
         ASSERT_FALSE(Save(good));
         ASSERT_FALSE(Save(good));
       },
       [&] {
         Config next = good;
         next.LLM.Model = "changed";
         (void)Save(next);
       },
       {"claude-x", "changed"}},
  };
  for (const auto& c : cases) {
    int killed = 0;
    for (int n = 1;; n++) {
      c.setUp();
      if (!killedAtStep(n, c.save)) break;
      killed++;
      auto [cfg, err] = Load();
      ASSERT_FALSE(err) << c.name << ", killed at step " << n << ": " << err->Message();
      EXPECT_NE(std::find(c.models.begin(), c.models.end(), cfg.LLM.Model), c.models.end())
          << c.name << ", killed at step " << n << ": " << cfg.LLM.Model;
      EXPECT_EQ(cfg.LLM.APIKey, "sk-ant-top-secret") << c.name << ", step " << n;
      EXPECT_EQ(cfg.LLM.Profiles["openai"].APIKey, "sk-openai-secret") << c.name;
      EXPECT_EQ(cfg.Agent.MaxTurns, 42) << c.name << ", step " << n;
    }
    EXPECT_GE(killed, 3) << c.name;
  }
}

TEST_F(ConfigTest, BadFilesWithoutAGoodBackup) {
  struct Case {
    std::string name, file, backup, wantPrefix, wantInside;
  };
  const std::string noBackup =
      "(backup recovery: no backup config: open " + backupFile() + ": no such file or directory)";
  for (const auto& c : std::vector<Case>{
           {"syntax error", "llm: [\n", "", "read config: ", noBackup},
           {"not a map", "- a\n- b\n", "", "read config: ", noBackup},
           {"wrong type: whole number", "agent:\n  max_turns: lots\n", "",
            "unmarshal config: ", "agent.max_turns: expected a whole number " + noBackup},
           {"wrong type: flag", "system: {global_tools: yes}\n", "",
            "unmarshal config: ", "system.global_tools: expected true or false"},
           {"wrong type: number", "llm: {temperature: hot}\n", "",
            "unmarshal config: ", "llm.temperature: expected a number"},
           {"wrong type: section", "llm: gpt-4o\n", "",
            "unmarshal config: ", "llm: expected a map of settings"},
           {"wrong type: profile", "llm: {profiles: {openai: sk-x}}\n", "",
            "unmarshal config: ", "llm.profiles.openai: expected a map of settings"},
           {"wrong type: key", "llm: {api_key: [sk-a, sk-b]}\n", "",
            "unmarshal config: ", "llm.api_key: expected a text"},
           {"wrong type: list", "recent_workspaces: {a: b}\n", "",
            "unmarshal config: ", "recent_workspaces: expected a list of texts"},
           {"broken backup", "llm: [\n", "llm: {model: [\n",
            "read config: ", "(backup recovery: parse backup config: "},
           {"backup of wrong type", "llm: [\n", "agent: {max_turns: x}\n", "read config: ",
            "(backup recovery: parse backup config: agent.max_turns: expected a whole number)"},
       }) {
    fs::remove_all(dataDir());
    write(configFile(), c.file);
    if (!c.backup.empty()) write(backupFile(), c.backup);
    auto [cfg, err] = Load();
    ASSERT_TRUE(err) << c.name;
    EXPECT_TRUE(err->Message().starts_with(c.wantPrefix)) << c.name << ": " << err->Message();
    EXPECT_NE(err->Message().find(c.wantInside), std::string::npos)
        << c.name << ": " << err->Message();
    // The record is the defaults, usable as it is, and the bad file is left for the user.
    EXPECT_EQ(cfg, defaults()) << c.name;
    EXPECT_EQ(read(configFile()), c.file) << c.name;
  }
}

TEST_F(ConfigTest, UnknownKeysAndLetterCase) {
  write(configFile(), R"(
LLM:
  Model: case-model
  Provider: deepseek
  future_setting: {nested: [1, 2]}
Agent:
  MAX_TURNS: 75
theme: dark
appearance:
  MODE: " Dark "
  colors:
    ACCENT: "#abcdef"
)");
  auto [cfg, err] = Load();
  ASSERT_FALSE(err) << err->Message();
  EXPECT_EQ(cfg.LLM.Model, "case-model");
  EXPECT_EQ(cfg.LLM.Provider, "deepseek");
  EXPECT_EQ(cfg.Agent.MaxTurns, 75);
  EXPECT_EQ(cfg.Appearance.Mode, "dark");
  EXPECT_EQ(cfg.Appearance.Colors.Accent, "#abcdef");
  EXPECT_EQ(cfg.Appearance.Colors.BgBase, "#ffffff");
}

TEST_F(ConfigTest, LoadNormalises) {
  struct Case {
    std::string yaml;
    std::function<void(const Config&)> check;
  };
  for (const auto& c : std::vector<Case>{
           {"agent: {max_turns: 50}", [](auto& c) { EXPECT_EQ(c.Agent.MaxTurns, 100); }},
           {"agent: {max_turns: 0}", [](auto& c) { EXPECT_EQ(c.Agent.MaxTurns, 100); }},
           {"agent: {max_turns: -4}", [](auto& c) { EXPECT_EQ(c.Agent.MaxTurns, 100); }},
           {"agent: {max_turns: 75}", [](auto& c) { EXPECT_EQ(c.Agent.MaxTurns, 75); }},
           {"agent: {max_turns: \"12\"}", [](auto& c) { EXPECT_EQ(c.Agent.MaxTurns, 12); }},
           {"system: {os: Darwin}", [](auto& c) { EXPECT_EQ(c.System.OS, "macos"); }},
           {"system: {os: DARWIN}", [](auto& c) { EXPECT_EQ(c.System.OS, "macos"); }},
           {"system: {os: freebsd}", [](auto& c) { EXPECT_EQ(c.System.OS, "windows"); }},
           {"system: {os: ''}", [](auto& c) { EXPECT_EQ(c.System.OS, "windows"); }},
           {"system: {global_tools: TRUE, computer_use: 1}",
            [](auto& c) { EXPECT_TRUE(c.System.GlobalTools && c.System.ComputerUse); }},
           {"appearance: {mode: auto}", [](auto& c) { EXPECT_EQ(c.Appearance.Mode, "system"); }},
           {"workspace_dir: '  rel/ws  '",
            [](auto& c) { EXPECT_EQ(c.WorkspaceDir, (fs::current_path() / "rel/ws").string()); }},
           {"workspace_dir: '/w/a'\nrecent_workspaces: [' /w/b ', '', /w/a, /w/b]",
            [](auto& c) {
              EXPECT_EQ(c.RecentWorkspaces, (std::vector<std::string>{"/w/a", "/w/b"}));
            }},
           {"workspace_dir: '   '",
            [this](auto& c) {
              EXPECT_EQ(c.WorkspaceDir, "");
              EXPECT_EQ(c.Workspace(), dataDir() + "/workspace");
            }},
       }) {
    write(configFile(), c.yaml + "\n");
    auto [cfg, err] = Load();
    ASSERT_FALSE(err) << c.yaml << ": " << err->Message();
    c.check(cfg);
  }
}

TEST_F(ConfigTest, EnvironmentOverrides) {
  write(configFile(), R"(
llm:
  model: from-file
  profiles:
    anthropic: {base_url: "https://file.test"}
agent: {max_turns: 30}
)");
  env_.Set("TVK_LLM_MODEL", "from-env");
  env_.Set("TVK_LLM_PROVIDER", "");  // empty counts as unset
  env_.Set("TVK_AGENT_MAX_TURNS", "7");
  env_.Set("TVK_AGENT_AUTO_APPROVE_TOOLS", "true");
  env_.Set("TVK_LLM_TEMPERATURE", "0.25");
  env_.Set("TVK_SYSTEM_OS", "darwin");
  env_.Set("TVK_APPEARANCE_COLORS_ACCENT", "#00ff00");
  env_.Set("TVK_LLM_PROFILES_ANTHROPIC_BASE_URL", "https://env.test");
  env_.Set("TVK_WORKSPACE_DIR", "/env/ws");
  auto [cfg, err] = Load();
  ASSERT_FALSE(err) << err->Message();
  EXPECT_EQ(cfg.LLM.Model, "from-env");
  EXPECT_EQ(cfg.LLM.Provider, "openai");
  EXPECT_EQ(cfg.Agent.MaxTurns, 7);
  EXPECT_TRUE(cfg.Agent.AutoApproveTools);
  EXPECT_DOUBLE_EQ(cfg.LLM.Temperature, 0.25);
  EXPECT_EQ(cfg.System.OS, "macos");
  EXPECT_EQ(cfg.Appearance.Colors.Accent, "#00ff00");
  EXPECT_EQ(cfg.LLM.Profiles["anthropic"].BaseURL, "https://env.test");
  EXPECT_EQ(cfg.WorkspaceDir, "/env/ws");
  EXPECT_EQ(cfg.RecentWorkspaces, std::vector<std::string>{"/env/ws"});

}

TEST_F(ConfigTest, AMalformedOverrideIsIgnoredWithAWarning) {
  // A good file next to an older backup: one bad variable must not bring the old settings back.
  Config c = full();
  c.LLM.Model = "older";
  ASSERT_FALSE(Save(c));
  c.LLM.Model = "current";
  c.Agent.MaxTurns = 30;
  ASSERT_FALSE(Save(c));
  write(backupFile(), "llm: {model: older}\n");
  const std::string fileBefore = read(configFile());

  env_.Set("TVK_AGENT_MAX_TURNS", "abc");
  env_.Set("TVK_SYSTEM_GLOBAL_TOOLS", "maybe");
  env_.Set("TVK_LLM_TEMPERATURE", "0.1");  // a good one next to them still counts
  ::testing::internal::CaptureStderr();
  auto [cfg, err] = Load();
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(err) << err->Message();
  EXPECT_EQ(cfg.LLM.Model, "current");
  EXPECT_EQ(cfg.Agent.MaxTurns, 30);
  EXPECT_TRUE(cfg.System.GlobalTools);
  EXPECT_DOUBLE_EQ(cfg.LLM.Temperature, 0.1);
  EXPECT_EQ(cfg.LLM.APIKey, "sk-ant-top-secret");
  EXPECT_NE(log.find("WARNING ignoring TVK_AGENT_MAX_TURNS: agent.max_turns: expected a whole number"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("WARNING ignoring TVK_SYSTEM_GLOBAL_TOOLS: "), std::string::npos) << log;
  EXPECT_EQ(log.find("abc"), std::string::npos) << "the value is never logged: " << log;
  EXPECT_EQ(read(configFile()), fileBefore);
}

TEST_F(ConfigTest, OverridesAreNeverSaved) {
  Config c = defaults();
  c.LLM.APIKey = "sk-stored";
  c.LLM.Model = "file-model";
  ASSERT_FALSE(Save(c));

  // A one-off run with overrides: the running process sees them ...
  env_.Set("TVK_AGENT_AUTO_APPROVE_TOOLS", "true");
  env_.Set("TVK_LLM_API_KEY", "sk-from-env");
  env_.Set("TVK_LLM_MODEL", "env-model");
  env_.Set("TVK_SYSTEM_GLOBAL_TOOLS", "true");
  env_.Set("TVK_WORKSPACE_DIR", "/env/ws");
  auto [cfg, err] = Load();
  ASSERT_FALSE(err);
  EXPECT_TRUE(cfg.Agent.AutoApproveTools);
  EXPECT_EQ(cfg.LLM.APIKey, "sk-from-env");
  EXPECT_EQ(cfg.LLM.Model, "env-model");

  // ... and a save made through the settings writes the user's changes and nothing else.
  cfg.LLM.Temperature = 0.2;
  cfg.System.GlobalTools = false;  // changed by the user: away from the environment's value
  ASSERT_FALSE(Save(cfg));
  const std::string text = read(configFile());
  EXPECT_EQ(text.find("sk-from-env"), std::string::npos) << text;
  EXPECT_EQ(text.find("env-model"), std::string::npos) << text;
  EXPECT_EQ(text.find("/env/ws"), std::string::npos) << text;
  EXPECT_NE(text.find("auto_approve_tools: false"), std::string::npos) << text;
  cfg.LLM.Model = "user-model";  // changed by the user: saved even while the variable is set
  ASSERT_FALSE(Save(cfg));

  env_.UnsetPrefix("TVK_");
  env_.Set("TVK_DATA_DIR", dataDir());
  auto [later, laterErr] = Load();
  ASSERT_FALSE(laterErr);
  EXPECT_FALSE(later.Agent.AutoApproveTools);
  EXPECT_EQ(later.LLM.APIKey, "sk-stored");
  EXPECT_EQ(later.LLM.Profiles["openai"].APIKey, "sk-stored");
  EXPECT_EQ(later.LLM.Model, "user-model");
  EXPECT_DOUBLE_EQ(later.LLM.Temperature, 0.2);
  EXPECT_FALSE(later.System.GlobalTools);
  EXPECT_EQ(later.WorkspaceDir, "");
  EXPECT_TRUE(later.RecentWorkspaces.empty());
  EXPECT_EQ(read(backupFile()), read(configFile()));
}

TEST_F(ConfigTest, RecoveryWithOverridesSavesTheBackupsValues) {
  Config c = full();
  ASSERT_FALSE(Save(c));
  ASSERT_FALSE(Save(c));
  write(configFile(), "llm: [\n");
  env_.Set("TVK_AGENT_AUTO_APPROVE_TOOLS", "false");
  env_.Set("TVK_LLM_MODEL", "env-model");
  auto [cfg, err] = Load();
  ASSERT_FALSE(err);
  EXPECT_EQ(cfg.LLM.Model, "env-model");  // the overrides hold after a recovery too
  EXPECT_FALSE(cfg.Agent.AutoApproveTools);
  const std::string text = read(configFile());
  EXPECT_NE(text.find("model: \"claude-x\""), std::string::npos) << text;
  EXPECT_NE(text.find("auto_approve_tools: true"), std::string::npos) << text;
}

TEST_F(ConfigTest, APIKeyFromTheEnvironment) {
  Config c = defaults();
  c.LLM.APIKey = "sk-stored";
  ASSERT_FALSE(Save(c));

  env_.Set("TVK_LLM_API_KEY", "  sk-from-env  ");
  EXPECT_EQ(Load().Cfg.LLM.APIKey, "  sk-from-env  ");  // used as it is, blanks and all
  env_.Set("TVK_LLM_API_KEY", "   ");
  EXPECT_EQ(Load().Cfg.LLM.APIKey, "sk-stored");  // blanks only: ignored
  env_.Set("TVK_LLM_API_KEY", "");
  EXPECT_EQ(Load().Cfg.LLM.APIKey, "sk-stored");
}

TEST_F(ConfigTest, FirstStartKeepsAnEnvironmentKeyOutOfTheFile) {
  env_.Set("TVK_LLM_API_KEY", "sk-env-only");
  env_.Set("TVK_LLM_MODEL", "env-model");
  auto [cfg, err] = Load();
  ASSERT_FALSE(err);
  EXPECT_EQ(cfg.LLM.APIKey, "sk-env-only");
  const std::string text = read(configFile());
  // The file holds the defaults: the overrides are not settings the user made.
  EXPECT_NE(text.find("model: \"gpt-4o-mini\""), std::string::npos) << text;
  EXPECT_NE(text.find("api_key: \"\""), std::string::npos) << text;
  EXPECT_EQ(text.find("dpapi:v1:"), std::string::npos) << text;
}

TEST_F(ConfigTest, PlainKeysAreProtectedOnTheNextSave) {
  write(configFile(),
        "llm:\n  api_key: sk-typed-in\n  profiles:\n    openai: {api_key: sk-typed-in}\n");
  auto [cfg, err] = Load();
  ASSERT_FALSE(err);
  EXPECT_EQ(cfg.LLM.APIKey, "sk-typed-in");
  ASSERT_FALSE(Save(cfg));
  EXPECT_EQ(read(configFile()).find("sk-typed-in"), std::string::npos);
  EXPECT_EQ(Load().Cfg.LLM.APIKey, "sk-typed-in");
}

TEST_F(ConfigTest, KeysProtectedWithAnotherKey) {
  ASSERT_FALSE(Save(full()));
  // The file comes to an account (or machine) whose key is a different one.
  env_.Set("XDG_STATE_HOME", tree_ / "other-user-state");
  ASSERT_TRUE(platform::SealSecret("their own").ok());

  auto [cfg, err] = Load();
  EXPECT_FALSE(err);  // unreadable keys never stop a load
  EXPECT_NE(cfg.SecretError.find("protected with another key"), std::string::npos)
      << cfg.SecretError;
  EXPECT_EQ(cfg.LLM.APIKey, "");
  for (const auto& [id, p] : cfg.LLM.Profiles) EXPECT_EQ(p.APIKey, "") << id;
  EXPECT_EQ(cfg.LLM.Profiles["openai"].BaseURL, "https://openai.test/v1");
  EXPECT_EQ(cfg.LLM.Model, "claude-x");

  // The environment's key takes over and the complaint goes.
  env_.Set("TVK_LLM_API_KEY", "sk-env");
  auto withEnv = Load();
  EXPECT_EQ(withEnv.Cfg.LLM.APIKey, "sk-env");
  EXPECT_EQ(withEnv.Cfg.SecretError, "");
  env_.Unset("TVK_LLM_API_KEY");

  // Saving drops the unreadable values for good.
  ASSERT_FALSE(Save(cfg));
  auto after = Load();
  EXPECT_EQ(after.Cfg.SecretError, "");
  EXPECT_EQ(after.Cfg.LLM.APIKey, "");
}

TEST_F(ConfigTest, UnsafeKeyFile) {
  Config c = full();
  ASSERT_FALSE(Save(c));
  const std::string saved = read(configFile());
  chmod((tree_ / "state/tvk/secret.key").c_str(), 0644);

  auto [cfg, err] = Load();
  EXPECT_FALSE(err);
  EXPECT_NE(cfg.SecretError.find("is open to other users (mode 0644); expected 0600"),
            std::string::npos)
      << cfg.SecretError;
  EXPECT_EQ(cfg.LLM.APIKey, "");

  auto saveErr = Save(c);
  ASSERT_TRUE(saveErr);
  EXPECT_TRUE(saveErr->Message().starts_with("protect secrets: protect ")) << saveErr->Message();
  EXPECT_EQ(saveErr->Message().find("sk-"), std::string::npos) << saveErr->Message();
  EXPECT_EQ(read(configFile()), saved);  // a failed save leaves the file as it was
  EXPECT_EQ(filesIn(dataDir()), std::vector<std::string>{"config.yaml"});
}

TEST_F(ConfigTest, ConfigFileThatIsNoRegularFile) {
  fs::create_directories(dataDir());
  ASSERT_EQ(mkfifo(configFile().c_str(), 0600), 0);
  auto [cfg, err] = Load();  // must not hang on the FIFO
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->Message().starts_with("read config: " + configFile() + " is not a regular file"))
      << err->Message();
}

TEST_F(ConfigTest, FailedSaveLeavesNoTrace) {
  Config c = defaults();
  ASSERT_FALSE(Save(c));
  // A folder where the settings file belongs: not a settings file, so it is not copied to the
  // backup, and it cannot be replaced.
  fs::remove(configFile());
  fs::create_directories(configFile() + "/blocker");
  auto err = Save(c);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->Message().starts_with("replace config: ")) << err->Message();
  EXPECT_TRUE(fs::exists(configFile() + "/blocker"));
  EXPECT_EQ(filesIn(dataDir()), std::vector<std::string>{"config.yaml"});
}

TEST_F(ConfigTest, DataDirectoryMovesOnce) {
  env_.Unset("TVK_DATA_DIR");
  const std::string home = tree_ / "xdg/tvk";
  const std::string moved = tree_ / "moved";
  const std::string third = tree_ / "third";
  EXPECT_EQ(DefaultDataDir(), home);

  // The default folder's file names another folder that has settings of its own: those count.
  write(home + "/config.yaml", "data_dir: " + moved + "/\nllm: {model: at-home}\n");
  write(moved + "/config.yaml", "data_dir: " + third + "\nllm: {model: moved-model}\n");
  auto [cfg, err] = Load();
  ASSERT_FALSE(err) << err->Message();
  EXPECT_EQ(cfg.DataDir, moved);  // one hop only: the moved file's own data_dir is not followed
  EXPECT_EQ(cfg.LLM.Model, "moved-model");
  cfg.LLM.Model = "changed";
  ASSERT_FALSE(Save(cfg));
  // What was saved is what the next start reads.
  EXPECT_EQ(Load().Cfg.LLM.Model, "changed");
  EXPECT_FALSE(fs::exists(third));

  // A folder with no settings yet takes these ones over.
  fs::remove_all(moved);
  write(home + "/config.yaml", "data_dir: " + moved + "\nllm: {model: at-home}\n");
  auto fresh = Load();
  ASSERT_FALSE(fresh.Err);
  EXPECT_EQ(fresh.Cfg.DataDir, moved);
  EXPECT_EQ(fresh.Cfg.LLM.Model, "at-home");
  EXPECT_TRUE(fs::exists(moved + "/config.yaml"));

  // TVK_DATA_DIR fixes the folder: no hop at all.
  env_.Set("TVK_DATA_DIR", home);
  auto pinned = Load();
  EXPECT_EQ(pinned.Cfg.DataDir, home);
  EXPECT_EQ(pinned.Cfg.LLM.Model, "at-home");

  // A relative data_dir is ignored.
  env_.Unset("TVK_DATA_DIR");
  write(home + "/config.yaml", "data_dir: relative/dir\nllm: {model: at-home}\n");
  EXPECT_EQ(Load().Cfg.DataDir, home);
}

TEST_F(ConfigTest, DefaultDataDirectory) {
  env_.Unset("TVK_DATA_DIR");
  EXPECT_EQ(DefaultDataDir(), tree_ / "xdg/tvk");
  env_.Unset("XDG_CONFIG_HOME");
  EXPECT_EQ(DefaultDataDir(), tree_ / "home/.config/tvk");
  env_.Set("XDG_CONFIG_HOME", "not/absolute");
  EXPECT_EQ(DefaultDataDir(), tree_ / "home/.config/tvk");
  env_.Set("TVK_DATA_DIR", tree_ / "d/../e/");
  EXPECT_EQ(DefaultDataDir(), tree_ / "e");
}

TEST_F(ConfigTest, ImportAndExport) {
  EXPECT_EQ(LoadFromFile("  ").status()->Message(), "config path required");
  auto missing = LoadFromFile(tree_ / "nope.yaml");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Message().starts_with("parse config: ")) << missing.error().Message();
  write(tree_ / "bad.yaml", "agent: {max_turns: [1]}\n");
  EXPECT_EQ(LoadFromFile(tree_ / "bad.yaml").status()->Message(),
            "parse config: agent.max_turns: expected a whole number");

  write(tree_ / "import.yaml",
        "data_dir: /elsewhere\nagent: {max_turns: 50}\nsystem: {os: OSX}\n"
        "llm: {provider: ' deepseek ', api_key: sk-imp, base_url: https://d.test}\n");
  auto imported = LoadFromFile("  " + (tree_ / "import.yaml") + "  ");
  ASSERT_TRUE(imported.ok()) << imported.error().Message();
  EXPECT_EQ(imported->DataDir, "/elsewhere");
  EXPECT_EQ(imported->Agent.MaxTurns, 50);  // only a load lifts 50
  EXPECT_EQ(imported->System.OS, "macos");
  EXPECT_EQ(imported->LLM.Provider, "deepseek");
  EXPECT_EQ(imported->LLM.Profiles["deepseek"], (ProviderCred{"sk-imp", "https://d.test"}));
  write(tree_ / "zero.yaml", "agent: {max_turns: 0}\n");
  EXPECT_EQ(LoadFromFile(tree_ / "zero.yaml")->Agent.MaxTurns, 100);

  EXPECT_EQ(ExportTo(" ", defaults())->Message(), "export path required");
  // No settings file yet: the record is saved first, then copied.
  Config c = full();
  const std::string out = tree_ / "exports/deep/tvk-config.yaml";
  ASSERT_FALSE(ExportTo(out, c));
  EXPECT_EQ(read(out), read(configFile()));
  EXPECT_EQ(read(out).find("sk-ant-top-secret"), std::string::npos);
  // The export reads back (same user, same key) to the same settings.
  auto back = LoadFromFile(out);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->LLM.APIKey, "sk-ant-top-secret");
  EXPECT_EQ(back->LLM.Profiles, c.LLM.Profiles);
  // Exporting onto a folder fails cleanly.
  fs::create_directories(tree_ / "a-folder/x");
  auto err = ExportTo(tree_ / "a-folder", c);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->Message().starts_with("export config: ")) << err->Message();
}

TEST_F(ConfigTest, ResetToDefaults) {
  Config r = ResetToDefaults("/some/dir");
  Config want = defaults();
  want.DataDir = "/some/dir";
  EXPECT_EQ(r, want);
  EXPECT_FALSE(fs::exists("/some/dir"));
}

TEST(RecentWorkspaces, Push) {
  struct Case {
    std::vector<std::string> list;
    std::string path;
    std::vector<std::string> want;
  };
  for (const auto& c : std::vector<Case>{
           {{"/a", "/b"}, "  ", {"/a", "/b"}},
           {{"/a", "/b"}, " /c ", {"/c", "/a", "/b"}},
           {{"/a", "/b", "/c"}, "/b", {"/b", "/a", "/c"}},
           {{" /a ", "", "  "}, "/z", {"/z", "/a"}},
           // Linux paths are case-sensitive: a different spelling is a different folder.
           {{"/Work/Proj"}, "/work/proj", {"/work/proj", "/Work/Proj"}},
       }) {
    EXPECT_EQ(PushRecentWorkspace(c.list, c.path), c.want) << c.path;
  }
  std::vector<std::string> many;
  for (int i = 0; i < 20; i++) many.push_back("/w" + std::to_string(i));
  auto pushed = PushRecentWorkspace(many, "/new");
  ASSERT_EQ(pushed.size(), 12u);
  EXPECT_EQ(pushed.front(), "/new");
  EXPECT_EQ(pushed.back(), "/w10");
}

TEST(RecentWorkspaces, Normalise) {
  std::vector<std::string> many;
  for (int i = 0; i < 20; i++) many.push_back("/w" + std::to_string(i));
  auto n = normalizeRecentWorkspaces(many, "");
  ASSERT_EQ(n.size(), 12u);
  EXPECT_EQ(n.back(), "/w11");

  n = normalizeRecentWorkspaces({" /a ", "rel", "", "/a", "/b"}, "/b");
  EXPECT_EQ(n, (std::vector<std::string>{"/b", "/a", (fs::current_path() / "rel").string()}));
}

TEST(NormalizeOS, Cases) {
  for (const auto& [in, want] :
       std::vector<std::pair<std::string, std::string>>{{"mac", "macos"},
                                                        {"OSX", "macos"},
                                                        {" macOS ", "macos"},
                                                        {"Darwin", "macos"},
                                                        {"linux", "linux"},
                                                        {"LINUX\n", "linux"},
                                                        {"windows", "windows"},
                                                        {"", "windows"},
                                                        {"freebsd", "windows"},
                                                        {"ubuntu", "windows"}}) {
    EXPECT_EQ(NormalizeOS(in), want) << in;
  }
}

TEST(SyncLLMProfiles, Cases) {
  struct Case {
    std::string name;
    LLMConfig in;
    std::string wantProvider, wantKey, wantBase;
  };
  auto llm = [](std::string provider, std::string key, std::string base,
                std::map<std::string, ProviderCred> profiles) {
    LLMConfig l;
    l.Provider = std::move(provider);
    l.APIKey = std::move(key);
    l.BaseURL = std::move(base);
    l.Profiles = std::move(profiles);
    return l;
  };
  for (const auto& c : std::vector<Case>{
           {"blank provider", llm("  ", "k", "u", {}), "openai", "k", "u"},
           {"profile fills the gaps", llm("deepseek", "", "", {{"deepseek", {"pk", "pu"}}}),
            "deepseek", "pk", "pu"},
           {"top level wins", llm("deepseek", "k", "u", {{"deepseek", {"pk", "pu"}}}), "deepseek",
            "k", "u"},
           {"no profile yet", llm(" ollama ", "", "http://x", {{"openai", {"ok", ""}}}), "ollama",
            "", "http://x"},
       }) {
    LLMConfig l = c.in;
    SyncLLMProfiles(l);
    EXPECT_EQ(l.Provider, c.wantProvider) << c.name;
    EXPECT_EQ(l.APIKey, c.wantKey) << c.name;
    EXPECT_EQ(l.BaseURL, c.wantBase) << c.name;
    EXPECT_EQ(l.Profiles[c.wantProvider], (ProviderCred{c.wantKey, c.wantBase})) << c.name;
    for (const auto& [id, p] : c.in.Profiles) {
      if (id != c.wantProvider) {
        EXPECT_EQ(l.Profiles[id], p) << c.name;
      }
    }
  }
}

TEST(ActiveModelSettings, FromTheConfig) {
  Config c;
  c.LLM.Provider = "anthropic";  // provider switched by an override; base URL still the default
  c.LLM.Model = " claude-x ";
  c.LLM.APIKey = "sk-a";
  c.LLM.Temperature = 0.2;
  c.LLM.Profiles["openai"] = {"sk-o", kDefaultBaseURL};
  c.LLM.Profiles["deepseek"] = {"sk-d", kDefaultBaseURL};
  c.Agent = {"high", 0, true};
  ModelSettings m = ActiveModelSettings(c);
  EXPECT_EQ(m.Provider, "anthropic");
  EXPECT_EQ(m.Model, "claude-x");
  EXPECT_EQ(m.BaseURL, "");  // the OpenAI default means "not set" for another provider
  EXPECT_EQ(m.APIKey, "sk-a");
  EXPECT_DOUBLE_EQ(m.Temperature, 0.2);
  EXPECT_EQ(m.ThinkingLevel, "high");
  EXPECT_EQ(m.MaxTurns, 100);
  EXPECT_TRUE(m.AutoApproveTools);
  ASSERT_EQ(m.Profiles.size(), 3u);
  EXPECT_EQ(m.Profiles["anthropic"].APIKey, "sk-a");
  EXPECT_EQ(m.Profiles["anthropic"].BaseURL, "");
  // OpenAI's own address is its default too: OPENAI_BASE_URL may still replace it.
  EXPECT_EQ(m.Profiles["openai"].BaseURL, "");
  EXPECT_EQ(m.Profiles["deepseek"].BaseURL, "");

  c.LLM.BaseURL = "https://proxy.test";
  EXPECT_EQ(ActiveModelSettings(c).BaseURL, "https://proxy.test");
}

TEST(ConfigJSON, Shape) {
  Config c;
  c.DataDir = "/d";
  c.LLM.APIKey = "****";
  c.Appearance.Mode = "dark";
  nlohmann::ordered_json j = c;
  const std::string text = base::Dump(j);
  EXPECT_TRUE(text.starts_with(
      R"({"DataDir":"/d","WorkspaceDir":"","RecentWorkspaces":[],"LLM":{"Provider":"openai","BaseURL":"https://api.openai.com/v1","APIKey":"****","Model":"gpt-4o-mini","Temperature":0.7},"Agent":{"ThinkingLevel":"off","MaxTurns":100,"AutoApproveTools":false},"System":{"OS":"linux","GlobalTools":false,"ComputerUse":false},"Appearance":{"Mode":"dark","Colors":{)"))
      << text;
  EXPECT_EQ(text.find("SecretError"), std::string::npos);
  EXPECT_EQ(text.find("Masked"), std::string::npos);

  c.LLM.Masked = true;
  c.SecretError = "bad key";
  c.LLM.Profiles["openai"] = {"", "https://x"};
  j = c;
  EXPECT_EQ(base::Dump(j["LLM"]["Profiles"]), R"({"openai":{"BaseURL":"https://x"}})");
  EXPECT_EQ(j["LLM"]["Masked"], true);
  EXPECT_EQ(j["SecretError"], "bad key");

  auto in = base::ParseJson(
      R"({"llm":{"provider":"deepseek","temperature":"hot","Profiles":{"deepseek":{"apikey":"k"},"bad":3}},
          "agent":{"maxturns":7,"AutoApproveTools":"yes"},"RecentWorkspaces":["/a",1,null],"Extra":1})");
  ASSERT_TRUE(in.ok());
  Config r = in->get<Config>();
  EXPECT_EQ(r.LLM.Provider, "deepseek");
  EXPECT_DOUBLE_EQ(r.LLM.Temperature, 0.7);  // wrong type: the default stays
  EXPECT_EQ(r.LLM.Profiles, (std::map<std::string, ProviderCred>{{"deepseek", {"k", ""}}}));
  EXPECT_EQ(r.Agent.MaxTurns, 7);
  EXPECT_FALSE(r.Agent.AutoApproveTools);
  EXPECT_EQ(r.RecentWorkspaces, std::vector<std::string>{"/a"});
}

}  // namespace
}  // namespace config
