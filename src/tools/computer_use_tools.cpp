/*
 * Wraps one shared computer-use session as seven model-facing tools. Each tool's Definition builds
 * a JSON schema with the schema helpers. Its Execute decodes the argument text with DecodeArgs,
 * calls the matching session method inside guarded and returns text. observe_ui and act_ui format
 * their Observation as a stateId/root/title header line followed by the outline. search_ui,
 * expand_ui, inspect_ui, act_ui and wait_for name a saved state by that stateId. act_ui decodes
 * its action list in a second step from a raw JSON value.
 */
#include "tools/computer_use_tools.h"

#include <chrono>

#include "base/json.h"
#include "base/text.h"
#include "tools/args.h"
#include "tools/schema.h"

namespace tools {

namespace {

using base::Json;

using schema::definition;
using schema::guarded;
using schema::prop;

// A schema property with a type and no description.
Json bare(const char* type) { return Json{{"type", type}}; }

std::string observationText(const computeruse::Observation& o) {
  // The title passes through QuoteText while the other header fields are inserted as they are. The
  // outline starts on the next line.
  return "stateId=" + o.StateID + " root=" + o.Root + " title=" + computeruse::QuoteText(o.Title) +
         "\n" + o.Outline;
}

// Saturates instead of truncating: 5000000000 becomes INT32_MAX and -5000000000 becomes INT32_MIN.
int clampInt(int64_t v) {
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int>(v);
}

// Base for all the tools. Each one keeps its own shared_ptr to the same session, so the session
// lives as long as any tool.
class CUTool : public Tool {
 public:
  explicit CUTool(std::shared_ptr<computeruse::Session> session) : session_(std::move(session)) {}

 protected:
  std::shared_ptr<computeruse::Session> session_;
};

class FindRootsTool : public CUTool {
 public:
  using CUTool::CUTool;
  types::ToolDefinition Definition() const override {
    return definition("find_roots",
                      "List visible top-level desktop windows as @r refs. Call before observe_ui.",
                      Json{{"limit", prop("integer", "Max windows (default 40)")}}, {});
  }
  base::Result<std::string> Execute(const base::Context&, const std::string& args) override {
    return guarded([&]() -> base::Result<std::string> {
      int64_t limit = 0;
      // Arguments that do not decode count as none: listing windows needs nothing.
      if (DecodeArgs(args, {{"limit", &limit}})) limit = 0;
      TRY(auto roots, session_->FindRoots(clampInt(limit)));
      if (roots.empty()) return std::string("no visible windows");
      std::string out;
      for (const auto& r : roots) {
        // One line per window: ref, pid and title. TrimSpace drops the last newline.
        out += r.Ref + " pid=" + std::to_string(r.PID) + " " + r.Title + "\n";
      }
      return base::TrimSpace(out);
    });
  }
};

class ObserveTool : public CUTool {
 public:
  using CUTool::CUTool;
  types::ToolDefinition Definition() const override {
    Json mode = prop("string", "semantic | fused | visual");
    mode["enum"] = {"semantic", "fused", "visual"};
    return definition(
        "observe_ui",
        "Capture one window's UI. Pass root like @r1 from find_roots. mode=semantic (default, "
        "accessibility tree), fused (tree+OCR), visual (OCR only). Returns stateId and a folded "
        "outline; use search_ui/expand_ui/inspect_ui on that stateId.",
        Json{{"root", prop("string", "Root ref from find_roots (e.g. @r1)")},
             {"mode", std::move(mode)}},
        {"root"});
  }
  base::Result<std::string> Execute(const base::Context& ctx, const std::string& args) override {
    return guarded([&]() -> base::Result<std::string> {
      std::string root, mode;
      // The schema marks root as required, but the decoder does not enforce that, so an absent
      // root or mode reaches Observe as empty text.
      TRY_VOID(DecodeArgs(args, {{"root", &root}, {"mode", &mode}}));
      TRY(auto obs, session_->Observe(root, mode, ctx));
      return observationText(obs);
    });
  }
};

class SearchTool : public CUTool {
 public:
  using CUTool::CUTool;
  types::ToolDefinition Definition() const override {
    return definition("search_ui",
                      "Search a saved observe_ui state for text and/or role without re-capturing. "
                      "If no hits, escalates OCR once and searches again.",
                      Json{{"stateId", bare("string")},
                           {"text", bare("string")},
                           {"role", prop("string", "e.g. button, edit, text, ocr-line")}},
                      {"stateId"});
  }
  base::Result<std::string> Execute(const base::Context& ctx, const std::string& args) override {
    return guarded([&]() -> base::Result<std::string> {
      std::string stateID, text, role;
      TRY_VOID(DecodeArgs(args, {{"stateId", &stateID}, {"text", &text}, {"role", &role}}));
      // Search already returns the tool's text result, so it is passed straight on.
      return session_->Search(stateID, text, role, ctx);
    });
  }
};

class ExpandTool : public CUTool {
 public:
  using CUTool::CUTool;
  types::ToolDefinition Definition() const override {
    return definition(
        "expand_ui", "Show deeper outline under one @e ref in a saved state.",
        Json{{"stateId", bare("string")}, {"ref", bare("string")}, {"depth", bare("integer")}},
        {"stateId", "ref"});
  }
  base::Result<std::string> Execute(const base::Context&, const std::string& args) override {
    return guarded([&]() -> base::Result<std::string> {
      std::string stateID, ref;
      int64_t depth = 0;
      // An absent depth stays 0, and its meaning is left to Expand.
      TRY_VOID(DecodeArgs(args, {{"stateId", &stateID}, {"ref", &ref}, {"depth", &depth}}));
      // A tree is at most 14 levels deep; anything more shows all of it.
      return session_->Expand(stateID, ref, static_cast<int>(std::min<int64_t>(depth, 64)));
    });
  }
};

class InspectTool : public CUTool {
 public:
  using CUTool::CUTool;
  types::ToolDefinition Definition() const override {
    return definition("inspect_ui", "Show role/name/value/rect for one @e ref in a saved state.",
                      Json{{"stateId", bare("string")}, {"ref", bare("string")}},
                      {"stateId", "ref"});
  }
  base::Result<std::string> Execute(const base::Context&, const std::string& args) override {
    return guarded([&]() -> base::Result<std::string> {
      std::string stateID, ref;
      TRY_VOID(DecodeArgs(args, {{"stateId", &stateID}, {"ref", &ref}}));
      return session_->Inspect(stateID, ref);
    });
  }
};

// Callers test for null before calling this, so the fallback only ever covers numbers.
const char* kindName(const Json& v) {
  if (v.is_object()) return "object";
  if (v.is_array()) return "array";
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  return "number";
}

// The "actions" list, each element decoded like the arguments themselves.
base::Result<std::vector<computeruse::Action>> decodeActions(const base::JsonValue& v) {
  std::vector<computeruse::Action> out;
  // An absent or null actions value decodes to an empty list.
  if (v.IsNull()) return out;
  if (!v->is_array()) {
    return base::Wrap("parse args",
                      base::Error(std::string("json: cannot unmarshal ") + kindName(*v) +
                                  " into field \"actions\" of type array"));
  }
  for (const auto& item : *v) {
    computeruse::Action a;
    // A null element becomes a default-constructed Action, the way a null field is skipped
    // elsewhere.
    if (!item.is_null()) {
      if (!item.is_object()) {
        return base::Wrap("parse args",
                          base::Error(std::string("json: cannot unmarshal ") + kindName(item) +
                                      " into field \"actions\" of type object"));
      }
      // Each object is serialised again with Dump and run through DecodeArgs, so it gets the same
      // type checks and messages. An error names the field, such as "x", but not the element's
      // index.
      TRY_VOID(DecodeArgs(base::Dump(item), {{"action", &a.Action},
                                             {"ref", &a.Ref},
                                             {"text", &a.Text},
                                             {"key", &a.Key},
                                             {"x", &a.X},
                                             {"y", &a.Y},
                                             {"dx", &a.DX},
                                             {"dy", &a.DY}}));
    }
    out.push_back(std::move(a));
  }
  return out;
}

class ActTool : public CUTool {
 public:
  using CUTool::CUTool;
  types::ToolDefinition Definition() const override {
    // The schema for one list element: action is required in each.
    Json item{{"type", "object"},
              {"properties", Json{{"action", bare("string")},
                                  {"ref", bare("string")},
                                  {"text", bare("string")},
                                  {"key", bare("string")},
                                  {"x", bare("number")},
                                  {"y", bare("number")},
                                  {"dx", bare("number")},
                                  {"dy", bare("number")}}},
              {"required", Json::array({"action"})}};
    return definition(
        "act_ui",
        "Perform UI actions on a saved state (click/press/setText/typeText/keypress/scroll), then "
        "return a fresh observation. Requires user approval unless auto-approve is on.",
        Json{{"stateId", bare("string")}, {"actions", Json{{"type", "array"}, {"items", item}}}},
        {"stateId", "actions"});
  }
  base::Result<std::string> Execute(const base::Context& ctx, const std::string& args) override {
    return guarded([&]() -> base::Result<std::string> {
      std::string stateID;
      base::JsonValue list;
      // actions is captured as a raw JSON value so that decodeActions can check its shape element
      // by element.
      TRY_VOID(DecodeArgs(args, {{"stateId", &stateID}, {"actions", &list}}));
      TRY(auto actions, decodeActions(list));
      TRY(auto obs, session_->Act(stateID, actions, ctx));
      return observationText(obs);
    });
  }
};

class WaitForTool : public CUTool {
 public:
  using CUTool::CUTool;
  types::ToolDefinition Definition() const override {
    return definition(
        "wait_for",
        "Wait until text appears in the window owned by stateId, then return a fresh outline.",
        Json{{"stateId", bare("string")}, {"text", bare("string")}, {"timeoutMs", bare("integer")}},
        {"stateId", "text"});
  }
  base::Result<std::string> Execute(const base::Context& ctx, const std::string& args) override {
    return guarded([&]() -> base::Result<std::string> {
      std::string stateID, text;
      int64_t timeoutMs = 0;
      TRY_VOID(
          DecodeArgs(args, {{"stateId", &stateID}, {"text", &text}, {"timeoutMs", &timeoutMs}}));
      // Far beyond any sensible wait, but no overflow of the clock.
      timeoutMs = std::min<int64_t>(timeoutMs, int64_t{1} << 40);
      // The cap is 2^40 ms, about 1.1e9 seconds or some 35 years. A larger request is cut to that,
      // and values at or below it pass unchanged.
      return session_->WaitFor(stateID, text, std::chrono::milliseconds(timeoutMs), ctx);
    });
  }
};

}  // namespace

std::vector<std::shared_ptr<Tool>> ComputerUseTools(
    const std::shared_ptr<computeruse::Session>& session) {
  // The order of this list is the order the tools are offered in.
  return {std::make_shared<FindRootsTool>(session), std::make_shared<ObserveTool>(session),
          std::make_shared<SearchTool>(session),    std::make_shared<ExpandTool>(session),
          std::make_shared<InspectTool>(session),   std::make_shared<ActTool>(session),
          std::make_shared<WaitForTool>(session)};
}

}  // namespace tools
