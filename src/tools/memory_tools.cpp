/*
 * Exposes one shared memory store to the model as three tools: remember saves a preference or a
 * named playbook, recall searches what is stored, and forget deletes entries. Each tool builds its
 * JSON parameter schema in Definition. In Execute it decodes the argument JSON into local strings,
 * then makes one store call inside guarded, so a thrown exception becomes an error result.
 * MemoryTools builds all three over the same store, in the order remember, recall, forget.
 */
#include "tools/memory_tools.h"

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

// Base of all three memory tools; each tool constructed from the same store pointer shares
// ownership of that one store.
class MemoryTool : public Tool {
 public:
  explicit MemoryTool(std::shared_ptr<memory::Store> store) : store_(std::move(store)) {}

 protected:
  std::shared_ptr<memory::Store> store_;
};

class RememberTool : public MemoryTool {
 public:
  using MemoryTool::MemoryTool;
  types::ToolDefinition Definition() const override {
    Json kind = prop("string", "preference or playbook");
    // The enum only advises the model; Execute checks kind itself after trimming and lowercasing,
    // so " Playbook " is accepted there too.
    kind["enum"] = {"preference", "playbook"};
    // Only kind and content are required by the schema; the playbook's need for task_name is
    // enforced in Execute, not here.
    return definition(
        "remember",
        "Save durable local memory. When the user finishes or teaches a recurring named task, save "
        "kind=playbook (requires task_name and completion_criteria). Playbooks get a stable "
        "id/version for later /pb:<id> activation and future company-platform dispatch. Do NOT "
        "use playbook for Agent Skills / SKILL.md — use install_skill instead. Use "
        "kind=preference only for identity/habits the user explicitly stated this turn — never "
        "invent name, job, or persona from guesses or developer context. Store pointers only — "
        "never secrets, passwords, or one-shot IDs.",
        Json{{"kind", std::move(kind)},
             {"content",
              prop("string", "Preference text, or playbook steps (and optional pointers)")},
             {"task_name",
              prop("string", "Required for playbook: stable task name used for later matching")},
             {"completion_criteria",
              prop("string", "Required for playbook: when this procedure counts as done")},
             {"pointers", prop("string", "Optional paths/account names/IDs as pointers only")}},
        {"kind", "content"});
  }
  base::Result<std::string> Execute(const base::Context&, const std::string& args) override {
    return guarded([&]() -> base::Result<std::string> {
      std::string kind, content, taskName, criteria, pointers;
      TRY_VOID(DecodeArgs(args, {{"kind", &kind},
                                 {"content", &content},
                                 {"task_name", &taskName},
                                 {"completion_criteria", &criteria},
                                 {"pointers", &pointers}}));
      // Normalising first lets "PLAYBOOK" or " preference " take the same branches as the exact
      // words.
      kind = base::ToLowerASCII(base::TrimSpace(kind));
      if (kind == "playbook") {
        memory::PlaybookWrite w;
        // Only the name is trimmed and checked; criteria, steps and pointers are stored exactly as
        // given, empty ones included.
        w.Name = base::TrimSpace(taskName);
        if (w.Name.empty()) return base::Error("task_name required for playbook");
        w.CompletionCriteria = criteria;
        w.Steps = content;
        w.Pointers = pointers;
        w.Source = "local";
        // The reply reports the name, id, version and source the store returned, not the values
        // sent, so a second save of the same task shows whatever version the store assigned.
        TRY(auto p, store_->UpsertPlaybookWrite(w));
        return "saved playbook " + base::Quote(p.Name) + " (id=" + p.ID + " v" +
               std::to_string(p.Version) + " source=" + p.Source + ")";
      }
      if (kind == "preference") {
        // Preference content is not checked here; an empty string goes to the store as it is.
        TRY_VOID(store_->AppendPreference(content));
        return std::string("saved preference");
      }
      // Any other kind, including an empty or missing one, ends here as an error.
      return base::Error("kind must be preference or playbook");
    });
  }
};

class RecallTool : public MemoryTool {
 public:
  using MemoryTool::MemoryTool;
  types::ToolDefinition Definition() const override {
    return definition(
        "recall",
        "Load full local memory on demand (progressive L2). Use when the prompt's preference "
        "summary or playbook catalog is not enough. Empty query lists stored user.md and "
        "playbooks; otherwise substring-filters them.",
        Json{{"query", prop("string", "Substring to match against preferences and playbooks")}},
        {});
  }
  base::Result<std::string> Execute(const base::Context&, const std::string& args) override {
    return guarded([&]() -> base::Result<std::string> {
      std::string query;
      // A call without arguments lists everything.
      if (!base::IsBlank(args)) TRY_VOID(DecodeArgs(args, {{"query", &query}}));
      return store_->Search(query);
    });
  }
};

class ForgetTool : public MemoryTool {
 public:
  using MemoryTool::MemoryTool;
  types::ToolDefinition Definition() const override {
    return definition(
        "forget",
        "Delete a playbook by task name, or remove preference lines matching the target text.",
        Json{{"target", prop("string", "Playbook task name/slug, or preference text substring")}},
        {"target"});
  }
  base::Result<std::string> Execute(const base::Context&, const std::string& args) override {
    return guarded([&]() -> base::Result<std::string> {
      std::string target;
      TRY_VOID(DecodeArgs(args, {{"target", &target}}));
      // The target goes to the store untrimmed; the store's Delete decides whether it names a
      // playbook or preference text, and its result is the reply.
      return store_->Delete(target);
    });
  }
};

}  // namespace

std::shared_ptr<Tool> NewRememberTool(std::shared_ptr<memory::Store> store) {
  return std::make_shared<RememberTool>(std::move(store));
}
std::shared_ptr<Tool> NewRecallTool(std::shared_ptr<memory::Store> store) {
  return std::make_shared<RecallTool>(std::move(store));
}
std::shared_ptr<Tool> NewForgetTool(std::shared_ptr<memory::Store> store) {
  return std::make_shared<ForgetTool>(std::move(store));
}

// The store is taken by const reference and copied into each tool, so every tool holds its own
// reference to the same store.
std::vector<std::shared_ptr<Tool>> MemoryTools(const std::shared_ptr<memory::Store>& store) {
  return {NewRememberTool(store), NewRecallTool(store), NewForgetTool(store)};
}

}  // namespace tools
