// Live settings: refused during a turn, all or nothing when a step fails, and the workspace and
// the whole configuration replaced between turns.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "harness/error.h"
#include "harness_fixture.h"
#include "memory/playbook.h"
#include "skills/skill.h"

namespace harness_test {
namespace {

using SettingsTest = HarnessTest;

// The turn waits at tool approval for bash, so it is certainly running while every change below is
// tried. Each change must be refused with code "busy".
TEST_F(SettingsTest, EveryGuardedChangeIsBusyDuringATurn) {
  provider->Add(ToolCallReply({{"c1", "bash", R"({"command":"true"})"}})).Add(TextReply("done"));
  h->StartPrompt(base::Context::Background(), "run it", {}, nullptr);
  ASSERT_TRUE(rec->WaitFor("tool_approval"));
  config::LLMConfig llm = Config().LLM;
  std::vector<std::pair<std::string, std::function<base::Status()>>> ops = {
      {"SetModel", [&] { return h->SetModel({}); }},
      {"ApplyLLMConfig", [&] { return h->ApplyLLMConfig(llm); }},
      {"ReplaceUserConfig", [&] { return h->ReplaceUserConfig(Config()); }},
      {"SetThinkingLevel", [&] { return h->SetThinkingLevel("high"); }},
      {"SetGlobalTools", [&] { return h->SetGlobalTools(true); }},
      {"SetWorkspace", [&] { return h->SetWorkspace(dir.Path()); }},
      {"SetComputerUse", [&] { return h->SetComputerUse(false); }},
      {"SetSkillEnabled", [&] { return h->SetSkillEnabled("draft-reply", false); }},
      {"InstallSkillFromPath", [&] { return h->InstallSkillFromPath("/x", false).status(); }},
      {"DeleteSkill", [&] { return h->DeleteSkill("x"); }},
      {"ClearCustomSkills", [&] { return h->ClearCustomSkills(); }},
      {"SaveUserMemory", [&] { return h->SaveUserMemory("x"); }},
      {"DeleteMemory", [&] { return h->DeleteMemory("x").status(); }},
      {"ClearMemory", [&] { return h->ClearMemory(); }},
  };
  for (const auto& [name, op] : ops) {
    auto err = op();
    ASSERT_TRUE(err.has_value()) << name;
    // ErrorCode reads the code carried by the error; all fourteen operations share it.
    EXPECT_EQ(harness::ErrorCode(err), "busy") << name;
    EXPECT_EQ(err->Message(), "harness is busy") << name;
  }
  // Reading never waits for the turn.
  EXPECT_TRUE(h->ListSkills().ok());
  EXPECT_TRUE(h->GetMemory().ok());
  EXPECT_TRUE(h->SkillsRoot().ok());
  EXPECT_EQ(h->UserConfig().Agent.ThinkingLevel, "off");
  EXPECT_EQ(h->WorkDir(), Workspace());
  // Auto-approval lets the waiting bash call proceed, so the turn can finish and WaitQuiet
  // succeeds.
  h->SetAutoApproveTools(true);
  EXPECT_TRUE(WaitQuiet());
}

// When any step of a change fails, nothing is applied.
TEST_F(SettingsTest, AFailedStepChangesNothing) {
  auto before = h->ActiveModel();
  config::LLMConfig llm = Config().LLM;
  llm.Provider = "nosuch";
  auto err = h->ApplyLLMConfig(llm);
  ASSERT_TRUE(err.has_value());
  // An unknown provider fails while resolving the model, before anything is switched.
  EXPECT_EQ(err->Message(), "resolve model: unknown provider \"nosuch\"");
  EXPECT_EQ(h->ActiveModel(), before);
  EXPECT_EQ(h->UserConfig().LLM.Provider, "openai");

  auto cfg = Config();
  cfg.LLM.Provider = "nosuch";
  cfg.WorkspaceDir = dir.Path() + "/elsewhere";
  cfg.Agent.ThinkingLevel = "max";
  // The bad provider fails the whole replacement, so the new workspace and thinking level are not
  // adopted either.
  EXPECT_TRUE(h->ReplaceUserConfig(cfg).has_value());
  EXPECT_EQ(h->WorkDir(), Workspace());
  EXPECT_EQ(h->ThinkingLevel(), "off");

  // A blank or whitespace-only path is refused before any folder is touched.
  EXPECT_EQ(h->SetWorkspace(" \t")->Message(), "workspace path required");
  std::filesystem::create_directories(dir.Path() + "/file-parent");
  std::ofstream(dir.Path() + "/file-parent/f") << "x";
  // The parent is a regular file, so the folder cannot be created and WorkDir stays as it was.
  EXPECT_TRUE(h->SetWorkspace(dir.Path() + "/file-parent/f/ws").has_value());
  EXPECT_EQ(h->WorkDir(), Workspace());

  auto tools = h->ToolNames();
  auto cu = h->SetComputerUse(true);
  ASSERT_TRUE(cu.has_value());
  // Computer use cannot be enabled here; the flag and the tool list stay unchanged.
  EXPECT_EQ(cu->Message().rfind("computer use ", 0), 0u) << cu->Message();
  EXPECT_FALSE(h->ComputerUse());
  EXPECT_EQ(h->ToolNames(), tools);
}

// Replacing keeps DataDir and normalizes values: MaxTurns 0 becomes 100, " Darwin " becomes
// "macos", and an unknown appearance mode becomes "system". The workspace moves and is created.
TEST_F(SettingsTest, ReplacingTheConfigurationKeepsTheDataDirectoryAndAdoptsTheRest) {
  std::string other = dir.Path() + "/other-ws";
  auto cfg = Config();
  cfg.DataDir = dir.Path() + "/somewhere-else";
  cfg.WorkspaceDir = other;
  cfg.LLM.Model = "text-only";
  cfg.Agent.ThinkingLevel = "low";
  cfg.Agent.AutoApproveTools = true;
  cfg.Agent.MaxTurns = 0;
  cfg.System.OS = " Darwin ";
  cfg.System.GlobalTools = true;
  cfg.Appearance.Mode = "weird";
  ASSERT_FALSE(h->ReplaceUserConfig(cfg).has_value());
  auto now = h->UserConfig();
  EXPECT_EQ(now.DataDir, dir.Path() + "/data");
  EXPECT_EQ(now.Agent.MaxTurns, 100);
  EXPECT_EQ(now.System.OS, "macos");
  EXPECT_EQ(now.Appearance.Mode, "system");
  EXPECT_EQ(h->WorkDir(), other);
  EXPECT_TRUE(std::filesystem::is_directory(other));
  EXPECT_EQ(h->ThinkingLevel(), "low");
  EXPECT_TRUE(h->AutoApproveTools());
  EXPECT_EQ(h->ActiveModel().ID, "text-only");
  // "read" leads the tool list after the replacement.
  EXPECT_EQ(h->ToolNames().front(), "read");

  // The workspace of the tools moves; the configuration's field is the caller's to record.
  std::string third = dir.Path() + "/third";
  // The surrounding spaces are trimmed, and the user configuration keeps its previous
  // WorkspaceDir.
  ASSERT_FALSE(h->SetWorkspace("  " + third + "  ").has_value());
  EXPECT_EQ(h->WorkDir(), third);
  EXPECT_EQ(h->UserConfig().WorkspaceDir, other);
}

}  // namespace
}  // namespace harness_test
