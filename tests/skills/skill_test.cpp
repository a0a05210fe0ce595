/*
 * Tests the helpers that parse SKILL.md files. SafeSkillID turns a display name into a folder id,
 * and splitFrontmatter cuts the text between --- fences away from the body. parseSkillBytes reads
 * name, description and allowed-tools from that text, with a specific error for each wrong shape.
 */
#include "skills/skill.h"

#include <gtest/gtest.h>

namespace skills {
namespace {

TEST(SafeSkillID, Cases) {
  struct Case {
    std::string in, want;
  };
  // Letters are lowered, each space, colon or path separator becomes one dash, dashes at either
  // end are trimmed, and underscores and single dots stay. Any ".." or a lone dot yields the empty
  // id, and the non-ASCII characters here are dropped. The result is cut to 80 characters and any
  // trailing dash left by the cut is removed, so 79 a's plus "-b" becomes the 79 a's.
  for (const auto& c : std::vector<Case>{
           {"My Skill", "my-skill"},
           {"a  b", "a--b"},
           {"  --Deploy_v1.2--  ", "deploy_v1.2"},
           {"../x", ""},
           {"a..b", ""},
           {".", ""},
           {"周报", ""},
           {"周报 report", "report"},
           {"C:\\tools/x", "c--tools-x"},
           {std::string(79, 'a') + "-b", std::string(79, 'a')},
           {std::string(100, 'z'), std::string(80, 'z')},
       }) {
    EXPECT_EQ(SafeSkillID(c.in), c.want) << c.in;
  }
}

TEST(SplitFrontmatter, Cases) {
  struct Case {
    std::string in, fm, body, err;
  };
  // The closing fence must be a line of exactly three dashes, ended by a line break or by the end
  // of the text. The frontmatter keeps a line's trailing \r, and the body starts right after the
  // fence's own line break.
  for (const auto& c : std::vector<Case>{
           {"---\nname: a\n---\nbody\n", "name: a", "body\n", ""},
           {"\xEF\xBB\xBF---\r\nname: a\r\n---\r\n\r\nbody", "name: a\r", "\r\nbody", ""},
           {"---\nname: a\n---", "name: a", "", ""},
           {"---\nname: a\n---\r\nx", "name: a", "x", ""},
           {"# no front matter\n", "", "", "missing YAML frontmatter"},
           {"---\n---\nbody", "", "", "empty YAML frontmatter"},
           {"---\nname: a\nbody", "", "", "unclosed YAML frontmatter"},
           {"---\nname: a\n----\n", "", "", "unclosed YAML frontmatter"},
       }) {
    auto s = splitFrontmatter(c.in);
    if (!c.err.empty()) {
      ASSERT_FALSE(s.ok()) << c.in;
      EXPECT_EQ(s.error().Message(), c.err) << c.in;
      continue;
    }
    ASSERT_TRUE(s.ok()) << c.in << ": " << s.error().Message();
    EXPECT_EQ(s->frontmatter, c.fm) << c.in;
    EXPECT_EQ(s->body, c.body) << c.in;
  }
}

TEST(ParseSkillBytes, Cases) {
  struct Case {
    std::string fm;
    std::vector<std::string> tools;
    std::string err;
  };
  for (const auto& c : std::vector<Case>{
           {"allowed-tools: read  grep\tbash,web", {"read", "grep", "bash,web"}, ""},
           {"allowed-tools: [read, ' grep ']", {"read", "grep"}, ""},
           {"allowed-tools: ''", {}, ""},
           {"allowed-tools:", {}, ""},
           {"allowed-tools: '5'", {"5"}, ""},
           {"allowed-tools: 5", {}, "allowed-tools must be a string or list of strings"},
           {"allowed-tools: true", {}, "allowed-tools must be a string or list of strings"},
           {"allowed-tools: {a: b}", {}, "allowed-tools must be a string or list of strings"},
           {"allowed-tools: ['']", {}, "allowed-tools cannot contain empty names"},
           {"allowed-tools: [read, 3]", {}, "allowed-tools must contain only strings"},
           {"allowed-tools: [read, [x]]", {}, "allowed-tools must contain only strings"},
       }) {
    // Each case sits inside an otherwise valid front matter, so only allowed-tools decides the
    // outcome. A string splits on spaces and tabs but not on commas, list items are trimmed, and
    // an empty string or missing value gives no tools.
    auto m = parseSkillBytes("---\nname: x\ndescription: d\n" + c.fm + "\n---\n");
    if (!c.err.empty()) {
      ASSERT_FALSE(m.ok()) << c.fm;
      EXPECT_EQ(m.error().Message(), c.err) << c.fm;
      continue;
    }
    ASSERT_TRUE(m.ok()) << c.fm << ": " << m.error().Message();
    EXPECT_EQ(m->allowedTools, c.tools) << c.fm;
  }

  // The name is trimmed, an unknown key is ignored whatever its value, and a folded description
  // joins its lines with a space.
  auto folded =
      parseSkillBytes("---\nname: '  Tidy  '\nother: [1]\ndescription: >\n  one\n  two\n---\nbody");
  ASSERT_TRUE(folded.ok());
  EXPECT_EQ(folded->name, "Tidy");
  EXPECT_EQ(folded->description, "one two");

  struct Bad {
    std::string text, err;
  };
  for (const auto& b : std::vector<Bad>{
           {"---\nname: x\n---\n", "skill requires non-empty name and description"},
           {"---\nname: ' '\ndescription: d\n---\n",
            "skill requires non-empty name and description"},
           {"---\nname: [x]\ndescription: d\n---\n",
            "parse frontmatter: name: expected a text, got a list"},
           {"---\nname: x\ndescription: [d\n---\n", "parse frontmatter: yaml: line "},
           {"---\njust text\n---\n",
            "parse frontmatter: front matter must be a mapping, got a scalar"},
           {std::string("---\n\x00\xff\xfe\n---\n", 12), "parse frontmatter: "},
           {"---\nname: " + std::string(5000, '[') + "\n---\n", "parse frontmatter: yaml: "},
       }) {
    auto m = parseSkillBytes(b.text);
    ASSERT_FALSE(m.ok()) << b.text;
    // Only a prefix is compared, since the tail of these messages varies, such as the line number
    // after "yaml: line ".
    EXPECT_EQ(m.error().Message().substr(0, b.err.size()), b.err) << b.text;
  }
}

}  // namespace
}  // namespace skills
