/*
 * Tests Store, which keeps skills under data/skills in public and custom folders. Opening seeds or
 * repairs the public skill, and state.json records the disabled names. An install copies a package
 * folder or a single SKILL.md into custom, and listing rereads the folders each time.
 * SkillStoreTest reopens the store on the same data folder of t_ to check what survives a restart.
 * Its helpers build SKILL.md text, render the list as category:name lines, and turn an install
 * result into "ok" or its message.
 */
#include "skills/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "fixtures/temp_tree.h"
#include "skills/seed.h"

namespace skills {
namespace {

// Builds a SKILL.md from the name, the description and any extra front-matter lines, which must
// end in a newline, followed by a heading and one line of body.
std::string skillMd(const std::string& name, const std::string& desc = "does things",
                    const std::string& extra = "") {
  return "---\nname: " + name + "\ndescription: " + desc + "\n" + extra + "---\n\n# " + name +
         "\n\nSteps.\n";
}

class SkillStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { open(); }
  // Replaces store_ with a fresh Store on the same folder, as a restart would. An ASSERT failing
  // inside this void helper returns only from the helper.
  void open() {
    auto s = Store::Open(t_ / "data");
    ASSERT_TRUE(s.ok()) << s.error().Message();
    store_ = *s;
  }
  std::vector<std::string> listed() {
    std::vector<std::string> out;
    auto list = store_->List();
    EXPECT_TRUE(list.ok()) << list.error().Message();
    if (!list.ok()) return out;
    for (const auto& s : *list) {
      // Disabled skills get an " (off)" suffix, so one string list shows category, name and state
      // together.
      out.push_back(s.Category + ":" + s.Name + (s.Enabled ? "" : " (off)"));
    }
    return out;
  }
  std::string installErr(const std::string& path, bool force = false) {
    // Passes force as the only given field of the install options.
    auto r = store_->InstallFromPath(path, {force});
    return r.ok() ? "ok" : r.error().Message();
  }

  fixtures::TempTree t_;
  std::shared_ptr<Store> store_;
};

TEST_F(SkillStoreTest, FirstStartSeedsThePublicSkill) {
  EXPECT_EQ(store_->Root(), t_ / "data/skills");
  EXPECT_TRUE(t_.Exists("data/skills/public/draft-reply/SKILL.md"));
  EXPECT_TRUE(t_.Exists("data/skills/custom"));
  // No state file exists until something is disabled.
  EXPECT_FALSE(t_.Exists("data/skills/state.json"));
  ASSERT_EQ(SeedFiles().size(), 1u);
  EXPECT_EQ(t_.Read("data/skills/public/draft-reply/SKILL.md"), SeedFiles()[0].data);

  auto s = store_->Get("draft-reply");
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_EQ(s->Category, "public");
  EXPECT_TRUE(s->Enabled);
  EXPECT_EQ(s->AllowedTools, (std::vector<std::string>{"read", "remember", "recall"}));
  // RelPath is relative to the skills root and ReadPath to the data folder, while SkillDir and
  // SkillFile are full paths under t_.
  EXPECT_EQ(s->RelPath, "public/draft-reply");
  EXPECT_EQ(s->ReadPath, "skills/public/draft-reply/SKILL.md");
  EXPECT_EQ(s->SkillDir, t_ / "data/skills/public/draft-reply");
  EXPECT_EQ(s->SkillFile, t_ / "data/skills/public/draft-reply/SKILL.md");

  // An edited seed survives the next start; a deleted one comes back.
  t_.Write("data/skills/public/draft-reply/SKILL.md", skillMd("draft-reply", "mine"));
  open();
  EXPECT_EQ(store_->Get("draft-reply")->Description, "mine");
  std::filesystem::remove_all(t_ / "data/skills/public/draft-reply");
  open();
  EXPECT_EQ(t_.Read("data/skills/public/draft-reply/SKILL.md"), SeedFiles()[0].data);

  // Seeds are written without waiting for the disk: what a crash can leave in their place (an
  // empty or a zero-filled file) is written again, while an edit of any size stays.
  const std::string seedPath = "data/skills/public/draft-reply/SKILL.md";
  const std::string half(SeedFiles()[0].data.substr(0, 40));
  // Repaired cases are the empty file, all zero bytes, and a real prefix followed by zeros. A
  // plain truncated prefix or a one-byte file counts as an edit and is kept.
  for (const auto& [left, repaired] : std::vector<std::pair<std::string, bool>>{
           {"", true},
           {std::string(300, '\0'), true},
           {half + std::string(100, '\0'), true},
           {half, false},
           {"x", false}}) {
    t_.Write(seedPath, left);
    open();
    EXPECT_EQ(t_.Read(seedPath), repaired ? std::string(SeedFiles()[0].data) : left)
        << left.size() << " bytes left";
  }
}

TEST_F(SkillStoreTest, EnableDisableAndTheStateFile) {
  // The name is trimmed and matched without case. state.json stores the lowered id, printed with
  // two-space indentation and a final newline.
  ASSERT_FALSE(store_->SetEnabled(" Draft-Reply ", false));
  EXPECT_EQ(t_.Read("data/skills/state.json"),
            "{\n  \"disabled\": [\n    \"draft-reply\"\n  ]\n}\n");
  EXPECT_EQ(listed(), (std::vector<std::string>{"public:draft-reply (off)"}));

  open();  // the state is loaded again
  EXPECT_EQ(listed(), (std::vector<std::string>{"public:draft-reply (off)"}));

  ASSERT_FALSE(store_->SetEnabled("draft-reply", true));
  // Re-enabling leaves an empty list rather than deleting the file.
  EXPECT_EQ(t_.Read("data/skills/state.json"), "{\n  \"disabled\": []\n}\n");

  // SetEnabled returns only an optional error, so ->Message() reads it directly.
  EXPECT_EQ(store_->SetEnabled("nope", false)->Message(), "skill not found: nope");
  EXPECT_EQ(store_->SetEnabled(" ", false)->Message(), "skill name required");

  struct Case {
    std::string state, err;
  };
  // Keys are matched without case and names in the file are normalised, with the empty name
  // tolerated, so the first case still disables draft-reply. A malformed state file makes Open
  // fail with the "parse skills state: " prefix.
  for (const auto& c : std::vector<Case>{
           {"{\"Disabled\": [\" Draft-Reply \", \"\"]}", ""},
           {"not json", "parse skills state: "},
           {"{\"disabled\": \"x\"}", "parse skills state: disabled must be a list of names"},
           {"[1]", "parse skills state: expected a JSON object"},
       }) {
    t_.Write("data/skills/state.json", c.state);
    auto s = Store::Open(t_ / "data");
    if (c.err.empty()) {
      ASSERT_TRUE(s.ok()) << c.state;
      EXPECT_FALSE((*s)->Get("draft-reply")->Enabled);
    } else {
      ASSERT_FALSE(s.ok()) << c.state;
      EXPECT_EQ(s.error().Message().substr(0, c.err.size()), c.err) << c.state;
    }
  }
}

TEST_F(SkillStoreTest, PackageInstallCopiesTheFolder) {
  t_.Write("ws/pkg/SKILL.md", skillMd("My Tool", "helps", "allowed-tools: [read]\n"));
  t_.Write("ws/pkg/scripts/run.sh", "#!/bin/sh\necho hi\n");
  // The executable bit is set here so the copy can be checked to keep the file mode.
  chmod((t_ / "ws/pkg/scripts/run.sh").c_str(), 0755);
  t_.Write("ws/pkg/extra.txt", "old");

  // A trailing slash on the source is accepted, and the id my-tool is derived from the name "My
  // Tool".
  auto r = store_->InstallFromPath(t_ / "ws/pkg/", {});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].Name, "My Tool");
  EXPECT_EQ((*r)[0].Category, "custom");
  EXPECT_EQ((*r)[0].RelPath, "custom/my-tool");
  EXPECT_EQ((*r)[0].ReadPath, "skills/custom/my-tool/SKILL.md");
  EXPECT_EQ(t_.Read("data/skills/custom/my-tool/scripts/run.sh"), "#!/bin/sh\necho hi\n");
  struct stat st;
  ASSERT_EQ(stat((t_ / "data/skills/custom/my-tool/scripts/run.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // Without force, an id that is already installed is refused.
  EXPECT_EQ(installErr(t_ / "ws/pkg"),
            "skill already installed: my-tool (pass force to overwrite)");

  std::filesystem::remove(t_ / "ws/pkg/extra.txt");
  t_.Write("ws/pkg/SKILL.md", skillMd("My Tool", "helps more"));
  // A forced reinstall replaces the whole folder, so files removed from the source vanish, and no
  // .install-my-tool folder is left in the skills root.
  EXPECT_EQ(installErr(t_ / "ws/pkg", true), "ok");
  EXPECT_FALSE(t_.Exists("data/skills/custom/my-tool/extra.txt"));
  // Get accepts the display name with its space as well as the id.
  EXPECT_EQ(store_->Get("my tool")->Description, "helps more");
  EXPECT_FALSE(t_.Exists("data/skills/.install-my-tool"));
}

TEST_F(SkillStoreTest, InstallFromAParentFolderAndFromFiles) {
  t_.Write("ws/many/b/SKILL.md", skillMd("bee"));
  t_.Write("ws/many/a/SKILL.md", skillMd("ant"));
  t_.Write("ws/many/c/readme.md", "not a skill");
  t_.Write("ws/many/top.md", "x");
  // Each subfolder holding a SKILL.md becomes its own skill, and the results come back in
  // alphabetical order. Folders without one and loose files are skipped.
  auto r = store_->InstallFromPath(t_ / "ws/many", {});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].Name, "ant");
  EXPECT_EQ((*r)[1].Name, "bee");

  // A file: only SKILL.md itself is taken, its siblings are not copied, and the folder name
  // stands in when the name gives no id.
  t_.Write("ws/周报/skill.md", skillMd("周报"));
  t_.Write("ws/周报/helper.txt", "x");
  // The lower-case skill.md is still taken as the skill file, but the folder name 周报 gives no safe
  // id either, so the install fails.
  auto f = store_->InstallFromPath(t_ / "ws/周报/skill.md", {});
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().Message(), "could not derive a safe skill id from name \"周报\"");
  t_.Write("ws/weekly/SKILL.md", skillMd("周报"));
  t_.Write("ws/weekly/helper.txt", "x");
  // Here the name gives no id, but the folder name weekly does.
  f = store_->InstallFromPath(t_ / "ws/weekly/SKILL.md", {});
  ASSERT_TRUE(f.ok()) << f.error().Message();
  EXPECT_EQ((*f)[0].RelPath, "custom/weekly");
  EXPECT_FALSE(t_.Exists("data/skills/custom/weekly/helper.txt"));

  struct Case {
    std::string path, err;
  };
  // Source errors: a file not named SKILL.md, a folder with no SKILL.md anywhere below it, a
  // missing path reported with the system's stat message, and a blank path.
  for (const auto& c : std::vector<Case>{
           {t_ / "ws/many/top.md", "expected a SKILL.md file, got top.md"},
           {t_ / "ws/many/c", "no SKILL.md found under " + t_.Path() + "/ws/many/c"},
           {t_ / "ws/missing",
            "stat skill source: stat " + t_.Path() + "/ws/missing: no such file or directory"},
           {"  ", "skill source path required"},
       }) {
    EXPECT_EQ(installErr(c.path), c.err) << c.path;
  }
}

TEST_F(SkillStoreTest, PackagesWithLinksOrSpecialFilesAreRefusedWhole) {
  t_.Write("outside/secret.txt", "keep out");
  t_.Write("ws/linked/SKILL.md", skillMd("linked"));
  t_.Write("ws/linked/docs/a.md", "a");
  t_.Symlink(t_ / "outside/secret.txt", "ws/linked/docs/z-link.txt");
  // A symlink anywhere in the package, even nested under docs, fails the whole install before
  // anything lands in custom or in a .install-linked folder.
  EXPECT_EQ(installErr(t_ / "ws/linked"), "copy skill package: refusing to copy symlink: " +
                                              t_.Path() + "/ws/linked/docs/z-link.txt");
  EXPECT_FALSE(t_.Exists("data/skills/custom/linked"));
  EXPECT_FALSE(t_.Exists("data/skills/.install-linked"));

  t_.Write("ws/linkmd/real.md", skillMd("linkmd"));
  t_.Symlink(t_ / "outside/secret.txt", "ws/linkmd/SKILL.md");
  // A SKILL.md that is itself a link pointing outside the package already fails when it is read,
  // with a different message.
  EXPECT_EQ(installErr(t_ / "ws/linkmd"), "read skill: open " + t_.Path() +
                                              "/ws/linkmd/SKILL.md: path escapes the base "
                                              "directory");

  t_.Write("ws/fifo/SKILL.md", skillMd("fifo"));
  // A named pipe counts as a special file and is refused just like a link.
  t_.Mkfifo("ws/fifo/pipe");
  EXPECT_EQ(installErr(t_ / "ws/fifo"),
            "copy skill package: refusing to copy special file: " + t_.Path() + "/ws/fifo/pipe");
  EXPECT_FALSE(t_.Exists("data/skills/custom/fifo"));

  // A forced reinstall whose copy fails keeps the skill it was meant to replace.
  t_.Write("ws/keep/SKILL.md", skillMd("keep"));
  ASSERT_EQ(installErr(t_ / "ws/keep"), "ok");
  t_.Symlink("/etc/hostname", "ws/keep/link");
  EXPECT_NE(installErr(t_ / "ws/keep", true), "ok");
  EXPECT_TRUE(store_->Get("keep").ok());
}

TEST_F(SkillStoreTest, SourceOverlappingTheInstalledFolderIsRefused) {
  t_.Write("ws/pkg/SKILL.md", skillMd("pkg"));
  ASSERT_EQ(installErr(t_ / "ws/pkg"), "ok");
  const std::string installed = t_ / "data/skills/custom/pkg";
  // Installing with force from the installed folder itself is refused, and that folder is left
  // intact.
  EXPECT_EQ(installErr(installed, true), "refusing to install skill from " + installed +
                                             ": it overlaps the installed folder " + installed);
  EXPECT_TRUE(t_.Exists("data/skills/custom/pkg/SKILL.md"));

  // A folder that contains the skills folder would be copied into itself.
  t_.Write("data/SKILL.md", skillMd("pkg"));
  EXPECT_EQ(installErr(t_ / "data", true), "refusing to install skill from " + t_.Path() +
                                               "/data: it overlaps the installed "
                                               "folder " +
                                               installed);
  EXPECT_TRUE(t_.Exists("data/skills/custom/pkg/SKILL.md"));
}

TEST_F(SkillStoreTest, ContentInstall) {
  // Cutting the text to its first 40 characters ends it inside the description line, before the
  // closing fence.
  auto i = store_->InstallFromContent(skillMd("Notes Helper").substr(0, 40), "", {});
  ASSERT_FALSE(i.ok());
  EXPECT_EQ(i.error().Message(), "unclosed YAML frontmatter");

  const std::string text = "---\nname: Notes Helper\ndescription: d\n---\nbody";
  i = store_->InstallFromContent(text, "", {});
  ASSERT_TRUE(i.ok()) << i.error().Message();
  EXPECT_EQ(i->RelPath, "custom/notes-helper");
  // A content install adds a final newline to the stored file.
  EXPECT_EQ(t_.Read("data/skills/custom/notes-helper/SKILL.md"), text + "\n");

  t_.Write("data/skills/custom/notes-helper/extra.txt", "x");
  i = store_->InstallFromContent(text, "", {});
  ASSERT_FALSE(i.ok());
  EXPECT_EQ(i.error().Message(), "skill already installed: notes-helper (pass force to overwrite)");
  // A forced content install rewrites only SKILL.md, so extra.txt stays. Text that already ends in
  // a newline is stored unchanged.
  ASSERT_TRUE(store_->InstallFromContent(text + " v2\n", "", {true}).ok());
  EXPECT_EQ(t_.Read("data/skills/custom/notes-helper/SKILL.md"), text + " v2\n");
  EXPECT_TRUE(t_.Exists("data/skills/custom/notes-helper/extra.txt"));

  // The second argument "../../evil" yields no id either, and the error reports the front-matter
  // name.
  i = store_->InstallFromContent("---\nname: ../..\ndescription: d\n---\n", "../../evil", {});
  ASSERT_FALSE(i.ok());
  EXPECT_EQ(i.error().Message(), "could not derive a safe skill id from name \"../..\"");

  const std::string big = "---\nname: big\ndescription: d\n---\n" + std::string(1 << 20, 'x');
  i = store_->InstallFromContent(big, "", {});
  ASSERT_FALSE(i.ok());
  // The limit is 1048576 bytes, and this text is that many plus its front matter, so it is refused
  // before any folder is made.
  EXPECT_EQ(i.error().Message(),
            "skill file too large (" + std::to_string(big.size()) + " bytes; at most 1048576)");
  EXPECT_FALSE(t_.Exists("data/skills/custom/big"));
}

TEST_F(SkillStoreTest, ListingReadsTheFoldersAfresh) {
  // Copied in by hand: seen at once.
  t_.Write("data/skills/custom/hand/SKILL.md", skillMd("Zeta"));
  // Folders with a broken or oversized SKILL.md, a loose .md file, a SKILL.md two levels down, a
  // symlinked folder and a symlinked SKILL.md are all left out of the list without failing it.
  t_.Write("data/skills/custom/broken/SKILL.md", "no front matter");
  t_.Write("data/skills/custom/huge/SKILL.md", skillMd("huge") + std::string(1 << 20, 'x'));
  t_.Write("data/skills/custom/loose.md", skillMd("loose"));
  t_.Write("data/skills/custom/deep/inner/SKILL.md", skillMd("deep"));
  t_.Write("elsewhere/linked/SKILL.md", skillMd("linked"));
  t_.Symlink(t_ / "elsewhere/linked", "data/skills/custom/linked");
  t_.Write("data/skills/custom/outlink/x", "");
  t_.Symlink(t_ / "elsewhere/linked/SKILL.md", "data/skills/custom/outlink/SKILL.md");
  // The same name as a public skill: listed after it, and deleting finds the custom one.
  t_.Write("data/skills/custom/dr/SKILL.md", skillMd("Draft-Reply", "my own"));

  // Public skills come first, then custom ones by name, and two skills may share a name across
  // categories.
  EXPECT_EQ(listed(),
            (std::vector<std::string>{"public:draft-reply", "custom:Draft-Reply", "custom:Zeta"}));
  // When both categories match a name, Get returns the public skill.
  EXPECT_EQ(store_->Get("DRAFT-REPLY")->Category, "public");

  // With the shared name, DeleteCustom removes the custom copy; called again with only the public
  // skill left, it refuses.
  ASSERT_FALSE(store_->DeleteCustom("draft-reply"));
  EXPECT_FALSE(t_.Exists("data/skills/custom/dr"));
  EXPECT_EQ(store_->DeleteCustom("draft-reply")->Message(), "only custom skills can be deleted");
  EXPECT_EQ(store_->DeleteCustom("nope")->Message(), "skill not found: nope");
  EXPECT_EQ(store_->DeleteCustom("")->Message(), "skill name required");

  std::filesystem::remove_all(t_ / "data/skills/custom");
  auto list = store_->List();
  // Listing fails outright once the custom folder itself is gone.
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error().Message(), "list skills custom: open " + t_.Path() +
                                        "/data/skills/custom: no such file or directory");
}

TEST_F(SkillStoreTest, DeleteAndClearCustomKeepTheStateTidy) {
  t_.Write("ws/a/SKILL.md", skillMd("alpha"));
  t_.Write("ws/b/SKILL.md", skillMd("beta"));
  ASSERT_EQ(installErr(t_ / "ws/a"), "ok");
  ASSERT_EQ(installErr(t_ / "ws/b"), "ok");
  // Disables all three so the state file holds every name before the deletes.
  for (const char* n : {"alpha", "beta", "draft-reply"}) ASSERT_FALSE(store_->SetEnabled(n, false));

  // Deleting matches the name without case and drops the id from the disabled list, keeping the
  // others in order.
  ASSERT_FALSE(store_->DeleteCustom("ALPHA"));
  EXPECT_FALSE(t_.Exists("data/skills/custom/alpha"));
  EXPECT_EQ(t_.Read("data/skills/state.json"),
            "{\n  \"disabled\": [\n    \"beta\",\n    \"draft-reply\"\n  ]\n}\n");

  // ClearCustom empties the custom folder but keeps the folder itself, and removes only custom ids
  // from the state.
  ASSERT_FALSE(store_->ClearCustom());
  EXPECT_TRUE(t_.Exists("data/skills/custom"));
  EXPECT_FALSE(t_.Exists("data/skills/custom/beta"));
  EXPECT_EQ(t_.Read("data/skills/state.json"),
            "{\n  \"disabled\": [\n    \"draft-reply\"\n  ]\n}\n");
  EXPECT_EQ(listed(), (std::vector<std::string>{"public:draft-reply (off)"}));
}

}  // namespace
}  // namespace skills
