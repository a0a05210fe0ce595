// The fixed parts of every system prompt: the base prompt with its tool-usage paragraphs, the block
// that describes this turn's machine, shell, workspace and limits, and the active-model line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace config {

struct PromptFeatures {
  bool Skills = false;  // a skill store exists
  bool Memory = false;  // memory is in use
};

// The base prompt, then the paragraphs on files, searching, rounds and the web, then the skills
// and memory paragraphs when their feature is on; one empty line between them.
std::string BuildSystemPrompt(PromptFeatures features);

// The base prompt alone, trimmed.
const std::string& BasePrompt();

struct RuntimeEnvironment {
  std::string OS;  // any spelling NormalizeOS understands
  std::string Workspace;
  bool GlobalTools = false;
  std::string ShellLabel;  // the resolved PowerShell on Windows; unused elsewhere
  int64_t MaxTurns = 0;    // below 1: 100
};

// "Runtime environment:" and six tab-indented lines; no line feed after the last.
std::string RuntimeEnvironmentBlock(const RuntimeEnvironment& env);

// "Active model: NAME" with the name's white space collapsed, or empty for a blank name.
std::string ActiveModelPromptPrefix(std::string_view model);

}  // namespace config
