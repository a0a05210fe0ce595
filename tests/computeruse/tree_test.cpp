/*
 * Tests the element tree built from platform UI nodes (reference numbering, outline rendering with
 * folding, quoting of names, search and capture limits) and the OCR helpers that shrink a capture
 * and map recognised lines back to screen coordinates. Trees are made with the local ui helper,
 * converted with FromUiNode and numbered with AssignRefs before they are indexed, rendered or
 * searched. FromUiNode alone applies the caps on node count and depth.
 */
#include "computeruse/tree.h"

#include <gtest/gtest.h>

#include "computeruse/ocr.h"

namespace computeruse {
namespace {

// Unlike the desktop test helper, this one leaves the rectangle at its default.
platform::UiNode ui(std::string role, std::string name, std::vector<platform::UiNode> kids = {},
                    std::string value = "") {
  platform::UiNode n;
  n.role = std::move(role);
  n.name = std::move(name);
  n.value = std::move(value);
  n.children = std::move(kids);
  return n;
}

// window
//   pane "main"
//     list "items"        <- depth 2, four children: folded in an observation
//       listitem a, b, c, d (d has one child)
//   button "OK"
Node sample() {
  auto list = ui("list", "items",
                 {ui("listitem", "a"), ui("listitem", "b"), ui("listitem", "c"),
                  ui("listitem", "d", {ui("text", "deep")})});
  Node n = FromUiNode(ui("window", "Demo", {ui("pane", "main", {list}), ui("button", "OK")}));
  // Refs exist only after AssignRefs; IndexRefs and the outline rely on them.
  AssignRefs(n);
  return n;
}

TEST(Tree, RefsArePreOrderAndIndexed) {
  Node n = sample();
  auto byRef = IndexRefs(n);
  // Nine nodes: the window, pane, list, four items, the deep text and OK, numbered in pre-order so
  // that OK comes last as @e9.
  ASSERT_EQ(byRef.size(), 9u);
  std::vector<std::pair<std::string, std::string>> want = {
      {"@e1", "Demo"}, {"@e2", "main"}, {"@e3", "items"}, {"@e4", "a"}, {"@e5", "b"},
      {"@e6", "c"},    {"@e7", "d"},    {"@e8", "deep"},  {"@e9", "OK"}};
  for (const auto& [ref, name] : want) {
    ASSERT_TRUE(byRef.count(ref)) << ref;
    EXPECT_EQ(byRef[ref]->Name, name) << ref;
  }
}

TEST(Tree, OutlineFoldsBelowTheDepth) {
  Node n = sample();
  // At the observe depth the list at depth 2 still prints, but its four children collapse into a
  // single count line that points to expand_ui.
  EXPECT_EQ(RenderOutline(n, kObserveDepth),
            "@e1 window \"Demo\"\n"
            "  @e2 pane \"main\"\n"
            "    @e3 list \"items\"\n"
            "      … 4 children (expand_ui)\n"
            "  @e9 button \"OK\"");
  // An expansion starts without indent at the node and goes three levels down.
  const Node* list = IndexRefs(n)["@e3"];
  EXPECT_EQ(RenderOutline(*list, kExpandDepth),
            "@e3 list \"items\"\n"
            "  @e4 listitem \"a\"\n"
            "  @e5 listitem \"b\"\n"
            "  @e6 listitem \"c\"\n"
            "  @e7 listitem \"d\"\n"
            "    @e8 text \"deep\"");
  // A leaf at the depth limit gets no fold line.
  EXPECT_EQ(RenderOutline(*IndexRefs(n)["@e9"], 0), "@e9 button \"OK\"");
}

TEST(Tree, OutlineShowsValuesAndEmptyNames) {
  Node n = FromUiNode(ui("window", "", {ui("edit", "", {}, "typed"), ui("edit", "Name", {}, "x")}));
  AssignRefs(n);
  // An empty name prints nothing after the role, and a value is appended after an equals sign, in
  // quotes.
  EXPECT_EQ(RenderOutline(n, 2), "@e1 window\n  @e2 edit =\"typed\"\n  @e3 edit \"Name\" =\"x\"");
}

TEST(Tree, QuoteShort) {
  // Anything longer than 60 code points is cut to 57 plus three dots, so 60 letters stay whole and
  // 70 become 57.
  std::string seventy(70, 'a');
  struct Case {
    std::string in, want;
  };
  for (const auto& c : std::vector<Case>{
           {"plain", "\"plain\""},
           {std::string(60, 'b'), "\"" + std::string(60, 'b') + "\""},
           {seventy, "\"" + std::string(57, 'a') + "...\""},
           // Code points, not bytes: 61 Chinese characters are cut to 57.
           {[] {
              std::string s;
              for (int i = 0; i < 61; i++) s += "中";
              return s;
            }(),
            [] {
              std::string s = "\"";
              for (int i = 0; i < 57; i++) s += "中";
              return s + "...\"";
            }()},
           {"say \"hi\"", "\"say \\\"hi\\\"\""},
           {"back\\slash", "\"back\\\\slash\""},
           {"  two\nlines  ", "\"two lines\""},
           {"tab\there", "\"tab\\there\""},
           {"bell\x07", "\"bell\\a\""},
           {"ctl\x01", "\"ctl\\x01\""},
           // Format characters, non-ASCII spaces and unassigned code points are escaped.
           {"zero\u200bwidth", "\"zero\\u200bwidth\""},
           {"rtl\u202eoverride", "\"rtl\\u202eoverride\""},
           {"no\u00a0break", "\"no\\u00a0break\""},
           {"tag\U000e0041", "\"tag\\U000e0041\""},
           {"unassigned\u0378", "\"unassigned\\u0378\""},
           {"del\x7f", "\"del\\x7f\""},
           {"replacement \ufffd ok", "\"replacement \ufffd ok\""},
           {"héllo 😀", "\"héllo 😀\""},
           {"bad\xff", "\"bad\\xff\""},
       }) {
    EXPECT_EQ(QuoteShort(c.in), c.want) << c.in;
  }
}

TEST(Tree, SearchMatchesRoleAndTextIgnoringCase) {
  Node n = FromUiNode(ui("window", "Demo",
                         {ui("button", "Save"), ui("edit", "Path", {}, "C:/Docs/Report"),
                          ui("text", "ÉCOLE"), ui("button", "Cancel")}));
  AssignRefs(n);
  struct Case {
    std::string text, role;
    std::vector<std::string> want;
  };
  // Hits come back in pre-order; when both text and role are given both must match, so save with
  // role edit finds nothing.
  for (const auto& c : std::vector<Case>{
           {"", "BUTTON", {"@e2", "@e5"}},
           {"save", "", {"@e2"}},
           {"report", "", {"@e3"}},        // in the value only
           {"path c:/docs", "", {"@e3"}},  // across name and value
           {"école", "text", {"@e4"}},     // non-ASCII letters fold too
           {"save", "edit", {}},
           {"nothing", "", {}},
       }) {
    std::vector<std::string> got;
    for (const Node* h : SearchNodes(n, c.text, c.role)) got.push_back(h->Ref);
    EXPECT_EQ(got, c.want) << c.text << "/" << c.role;
  }
}

TEST(Tree, SearchStopsAtTwentyHits) {
  std::vector<platform::UiNode> kids;
  for (int i = 0; i < 30; i++) kids.push_back(ui("button", "b" + std::to_string(i)));
  Node n = FromUiNode(ui("window", "many", kids));
  AssignRefs(n);
  // The search stops at 20 hits in pre-order, so of b0 to b29 the last hit is b19.
  auto hits = SearchNodes(n, "", "button");
  ASSERT_EQ(hits.size(), 20u);
  EXPECT_EQ(hits.back()->Name, "b19");
}

TEST(Tree, CaptureLimitsNodesAndDepth) {
  // 400 siblings: exactly 300 nodes in pre-order.
  std::vector<platform::UiNode> kids;
  for (int i = 0; i < 400; i++) kids.push_back(ui("text", std::to_string(i)));
  Node wide = FromUiNode(ui("window", "w", kids));
  // The cap is 300 nodes in all: the window and 299 children, the last of them named 298.
  EXPECT_EQ(CountNodes(wide), 300u);
  EXPECT_EQ(wide.Children.back().Name, "298");

  // A chain 20 deep: children are read down to depth 12, so the deepest node has depth 13.
  platform::UiNode chain = ui("text", "20");
  for (int d = 19; d >= 0; d--) chain = ui("pane", std::to_string(d), {chain});
  Node deep = FromUiNode(chain);
  // Twenty panes and a text (21 nodes) are cut to panes 0 to 13, which is fourteen nodes.
  EXPECT_EQ(CountNodes(deep), 14u);
}

TEST(OCR, ScaleForOCR) {
  struct Case {
    int w, h, wantW, wantH;
  };
  // The longer side is capped at 2000 with the ratio kept and the fraction dropped: 4000x1000
  // halves to 2000x500, 1000x3000 becomes 666x2000, and 9000x2 gives a height of 1 rather than 0;
  // sizes within 2000 are unchanged.
  for (const auto& c : std::vector<Case>{{1920, 1080, 1920, 1080},
                                         {2000, 10, 2000, 10},
                                         {4000, 1000, 2000, 500},
                                         {1000, 3000, 666, 2000},
                                         {9000, 2, 2000, 1}}) {
    platform::RgbaImage img{c.w, c.h, std::vector<uint8_t>(size_t(c.w) * c.h * 4)};
    auto out = ScaleForOCR(img);
    EXPECT_EQ(out.width, c.wantW) << c.w << "x" << c.h;
    EXPECT_EQ(out.height, c.wantH) << c.w << "x" << c.h;
    EXPECT_EQ(out.pixels.size(), size_t(out.width) * out.height * 4);
  }
}

TEST(OCR, ScalingTakesTheNearestPixel) {
  // 4000 wide: every new pixel x takes old pixel 2x; paint old column 2x+1 red only.
  platform::RgbaImage img{4000, 2, std::vector<uint8_t>(4000 * 2 * 4, 0)};
  for (int x = 0; x < 4000; x++) img.pixels[size_t(x) * 4] = static_cast<uint8_t>(x % 2 ? 255 : 7);
  auto out = ScaleForOCR(img);
  ASSERT_EQ(out.width, 2000);
  ASSERT_EQ(out.height, 1);
  // Checking every 97th output pixel shows that each one copies an even source column (value 7),
  // never an odd one (255).
  for (int x = 0; x < 2000; x += 97) EXPECT_EQ(out.pixels[size_t(x) * 4], 7) << x;
}

TEST(OCR, LinesAreMappedBackToTheScreen) {
  platform::WindowCapture cap;
  cap.image = {4000, 1000, {}};
  cap.left = 50;
  cap.top = 20;
  platform::RgbaImage scaled{2000, 500, {}};
  // Text is trimmed and a whitespace-only line is dropped; each edge is multiplied by the ratio
  // 4000/2000 = 2 and then shifted by the capture position (50,20), so the top 10 becomes 40.
  auto lines =
      MapOCRLines({{"  Total: 42 \n", {100, 10, 300, 30}}, {"   ", {1, 1, 2, 2}}}, cap, scaled);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].Text, "Total: 42");
  EXPECT_DOUBLE_EQ(lines[0].Rect.Left, 250);  // 100 × 2 + 50
  EXPECT_DOUBLE_EQ(lines[0].Rect.Top, 40);
  EXPECT_DOUBLE_EQ(lines[0].Rect.Right, 650);
  EXPECT_DOUBLE_EQ(lines[0].Rect.Bottom, 80);

  // One ocr node named visual text holds one ocr-line child for each mapped line.
  Node group = OCRGroup(lines);
  EXPECT_EQ(group.Role, "ocr");
  EXPECT_EQ(group.Name, "visual text");
  ASSERT_EQ(group.Children.size(), 1u);
  EXPECT_EQ(group.Children[0].Role, "ocr-line");
  EXPECT_EQ(group.Children[0].Name, "Total: 42");
}

}  // namespace
}  // namespace computeruse
