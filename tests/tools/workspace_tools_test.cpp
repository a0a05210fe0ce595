#include "tools/workspace_tools.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fixtures/temp_tree.h"
#include "tools/registry.h"

namespace tools {
namespace {

class WorkspaceToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    t_.Mkdir("ws");
    env_ = *env::ExecutionEnv::New(t_ / "ws");
    env_->SetOS("linux");
    registry_ = std::make_unique<Registry>(WorkspaceTools(env_));
    if (const char* home = std::getenv("HOME")) savedHome_ = home;
    setenv("HOME", t_.Path().c_str(), 1);  // keep the login shell's profile out of it
  }
  void TearDown() override { setenv("HOME", savedHome_.c_str(), 1); }

  std::string run(const std::string& name, const std::string& args) {
    auto r = registry_->Execute(base::Context::Background(), name, args);
    return r.ok() ? *r : "error: " + r.error().Message();
  }

  fixtures::TempTree t_;
  std::string savedHome_;
  std::shared_ptr<env::ExecutionEnv> env_;
  std::unique_ptr<Registry> registry_;
};

TEST_F(WorkspaceToolsTest, DefinitionsInOrderWithTheirSchemas) {
  auto defs = registry_->Definitions();
  std::vector<std::string> names;
  for (const auto& d : defs) names.push_back(d.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"read", "write", "edit", "bash", "glob", "grep"}));

  struct Case {
    std::string tool;
    std::vector<std::string> required;
    std::map<std::string, std::string> types;
  };
  for (const auto& c : std::vector<Case>{
           {"read", {"path"}, {{"path", "string"}, {"offset", "integer"}, {"limit", "integer"}}},
           {"write", {"path", "content"}, {{"path", "string"}, {"content", "string"}}},
           {"edit",
            {"path", "old_text", "new_text"},
            {{"path", "string"},
             {"old_text", "string"},
             {"new_text", "string"},
             {"replace_all", "boolean"}}},
           {"bash", {"command"}, {{"command", "string"}}},
           {"glob",
            {"pattern"},
            {{"pattern", "string"}, {"path", "string"}, {"head_limit", "integer"}}},
           {"grep",
            {"pattern"},
            {{"pattern", "string"},
             {"path", "string"},
             {"glob", "string"},
             {"case_insensitive", "boolean"},
             {"output_mode", "string"},
             {"head_limit", "integer"},
             {"context", "integer"}}}}) {
    const auto& d = defs[std::find(names.begin(), names.end(), c.tool) - names.begin()];
    const auto& p = *d.Parameters;
    EXPECT_EQ(p["type"], "object") << c.tool;
    EXPECT_EQ(p["required"].get<std::vector<std::string>>(), c.required) << c.tool;
    EXPECT_EQ(p["properties"].size(), c.types.size()) << c.tool;
    for (const auto& [key, type] : c.types) {
      EXPECT_EQ(p["properties"][key]["type"], type) << c.tool << "." << key;
      EXPECT_FALSE(p["properties"][key]["description"].get<std::string>().empty());
    }
  }
  const auto& grep = *defs[5].Parameters;
  EXPECT_EQ(grep["properties"]["output_mode"]["enum"],
            nlohmann::json({"content", "files_with_matches", "count"}));
  EXPECT_EQ(defs[5].Description.substr(0, 84),
            "Search file contents in the workspace with a regular expression (RE2 syntax). Prefer");
}

TEST_F(WorkspaceToolsTest, BashWordingFollowsTheOperatingSystemSetting) {
  const std::string generic =
      "Execute a shell command in the workspace. Batch related steps in one call; prefer "
      "read/glob/grep/edit for file list/read/search/edit.";
  EXPECT_EQ(registry_->Definitions()[3].Description, generic);
  // Seen at once, without a new registry. Windows wording only where pwsh would really run.
  env_->SetOS("Windows ");
  const auto d = registry_->Definitions()[3];
  if (env::WindowsShellLabel() == "bash") {
    EXPECT_EQ(d.Description, generic);
  } else {
    EXPECT_EQ(d.Description.rfind("Execute a PowerShell command in the workspace", 0), 0u);
    EXPECT_EQ((*d.Parameters)["properties"]["command"]["description"],
              "PowerShell 7 command body (already runs inside pwsh; do not wrap with "
              "powershell.exe; combine related steps)");
  }
}

TEST_F(WorkspaceToolsTest, Results) {
  struct Case {
    std::string tool, args, want;
  };
  for (const auto& c : std::vector<Case>{
           {"write", R"({"path":"a.txt","content":""})", "wrote 0 bytes to a.txt"},
           {"write", R"({"path":"b.txt","content":"one\ntwo\n","extra":1})",
            "wrote 8 bytes to b.txt"},
           {"edit", R"({"path":"b.txt","old_text":"two","new_text":"2"})",
            "edited b.txt (1 replacement)\n\n@@ -1,3 +1,3 @@\n one\n-two\n+2\n "},
           {"edit", R"({"path":"b.txt","old_text":"\n","new_text":"|","replace_all":true})",
            "edited b.txt (2 replacements)\n\n@@ -1,3 +1,1 @@\n-one\n-2\n-\n+one|2|"},
           {"read", R"({"path":"b.txt","offset":3,"limit":2})",
            "|2\n...[truncated: bytes 3-5 of 6 shown; call read again with offset=5 to "
            "continue]..."},
           {"read", R"({"path":""})", "error: read file:  is a directory"},
           {"read", R"({"path":"b.txt","offset":"5"})", "error: parse args: "},
           {"read", "", "error: parse args: "},
           {"glob", R"({"pattern":"   "})", "error: pattern is required"},
           {"glob", R"({"pattern":"*.txt"})", "a.txt\nb.txt"},
           {"grep", R"({"pattern":""})", "error: pattern is required"},
           {"grep", R"({"pattern":"ONE","case_insensitive":true})", "b.txt:1:one|2|"},
           {"bash", R"({"command":"echo hi"})", "hi\n"},
           // A failing command's output reaches the model with the error.
           {"bash", R"({"command":"echo partial; echo bad >&2; exit 2"})",
            "error: bash: bad\n\npartial\n[stderr]\nbad"},
           {"bash", R"({"command":"exit 4"})", "error: bash: exit status 4"}}) {
    std::string got = run(c.tool, c.args);
    if (c.want.ends_with("parse args: ")) {
      EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.tool << " " << c.args;
    } else {
      EXPECT_EQ(got, c.want) << c.tool << " " << c.args;
    }
  }
}

}  // namespace
}  // namespace tools
