/*
 * Two tools over a skills store: install_skill adds skills from a path or from raw SKILL.md text,
 * and delete_skill removes a custom skill by name. A path is first resolved by the execution
 * environment and only then handed to the store. Raw text is trimmed and installed with no
 * fallback name. Both install routes report through formatInstallResult. SkillTools builds both
 * tools, install first.
 */
#include "tools/skill_tools.h"

#include <exception>

#include "base/json.h"
#include "base/text.h"
#include "tools/args.h"
#include "tools/schema.h"

namespace tools {

namespace {

using base::Json;

using schema::definition;
using schema::guarded;
using schema::prop;

// Holds the execution environment besides the store, because path arguments are resolved through
// it.
class InstallSkillTool : public Tool {
 public:
  InstallSkillTool(std::shared_ptr<skills::Store> store, std::shared_ptr<env::ExecutionEnv> env)
      : store_(std::move(store)), env_(std::move(env)) {}

  // Neither path nor content is required by the schema; Execute requires at least one of them.
  types::ToolDefinition Definition() const override {
    return definition(
        "install_skill",
        "Install an Agent Skill (SKILL.md package) into skills/custom/ so it appears in the Skills "
        "catalog. Use when the user asks to install/add a skill. Prefer path pointing at a "
        "SKILL.md file, a skill folder, or a parent folder of many skills/*/SKILL.md. Do NOT use "
        "remember/playbook for skills. Installing a CLI binary is separate from installing the "
        "skill document.",
        Json{{"path", prop("string",
                           "Workspace-relative (or absolute if global tools) path to SKILL.md or a "
                           "skill directory")},
             {"content", prop("string",
                              "Raw SKILL.md contents when the file is not yet on disk; requires "
                              "name frontmatter")},
             {"force", prop("boolean", "Overwrite an existing custom skill with the same id")}},
        {});
  }

  base::Result<std::string> Execute(const base::Context&, const std::string& args) override {
    return guarded([&]() -> base::Result<std::string> {
      std::string path, content;
      // force starts false, so a call that leaves it out does not overwrite.
      bool force = false;
      TRY_VOID(DecodeArgs(args, {{"path", &path}, {"content", &content}, {"force", &force}}));
      // When both path and content are given, path wins and content is ignored.
      if (!base::IsBlank(path)) {
        // A path the environment refuses to resolve returns its error before the store is touched.
        TRY(auto resolved, env_->ResolvePath(base::TrimSpace(path)));
        // The store may report several skills from one path, for example from a parent folder of
        // many skills.
        TRY(auto infos, store_->InstallFromPath(resolved, {force}));
        return formatInstallResult(infos);
      }
      if (!base::IsBlank(content)) {
        // No fallback name: the text's own name has to give the skill its folder.
        TRY(auto info, store_->InstallFromContent(base::TrimSpace(content), "", {force}));
        // The single result is wrapped in a vector so both routes produce the same reply format.
        return formatInstallResult({info});
      }
      // Reached when both path and content are blank or absent.
      return base::Error("path or content required");
    });
  }

 private:
  std::shared_ptr<skills::Store> store_;
  std::shared_ptr<env::ExecutionEnv> env_;
};

class DeleteSkillTool : public Tool {
 public:
  explicit DeleteSkillTool(std::shared_ptr<skills::Store> store) : store_(std::move(store)) {}

  types::ToolDefinition Definition() const override {
    return definition("delete_skill",
                      "Delete a custom (user-installed) skill from skills/custom/. Cannot delete "
                      "public/seed skills — disable them instead.",
                      Json{{"name", prop("string", "Skill name from the catalog (e.g. quillkit)")}},
                      {"name"});
  }

  base::Result<std::string> Execute(const base::Context&, const std::string& args) override {
    return guarded([&]() -> base::Result<std::string> {
      std::string name;
      TRY_VOID(DecodeArgs(args, {{"name", &name}}));
      // The name is passed to the store untrimmed but shown trimmed in the reply; the store's
      // error is returned unchanged.
      TRY_VOID(store_->DeleteCustom(name));
      return "deleted custom skill " + base::TrimSpace(name);
    });
  }

 private:
  std::shared_ptr<skills::Store> store_;
};

}  // namespace

std::string formatInstallResult(const std::vector<skills::Info>& infos) {
  // The count comes from the vector size; two infos give "installed 2 skill(s):" followed by one
  // dash line for each skill.
  std::string out = "installed " + std::to_string(infos.size()) + " skill(s):\n";
  for (const auto& i : infos) {
    out +=
        "- /" + i.Name + " [" + i.Category + "] path=" + i.ReadPath + " — " + i.Description + "\n";
  }
  out +=
      "Use read on the path (or /skill-name) before following the skill. Skills are not Memory "
      "playbooks.";
  return base::TrimSpace(out);
}

std::shared_ptr<Tool> NewInstallSkillTool(std::shared_ptr<skills::Store> store,
                                          std::shared_ptr<env::ExecutionEnv> env) {
  return std::make_shared<InstallSkillTool>(std::move(store), std::move(env));
}

std::shared_ptr<Tool> NewDeleteSkillTool(std::shared_ptr<skills::Store> store) {
  return std::make_shared<DeleteSkillTool>(std::move(store));
}

std::vector<std::shared_ptr<Tool>> SkillTools(const std::shared_ptr<skills::Store>& store,
                                              const std::shared_ptr<env::ExecutionEnv>& env) {
  return {NewInstallSkillTool(store, env), NewDeleteSkillTool(store)};
}

}  // namespace tools
