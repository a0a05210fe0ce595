// A captured window as the model sees it: numbered nodes, the folded outline, searches over the
// saved tree. Everything here is pure: it works on trees already read from the desktop.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/desktop.h"

namespace computeruse {

// Screen pixels.
struct Rect {
  double Left = 0;
  double Top = 0;
  double Right = 0;
  double Bottom = 0;
};

struct Node {
  std::string Ref;  // "@e<n>", numbered in pre-order from 1
  std::string Role;
  std::string Name;
  std::string Value;
  ::computeruse::Rect Rect;
  std::vector<Node> Children;
};

// Limits of one capture and of what is shown of it.
inline constexpr int kMaxNodes = 300;
inline constexpr int kMaxWalkDepth = 12;  // children are read for depths 0..12
inline constexpr int kObserveDepth = 2;
inline constexpr int kExpandDepth = 3;
inline constexpr size_t kMaxSearchHits = 20;
inline constexpr size_t kQuoteMax = 60;
inline constexpr size_t kQuoteKeep = 57;

// The platform's tree as nodes: at most kMaxNodes in pre-order, children kept for depths up to
// kMaxWalkDepth, whatever the platform handed over.
Node FromUiNode(const platform::UiNode& root);

// Numbers the tree in pre-order ("@e1" is the root).
void AssignRefs(Node& root);
// Every node of the tree by its reference; the pointers live as long as the tree is not changed.
std::unordered_map<std::string, const Node*> IndexRefs(const Node& root);

// The outline of the subtree: one line per node down to maxDepth levels below `node`, deeper
// children folded into a count line; no final line break.
std::string RenderOutline(const Node& node, int maxDepth);

// A name or value as the outline shows it: on one line, trimmed, cut to 57 code points and "..."
// when longer than 60, double-quoted with escapes.
std::string QuoteShort(std::string_view s);

// The double-quoted, escaped form of s ("%q"): printable characters (letters, marks, numbers,
// punctuation, symbols and the ASCII space) as they are, everything else escaped; an invalid byte
// as \x with its value.
std::string QuoteText(std::string_view s);

// Unicode lower case, code point by code point.
std::string LowerText(std::string_view s);

// Whether the node's name and value (joined by one space) contain the text; lowerText must be
// lower-cased already.
bool NodeContains(const Node& n, std::string_view lowerText);

// Nodes in pre-order matching the role (ignoring case; empty matches any) and the text (contained
// in name and value, ignoring case; empty matches any); at most `limit`.
std::vector<const Node*> SearchNodes(const Node& root, std::string_view text, std::string_view role,
                                     size_t limit = kMaxSearchHits);

// Whether any node of the tree contains the text (lower-cased already).
bool TreeContains(const Node& root, std::string_view lowerText);

size_t CountNodes(const Node& root);

}  // namespace computeruse
