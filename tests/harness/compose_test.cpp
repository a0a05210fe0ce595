// Turn composition: the system prompt's fragments, compaction before a turn, and playbooks.
#include "harness/compose.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "base/text.h"
#include "config/prompt.h"
#include "harness/error.h"
#include "harness_fixture.h"
#include "memory/store.h"
#include "skills/store.h"

namespace harness_test {
namespace {

// Exercises how a turn is put together before the model is asked. The pure helpers are checked
// first: joining prompt fragments, picking the latest texts, and parsing slash activations. Full
// runs through the HarnessTest fixture then read the system prompt and the tool list from the
// scripted provider's newest request. Skill tests write SKILL.md files under the data folder
// before prompting, and playbook tests seed a memory store in SetUp. Several tests call Open()
// again so that a fresh harness rereads settings, skills or workspace files on the same database.
TEST(JoinPromptFragments, TrimsDropsBlanksAndSeparatesWithOneEmptyLine) {
  struct Case {
    std::vector<std::string> in;
    std::string want;
  };
  // No fragments gives an empty string. Outer whitespace is trimmed and blank entries vanish, but
  // a blank line inside a fragment stays, so "  a  ", "", " \n\t", "b\n\nc" becomes a, b and c
  // separated by single empty lines. The ideographic space U+3000 also counts as whitespace.
  for (const auto& c : std::vector<Case>{
           {{}, ""},
           {{"  a  ", "", " \n\t", "b\n\nc"}, "a\n\nb\n\nc"},
           {{"\u3000only\u3000"}, "only"},
       }) {
    EXPECT_EQ(harness::joinPromptFragments(c.in), c.want);
  }
}

// The newest user message is "second". The newest assistant reply is blank, so the earlier "
// answer " is returned untrimmed. Tool messages are ignored, and no match yields an empty string.
TEST(LatestTexts, NewestUserAndNewestNonBlankAssistant) {
  std::vector<types::Message> msgs = {Msg("user", "first"), Msg("assistant", " answer "),
                                      Msg("user", "second"), Msg("assistant", "  "),
                                      Msg("tool", "result")};
  EXPECT_EQ(harness::latestUserText(msgs), "second");
  EXPECT_EQ(harness::latestAssistantText(msgs), " answer ");
  EXPECT_EQ(harness::latestUserText({}), "");
  EXPECT_EQ(harness::latestAssistantText({Msg("user", "x")}), "");
}

TEST(ParseActivation, PlaybookFirstThenSkillKeepingTheWholeTextWhenNothingFollows) {
  struct Case {
    std::string text, wantPrompt, wantPlaybook;
  };
  // The playbook prefix matches in short or long form and in any case. When text follows the
  // reference, only that text becomes the prompt; otherwise the whole input is kept. A reference
  // holding a slash is not accepted.
  for (const auto& c : std::vector<Case>{
           {"/pb:weekly do it now", "do it now", "weekly"},
           {"/PLAYBOOK:weekly", "/PLAYBOOK:weekly", "weekly"},
           {"/pb:a/b x", "/pb:a/b x", ""},
           {"plain text", "plain text", ""},
       }) {
    auto act = harness::parseActivation(c.text);
    EXPECT_EQ(act.promptText, c.wantPrompt) << c.text;
    EXPECT_EQ(act.playbookRef, c.wantPlaybook) << c.text;
    EXPECT_EQ(act.skillName, "") << c.text;
  }
  // A skill prefix is tried only when no playbook prefix applies.
  struct SkillCase {
    std::string text, wantPrompt, wantSkill;
  };
  // A bare /name is still a skill activation, but the token /usr/bin, which holds a second slash,
  // is not taken as one.
  for (const auto& c : std::vector<SkillCase>{
           {"/poet write about rain", "write about rain", "poet"},
           {"/poet", "/poet", "poet"},
           {"/usr/bin ls", "/usr/bin ls", ""},
       }) {
    auto act = harness::parseActivation(c.text);
    EXPECT_EQ(act.promptText, c.wantPrompt) << c.text;
    EXPECT_EQ(act.skillName, c.wantSkill) << c.text;
    EXPECT_EQ(act.playbookRef, "") << c.text;
  }
}

class ComposeTest : public HarnessTest {
 protected:
  // Reads the system prompt of the newest request the scripted provider received, so it reflects
  // the most recent turn.
  std::string LastSystemPrompt() { return provider->Requests().back().context.SystemPrompt; }
};

TEST_F(ComposeTest, FragmentsInOrderWithNothingButTheSkillsCatalogue) {
  provider->Add(TextReply("hi"));
  RunPrompt("hello");
  // A store opened on the same data folder yields the catalogue that the harness should have
  // appended as the fourth fragment.
  auto skillStore = skills::Store::Open(dir.Path() + "/data");
  ASSERT_TRUE(skillStore.ok());
  auto catalog = (*skillStore)->PromptBlock();
  ASSERT_TRUE(catalog.ok());
  std::string want = harness::joinPromptFragments(
      {config::ActiveModelPromptPrefix("gpt-4o"), config::BuildSystemPrompt({true, false}),
       config::RuntimeEnvironmentBlock({"linux", Workspace(), false, "", 100}), *catalog});
  EXPECT_EQ(LastSystemPrompt(), want);

  // With every skill switched off, the catalogue is gone and only the three fixed parts remain;
  // the skills paragraph stays, since the store exists.
  auto list = (*skillStore)->List();
  ASSERT_TRUE(list.ok());
  for (const auto& sk : *list) ASSERT_FALSE((*skillStore)->SetEnabled(sk.Name, false));
  Open();
  provider->Add(TextReply("hi"));
  RunPrompt("hello again");
  EXPECT_EQ(LastSystemPrompt(),
            config::ActiveModelPromptPrefix("gpt-4o") + "\n\n" +
                config::BuildSystemPrompt({true, false}) + "\n\n" +
                config::RuntimeEnvironmentBlock({"linux", Workspace(), false, "", 100}));
}

class SkillTest : public ComposeTest {
 protected:
  // Writes front matter with the name, a description and, only when allowed is non-empty, an
  // allowed-tools line. The body follows, and tests later search for its text in the system
  // prompt.
  void Skill(const std::string& name, const std::string& allowed) {
    std::string folder = dir.Path() + "/data/skills/custom/" + name;
    std::filesystem::create_directories(folder);
    std::ofstream(folder + "/SKILL.md")
        << "---\nname: " << name << "\ndescription: Writes " << name << " things.\n"
        << (allowed.empty() ? "" : "allowed-tools: " + allowed + "\n") << "---\n"
        << "Always answer in haiku.\n";
  }
  std::vector<std::string> OfferedTools() {
    std::vector<std::string> out;
    auto requests = provider->Requests();
    for (const auto& t : requests.back().context.Tools) out.push_back(t.Name);
    return out;
  }
};

TEST_F(SkillTest, SlashActivationAddsTheSkillAndNarrowsTheTools) {
  Skill("poet", "[read, grep]");
  provider->Add(TextReply("ok"));
  RunPrompt("/poet write about rain");
  EXPECT_NE(LastSystemPrompt().find("Always answer in haiku."), std::string::npos);
  // Only the whitelisted tools are offered, in the skill's order, and the stored user message
  // loses its /poet prefix.
  EXPECT_EQ(OfferedTools(), (std::vector<std::string>{"read", "grep"}));
  EXPECT_EQ(Stored(BoundSession())[0].Content, "write about rain");

  // The narrowing lasts one turn.
  provider->Add(TextReply("ok"));
  RunPrompt("and now plainly");
  // More than two tools means the full set is back.
  EXPECT_GT(OfferedTools().size(), 2u);
  EXPECT_EQ(LastSystemPrompt().find("Always answer in haiku."), std::string::npos);
}

TEST_F(SkillTest, UnknownAllowedToolsKeepTheFullSetWithANote) {
  Skill("dreamer", "[teleport, levitate]");
  provider->Add(TextReply("ok"));
  RunPrompt("/dreamer go");
  // Neither listed tool exists, so nothing is narrowed and a whitelist section explains why; the
  // reason inside the parentheses is not checked.
  EXPECT_GT(OfferedTools().size(), 2u);
  std::string prompt = LastSystemPrompt();
  EXPECT_NE(prompt.find("## Skill tool whitelist\nSkill \"dreamer\" allowed-tools could not be "
                        "applied ("),
            std::string::npos)
      << prompt;
  EXPECT_NE(prompt.find("); using the full tool set for this turn."), std::string::npos);
}

TEST_F(SkillTest, ActivatingAMissingSkillFailsBeforeAnyRequest) {
  ErrorSink errs;
  // The missing skill is reported once with the skills code, and the provider is never called, yet
  // the user message is already stored.
  RunPrompt("/nosuchskill do it", &errs);
  ASSERT_EQ(errs.Errors().size(), 1u);
  EXPECT_EQ(harness::ErrorCode(errs.Errors()[0]), "skills");
  EXPECT_EQ(errs.Errors()[0].Message().rfind("activate skill failed: ", 0), 0u);
  EXPECT_EQ(provider->Calls(), 0u);
  EXPECT_EQ(Roles(Stored(BoundSession())), (std::vector<std::string>{"user"}));
}

TEST_F(ComposeTest, WorkspaceInstructionsFollowTheRuntimeBlockEveryTurn) {
  provider->Add(TextReply("one")).Add(TextReply("two"));
  RunPrompt("first");
  EXPECT_EQ(LastSystemPrompt().find("Prefer tabs in this project."), std::string::npos);
  // Read afresh for every turn: a file written between turns counts at the next one.
  std::ofstream(Workspace() + "/AGENTS.md") << "Prefer tabs in this project.";
  RunPrompt("second");
  std::string prompt = LastSystemPrompt();
  auto runtime = prompt.find("Runtime environment:");
  auto rule = prompt.find("Prefer tabs in this project.");
  ASSERT_NE(runtime, std::string::npos);
  ASSERT_NE(rule, std::string::npos);
  // The instructions must follow the runtime environment block in the joined prompt.
  EXPECT_LT(runtime, rule);
}

TEST_F(ComposeTest, LongHistoryIsCompactedForTheTurnButNotInTheStore) {
  // 8192 tokens of window: a budget of 19660 bytes, which three 12000-byte answers exceed.
  Open([](config::Config& c) { c.LLM.Model = "text-only"; });
  const std::string big(12000, 'x');
  for (int i = 0; i < 3; i++) provider->Add(TextReply(big));
  // Before the third request the store holds user, assistant, user, assistant, user: five
  // messages.
  for (auto text : {"first ask", "second ask", "third ask"}) RunPrompt(text);

  auto compacted = rec->Payloads<types::CompactedPayload>("compacted");
  ASSERT_FALSE(compacted.empty());
  const auto& c = compacted.back();
  EXPECT_EQ(c.Dropped + c.Kept, 5) << "every stored message before the third turn's request";
  // The newest three are kept and the other two are folded into the summary.
  EXPECT_EQ(c.Kept, 3);
  EXPECT_LE(base::CountRunes(c.Summary), 41u);
  EXPECT_EQ(c.Summary.back(), '?');
  auto types = rec->Types();
  auto at = std::find(types.begin(), types.end(), "compacted");
  ASSERT_NE(at, types.end());
  EXPECT_EQ(*(at - 1), "message_end") << "after the user message, before the model is asked";

  std::string prompt = LastSystemPrompt();
  auto pos = prompt.find("## Compacted history\n(compacted history) Earlier in this conversation");
  ASSERT_NE(pos, std::string::npos) << prompt;
  // The compacted section quotes the first prompt as the original ask.
  EXPECT_NE(prompt.find("- Original ask: first ask"), std::string::npos);
  // The request carries only the three kept messages, while the store keeps all six from the three
  // turns.
  EXPECT_EQ(provider->Requests().back().context.Messages.size(), 3u);
  EXPECT_EQ(Stored(BoundSession()).size(), 6u);
}

class PlaybookTest : public HarnessTest {
 protected:
  // Opens a memory store beside the session data and creates one playbook, keeping its ID for /pb:
  // activations and for reading the body back.
  void SetUp() override {
    HarnessTest::SetUp();
    auto mem = memory::Store::Open(dir.Path() + "/data/memory");
    ASSERT_TRUE(mem.ok()) << mem.error().Message();
    memory = *mem;
    auto p = memory->UpsertPlaybook("Weekly report", "report sent to the team",
                                    "1. gather numbers\n2. send", "");
    ASSERT_TRUE(p.ok()) << p.error().Message();
    playbookID = p->ID;
  }
  // Returns an empty string, and fails the test, when the playbook cannot be read.
  std::string Body() {
    auto p = memory->GetPlaybook(playbookID);
    EXPECT_TRUE(p.ok());
    return p.ok() ? p->Body : "";
  }
  std::shared_ptr<memory::Store> memory;
  std::string playbookID;
};

TEST_F(PlaybookTest, ForcedPlaybookIsActiveAndItsSuccessRecorded) {
  provider->Add(TextReply("Report sent to all five people."));
  const std::string text = "/pb:" + playbookID;
  RunPrompt(text);
  auto stored = Stored(BoundSession());
  ASSERT_FALSE(stored.empty());
  EXPECT_EQ(stored[0].Content, text) << "an activation alone is kept as typed";
  std::string prompt = provider->Requests().back().context.SystemPrompt;
  EXPECT_NE(prompt.find("### Active playbook: Weekly report"), std::string::npos) << prompt;
  // A successful turn appends the assistant's reply to the playbook body.
  EXPECT_NE(Body().find("Report sent to all five people."), std::string::npos) << Body();
}

TEST_F(PlaybookTest, ATurnThatFailsRecordsNothing) {
  // The single scripted reply asks for a tool, so the turn would need another model call, which
  // the one-turn limit refuses.
  Open([](config::Config& c) { c.Agent.MaxTurns = 1; });
  std::ofstream(Workspace() + "/n.txt") << "numbers";
  provider->Add(ToolCallReply({{"c1", "read", R"({"path":"n.txt"})"}}, "Reading the numbers."));
  ErrorSink errs;
  RunPrompt("/pb:" + playbookID + " send the weekly report", &errs);
  ASSERT_EQ(errs.Errors().size(), 1u);
  EXPECT_EQ(errs.Errors()[0].Message(), "agent turn failed: max turns (1) exceeded");
  // The failed turn adds nothing to the playbook body, while the stored prompt has its /pb: prefix
  // removed.
  EXPECT_EQ(Body().find("Reading the numbers."), std::string::npos);
  EXPECT_EQ(Stored(BoundSession())[0].Content, "send the weekly report");
}

}  // namespace
}  // namespace harness_test
