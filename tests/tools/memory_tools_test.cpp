/*
 * Exercises the memory tools through a Registry built over a Store opened in a temporary tree, so
 * each call goes through Registry::Execute with JSON text arguments as a model would send them.
 * The run helper folds results and errors into one string, prefixing failures with "error: ", so
 * each case compares a single expected text. Cases inside one test share the store and run in
 * order, so later recall and forget calls see what earlier remember calls saved.
 */
#include "tools/memory_tools.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fixtures/temp_tree.h"
#include "tools/registry.h"

namespace tools {
namespace {

class MemoryToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Opening under t_ keeps every file the tools write inside the fixture's temporary tree; SetUp
    // asserts success because no test can run without the store.
    auto s = memory::Store::Open(t_ / "memory");
    ASSERT_TRUE(s.ok());
    store_ = *s;
    // The registry holds the same shared store as store_, which lets a test compare tool output
    // with a direct Store call.
    registry_ = std::make_unique<Registry>(MemoryTools(store_));
  }
  std::string run(const std::string& name, const std::string& args) {
    auto r = registry_->Execute(base::Context::Background(), name, args);
    return r.ok() ? *r : "error: " + r.error().Message();
  }

  fixtures::TempTree t_;
  std::shared_ptr<memory::Store> store_;
  std::unique_ptr<Registry> registry_;
};

TEST_F(MemoryToolsTest, Definitions) {
  auto defs = registry_->Definitions();
  ASSERT_EQ(defs.size(), 3u);
  EXPECT_EQ(defs[0].Name, "remember");
  EXPECT_EQ(defs[1].Name, "recall");
  EXPECT_EQ(defs[2].Name, "forget");
  const auto& remember = *defs[0].Parameters;
  // Only kind and content are required by the schema; the rule that a playbook needs task_name is
  // enforced at run time, as the blank task_name case shows.
  EXPECT_EQ(remember["required"], nlohmann::json({"kind", "content"}));
  EXPECT_EQ(remember["properties"]["kind"]["enum"], nlohmann::json({"preference", "playbook"}));
  for (const char* key : {"kind", "content", "task_name", "completion_criteria", "pointers"}) {
    EXPECT_EQ(remember["properties"][key]["type"], "string") << key;
  }
  // recall has no required list, so it accepts an empty argument string; see the listing test
  // below.
  EXPECT_FALSE(defs[1].Parameters->contains("required"));
  EXPECT_EQ((*defs[2].Parameters)["required"], nlohmann::json({"target"}));
  EXPECT_EQ(defs[2].Description,
            "Delete a playbook by task name, or remove preference lines matching the target text.");
}

TEST_F(MemoryToolsTest, RememberRecallForget) {
  struct Case {
    std::string tool, args, want;
  };
  // The first case shows kind and task_name being trimmed and kind matched regardless of case,
  // with the id weekly-report derived from the task name; saving the same name again gives v2.
  for (const auto& c : std::vector<Case>{
           {"remember",
            R"({"kind":" PlayBook ","task_name":" Weekly Report ","content":"- send",)"
            R"("completion_criteria":"sent","pointers":"drive:/r"})",
            "saved playbook \"Weekly Report\" (id=weekly-report v1 source=local)"},
           {"remember",
            R"({"kind":"playbook","task_name":"Weekly Report","content":"- check\n- send",)"
            R"("completion_criteria":"sent","pointers":"drive:/r"})",
            "saved playbook \"Weekly Report\" (id=weekly-report v2 source=local)"},
           {"remember", R"({"kind":"playbook","task_name":"  ","content":"x"})",
            "error: task_name required for playbook"},
           {"remember", R"({"kind":"note","content":"x"})",
            "error: kind must be preference or playbook"},
           {"remember", R"({"kind":"preference","content":"likes tea"})", "saved preference"},
           {"remember", R"({"kind":"preference","content":"  "})", "error: empty preference"},
           {"remember", R"({"kind":5})",
            R"(error: parse args: json: cannot unmarshal number into field "kind" of type string)"},
           {"recall", R"({"query":"zzz"})", "no memories matched"},
           {"recall", R"({"query":"likes TEA"})",
            "## User\n# User\n\n## Preferences\n- likes tea\n\n## Identity\n- (none yet)\n\n"
            "## Constraints\n- Do not store secrets, passwords, or one-shot IDs here."},
           {"recall", "[]",
            "error: parse args: json: cannot unmarshal array into arguments of type object"},
           {"forget", R"({"target":"weekly report"})", "deleted playbook \"Weekly Report\""},
           {"forget", R"({"target":"tea"})", "removed 1 preference line(s)"},
           {"forget", R"({"target":"tea"})", "error: no memory matched \"tea\""},
           {"forget", "", "error: parse args: unexpected end of JSON input"},
       }) {
    EXPECT_EQ(run(c.tool, c.args), c.want) << c.tool << " " << c.args;
  }
  // Forgetting the playbook removes its file, and the file name is the derived id.
  EXPECT_FALSE(t_.Exists("memory/playbooks/weekly-report.md"));
}

TEST_F(MemoryToolsTest, RecallWithoutArgumentsListsEverything) {
  ASSERT_EQ(run("remember", R"({"kind":"playbook","task_name":"Deploy","content":"- ship"})"),
            "saved playbook \"Deploy\" (id=deploy v1 source=local)");
  // A hand edit between calls is what the next call sees.
  t_.Write("memory/user.md", "# User\n\n## Identity\n- Ana\n");
  // With no arguments recall gives the same text as Store::Search with an empty query, the full
  // listing.
  const std::string all = run("recall", "");
  EXPECT_EQ(all, *store_->Search(""));
  // rfind at position 0 is a prefix test: the listing starts with the hand-written user file, then
  // the playbook section.
  EXPECT_EQ(all.rfind("## User\n# User\n\n## Identity\n- Ana\n\n\n## Playbook: Deploy\n---\n", 0),
            0u);
}

}  // namespace
}  // namespace tools
