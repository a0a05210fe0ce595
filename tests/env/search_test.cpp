/*
 * Tests pattern matching, file listing and content search in the execution environment against a
 * real temporary tree. GlobMatch is checked on its own first. SearchTest then gives each test a
 * fresh tree with an empty "ws" workspace and wraps Glob and Grep with a background context. Every
 * result is folded into one string, either the output text or "error: " plus the message, so each
 * table row compares a single value. The cases cover ordering, skipped files, limits, CR LF and
 * line rules, agreement with a plain per-line RE2 match, cutting long lines for display, and
 * cancellation.
 */
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <chrono>
#include <functional>
#include <thread>

#include "base/text.h"
#include "env/execution_env.h"
#include "env/glob_match.h"
#include "fixtures/temp_tree.h"

namespace env {
namespace {

TEST(GlobMatch, Cases) {
  struct Case {
    std::string pattern, name;
    bool match;
  };
  for (const auto& c : std::vector<Case>{{"*.go", "a.go", true},
                                         {"*.GO", "a.go", false},
                                         {"src/*.go", "src/a/b.go", true},
                                         {"*", "a/b", true},
                                         {"*", "a\\b", false},
                                         {"?.txt", "é.txt", true},
                                         {"?.txt", "ab.txt", false},
                                         {"[a-c]x", "bx", true},
                                         {"[^a-c]x", "bx", false},
                                         {"[^a-c]x", "dx", true},
                                         {"[ab", "a", false},
                                         {"[]a]", "]", false},
                                         {"*_test.go", "x_test.go", true},
                                         {"a*b*c", "axxbyyc", true},
                                         {"a*b*c", "axxbyy", false},
                                         {"", "", true},
                                         {"exact", "exact", true}}) {
    // The pattern and name are streamed so a failing row identifies itself.
    EXPECT_EQ(GlobMatch(c.pattern, c.name), c.match) << c.pattern << " " << c.name;
  }
}

// Each test owns its temp tree, so files written by one test never reach another.
class SearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    t_.Mkdir("ws");
    env_ = *ExecutionEnv::New(t_ / "ws");
  }
  // A limit of 0 takes the default head limit, which GlobLimits shows to be 200.
  Output glob(const std::string& pattern, const std::string& path = "", int64_t limit = 0) {
    return env_->Glob(base::Context::Background(), GlobOptions{pattern, path, limit});
  }
  Output grep(GrepOptions o) { return env_->Grep(base::Context::Background(), o); }
  // Errors and text share one string form so table rows can expect either kind of outcome.
  static std::string text(const Output& o) { return o.Err ? "error: " + o.Err->Message() : o.Text; }

  fixtures::TempTree t_;
  std::shared_ptr<ExecutionEnv> env_;
};

TEST_F(SearchTest, GlobCases) {
  // Names inside node_modules and .git test the default skipping, and "A.go" tests the order. It
  // sorts before "b.txt" and "main.go" because capitals come first in byte order.
  for (const auto& f : {"main.go", "b.txt", "src/a.go", "src/x/deep.go", "src/z.txt",
                        "node_modules/m/index.go", ".git/config.go", "A.go"}) {
    t_.Write("ws/" + std::string(f), "x");
  }
  // The FIFO, the link to a file and the link to a parent folder must all be left out. The "loop"
  // link would also recurse without end if links were followed.
  t_.Mkfifo("ws/src/pipe.go");
  t_.Symlink("../b.txt", "ws/src/link.go");
  t_.Symlink("..", "ws/src/loop");
  struct Case {
    std::string pattern, path, want;
  };
  for (const auto& c : std::vector<Case>{
           {"**/*.go", "", "A.go\nmain.go\nsrc/a.go\nsrc/x/deep.go"},
           {"*.go", "", "A.go\nmain.go\nsrc/a.go\nsrc/x/deep.go"},
           {"src/*.go", "", "src/a.go\nsrc/x/deep.go"},
           {"*.GO", "", "No files matching \"*.GO\" in ."},
           // Only the folder's own regular files: no sub-folders, links or FIFOs.
           {"*", "src", "src/a.go\nsrc/z.txt"},
           {"*", "", "A.go\nb.txt\nmain.go"},
           // A skipped folder is walked when it is the starting point.
           {"*.go", "node_modules", "node_modules/m/index.go"},
           {"*.txt", "b.txt", "b.txt"},
           {"nothing", "src", "No files matching \"nothing\" in src"},
           {"  ", "", "error: pattern is required"},
           {"*", "missing",
            "error: stat missing: stat " + t_ / "ws/missing" + ": no such file or directory"},
           {"*", "../", "error: path outside work dir: " + t_.Path()}}) {
    // The failure message names both the pattern and the starting path.
    EXPECT_EQ(text(glob(c.pattern, c.path)), c.want) << c.pattern << " in " << c.path;
  }
}

TEST_F(SearchTest, GlobLimits) {
  // This makes 250 files, f1000 to f1249, one folder deep.
  for (int i = 0; i < 250; ++i) t_.Write("ws/many/f" + std::to_string(1000 + i) + ".txt", "");
  auto o = glob("*.txt");
  auto lines = base::Split(o.Text, "\n");
  // With the default limit of 200 the first 200 sorted names show, so index 199 is f1199 and index
  // 200 is the truncation note: 201 lines.
  ASSERT_EQ(lines.size(), 201u);
  EXPECT_EQ(lines[199], "many/f1199.txt");
  EXPECT_EQ(lines[200],
            "[truncated: showing 200 results (head_limit=200); narrow pattern/path or raise "
            "head_limit]");
  // 5000 exceeds the 250 files, so all of them show with no note.
  EXPECT_EQ(base::Split(glob("*.txt", "", 5000).Text, "\n").size(), 250u);
  // "f10*.txt" selects f1000 to f1099, which is 100 names under the default limit, so no note is
  // added.
  EXPECT_EQ(base::Split(glob("f10*.txt", "", 0).Text, "\n").size(), 100u);
  // Exactly the limit: no truncation line.
  EXPECT_EQ(base::Split(glob("*.txt", "", 250).Text, "\n").size(), 250u);
}

TEST_F(SearchTest, GrepContentWithContext) {
  t_.Write("ws/a.txt", "l1\nl2\nmatch3\nl4\nmatch5\nl6\nl7\nl8\nl9\nmatch10\n");
  GrepOptions o{"match", "", "", false, "", 0, 2};
  // match5 was shown as context of match3 first, so it keeps its "-".
  EXPECT_EQ(text(grep(o)),
            "a.txt-1-l1\na.txt-2-l2\na.txt:3:match3\na.txt-4-l4\na.txt-5-match5\na.txt-6-l6\n"
            "a.txt-7-l7\na.txt-8-l8\na.txt-9-l9\na.txt:10:match10");
  // With no context, only the "name:n:text" lines of the matches remain.
  o.Context = 0;
  EXPECT_EQ(text(grep(o)), "a.txt:3:match3\na.txt:5:match5\na.txt:10:match10");
  // A matching line already shown as context keeps its "-".
  t_.Write("ws/a.txt", "match1\nmatch2\n");
  o.Context = 1;
  EXPECT_EQ(text(grep(o)), "a.txt:1:match1\na.txt-2-match2");
}

TEST_F(SearchTest, GrepModesFiltersAndMessages) {
  // The Go files are lowercase "func"; README has "Func", which only a case-insensitive search
  // finds.
  t_.Write("ws/src/a.go", "package a\nfunc A() {}\n");
  t_.Write("ws/src/b_test.go", "package a\nfunc TestB() {}\nfunc TestC() {}\n");
  t_.Write("ws/README.md", "Func docs\n");
  // Both hidden files hold a match, and it must appear only when node_modules is the starting
  // path.
  t_.Write("ws/node_modules/x/y.go", "func Hidden() {}\n");
  t_.Write("ws/.git/z.go", "func Hidden() {}\n");
  struct Case {
    GrepOptions o;
    std::string want;
  };
  // Mode names are matched regardless of case. Count mode ends with a total line, and a bad mode
  // or regex is reported with the error text the test expects.
  for (const auto& c : std::vector<Case>{
           {{"func", "", "", false, "files_with_matches"}, "src/a.go\nsrc/b_test.go"},
           {{"func", "", "", true, "FILES_WITH_MATCHES"}, "README.md\nsrc/a.go\nsrc/b_test.go"},
           {{"func", "", "", false, "count"},
            "src/a.go:1\nsrc/b_test.go:2\nTotal: 3 matches across 2 files"},
           {{"func", "", "*_test.go", false, "content"},
            "src/b_test.go:2:func TestB() {}\nsrc/b_test.go:3:func TestC() {}"},
           // A filter with "/" is matched against the display path, which then needs one.
           {{"package", "", "**/*.go", false, "files_with_matches"}, "src/a.go\nsrc/b_test.go"},
           {{"package", "src", "", false, "count"},
            "src/a.go:1\nsrc/b_test.go:1\nTotal: 2 matches across 2 files"},
           {{"^func [A-Z]\\(\\)", "src/a.go"}, "src/a.go:2:func A() {}"},
           {{"Hidden"}, "No matches for \"Hidden\" in ."},
           {{"Hidden", "node_modules"}, "No matches for \"Hidden\" in node_modules"},
           {{"(?i)FUNC", "", "*.md"}, "README.md:1:Func docs"},
           {{"  "}, "error: pattern is required"},
           {{"x", "", "", false, "lines"},
            "error: output_mode must be content, files_with_matches, or count"},
           {{"[unclosed"}, "error: invalid pattern: missing ]: [unclosed"},
           {{"x", "nope"},
            "error: stat nope: stat " + t_ / "ws/nope" + ": no such file or directory"}}) {
    // Rows are identified by pattern and mode.
    EXPECT_EQ(text(grep(c.o)), c.want) << c.o.Pattern << " " << c.o.OutputMode;
  }
}

TEST_F(SearchTest, GrepSkipsBinaryOversizedAndSpecialFiles) {
  // The expected note counts big.txt as oversized. logo.PNG counts as binary although its bytes
  // are plain text, and nul.dat counts as binary for its NUL byte: 2 binary and 1 oversized.
  t_.Write("ws/big.txt", std::string(3 * 1024 * 1024, 'n') + "\nneedle\n");
  t_.Write("ws/logo.PNG", "needle");
  t_.Write("ws/nul.dat", std::string("needle\0", 7));
  t_.Write("ws/ok.txt", "needle\n");
  t_.Mkfifo("ws/fifo.txt");  // must neither hang nor count
  // The skip note follows the results on its own line.
  EXPECT_EQ(text(grep({"needle"})), "ok.txt:1:needle\n[skipped 2 binary, 1 oversized files]");
  // A legacy encoding is skipped in content mode but counted line by line.
  t_.Write("ws/ok.txt", "caf\xe9 needle\nneedle\n");
  // The "No matches" message carries no skip note, even though the same files are still skipped.
  EXPECT_EQ(text(grep({"needle"})), "No matches for \"needle\" in .");
  // In count mode both lines of the non-UTF-8 file count, and the skip note returns after the
  // total.
  EXPECT_EQ(text(grep({"needle", "", "", false, "count"})),
            "ok.txt:2\nTotal: 2 matches across 1 files\n[skipped 2 binary, 1 oversized files]");
}

TEST_F(SearchTest, GrepLineRules) {
  // CR LF lines: "$" sees the end of the line, not the CR.
  t_.Write("ws/crlf.txt", "alpha\r\nbeta\r\n");
  // Both lines match because the CR is dropped before matching, and the shown text has no trailing
  // CR.
  EXPECT_EQ(text(grep({"a$"})), "crlf.txt:1:alpha\ncrlf.txt:2:beta");
  // \A and \z hold at both ends of every line.
  EXPECT_EQ(text(grep({"\\Abeta\\z"})), "crlf.txt:2:beta");
  // A pattern that could span lines in a whole-buffer scan still matches within lines only.
  t_.Write("ws/crlf.txt", "one a\nb two\nab\n");
  EXPECT_EQ(text(grep({"a\\s*b"})), "crlf.txt:3:ab");
  // Even with dot matching newline, a match cannot reach past its own line.
  EXPECT_EQ(text(grep({"(?s)a.*b"})), "crlf.txt:3:ab");
  // The final LF ends the last line and does not start an empty one, so "^$" finds nothing in this
  // file.
  EXPECT_EQ(text(grep({"^$", "", "", false, "count"})), "No matches for \"^$\" in .");
  t_.Write("ws/crlf.txt", "x\n\ny\n");
  EXPECT_EQ(text(grep({"^$", "", "", false, "count"})),
            "crlf.txt:1\nTotal: 1 matches across 1 files");
  // Turning multi-line mode off changes nothing, since "^" already sits at each line's start.
  EXPECT_EQ(text(grep({"(?-m)^y"})), "crlf.txt:3:y");
}

TEST_F(SearchTest, GrepLimits) {
  // 201 files each hold one match, one more than the default limit.
  for (int i = 0; i < 201; ++i) t_.Write("ws/d/f" + std::to_string(1000 + i) + ".txt", "hit\n");
  auto files = base::Split(grep({"hit", "", "", false, "files_with_matches"}).Text, "\n");
  ASSERT_EQ(files.size(), 201u);
  EXPECT_EQ(files[200],
            "[truncated: showing 200 results (head_limit=200); refine pattern/path/glob or raise "
            "head_limit]");
  // A head limit of 3 in content mode keeps three result lines. Its note says "refine
  // pattern/path/glob", not Glob's "narrow" wording.
  auto content = base::Split(grep({"hit", "", "", false, "", 3}).Text, "\n");
  EXPECT_EQ(content, (std::vector<std::string>{
                         "d/f1000.txt:1:hit", "d/f1001.txt:1:hit", "d/f1002.txt:1:hit",
                         "[truncated: showing 3 results (head_limit=3); refine pattern/path/glob "
                         "or raise head_limit]"}));
  // The 64 KiB output cap.
  std::string longLines;
  // Each shown line is about 118 bytes ("long.txt:", up to four digits, ":" and 104 bytes of
  // text). The 65536-byte cap therefore stops the output near 555 lines, well before the head
  // limit of 2000.
  for (int i = 0; i < 2000; ++i) longLines += "hit " + std::string(100, 'z') + "\n";
  t_.Write("ws/long.txt", longLines);
  auto capped = grep({"hit", "long.txt", "", false, "", 2000});
  EXPECT_LE(capped.Text.size(), 65536u);
  EXPECT_GT(capped.Text.size(), 65000u);
  EXPECT_LT(base::Split(capped.Text, "\n").size(), 600u);
}

// Whatever shortcut the search takes (looking for a literal piece first, scanning whole files), it
// reports exactly the lines in which the pattern matches when each line is tried on its own: here
// over text full of the cases a shortcut could get wrong (letters whose case partners lie outside
// ASCII, CR LF ends, pieces at the very start and end of a file, a last line without LF).
TEST_F(SearchTest, GrepFindsTheLinesALineByLineMatchFinds) {
  const std::vector<std::string> pieces = {"EXIT_FAILURE",
                                           "exit_failure",
                                           "Exit_Failure",
                                           "\u212Aelvin",
                                           "kelvin",
                                           "KELVIN",
                                           "\u017Ftop",
                                           "STOP",
                                           "stop",
                                           "\u0130stanbul",
                                           "istanbul",
                                           "memmove",
                                           "MEMMOVE",
                                           "bzero",
                                           "errno == EINTR",
                                           "errno==EAGAIN",
                                           "TODO remove",
                                           "todo: Remove",
                                           "foo(",
                                           "Foo(",
                                           "caf\u00e9",
                                           "\t",
                                           "ab",
                                           "cd",
                                           "x",
                                           "=",
                                           "0x1F",
                                           "\r"};
  // A fixed-seed linear congruential generator makes the file contents the same on every run;
  // next() yields 15 bits.
  uint32_t seed = 7;
  auto next = [&] {
    seed = seed * 1103515245 + 12345;
    return (seed >> 16) & 0x7fff;
  };
  std::vector<std::pair<std::string, std::string>> files;  // name, content
  for (int f = 0; f < 4; ++f) {
    std::string body;
    // f0 has a single line, f1 has 40 lines, and f2 and f3 have 1500 each.
    const int lines = f == 0 ? 1 : f == 1 ? 40 : 1500;
    for (int l = 0; l < lines; ++l) {
      const int n = static_cast<int>(next() % 4);
      for (int k = 0; k < n; ++k) {
        body += pieces[next() % pieces.size()];
        if (next() % 2) body += ' ';
      }
      // Only f2's last line lacks an LF. About one line end in five is CR LF.
      if (l + 1 < lines || f != 2) body += next() % 5 == 0 ? "\r\n" : "\n";
    }
    files.emplace_back("f" + std::to_string(f) + ".txt", body);
    t_.Write("ws/" + files.back().first, body);
  }
  for (const std::string pattern : {"EXIT_FAILURE",
                                    "(?i)exit_failure",
                                    "(?i)kelvin",
                                    "(?i)stop",
                                    "\u0130stanbul",
                                    "(?i)istanbul",
                                    "\\x{130}stanbul",
                                    "(?i)\\x{212A}elvin",
                                    "[Mm]emmove|bzero",
                                    "errno\\s*==\\s*E[A-Z]+",
                                    "(?i)todo.*remove",
                                    "\\bfoo\\(",
                                    "elvin$",
                                    "^kelvin",
                                    "\\pL+_failure",
                                    "stop\\b",
                                    "ab|cd|x=|=x",
                                    "(?i)caf\u00c9",
                                    "STOP\\s+stop",
                                    "0x1F$",
                                    "\\x{17F}top",
                                    "(?:ab)+cd",
                                    "x(?:ab)*=",
                                    "(?:EXIT|exit)_",
                                    "exit_failure|EXIT_FAILURE"}) {
    // The reference result comes from RE2 itself, trying each line separately.
    RE2 re(pattern);
    ASSERT_TRUE(re.ok()) << pattern;
    std::string want;
    for (const auto& [name, body] : files) {
      // Splitting on LF leaves an empty string after a final LF. It is dropped so it does not
      // count as a line, while f2's unterminated last line stays.
      auto lines = base::Split(body, "\n");
      if (!lines.empty() && lines.back().empty()) lines.pop_back();
      for (size_t i = 0; i < lines.size(); ++i) {
        std::string_view line = lines[i];
        // One CR is removed before matching, to follow the CR LF rule. A "\r" piece just before it
        // stays and can affect "$".
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!RE2::PartialMatch(line, re)) continue;
        std::string shown = name + ":" + std::to_string(i + 1) + ":" + std::string(line);
        while (shown.back() == '\r') shown.pop_back();  // as every output line
        if (!want.empty()) want += '\n';
        want += shown;
      }
    }
    // Keeping the expected text under the output cap means the cap never cuts the comparison.
    ASSERT_LT(want.size(), 60000u) << pattern;
    if (want.empty()) want = "No matches for " + base::Quote(pattern) + " in .";
    // A limit of 2000 keeps head truncation out of the comparison.
    EXPECT_EQ(text(grep({pattern, "", "", false, "", 2000})), want) << pattern;
  }
}

// Minified scripts and JSON put whole files on one line: a match in such a line is reported with
// the line cut around it, and the search goes on to the next files.
TEST_F(SearchTest, GrepCutsLongLinesForDisplay) {
  const std::string x(70000, 'x'), y(30000, 'y');
  t_.Write("ws/a.min.js", x + "needle" + y + "\nshort needle\n");
  t_.Write("ws/b.txt", "needle\n");
  EXPECT_EQ(text(grep({"needle"})), "a.min.js:1:..." + std::string(512, 'x') + "needle" +
                                        std::string(1530, 'y') +
                                        "... [line cut for display: bytes 69488-71536 of 100006]\n"
                                        "a.min.js:2:short needle\n"
                                        "b.txt:1:needle");
  // Near the start the window starts with the line; a context line is cut the same way.
  t_.Write("ws/a.min.js", "needle" + x + "\nz\n" + y + "\n");
  EXPECT_EQ(text(grep({"^z$", "", "*.js", false, "", 0, 1})),
            "a.min.js-1-needle" + std::string(2042, 'x') +
                "... [line cut for display: bytes 0-2048 of 70006]\n"
                "a.min.js:2:z\n"
                "a.min.js-3-" +
                std::string(2048, 'y') + "... [line cut for display: bytes 0-2048 of 30000]");
  // The window never splits a character.
  auto euros = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "\u20ac";
    return s;
  };
  // "€" is 3 bytes, so the line is 180006 bytes with the needle at 90000.
  t_.Write("ws/a.min.js", euros(30000) + "needle" + euros(30000) + "\n");
  // Here 90000 - 512 = 89488 falls inside a character, so the start moves forward to 89490 (170
  // euros before the needle). The end, 91536, falls 1530 bytes (510 euros) past the needle.
  EXPECT_EQ(text(grep({"needle", "a.min.js"})),
            "a.min.js:1:..." + euros(170) + "needle" + euros(510) +
                "... [line cut for display: bytes 89490-91536 of 180006]");
  // Count and file modes never show lines and are unchanged.
  EXPECT_EQ(text(grep({"needle", "", "", false, "count"})),
            "a.min.js:1\nb.txt:1\nTotal: 2 matches across 2 files");
}

TEST_F(SearchTest, CancelledSearchReturnsTheContextError) {
  t_.Write("ws/a.txt", "x\n");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancelling before the call means both searches must fail with the cancel error, not with
  // partial results.
  cancel();
  auto g = env_->Glob(ctx, {"*.txt"});
  ASSERT_TRUE(g.Err.has_value());
  EXPECT_TRUE(base::Is(*g.Err, base::Canceled()));
  auto r = env_->Grep(ctx, {"x"});
  ASSERT_TRUE(r.Err.has_value());
  EXPECT_TRUE(base::Is(*r.Err, base::Canceled()));
}

// A cancel in the middle of a long walk ends it at once, with what was found so far marked as cut.
// The pattern makes every file slow to search (its automaton outgrows the cache), so the walk
// would take seconds uncancelled.
TEST_F(SearchTest, CancelDuringALongWalkReturnsPromptly) {
  std::string body;
  uint32_t seed = 1;
  // This makes 10000 random a/b characters with "c\n" after every 100, so 100 lines and no "cx"
  // anywhere.
  for (int i = 0; i < 10000; ++i) {
    seed = seed * 1103515245 + 12345;
    body.push_back((seed >> 16) & 1 ? 'a' : 'b');
    if (i % 100 == 99) body += "c\n";
  }
  // Names of 120 n's ending in "t" make Glob's 100-fold "n*" pattern, which ends in "x", fail only
  // after trying many ways to split the run.
  const std::string longName(120, 'n');
  // 40 folders of 50 files gives 2000 files. The first file in each folder starts with "hit", so
  // Grep has some results to mark as cut.
  for (int d = 0; d < 40; ++d) {
    for (int f = 0; f < 50; ++f) {
      t_.Write("ws/d" + std::to_string(100 + d) + "/" + longName + std::to_string(100 + f) + ".txt",
               f == 0 ? "hit\n" + body : body);
    }
  }
  using Clock = std::chrono::steady_clock;
  // The thread records the cancel time before calling cancel. The test reads that time only after
  // join, so the write is visible.
  auto cancelAfter = [](base::CancelFunc cancel, Clock::time_point& at) {
    return std::thread([cancel, &at] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      at = Clock::now();
      cancel();
    });
  };
  struct Case {
    const char* what;
    std::function<Output(const base::Context&)> run;
  };
  for (const auto& c :
       std::vector<Case>{{"grep",
                          [&](const base::Context& ctx) {
                            return env_->Grep(ctx, {"hit|a[ab]{20}cx", "", "", false, "", 2000});
                          }},
                         {"glob", [&](const base::Context& ctx) {
                            std::string pattern = "*";
                            for (int i = 0; i < 100; ++i) pattern += "n*";
                            return env_->Glob(ctx, {pattern + "x", "", 2000});
                          }}}) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    Clock::time_point cancelledAt;
    std::thread canceller = cancelAfter(cancel, cancelledAt);
    // This runs on the test thread while the canceller sleeps 50 ms.
    auto out = c.run(ctx);
    const auto returnedAt = Clock::now();
    canceller.join();
    ASSERT_TRUE(out.Err.has_value()) << c.what << " finished before the cancel";
    EXPECT_TRUE(base::Is(*out.Err, base::Canceled())) << c.what;
    // The call must return within 500 ms of the cancel, not after the full walk.
    EXPECT_LT(returnedAt - cancelledAt, std::chrono::milliseconds(500)) << c.what;
    // Any partial output must end with the cancel note; empty output is also allowed.
    if (!out.Text.empty()) {
      const std::string note = "\n[search canceled]";
      EXPECT_EQ(out.Text.substr(out.Text.size() - std::min(out.Text.size(), note.size())), note)
          << c.what;
    }
  }
}

// Results stay relative to the workspace even when it is reached through a link, instead of
// showing resolved absolute paths.
TEST_F(SearchTest, WorkspaceReachedThroughALinkShowsRelativePaths) {
  t_.Write("ws/src/a.txt", "hello\n");
  t_.Symlink("ws", "alias");
  auto viaLink = *ExecutionEnv::New(t_ / "alias");
  EXPECT_EQ(text(viaLink->Glob(base::Context::Background(), {"*.txt"})), "src/a.txt");
  EXPECT_EQ(text(viaLink->Grep(base::Context::Background(), {"hello", "src"})),
            "src/a.txt:1:hello");
}

}  // namespace
}  // namespace env
