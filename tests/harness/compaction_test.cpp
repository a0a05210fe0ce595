/*
 * Tests history compaction. It covers size estimates for messages, a budget derived from the
 * model's context window, and compactMessages, which keeps the newest whole exchanges that fit and
 * replaces older ones with a rollup text. It also tests the helpers that build that rollup:
 * rollupDropped, toolArgPath, pluralize and uniqueNames. Small builders make histories: exchange
 * is one user question plus one assistant answer of chosen length, and concat joins such pieces in
 * order.
 */
#include "harness/compaction.h"

#include <gtest/gtest.h>

#include "base/text.h"

namespace harness {
namespace {

types::Message msg(std::string role, std::string content, std::vector<types::ToolCall> calls = {}) {
  types::Message m;
  m.Role = std::move(role);
  m.Content = std::move(content);
  m.ToolCalls = std::move(calls);
  return m;
}
types::Message user(std::string content) { return msg("user", std::move(content)); }
types::Message assistant(std::string content, std::vector<types::ToolCall> calls = {}) {
  return msg("assistant", std::move(content), std::move(calls));
}
types::Message tool(std::string content) { return msg("tool", std::move(content)); }
// Every built call has the ID "id"; only name and arguments matter here.
types::ToolCall call(std::string name, std::string args) { return {"id", name, args}; }

// An exchange of about `size` bytes of estimate: a question and its answer.
std::vector<types::Message> exchange(const std::string& ask, size_t size) {
  // Its history estimate is ask length + size + 80, since each message adds 40 (see Estimates).
  // For example, exchange("first", 100) = 5 + 40 + 100 + 40 = 185.
  return {user(ask), assistant(std::string(size, 'x'))};
}

std::vector<types::Message> concat(std::initializer_list<std::vector<types::Message>> parts) {
  std::vector<types::Message> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(Compaction, Estimates) {
  types::Message m = assistant("hello", {call("read", R"({"path":"a"})"), call("ls", "")});
  m.ReasoningContent = "hmm";
  // Content 5 + reasoning 3, then per call: name bytes + argument bytes + 8. That gives "read" 4 +
  // 12 + 8 and "ls" 2 + 0 + 8.
  EXPECT_EQ(estimateMessageChars(m), 5 + 3 + (4 + 12 + 8) + (2 + 0 + 8));
  // An image weighs a fixed estimate, whatever its encoded size or whether it is a link.
  types::Message pictures = user("see");
  pictures.Images.push_back({"image/png", std::string(1000, 'A'), "", ""});
  pictures.Images.push_back({"", "", "https://example.invalid/a.png", ""});
  // The 1000-byte inline image and the linked image each count as kImageEstimateChars.
  EXPECT_EQ(estimateMessageChars(pictures), 3 + 2 * kImageEstimateChars);
  // "é" is two bytes in UTF-8.
  EXPECT_EQ(estimateMessageChars(user("é")), 2);  // bytes, not characters
  // The history estimate adds 40 per message on top of the message estimates.
  EXPECT_EQ(estimateHistoryChars({m, user("ab")}), estimateMessageChars(m) + 40 + 2 + 40);
  EXPECT_EQ(estimateHistoryChars({}), 0);
}

// The expected values fit window × 2.4 rounded down with a floor of 2000. For example, 8192 gives
// 19660, 833 gives 2000 and 834 gives 2001. A window of zero or below uses the 307200 default.
TEST(Compaction, Budget) {
  for (const auto& [window, want] : std::vector<std::pair<int64_t, int64_t>>{{0, 307200},
                                                                             {-5, 307200},
                                                                             {8192, 19660},
                                                                             {500, 2000},
                                                                             {833, 2000},
                                                                             {834, 2001},
                                                                             {200000, 480000}}) {
    EXPECT_EQ(compactionBudget(window), want) << window;
  }
}

TEST(Compaction, BudgetEdgeIsExact) {
  // Window 500: budget 2000. Two exchanges; the first one is dropped once the total passes it.
  auto history = concat({exchange("first", 100), exchange("second", 0)});
  // Before padding: (5+40) + (100+40) + (6+40) + (0+40) = 271, so the padding is 1729 characters.
  const int64_t total = estimateHistoryChars(history);
  const int64_t pad = 2000 - total;
  history.back().Content = std::string(static_cast<size_t>(pad), 'y');
  ASSERT_EQ(estimateHistoryChars(history), 2000);
  // At exactly the budget nothing is dropped; one more character drops the first exchange.
  auto same = compactMessages(history, 500);
  EXPECT_EQ(same.Rollup, "");
  EXPECT_EQ(same.Kept, history);

  history.back().Content.push_back('y');
  auto cut = compactMessages(history, 500);
  EXPECT_NE(cut.Rollup, "");
  ASSERT_EQ(cut.Kept.size(), 2u);
  EXPECT_EQ(cut.Kept[0].Content, "second");
}

TEST(Compaction, KeepsTheLastTwoExchangesWhenTheyFit) {
  auto history = concat({exchange("one", 1500), exchange("two", 600), exchange("three", 600)});
  // Estimates: one = 1583, two = 683, three = 685, for 2951 in all. The last two sum to 1368,
  // which fits in 2000.
  ASSERT_GT(estimateHistoryChars(history), 2000);
  auto r = compactMessages(history, 500);
  ASSERT_EQ(r.Kept.size(), 4u);
  EXPECT_EQ(r.Kept[0].Content, "two");
  EXPECT_EQ(r.Kept[2].Content, "three");
  EXPECT_TRUE(
      r.Rollup.starts_with("(compacted history) Earlier in this conversation, before the "
                           "messages below, the user asked question and work progressed"))
      << r.Rollup;
  // A single dropped question gives the singular wording "asked question".
  EXPECT_NE(r.Rollup.find("\n- Original ask: one"), std::string::npos);
}

TEST(Compaction, KeepsOnlyTheNewestExchangeWhenTwoDoNotFit) {
  auto history = concat({exchange("one", 500), exchange("two", 1500), exchange("three", 1000)});
  // Estimates: one = 583, two = 1583, three = 1045. The last two sum to 2628 > 2000, so only
  // "three" stays, and the two dropped questions give the plural.
  auto r = compactMessages(history, 500);
  ASSERT_EQ(r.Kept.size(), 2u);
  EXPECT_EQ(r.Kept[0].Content, "three");
  EXPECT_NE(r.Rollup.find("the user asked questions and work progressed"), std::string::npos);
  EXPECT_NE(r.Rollup.find("Original ask: one"), std::string::npos);
}

TEST(Compaction, ImageHeavyHistoryCompacts) {
  // Short questions with two screenshots each: as text they are nothing, but three such
  // exchanges are well past what a window of 8192 tokens holds.
  std::vector<types::Message> history;
  for (const char* ask : {"first", "second", "third"}) {
    types::Message q = user(ask);
    q.Images.assign(2, types::ImageAttachment{"image/png", std::string(64, 'A'), "", ""});
    history.push_back(q);
    history.push_back(assistant("seen"));
  }
  // The budget for 8192 is 19660. The kept exchange keeps its images along with its text.
  auto r = compactMessages(history, 8192);
  EXPECT_TRUE(r.Rollup.starts_with("(compacted history) ")) << r.Rollup;
  ASSERT_EQ(r.Kept.size(), 2u);
  EXPECT_EQ(r.Kept[0].Content, "third");
  EXPECT_EQ(r.Kept[0].Images.size(), 2u);
}

TEST(Compaction, NeverCutsIntoTheCurrentExchange) {
  // One question and a long tool session: too big, but nothing can be dropped.
  std::vector<types::Message> history = {user("do it")};
  for (int i = 0; i < 50; i++) {
    history.push_back(assistant("", {call("bash", R"({"command":"make"})")}));
    history.push_back(tool(std::string(500, 'o')));
  }
  // Everything from the last user message on is the current exchange and is never cut, even when
  // far over budget.
  auto r = compactMessages(history, 500);
  EXPECT_EQ(r.Rollup, "");
  EXPECT_EQ(r.Kept.size(), history.size());

  // Same when tool output precedes the only question, and for a single huge message.
  std::vector<types::Message> toolsFirst = {assistant(std::string(5000, 'x')), user("q")};
  // Messages before the only question can still be dropped, leaving the question alone.
  EXPECT_EQ(compactMessages(toolsFirst, 500).Kept.size(), 1u);  // the assistant text is dropped
  EXPECT_EQ(compactMessages({user(std::string(9000, 'x'))}, 500).Rollup, "");
  // Empty history gives empty output.
  EXPECT_TRUE(compactMessages({}, 500).Kept.empty());
  // With no user message there is no exchange boundary, so both messages stay.
  std::vector<types::Message> noUser = {assistant(std::string(5000, 'x')), tool("t")};
  EXPECT_EQ(compactMessages(noUser, 500).Kept.size(), 2u);
}

TEST(Compaction, DroppedPartWithoutAQuestion) {
  std::vector<types::Message> history = {assistant("Done: built it.", {call("bash", "{}")}),
                                         tool(std::string(3000, 'o')), user("next")};
  auto r = compactMessages(history, 500);
  ASSERT_EQ(r.Kept.size(), 1u);
  // With no dropped user message the rollup says "some exchanges happened" and has no "Original
  // ask" line. It still lists the tools used and the last outcome.
  EXPECT_EQ(r.Rollup,
            "(compacted history) Earlier in this conversation, before the messages below, some "
            "exchanges happened and were compacted to save context.\n- Tools used: bash\n- Last "
            "outcome before compaction: Done: built it.");
}

TEST(RollupDropped, WholeText) {
  EXPECT_EQ(rollupDropped({}), "");
  std::vector<types::Message> dropped = {
      user("   "),
      user("  Fix the build  "),
      assistant("Looking.", {call(" read ", R"({"path": "src/a.cpp"})"),
                             call("grep", R"({"pattern":"x","path":"src"})")}),
      tool("result"),
      assistant("  ", {call("read", R"({"path":"src/a.cpp"})"), call("edit", R"({"path":7})")}),
      assistant("Fixed the include.", {}),
      user("thanks"),
  };
  // The blank user message is skipped and the first non-blank one is trimmed. Tool names are
  // trimmed and deduplicated in first-use order. Paths come from each "path" argument, and the
  // numeric 7 is ignored. The last outcome is the newest non-blank assistant text.
  EXPECT_EQ(rollupDropped(dropped),
            "(compacted history) Earlier in this conversation, before the messages below, the "
            "user asked questions and work progressed; older details were compacted to save "
            "context.\n- Original ask: Fix the build\n- Tools used: read, grep, edit\n- Paths "
            "touched: src/a.cpp, src\n- Last outcome before compaction: Fixed the include.");
}

TEST(RollupDropped, Limits) {
  std::vector<types::ToolCall> calls;
  for (int i = 1; i <= 9; i++) {
    calls.push_back(call("tool" + std::to_string(i), R"({"path":"p)" + std::to_string(i) + "\"}"));
  }
  calls.push_back(call("tool1", "{}"));
  std::vector<types::Message> dropped = {user(std::string(241, 'q')), assistant("", calls),
                                         assistant(std::string(300, 'o'))};
  const std::string r = rollupDropped(dropped);
  // Of the 9 distinct tool names only the first 8 are listed, and the repeated tool1 is not
  // counted twice. Paths stop at 6.
  EXPECT_NE(r.find("Tools used: tool1, tool2, tool3, tool4, tool5, tool6, tool7, tool8\n"),
            std::string::npos)
      << r;
  EXPECT_NE(r.find("Paths touched: p1, p2, p3, p4, p5, p6\n"), std::string::npos);
  // The 241-character ask is cut to 240 plus "…"; the 300-character outcome is cut to 280 plus
  // "…".
  EXPECT_NE(r.find("Original ask: " + std::string(240, 'q') + "…\n"), std::string::npos);
  EXPECT_TRUE(r.ends_with("compaction: " + std::string(280, 'o') + "…"));

  // The whole text stops at 1600 characters after its prefix (tool names have no limit of their
  // own).
  std::vector<types::ToolCall> longNames;
  for (int i = 0; i < 8; i++) longNames.push_back(call(std::string(250, char('a' + i)), "{}"));
  // Eight 250-character names make a body past the cap. CountRunes is used because "…" is several
  // bytes but one character, so 1600 + 1 = 1601.
  const std::string cut = rollupDropped({user("q"), assistant("", longNames)});
  ASSERT_TRUE(cut.starts_with("(compacted history) Earlier"));
  const std::string body = cut.substr(std::string("(compacted history) ").size());
  EXPECT_EQ(base::CountRunes(body), 1601u);
  EXPECT_TRUE(body.ends_with("…"));
}

TEST(ToolArgPath, Cases) {
  for (const auto& [args, want] : std::vector<std::pair<std::string, std::string>>{
           {R"({"path":"src/main.cpp"})", "src/main.cpp"},
           {R"(  {"pattern":"x", "path" :  "a b"} )", "a b"},
           {R"({"path":"C:\\dir\\f.txt"})", R"(C:\\dir\\f.txt)"},  // escapes are not read
           {R"({"path":7})", ""},
           {R"({"path":""})", ""},
           {R"({"path":"unterminated)", ""},
           {R"({"path"})", ""},
           {R"({"file_path":"x"})", ""},
           {R"({"paths":["a"]})", ""},
           {"", ""},
           {"not json at all", ""},
           {R"({"path":")" + std::string(81, 'p') + "\"}", std::string(80, 'p') + "…"},
           {R"({"path":")" + std::string(80, 'p') + "\"}", std::string(80, 'p')},
       }) {
    // Only a string value of the "path" key counts, with escapes copied as written. A missing key,
    // a non-string, an empty or unterminated value, or text that is not JSON gives "". More than
    // 80 characters are cut to 80 plus "…".
    EXPECT_EQ(toolArgPath(args), want) << args;
  }
}

TEST(Compaction, Helpers) {
  // Only a count of 1 takes the singular; 0 and 2 take the plural.
  EXPECT_EQ(pluralize(1, "question", "questions"), "question");
  EXPECT_EQ(pluralize(0, "question", "questions"), "questions");
  EXPECT_EQ(pluralize(2, "question", "questions"), "questions");
  std::vector<std::string> names;
  // Empty names and repeats are skipped, and once 3 names are held "d" is ignored.
  for (const char* n : {"a", "", "b", "a", "c", "d"}) uniqueNames(names, n, 3);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c"}));
}

}  // namespace
}  // namespace harness
