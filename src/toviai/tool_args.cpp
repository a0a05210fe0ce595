#include "toviai/tool_args.h"

#include "base/json.h"
#include "base/text.h"

namespace toviai {

namespace {

// Deeper nesting than any real argument object; it keeps the recursive walks over the value
// (serialising, converting) far from the stack's end.
constexpr int kMaxDepth = 10000;

bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool isBlankJSON(std::string_view s) {
  for (char c : s) {
    if (!isJSONSpace(c)) return false;
  }
  return true;
}

base::Result<base::Json> parseArgs(std::string_view text) {
  bool tooDeep = false;
  // Argument values are plain JSON numbers to every reader: integers are held as doubles, the way
  // the tools read them.
  base::Json::parser_callback_t cb = [&](int depth, base::Json::parse_event_t ev,
                                         base::Json& parsed) {
    if (depth > kMaxDepth) tooDeep = true;
    if (ev == base::Json::parse_event_t::value &&
        (parsed.is_number_integer() || parsed.is_number_unsigned())) {
      parsed = parsed.get<double>();
    }
    return true;
  };
  base::Json v = base::Json::parse(text.begin(), text.end(), cb, false);
  if (tooDeep) return base::Error("tool arguments nested too deeply");
  if (v.is_discarded()) {
    // Models sometimes emit invalid UTF-8 inside strings; read it as U+FFFD instead of failing.
    if (!base::IsValidUTF8(text)) return parseArgs(base::ValidUTF8(text));
    auto err = base::ParseJson(text);  // for the parser's own message
    return err.ok() ? base::Error("invalid tool arguments") : err.error();
  }
  if (v.is_null()) return base::Json::object();
  if (!v.is_object()) {
    return base::Error(std::string("tool arguments are not a JSON object (got ") + v.type_name() +
                       ")");
  }
  return v;
}

}  // namespace

base::Result<base::JsonValue> ParseToolArgumentsJSON(std::string_view text) {
  // A blank text is what a model streams for a call without arguments.
  if (isBlankJSON(text)) return base::JsonValue(base::Json::object());
  try {
    TRY(auto v, parseArgs(text));
    return base::JsonValue(std::move(v));
  } catch (const std::exception& e) {
    return base::Error(std::string("tool arguments: ") + e.what());
  }
}

base::JsonValue FinalizeToolCallArguments(std::string_view text) {
  if (auto parsed = ParseToolArgumentsJSON(text); parsed.ok()) return std::move(parsed).value();
  return IncompleteArgumentsMarker(text);
}

base::JsonValue IncompleteArgumentsMarker(std::string_view text) {
  base::Json marker = base::Json::object();
  marker[kIncompleteArgsKey] = true;
  if (auto path = peekJSONStringField(text, "path"); !path.empty()) marker["path"] = path;
  return base::JsonValue(std::move(marker));
}

std::pair<std::string, bool> IncompleteToolArgs(std::string_view text) {
  auto parsed = base::ParseJson(text);
  if (!parsed.ok() || !parsed->is_object()) return {"", false};
  const base::Json& m = *parsed;
  auto marker = m.find(kIncompleteArgsKey);
  if (marker == m.end() || !marker->is_boolean() || !marker->get<bool>()) return {"", false};
  std::string msg =
      "tool arguments incomplete/truncated (often oversized write content or max_tokens). Prefer "
      "edit for partial changes; for new files write a small stub then expand with edit, or split "
      "into smaller writes.";
  if (auto path = m.find("path");
      path != m.end() && path->is_string() && !path->get_ref<const std::string&>().empty()) {
    msg += " (path=" + path->get<std::string>() + ")";
  }
  return {msg, true};
}

std::string peekJSONStringField(std::string_view text, std::string_view field) {
  std::string needle = "\"" + std::string(field) + "\"";
  size_t pos = text.find(needle);
  if (pos == std::string_view::npos) return "";
  pos += needle.size();
  while (pos < text.size() && (isJSONSpace(text[pos]) || text[pos] == ':')) ++pos;
  if (pos >= text.size() || text[pos] != '"') return "";
  ++pos;
  std::string out;
  bool escaped = false;
  char32_t r;
  while (pos < text.size()) {
    size_t len = base::DecodeRune(text, pos, r);
    pos += len;
    if (escaped) {
      // The character after a backslash is taken as it stands; no escape is decoded.
      base::AppendRune(out, r);
      escaped = false;
    } else if (r == '\\') {
      escaped = true;
    } else if (r == '"') {
      return out;
    } else {
      base::AppendRune(out, r);
    }
  }
  return "";  // the closing quote is missing: the value itself was cut off
}

}  // namespace toviai
