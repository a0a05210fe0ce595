/*
 * Converts YAML settings documents to and from a SettingsValue tree and reads typed values from
 * it. Parse loads the document with yaml-cpp and walks it through Converter, which lower-cases map
 * keys, merges keys that differ only in case, and enforces depth and node limits. Find and Set
 * walk the tree by lower-cased key paths, and Emit writes it back in stored order. The Read
 * functions check one value's kind and text, and their errors name only the key.
 */
#include "config/settings_tree.h"

#include <yaml-cpp/yaml.h>

#include <charconv>
#include <cmath>
#include <exception>
#include <system_error>

#include "base/text.h"

namespace config {

namespace {

// Settings are a handful of levels deep; anything deeper is not a settings file. The node budget
// stops a document whose aliases repeat one subtree into millions of copies.
constexpr int kMaxDepth = 32;
// Counted across the whole conversion, and every visit counts. An alias used many times is
// converted, and charged, once per use.
constexpr size_t kMaxNodes = 10000;

struct Converter {
  size_t nodes = 0;

  // Depth is checked before the node is charged. The root map is depth 0, so a value 33 levels
  // below it fails.
  base::Result<SettingsValue> convert(const YAML::Node& n, int depth) {
    if (depth > kMaxDepth) return base::Error("settings are nested too deeply");
    if (++nodes > kMaxNodes) return base::Error("settings hold too many values");
    SettingsValue v;
    switch (n.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null:
        return v;
      case YAML::NodeType::Scalar:
        v.kind = SettingsValue::Kind::kScalar;
        v.text = n.Scalar();
        // Keeping the quoted flag lets emit quote the value again, so a quoted "true" or "12" is
        // not read back as a flag or number.
        v.quoted = n.Tag() == "!";  // the tag a quoted scalar gets
        return v;
      case YAML::NodeType::Sequence:
        v.kind = SettingsValue::Kind::kList;
        for (const auto& item : n) {
          TRY(SettingsValue c, convert(item, depth + 1));
          v.items.push_back(std::move(c));
        }
        return v;
      case YAML::NodeType::Map:
        v.kind = SettingsValue::Kind::kMap;
        for (const auto& kv : n) {
          if (!kv.first.IsScalar()) {
            const auto m = kv.first.Mark();
            // Mark lines are zero-based, hence the +1. The message gives the position, not the
            // key's content.
            return base::Error("settings key at line " + std::to_string(m.line + 1) +
                               " is not a plain name");
          }
          TRY(SettingsValue c, convert(kv.second, depth + 1));
          merge(v, base::ToLowerASCII(kv.first.Scalar()), std::move(c));
        }
        return v;
    }
    return v;
  }

  // Keys that differ only in letter case are one key: maps under both are merged, otherwise the
  // later one wins.
  static void merge(SettingsValue& map, std::string key, SettingsValue c) {
    // After merging, each key appears once in a map, so the first match is the only one. Example:
    // llm: {model: a} then LLM: {key: b} gives llm: {model: a, key: b}. Model: a then model: b
    // gives model: b at the first key's position.
    for (auto& [k, existing] : map.entries) {
      if (k != key) continue;
      if (existing.kind == SettingsValue::Kind::kMap && c.kind == SettingsValue::Kind::kMap) {
        for (auto& [ck, cv] : c.entries) merge(existing, ck, std::move(cv));
      } else {
        existing = std::move(c);
      }
      return;
    }
    map.entries.emplace_back(std::move(key), std::move(c));
  }
};

std::vector<std::string> splitKey(std::string_view dotted) {
  std::vector<std::string> out;
  for (auto& part : base::Split(dotted, ".")) out.push_back(base::ToLowerASCII(part));
  return out;
}

void collectLeaves(const SettingsValue& v, const std::string& prefix,
                   std::vector<std::string>& out) {
  for (const auto& [k, c] : v.entries) {
    std::string key = prefix.empty() ? k : prefix + "." + k;
    // Maps recurse and add no key themselves. Null values are skipped, while an empty list still
    // counts as a leaf.
    if (c.kind == SettingsValue::Kind::kMap) {
      collectLeaves(c, key, out);
    } else if (c.kind != SettingsValue::Kind::kNull) {
      out.push_back(std::move(key));
    }
  }
}

void emit(YAML::Emitter& e, const SettingsValue& v) {
  switch (v.kind) {
    case SettingsValue::Kind::kNull:
      e << YAML::Null;
      break;
    case SettingsValue::Kind::kScalar:
      if (v.quoted) {
        e << YAML::DoubleQuoted << v.text;
      } else {
        e << v.text;
      }
      break;
    case SettingsValue::Kind::kList:
      // Empty collections are written in flow style as [] and {}, so they read back as an empty
      // list or map rather than as null.
      if (v.items.empty()) {
        e << YAML::Flow << YAML::BeginSeq << YAML::EndSeq;
        break;
      }
      e << YAML::BeginSeq;
      for (const auto& item : v.items) emit(e, item);
      e << YAML::EndSeq;
      break;
    case SettingsValue::Kind::kMap:
      if (v.entries.empty()) {
        e << YAML::Flow << YAML::BeginMap << YAML::EndMap;
        break;
      }
      e << YAML::BeginMap;
      for (const auto& [k, c] : v.entries) {
        e << YAML::Key << k << YAML::Value;
        emit(e, c);
      }
      e << YAML::EndMap;
      break;
  }
}

base::Error typeError(std::string_view key, std::string_view want) {
  return base::Error(std::string(key) + ": expected " + std::string(want));
}

}  // namespace

SettingsValue SettingsValue::Text(std::string s) {
  SettingsValue v;
  v.kind = Kind::kScalar;
  v.text = std::move(s);
  v.quoted = true;
  return v;
}

SettingsValue SettingsValue::Plain(std::string s) {
  SettingsValue v;
  v.kind = Kind::kScalar;
  v.text = std::move(s);
  return v;
}

SettingsValue SettingsValue::List(std::vector<SettingsValue> items) {
  SettingsValue v;
  v.kind = Kind::kList;
  v.items = std::move(items);
  return v;
}

SettingsValue SettingsValue::Map() {
  SettingsValue v;
  v.kind = Kind::kMap;
  return v;
}

const SettingsValue* SettingsValue::Get(std::string_view key) const {
  if (kind != Kind::kMap) return nullptr;
  const std::string lower = base::ToLowerASCII(key);
  for (const auto& [k, v] : entries) {
    // A key bound to null is treated like a missing one, so Find never returns a kNull value.
    if (k == lower) return v.kind == Kind::kNull ? nullptr : &v;
  }
  return nullptr;
}

SettingsTree::SettingsTree() : root_(SettingsValue::Map()) {}

base::Result<SettingsTree> SettingsTree::Parse(std::string_view yaml) {
  try {
    YAML::Node doc = YAML::Load(std::string(yaml));
    SettingsTree t;
    // An empty or comment-only document loads as null and gives an empty root map.
    if (doc.IsNull() || !doc.IsDefined()) return t;
    if (!doc.IsMap()) return base::Error("settings file does not hold a map of settings");
    Converter conv;
    TRY(t.root_, conv.convert(doc, 0));
    return t;
  } catch (const YAML::Exception& e) {
    // The library's text names line and column, never the content.
    return base::Error(e.what());
  } catch (const std::exception& e) {
    return base::Error(std::string("parse settings: ") + e.what());
  }
}

const SettingsValue* SettingsTree::Find(std::string_view dottedKey) const {
  return Find(splitKey(dottedKey));
}

const SettingsValue* SettingsTree::Find(const std::vector<std::string>& path) const {
  // An empty path returns the root itself.
  const SettingsValue* cur = &root_;
  for (const auto& part : path) {
    cur = cur->Get(part);
    if (!cur) return nullptr;
  }
  return cur;
}

void SettingsTree::Set(std::string_view dottedKey, SettingsValue v) {
  Set(splitKey(dottedKey), std::move(v));
}

void SettingsTree::Set(const std::vector<std::string>& path, SettingsValue v) {
  if (path.empty()) return;
  SettingsValue* cur = &root_;
  for (size_t i = 0; i < path.size(); i++) {
    // Parts are lower-cased here too, because the vector overload can receive parts that did not
    // come from splitKey.
    const std::string key = base::ToLowerASCII(path[i]);
    SettingsValue* next = nullptr;
    for (auto& [k, c] : cur->entries) {
      if (k == key) next = &c;
    }
    if (!next) {
      // A missing part is created as an empty map. On the last part, v overwrites it at once.
      cur->entries.emplace_back(key, SettingsValue::Map());
      next = &cur->entries.back().second;
    }
    if (i + 1 == path.size()) {
      *next = std::move(v);
      return;
    }
    // An intermediate scalar or list is replaced by a map, and its old value is lost. For example,
    // Set("a.b", x) where a is "1" leaves a: {b: x}.
    if (next->kind != SettingsValue::Kind::kMap) *next = SettingsValue::Map();
    cur = next;
  }
}

std::vector<std::string> SettingsTree::LeafKeys() const {
  std::vector<std::string> out;
  collectLeaves(root_, "", out);
  return out;
}

base::Result<std::string> SettingsTree::Emit() const {
  try {
    YAML::Emitter e;
    emit(e, root_);
    if (!e.good()) return base::Error(e.GetLastError());
    std::string out = e.c_str();
    // A line feed is added so the written file ends with a newline.
    out.push_back('\n');
    return out;
  } catch (const std::exception& e) {
    return base::Error(e.what());
  }
}

base::Result<std::string> ReadText(const SettingsValue& v, std::string_view key) {
  if (v.kind != SettingsValue::Kind::kScalar) return typeError(key, "a text");
  return v.text;
}

base::Result<int64_t> ReadInt(const SettingsValue& v, std::string_view key) {
  if (v.kind != SettingsValue::Kind::kScalar) return typeError(key, "a whole number");
  std::string t = base::TrimSpace(v.text);
  std::string_view s = t;
  // One leading plus is dropped because from_chars rejects it; from_chars parses a minus sign
  // itself.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  int64_t out = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // The whole trimmed text must be consumed. "12" and " +12 " give 12, while "12px", "0x10", the
  // empty text and values beyond int64 fail.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) {
    return typeError(key, "a whole number");
  }
  return out;
}

base::Result<double> ReadDouble(const SettingsValue& v, std::string_view key) {
  if (v.kind != SettingsValue::Kind::kScalar) return typeError(key, "a number");
  std::string t = base::TrimSpace(v.text);
  std::string_view s = t;
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  double out = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // from_chars accepts "inf" and "nan", and isfinite then rejects them. "1e400" fails with an
  // out-of-range code.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || !std::isfinite(out)) {
    return typeError(key, "a number");
  }
  return out;
}

base::Result<bool> ReadBool(const SettingsValue& v, std::string_view key) {
  if (v.kind == SettingsValue::Kind::kScalar) {
    std::string s = base::ToLowerASCII(base::TrimSpace(v.text));
    if (s == "true" || s == "t" || s == "1") return true;
    if (s == "false" || s == "f" || s == "0") return false;
  }
  return typeError(key, "true or false");
}

base::Result<std::vector<std::string>> ReadTextList(const SettingsValue& v, std::string_view key) {
  if (v.kind == SettingsValue::Kind::kScalar) return std::vector<std::string>{v.text};
  if (v.kind != SettingsValue::Kind::kList) return typeError(key, "a list of texts");
  std::vector<std::string> out;
  for (const auto& item : v.items) {
    // Null items, such as a bare "-" entry, are dropped rather than failing the read.
    if (item.kind == SettingsValue::Kind::kNull) continue;
    if (item.kind != SettingsValue::Kind::kScalar) return typeError(key, "a list of texts");
    out.push_back(item.text);
  }
  return out;
}

std::string FormatDouble(double d) {
  char buf[64];
  // to_chars with no format gives the shortest form that round-trips. 64 bytes is more than any
  // double needs.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  if (ec != std::errc()) return "0";
  return std::string(buf, end);
}

}  // namespace config
