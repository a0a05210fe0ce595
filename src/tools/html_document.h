// An HTML page parsed into a node tree, and the small queries the web tools make of it.
//
// The tree is gumbo's. Parsing differs from plain gumbo in three ways that matter to callers:
// - a noscript element's content is raw text, as a parser with scripting enabled reads it (gumbo
//   reads it as markup, so a tracking pixel in <head> would end the head and pull the title into
//   the body); the element itself has no children and NoscriptText gives its text;
// - parse errors are not recorded (gumbo copies the open-element stack for each one);
// - the parse runs under a memory and CPU budget, so a hostile page (deep nesting, formatting
//   elements reopened without end) fails the parse instead of taking the machine with it.
// Every walk over the tree uses an explicit stack: the tree may be as deep as the page nests.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

struct GumboInternalNode;

namespace tools {

using HTMLNode = GumboInternalNode;

class HTMLDocument {
 public:
  // nullptr when the page could not be parsed within the budget.
  static std::unique_ptr<HTMLDocument> Parse(std::string_view html);
  ~HTMLDocument();
  HTMLDocument(const HTMLDocument&) = delete;
  HTMLDocument& operator=(const HTMLDocument&) = delete;

  // The document node.
  const HTMLNode* Root() const;
  // The raw text of a noscript element, or nullptr for any other node.
  const std::string* NoscriptText(const HTMLNode* n) const;

  struct Impl;

 private:
  explicit HTMLDocument(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Visits n and its descendants in document order, each node before its children (template
// contents included). fn returns false to skip a node's children.
void WalkHTML(const HTMLNode* n, const std::function<bool(const HTMLNode*)>& fn);

// All text in n's subtree in document order, without separators; empty for no node.
std::string TextOf(const HTMLDocument& doc, const HTMLNode* n);
// True when n is an element whose class attribute, split at white space, holds exactly cls.
bool HasClass(const HTMLNode* n, std::string_view cls);
// The first element named tag (lower case) in document order, n itself included; or nullptr.
const HTMLNode* FindElement(const HTMLNode* n, std::string_view tag);

// Element queries; false / empty / nullptr for any other node.
bool IsElement(const HTMLNode* n);
// The lower-case tag name.
std::string TagName(const HTMLNode* n);
// The value of the attribute (names are lower case), or nullptr when absent.
const char* Attr(const HTMLNode* n, const char* name);

}  // namespace tools
