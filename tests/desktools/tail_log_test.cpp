// The log follower on a real growing file: lines written in pieces, line breaks of every kind, a
// byte-order mark, and the last line without a break handed over at the end.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <thread>

#include "desktools/desktools.h"
#include "fixtures/temp_tree.h"

namespace {

using namespace std::chrono_literals;

class Lines {
 public:
  desktools::LogFunc Func() {
    return [this](const std::string& l) {
      std::lock_guard lk(mu_);
      lines_.push_back(l);
    };
  }
  std::vector<std::string> Get() {
    std::lock_guard lk(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

void append(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::app | std::ios::binary);
  f << text;
}

TEST(TailLogFile, PiecesBecomeWholeLines) {
  fixtures::TempTree tree;
  const std::string log = tree / "setup.log";
  tree.Write("setup.log", "");
  Lines got;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread t([&, ctx = ctx] { desktools::tailLogFile(ctx, log, got.Func(), 20ms); });

  append(log, "\xEF\xBB\xBF" "a\r\nb");
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(got.Get(), std::vector<std::string>{"a"}) << "b waits for the end of its line";
  append(log, "c\n\n\r\n");
  append(log, "d\re\r");
  std::this_thread::sleep_for(150ms);
  append(log, "\nf\n中文\r\nlast");
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(got.Get(), (std::vector<std::string>{"a", "bc", "d", "e", "f", "中文"}));
  cancel();
  t.join();
  EXPECT_EQ(got.Get(), (std::vector<std::string>{"a", "bc", "d", "e", "f", "中文", "last"}));
}

TEST(TailLogFile, AFileThatAppearsLaterAndTheFinalRead) {
  fixtures::TempTree tree;
  const std::string log = tree / "later.log";
  Lines got;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // A long interval: only the read made when the token fires sees the text.
  std::thread t([&, ctx = ctx] { desktools::tailLogFile(ctx, log, got.Func(), 10s); });
  std::this_thread::sleep_for(50ms);
  tree.Write("later.log", "one\r\ntwo");
  cancel();
  t.join();
  EXPECT_EQ(got.Get(), (std::vector<std::string>{"one", "two"}));
}

}  // namespace
