// A small layer over the YAML library for settings files: nested maps whose keys are read without
// regard to letter case, addressed by dotted keys ("llm.model"), with typed reads that name the
// key on failure (never the value: it may be a secret), and a writer that keeps insertion order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace config {

struct SettingsValue {
  enum class Kind { kNull, kScalar, kList, kMap };
  Kind kind = Kind::kNull;
  std::string text;                  // kScalar
  bool quoted = false;               // kScalar: written as a quoted text, never a number or flag
  std::vector<SettingsValue> items;  // kList
  std::vector<std::pair<std::string, SettingsValue>> entries;  // kMap, keys lower-case

  static SettingsValue Text(std::string s);   // a quoted text
  static SettingsValue Plain(std::string s);  // a number or flag, written as it is
  static SettingsValue List(std::vector<SettingsValue> items);
  static SettingsValue Map();

  // The entry of a map under key (compared in lower case), or nullptr; null entries count as
  // absent.
  const SettingsValue* Get(std::string_view key) const;
};

class SettingsTree {
 public:
  SettingsTree();

  // Parses a YAML document whose top level is a map (an empty document is an empty tree).
  static base::Result<SettingsTree> Parse(std::string_view yaml);

  // The value at a dotted key, or nullptr when absent or null.
  const SettingsValue* Find(std::string_view dottedKey) const;
  const SettingsValue* Find(const std::vector<std::string>& path) const;
  // Sets the value at a dotted key (or a path whose parts may hold dots), creating the maps on the
  // way and replacing anything that was not a map there.
  void Set(std::string_view dottedKey, SettingsValue v);
  void Set(const std::vector<std::string>& path, SettingsValue v);

  // Dotted keys of every scalar and list in the tree, in document order.
  std::vector<std::string> LeafKeys() const;

  // The tree as a YAML document (block style).
  base::Result<std::string> Emit() const;

  const SettingsValue& Root() const { return root_; }

 private:
  SettingsValue root_;
};

// Typed reads of a scalar. key only names the setting in the error.
base::Result<std::string> ReadText(const SettingsValue& v, std::string_view key);
base::Result<int64_t> ReadInt(const SettingsValue& v, std::string_view key);
base::Result<double> ReadDouble(const SettingsValue& v, std::string_view key);
// true/false in any letter case, 1/0, t/f. Not yes/no/on/off: those are texts.
base::Result<bool> ReadBool(const SettingsValue& v, std::string_view key);
// A list of scalars; a lone scalar is a list of one.
base::Result<std::vector<std::string>> ReadTextList(const SettingsValue& v, std::string_view key);

// The shortest text that reads back as the same double ("0.7", not "0.69999999999999996").
std::string FormatDouble(double d);

}  // namespace config
