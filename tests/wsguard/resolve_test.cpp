/*
 * Tests the lexical path helpers, which work on text alone, and then Resolve and RealPath, which
 * consult the file system through a temporary tree holding links that point inside the workspace,
 * outside it and nowhere. Resolve must give a canonical path under the workspace root, or an error
 * that quotes the path as given.
 */
#include "wsguard/resolve.h"

#include <gtest/gtest.h>

#include "fixtures/temp_tree.h"
#include "wsguard/lexical_path.h"

namespace wsguard {
namespace {

TEST(LexicalPath, CleanJoinDirRel) {
  struct Case {
    std::string in, clean;
  };
  // Clean turns "" into "." and drops ".." at the root ("/../x" gives "/x"), but keeps leading
  // ".." on relative paths.
  for (const auto& c : std::vector<Case>{{"", "."},
                                         {"a//b/./c/..", "a/b"},
                                         {"/../x", "/x"},
                                         {"../../a/../b", "../../b"},
                                         {"a/../..", ".."},
                                         {"/", "/"},
                                         {"./", "."}}) {
    EXPECT_EQ(Clean(c.in), c.clean) << c.in;
  }
  // Join cleans its result, so "../x" under "/ws" leaves the workspace.
  EXPECT_EQ(Join("/ws", "../x"), "/x");
  EXPECT_EQ(Dir("/a/b"), "/a");
  EXPECT_EQ(Dir("/a"), "/");
  EXPECT_EQ(Dir("a"), ".");

  struct RelCase {
    std::string base, target, rel;
    bool ok;
  };
  // Rel fails when one path is absolute and the other relative, and when the base starts with
  // ".."; "/wsx" is a sibling of "/ws", not inside it.
  for (const auto& c : std::vector<RelCase>{{"/ws", "/ws", ".", true},
                                            {"/ws", "/ws/a/b", "a/b", true},
                                            {"/ws", "/wsx/a", "../wsx/a", true},
                                            {"/ws/a", "/", "../..", true},
                                            {"/ws", "rel", "", false},
                                            {"../a", "b", "", false}}) {
    auto r = Rel(c.base, c.target);
    EXPECT_EQ(r.ok(), c.ok) << c.base << " " << c.target;
    if (r.ok()) EXPECT_EQ(*r, c.rel) << c.base << " " << c.target;
  }
}

TEST(LexicalPath, InsideComparesBytesAndElements) {
  struct Case {
    std::string base, target;
    bool inside;
  };
  // Comparison is by bytes, so case matters, and only at whole elements, so "/w/projects" is not
  // under "/w/proj"; the target is cleaned first, and "..x" is an ordinary name.
  for (const auto& c : std::vector<Case>{{"/w/proj", "/w/proj", true},
                                         {"/w/proj", "/w/proj/..x", true},
                                         {"/w/proj", "/w/proj/a/../b", true},
                                         {"/w/proj", "/w/PROJ/secret", false},
                                         {"/w/proj", "/w/projects", false},
                                         {"/w/proj", "/w", false},
                                         {"/w/proj", "relative", false}}) {
    EXPECT_EQ(Inside(c.base, c.target), c.inside) << c.base << " " << c.target;
  }
}

TEST(Resolve, CasesInsideAndOutsideTheRoot) {
  fixtures::TempTree t;
  t.Write("proj/src/a.txt", "a");
  t.Write("PROJ/secret.txt", "s");
  t.Write("other/x.txt", "x");
  // linkout leaves proj, linkin stays inside it, dangling points at a missing file, and alias is a
  // link to the root itself.
  t.Symlink("../other", "proj/linkout");
  t.Symlink("src", "proj/linkin");
  t.Symlink("../other/missing.txt", "proj/dangling");
  t.Symlink("proj", "alias");
  const std::string root = t / "proj";

  struct Case {
    std::string path, want, err;
  };
  // An empty path gives the root, and a missing file under the root resolves; errors quote the
  // path exactly as given, whether absolute or relative.
  for (const auto& c : std::vector<Case>{
           {"", root, ""},
           {"src/a.txt", root + "/src/a.txt", ""},
           {"new/dir/file.txt", root + "/new/dir/file.txt", ""},
           {root + "/src/a.txt", root + "/src/a.txt", ""},
           {"linkin/a.txt", root + "/src/a.txt", ""},
           {"..x", root + "/..x", ""},
           // The nearest existing ancestor decides; the link's missing target is not looked at.
           {"dangling", root + "/dangling", ""},
           {"../x", "", "path outside workspace: ../x"},
           {"../PROJ/secret.txt", "", "path outside workspace: ../PROJ/secret.txt"},
           {t / "PROJ/secret.txt", "", "path outside workspace: " + (t / "PROJ/secret.txt")},
           {"linkout/x.txt", "", "path outside workspace: linkout/x.txt"},
           {"/etc/passwd", "", "path outside workspace: /etc/passwd"}}) {
    auto r = Resolve(root, c.path);
    if (c.err.empty()) {
      ASSERT_TRUE(r.ok()) << c.path << ": " << r.error().Message();
      EXPECT_EQ(*r, c.want) << c.path;
    } else {
      ASSERT_FALSE(r.ok()) << c.path << " gave " << *r;
      EXPECT_EQ(r.error().Message(), c.err) << c.path;
    }
  }

  // A root reached through a link resolves to canonical paths.
  EXPECT_EQ(*Resolve(t / "alias", "src/a.txt"), root + "/src/a.txt");
  // A missing root fails before any path is considered, and the realpath error is wrapped in the
  // message.
  auto missing = Resolve(t / "nope", "a");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(),
            "resolve workspace root: realpath " + (t / "nope") + ": no such file or directory");
}

TEST(RealPath, FollowsLinksAndNeedsTheObject) {
  fixtures::TempTree t;
  t.Write("d/f", "");
  t.Symlink("d", "l");
  EXPECT_EQ(*RealPath(t / "l/f"), t / "d/f");
  EXPECT_FALSE(RealPath(t / "l/missing").ok());
  // Longer than any fixed buffer a lookup might start with.
  std::string deep = "d";
  // Sixty elements of 11 bytes each give a path of over 660 bytes below the tree.
  for (int i = 0; i < 60; ++i) deep += "/abcdefghij";
  t.Mkdir(deep);
  EXPECT_EQ(*RealPath(t / deep), t / deep);
}

}  // namespace
}  // namespace wsguard
