// Workspace instructions: standing instructions the user leaves in AGENTS.md, CLAUDE.md or
// GEMINI.md, once for all work (the data directory) or per project (the workspace). They are read
// on every use, bounded in size and wrapped as untrusted text of lower priority than the system's
// own rules. Also the scanner that flags override-like or secret-looking wording in any untrusted
// text, and the safety note the prompt then carries.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace config {

inline constexpr size_t kInstructionFileRunes = 6000;
inline constexpr size_t kInstructionsBudgetRunes = 14000;

// "global" or "project".
using workspaceInstructionScope = std::string;

struct workspaceInstruction {
  std::string file;  // "AGENTS.md", "CLAUDE.md" or "GEMINI.md"
  workspaceInstructionScope scope;
  std::string text;  // cleaned, at most 6000 code points
  bool truncated = false;
};

// "override-attempt" or "sensitive-pattern".
using UntrustedPromptWarning = std::string;
inline constexpr const char* kWarningOverrideAttempt = "override-attempt";
inline constexpr const char* kWarningSensitivePattern = "sensitive-pattern";

// The fragment for the global folder (the data directory) and the project folder (the session's
// workspace); empty when neither holds instructions.
base::Result<std::string> BuildWorkspaceInstructionsPromptFragment(std::string_view globalDir,
                                                                   std::string_view projectDir);

// The instruction files of one folder, in name order; missing, unreadable and escaping files are
// skipped, as is a file whose text repeats one taken before.
std::vector<workspaceInstruction> readWorkspaceInstructions(std::string_view dir,
                                                            const workspaceInstructionScope& scope);

// True when path is base itself or lies below it (lexically).
bool isPathInside(std::string_view base, std::string_view path);

// Trimmed, without control characters other than line feed and tab, trimmed again.
std::string cleanPromptText(std::string_view text);

// The warnings for text, "override-attempt" before "sensitive-pattern"; none for a blank text.
std::vector<UntrustedPromptWarning> InspectUntrustedPromptText(std::string_view text);

// The note naming the warnings, or empty for none.
std::string FormatUntrustedPromptSafetyNote(const std::vector<UntrustedPromptWarning>& warnings);

}  // namespace config
