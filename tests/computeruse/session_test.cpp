// The session's own rules over a desktop made of data: which windows are listed, references and
// states, the texts of searches, inspections and failures, the order of input an action list
// produces. What the real desktop does with that input is tested in desktop_test.cpp.
#include "computeruse/session.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "computeruse/data_desktop.h"

namespace computeruse {
namespace {

using testing::DataDesktop;
using testing::Ui;

// The session shares the data desktop with the fixture, so fields changed on desk after
// construction are seen by every later session call.
struct SessionTest : ::testing::Test {
  std::shared_ptr<DataDesktop> desk = std::make_shared<DataDesktop>();
  Session s{desk};
  base::Context bg = base::Context::Background();

  // Window 7 "Editor": a pane with a Save button at (100,100)-(200,140) and an entry.
  void SetUp() override {
    // The first title contains quotes so that the visual-mode outline shows how window titles are
    // escaped.
    desk->windows = {DataDesktop::window(7, "Editor \"draft\""), DataDesktop::window(8, "Other"),
                     DataDesktop::window(9, "Third")};
    desk->trees[7] = Ui("window", "Editor", {0, 0, 800, 600},
                        {Ui("pane", "", {0, 0, 800, 600},
                            {Ui("button", "Save", {100, 100, 200, 140}),
                             Ui("edit", "Path", {100, 200, 400, 230}, {}, "/tmp/report.txt")})});
    desk->trees[8] = Ui("window", "Other", {0, 0, 10, 10});
    desk->trees[9] = Ui("window", "Third", {0, 0, 10, 10});
  }

  // Returns the new state id, or an empty string after recording a failure; the mode is passed
  // through unchanged.
  std::string observe(const std::string& root = "@r1", const std::string& mode = "") {
    auto o = s.Observe(root, mode, bg);
    EXPECT_TRUE(o.ok()) << (o.ok() ? "" : o.error().Message());
    return o.ok() ? o->StateID : "";
  }
  // An empty Status means success, so it is rendered as "(no error)" to keep expected texts
  // comparable.
  std::string err(const base::Status& st) { return st ? st->Message() : "(no error)"; }
  template <class T>
  std::string err(const base::Result<T>& r) {
    return r.ok() ? "(no error)" : r.error().Message();
  }
};

TEST_F(SessionTest, FindRootsFiltersAndLimits) {
  auto self = static_cast<uint32_t>(getpid());
  std::vector<platform::DesktopWindow> ws;
  auto hidden = DataDesktop::window(1, "hidden");
  hidden.visible = false;
  auto owned = DataDesktop::window(2, "dialog");
  owned.owned = true;
  // Windows 1 to 6 are each expected to be dropped: hidden, owned, untitled, only 5 pixels tall,
  // only 7 pixels wide, and belonging to this process; so Editor becomes the first root.
  ws = {hidden,
        owned,
        DataDesktop::window(3, ""),
        DataDesktop::window(4, "thin", 4242, {0, 0, 800, 5}),
        DataDesktop::window(5, "narrow", 4242, {10, 0, 17, 600}),
        DataDesktop::window(6, "ours", self),
        DataDesktop::window(7, "Editor", 31)};
  // A minimised window is still listed, second after Editor.
  auto minimized = DataDesktop::window(8, "Minimised");
  minimized.minimized = true;
  ws.push_back(minimized);
  for (int i = 0; i < 50; i++) ws.push_back(DataDesktop::window(100 + i, "w" + std::to_string(i)));
  desk->windows = ws;

  // References are numbered from @r1 in listing order, so the third kept window, w0, is @r3.
  auto three = s.FindRoots(3);
  ASSERT_TRUE(three.ok());
  ASSERT_EQ(three->size(), 3u);
  EXPECT_EQ((*three)[0].Ref, "@r1");
  EXPECT_EQ((*three)[0].Title, "Editor");
  EXPECT_EQ((*three)[0].PID, 31u);
  EXPECT_EQ((*three)[1].Title, "Minimised");
  EXPECT_EQ((*three)[2].Ref, "@r3");
  EXPECT_EQ((*three)[2].Title, "w0");
  // Zero, a negative limit and any limit above 40 all yield 40 roots, although 52 windows qualify.
  for (int limit : {0, -1, 41, 100}) EXPECT_EQ(s.FindRoots(limit)->size(), 40u) << limit;
}

TEST_F(SessionTest, RootReferences) {
  // Observing before any FindRoots call fails.
  EXPECT_EQ(err(s.Observe("", "", bg)), "no roots — call find_roots first");
  ASSERT_TRUE(s.FindRoots(0).ok());
  struct Case {
    std::string ref, wantErr, wantTitle, wantRoot;
  };
  // An empty ref picks the first root and leaves Root empty; a given ref is trimmed of spaces.
  // @r0, a missing @, a sign, a non-digit and a number too large to read are invalid, while a
  // well-formed but unlisted number such as @r9 is unknown.
  for (const auto& c : std::vector<Case>{
           {"", "", "Editor \"draft\"", ""},
           {" @r2 ", "", "Other", "@r2"},
           {"@r3junk", "", "Third", "@r3junk"},
           {"@r0", "invalid root ref \"@r0\""},
           {"r1", "invalid root ref \"r1\""},
           {"@r-1", "invalid root ref \"@r-1\""},
           {"@rx", "invalid root ref \"@rx\""},
           {"@r9", "unknown root @r9 — call find_roots first"},
           {"@r99999999999999999999", "invalid root ref \"@r99999999999999999999\""},
       }) {
    auto o = s.Observe(c.ref, "semantic", bg);
    if (!c.wantErr.empty()) {
      EXPECT_EQ(err(o), c.wantErr) << c.ref;
      continue;
    }
    ASSERT_TRUE(o.ok()) << c.ref << ": " << err(o);
    EXPECT_EQ(o->Title, c.wantTitle);
    EXPECT_EQ(o->Root, c.wantRoot);
  }
}

TEST_F(SessionTest, ObserveNumbersSavesAndOutlines) {
  ASSERT_TRUE(s.FindRoots(0).ok());
  // An unrecognised mode gives the tree-only outline; the first state is S1, and element refs run
  // in pre-order from @e1.
  auto o = s.Observe("@r1", "Nonsense", bg);
  ASSERT_TRUE(o.ok()) << err(o);
  EXPECT_EQ(o->StateID, "S1");
  EXPECT_EQ(o->Outline,
            "@e1 window \"Editor\"\n"
            "  @e2 pane\n"
            "    @e3 button \"Save\"\n"
            "    @e4 edit \"Path\" =\"/tmp/report.txt\"");
  // Inspect prints one line with role, name, value, rectangle and child count.
  EXPECT_EQ(*s.Inspect("S1", "@e3"),
            "@e3 role=button name=\"Save\" value=\"\" rect=(100,100)-(200,140) children=0");
  // The state id is trimmed before lookup.
  EXPECT_EQ(*s.Inspect(" S1 ", "@e1"),
            "@e1 role=window name=\"Editor\" value=\"\" rect=(0,0)-(800,600) children=1");
  // Depth 0 and depth 1 give the same text here, because the pane's children are leaves.
  EXPECT_EQ(*s.Expand("S1", "@e2", 0),
            "@e2 pane\n  @e3 button \"Save\"\n  @e4 edit \"Path\" =\"/tmp/report.txt\"");
  EXPECT_EQ(*s.Expand("S1", "@e2", 1),
            "@e2 pane\n  @e3 button \"Save\"\n  @e4 edit \"Path\" =\"/tmp/report.txt\"");
  EXPECT_EQ(err(s.Inspect("S1", "@e99")), "unknown ref @e99 in S1");
  EXPECT_EQ(err(s.Expand("S7", "@e1", 0)),
            "unknown or evicted stateId \"S7\" — call observe_ui again");
}

TEST_F(SessionTest, OnlyTheEightNewestStatesStay) {
  ASSERT_TRUE(s.FindRoots(0).ok());
  // States S1 to S9 are saved in turn; saving the ninth evicts S1 and leaves the eight newest.
  for (int i = 1; i <= 9; i++) EXPECT_EQ(observe(), "S" + std::to_string(i));
  EXPECT_EQ(err(s.Inspect("S1", "@e1")),
            "unknown or evicted stateId \"S1\" — call observe_ui again");
  for (int i = 2; i <= 9; i++) EXPECT_TRUE(s.Inspect("S" + std::to_string(i), "@e1").ok()) << i;
}

TEST_F(SessionTest, SearchTextsAndTheOneEscalation) {
  ASSERT_TRUE(s.FindRoots(0).ok());
  std::string id = observe();
  // Text that is only whitespace counts as missing, so with no role the search is rejected.
  EXPECT_EQ(err(s.Search(id, " ", "", bg)), "search requires text and/or role");
  // Role and text match without regard to case; a hit found in the value (report) still prints
  // only role and name.
  EXPECT_EQ(*s.Search(id, "", "BUTTON", bg),
            "search hits=1 (showing 1) stateId=S1\n@e3 button \"Save\"");
  EXPECT_EQ(*s.Search(id, "REPORT", "", bg),
            "search hits=1 (showing 1) stateId=S1\n@e4 edit \"Path\"");
  // A search that hits tree nodes never starts recognition.
  EXPECT_EQ(desk->recognitions, 0);

  // Text drawn only as pixels: the window at (0,0) is read once, the line becomes a node.
  desk->ocrLines = {{"Total: 42", {10, 500, 90, 520}}};
  EXPECT_EQ(*s.Search(id, "total", "", bg),
            "search hits=1 (showing 1) stateId=S1 ocr=escalated\n@e6 ocr-line \"Total: 42\"");
  EXPECT_EQ(desk->recognitions, 1);
  // The references of the capture keep their numbers; the group and its line come last.
  EXPECT_EQ(*s.Inspect(id, "@e5"),
            "@e5 role=ocr name=\"visual text\" value=\"\" rect=(0,0)-(0,0) children=1");
  EXPECT_EQ(*s.Inspect(id, "@e3"),
            "@e3 role=button name=\"Save\" value=\"\" rect=(100,100)-(200,140) children=0");
  // Never a second time for the same state.
  EXPECT_EQ(*s.Search(id, "absent", "", bg),
            "search hits=0 (showing 0) stateId=S1\n(none — refine text/role or observe_ui "
            "mode=fused)");
  EXPECT_EQ(desk->recognitions, 1);
  // A role-only search never escalates.
  std::string id2 = observe();
  EXPECT_EQ(*s.Search(id2, "", "slider", bg),
            "search hits=0 (showing 0) stateId=S2\n(none — refine text/role or observe_ui "
            "mode=fused)");
  EXPECT_EQ(desk->recognitions, 1);
  // A failed recognition reports the empty result without the mark, and may be tried again.
  desk->ocrError = base::Error("no language data");
  EXPECT_EQ(*s.Search(id2, "absent", "", bg),
            "search hits=0 (showing 0) stateId=S2\n(none — refine text/role or observe_ui "
            "mode=fused)");
  // The failed attempt is still counted, which brings recognitions to 2, and the state is not
  // marked as read.
  EXPECT_EQ(desk->recognitions, 2);
}

TEST_F(SessionTest, FusedAndVisualModes) {
  ASSERT_TRUE(s.FindRoots(0).ok());
  // A 4000 by 1000 capture placed at (30,40); recognition reads it at half size.
  desk->captures[7] = {{4000, 1000, std::vector<uint8_t>(4000 * 1000 * 4)}, 30, 40};
  desk->ocrLines = {{"Total", {100, 10, 150, 20}}};
  // The mode is trimmed and compared without regard to case; fused mode appends the ocr group
  // after the tree's own nodes.
  auto fused = s.Observe("@r1", " FUSED ", bg);
  ASSERT_TRUE(fused.ok()) << err(fused);
  EXPECT_EQ(fused->Outline,
            "@e1 window \"Editor\"\n"
            "  @e2 pane\n"
            "    @e3 button \"Save\"\n"
            "    @e4 edit \"Path\" =\"/tmp/report.txt\"\n"
            "  @e5 ocr \"visual text\"\n"
            "    @e6 ocr-line \"Total\"");
  // Read on a 2000 × 500 reduction, put back at twice the size plus the window's position.
  EXPECT_EQ(*s.Inspect(fused->StateID, "@e6"),
            "@e6 role=ocr-line name=\"Total\" value=\"\" rect=(230,60)-(330,80) children=0");
  // Already read: a failing text search does not read again.
  (void)s.Search(fused->StateID, "absent", "", bg);
  EXPECT_EQ(desk->recognitions, 1);

  // Visual mode keeps only a window node, named from the window's title with its quotes escaped,
  // and the ocr group beneath it.
  auto visual = s.Observe("@r1", "visual", bg);
  ASSERT_TRUE(visual.ok()) << err(visual);
  EXPECT_EQ(visual->Outline,
            "@e1 window \"Editor \\\"draft\\\"\"\n  @e2 ocr \"visual text\"\n    @e3 ocr-line "
            "\"Total\"");

  // Recognition failing: fused still observes (and may escalate later), visual fails.
  desk->ocrError = base::Error("engine exploded");
  auto fused2 = s.Observe("@r1", "fused", bg);
  ASSERT_TRUE(fused2.ok()) << err(fused2);
  EXPECT_EQ(fused2->Outline.find("ocr"), std::string::npos);
  EXPECT_EQ(err(s.Observe("@r1", "visual", bg)), "OCR: engine exploded");
  desk->ocrError.reset();
  // With recognition working again, a text search on the state whose read failed still escalates.
  EXPECT_EQ(s.Search(fused2->StateID, "total", "", bg)->find("ocr=escalated") != std::string::npos,
            true);

  // A window shrunk to one pixel cannot be read; fused mode goes on with the tree alone.
  desk->captures[7] = {{800, 1, std::vector<uint8_t>(800 * 4)}, 0, 0};
  // The size failure is reported as it is, without the "OCR:" prefix used for engine errors.
  EXPECT_EQ(err(s.Observe("@r1", "visual", bg)), "window too small");
  auto fused3 = s.Observe("@r1", "fused", bg);
  ASSERT_TRUE(fused3.ok());
  EXPECT_EQ(fused3->Outline.find("ocr"), std::string::npos);
}

TEST_F(SessionTest, ActionsInOrderAndTheirTexts) {
  ASSERT_TRUE(s.FindRoots(0).ok());
  std::string id = observe();
  // Each case on a fresh state: every successful act saves one, and old ones are evicted.
  auto act = [&](std::vector<Action> as) {
    // Each case observes afresh and clears the recorded calls, so only the input of this act is
    // compared.
    id = observe();
    desk->calls.clear();
    return s.Act(id, as, bg);
  };
  struct Case {
    std::vector<Action> actions;
    std::string wantErr;
    std::vector<std::string> wantCalls;  // after the focus
  };
  // A ref is clicked at the centre of its rectangle: Save at (100,100)-(200,140) gets 150,120.
  Action click{"click", "@e3"};
  // Coordinates are rounded (10.5 to 11, 20.4 to 20); key names are trimmed and compared without
  // case; a bare scroll goes to the window centre 400,300 with -120; the last two fields are
  // horizontal then vertical but are recorded vertical first, and -1e12 is clamped to -12000; the
  // path field's centre is 250,215; a failing action stops the list after the earlier ones ran.
  for (const auto& c : std::vector<Case>{
           {{click, {"typeText", "", "hé中😀"}}, "", {"click 150,120", "type hé中😀"}},
           {{{"click", "", "", "", 10.5, 20.4}}, "", {"click 11,20"}},
           {{{"click"}}, "action[0] click: click needs ref or x/y", {}},
           {{{"Drag"}}, "action[0] Drag: unknown action \"Drag\"", {}},
           {{{"keypress", "", "", "ctrl+c"}}, "action[0] keypress: unsupported key \"ctrl+c\"", {}},
           {{{"keypress", "", "", " Enter "}, {"keypress", "", "", "ESC"}}, "", {"key 0", "key 2"}},
           {{{"scroll"}}, "", {"scroll 400,300 -120 0"}},
           {{{"scroll", "@e4", "", "", 0, 0, 0, 240}}, "", {"scroll 250,215 240 0"}},
           {{{"scroll", "", "", "", 50, 60, -120, 0}}, "", {"scroll 50,60 0 -120"}},
           {{{"scroll", "", "", "", 50, 60, 0, -1e12}}, "", {"scroll 50,60 -12000 0"}},
           {{click, {"click", "@e99"}}, "action[1] click: unknown ref @e99", {"click 150,120"}},
           {{{"press", "@e3"}}, "", {"invoke 150,120"}},
           {{{"press"}}, "action[0] press: unknown ref ", {}},
           {{{" SETTEXT ", "@e4", "new"}}, "", {"setvalue 250,215 new"}},
           {{{"typetext", "@e4", ""}}, "", {"click 250,215"}},
       }) {
    auto r = act(c.actions);
    std::string label = c.actions[0].Action + " " + c.actions[0].Ref;
    if (c.wantErr.empty()) {
      ASSERT_TRUE(r.ok()) << label << ": " << err(r);
      // A successful act saves a new state, and the state it acted on can still be inspected.
      EXPECT_NE(r->StateID, id) << label;
      EXPECT_TRUE(s.Inspect(id, "@e1").ok()) << "the state acted on stays";
    } else {
      EXPECT_EQ(err(r), c.wantErr) << label;
    }
    // The root's window 7 is focused before any action, even when the first action fails its
    // checks.
    ASSERT_FALSE(desk->calls.empty()) << label;
    EXPECT_EQ(desk->calls.front(), "focus 7") << label;
    EXPECT_EQ(std::vector<std::string>(desk->calls.begin() + 1, desk->calls.end()), c.wantCalls)
        << label;
  }
  EXPECT_EQ(err(s.Act(id, {}, bg)), "actions required");

  // Elements without their own action or value: a click, and a click and typing.
  desk->invokeWorks = false;
  desk->setValueWorks = false;
  ASSERT_TRUE(act({{"press", "@e3"}, {"setText", "@e4", "x"}}).ok());
  // Press falls back to a click at the centre, and setText to a click on the field followed by
  // typing the text.
  EXPECT_EQ(desk->calls,
            (std::vector<std::string>{"focus 7", "click 150,120", "click 250,215", "type x"}));
}

TEST_F(SessionTest, OwnWindowsAreRefused) {
  ASSERT_TRUE(s.FindRoots(0).ok());
  std::string id = observe();
  // Our own window lies over the Save button, not over the path field.
  auto ours = DataDesktop::window(99, "Tovi", static_cast<uint32_t>(getpid()), {90, 90, 210, 150});
  // Inserted first so that WindowAt finds it before the Editor window at the points it covers.
  desk->windows.insert(desk->windows.begin(), ours);
  // Each action aims at a point inside our window, either the Save centre 150,120 or 95,95, and is
  // refused after the focus with no input recorded.
  for (const auto& a : std::vector<Action>{{"click", "@e3"},
                                           {"click", "", "", "", 95, 95},
                                           {"press", "@e3"},
                                           {"settext", "@e3", "x"},
                                           {"typetext", "@e3", "x"},
                                           {"scroll", "@e3"}}) {
    desk->calls.clear();
    EXPECT_EQ(err(s.Act(id, {a}, bg)), "action[0] " + a.Action + ": refused: Tovi's own window")
        << a.Action;
    EXPECT_EQ(desk->calls, std::vector<std::string>{"focus 7"}) << a.Action;
  }
  // The path field's centre at 250,215 lies outside our window's (90,90)-(210,150), so this click
  // goes through.
  EXPECT_TRUE(s.Act(id, {{"click", "@e4"}}, bg).ok());
  // Never listed either.
  auto roots = s.FindRoots(0);
  // FindRoots drops it as well, because its pid is this process's own.
  for (const auto& r : *roots) EXPECT_NE(r.Title, "Tovi");
}

TEST_F(SessionTest, WaitFor) {
  ASSERT_TRUE(s.FindRoots(0).ok());
  std::string id = observe();
  // Whitespace-only text counts as missing.
  EXPECT_EQ(err(s.WaitFor(id, "  ", std::chrono::milliseconds(10), bg)), "text required");
  EXPECT_EQ(err(s.WaitFor("S9", "x", std::chrono::milliseconds(10), bg)),
            "unknown or evicted stateId \"S9\" — call observe_ui again");

  // The text is trimmed and matched without regard to case against the value /tmp/report.txt; the
  // reply quotes the trimmed text and names the state S2 saved for the match.
  auto present = s.WaitFor(id, " report.TXT ", std::chrono::milliseconds(10), bg);
  ASSERT_TRUE(present.ok()) << err(present);
  EXPECT_EQ(present->substr(0, 40), "present text=\"report.TXT\"\nstateId=S2\n@e1");

  auto start = base::Clock::now();
  // A wait that never matches keeps polling until the timeout, then fails; the timing bounds and
  // the tree-capture count show that the tree was read again during the wait.
  EXPECT_EQ(err(s.WaitFor(id, "never", std::chrono::milliseconds(300), bg)),
            "timeout waiting for \"never\"");
  auto took = base::Clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(300));
  EXPECT_LT(took, std::chrono::seconds(2));
  EXPECT_GE(desk->treeCaptures, 3);

  // A cancelled turn ends a long wait at the next poll.
  auto [ctx, cancel] = base::WithCancel(bg);
  std::thread stopper([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    c();
  });
  start = base::Clock::now();
  auto stopped = s.WaitFor(id, "never", std::chrono::minutes(10), ctx);
  stopper.join();
  // The error is the cancellation, and it arrives within a second although the timeout is ten
  // minutes.
  EXPECT_TRUE(!stopped.ok() && base::Is(stopped.error(), base::Canceled())) << err(stopped);
  EXPECT_LT(base::Clock::now() - start, std::chrono::seconds(1));
}

TEST_F(SessionTest, UnavailableDesktopSaysWhy) {
  // Each entry point checks availability first and returns the desktop's reason unchanged, even
  // for a state id that was never created.
  desk->unavailable = base::Error("computer use needs an X11 display: DISPLAY is not set");
  const std::string why = "computer use needs an X11 display: DISPLAY is not set";
  EXPECT_EQ(err(s.FindRoots(0)), why);
  EXPECT_EQ(err(s.Observe("", "", bg)), why);
  EXPECT_EQ(err(s.Act("S1", {{"click"}}, bg)), why);
  EXPECT_EQ(err(s.WaitFor("S1", "x", {}, bg)), why);
}

TEST(KeyTable, Names) {
  struct Case {
    std::string name;
    bool ok;
    platform::Key key;
  };
  using K = platform::Key;
  // Names are trimmed and compared without regard to case; only the single keys listed are known,
  // so a modifier chord, a function key, the empty name and the short form del are rejected.
  for (const auto& c : std::vector<Case>{{"enter", true, K::Return},
                                         {"Return", true, K::Return},
                                         {"tab", true, K::Tab},
                                         {"esc", true, K::Escape},
                                         {"Escape", true, K::Escape},
                                         {"backspace", true, K::BackSpace},
                                         {"delete", true, K::Delete},
                                         {"up", true, K::Up},
                                         {"DOWN", true, K::Down},
                                         {"left", true, K::Left},
                                         {"right", true, K::Right},
                                         {"home", true, K::Home},
                                         {" end ", true, K::End},
                                         {"space", true, K::Space},
                                         {"ctrl+c", false, K::Return},
                                         {"f5", false, K::Return},
                                         {"", false, K::Return},
                                         {"del", false, K::Return}}) {
    // k is preset to Return, and its new value is checked only for names that were accepted.
    platform::Key k = K::Return;
    EXPECT_EQ(KeyByName(c.name, k), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(k, c.key) << c.name;
    }
  }
}

}  // namespace
}  // namespace computeruse
