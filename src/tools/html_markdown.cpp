/*
 * Converts a parsed HTML page into compact Markdown. HTMLToMarkdown calls convert, which parses
 * the page and uses pickBestContent to render each main-content candidate with Renderer, keeping
 * the longest. When that result is thin, extractPageFallbacks adds the title, meta descriptions,
 * JSON-LD texts, embedded page data and noscript content. Renderer walks the tree with an explicit
 * task stack. Wrapped elements render into a buffer of their own, which End then trims and wraps
 * into the buffer below, and table cells are collected into a Table that EndTable lays out.
 */
#include "tools/html_markdown.h"

#include <gumbo.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "tools/web_url.h"

namespace tools {

namespace {

// Elements nested deeper than this render as plain containers: their text still comes through,
// but no markup is added, so a page of 100,000 nested <b> or <li> costs linear time and output.
constexpr int kMaxRenderDepth = 256;

// JSON text gathering.
constexpr int kJSONMaxDepth = 8;
// The check in collectJSONText is "more than", made on entry, so a list can end with 81 strings.
constexpr size_t kJSONMaxTexts = 80;
// Strings with fewer runes than this are dropped.
constexpr size_t kJSONMinText = 24;
constexpr size_t kJSONMinURLText = 80;

// Only document, element and template nodes have children; text, comment and other nodes give
// nullptr, so callers must check.
const GumboVector* childrenOf(const GumboNode* n) {
  switch (n->type) {
    case GUMBO_NODE_DOCUMENT:
      return &n->v.document.children;
    case GUMBO_NODE_ELEMENT:
    case GUMBO_NODE_TEMPLATE:
      return &n->v.element.children;
    default:
      return nullptr;
  }
}

// GUMBO_TAG_LAST serves as a sentinel, so a switch on the tag of a text or document node never
// matches a real tag.
GumboTag tagOf(const GumboNode* n) { return IsElement(n) ? n->v.element.tag : GUMBO_TAG_LAST; }

// Plain case-sensitive substring search, so callers lower-case s first.
bool containsAny(std::string_view s, std::initializer_list<std::string_view> parts) {
  for (auto p : parts) {
    if (s.find(p) != std::string_view::npos) return true;
  }
  return false;
}

// True for an element to drop together with its whole subtree: chrome and form tags, hidden
// elements, landmark roles, or an id or class that contains a telltale substring.
bool isNoiseElement(const GumboNode* n) {
  switch (tagOf(n)) {
    case GUMBO_TAG_NAV:
    case GUMBO_TAG_SVG:
    case GUMBO_TAG_FORM:
    case GUMBO_TAG_HEAD:
    case GUMBO_TAG_LINK:
    case GUMBO_TAG_META:
    case GUMBO_TAG_ASIDE:
    case GUMBO_TAG_EMBED:
    case GUMBO_TAG_INPUT:
    case GUMBO_TAG_LABEL:
    case GUMBO_TAG_STYLE:
    case GUMBO_TAG_OBJECT:
    case GUMBO_TAG_SCRIPT:
    case GUMBO_TAG_SELECT:
    case GUMBO_TAG_HEADER:
    case GUMBO_TAG_IFRAME:
    case GUMBO_TAG_FOOTER:
    case GUMBO_TAG_BUTTON:
    case GUMBO_TAG_CANVAS:
    case GUMBO_TAG_NOSCRIPT:
    case GUMBO_TAG_TEMPLATE:
    case GUMBO_TAG_TEXTAREA:
      return true;
    case GUMBO_TAG_UNKNOWN:
      if (TagName(n) == "dialog") return true;  // gumbo has no enum value for it
      break;
    default:
      break;
  }
  // Any value counts, an empty one included, since only the attribute's presence is tested.
  if (Attr(n, "hidden")) return true;
  if (const char* v = Attr(n, "aria-hidden"); v && base::EqualFoldASCII(v, "true")) return true;
  if (const char* v = Attr(n, "role")) {
    std::string role = base::ToLowerASCII(v);
    for (const char* r : {"menu", "banner", "search", "menubar", "toolbar", "navigation",
                          "contentinfo", "complementary"}) {
      if (role == r) return true;
    }
  }
  const char* id = Attr(n, "id");
  const char* cls = Attr(n, "class");
  if (id || cls) {
    // The id and class are joined with a space so that one substring search covers both. For
    // example, id="Main" and class="Sidebar left" give "main sidebar left", which matches
    // "sidebar". The test matches substrings, so "popup-free" matches too.
    std::string idClass = base::ToLowerASCII(std::string(id ? id : "") + " " + (cls ? cls : ""));
    if (containsAny(idClass, {"cookie", "consent", "newsletter", "sidebar", "site-nav",
                              "site-header", "site-footer", "modal", "popup", "advert", "adsense",
                              "social-share", "related-posts", "breadcrumb"})) {
      return true;
    }
  }
  return false;
}

// These are the six C-locale white space bytes, used for bytes below 0x80 so those skip rune
// decoding.
bool isASCIISpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Appends s with white space dropped at both ends and every inner run made one space.
void appendCollapsed(std::string& out, std::string_view s) {
  // pendingSpace is set only after something has been written, so leading white space is dropped
  // and a trailing run is never emitted. For example, "  a \n b  " appends "a b". Each call starts
  // fresh, so white space at the start of s is dropped even when out already holds text.
  bool pendingSpace = false, wrote = false;
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t len = 1;
    bool space;
    if (c < 0x80) {
      space = isASCIISpace(c);
    } else {
      char32_t r;
      // A non-ASCII byte is decoded as a whole rune, so multi-byte characters are copied intact
      // and Unicode white space, as base::IsSpaceRune judges it, collapses too.
      len = base::DecodeRune(s, i, r);
      space = base::IsSpaceRune(r);
    }
    if (space) {
      pendingSpace = wrote;
    } else {
      if (pendingSpace) out.push_back(' ');
      pendingSpace = false;
      out.append(s.substr(i, len));
      wrote = true;
    }
    i += len;
  }
}

std::string collapseInlineSpace(std::string_view s) {
  std::string out;
  appendCollapsed(out, s);
  return out;
}

// Brackets become parentheses so that the text cannot end the [...] of a link early. For example,
// "see [1]" becomes "see (1)".
std::string escapeMDLinkText(std::string s) {
  for (char& c : s) {
    if (c == '[') c = '(';
    if (c == ']') c = ')';
  }
  return s;
}

// Returns empty for an empty href, a fragment, a lower-case javascript: prefix, an unparsable
// reference, or any scheme other than http or https. Without a base, a reference passes only if
// its own parsed scheme is http or https.
std::string absURLFrom(const std::optional<WebURL>& base, std::string_view href) {
  std::string h = base::TrimSpace(href);
  if (h.empty() || h[0] == '#' || h.rfind("javascript:", 0) == 0) return {};
  auto ref = ParseURL(h);
  if (!ref.ok()) return {};
  WebURL u = base ? ResolveReference(*base, *ref) : *ref;
  if (u.scheme != "http" && u.scheme != "https") return {};
  return u.String();
}

// Tasks are popped last in, first out, so emitting A, then B, then C means pushing C, B, A. bufs_
// is a stack of output buffers: Begin opens one and End pops it. tables_ is a stack so that a
// table nested in a cell completes before its outer cell ends.
class Renderer {
 public:
  Renderer(const HTMLDocument& doc, const std::optional<WebURL>& base) : doc_(doc), base_(base) {}

  // The result is the bottom buffer. Every Begin is matched by an End, so only that buffer is left
  // when the task stack empties.
  std::string Run(const GumboNode* root) {
    bufs_.assign(1, std::string());
    push({.op = Op::Visit, .node = root});
    while (!tasks_.empty()) {
      Task t = tasks_.back();
      tasks_.pop_back();
      step(t);
    }
    return std::move(bufs_.front());
  }

 private:
  // Visit renders one node, and Children visits a node's children one per step. Lit appends fixed
  // text, and ListItems emits the next li. Begin and End bracket a captured buffer, and EndTable
  // lays out the innermost table.
  enum class Op : uint8_t { Visit, Children, Lit, ListItems, Begin, End, EndTable };
  enum class Wrap : uint8_t { Em, Strong, Code, Link, Quote, Cell };

  // Only the fields that matter to op are set. pre means the task is inside a pre, so text stays
  // verbatim. listDepth sets the bullet indent, and elemDepth counts tree levels for the render
  // depth cap.
  struct Task {
    Op op;
    Wrap wrap = Wrap::Em;
    bool pre = false;
    bool ordered = false;
    int listDepth = 0;
    int elemDepth = 0;
    const GumboNode* node = nullptr;
    unsigned index = 0;   // next child (Children, ListItems)
    unsigned number = 1;  // next ordered-list number
    // Points to a string literal, so copying a Task never copies text.
    const char* lit = nullptr;
  };

  // rowSizes holds the cell count of each non-empty row. cells holds the rendered cells flat in
  // row order, filled by Cell ends in document order, so its size equals the sum of rowSizes.
  struct Table {
    std::vector<unsigned> rowSizes;
    std::vector<std::string> cells;
  };

  void push(const Task& t) { tasks_.push_back(t); }
  std::string& out() { return bufs_.back(); }

  void pushLit(const char* s) { push({.op = Op::Lit, .lit = s}); }
  // The depth is copied from from, and the Children step adds one to it for each child it visits.
  void pushChildren(const Task& from, const GumboNode* n, bool pre, int listDepth) {
    push({.op = Op::Children,
          .pre = pre,
          .listDepth = listDepth,
          .elemDepth = from.elemDepth,
          .node = n});
  }
  // Pushed in reverse: Begin runs first, then the children, then End.
  void pushCaptured(const Task& t, Wrap w) {
    push({.op = Op::End, .wrap = w, .node = t.node});
    pushChildren(t, t.node, t.pre, t.listDepth);
    push({.op = Op::Begin});
  }

  void step(const Task& t) {
    switch (t.op) {
      case Op::Lit:
        out() += t.lit;
        return;
      case Op::Begin:
        bufs_.emplace_back();
        return;
      case Op::End:
        end(t);
        return;
      case Op::EndTable:
        endTable();
        return;
      // The task re-pushes itself with index+1 before pushing the Visit of the current child. The
      // child and everything it pushes therefore finish before the next sibling. The stack holds
      // one Children task per open ancestor, so its size grows with depth, not with width.
      case Op::Children: {
        const GumboVector* kids = childrenOf(t.node);
        if (!kids || t.index >= kids->length) return;
        Task next = t;
        next.index++;
        push(next);
        push({.op = Op::Visit,
              .pre = t.pre,
              .listDepth = t.listDepth,
              .elemDepth = t.elemDepth + 1,
              .node = static_cast<const GumboNode*>(kids->data[t.index])});
        return;
      }
      case Op::ListItems:
        listItems(t);
        return;
      case Op::Visit:
        visit(t);
        return;
    }
  }

  void visit(const Task& t) {
    const GumboNode* n = t.node;
    switch (n->type) {
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_WHITESPACE:
      case GUMBO_NODE_CDATA:
        // Inside a pre, text is kept byte for byte; elsewhere, white space runs collapse.
        if (t.pre) {
          out() += n->v.text.text;
        } else {
          appendCollapsed(out(), n->v.text.text);
        }
        return;
      case GUMBO_NODE_DOCUMENT:
        pushChildren(t, n, t.pre, t.listDepth);
        return;
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE:
        break;
      default:
        return;
    }
    // The noise test runs before the depth cap, so a deeply nested nav is still dropped.
    if (isNoiseElement(n)) return;
    // Past the cap, an element adds no markup and its children are simply walked, so output stays
    // linear in the input.
    if (t.elemDepth > kMaxRenderDepth) {
      pushChildren(t, n, t.pre, t.listDepth);
      return;
    }
    // Indexed by the tag minus GUMBO_TAG_H1, which relies on H1 to H6 being consecutive in gumbo's
    // enum.
    static const char* const kHeadingOpen[] = {"\n\n# ",    "\n\n## ",    "\n\n### ",
                                               "\n\n#### ", "\n\n##### ", "\n\n###### "};
    switch (n->v.element.tag) {
      // Pushed in reverse: the last push runs first. For a heading, <h2>Intro</h2> gives "\n\n##
      // Intro\n\n".
      case GUMBO_TAG_P:
        pushLit("\n\n");
        pushChildren(t, n, t.pre, t.listDepth);
        pushLit("\n\n");
        return;
      case GUMBO_TAG_H1:
      case GUMBO_TAG_H2:
      case GUMBO_TAG_H3:
      case GUMBO_TAG_H4:
      case GUMBO_TAG_H5:
      case GUMBO_TAG_H6:
        pushLit("\n\n");
        pushChildren(t, n, t.pre, t.listDepth);
        pushLit(kHeadingOpen[n->v.element.tag - GUMBO_TAG_H1]);
        return;
      // Written at once, because Visit runs at this node's turn and the element has no children to
      // order around.
      case GUMBO_TAG_BR:
        out() += "\n";
        return;
      case GUMBO_TAG_HR:
        out() += "\n\n---\n\n";
        return;
      // Images produce nothing, and their alt text is not used.
      case GUMBO_TAG_IMG:
        return;
      case GUMBO_TAG_I:
      case GUMBO_TAG_EM:
        pushCaptured(t, Wrap::Em);
        return;
      case GUMBO_TAG_B:
      case GUMBO_TAG_STRONG:
        pushCaptured(t, Wrap::Strong);
        return;
      // Code inside a pre passes its text through, so no backticks appear within the fence.
      case GUMBO_TAG_CODE:
        if (t.pre) {
          pushChildren(t, n, t.pre, t.listDepth);
        } else {
          pushCaptured(t, Wrap::Code);
        }
        return;
      case GUMBO_TAG_PRE:
        // The opening fence "\n\n```\n" is pushed last so it runs first, and "\n```\n\n" closes
        // the block after the verbatim children.
        pushLit("\n```\n\n");
        pushChildren(t, n, true, t.listDepth);
        pushLit("\n\n```\n");
        return;
      case GUMBO_TAG_A:
        pushCaptured(t, Wrap::Link);
        return;
      case GUMBO_TAG_UL:
      case GUMBO_TAG_OL:
        pushLit("\n");
        push({.op = Op::ListItems,
              .pre = t.pre,
              .ordered = n->v.element.tag == GUMBO_TAG_OL,
              .listDepth = t.listDepth,
              .elemDepth = t.elemDepth,
              .node = n});
        pushLit("\n");
        return;
      case GUMBO_TAG_TABLE:
        table(t);
        return;
      case GUMBO_TAG_BLOCKQUOTE:
        pushCaptured(t, Wrap::Quote);
        return;
      default:
        pushChildren(t, n, t.pre, t.listDepth);
        return;
    }
  }

  // Scans from index to the next li, skipping any other child. It then pushes itself to resume
  // after that li with the next number, then a newline, then the li's children one list level
  // deeper. The bullet is written at once, indented two spaces per level. For example,
  // <ol><li>a<li>b</ol> at depth 0 gives "1. a\n2. b\n".
  void listItems(const Task& t) {
    const GumboVector* kids = childrenOf(t.node);
    for (unsigned i = t.index; kids && i < kids->length; ++i) {
      auto* li = static_cast<const GumboNode*>(kids->data[i]);
      if (tagOf(li) != GUMBO_TAG_LI) continue;
      Task next = t;
      next.index = i + 1;
      next.number = t.number + 1;
      push(next);
      pushLit("\n");
      push({.op = Op::Children,
            .pre = t.pre,
            .listDepth = t.listDepth + 1,
            .elemDepth = t.elemDepth + 1,
            .node = li});
      out().append(size_t(2) * size_t(t.listDepth), ' ');
      out() += t.ordered ? std::to_string(t.number) + ". " : "- ";
      return;
    }
  }

  // Rows are found anywhere under the table, including in thead and tbody, but a tr is not
  // descended into, so a table nested in a cell renders through that cell. A table with no td or
  // th cell renders nothing at all. Cells are pushed last to first so that the first cell is
  // captured first.
  void table(const Task& t) {
    Table tbl;
    std::vector<const GumboNode*> cells;
    WalkHTML(t.node, [&](const GumboNode* x) {
      if (tagOf(x) != GUMBO_TAG_TR) return true;
      unsigned count = 0;
      const GumboVector* kids = childrenOf(x);
      for (unsigned i = 0; i < kids->length; ++i) {
        auto* c = static_cast<const GumboNode*>(kids->data[i]);
        GumboTag tag = tagOf(c);
        if (tag == GUMBO_TAG_TD || tag == GUMBO_TAG_TH) {
          cells.push_back(c);
          count++;
        }
      }
      if (count > 0) tbl.rowSizes.push_back(count);
      return false;
    });
    if (tbl.rowSizes.empty()) return;
    tables_.push_back(std::move(tbl));
    push({.op = Op::EndTable});
    for (size_t i = cells.size(); i > 0; --i) {
      Task cell = t;
      cell.node = cells[i - 1];
      pushCaptured(cell, Wrap::Cell);
    }
  }

  // Pops the captured buffer and appends its trimmed content, wrapped, to the buffer below.
  // Content that is empty after trimming adds nothing, so <b> </b> vanishes.
  void end(const Task& t) {
    std::string s = std::move(bufs_.back());
    bufs_.pop_back();
    if (t.wrap == Wrap::Cell) {
      // Newlines become spaces so that each cell stays on its table row.
      std::replace(s.begin(), s.end(), '\n', ' ');
      tables_.back().cells.push_back(base::TrimSpace(s));
      return;
    }
    std::string text = base::TrimSpace(s);
    std::string& o = out();
    switch (t.wrap) {
      case Wrap::Em:
        if (!text.empty()) o += "*" + text + "*";
        return;
      case Wrap::Strong:
        if (!text.empty()) o += "**" + text + "**";
        return;
      case Wrap::Code:
        if (!text.empty()) {
          // Backticks become apostrophes so that the inline code span cannot end early.
          std::replace(text.begin(), text.end(), '`', '\'');
          o += "`" + text + "`";
        }
        return;
      case Wrap::Link: {
        if (text.empty()) return;
        const char* href = Attr(t.node, "href");
        std::string target = href ? absURLFrom(base_, href) : std::string();
        if (target.empty()) {
          o += text;
        } else {
          o += "[" + escapeMDLinkText(std::move(text)) + "](" + target + ")";
        }
        return;
      }
      case Wrap::Quote:
        o += "\n\n";
        // Each line gets a quote prefix, and an empty line becomes "> ".
        for (const auto& line : base::Split(text, "\n")) o += "> " + line + "\n";
        o += "\n";
        return;
      case Wrap::Cell:
        return;
    }
  }

  // The column count is that of the widest row, and shorter rows get empty cells. For example,
  // rows of 2 and 3 cells give 3 columns, with the first row written as "| a | b |  |". The
  // separator after row 0 makes the first row the header. rowSizes is never empty here, because
  // table returns early without rows.
  void endTable() {
    Table tbl = std::move(tables_.back());
    tables_.pop_back();
    unsigned cols = *std::max_element(tbl.rowSizes.begin(), tbl.rowSizes.end());
    std::string& o = out();
    o += "\n\n";
    size_t next = 0;
    for (size_t r = 0; r < tbl.rowSizes.size(); ++r) {
      o += "|";
      for (unsigned c = 0; c < cols; ++c) {
        o += " ";
        if (c < tbl.rowSizes[r]) o += tbl.cells[next + c];
        o += " |";
      }
      o += "\n";
      next += tbl.rowSizes[r];
      if (r == 0) {
        o += "|";
        for (unsigned c = 0; c < cols; ++c) o += " --- |";
        o += "\n";
      }
    }
    o += "\n";
  }

  const HTMLDocument& doc_;
  // Held by reference: every caller here runs the Renderer within one expression, or while the
  // optional is still alive.
  const std::optional<WebURL>& base_;
  std::vector<Task> tasks_;
  std::vector<std::string> bufs_;
  std::vector<Table> tables_;
};

// nullopt when the URL cannot be parsed, so that links then pass only if they are already absolute
// http(s).
std::optional<WebURL> parseBase(std::string_view baseURL) {
  auto u = ParseURL(baseURL);
  if (!u.ok()) return std::nullopt;
  return std::move(u).value();
}

std::string renderTidy(const HTMLDocument& doc, const GumboNode* n,
                       const std::optional<WebURL>& base) {
  return TidyMarkdown(Renderer(doc, base).Run(n));
}

// The candidate whose rendering has the most characters; the earlier one on a tie.
std::string pickBestContent(const HTMLDocument& doc, const std::optional<WebURL>& base) {
  // Finds the first element whose role is main, ignoring case. Once one is found, every later
  // callback returns false, so the rest of the walk does not descend.
  const GumboNode* root = doc.Root();
  const GumboNode* roleMain = nullptr;
  WalkHTML(root, [&](const GumboNode* x) {
    if (roleMain) return false;
    if (const char* role = Attr(x, "role"); role && base::EqualFoldASCII(role, "main")) {
      roleMain = x;
      return false;
    }
    return true;
  });
  // Candidates are kept in the order main, role=main, article, body. The same node can appear
  // twice and is then simply rendered twice. For example, a main of 300 runes loses to a body of
  // 900, while a tie keeps the earlier one.
  std::vector<const GumboNode*> candidates;
  for (const GumboNode* c : {FindElement(root, "main"), roleMain, FindElement(root, "article"),
                             FindElement(root, "body")}) {
    if (c) candidates.push_back(c);
  }
  // Without any candidate, the whole document is rendered.
  if (candidates.empty()) return renderTidy(doc, root, base);
  std::string best;
  size_t bestChars = 0;
  bool first = true;
  for (const GumboNode* c : candidates) {
    std::string text = renderTidy(doc, c, base);
    size_t chars = base::CountRunes(text);
    if (first || chars > bestChars) {
      best = std::move(text);
      bestChars = chars;
      first = false;
    }
  }
  return best;
}

void collectJSONText(const base::OJson& v, int depth, std::vector<std::string>& out) {
  if (depth > kJSONMaxDepth || out.size() > kJSONMaxTexts || v.is_null()) return;
  if (v.is_object()) {
    for (const auto& [key, member] : v.items()) {
      std::string k = base::ToLowerASCII(key);
      if (containsAny(k, {"hash", "csrf", "token", "password"})) continue;
      collectJSONText(member, depth + 1, out);
    }
  } else if (v.is_array()) {
    for (const auto& e : v) collectJSONText(e, depth + 1, out);
  } else if (v.is_string()) {
    std::string s = base::TrimSpace(v.get_ref<const std::string&>());
    if (s.empty()) return;
    size_t chars = base::CountRunes(s);
    bool urlLike = s.rfind("http://", 0) == 0 || s.rfind("https://", 0) == 0 || s[0] == '/';
    if (urlLike && chars < kJSONMinURLText) return;
    if (chars < kJSONMinText) return;
    out.push_back(std::move(s));
  }
}

// Trims each text and drops those under minChars. Texts over cutChars are cut to cutChars runes
// plus an ellipsis, and duplicates are dropped by ASCII-lowercased cut text, keeping the first.
// Collection stops once maxCount texts are picked.
std::vector<std::string> uniqueShortStrings(const std::vector<std::string>& texts, size_t maxCount,
                                            size_t minChars, size_t cutChars) {
  std::vector<std::string> picked, seen;
  for (const auto& raw : texts) {
    std::string t = base::TrimSpace(raw);
    size_t chars = base::CountRunes(t);
    if (chars < minChars) continue;
    if (chars > cutChars) t = base::FirstRunes(t, cutChars) + "…";
    std::string key = base::ToLowerASCII(t);
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
    seen.push_back(std::move(key));
    picked.push_back(std::move(t));
    if (picked.size() >= maxCount) break;
  }
  return picked;
}

// Texts worth showing from one JSON document, or nothing when it does not parse.
std::vector<std::string> jsonTexts(std::string_view text, size_t maxCount, size_t minChars,
                                   size_t cutChars) {
  auto parsed = base::ParseOrderedJson(text);
  if (!parsed.ok()) return {};
  std::vector<std::string> gathered;
  collectJSONText(*parsed, 0, gathered);
  return uniqueShortStrings(gathered, maxCount, minChars, cutChars);
}

std::string noscriptBlock(const HTMLDocument& doc, const GumboNode* n,
                          const std::optional<WebURL>& base) {
  // Uses the raw text that the document kept for a noscript element, or the subtree's text
  // otherwise.
  const std::string* raw = doc.NoscriptText(n);
  std::string text = base::TrimSpace(raw ? *raw : TextOf(doc, n));
  // Text with markup is parsed as a document of its own and its body rendered. If that fails or
  // comes out empty, the plain path below runs.
  if (text.find('<') != std::string::npos) {
    if (auto inner = HTMLDocument::Parse(text)) {
      if (const GumboNode* body = FindElement(inner->Root(), "body")) {
        std::string r = renderTidy(*inner, body, base);
        if (!r.empty()) return r;
      }
    }
  }
  // With scripting on, the element's only child is its raw text.
  if (raw) return TidyMarkdown(collapseInlineSpace(*raw));
  // Each child gets a fresh Renderer, and the results are concatenated.
  std::string out;
  const GumboVector* kids = childrenOf(n);
  for (unsigned i = 0; kids && i < kids->length; ++i) {
    out += Renderer(doc, base).Run(static_cast<const GumboNode*>(kids->data[i]));
  }
  return TidyMarkdown(out);
}

// Parts come in this order: the title heading, a meta title only if no heading exists yet,
// descriptions, the canonical URL, JSON-LD texts, the first __NEXT_DATA__ script's texts, and
// noscript blocks.
std::string extractPageFallbacks(const HTMLDocument& doc, const std::optional<WebURL>& base) {
  const GumboNode* root = doc.Root();
  std::vector<std::string> parts;

  if (const GumboNode* title = FindElement(root, "title")) {
    std::string t = base::TrimSpace(TextOf(doc, title));
    if (!t.empty()) parts.push_back("# " + t);
  }

  std::vector<std::pair<std::string, std::string>> meta;  // first value per key wins
  std::vector<const GumboNode*> ldScripts, nextData, noscripts;
  WalkHTML(root, [&](const GumboNode* x) {
    switch (tagOf(x)) {
      case GUMBO_TAG_META: {
        const char* content = Attr(x, "content");
        std::string value = base::TrimSpace(content ? content : "");
        if (value.empty()) return true;
        // Both name and property are recorded, so a tag with both adds two keys. Keys are
        // lowercased, and meta tags with empty content are ignored.
        for (const char* attr : {"name", "property"}) {
          const char* k = Attr(x, attr);
          std::string key = base::ToLowerASCII(base::TrimSpace(k ? k : ""));
          if (key.empty()) continue;
          bool known = std::any_of(meta.begin(), meta.end(),
                                   [&](const auto& kv) { return kv.first == key; });
          if (!known) meta.emplace_back(key, value);
        }
        return true;
      }
      case GUMBO_TAG_SCRIPT: {
        const char* type = Attr(x, "type");
        if (type && base::ToLowerASCII(type).find("ld+json") != std::string::npos) {
          ldScripts.push_back(x);
        }
        const char* id = Attr(x, "id");
        if (id && std::string_view(id) == "__NEXT_DATA__") nextData.push_back(x);
        return true;
      }
      // Noscript is collected but not descended into, so its content does not contribute meta tags
      // or scripts.
      case GUMBO_TAG_NOSCRIPT:
        noscripts.push_back(x);
        return false;
      default:
        return true;
    }
  });
  auto metaValue = [&](std::string_view key) {
    for (const auto& [k, v] : meta) {
      if (k == key) return v;
    }
    return std::string();
  };
  // True when v already appears within an earlier part. For example, a description "Foo" is
  // skipped after "# Foo Bar".
  auto metaDup = [&](const std::string& v) {
    return std::any_of(parts.begin(), parts.end(),
                       [&](const std::string& p) { return p.find(v) != std::string::npos; });
  };

  for (const char* key :
       {"og:title", "twitter:title", "description", "og:description", "twitter:description"}) {
    std::string v = base::TrimSpace(metaValue(key));
    if (v.empty() || metaDup(v)) continue;
    // Title keys only supply the heading when the page has none yet; otherwise they are dropped.
    if (std::string_view(key).find("title") != std::string_view::npos) {
      if (parts.empty()) parts.push_back("# " + v);
    } else {
      parts.push_back(v);
    }
  }

  if (std::string target = absURLFrom(base, metaValue("og:url")); !target.empty()) {
    parts.push_back("canonical: " + target);
  }

  std::vector<std::string> ldBlocks;
  for (const GumboNode* s : ldScripts) {
    std::string text = base::TrimSpace(TextOf(doc, s));
    if (text.empty()) continue;
    // JSON-LD contributes up to 12 strings of at least 40 runes, each cut at 400.
    auto picked = jsonTexts(text, 12, 40, 400);
    if (!picked.empty()) ldBlocks.push_back(base::Join(picked, "\n\n"));
  }
  if (!ldBlocks.empty()) parts.push_back(base::Join(ldBlocks, "\n\n"));

  for (const GumboNode* s : nextData) {
    std::string text = base::TrimSpace(TextOf(doc, s));
    if (text.empty()) continue;
    auto picked = jsonTexts(text, 16, 48, 500);
    if (!picked.empty()) parts.push_back("## Embedded page data\n\n" + base::Join(picked, "\n\n"));
    // Only the first non-empty __NEXT_DATA__ script is read, even if it yields no texts.
    break;
  }

  std::vector<std::string> nsBlocks;
  for (const GumboNode* n : noscripts) {
    std::string block = noscriptBlock(doc, n, base);
    if (!block.empty()) nsBlocks.push_back(std::move(block));
  }
  if (!nsBlocks.empty()) parts.push_back(base::Join(nsBlocks, "\n\n"));

  return base::Join(parts, "\n\n");
}

std::string convert(std::string_view html, std::string_view baseURL) {
  auto doc = HTMLDocument::Parse(html);
  // An unparsable page comes back as its original bytes.
  if (!doc) return std::string(html);
  auto base = parseBase(baseURL);
  std::string rendered = pickBestContent(*doc, base);
  // A best rendering of 180 runes or more is returned as it is.
  if (base::CountRunes(rendered) >= kThinPageChars) return rendered;
  std::vector<std::string> pieces;
  if (std::string fb = extractPageFallbacks(*doc, base); !fb.empty()) pieces.push_back(fb);
  if (!rendered.empty()) pieces.push_back(rendered);
  std::string joined = base::Join(pieces, "\n\n");
  // For example, a rendering of 120 runes after fallbacks of 40 joins to 162 runes, under 180, so
  // the note is added.
  if (base::CountRunes(joined) < kThinPageChars) {
    // The trim removes the note's leading newlines when nothing else was found.
    joined = base::TrimSpace(joined + std::string(kThinPageNote));
  }
  return TidyMarkdown(joined);
}

}  // namespace

// A CR is dropped only before an LF, so a lone CR is kept. Only adjacent LFs count toward the
// limit, so "a\n\n\n\nb" becomes "a\n\nb", but a line of spaces between them resets the count.
std::string TidyMarkdown(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t newlines = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    if (c == '\n') {
      if (++newlines > 2) continue;
    } else {
      newlines = 0;
    }
    out.push_back(c);
  }
  return base::TrimSpace(out);
}

std::string AbsURL(std::string_view baseURL, std::string_view href) {
  return absURLFrom(parseBase(baseURL), href);
}

std::string RenderMarkdown(const HTMLDocument& doc, const HTMLNode* n, std::string_view baseURL) {
  return Renderer(doc, parseBase(baseURL)).Run(n);
}

std::string HTMLToMarkdown(std::string_view html, std::string_view baseURL) {
  try {
    return convert(html, baseURL);
  } catch (const std::exception&) {
    // Out of memory in our own buffers: the page as it came is still something to read.
    return std::string(html);
  }
}

}  // namespace tools
