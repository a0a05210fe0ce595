/*
 * Tests the install_skill and delete_skill tools, built over a skills Store under data and an
 * ExecutionEnv whose work dir is ws. The env is given the store's root so that a path under skills
 * can be recognised as the installed folder. skillMd builds a SKILL.md whose front matter names
 * and describes the skill, and quoted JSON-encodes text so multi-line content fits inside an
 * argument object. Cases in one test run in order against the same store, so later installs meet
 * skills installed earlier.
 */
#include "tools/skill_tools.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fixtures/temp_tree.h"
#include "tools/registry.h"

namespace tools {
namespace {

std::string skillMd(const std::string& name, const std::string& desc) {
  return "---\nname: " + name + "\ndescription: " + desc + "\n---\n\nSteps.\n";
}

std::string quoted(const std::string& s) { return nlohmann::json(s).dump(); }

class SkillToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = skills::Store::Open(t_ / "data");
    ASSERT_TRUE(s.ok());
    store_ = *s;
    auto e = env::ExecutionEnv::New(t_ / "ws");
    ASSERT_TRUE(e.ok());
    env_ = *e;
    // The case installing from skills/custom/alpha resolves to data/skills/custom/alpha, so paths
    // under skills are resolved against this root rather than ws.
    env_->SetSkillsRoot(store_->Root());
    registry_ = std::make_unique<Registry>(SkillTools(store_, env_));
  }
  std::string run(const std::string& name, const std::string& args) {
    auto r = registry_->Execute(base::Context::Background(), name, args);
    return r.ok() ? *r : "error: " + r.error().Message();
  }

  fixtures::TempTree t_;
  std::shared_ptr<skills::Store> store_;
  std::shared_ptr<env::ExecutionEnv> env_;
  std::unique_ptr<Registry> registry_;
};

TEST_F(SkillToolsTest, Definitions) {
  auto defs = registry_->Definitions();
  ASSERT_EQ(defs.size(), 2u);
  EXPECT_EQ(defs[0].Name, "install_skill");
  EXPECT_EQ(defs[1].Name, "delete_skill");
  const auto& install = *defs[0].Parameters;
  // No required list because install takes either path or content; the tool itself rejects a call
  // with neither.
  EXPECT_FALSE(install.contains("required"));
  EXPECT_EQ(install["properties"]["force"]["type"], "boolean");
  EXPECT_EQ(install["properties"]["path"]["type"], "string");
  EXPECT_EQ((*defs[1].Parameters)["required"], nlohmann::json({"name"}));
}

TEST_F(SkillToolsTest, InstallAndDelete) {
  t_.Write("ws/pack/a/SKILL.md", skillMd("alpha", "does a"));
  t_.Write("ws/pack/b/SKILL.md", skillMd("beta", "does b"));
  // Written outside ws, so installing it must fail and no evil skill may reach the store.
  t_.Write("outside/SKILL.md", skillMd("evil", "x"));

  struct Case {
    std::string tool, args, want;
  };
  // A trimmed path may name a folder holding several skills, each installed under a custom id, and
  // content is ignored when a path is given; reinstalling alpha needs force, and a path may also
  // name the SKILL.md file itself. A display name such as Gamma Ray becomes the id gamma-ray,
  // while a name with no ASCII letters yields no id and the install is refused.
  for (
      const auto& c : std::vector<Case>{
          {"install_skill", R"({"path":" pack ","content":"ignored when a path is given"})",
           "installed 2 skill(s):\n"
           "- /alpha [custom] path=skills/custom/alpha/SKILL.md — does a\n"
           "- /beta [custom] path=skills/custom/beta/SKILL.md — does b\n"
           "Use read on the path (or /skill-name) before following the skill. Skills are not "
           "Memory playbooks."},
          {"install_skill", R"({"path":"pack/a"})",
           "error: skill already installed: alpha (pass force to overwrite)"},
          {"install_skill", R"({"path":"pack/a/SKILL.md","force":true})",
           "installed 1 skill(s):\n"
           "- /alpha [custom] path=skills/custom/alpha/SKILL.md — does a\n"
           "Use read on the path (or /skill-name) before following the skill. Skills are not "
           "Memory playbooks."},
          {"install_skill", R"({"path":"../outside/SKILL.md"})",
           "error: path outside work dir: " + t_.Path() + "/outside/SKILL.md"},
          {"install_skill", R"({"path":"skills/custom/alpha","force":true})",
           "error: refusing to install skill from " + t_.Path() +
               "/data/skills/custom/alpha: it overlaps the installed folder " + t_.Path() +
               "/data/skills/custom/alpha"},
          {"install_skill", R"({"content":)" + quoted("  " + skillMd("Gamma Ray", "g")) + "}",
           "installed 1 skill(s):\n"
           "- /Gamma Ray [custom] path=skills/custom/gamma-ray/SKILL.md — g\n"
           "Use read on the path (or /skill-name) before following the skill. Skills are not "
           "Memory playbooks."},
          {"install_skill", R"({"content":)" + quoted(skillMd("周报", "g")) + "}",
           "error: could not derive a safe skill id from name \"周报\""},
          {"install_skill", R"({"path":" ","content":""})", "error: path or content required"},
          {"install_skill", R"({"force":"yes"})",
           R"(error: parse args: json: cannot unmarshal string into field "force" of type boolean)"},
          {"delete_skill", R"({"name":" Gamma Ray "})", "deleted custom skill Gamma Ray"},
          {"delete_skill", R"({"name":"draft-reply"})", "error: only custom skills can be deleted"},
          {"delete_skill", R"({"name":"gamma ray"})", "error: skill not found: gamma ray"},
          {"delete_skill", "{}", "error: skill name required"},
      }) {
    // Deletion takes the trimmed display name; once Gamma Ray is gone, asking again reports not
    // found.
    EXPECT_EQ(run(c.tool, c.args), c.want) << c.tool << " " << c.args;
  }
  // The deleted skill's folder is gone, and the skill from outside ws was never copied.
  EXPECT_FALSE(t_.Exists("data/skills/custom/gamma-ray"));
  EXPECT_FALSE(t_.Exists("data/skills/custom/evil"));
}

TEST_F(SkillToolsTest, ContentIsStoredTrimmed) {
  const std::string text = skillMd("Notes", "n");
  // Content framed by blank lines still installs, and the file on disk holds the text without
  // them.
  ASSERT_EQ(run("install_skill", R"({"content":)" + quoted("\n\n" + text + "\n\n") + "}")
                .rfind("installed 1 skill(s):\n- /Notes [custom]", 0),
            0u);
  EXPECT_EQ(t_.Read("data/skills/custom/notes/SKILL.md"), text);
}

}  // namespace
}  // namespace tools
