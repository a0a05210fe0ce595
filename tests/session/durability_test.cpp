// A writer killed in the middle of a stream of appends loses nothing it was told was committed and
// leaves nothing half-written behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <thread>

#include "base/ids.h"
#include "session/store.h"
#include "session/temp_dir.h"

namespace {

namespace sql = session::sql;

// Content of the n-th message: its number followed by enough text to span database pages.
std::string Content(int n) {
  return std::to_string(n) + ":" + std::string(3000 + n % 7, 'a' + n % 26);
}

// The child: appends numbered messages forever, reporting each committed entry ID on `out`.
[[noreturn]] void AppendForever(const std::filesystem::path& dir, const std::string& sid, int out) {
  auto opened = session::Store::Open(dir);
  if (!opened.ok()) _exit(3);
  auto& store = *opened.value();
  auto msgs = store.GetMessages(sid);
  if (!msgs.ok()) _exit(4);
  std::string leaf = msgs->empty() ? "" : msgs->back().ID;
  for (int n = static_cast<int>(msgs->size());; n++) {
    types::Message m;
    m.ID = base::NewUUID();
    m.Role = "user";
    m.Content = Content(n);
    m.CreatedAt = base::Now();
    auto r = store.AppendMessage(sid, leaf, m);
    if (!r.ok()) _exit(5);
    leaf = *r;
    std::string line = leaf + "\n";
    if (write(out, line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(6);
  }
}

TEST(Durability, KilledWriterLosesNoCommittedMessage) {
  TempDir dir;
  std::string sid;
  {
    auto s = session::Store::Open(dir.path());
    ASSERT_TRUE(s.ok()) << s.error().Message();
    sid = s.value()->CreateSession("durable")->ID;
  }  // closed before forking: an open sqlite connection must not cross a fork

  std::mt19937 rng(12345);
  std::vector<std::string> reported;
  for (int round = 0; round < 4; round++) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      AppendForever(dir.path(), sid, fds[1]);
    }
    close(fds[1]);

    // Let a varying number of appends through, then kill without warning.
    size_t want = reported.size() + 20 + rng() % 40;
    FILE* in = fdopen(fds[0], "r");
    char line[64];
    while (reported.size() < want && fgets(line, sizeof line, in)) {
      std::string id(line);
      if (!id.empty() && id.back() == '\n') id.pop_back();
      reported.push_back(id);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer exited early with " << WEXITSTATUS(status);
    // Lines the child wrote before it died were committed too.
    while (fgets(line, sizeof line, in)) {
      std::string id(line);
      if (id.back() == '\n') reported.push_back(id.substr(0, id.size() - 1));
    }
    fclose(in);
    ASSERT_EQ(reported.size() >= want, true);

    auto s = session::Store::Open(dir.path());
    ASSERT_TRUE(s.ok()) << s.error().Message();
    auto msgs = s.value()->GetMessages(sid);
    ASSERT_TRUE(msgs.ok()) << msgs.error().Message();
    // Every reported append is there, in order, at the head of the chain; at most the one the child
    // committed but had not yet reported follows.
    ASSERT_GE(msgs->size(), reported.size()) << "round " << round;
    ASSERT_LE(msgs->size(), reported.size() + 1) << "round " << round;
    for (size_t i = 0; i < msgs->size(); i++) {
      if (i < reported.size()) {
        ASSERT_EQ(msgs->at(i).ID, reported[i]) << i;
      }
      ASSERT_EQ(msgs->at(i).Content, Content(static_cast<int>(i))) << i;
    }
    if (msgs->size() > reported.size()) reported.push_back(msgs->back().ID);

    // The chain holds every stored entry: nothing dangling or half-written outside it.
    auto c = sql::Conn::Open(dir.path() / "sessions.db");
    ASSERT_TRUE(c.ok());
    int64_t entries = -1;
    std::string integrity;
    ASSERT_TRUE(
        c->QueryRow("SELECT COUNT(*) FROM entries", {}, [&](const sql::Row& r) -> base::Status {
           entries = r.Int(0);
           return std::nullopt;
         }).ok());
    ASSERT_TRUE(c->QueryRow("PRAGMA integrity_check", {}, [&](const sql::Row& r) -> base::Status {
                   integrity = r.Text(0);
                   return std::nullopt;
                 }).ok());
    EXPECT_EQ(entries, static_cast<int64_t>(msgs->size()));
    EXPECT_EQ(integrity, "ok");
  }
}

}  // namespace
