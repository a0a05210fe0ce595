/*
 * Checks the string helpers behind playbook names and user notes, each as a table of inputs
 * against expected output. Slugifying keeps letters and decimal digits of any script, lowercases
 * them and joins each run of separators into one hyphen. The section helpers treat "## " headings
 * as boundaries. The template's placeholder lines and its rule line never count as notes.
 */
#include "memory/text.h"

#include <gtest/gtest.h>

#include "memory/user_notes.h"

namespace memory {
namespace {

TEST(Slugify, Cases) {
  struct Case {
    std::string in, want;
  };
  // Dots, slashes, tabs and emoji vanish, so "../../etc/passwd" keeps no path step. Any input left
  // with nothing, such as "!!!" or "", falls back to "playbook".
  for (const auto& c : std::vector<Case>{
           {"Weekly Report / Finance", "weekly-report-finance"},
           {"  --A_b--  ", "a-b"},
           {"a!b", "ab"},
           {"!!!", "playbook"},
           {"", "playbook"},
           {"周报 汇总", "周报-汇总"},
           {"ÄÖÜ Straße", "äöü-straße"},
           {"a\tb", "ab"},        // a tab is dropped, not a separator
           {"a - ! - b", "a-b"},  // dropped characters do not break a run of separators
           {"../../etc/passwd", "etc-passwd"},
           {"v1.2 release", "v12-release"},
           {"٣ apples", "٣-apples"},  // any decimal digit
           {"😀 party", "party"},
       }) {
    EXPECT_EQ(Slugify(c.in), c.want) << c.in;
  }
}

TEST(Fold, TrimsAndLowersUnicode) {
  EXPECT_EQ(fold("  Weekly REPORT \n"), "weekly report");
  EXPECT_EQ(fold("ÄBC Ω"), "äbc ω");
  EXPECT_EQ(fold("周报"), "周报");
}

TEST(SectionBody, Cases) {
  // The section body comes back trimmed, so " a text \n\n" under A is returned as "a text".
  const std::string doc = "# T\n\n## A\n a text \n\n## B\nb1\nb2\n";
  EXPECT_EQ(sectionBody(doc, "A"), "a text");
  EXPECT_EQ(sectionBody(doc, "B"), "b1\nb2");  // the last section runs to the end
  EXPECT_EQ(sectionBody(doc, "C"), "");
  // A plain substring search: a deeper heading for the name matches too.
  EXPECT_EQ(sectionBody("### A\nx\n## B\ny", "A"), "x");
}

TEST(AppendBulletUnderHeading, Cases) {
  const std::string initial(kInitialUserContent);
  struct Case {
    std::string name, doc, want;
  };
  // Every case inserts the same bullet. Each expected result ends in a single newline and leaves
  // exactly one blank line before the next heading.
  for (const auto& c : std::vector<Case>{
           {"placeholder replaced", initial,
            "# User\n\n## Preferences\n- prefers dark mode\n\n## Identity\n- (none yet)\n\n"
            "## Constraints\n- Do not store secrets, passwords, or one-shot IDs here.\n"},
           {"after the last bullet, blank lines closed up",
            "## Preferences\n- one\n\n\n\n## Identity\n- x\n",
            "## Preferences\n- one\n- prefers dark mode\n\n## Identity\n- x\n"},
           {"no such section: added at the end", "# User\n\n## Identity\n- x\n\n\n",
            "# User\n\n## Identity\n- x\n\n## Preferences\n- prefers dark mode\n"},
           {"placeholder beside another bullet stays", "## Preferences\n- (none yet)\n- one\n",
            "## Preferences\n- (none yet)\n- one\n- prefers dark mode\n"},
           {"CRLF comes back as LF", "## Preferences\r\n- one\r\n\r\n## Identity\r\n- x\r\n",
            "## Preferences\n- one\n- prefers dark mode\n\n## Identity\n- x\n"},
           {"last section without final LF", "## Preferences\n- one",
            "## Preferences\n- one\n- prefers dark mode\n"},
           {"heading only", "## Preferences\n", "## Preferences\n- prefers dark mode\n"},
       }) {
    EXPECT_EQ(appendBulletUnderHeading(c.doc, "Preferences", "- prefers dark mode"), c.want)
        << c.name;
  }
}

TEST(DurableNotes, OnlyRealBulletsCount) {
  const std::string initial(kInitialUserContent);
  // The template is 135 bytes. Neither its "(none yet)" placeholders nor its Constraints rule
  // count as a durable note.
  EXPECT_EQ(initial.size(), 135u);
  EXPECT_FALSE(hasDurableUserNotes(initial));
  EXPECT_EQ(userPreferenceSummary(initial), "");

  // Only "likes tea" survives from Preferences, with its spacing collapsed, while the empty bullet
  // and "-(none yet)" are dropped. The summary joins the Preferences and Identity bullets with LF
  // even though the input uses CRLF.
  const std::string doc =
      "# User\r\n\r\n## Preferences\r\n-   likes tea  \r\n- \r\n-(none yet)\r\n"
      "## Identity\r\n- Ana, engineer\r\n## Constraints\r\n"
      "- Do not store secrets, passwords, or one-shot IDs here.\r\n* star bullet\r\n";
  EXPECT_TRUE(hasDurableUserNotes(doc));
  EXPECT_EQ(userPreferenceSummary(doc), "- likes tea\n- Ana, engineer");
}

}  // namespace
}  // namespace memory
