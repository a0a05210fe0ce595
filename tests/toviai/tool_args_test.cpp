/*
 * Tests the helpers that turn streamed tool-call argument text into JSON: strict parsing,
 * finalizing text that may be cut off, peeking at one string field in raw text, and spotting the
 * marker that finalizing leaves on incomplete calls. The last test ties them together: the output
 * of FinalizeToolCallArguments for a truncated call is what IncompleteToolArgs flags.
 */
#include "toviai/tool_args.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace toviai {
namespace {

using base::Json;

TEST(ParseToolArgumentsJSON, Cases) {
  struct Case {
    std::string text;
    std::string wantDump;  // empty: an error is expected
  };
  // Empty, blank and null text count as an empty object. Anything that is not a single object, or
  // that has trailing text, is an error.
  for (const auto& c : std::vector<Case>{
           {"", "{}"},
           {" \n\t", "{}"},
           {"null", "{}"},
           {R"({"a":1,"b":"x","c":[true,null,{"d":2.5}]})",
            R"({"a":1,"b":"x","c":[true,null,{"d":2.5}]})"},
           {"[1,2]", ""},
           {R"("text")", ""},
           {R"({"a":)", ""},
           {R"({"a":1} trailing)", ""},
       }) {
    auto got = ParseToolArgumentsJSON(c.text);
    if (c.wantDump.empty()) {
      EXPECT_FALSE(got.ok()) << c.text;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().Message();
    EXPECT_EQ(base::Dump(got->get()), c.wantDump) << c.text;
  }
}

TEST(ParseToolArgumentsJSON, NumbersAreFloatingPoint) {
  // Every number becomes a double, including the unsigned 64-bit maximum and numbers nested in
  // arrays and objects.
  auto got = ParseToolArgumentsJSON(R"({"n":3,"big":18446744073709551615,"list":[-1,{"m":7}]})");
  ASSERT_TRUE(got.ok());
  const Json& v = got->get();
  EXPECT_TRUE(v["n"].is_number_float());
  EXPECT_EQ(v["n"].get<double>(), 3.0);
  EXPECT_TRUE(v["big"].is_number_float());
  EXPECT_TRUE(v["list"][0].is_number_float());
  EXPECT_TRUE(v["list"][1]["m"].is_number_float());
}

TEST(ParseToolArgumentsJSON, InvalidUTF8IsReplacedNotRejected) {
  // The literal is split so the \xff escape does not run into the following b. That invalid byte
  // becomes the UTF-8 replacement character EF BF BD.
  auto got = ParseToolArgumentsJSON(
      "{\"path\":\"a\xff"
      "b\"}");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->get()["path"].get<std::string>(),
            "a\xEF\xBF\xBD"
            "b");
}

TEST(FinalizeToolCallArguments, Cases) {
  struct Case {
    std::string name, text, want;
  };
  // Valid text is parsed and dumped with keys sorted. Anything else becomes an object with the
  // incomplete marker, plus the path only when its string value is complete.
  for (const auto& c : std::vector<Case>{
           {"valid", R"({"path":"a.txt","n":2})", R"({"n":2,"path":"a.txt"})"},
           {"complete path, truncated rest", R"({"path":"src/a.txt","content":"hello wor)",
            R"({"__tvk_incomplete_args":true,"path":"src/a.txt"})"},
           {"escaped quote in path", R"({"content":"x","path":"a\"b.txt","more":)",
            R"({"__tvk_incomplete_args":true,"path":"a\"b.txt"})"},
           {"path itself cut off", R"({"path":"src/a.t)", R"({"__tvk_incomplete_args":true})"},
           {"no path", R"({"command":"ls -)", R"({"__tvk_incomplete_args":true})"},
           {"path not a string", R"({"path":12,"x":)", R"({"__tvk_incomplete_args":true})"},
           {"an array", "[1]", R"({"__tvk_incomplete_args":true})"},
       }) {
    EXPECT_EQ(base::Dump(FinalizeToolCallArguments(c.text).get()), c.want) << c.name;
  }
}

TEST(PeekJSONStringField, Cases) {
  struct Case {
    std::string text, field, want;
  };
  // Only an exact key match counts, so file_path is passed over. A backslash is dropped and the
  // next character kept. An unterminated value, a trailing backslash or a non-string value gives
  // an empty result. An invalid byte is replaced, and multibyte UTF-8 is kept.
  for (const auto& c : std::vector<Case>{
           {R"({"path" :	
 "a b"})",
            "path", "a b"},
           {R"({"path":"x\ny"})", "path", "xny"},  // no escape decoding: the backslash is dropped
           {R"({"path":"a\\b"})", "path", R"(a\b)"},
           {R"({"file_path":"x","path":"y"})", "path", "y"},
           {R"({"other":"x"})", "path", ""},
           {R"({"path": null})", "path", ""},
           {R"({"path":"unterminated)", "path", ""},
           {R"({"path":"ends in backslash\)", "path", ""},
           {"{\"path\":\"a\xff\"}", "path", "a\xEF\xBF\xBD"},
           {R"({"path":"日本.txt"})", "path", "日本.txt"},
       }) {
    EXPECT_EQ(peekJSONStringField(c.text, c.field), c.want) << c.text;
  }
}

TEST(IncompleteToolArgs, Cases) {
  const std::string msg =
      "tool arguments incomplete/truncated (often oversized write content or max_tokens). Prefer "
      "edit for partial changes; for new files write a small stub then expand with edit, or split "
      "into smaller writes.";
  struct Case {
    std::string text;
    std::string wantMsg;
    bool wantFlag;
  };
  // The flag needs boolean true. The message gains (path=...) only for a non-empty string path.
  // Text that does not parse as an object gives no flag and an empty message.
  for (const auto& c : std::vector<Case>{
           {R"({"__tvk_incomplete_args":true,"path":"a.txt"})", msg + " (path=a.txt)", true},
           {R"({"__tvk_incomplete_args":true})", msg, true},
           {R"({"__tvk_incomplete_args":true,"path":""})", msg, true},
           {R"({"__tvk_incomplete_args":true,"path":3})", msg, true},
           {R"({"__tvk_incomplete_args":"true"})", "", false},
           {R"({"__tvk_incomplete_args":false})", "", false},
           {R"({"path":"a.txt"})", "", false},
           {R"({"path":"a.txt)", "", false},
           {"", "", false},
       }) {
    auto [gotMsg, gotFlag] = IncompleteToolArgs(c.text);
    EXPECT_EQ(gotFlag, c.wantFlag) << c.text;
    EXPECT_EQ(gotMsg, c.wantMsg) << c.text;
  }
}

// What the wire stores for a cut-off call is what the agent loop later refuses.
TEST(IncompleteToolArgs, FlagsWhatFinalizeProduced) {
  // The path string is complete but the content is cut off, so the finalized object keeps the path
  // and the marker.
  auto stored =
      base::Dump(FinalizeToolCallArguments(R"({"path":"notes.md","content":"# Ti)").get());
  auto [msg, flagged] = IncompleteToolArgs(stored);
  EXPECT_TRUE(flagged);
  EXPECT_NE(msg.find("(path=notes.md)"), std::string::npos);
}

}  // namespace
}  // namespace toviai
