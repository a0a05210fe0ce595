// The seven computer-use tools as adapters: their definitions, argument decoding and result texts,
// over a session on a desktop made of data.
#include "tools/computer_use_tools.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "computeruse/data_desktop.h"
#include "tools/registry.h"

namespace tools {
namespace {

using computeruse::testing::DataDesktop;
using computeruse::testing::Ui;
using nlohmann::json;

// Builds a data desktop with two windows and a registry of the computer-use tools over one shared
// session, so a state id handed out by one run is seen by later runs in the same test.
class ComputerUseToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Windows 7 and 8 have pids 31 and 32; find_roots lists them as @r1 and @r2 in this order. The
    // quotes in the first title check escaping in the observe_ui header.
    desk_->windows = {DataDesktop::window(7, "Report \"Q3\".xlsx", 31),
                      DataDesktop::window(8, "Terminal", 32)};
    // Rects are left, top, right, bottom, as inspect_ui prints them; the edit box holds the value
    // 42 that wait_for later looks for.
    desk_->trees[7] = Ui("window", "Report", {0, 0, 800, 600},
                         {Ui("button", "Save", {100, 100, 200, 140}),
                          Ui("edit", "Cell", {100, 200, 400, 230}, {}, "42")});
    // The second window has no children.
    desk_->trees[8] = Ui("window", "Terminal", {0, 0, 800, 600});
  }
  // Success and failure both come back as one string, the error prefixed with "error: ", so every
  // case compares plain text.
  std::string run(const std::string& name, const std::string& args) {
    auto r = registry_.Execute(base::Context::Background(), name, args);
    return r.ok() ? *r : "error: " + r.error().Message();
  }

  // The data desktop records each call it receives in calls, which ActAndWait compares after
  // actions run.
  std::shared_ptr<DataDesktop> desk_ = std::make_shared<DataDesktop>();
  std::shared_ptr<computeruse::Session> session_ = std::make_shared<computeruse::Session>(desk_);
  // The registry holds the tools built over session_, so all tools share its state ids.
  Registry registry_{ComputerUseTools(session_)};
};

// Checks the tool order and compares each description and parameter schema exactly; nlohmann::json
// object equality ignores key order and whitespace, so only structure and values count.
TEST_F(ComputerUseToolsTest, Definitions) {
  auto defs = registry_.Definitions();
  std::vector<std::string> names;
  for (const auto& d : defs) names.push_back(d.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"find_roots", "observe_ui", "search_ui", "expand_ui",
                                             "inspect_ui", "act_ui", "wait_for"}));
  std::vector<std::pair<std::string, json>> want = {
      {"List visible top-level desktop windows as @r refs. Call before observe_ui.",
       json::parse(R"j({"type":"object","properties":{"limit":{"type":"integer",
         "description":"Max windows (default 40)"}}})j")},
      {"Capture one window's UI. Pass root like @r1 from find_roots. mode=semantic (default, "
       "accessibility tree), fused (tree+OCR), visual (OCR only). Returns stateId and a folded "
       "outline; use search_ui/expand_ui/inspect_ui on that stateId.",
       json::parse(R"j({"type":"object","properties":{
         "root":{"type":"string","description":"Root ref from find_roots (e.g. @r1)"},
         "mode":{"type":"string","description":"semantic | fused | visual",
                 "enum":["semantic","fused","visual"]}},"required":["root"]})j")},
      {"Search a saved observe_ui state for text and/or role without re-capturing. If no hits, "
       "escalates OCR once and searches again.",
       json::parse(R"j({"type":"object","properties":{"stateId":{"type":"string"},
         "text":{"type":"string"},
         "role":{"type":"string","description":"e.g. button, edit, text, ocr-line"}},
         "required":["stateId"]})j")},
      {"Show deeper outline under one @e ref in a saved state.",
       json::parse(R"j({"type":"object","properties":{"stateId":{"type":"string"},
         "ref":{"type":"string"},"depth":{"type":"integer"}},"required":["stateId","ref"]})j")},
      {"Show role/name/value/rect for one @e ref in a saved state.",
       json::parse(R"j({"type":"object","properties":{"stateId":{"type":"string"},
         "ref":{"type":"string"}},"required":["stateId","ref"]})j")},
      {"Perform UI actions on a saved state (click/press/setText/typeText/keypress/scroll), then "
       "return a fresh observation. Requires user approval unless auto-approve is on.",
       json::parse(R"j({"type":"object","properties":{"stateId":{"type":"string"},
         "actions":{"type":"array","items":{"type":"object","properties":{
           "action":{"type":"string"},"ref":{"type":"string"},"text":{"type":"string"},
           "key":{"type":"string"},"x":{"type":"number"},"y":{"type":"number"},
           "dx":{"type":"number"},"dy":{"type":"number"}},"required":["action"]}}},
         "required":["stateId","actions"]})j")},
      {"Wait until text appears in the window owned by stateId, then return a fresh outline.",
       json::parse(R"j({"type":"object","properties":{"stateId":{"type":"string"},
         "text":{"type":"string"},"timeoutMs":{"type":"integer"}},"required":["stateId","text"]})j")},
  };
  // Sizes are checked first so the loop can index want by the same position as defs.
  ASSERT_EQ(defs.size(), want.size());
  for (size_t i = 0; i < defs.size(); i++) {
    EXPECT_EQ(defs[i].Description, want[i].first) << names[i];
    EXPECT_EQ(*defs[i].Parameters, want[i].second) << names[i];
  }
}

// For find_roots, empty text, text that is not JSON and a limit of the wrong type all list both
// windows; only a valid limit of 1 cuts the list.
TEST_F(ComputerUseToolsTest, FindRootsAndObserve) {
  // Arguments that do not decode are no arguments.
  for (const char* args : {"", "not json", R"({"limit":"x"})", R"({"limit":1})"}) {
    std::string got = run("find_roots", args);
    if (std::string(args) == R"({"limit":1})") {
      EXPECT_EQ(got, "@r1 pid=31 Report \"Q3\".xlsx");
    } else {
      EXPECT_EQ(got, "@r1 pid=31 Report \"Q3\".xlsx\n@r2 pid=32 Terminal") << args;
    }
  }
  // The first observation gets stateId S1; @e refs are numbered in tree order, children are
  // indented two spaces, and a value follows after =.
  EXPECT_EQ(run("observe_ui", R"({"root":"@r1"})"),
            "stateId=S1 root=@r1 title=\"Report \\\"Q3\\\".xlsx\"\n"
            "@e1 window \"Report\"\n  @e2 button \"Save\"\n  @e3 edit \"Cell\" =\"42\"");
  // Without root the call still succeeds, taking stateId S2 with an empty root and the first
  // window's title.
  EXPECT_EQ(run("observe_ui", R"({"mode":"semantic"})").substr(0, 28),
            "stateId=S2 root= title=\"Repo");
  // A root of the wrong type fails in argument decoding, unlike find_roots, which ignores its
  // decoding errors.
  EXPECT_EQ(run("observe_ui", R"({"root":5})"),
            "error: parse args: json: cannot unmarshal number into field \"root\" of type string");
  // An unknown root ref fails after decoding succeeds.
  EXPECT_EQ(run("observe_ui", R"({"root":"@r7"})"),
            "error: unknown root @r7 — call find_roots first");

  // With no windows find_roots returns a text, not an error.
  desk_->windows.clear();
  EXPECT_EQ(run("find_roots", "{}"), "no visible windows");
}

// find_roots and observe_ui run first so state S1 exists; the three read tools then work on that
// saved state.
TEST_F(ComputerUseToolsTest, ReadingAState) {
  run("find_roots", "{}");
  run("observe_ui", R"({"root":"@r1"})");
  // Role search finds only the edit box, @e3; the hit line leaves out the value the outline shows.
  EXPECT_EQ(run("search_ui", R"({"stateId":"S1","role":"edit"})"),
            "search hits=1 (showing 1) stateId=S1\n@e3 edit \"Cell\"");
  EXPECT_EQ(run("expand_ui", R"({"stateId":"S1","ref":"@e1","depth":1})"),
            "@e1 window \"Report\"\n  @e2 button \"Save\"\n  @e3 edit \"Cell\" =\"42\"");
  // The rect comes from the fixture's {100, 100, 200, 140}; the value is empty as the button was
  // built without one.
  EXPECT_EQ(run("inspect_ui", R"({"stateId":"S1","ref":"@e2"})"),
            "@e2 role=button name=\"Save\" value=\"\" rect=(100,100)-(200,140) children=0");
  // S0 was never issued, so the lookup fails with the same message an evicted state gets.
  EXPECT_EQ(run("inspect_ui", R"({"stateId":"S0","ref":"@e2"})"),
            "error: unknown or evicted stateId \"S0\" — call observe_ui again");
  // depth must be whole; 1.5 fails as a fractional integer field does in DecodeArgs.
  EXPECT_EQ(run("expand_ui", R"({"stateId":"S1","ref":"@e1","depth":1.5})"),
            "error: parse args: json: cannot unmarshal number 1.5 into field \"depth\" of type "
            "integer");
  // Unlike find_roots, search_ui reports a non-object argument text as an error.
  EXPECT_EQ(run("search_ui", "[]"),
            "error: parse args: json: cannot unmarshal array into arguments of type object");
}

TEST_F(ComputerUseToolsTest, ActAndWait) {
  run("find_roots", "{}");
  run("observe_ui", R"({"root":"@r1"})");
  // Clearing here leaves only the calls that act_ui causes.
  desk_->calls.clear();
  // Three actions in one call: a click at fractional coordinates, typing into a ref, and a scroll
  // given only dx; the reply is a fresh observation with the next id, S2.
  std::string got = run(
      "act_ui", R"({"stateId":"S1","actions":[{"action":"click","x":10.5,"y":20.25},)"
                R"({"action":"typeText","ref":"@e3","text":"hé"},{"action":"scroll","dx":-240}]})");
  EXPECT_EQ(got.substr(0, 40), "stateId=S2 root=@r1 title=\"Report \\\"Q3\\\"") << got;
  // The window is focused first; 10.5,20.25 becomes 11,20; typing into @e3 first clicks its
  // centre, (100+400)/2=250 and (200+230)/2=215; the scroll goes to the centre of the {0, 0, 800,
  // 600} window, 400,300.
  EXPECT_EQ(desk_->calls, (std::vector<std::string>{"focus 7", "click 11,20", "click 250,215",
                                                    "type hé", "scroll 400,300 0 -240"}));
  struct Case {
    std::string args, want;
  };
  // Missing or empty actions fail after decoding; a wrong type inside an action names that
  // action's own field, such as x, and a click with neither ref nor x/y fails with the action's
  // index and name.
  for (const auto& c : std::vector<Case>{
           {R"({"stateId":"S2"})", "error: actions required"},
           {R"({"stateId":"S2","actions":[]})", "error: actions required"},
           {R"({"stateId":"S2","actions":{"action":"click"}})",
            "error: parse args: json: cannot unmarshal object into field \"actions\" of type "
            "array"},
           {R"({"stateId":"S2","actions":["click"]})",
            "error: parse args: json: cannot unmarshal string into field \"actions\" of type "
            "object"},
           {R"({"stateId":"S2","actions":[{"action":"click","x":"10"}]})",
            "error: parse args: json: cannot unmarshal string into field \"x\" of type number"},
           {R"({"stateId":"S2","actions":[{"action":"click"}]})",
            "error: action[0] click: click needs ref or x/y"},
       }) {
    EXPECT_EQ(run("act_ui", c.args), c.want) << c.args;
  }

  // Text already on screen gives a present line, then a new state, S3, and its outline.
  EXPECT_EQ(run("wait_for", R"({"stateId":"S2","text":"42","timeoutMs":50})").substr(0, 36),
            "present text=\"42\"\nstateId=S3\n@e1 win");
  // Text that never appears must fail only after the whole timeoutMs, measured from before the
  // call.
  auto start = base::Clock::now();
  EXPECT_EQ(run("wait_for", R"({"stateId":"S2","text":"43","timeoutMs":250})"),
            "error: timeout waiting for \"43\"");
  EXPECT_GE(base::Clock::now() - start, std::chrono::milliseconds(250));
  // Text of only a space counts as no text, and no timeoutMs is needed for that check.
  EXPECT_EQ(run("wait_for", R"({"stateId":"S2","text":" "})"), "error: text required");
  EXPECT_EQ(run("wait_for", R"({"stateId":"S2","text":"42","timeoutMs":"soon"})"),
            "error: parse args: json: cannot unmarshal string into field \"timeoutMs\" of type "
            "integer");
}

}  // namespace
}  // namespace tools
