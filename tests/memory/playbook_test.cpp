/*
 * Tests playbook files end to end: parsing front matter and sections, formatting new files so that
 * every value reads back as text, cutting outcome summaries, and resolving a reference by id, name
 * or slug. PlaybookStoreTest drives a Store over a temporary tree. Upserts raise the version only
 * when content changes, and success records touch only their own section and keep the five newest.
 * Names that share a slug get numbered files, and long names are cut for the file only. Listing
 * skips files it cannot or may not read, while search, delete and ClearAll act on the stored
 * files. Hand edits are picked up on the next call.
 */
#include "memory/playbook.h"

#include <gtest/gtest.h>

#include <ctime>

#include "base/text.h"
#include "fixtures/temp_tree.h"
#include "memory/store.h"
#include "memory/text.h"
#include "memory/user_notes.h"

namespace memory {
namespace {

// Success lines are dated with the local date as YYYY-MM-DD, so the expected text is built the
// same way.
std::string today() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

TEST(ParsePlaybook, Cases) {
  struct Case {
    std::string name, path, text;
    // An empty wantErr marks a case that must parse; the fields after it hold the expected values,
    // and any left out keep the defaults here.
    std::string wantErr{};
    std::string id{}, pbName{};
    int64_t version = 1;
    std::string source = "local";
    bool enabled = true;
    std::string externalRef{}, criteria{};
  };
  for (const auto& c : std::vector<Case>{
           {"BOM and CRLF front matter", "/m/playbooks/x.md",
            "\xEF\xBB\xBF---\r\nid: wr\r\nversion: 3\r\nsource: Company\r\nenabled: false\r\n"
            "external_ref: JIRA-1\r\n---\r\n\r\n# Weekly report\r\n\r\n## 完成标准\r\nsent\r\n",
            "", "wr", "Weekly report", 3, "company", false, "JIRA-1", "sent"},
           {"closed at once", "/m/playbooks/x.md", "---\n---\n# T\n", "empty playbook frontmatter"},
           {"no front matter, no title", "/m/playbooks/deploy.md", "just steps\n", "", "deploy",
            "deploy"},
           {"null enabled and other keys", "/m/playbooks/x.md",
            "---\nenabled:\nowner: me\nversion: -2\n---\n# T\n", "", "t", "T"},
           {"numeric id reads as text", "/m/playbooks/x.md", "---\nid: 42\n---\n# T\n", "", "42",
            "T"},
           {"closing line at the very end", "/m/playbooks/x.md", "---\nid: z\n---", "", "z", "x"},
           {"unclosed front matter is body", "/m/playbooks/x.md", "---\nid: z\n# T\n", "", "t",
            "T"},
           {"placeholder criteria read as empty", "/m/playbooks/x.md",
            "# T\n## 完成标准\n- (set completion criteria before this playbook can auto-apply)\n"
            "## 步骤\n- a\n",
            "", "t", "T"},
           {"bad YAML", "/m/playbooks/x.md", "---\nid: [1\n---\n# T\n",
            "parse playbook frontmatter: yaml: line 1, column 1: end of sequence flow not found"},
           {"yes is no boolean", "/m/playbooks/x.md", "---\nenabled: yes\n---\n",
            "parse playbook frontmatter: enabled: cannot read \"yes\" as true or false"},
           {"version must be an integer", "/m/playbooks/x.md", "---\nversion: 1.5\n---\n",
            "parse playbook frontmatter: version: cannot read \"1.5\" as an integer"},
           {"id must be a text", "/m/playbooks/x.md", "---\nid: [a]\n---\n",
            "parse playbook frontmatter: id: expected a text, got a list"},
           {"front matter must be a mapping", "/m/playbooks/x.md", "---\n- a\n---\n",
            "parse playbook frontmatter: front matter must be a mapping, got a list"},
       }) {
    // Each case gives the path as well, because a playbook with no id or title falls back to the
    // file name: deploy.md yields id and name "deploy".
    auto p = parsePlaybook(c.path, c.text);
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(p.ok()) << c.name;
      EXPECT_EQ(p.error().Message(), c.wantErr) << c.name;
      continue;
    }
    ASSERT_TRUE(p.ok()) << c.name << ": " << p.error().Message();
    EXPECT_EQ(p->ID, c.id) << c.name;
    EXPECT_EQ(p->Name, c.pbName) << c.name;
    EXPECT_EQ(p->Slug, Slugify(c.pbName)) << c.name;
    EXPECT_EQ(p->Version, c.version) << c.name;
    EXPECT_EQ(p->Source, c.source) << c.name;
    EXPECT_EQ(p->Enabled, c.enabled) << c.name;
    EXPECT_EQ(p->ExternalRef, c.externalRef) << c.name;
    EXPECT_EQ(p->CompletionCriteria, c.criteria) << c.name;
    // Parsing keeps the whole input text as Body, front matter included, and keeps the path as
    // given.
    EXPECT_EQ(p->Body, c.text) << c.name;
    EXPECT_EQ(p->Path, c.path) << c.name;
  }
}

// A new file gets its id from the trimmed name's slug, version 1, source local, enabled true, and
// the criteria placeholder plus "(none yet)" entries when no text was given.
TEST(FormatPlaybook, LayoutAndValuesThatWouldReadAsOtherTypes) {
  PlaybookFields f;
  f.name = " Weekly report ";
  f.steps = "- collect\n- send";
  EXPECT_EQ(formatPlaybook(f),
            "---\nid: weekly-report\nversion: 1\nsource: local\nenabled: true\n---\n\n"
            "# Weekly report\n\n"
            "## 完成标准\n- (set completion criteria before this playbook can auto-apply)\n\n"
            "## 步骤\n- collect\n- send\n\n## 指针\n- (none yet)\n\n## 最近成功\n- (none yet)\n");

  // Each of these values would otherwise read as a number, boolean, null, comment, list, mapping
  // or line break. Formatting must write them so they come back as the same text, trimmed of outer
  // space.
  for (const std::string v : {"2024", "true", "no", "On", "null", "~", "-1.5", ".5", "+3", "0x1F",
                              "", "a: b", "#x", "- x", "周报", "line\nbreak"}) {
    PlaybookFields g;
    g.name = "T";
    // An empty id is not written, so reading falls back to the slug of the title "T", which is
    // "t".
    g.id = v.empty() ? "" : v;
    g.externalRef = v;
    g.source = "company";
    g.enabled = false;
    g.version = 7;
    auto p = parsePlaybook("/m/t.md", formatPlaybook(g));
    ASSERT_TRUE(p.ok()) << v << ": " << p.error().Message();
    EXPECT_EQ(p->ID, v.empty() ? "t" : base::TrimSpace(v)) << v;
    EXPECT_EQ(p->ExternalRef, base::TrimSpace(v)) << v;
    EXPECT_EQ(p->Version, 7) << v;
    EXPECT_EQ(p->Source, "company") << v;
    EXPECT_FALSE(p->Enabled) << v;
  }
}

// A section runs from its own heading to the next heading of the playbook's own, not to any "## "
// line. Its text comes back without the surrounding blank lines.
TEST(PlaybookSection, EndsOnlyAtThePlaybooksOwnHeadings) {
  const std::string body =
      "# T\n\n## 完成标准\ndone\n\n## 步骤\n## Phase 1\n- a\n## Phase 2\n- b\n\n## 指针\n- p\n";
  EXPECT_EQ(playbookSection(body, kSectionSteps), "## Phase 1\n- a\n## Phase 2\n- b");
  EXPECT_EQ(playbookSection(body, kSectionPointers), "- p");
  EXPECT_EQ(playbookSection(body, kSectionSuccesses), "");

  // Only a line that is exactly a heading of the playbook's own counts: one that merely begins
  // with a section's name neither opens nor ends a section.
  const std::string numbered =
      "# T\n\n## 步骤\n## 步骤1：收集数据\n- a\n## 指针说明\n- b\n\n## 指针  \r\n- p\n";
  // A heading line with trailing spaces and a CR still counts, as "## 指针  \r\n" shows.
  EXPECT_EQ(playbookSection(numbered, kSectionSteps), "## 步骤1：收集数据\n- a\n## 指针说明\n- b");
  EXPECT_EQ(playbookSection(numbered, kSectionPointers), "- p");
  // A heading that only begins with the section's name does not open it, so no section is found.
  EXPECT_EQ(playbookSection("## 步骤1：收集数据\n- a\n", kSectionSteps), "");
}

// Takes the first line with text, skipping code fences and blank lines, and strips leading quote,
// bold, list and heading markers. The result is cut at 120 characters plus an ellipsis.
TEST(SummarizeOutcome, Cases) {
  struct Case {
    std::string in, want;
  };
  for (const auto& c : std::vector<Case>{
           {"", ""},
           {"  \n ", ""},
           {"```\ncode\n```\n## Done!\nmore", "code"},
           {"```bash\n\n## Done!\n", "Done!"},
           {"> **- Sent the report** to finance", "Sent the report** to finance"},
           {"###\n---\n***", "### --- ***"},
           {std::string(130, 'x'), std::string(120, 'x') + "…"},
           {std::string(60, 'x') + "周" + std::string(70, 'y'),
            std::string(60, 'x') + "周" + std::string(59, 'y') + "…"},
       }) {
    // The last case counts characters, not bytes: 60 x's, the one CJK character and 59 y's make
    // 120.
    EXPECT_EQ(SummarizeOutcome(c.in), c.want) << c.in;
  }
}

// Each step scans the whole list before the next one is tried, so an id anywhere beats a name
// earlier in the list.
TEST(FindPlaybookByRef, IdThenNameThenSlug) {
  auto mk = [](std::string id, std::string name) {
    Playbook p;
    p.ID = std::move(id);
    p.Name = std::move(name);
    p.Slug = Slugify(p.Name);
    return p;
  };
  const std::vector<Playbook> list = {mk("alpha", "Weekly Report"), mk("report", "Deploy"),
                                      mk("x", "REPORT")};
  struct Case {
    std::string ref, wantID;
  };
  for (const auto& c : std::vector<Case>{
           {"report", "report"},        // the id wins over a later name
           {"weekly report", "alpha"},  // slug of the reference
           {"WEEKLY-REPORT", "alpha"},  // folded slug
           {"deploy", "report"},
           {"  ", ""},
           {"nothing", ""},
       }) {
    auto hit = findPlaybookByRef(list, c.ref);
    EXPECT_EQ(hit ? hit->ID : "", c.wantID) << c.ref;
  }
  // Two names of one slug: each name finds its own playbook.
  const std::vector<Playbook> twins = {mk("c-build", "C build"), mk("c-build.2", "C++ build")};
  // The exact name picks the second twin even though both names share the slug "c-build".
  EXPECT_EQ(findPlaybookByRef(twins, "C++ build")->ID, "c-build.2");
  EXPECT_EQ(findPlaybookByRef(twins, "c build")->ID, "c-build");
  EXPECT_EQ(findPlaybookByRef(twins, "C-BUILD")->ID, "c-build");
  // Folding ignores case, repeated spaces and punctuation, so "Weekly  Report!" reaches the slug
  // "weekly-report". An empty reference matches nothing.
  EXPECT_TRUE(list[0].refMatches("Weekly  Report!"));
  EXPECT_FALSE(list[0].refMatches(""));
}

// Each test gets its own temporary tree and Store, so files never carry over between tests.
class PlaybookStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = Store::Open(t_ / "memory");
    ASSERT_TRUE(s.ok()) << s.error().Message();
    store_ = *s;
  }
  Playbook upsert(const std::string& name, const std::string& criteria, const std::string& steps,
                  const std::string& pointers = "") {
    auto p = store_->UpsertPlaybook(name, criteria, steps, pointers);
    EXPECT_TRUE(p.ok()) << p.error().Message();
    // On failure the test is marked failed and an empty Playbook is returned, so later checks fail
    // instead of reading an error value.
    return p.ok() ? *p : Playbook{};
  }
  // Reads a playbook file by slug, relative to the temporary tree.
  std::string file(const std::string& slug) const {
    return t_.Read("memory/playbooks/" + slug + ".md");
  }

  fixtures::TempTree t_;
  std::shared_ptr<Store> store_;
};

// The version stays when the name differs only in case or the fields only in outer whitespace. It
// rises by one when the steps really change.
TEST_F(PlaybookStoreTest, VersionsRiseOnlyWhenContentChanges) {
  auto p = upsert("Weekly Report", "sent to finance", "- collect\n- send", "drive:/reports");
  EXPECT_EQ(p.Version, 1);
  EXPECT_EQ(p.ID, "weekly-report");
  EXPECT_EQ(p.Path, t_ / "memory/playbooks/weekly-report.md");
  // RecordSuccess returns an error only on failure, so a false result means success.
  ASSERT_FALSE(store_->RecordSuccess("weekly-report", "Sent it."));

  EXPECT_EQ(
      upsert("Weekly Report", " sent to finance ", "- collect\n- send\n", "drive:/reports").Version,
      1);
  EXPECT_EQ(
      upsert("weekly report", "sent to finance", "- collect\n- check\n- send", "drive:/reports")
          .Version,
      2);
  // The success recorded at version 1 is still present after the version-2 rewrite, because
  // upserts keep the success section.
  EXPECT_NE(file("weekly-report").find("## 最近成功\n- " + today() + ": Sent it.\n"),
            std::string::npos);

  // Steps with "## " headings of their own survive whole, and saving them again changes nothing.
  const std::string phased = "## Phase 1\n- a\n\n## Phase 2\n- b";
  // Steps with their own "## " headings are stored whole; the section reader treats them as text
  // because they are not the playbook's own headings.
  EXPECT_EQ(upsert("Weekly Report", "sent to finance", phased, "drive:/reports").Version, 3);
  ASSERT_FALSE(store_->RecordSuccess("Weekly Report", "Again."));
  EXPECT_EQ(upsert("Weekly Report", "sent to finance", phased, "drive:/reports").Version, 3);
  const std::string text = file("weekly-report");
  EXPECT_NE(text.find("## 步骤\n" + phased + "\n\n## 指针\ndrive:/reports\n"), std::string::npos);
  // Success lines are newest first.
  EXPECT_NE(text.find("- " + today() + ": Again.\n- " + today() + ": Sent it.\n"),
            std::string::npos);
}

// Front-matter fields given to UpsertPlaybookWrite are kept by a later plain UpsertPlaybook, which
// does not pass them.
TEST_F(PlaybookStoreTest, WriteRecordKeepsStoredMetadataUnlessGiven) {
  PlaybookWrite w;
  w.Name = "Deploy";
  w.CompletionCriteria = "live";
  w.ID = "ops-deploy";
  w.Source = "company";
  w.ExternalRef = "2024";
  w.Enabled = false;
  auto p = store_->UpsertPlaybookWrite(w);
  ASSERT_TRUE(p.ok()) << p.error().Message();
  EXPECT_EQ(p->ID, "ops-deploy");
  // The file is named by the name's slug, while the id stays "ops-deploy".
  EXPECT_TRUE(t_.Exists("memory/playbooks/deploy.md"));
  // "2024" is quoted so that it reads back as text and not as a number.
  EXPECT_NE(file("deploy").find("external_ref: \"2024\"\n"), std::string::npos);

  auto q = store_->UpsertPlaybook("Deploy", "live", "", "");
  ASSERT_TRUE(q.ok());
  EXPECT_EQ(q->ID, "ops-deploy");
  EXPECT_EQ(q->Source, "company");
  EXPECT_EQ(q->ExternalRef, "2024");
  EXPECT_FALSE(q->Enabled);
  // Empty steps are written as the placeholder; saving them empty again changes nothing.
  EXPECT_EQ(q->Version, 1);
  EXPECT_EQ(store_->UpsertPlaybook("Deploy", "live", "", "")->Version, 1);
  EXPECT_EQ(store_->UpsertPlaybook("Deploy", "live", "- go", "")->Version, 2);
  EXPECT_EQ(store_->UpsertPlaybook("Deploy", "live", "- go", "")->Version, 2);

  // A name that is blank after trimming is refused before anything is written.
  auto blank = store_->UpsertPlaybook(" \n", "x", "y", "z");
  ASSERT_FALSE(blank.ok());
  EXPECT_EQ(blank.error().Message(), "playbook name required");

  // A name never spans lines: the title would end early and rename the playbook on reading.
  auto two = store_->UpsertPlaybook("Two\nlines", "x", "y", "z");
  ASSERT_TRUE(two.ok());
  // The line break becomes a space, so the title stays on one line and the file is named
  // "two-lines".
  EXPECT_EQ(two->Name, "Two lines");
  EXPECT_TRUE(t_.Exists("memory/playbooks/two-lines.md"));
}

// A playbook saved without criteria stores an empty value but writes the placeholder line into the
// file.
TEST_F(PlaybookStoreTest, NewPlaybookWithoutCriteria) {
  auto p = upsert("Tidy", "", "- sweep");
  EXPECT_EQ(p.CompletionCriteria, "");
  EXPECT_NE(file("tidy").find("## 完成标准\n- (set completion criteria before this playbook can "
                              "auto-apply)\n"),
            std::string::npos);
}

TEST_F(PlaybookStoreTest, SuccessRecords) {
  upsert("Report", "sent", "- send");
  ASSERT_FALSE(store_->RecordSuccess("report", "  "));  // no summary: nothing happens
  EXPECT_NE(file("report").find("## 最近成功\n- (none yet)\n"), std::string::npos);
  for (int i = 1; i <= 6; ++i) {
    // Each summary goes through SummarizeOutcome, so the fence and blank line are skipped and "Run
    // i" is kept; the reference "REPORT" is folded to the file.
    ASSERT_FALSE(store_->RecordSuccess("REPORT", "```\n\n## Run " + std::to_string(i) + "\n"));
  }
  const std::string d = "- " + today() + ": Run ";
  // Only the five newest entries stay, newest first.
  EXPECT_NE(file("report").find("## 最近成功\n" + d + "6\n" + d + "5\n" + d + "4\n" + d + "3\n" +
                                d + "2\n"),
            std::string::npos);
  EXPECT_EQ(file("report").find("Run 1"), std::string::npos);
  // Recording a success never raises the version.
  EXPECT_EQ(store_->GetPlaybook("report")->Version, 1);

  // An unknown name is read straight from its would-be file, so the open error names that path.
  auto err = store_->RecordSuccess("missing", "ok");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Message(), "read playbook: open " + t_.Path() +
                                "/memory/playbooks/missing.md: no such file or directory");
  err = store_->RecordSuccess(" ", "ok");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Message(), "playbook name required");
}

// Reading the files on each call lets a hand rename and a hand disable take effect with no reload.
TEST_F(PlaybookStoreTest, HandEditsCountAtOnce) {
  upsert("Report", "sent", "- send");
  // Renamed by hand: found by its new title, and by its file name through the direct read.
  std::string text = file("report");
  text.replace(text.find("# Report"), 8, "# Monthly summary");
  text.replace(text.find("enabled: true"), 13, "enabled: false");
  t_.Write("memory/playbooks/report.md", text);

  auto byTitle = store_->GetPlaybook("monthly SUMMARY");
  ASSERT_TRUE(byTitle.ok());
  EXPECT_FALSE(byTitle->Enabled);
  // The title changed but the id did not, so "Report" still finds the file.
  auto byFile = store_->GetPlaybook("Report");
  ASSERT_TRUE(byFile.ok()) << byFile.error().Message();  // the id is still "report"
  EXPECT_EQ(byFile->Name, "Monthly summary");

  // Recording a success through the new title rewrites only the success section in the existing
  // file, keeping the hand-edited title and enabled flag, and creates no file under the new slug.
  ASSERT_FALSE(store_->RecordSuccess("monthly summary", "done"));
  EXPECT_NE(file("report").find("# Monthly summary"), std::string::npos);
  EXPECT_NE(file("report").find("enabled: false"), std::string::npos);
  EXPECT_FALSE(t_.Exists("memory/playbooks/monthly-summary.md"));
}

TEST_F(PlaybookStoreTest, ASuccessChangesNothingButItsSection) {
  // Written by hand: headings that begin with a section's name, a section of the user's own, no
  // front matter, no success section.
  const std::string handWritten =
      "# 月报\n\n## 完成标准\n报表已发出\n\n## 步骤\n## 步骤1：收集数据\n- 打开表格\n"
      "## 步骤2：汇总\n- 求和\n\n## 指针\n- 共享盘\n\n## 备注\n随手记  \n";
  t_.Write("memory/playbooks/yuebao.md", handWritten);
  // With no success section, one is appended after a blank line, and every other byte, trailing
  // spaces included, stays as written.
  ASSERT_FALSE(store_->RecordSuccess("月报", "Sent."));
  EXPECT_EQ(file("yuebao"), handWritten + "\n## 最近成功\n- " + today() + ": Sent.\n");

  // The section in the middle, among the user's CR LF lines: replaced where it stands.
  const std::string head =
      "---\r\nid: weekly\r\nversion: 4\r\n---\r\n\r\n# Weekly\r\n\r\n## 步骤\r\n- a\r\n\r\n"
      "## 最近成功\r\n";
  const std::string tail = "\r\n## 指针\r\n- p  \r\n";
  // The "(none yet)" entry is replaced by the first real entry.
  t_.Write("memory/playbooks/weekly.md", head + "- (none yet)\r\n" + tail);
  auto one = store_->RecordSuccess("weekly", "One.");
  ASSERT_FALSE(one) << one->Message();
  ASSERT_FALSE(store_->RecordSuccess("weekly", "Two."));
  const std::string d = "- " + today() + ": ";
  // The new lines use CR LF like the file around them, and the text after the section is
  // untouched.
  EXPECT_EQ(file("weekly"), head + d + "Two.\r\n" + d + "One.\r\n" + tail);
  // The hand-set version 4 is kept, since a success does not count as a content change.
  EXPECT_EQ(store_->GetPlaybook("weekly")->Version, 4);
}

// "C build" and "C++ build" both slug to "c-build". The second name gets "c-build.2", a third gets
// ".3", and each file holds its own name so lookups by name stay apart.
TEST_F(PlaybookStoreTest, NamesOfOneSlugKeepFilesOfTheirOwn) {
  auto c = upsert("C build", "built", "- make");
  auto cpp = upsert("C++ build", "built", "- cmake");
  EXPECT_EQ(c.Path, t_ / "memory/playbooks/c-build.md");
  EXPECT_EQ(cpp.Path, t_ / "memory/playbooks/c-build.2.md");
  EXPECT_NE(c.ID, cpp.ID);
  // Each is found and updated in its own file.
  EXPECT_EQ(upsert("C++ build", "built", "- cmake\n- ninja").Version, 2);
  EXPECT_EQ(upsert("C build", "built", "- make").Version, 1);
  ASSERT_FALSE(store_->RecordSuccess("C++ build", "Built."));
  EXPECT_NE(file("c-build.2").find("Built."), std::string::npos);
  EXPECT_EQ(file("c-build").find("Built."), std::string::npos);
  EXPECT_NE(file("c-build").find("- make"), std::string::npos);
  EXPECT_NE(file("c-build.2").find("- ninja"), std::string::npos);
  // A third name of the slug, and no second copy once the first file is gone.
  EXPECT_EQ(upsert("C# build", "built", "- dotnet").Path, t_ / "memory/playbooks/c-build.3.md");
  ASSERT_TRUE(store_->Delete("C build").ok());
  // With c-build.md gone, "C++ build" is still found in c-build.2.md and updated there, instead of
  // taking the freed plain file.
  EXPECT_EQ(upsert("C++ build", "built", "- cmake").Path, t_ / "memory/playbooks/c-build.2.md");
  EXPECT_EQ(store_->Snapshot()->Playbooks.size(), 2u);
  // A name whose slug looks numbered is a name of its own.
  EXPECT_EQ(upsert("C build 2", "built", "- x").Path, t_ / "memory/playbooks/c-build-2.md");
}

// 86 three-byte characters make 258 bytes, which with ".md" is over the 255-byte file-name limit.
// The file name is cut on a character boundary, while the title keeps the full name.
TEST_F(PlaybookStoreTest, ALongNameIsCutForTheFileOnly) {
  std::string name;
  for (int i = 0; i < 85; ++i) name += "报";
  name += "表";
  auto p = upsert(name, "done", "- step");
  ASSERT_FALSE(p.Path.empty());
  const std::string fileName = p.Path.substr(p.Path.find_last_of('/') + 1);
  EXPECT_LE(fileName.size(), 255u);
  EXPECT_TRUE(fileName.ends_with(".md"));
  EXPECT_TRUE(base::IsValidUTF8(fileName)) << fileName;
  EXPECT_EQ(p.Name, name);
  EXPECT_NE(t_.Read("memory/playbooks/" + fileName).find("# " + name + "\n"), std::string::npos);
  ASSERT_FALSE(store_->RecordSuccess(name, "Done."));
  EXPECT_EQ(store_->GetPlaybook(name)->Name, name);
  // The unchanged content is found again through the cut file and keeps version 1.
  EXPECT_EQ(upsert(name, "done", "- step").Version, 1);
  // Another long name that begins the same gets a file of its own.
  auto other = upsert(name + "二", "done", "- other");
  // The second name would cut to the same file name, so it gets a file of its own.
  EXPECT_NE(other.Path, p.Path);
  EXPECT_EQ(store_->Snapshot()->Playbooks.size(), 2u);
}

// Skipped are front matter closed at once, a body of about 2 MiB, files without .md, files in
// subfolders, and links to files and folders outside.
TEST_F(PlaybookStoreTest, ListingSkipsWhatItCannotOrMayNotRead) {
  upsert("Beta", "b", "- b");
  upsert("alpha", "a", "- a");
  t_.Write("memory/playbooks/broken.md", "---\n---\n# Broken\n");
  t_.Write("memory/playbooks/huge.md", "# Huge\n" + std::string(2 << 20, 'x'));
  t_.Write("memory/playbooks/notes.txt", "# Not a playbook\n");
  t_.Write("memory/playbooks/sub/inner.md", "# Inner\n");
  t_.Write("outside/secret.md", "# Outside\n");
  t_.Symlink(t_ / "outside/secret.md", "memory/playbooks/link.md");
  t_.Symlink(t_ / "outside", "memory/playbooks/linkdir.md");
  // A binary file with no front matter or title is still listed, under its file name.
  t_.Write("memory/playbooks/binary.md", std::string("\x00\x01\xff---\n", 7));

  auto snap = store_->Snapshot();
  ASSERT_TRUE(snap.ok()) << snap.error().Message();
  std::vector<std::string> names;
  for (const auto& p : snap->Playbooks) names.push_back(p.Name);
  // The list is sorted by name without regard to case.
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "Beta", "binary"}));
  EXPECT_EQ(snap->User, kInitialUserContent);
}

// Search and Delete both match by folded text. Delete first tries a playbook, by name or by part
// of it, then preference lines.
TEST_F(PlaybookStoreTest, SearchAndDelete) {
  upsert("Weekly Report", "sent to finance", "- send");
  upsert("Deploy", "live", "- ship");
  ASSERT_FALSE(store_->AppendPreference("likes green tea"));
  ASSERT_FALSE(store_->AppendPreference("green shirts"));

  auto all = store_->Search("");
  ASSERT_TRUE(all.ok());
  // An empty query returns everything, with the user notes first under "## User".
  EXPECT_EQ(all->rfind("## User\n# User\n", 0), 0u);
  const size_t deploy = all->find("\n## Playbook: Deploy\n---\nid: deploy\n");
  const size_t weekly = all->find("\n## Playbook: Weekly Report\n---\n");
  EXPECT_NE(deploy, std::string::npos);
  EXPECT_LT(deploy, weekly);  // file-name order

  // A matching playbook appears under its name with its full file text, minus the final newline.
  EXPECT_EQ(*store_->Search("FINANCE"),
            "## Playbook: Weekly Report\n" +
                file("weekly-report").substr(0, file("weekly-report").size() - 1));
  EXPECT_EQ(*store_->Search("zzz"), "no memories matched");

  struct Case {
    std::string target, want;
  };
  // The cases run in order, so the second "green" finds nothing once both lines are gone.
  for (const auto& c : std::vector<Case>{
           {"weekly report", "deleted playbook \"Weekly Report\""},
           {"GREEN", "removed 2 preference line(s)"},
           {"dep", "deleted playbook \"Deploy\""},  // by a part of the name
           {"green", "error: no memory matched \"green\""},
           {"  ", "error: forget target required"},
       }) {
    auto r = store_->Delete(c.target);
    EXPECT_EQ(r.ok() ? *r : "error: " + r.error().Message(), c.want) << c.target;
  }
  EXPECT_FALSE(t_.Exists("memory/playbooks/weekly-report.md"));
  EXPECT_EQ(t_.Read("memory/user.md").find("green"), std::string::npos);
  // Deleting the preference lines leaves the Preferences heading and the blank line before the
  // next section.
  EXPECT_NE(t_.Read("memory/user.md").find("## Preferences\n\n## Identity"), std::string::npos);
}

// ClearAll removes the link in the playbook folder and leaves the file it points to unchanged.
TEST_F(PlaybookStoreTest, DeleteRemovesALinkNotWhatItPointsTo) {
  t_.Write("outside/keep.md", "# Keep\n");
  t_.Symlink(t_ / "outside/keep.md", "memory/playbooks/keep.md");
  ASSERT_FALSE(store_->ClearAll());
  EXPECT_FALSE(t_.Exists("memory/playbooks/keep.md"));
  EXPECT_EQ(t_.Read("outside/keep.md"), "# Keep\n");
}

TEST_F(PlaybookStoreTest, ClearAll) {
  upsert("Report", "sent", "- send");
  ASSERT_FALSE(store_->AppendPreference("tea"));
  t_.Write("memory/playbooks/broken.md", "---\n---\n");
  t_.Write("memory/playbooks/sub/inner.md", "# Inner\n");
  t_.Write("memory/playbooks/notes.txt", "keep");
  // ClearAll resets user.md and removes every .md file in the folder, even one that does not
  // parse. It leaves subfolders and other files in place.
  ASSERT_FALSE(store_->ClearAll());
  EXPECT_EQ(t_.Read("memory/user.md"), kInitialUserContent);
  EXPECT_FALSE(t_.Exists("memory/playbooks/report.md"));
  EXPECT_FALSE(t_.Exists("memory/playbooks/broken.md"));
  EXPECT_TRUE(t_.Exists("memory/playbooks/sub/inner.md"));
  EXPECT_TRUE(t_.Exists("memory/playbooks/notes.txt"));

  // With the folder gone, ClearAll and Snapshot both fail with the same "list playbooks: " error.
  std::filesystem::remove_all(t_ / "memory/playbooks");
  auto err = store_->ClearAll();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Message(),
            "list playbooks: open " + t_.Path() + "/memory/playbooks: no such file or directory");
  auto snap = store_->Snapshot();
  ASSERT_FALSE(snap.ok());
  EXPECT_EQ(snap.error().Message(), err->Message());
}

TEST_F(PlaybookStoreTest, NamesWithPathElementsStayInThePlaybookFolder) {
  auto p = store_->UpsertPlaybook("../../outside/evil", "x", "y", "z");
  ASSERT_TRUE(p.ok());
  // Path parts are reduced to slug characters, so the file stays in the playbook folder and
  // nothing is created outside it.
  EXPECT_EQ(p->Path, t_ / "memory/playbooks/outside-evil.md");
  EXPECT_FALSE(t_.Exists("outside"));
  EXPECT_TRUE(store_->GetPlaybook("../../outside/evil").ok());
  // A reference climbing out of the folder does not reach user.md.
  EXPECT_FALSE(store_->GetPlaybook("../user").ok());
}

TEST_F(PlaybookStoreTest, OversizedPlaybookIsRefusedAndTheOldOneKept) {
  upsert("Big", "done", "- small");
  // One MiB of steps is over the size limit, so the write is refused before the file is replaced.
  auto p = store_->UpsertPlaybook("Big", "done", std::string(1 << 20, 's'), "");
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().Message().rfind("playbook too large (", 0), 0u) << p.error().Message();
  // The earlier content is still on disk.
  EXPECT_NE(file("big").find("## 步骤\n- small\n"), std::string::npos);
}

}  // namespace
}  // namespace memory
