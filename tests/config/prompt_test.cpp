/*
 * Checks the system prompt builder, the runtime environment block and the active model prefix
 * against their exact text. BuildSystemPrompt output is read as BasePrompt, one blank line, then
 * paragraphs separated by blank lines; each paragraph's head is its text before the first colon.
 * Option flags only append paragraphs after the four fixed ones. The RuntimeEnvironmentBlock tests
 * pin the OS and shell naming, the workspace access line, the round budget fallback and the line
 * count. The ActiveModelPromptPrefix tests pin whitespace collapsing and the empty result.
 */
#include "config/prompt.h"

#include <gtest/gtest.h>

#include "base/text.h"

namespace config {
namespace {

TEST(BuildSystemPrompt, ParagraphsInOrder) {
  const std::string& base = BasePrompt();
  const std::string plain = BuildSystemPrompt({});
  // This check guards the offset used by paragraphs: base.size() + 2 skips exactly the base and
  // the single blank line after it.
  ASSERT_TRUE(plain.starts_with(base + "\n\n"));
  auto paragraphs = [&](const std::string& prompt) {
    return base::Split(prompt.substr(base.size() + 2), "\n\n");
  };
  auto heads = [&](const std::string& prompt) {
    std::vector<std::string> out;
    // A paragraph with no colon gives npos, and substr(0, npos) keeps the whole paragraph, so its
    // head is then its full text.
    for (const auto& p : paragraphs(prompt)) out.push_back(p.substr(0, p.find(':')));
    return out;
  };
  EXPECT_EQ(heads(plain), (std::vector<std::string>{"Files", "Searching", "Rounds", "Web"}));
  EXPECT_EQ(heads(BuildSystemPrompt({.Skills = true})),
            (std::vector<std::string>{"Files", "Searching", "Rounds", "Web", "Skills"}));
  EXPECT_EQ(heads(BuildSystemPrompt({.Memory = true})),
            (std::vector<std::string>{"Files", "Searching", "Rounds", "Web", "Memory"}));
  // With both flags set, Skills comes before Memory, and the four fixed paragraphs keep their
  // order.
  EXPECT_EQ(heads(BuildSystemPrompt({.Skills = true, .Memory = true})),
            (std::vector<std::string>{"Files", "Searching", "Rounds", "Web", "Skills", "Memory"}));
}

TEST(BuildSystemPrompt, BasePromptContent) {
  const std::string& base = BasePrompt();
  // The size bounds catch a truncated or doubled base prompt without pinning every word.
  EXPECT_GT(base.size(), 2500u);
  EXPECT_LT(base.size(), 3300u);
  EXPECT_TRUE(base.starts_with("You are Tovi, a desktop work Agent on this computer.\n"));
  EXPECT_TRUE(
      base.ends_with("\n\tMatch shell commands to the Runtime environment block for this "
                     "turn."));
  // Each heading is searched with its leading newline, so it must start a line and not merely
  // appear inside a sentence.
  for (const char* section : {"\nResponse format:\n", "\nOutput shape:\n", "\nProgress updates:\n",
                              "\nHonesty: ", "\nSafety: "}) {
    EXPECT_NE(base.find(section), std::string::npos) << section;
  }
  // The model calls tools by these exact names and arguments.
  const std::string all = BuildSystemPrompt({.Skills = true, .Memory = true});
  // The literals are searched in the prompt with both options on, so the list may include names
  // from every paragraph.
  for (const char* literal : {"edit",
                              "write",
                              "grep",
                              "glob",
                              "path",
                              "case_insensitive",
                              "output_mode",
                              "content",
                              "files_with_matches",
                              "count",
                              "head_limit",
                              "context",
                              "findstr",
                              "Select-String",
                              "Get-ChildItem",
                              "web_search",
                              "web_fetch",
                              "curl",
                              "SKILL.md",
                              "skills/*/SKILL.md",
                              "install_skill",
                              "remember (kind=playbook)",
                              "remember (kind=preference)",
                              "recall",
                              "\"/pb:<id>\""}) {
    EXPECT_NE(all.find(literal), std::string::npos) << literal;
  }
}

TEST(RuntimeEnvironmentBlock, Linux) {
  // The shell field "ignored" has no effect here; the darwin case below shows the same, since a
  // non-Windows OS always gets bash.
  EXPECT_EQ(RuntimeEnvironmentBlock({"linux", "/home/u/proj", false, "ignored", 30}),
            "Runtime environment:\n"
            "\t- OS: Linux\n"
            "\t- Shell: bash\n"
            "\t- Workspace: /home/u/proj\n"
            "\t- Tool access: workspace only — relative paths stay under Workspace; absolute "
            "paths outside it are rejected\n"
            "\t- Tool round budget: 30 (each model reply that runs tools costs 1; batch "
            "independent tools in one reply; combine related shell into one bash; prefer "
            "read/glob/grep/edit over bash for files)\n"
            "\tPrefer POSIX shell syntax; use forward-slash paths.");
}

TEST(RuntimeEnvironmentBlock, Cases) {
  struct Case {
    RuntimeEnvironment env;
    std::vector<std::string> want;
  };
  const std::string windowsHint =
      "\tbash tool already runs inside this shell — write PowerShell 7 commands directly. Prefer "
      "pwsh / PS7 syntax and cmdlets. Never invoke powershell or powershell.exe; do not wrap with "
      "powershell -Command. Avoid bash-only idioms like && and Unix-only paths.";
  // Cases traced: OS names match in any letter case; an empty OS with a blank shell gets the pwsh
  // shell line; a padded shell text is trimmed; the workspace is copied verbatim with its spaces;
  // a budget of 0 or -7 becomes 100.
  for (const auto& c : std::vector<Case>{
           {{"darwin", "/w", false, "PowerShell 7.4", 5},
            {"\t- OS: macOS\n", "\t- Shell: bash\n", "\tPrefer POSIX shell syntax"}},
           {{"Windows", "C:\\w", false, "", 5},
            {"\t- OS: Windows\n", "\t- Shell: PowerShell 7 (pwsh)\n", windowsHint}},
           {{"", "C:\\w", false, "   ", 5}, {"\t- Shell: PowerShell 7 (pwsh)\n"}},
           {{"windows", "C:\\w", false, " Windows PowerShell 5.1 ", 5},
            {"\t- Shell: Windows PowerShell 5.1\n"}},
           {{"linux", " /w ", true, "", 0},
            {"\t- Workspace:  /w \n",
             "\t- Tool access: global — absolute paths may target any location; relative paths "
             "still resolve under Workspace\n",
             "\t- Tool round budget: 100 ("}},
           {{"linux", "/w", false, "", -7}, {"\t- Tool round budget: 100 ("}},
       }) {
    const std::string block = RuntimeEnvironmentBlock(c.env);
    for (const auto& part : c.want) {
      EXPECT_NE(block.find(part), std::string::npos) << c.env.OS << ": " << part << "\n" << block;
    }
    EXPECT_FALSE(block.ends_with("\n"));
    // Six newlines and no trailing one mean seven lines, as in the Linux example: the header, five
    // dash items and one hint line.
    EXPECT_EQ(std::count(block.begin(), block.end(), '\n'), 6);
  }
}

TEST(ActiveModelPromptPrefix, Cases) {
  for (const auto& [in, want] : std::vector<std::pair<std::string, std::string>>{
           {"gpt-4o", "Active model: gpt-4o"},
           {"  deepseek\tchat  v3 ", "Active model: deepseek chat v3"},
           {"a\t\tb\n\nc\u3000d", "Active model: a b c d"},
           {"", ""},
           {" \t\n ", ""},
       }) {
    EXPECT_EQ(ActiveModelPromptPrefix(in), want) << in;
  }
}

}  // namespace
}  // namespace config
