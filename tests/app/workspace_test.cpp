// The workspace browser through the bound operations: opening, closing and the recent list in the
// settings file, listing order and hidden names, confinement (climbing out, links out), previews
// at the size limit, the type of a file, FIFOs, and handing a file to its default program.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <random>

#include "app/mime_sniff.h"
#include "app_fixture.h"
#include "base/base64.h"

namespace {

using apptest::AppEnv;
using apptest::RecordingHost;
using apptest::RunningApp;
using base::Json;

class WorkspaceTest : public AppEnv {
 protected:
  // Root folder that each test opens as the workspace; it sits beside sibling folders and files in
  // the same tree.
  std::string ws() const { return tree_.Path() + "/ws"; }
  // Flattens a listing into names with a trailing slash on folders, so one vector comparison
  // checks both order and kind.
  std::vector<std::string> names(const Json& list) {
    std::vector<std::string> out;
    for (const auto& e : list) {
      out.push_back(e["name"].get<std::string>() + (e["isDir"].get<bool>() ? "/" : ""));
    }
    return out;
  }
};

TEST_F(WorkspaceTest, OpenCloseAndTheRecentListInTheSettingsFile) {
  tree_.Mkdir("ws");
  tree_.Mkdir("other");
  tree_.Write("plain.txt", "x");
  RunningApp r;
  // Before Startup, workspace operations and both watchers fail with fixed messages instead of
  // touching state.
  EXPECT_EQ(r.Error("OpenWorkspacePath", {ws()}), "harness not initialized");
  EXPECT_EQ(r.Error("CloseWorkspace"), "harness not initialized");
  EXPECT_EQ(r.Error("WatchWorkspaceFile", {"a"}), "file watcher not ready");
  EXPECT_EQ(r.Error("WatchWorkspaceDir", {""}), "dir watcher not ready");
  // A null host is enough to open workspaces by path, but not to show a folder dialog or hand
  // files to other programs.
  r.App().Startup(nullptr);
  ASSERT_EQ(r.Call("GetInitError")["result"], "");

  EXPECT_EQ(r.Call("GetWorkspace")["result"],
            Json::parse(R"({"path":"","name":"","open":false,"recent":[]})"));
  for (const char* op : {"ListWorkspaceEntries", "ReadWorkspaceFile", "OpenWorkspaceFile",
                         "WatchWorkspaceFile", "WatchWorkspaceDir"}) {
    EXPECT_EQ(r.Error(op, {""}), "no workspace open") << op;
  }
  EXPECT_EQ(r.Error("OpenWorkspacePath", {"  "}), "workspace path required");
  EXPECT_EQ(r.Error("OpenWorkspacePath", {tree_.Path() + "/missing"}),
            "stat workspace: stat " + tree_.Path() + "/missing: no such file or directory");
  EXPECT_EQ(r.Error("OpenWorkspacePath", {tree_.Path() + "/plain.txt"}),
            "workspace must be a directory");
  // Without a host there is no dialog to ask, so OpenWorkspace fails even though OpenWorkspacePath
  // works.
  EXPECT_EQ(r.Error("OpenWorkspace"), "app context not ready");

  // Surrounding spaces and the trailing slash are trimmed, so the stored path equals ws() exactly.
  auto opened = r.Call("OpenWorkspacePath", {" " + ws() + "/ "})["result"];
  EXPECT_EQ(opened["path"], ws());
  EXPECT_EQ(opened["name"], "ws");
  EXPECT_EQ(opened["open"], true);
  r.Call("OpenWorkspacePath", {tree_.Path() + "/other"});
  // Reopening ws after other moves it to the front without a duplicate: three opens leave two
  // recent entries, ws first.
  auto again = r.Call("OpenWorkspacePath", {ws()})["result"];
  ASSERT_EQ(again["recent"].size(), 2u) << again;
  EXPECT_EQ(again["recent"][0], Json::parse(R"({"path":")" + ws() + R"(","name":"ws"})"));
  EXPECT_EQ(again["recent"][1]["name"], "other");
  // The harness working directory follows the open workspace.
  EXPECT_EQ(r.App().GetHarness()->WorkDir(), ws());

  std::ifstream f(dataDir() + "/config.yaml");
  std::string yaml((std::istreambuf_iterator<char>(f)), {});
  EXPECT_NE(yaml.find(ws()), std::string::npos) << yaml;

  auto closed = r.Call("CloseWorkspace")["result"];
  EXPECT_EQ(closed["open"], false);
  EXPECT_EQ(closed["path"], "");
  EXPECT_EQ(closed["recent"], again["recent"]);
  // Closing keeps the recent list but points the harness back at the workspace folder inside the
  // data directory.
  EXPECT_EQ(r.App().GetHarness()->WorkDir(), dataDir() + "/workspace");

  // A restart reads both back from the file.
  r.App().Shutdown();
  // A fresh instance must rebuild the closed state, including recent, purely from config.yaml.
  RunningApp next;
  next.App().Startup(nullptr);
  EXPECT_EQ(next.Call("GetWorkspace")["result"], closed);
}

TEST_F(WorkspaceTest, OpenWorkspaceAsksTheFolderDialogAndNeedsOne) {
  tree_.Mkdir("ws");
  RunningApp r;
  auto host = std::make_shared<RecordingHost>();
  r.App().Startup(host);
  // A host without a folder dialog gives this fixed message rather than "cancelled".
  EXPECT_EQ(r.Error("OpenWorkspace"), "此模式下无法打开文件对话框，请填写路径");
  std::string title, answer = "  ";
  r.App().SetFolderDialog([&](const std::string& t) -> base::Result<std::string> {
    title = t;
    // A blank answer counts as a cancel once it is trimmed.
    return answer;
  });
  EXPECT_EQ(r.Error("OpenWorkspace"), "cancelled");
  EXPECT_EQ(title, "打开工作区");
  answer = ws();
  EXPECT_EQ(r.Call("OpenWorkspace")["result"]["path"], ws());
}

TEST_F(WorkspaceTest, ListingHidesToolFoldersSortsFoldersFirstAndStaysInside) {
  // Build, node_modules and .git are all left out of the expected root listing, while the dotfile
  // .env is still shown.
  for (const char* d : {"ws/node_modules", "ws/.git", "ws/src", "ws/A", "ws/Build"}) tree_.Mkdir(d);
  for (const char* f : {"ws/b.txt", "ws/a.txt", "ws/.env", "ws/src/main.cpp", "ws/src/Zed.h"}) {
    tree_.Write(f, "x");
  }
  // One link escapes to /etc and one stays inside; confinement is judged on the resolved target.
  tree_.Symlink("/etc", "ws/link");
  tree_.Symlink(tree_.Path() + "/ws/src", "ws/srclink");
  RunningApp r;
  r.App().Startup(nullptr);
  r.Call("OpenWorkspacePath", {ws()});

  auto root = r.Call("ListWorkspaceEntries", {""})["result"];
  // A link to a folder is listed as a file.
  EXPECT_EQ(names(root), (std::vector<std::string>{"A/", "src/", ".env", "a.txt", "b.txt", "link",
                                                   "srclink"}));
  EXPECT_EQ(root[1], Json::parse(R"({"name":"src","path":"src","isDir":true})"));
  // Backslashes become slashes, and leading or trailing slashes and spaces are trimmed, so each
  // spelling lists src.
  for (const char* rel : {"src", "\\src\\", "/src/", " src "}) {
    auto sub = r.Call("ListWorkspaceEntries", {rel});
    ASSERT_TRUE(sub.contains("result")) << rel << sub;
    // main.cpp comes before Zed.h, so names are compared without case; plain byte order would put
    // Z first.
    EXPECT_EQ(names(sub["result"]), (std::vector<std::string>{"main.cpp", "Zed.h"})) << rel;
    EXPECT_EQ(sub["result"][0]["path"], "src/main.cpp") << rel;
  }
  EXPECT_EQ(r.Error("ListWorkspaceEntries", {"../x"}), "path outside workspace: ../x");
  // Listing through the /etc link is refused because its target resolves outside the workspace.
  EXPECT_EQ(r.Error("ListWorkspaceEntries", {"link"}), "path outside workspace: link");
  EXPECT_EQ(r.Error("ReadWorkspaceFile", {"link/hostname"}),
            "path outside workspace: link/hostname");
  // The message shows the path with slashes, and ws2 is refused even though its name begins with
  // ws.
  EXPECT_EQ(r.Error("ReadWorkspaceFile", {"..\\ws2\\x"}), "path outside workspace: ../ws2/x");
  // Listing a regular file fails with the list prefix rather than a confinement error.
  EXPECT_EQ(r.Error("ListWorkspaceEntries", {"a.txt"}).rfind("list workspace: ", 0), 0u);
  // The link inside the workspace is followed for listing, as its own folder.
  EXPECT_EQ(names(r.Call("ListWorkspaceEntries", {"srclink"})["result"]),
            (std::vector<std::string>{"main.cpp", "Zed.h"}));
}

TEST_F(WorkspaceTest, ReadingPreviewsUpToTheLimitWithTheirType) {
  tree_.Mkdir("ws/dir");
  // A fixed seed keeps the random bytes, and so the sniffed types, the same on every run.
  std::mt19937 rng(7);
  std::string random(2048, '\0');
  for (auto& c : random) c = static_cast<char>(rng());
  // The length 16 keeps the embedded zero bytes that a C string would cut off.
  const std::string png = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + "rest";
  tree_.Write("ws/README", "Just some words.\n");
  tree_.Write("ws/data.bin", random);
  std::string several;  // read in several slices, the last one short
  while (several.size() < 700001) several += random;
  several.resize(700001);
  tree_.Write("ws/several.bin", several);
  // The upper-case extension is still matched, so the type comes from the name despite the random
  // content.
  tree_.Write("ws/X.DOCX", random);
  tree_.Write("ws/picture", png);
  tree_.Write("ws/page", "  <!DOCTYPE html><p>x");
  // The .txt name wins over binary-looking content, but no charset is added.
  tree_.Write("ws/notes.txt", "\x01 binary-looking but named .txt");
  tree_.Mkfifo("ws/pipe");
  tree_.SetMtime("ws/README", 1700000000);
  // ftruncate makes files of exactly 40 MiB (41943040 bytes) and one byte more without writing
  // their content.
  for (auto [name, size] : {std::pair{"limit.bin", int64_t{41943040}}, {"over.bin", int64_t{41943041}}}) {
    int fd = open((ws() + "/" + name).c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_EQ(ftruncate(fd, size), 0);
    close(fd);
  }
  RunningApp r;
  r.App().Startup(nullptr);
  r.Call("OpenWorkspacePath", {ws()});

  auto readme = r.Call("ReadWorkspaceFile", {"\\README"})["result"];
  EXPECT_EQ(readme["name"], "README");
  EXPECT_EQ(readme["path"], "README");
  EXPECT_EQ(readme["mimeType"], "text/plain; charset=utf-8");
  // Sixteen characters plus the newline give 17; modTime is reported in milliseconds.
  EXPECT_EQ(readme["size"], 17);
  EXPECT_EQ(readme["modTime"], int64_t{1700000000} * 1000);
  EXPECT_EQ(base::Base64Decode(readme["content"].get<std::string>()), "Just some words.\n");
  auto big = r.Call("ReadWorkspaceFile", {"several.bin"})["result"];
  EXPECT_EQ(big["size"], 700001);
  EXPECT_TRUE(base::Base64Decode(big["content"].get<std::string>()) == several);

  struct Case {
    const char* rel;
    const char* mime;
  };
  for (const auto& c : std::vector<Case>{
           {"data.bin", "application/octet-stream"},
           {"X.DOCX",
            "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
           {"picture", "image/png"},
           {"page", "text/html; charset=utf-8"},
           {"notes.txt", "text/plain"}}) {
    EXPECT_EQ(r.Call("ReadWorkspaceFile", {c.rel})["result"]["mimeType"], c.mime) << c.rel;
  }

  // 56 MB of JSON: checked by its frame and length rather than parsed.
  auto limit = r.CallRaw("ReadWorkspaceFile", {"limit.bin"});
  ASSERT_TRUE(limit.ok()) << limit.error().Message();
  const std::string head = R"({"name":"limit.bin","path":"limit.bin","mimeType":"application/octet-stream","size":41943040,"modTime":)";
  EXPECT_EQ(limit->substr(0, head.size()), head);
  const size_t content = limit->find(R"(,"content":")");
  ASSERT_NE(content, std::string::npos);
  // The 14 bytes are the 12 of the content key prefix plus the closing quote and brace; 41943040
  // bytes encode to ceil(41943040/3)*4 = 55924056 characters.
  EXPECT_EQ(limit->size() - content - 14, (41943040u + 2) / 3 * 4);
  // 41943040 mod 3 is 1, so the final group holds one zero byte and encodes as AA==.
  EXPECT_EQ(limit->substr(limit->size() - 6), "AA==\"}");
  // One byte over the limit is refused, and the limit is stated as 40 MB.
  EXPECT_EQ(r.Error("ReadWorkspaceFile", {"over.bin"}),
            "file too large for preview (40 MB > 40 MB limit)");

  EXPECT_EQ(r.Error("ReadWorkspaceFile", {"dir"}), "path is a directory");
  // A FIFO gets past the stat check but is refused when read, since it is not a regular file.
  EXPECT_EQ(r.Error("ReadWorkspaceFile", {"pipe"}),
            "read file: " + ws() + "/pipe: not a regular file");
  EXPECT_EQ(r.Error("ReadWorkspaceFile", {"missing.txt"}),
            "stat file: open " + ws() + "/missing.txt: no such file or directory");
}

TEST_F(WorkspaceTest, OpenWorkspaceFileHandsOverOneFileURL) {
  tree_.Write("ws/a b#1.txt", "x");
  tree_.Mkdir("ws/dir");
  RunningApp r;
  auto host = std::make_shared<RecordingHost>();
  r.App().Startup(host);
  EXPECT_EQ(r.Error("OpenWorkspaceFile", {"a b#1.txt"}), "no workspace open");
  r.Call("OpenWorkspacePath", {ws()});
  // A successful hand-over returns null; the space and # are percent-encoded in the URL.
  EXPECT_EQ(r.Call("OpenWorkspaceFile", {"a b#1.txt"})["result"], nullptr);
  EXPECT_EQ(r.Error("OpenWorkspaceFile", {"dir"}), "path is a directory");
  EXPECT_EQ(r.Error("OpenWorkspaceFile", {"gone"}).rfind("stat file: stat ", 0), 0u);
  EXPECT_EQ(r.Error("OpenWorkspaceFile", {"../x"}), "path outside workspace: ../x");
  // The recording host guards opened with mu, so it is read under that lock.
  std::lock_guard lk(host->mu);
  // Only one URL is recorded, so the failed calls above hand nothing over.
  EXPECT_EQ(host->opened, std::vector<std::string>{"file://" + ws() + "/a%20b%231.txt"});
}

TEST_F(WorkspaceTest, OpenWorkspaceFileWithoutAShellContext) {
  tree_.Write("ws/a.txt", "x");
  RunningApp r;
  r.App().Startup(nullptr);
  r.Call("OpenWorkspacePath", {ws()});
  // With no host, the path is checked and then the hand-over fails with the context error.
  EXPECT_EQ(r.Error("OpenWorkspaceFile", {"a.txt"}), "app context not ready");
}

}  // namespace
