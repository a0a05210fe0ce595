/*
 * Turns the platform's UI tree into capped Node trees and serves the model's view of them.
 * FromUiNode copies at most kMaxNodes nodes, AssignRefs numbers them in pre-order, and IndexRefs
 * maps each reference to a pointer into that same tree. RenderOutline prints a folded outline with
 * names and values shortened by QuoteShort. The search helpers share the pre-order walk and
 * compare case-folded text from LowerText.
 */
#include "computeruse/tree.h"

#include <unicode/uchar.h>

#include <functional>

#include "base/text.h"

namespace computeruse {

namespace {

// The count is shared across the whole recursion. Once it reaches kMaxNodes, made comes back false
// and an empty Node is returned, so the parent drops it instead of keeping a blank child.
Node fromUi(const platform::UiNode& ui, int depth, int& count, bool& made) {
  Node n;
  made = false;
  if (count >= kMaxNodes) return n;
  count++;
  made = true;
  n.Role = ui.role;
  n.Name = ui.name;
  n.Value = ui.value;
  n.Rect = Rect{ui.rect.left, ui.rect.top, ui.rect.right, ui.rect.bottom};
  // A node past kMaxWalkDepth keeps its own fields but gets no children: a node at depth 13 is a
  // leaf.
  if (depth > kMaxWalkDepth) return n;
  for (const auto& child : ui.children) {
    // Checked before each child, so the walk stops at the budget instead of visiting the remaining
    // siblings.
    if (count >= kMaxNodes) break;
    bool childMade = false;
    Node c = fromUi(child, depth + 1, count, childMade);
    if (childMade) n.Children.push_back(std::move(c));
  }
  return n;
}

// Pre-order numbering uses one running counter: the root is @e1, its first child is @e2, that
// child's first child is @e3, and only then come the root's later children.
void assign(Node& n, int& next) {
  n.Ref = "@e" + std::to_string(next++);
  for (auto& c : n.Children) assign(c, next);
}

// The pointers point into the Children vectors, so any change that reallocates them makes the
// map's pointers invalid.
void index(const Node& n, std::unordered_map<std::string, const Node*>& out) {
  out[n.Ref] = &n;
  for (const auto& c : n.Children) index(c, out);
}

std::string describe(const Node& n) {
  std::string d = n.Role;
  if (!n.Name.empty()) d += " " + QuoteShort(n.Name);
  if (!n.Value.empty()) d += " =" + QuoteShort(n.Value);
  return d;
}

// Each level indents by two spaces. Nodes at level maxDepth are printed, but their children are
// folded: with maxDepth 2, grandchildren show and their children become a count line.
void render(const Node& n, int level, int maxDepth, std::string& out) {
  std::string indent(static_cast<size_t>(level) * 2, ' ');
  out += indent + n.Ref + " " + describe(n) + "\n";
  if (level < maxDepth) {
    for (const auto& c : n.Children) render(c, level + 1, maxDepth, out);
  } else if (!n.Children.empty()) {
    // The count covers direct children only, not the whole folded subtree.
    out += indent + "  … " + std::to_string(n.Children.size()) + " children (expand_ui)\n";
  }
}

// Pre-order visit; the visitor returns false to stop.
bool walk(const Node& n, const std::function<bool(const Node&)>& visit) {
  if (!visit(n)) return false;
  for (const auto& c : n.Children) {
    if (!walk(c, visit)) return false;
  }
  return true;
}

}  // namespace

Node FromUiNode(const platform::UiNode& root) {
  int count = 0;
  bool made = false;
  return fromUi(root, 0, count, made);
}

void AssignRefs(Node& root) {
  int next = 1;
  assign(root, next);
}

std::unordered_map<std::string, const Node*> IndexRefs(const Node& root) {
  std::unordered_map<std::string, const Node*> out;
  index(root, out);
  return out;
}

std::string RenderOutline(const Node& node, int maxDepth) {
  std::string out;
  render(node, 0, maxDepth, out);
  // The trim drops the final newline.
  return base::TrimSpace(out);
}

std::string QuoteShort(std::string_view s) {
  std::string t = base::TrimSpace(base::ReplaceAll(s, "\n", " "));
  // Lengths are in code points, not bytes: a 60-code-point string is kept whole, while one of 61
  // becomes 57 code points plus "..." (60 in all).
  if (base::CountRunes(t) > kQuoteMax) t = base::FirstRunes(t, kQuoteKeep) + "...";
  return QuoteText(t);
}

namespace {

// Window titles and element names carry zero-width and direction marks now and then; shown raw
// they would hide or reorder text in what the model reads.
bool printable(char32_t r) {
  // Only the ASCII space passes; tabs, line breaks and the other separators fall to the default
  // case and are escaped.
  if (r == ' ') return true;
  switch (u_charType(static_cast<UChar32>(r))) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_CONNECTOR_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
    case U_MATH_SYMBOL:
    case U_CURRENCY_SYMBOL:
    case U_MODIFIER_SYMBOL:
    case U_OTHER_SYMBOL:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string QuoteText(std::string_view s) { return base::Quote(s, printable); }

std::string LowerText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  char32_t r;
  for (size_t i = 0; i < s.size();) {
    size_t len = base::DecodeRune(s, i, r);
    // ASCII takes a fast path; other characters get ICU's one-to-one mapping, so a multi-character
    // lower-case form is never produced.
    if (r < 0x80) {
      out.push_back(static_cast<char>(r >= 'A' && r <= 'Z' ? r - 'A' + 'a' : r));
    } else {
      base::AppendRune(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(r))));
    }
    i += len;
  }
  return out;
}

bool NodeContains(const Node& n, std::string_view lowerText) {
  // The space join lets a search match across the join: Name "Save" and Value "As" match "save
  // as".
  return LowerText(n.Name + " " + n.Value).find(lowerText) != std::string::npos;
}

std::vector<const Node*> SearchNodes(const Node& root, std::string_view text, std::string_view role,
                                     size_t limit) {
  std::string lowerText = LowerText(text);
  std::string lowerRole = LowerText(role);
  std::vector<const Node*> hits;
  // Without this check, limit 0 would still return the first match, because the size test runs
  // only after a push.
  if (limit == 0) return hits;
  walk(root, [&](const Node& n) {
    bool roleOK = lowerRole.empty() || LowerText(n.Role) == lowerRole;
    bool textOK = lowerText.empty() || NodeContains(n, lowerText);
    if (roleOK && textOK) hits.push_back(&n);
    return hits.size() < limit;
  });
  return hits;
}

bool TreeContains(const Node& root, std::string_view lowerText) {
  bool found = false;
  walk(root, [&](const Node& n) {
    // An empty lowerText matches the root at once, since find of an empty string returns 0.
    found = NodeContains(n, lowerText);
    return !found;
  });
  return found;
}

size_t CountNodes(const Node& root) {
  size_t n = 0;
  walk(root, [&](const Node&) {
    n++;
    return true;
  });
  return n;
}

}  // namespace computeruse
