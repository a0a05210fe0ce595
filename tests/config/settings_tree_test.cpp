/*
 * Checks SettingsTree, a YAML settings map read through dotted keys whose parts match in any
 * letter case, together with its typed readers and FormatDouble. Parse rejects input that is not a
 * mapping of plain keys, and input that nests or expands too far. Find returns null for absent and
 * YAML-null values. Set creates or replaces maps along a path. Emit writes YAML that Parse reads
 * back to the same texts. The typed readers convert a value to int, double, bool, text or text
 * list and report failures as "<key>: expected ...".
 */
#include "config/settings_tree.h"

#include <gtest/gtest.h>

namespace config {
namespace {

TEST(SettingsTree, KeysAreReadRegardlessOfCase) {
  // Both flow and block mappings appear, and "LLM" and "llm" are two top-level keys for the same
  // section.
  auto t = SettingsTree::Parse(R"(
LLM:
  Model: gpt-x
  PROFILES:
    OpenAI: {Base_URL: "https://a.test"}
llm:
  temperature: 0.2
Agent: {Max_Turns: 7}
)");
  ASSERT_TRUE(t.ok()) << t.error().Message();
  // Every key part is matched regardless of case, so "llm.profiles.openai.base_url" reaches
  // PROFILES, then OpenAI, then Base_URL.
  EXPECT_EQ(t->Find("llm.model")->text, "gpt-x");
  EXPECT_EQ(t->Find("LLM.Model")->text, "gpt-x");
  // Two spellings of one section are merged, not one lost.
  EXPECT_EQ(t->Find("llm.temperature")->text, "0.2");
  EXPECT_EQ(t->Find("llm.profiles.openai.base_url")->text, "https://a.test");
  EXPECT_EQ(t->Find("agent.max_turns")->text, "7");
  EXPECT_EQ(t->Find("agent.missing"), nullptr);
  // Walking past a scalar gives nullptr rather than an error.
  EXPECT_EQ(t->Find("llm.model.deeper"), nullptr);
  // Leaf keys are lower-case dotted paths in document order; the second llm section's key follows
  // the first section's keys.
  EXPECT_EQ(t->LeafKeys(), (std::vector<std::string>{"llm.model", "llm.profiles.openai.base_url",
                                                     "llm.temperature", "agent.max_turns"}));
}

TEST(SettingsTree, NullIsAbsent) {
  // "~", an empty value and "null" are all YAML null and read as absent, while the quoted 'null'
  // is a text.
  auto t = SettingsTree::Parse("a: ~\nb:\nc: null\nd: 'null'\n");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->Find("a"), nullptr);
  EXPECT_EQ(t->Find("b"), nullptr);
  EXPECT_EQ(t->Find("c"), nullptr);
  EXPECT_EQ(t->Find("d")->text, "null");
  // Empty input and a file holding only a comment parse to an empty tree rather than failing.
  EXPECT_TRUE(SettingsTree::Parse("").ok());
  EXPECT_TRUE(SettingsTree::Parse("# only a comment\n").ok());
}

TEST(SettingsTree, RejectsWhatIsNoSettingsFile) {
  // deep nests 100 flow lists and veryDeep nests 5000; both must be refused.
  std::string deep = "a: " + std::string(100, '[') + std::string(100, ']') + "\n";
  // Each anchor from b to h holds ten aliases of the one before it, so expanding h would give 10^8
  // copies of x (10 at a, times 10 for each of seven more levels).
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'h'; c++) {
    bomb += std::string(1, c) + ": &" + c + " [";
    for (int i = 0; i < 10; i++) bomb += std::string(i ? ", *" : "*") + char(c - 1);
    bomb += "]\n";
  }
  std::string veryDeep = "a: " + std::string(5000, '[') + std::string(5000, ']') + "\n";
  for (const auto& [name, text] : std::vector<std::pair<std::string, std::string>>{
           {"syntax", "llm:\n  model: [unclosed\n"},
           {"tab indentation", "llm:\n\tmodel: x\n"},
           {"top-level list", "- a\n- b\n"},
           {"top-level text", "just text\n"},
           {"complex key", "? [a, b]\n: c\n"},
           {"nested too deep", deep},
           {"nested far too deep", veryDeep},
           {"alias bomb", bomb},
       }) {
    auto t = SettingsTree::Parse(text);
    EXPECT_FALSE(t.ok()) << name;
  }
}

TEST(SettingsTree, TypedReads) {
  // Plain holds a scalar as it would come from a file; its text is emitted unquoted, as the number
  // check in the round-trip test shows.
  auto scalar = [](std::string s) { return SettingsValue::Plain(std::move(s)); };
  EXPECT_EQ(*ReadInt(scalar("75"), "k"), 75);
  EXPECT_EQ(*ReadInt(scalar("-3"), "k"), -3);
  // A leading plus sign is accepted for whole numbers.
  EXPECT_EQ(*ReadInt(scalar("+4"), "k"), 4);
  EXPECT_DOUBLE_EQ(*ReadDouble(scalar("0.7"), "k"), 0.7);
  EXPECT_DOUBLE_EQ(*ReadDouble(scalar("1"), "k"), 1.0);
  EXPECT_DOUBLE_EQ(*ReadDouble(scalar("1e-1"), "k"), 0.1);
  // Accepted spellings are true, True, TRUE, 1 and t, and their false counterparts; yes and on are
  // rejected below.
  for (const auto& [text, want] : std::vector<std::pair<std::string, bool>>{{"true", true},
                                                                            {"True", true},
                                                                            {"TRUE", true},
                                                                            {"1", true},
                                                                            {"t", true},
                                                                            {"false", false},
                                                                            {"False", false},
                                                                            {"0", false},
                                                                            {"f", false}}) {
    EXPECT_EQ(*ReadBool(scalar(text), "k"), want) << text;
  }
  EXPECT_EQ(*ReadText(scalar("123"), "k"), "123");
  // A single scalar reads as a one-item list.
  EXPECT_EQ(*ReadTextList(scalar("/one"), "k"), std::vector<std::string>{"/one"});

  SettingsValue list = SettingsValue::List({scalar("a"), SettingsValue(), scalar("b")});
  // A null entry inside a list is dropped rather than read as an empty text.
  EXPECT_EQ(*ReadTextList(list, "k"), (std::vector<std::string>{"a", "b"}));

  SettingsValue map = SettingsValue::Map();
  SettingsValue listOfMaps = SettingsValue::List({SettingsValue::Map()});
  // Each error's message starts with the key passed in. Overflow past the int range, fractions,
  // empty text, inf and nan are all rejected.
  for (const auto& [res, want] : std::vector<std::pair<base::Status, std::string>>{
           {ReadInt(scalar("abc"), "agent.max_turns").status(),
            "agent.max_turns: expected a whole number"},
           {ReadInt(scalar("7.5"), "k").status(), "k: expected a whole number"},
           {ReadInt(scalar("99999999999999999999"), "k").status(), "k: expected a whole number"},
           {ReadInt(scalar(""), "k").status(), "k: expected a whole number"},
           {ReadDouble(scalar("hot"), "k").status(), "k: expected a number"},
           {ReadDouble(scalar("inf"), "k").status(), "k: expected a number"},
           {ReadDouble(scalar("nan"), "k").status(), "k: expected a number"},
           {ReadBool(scalar("yes"), "k").status(), "k: expected true or false"},
           {ReadBool(scalar("on"), "k").status(), "k: expected true or false"},
           {ReadText(map, "llm.api_key").status(), "llm.api_key: expected a text"},
           {ReadText(list, "k").status(), "k: expected a text"},
           {ReadTextList(map, "k").status(), "k: expected a list of texts"},
           {ReadTextList(listOfMaps, "k").status(), "k: expected a list of texts"},
       }) {
    ASSERT_TRUE(res) << want;
    EXPECT_EQ(res->Message(), want);
  }
}

TEST(SettingsTree, WrittenTextsReadBackUnchanged) {
  // These texts look like YAML booleans, numbers, nulls, comments, indicators, quotes, block
  // markers, anchors, tags and escapes; each must come back as the same text after Emit and Parse.
  const std::vector<std::string> texts = {"",
                                          "true",
                                          "yes",
                                          "123",
                                          "0.7",
                                          "null",
                                          "~",
                                          "#ffffff",
                                          "a: b",
                                          "- x",
                                          "[x]",
                                          "{x}",
                                          "'quoted'",
                                          "\"double\"",
                                          "line\nbreak",
                                          "tab\there",
                                          " padded ",
                                          "中文 🔑",
                                          "rgba(0, 0, 0, 0.04)",
                                          "C:\\Users\\x",
                                          "%percent",
                                          "@at",
                                          "`tick`",
                                          "&anchor",
                                          "*alias",
                                          "!tag",
                                          "|",
                                          ">"};
  SettingsTree t;
  std::vector<SettingsValue> items;
  for (size_t i = 0; i < texts.size(); i++) {
    t.Set("section.k" + std::to_string(i), SettingsValue::Text(texts[i]));
    items.push_back(SettingsValue::Text(texts[i]));
  }
  t.Set("list", SettingsValue::List(items));
  t.Set("empty_list", SettingsValue::List({}));
  // FormatDouble output stored as Plain is emitted unquoted, which the "number: 0.7\n" check
  // confirms.
  t.Set("number", SettingsValue::Plain(FormatDouble(0.7)));
  // The vector form of Set takes key parts as given, so "my.provider" stays one part rather than
  // two.
  t.Set(std::vector<std::string>{"profiles", "my.provider", "base_url"},
        SettingsValue::Text("https://x.test"));
  auto yaml = t.Emit();
  ASSERT_TRUE(yaml.ok()) << yaml.error().Message();
  auto back = SettingsTree::Parse(*yaml);
  ASSERT_TRUE(back.ok()) << back.error().Message() << "\n" << *yaml;
  for (size_t i = 0; i < texts.size(); i++) {
    const SettingsValue* v = back->Find("section.k" + std::to_string(i));
    ASSERT_NE(v, nullptr) << i;
    EXPECT_EQ(v->text, texts[i]);
  }
  EXPECT_EQ(*ReadTextList(*back->Find("list"), "list"), texts);
  EXPECT_TRUE(ReadTextList(*back->Find("empty_list"), "l")->empty());
  EXPECT_NE(yaml->find("number: 0.7\n"), std::string::npos) << *yaml;
  // YAML text is UTF-8: a stray byte comes back as U+FFFD rather than breaking the file.
  SettingsTree odd;
  // "\xff" is not valid UTF-8; it reads back as the bytes EF BF BD, the replacement character.
  odd.Set("path", SettingsValue::Text("bad\xff name"));
  EXPECT_EQ(SettingsTree::Parse(*odd.Emit())->Find("path")->text, "bad\xef\xbf\xbd name");
  // A key part holding a dot stays one key.
  EXPECT_EQ(back->Find(std::vector<std::string>{"profiles", "my.provider", "base_url"})->text,
            "https://x.test");
}

TEST(SettingsTree, SetReplacesWhatWasNotAMap) {
  // Here "llm" holds a text, not a map.
  auto t = SettingsTree::Parse("llm: just text\n");
  ASSERT_TRUE(t.ok());
  // Set replaces the scalar with a map instead of failing.
  t->Set("llm.model", SettingsValue::Text("m"));
  EXPECT_EQ(t->Find("llm.model")->text, "m");
  // A different letter case writes to the same key, so only one leaf remains.
  t->Set("LLM.Model", SettingsValue::Text("n"));
  EXPECT_EQ(t->Find("llm.model")->text, "n");
  EXPECT_EQ(t->LeafKeys(), std::vector<std::string>{"llm.model"});
}

TEST(FormatDouble, ShortestRoundTrip) {
  // FormatDouble gives the shortest text that reads back to the same double: 0.1 + 0.2 needs 17
  // significant digits, whole values drop any fraction, and small values use an exponent such as
  // "1e-07".
  for (const auto& [d, want] :
       std::vector<std::pair<double, std::string>>{{0.7, "0.7"},
                                                   {1, "1"},
                                                   {0, "0"},
                                                   {0.1 + 0.2, "0.30000000000000004"},
                                                   {-2.5, "-2.5"},
                                                   {1e-7, "1e-07"}}) {
    EXPECT_EQ(FormatDouble(d), want);
  }
}

}  // namespace
}  // namespace config
