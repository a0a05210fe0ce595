/*
 * Builds the six workspace tools the model calls. Each one pairs a schema, built with the schema
 * helpers, with an Execute that decodes the JSON argument text into typed locals and forwards them
 * to a single operation of the execution environment. Each Execute body runs inside guarded. Early
 * exits through TRY and TRY_VOID carry the first failure back as the tool's result. WorkspaceTools
 * gives every tool it builds the same environment pointer. The glob and grep tools reject a blank
 * pattern before they reach the environment.
 */
#include "tools/workspace_tools.h"

#include <exception>

#include "base/json.h"
#include "base/text.h"
#include "tools/args.h"
#include "tools/schema.h"

namespace tools {

namespace {

using base::Json;

// The path wording is shared by read, write and edit, so the three schemas describe the path
// argument the same way.
constexpr const char* kPathDesc =
    "File path relative to workspace, or absolute when global tool access is enabled";

using schema::definition;
using schema::guarded;
using schema::prop;

// The common base that only holds the environment. Every concrete tool takes this constructor
// through a using declaration instead of writing its own.
class WorkspaceTool : public Tool {
 public:
  explicit WorkspaceTool(std::shared_ptr<env::ExecutionEnv> env) : env_(std::move(env)) {}

 protected:
  // This is shared ownership, so each tool keeps the environment alive for as long as the tool
  // itself lives.
  std::shared_ptr<env::ExecutionEnv> env_;
};

class ReadTool : public WorkspaceTool {
 public:
  using WorkspaceTool::WorkspaceTool;
  // Only path is required. Offset and limit may be left out of the arguments.
  types::ToolDefinition Definition() const override {
    return definition(
        "read",
        "Read the contents of a file. Required before edit or overwrite of an existing file. At "
        "most 2 MiB is returned per call; use offset/limit to page through larger files.",
        Json{
            {"path", prop("string", kPathDesc)},
            {"offset", prop("integer", "Zero-based byte offset to start reading from (default 0)")},
            {"limit",
             prop("integer", "Maximum number of bytes to return (default and maximum 2 MiB)")}},
        {"path"});
  }
  // Offset and limit stay 0 when the arguments omit them. No default or cap is applied here, so
  // zero is passed to ReadFileRange as it is.
  base::Result<std::string> Execute(const base::Context&, const std::string& args) override {
    return guarded([&]() -> base::Result<std::string> {
      std::string path;
      int64_t offset = 0, limit = 0;
      // DecodeArgs fills each pointer from the key of the same name. A decode failure returns
      // before the environment is touched.
      TRY_VOID(DecodeArgs(args, {{"path", &path}, {"offset", &offset}, {"limit", &limit}}));
      return env_->ReadFileRange(path, offset, limit);
    });
  }
};

class WriteTool : public WorkspaceTool {
 public:
  using WorkspaceTool::WorkspaceTool;
  types::ToolDefinition Definition() const override {
    return definition(
        "write",
        "Create a new file or fully rewrite one. Prefer edit for partial changes. Do not put large "
        "file bodies in one write — write a small stub, then expand with edit (or split into "
        "smaller writes). Overwriting an existing file requires reading it first in this session.",
        Json{{"path", prop("string", kPathDesc)},
             {"content", prop("string", "Full file contents")}},
        {"path", "content"});
  }
  // A write goes straight to WriteFile. Any check that the file was read earlier is left to the
  // environment.
  base::Result<std::string> Execute(const base::Context&, const std::string& args) override {
    return guarded([&]() -> base::Result<std::string> {
      std::string path, content;
      TRY_VOID(DecodeArgs(args, {{"path", &path}, {"content", &content}}));
      TRY_VOID(env_->WriteFile(path, content));
      // The count is content.size(), so it counts bytes, not characters. For example, "héllo" in
      // UTF-8 is reported as 6 bytes.
      return "wrote " + std::to_string(content.size()) + " bytes to " + path;
    });
  }
};

class EditTool : public WorkspaceTool {
 public:
  using WorkspaceTool::WorkspaceTool;
  types::ToolDefinition Definition() const override {
    return definition(
        "edit",
        "Search-and-replace in an existing file (preferred over write for partial edits). "
        "old_text must uniquely match unless replace_all=true. Read the file before editing. "
        "Fails rather than guessing when the match is ambiguous or stale.",
        Json{
            {"path", prop("string", kPathDesc)},
            {"old_text",
             prop("string", "Exact text to find; include enough surrounding context to be unique")},
            {"new_text", prop("string", "Replacement text (empty string deletes the match)")},
            {"replace_all",
             prop("boolean",
                  "If true, replace every match; default false requires a unique match")}},
        {"path", "old_text", "new_text"});
  }
  base::Result<std::string> Execute(const base::Context&, const std::string& args) override {
    return guarded([&]() -> base::Result<std::string> {
      std::string path, oldText, newText;
      // When replace_all is absent, all stays false and kUnique is chosen.
      bool all = false;
      TRY_VOID(DecodeArgs(args, {{"path", &path},
                                 {"old_text", &oldText},
                                 {"new_text", &newText},
                                 {"replace_all", &all}}));
      TRY(auto res, env_->EditFile(path, oldText, newText,
                                   all ? env::ReplaceMode::kAll : env::ReplaceMode::kUnique));
      // The text names res.Path, the path the environment reports, and chooses the singular only
      // for exactly one. For example, 1 gives "edited a.txt (1 replacement)", while 0 or 3 give
      // "replacements".
      std::string text = "edited " + res.Path + " (" + std::to_string(res.Replaced) +
                         (res.Replaced == 1 ? " replacement)" : " replacements)");
      // The diff follows after a blank line, and only when the environment produced one.
      if (!res.Diff.empty()) text += "\n\n" + res.Diff;
      return text;
    });
  }
};

class BashTool : public WorkspaceTool {
 public:
  using WorkspaceTool::WorkspaceTool;
  types::ToolDefinition Definition() const override {
    // The OS text is trimmed and compared without case, so " Windows\n" also selects the
    // PowerShell wording. The description is recomputed on each call, so it follows whatever the
    // environment reports.
    const bool pwsh = base::EqualFoldASCII(base::TrimSpace(env_->OS()), "windows");
    return definition(
        "bash",
        pwsh ? "Execute a PowerShell command in the workspace (PowerShell 7 / pwsh preferred). "
               "Batch related steps in one call; prefer read/glob/grep/edit for file "
               "list/read/search/edit."
             : "Execute a shell command in the workspace. Batch related steps in one call; prefer "
               "read/glob/grep/edit for file list/read/search/edit.",
        Json{{"command",
              prop("string", pwsh ? "PowerShell 7 command body (already runs inside pwsh; do not "
                                    "wrap with powershell.exe; combine related steps)"
                                  : "Shell command to run (combine related steps; avoid one "
                                    "trivial command per round)")}},
        {"command"});
  }
  // The context goes to Bash. The timeout is always kDefaultBashTimeout because the schema offers
  // no timeout argument.
  base::Result<std::string> Execute(const base::Context& ctx, const std::string& args) override {
    return guarded([&]() -> base::Result<std::string> {
      std::string command;
      TRY_VOID(DecodeArgs(args, {{"command", &command}}));
      auto out = env_->Bash(ctx, command, env::kDefaultBashTimeout);
      // On success only the command's output text is returned.
      if (!out.Err) return std::move(out.Text);
      // The model reads only the error's text: a failing command's output goes with it.
      if (out.Text.empty()) return *out.Err;
      // The message and the output are joined with a blank line, and the original error is handed
      // to WrapText alongside that text.
      return base::WrapText(out.Err->Message() + "\n\n" + out.Text, *out.Err);
    });
  }
};

// Turns an environment Output into a result for glob and grep. Unlike bash, any output text is
// dropped when Err is set.
base::Result<std::string> searchResult(env::Output out) {
  if (out.Err) return *out.Err;
  return std::move(out.Text);
}

class GlobTool : public WorkspaceTool {
 public:
  using WorkspaceTool::WorkspaceTool;
  types::ToolDefinition Definition() const override {
    return definition(
        "glob",
        "Find files by name/path pattern in the workspace (not content search). Use pattern=* "
        "with path to list files in one directory; use **/*.go (or *.go) to find by name. Prefer "
        "this over bash ls/dir/Get-ChildItem. One relative path per line. No matches returns a "
        "success message, not an error. Large result sets are truncated.",
        Json{{"pattern", prop("string", "Filename glob (e.g. *, *.go, **/*_test.go)")},
             {"path", prop("string",
                           "Directory relative to workspace (default: workspace root); absolute "
                           "when global tool access is enabled")},
             {"head_limit", prop("integer", "Max paths to return; default 200, max 2000")}},
        {"pattern"});
  }
  base::Result<std::string> Execute(const base::Context& ctx, const std::string& args) override {
    return guarded([&]() -> base::Result<std::string> {
      env::GlobOptions o;
      TRY_VOID(DecodeArgs(
          args, {{"pattern", &o.Pattern}, {"path", &o.Path}, {"head_limit", &o.HeadLimit}}));
      // The pattern is trimmed first, so "  " counts as missing and the environment is never
      // called.
      if (base::TrimSpace(o.Pattern).empty()) return base::Error("pattern is required");
      return searchResult(env_->Glob(ctx, o));
    });
  }
};

class GrepTool : public WorkspaceTool {
 public:
  using WorkspaceTool::WorkspaceTool;
  types::ToolDefinition Definition() const override {
    // The enum limits output_mode to the three names in the schema. Execute itself passes whatever
    // string was decoded.
    Json mode = prop("string", "content (default), files_with_matches, or count");
    mode["enum"] = {"content", "files_with_matches", "count"};
    return definition(
        "grep",
        "Search file contents in the workspace with a regular expression (RE2 syntax). Prefer "
        "this over bash/findstr/Select-String for finding code or text. Results are "
        "path:line:text (content mode). No matches returns a success message, not an error. "
        "Large result sets are truncated — narrow with path/glob/pattern or raise head_limit.",
        Json{{"pattern", prop("string", "Regular expression to search for")},
             {"path", prop("string",
                           "File or directory relative to workspace (default: workspace root); "
                           "absolute when global tool access is enabled")},
             {"glob", prop("string", "Only files matching this pattern (e.g. *.go, *_test.go)")},
             {"case_insensitive", prop("boolean", "Case-insensitive match (default false)")},
             {"output_mode", std::move(mode)},
             {"head_limit",
              prop("integer", "Max match lines (content) or files (other modes); default 200")},
             {"context",
              prop("integer", "Lines of context before/after each match in content mode (max 5)")}},
        {"pattern"});
  }
  base::Result<std::string> Execute(const base::Context& ctx, const std::string& args) override {
    return guarded([&]() -> base::Result<std::string> {
      env::GrepOptions o;
      TRY_VOID(DecodeArgs(args, {{"pattern", &o.Pattern},
                                 {"path", &o.Path},
                                 {"glob", &o.Glob},
                                 {"case_insensitive", &o.CaseInsensitive},
                                 {"output_mode", &o.OutputMode},
                                 {"head_limit", &o.HeadLimit},
                                 {"context", &o.Context}}));
      // The same blank-pattern rule as glob: a whitespace-only pattern fails here.
      if (base::TrimSpace(o.Pattern).empty()) return base::Error("pattern is required");
      return searchResult(env_->Grep(ctx, o));
    });
  }
};

}  // namespace

// Each factory moves its pointer into a new tool of the matching private class.
std::shared_ptr<Tool> NewReadTool(std::shared_ptr<env::ExecutionEnv> env) {
  return std::make_shared<ReadTool>(std::move(env));
}
std::shared_ptr<Tool> NewWriteTool(std::shared_ptr<env::ExecutionEnv> env) {
  return std::make_shared<WriteTool>(std::move(env));
}
std::shared_ptr<Tool> NewEditTool(std::shared_ptr<env::ExecutionEnv> env) {
  return std::make_shared<EditTool>(std::move(env));
}
std::shared_ptr<Tool> NewBashTool(std::shared_ptr<env::ExecutionEnv> env) {
  return std::make_shared<BashTool>(std::move(env));
}
std::shared_ptr<Tool> NewGlobTool(std::shared_ptr<env::ExecutionEnv> env) {
  return std::make_shared<GlobTool>(std::move(env));
}
std::shared_ptr<Tool> NewGrepTool(std::shared_ptr<env::ExecutionEnv> env) {
  return std::make_shared<GrepTool>(std::move(env));
}

// The order is read, write, edit, bash, glob, grep. Each factory receives its own copy of the
// shared pointer, so all six share one environment.
std::vector<std::shared_ptr<Tool>> WorkspaceTools(const std::shared_ptr<env::ExecutionEnv>& env) {
  return {NewReadTool(env), NewWriteTool(env), NewEditTool(env),
          NewBashTool(env), NewGlobTool(env),  NewGrepTool(env)};
}

}  // namespace tools
