#include "toviai/anthropic_wire.h"

#include <algorithm>
#include <map>
#include <set>

#include "base/json.h"
#include "base/text.h"
#include "toviai/catalog.h"
#include "toviai/tool_args.h"
#include "toviai/wire_json.h"
#include "toviai/wire_request.h"

namespace toviai {

using base::OJson;

namespace {

class anthropicProvider : public Provider {
 public:
  anthropicProvider() {
    for (auto& m : BuiltinCatalog()) {
      if (m.Provider == "anthropic") models_.push_back(std::move(m));
    }
  }

  ProviderID ID() const override { return "anthropic"; }
  std::string Name() const override { return "Anthropic"; }
  std::vector<Model> Models() const override { return models_; }

  base::Result<std::optional<AssistantMessage>> Stream(const base::Context& ctx, const Model& model,
                                                       const Context& c, const AuthResult& auth,
                                                       const StreamOptions& opts,
                                                       EventQueue* events) override {
    try {
      TRY(auto body, buildAnthropicRequest(c.SystemPrompt, c.Messages, c.Tools, model, opts));
      HttpRequest req;
      req.URL = endpointURL(auth.BaseURL, "/v1/messages");
      req.Headers = mergeHeaders({{"Content-Type", "application/json"},
                                  {"X-Api-Key", auth.APIKey},
                                  {"Anthropic-Version", kAnthropicVersion}},
                                 auth.Headers);
      req.Body = std::move(body);
      return postAndParse(ctx, "anthropic", std::move(req), &parseAnthropicStream, events);
    } catch (const std::exception& e) {
      return base::Error(std::string("anthropic request: ") + e.what());
    }
  }

 private:
  std::vector<Model> models_;
};

OJson mapValue(const base::JsonValue& v) {
  if (v.IsNull()) return OJson::object();
  return base::ToOrdered(v.get());
}

OJson textBlock(const std::string& text) {
  OJson b = OJson::object();
  b["type"] = "text";
  b["text"] = text;
  return b;
}

OJson anthropicImageBlock(const ContentBlock& b) {
  OJson src = OJson::object();
  DataURL du;
  if (!b.FileID.empty()) {
    src["type"] = "file";
    src["file_id"] = b.FileID;
  } else if (!b.Data.empty()) {
    src["type"] = "base64";
    src["media_type"] = b.MediaType.empty() ? std::string("image/jpeg") : b.MediaType;
    src["data"] = b.Data;
  } else if (parseDataURL(b.URL, du)) {
    src["type"] = "base64";
    src["media_type"] = du.mediaType;
    src["data"] = du.data;
  } else {
    src["type"] = "url";
    src["url"] = b.URL;
  }
  OJson out = OJson::object();
  out["type"] = "image";
  out["source"] = std::move(src);
  return out;
}

OJson anthropicUserContent(const Message& m) {
  bool hasImage = false;
  for (const auto& b : m.Blocks) hasImage = hasImage || b.Type == "image";
  if (!hasImage) return OJson(m.Content);
  OJson list = OJson::array();
  if (!base::IsBlank(m.Content)) list.push_back(textBlock(m.Content));
  for (const auto& b : m.Blocks) {
    if (b.Type == "text" && !b.Text.empty()) {
      list.push_back(textBlock(b.Text));
    } else if (b.Type == "image") {
      list.push_back(anthropicImageBlock(b));
    }
  }
  return list;
}

OJson anthropicAssistantBlocks(const Message& m) {
  OJson list = OJson::array();
  bool textBlocks = false;
  for (const auto& b : m.Blocks) textBlocks = textBlocks || (b.Type == "text" && !b.Text.empty());
  if (!textBlocks && !base::IsBlank(m.Content)) list.push_back(textBlock(m.Content));
  for (const auto& b : m.Blocks) {
    if (b.Type == "text" && !b.Text.empty()) {
      list.push_back(textBlock(b.Text));
    } else if (b.Type == "toolCall" && b.Call) {
      OJson use = OJson::object();
      use["type"] = "tool_use";
      use["id"] = b.Call->ID;
      use["name"] = b.Call->Name;
      use["input"] = mapValue(b.Call->Arguments);
      list.push_back(std::move(use));
    }
  }
  return list;
}

OJson message(std::string role, OJson content) {
  OJson m = OJson::object();
  m["role"] = std::move(role);
  m["content"] = std::move(content);
  return m;
}

bool isToolRole(const std::string& role) { return role == "tool" || role == "toolResult"; }

}  // namespace

std::shared_ptr<Provider> NewAnthropicProvider() { return std::make_shared<anthropicProvider>(); }

base::Result<std::string> buildAnthropicRequest(const std::string& systemPrompt,
                                                const std::vector<Message>& messages,
                                                const std::vector<Tool>& tools, const Model& model,
                                                const StreamOptions& opts) {
  try {
    OJson msgs = OJson::array();
    for (size_t i = 0; i < messages.size(); ++i) {
      const Message& m = messages[i];
      std::string role = isToolRole(m.Role) ? std::string("user") : m.Role;
      if (role == "assistant") {
        OJson blocks = anthropicAssistantBlocks(m);
        if (!blocks.empty()) {
          msgs.push_back(message(role, std::move(blocks)));
        } else if (!base::IsBlank(m.Content)) {
          msgs.push_back(message(role, OJson(m.Content)));
        }
        // An assistant turn with nothing in it is left out: the API refuses empty content, and
        // one empty reply would otherwise make every later request of the conversation fail.
        continue;
      }
      if (!m.ToolCallID.empty()) {
        // Consecutive tool results travel together, as the blocks of one user message.
        OJson results = OJson::array();
        size_t j = i;
        for (; j < messages.size() && !messages[j].ToolCallID.empty() &&
               messages[j].Role != "assistant";
             ++j) {
          OJson r = OJson::object();
          r["type"] = "tool_result";
          r["tool_use_id"] = messages[j].ToolCallID;
          r["content"] = messages[j].Content;
          results.push_back(std::move(r));
        }
        msgs.push_back(message("user", std::move(results)));
        i = j - 1;
        continue;
      }
      msgs.push_back(message(role, anthropicUserContent(m)));
    }

    OJson body = OJson::object();
    body["model"] = model.ID;
    body["max_tokens"] = opts.MaxTokens < 1 ? kAnthropicDefaultMaxTokens : opts.MaxTokens;
    base::SetNonEmpty(body, "system", systemPrompt);
    body["messages"] = std::move(msgs);
    if (!tools.empty()) {
      OJson list = OJson::array();
      for (const auto& t : tools) {
        OJson tool = OJson::object();
        tool["name"] = t.Name;
        tool["description"] = t.Description;
        tool["input_schema"] = mapValue(t.Parameters);
        list.push_back(std::move(tool));
      }
      body["tools"] = std::move(list);
    }
    body["stream"] = true;
    if (opts.Temperature != 0) body["temperature"] = opts.Temperature;
    return base::Dump(body);
  } catch (const std::exception& e) {
    return base::Error(e.what());
  }
}

namespace {

using wirejson::KeyIs;
using wirejson::Kind;
using wirejson::Reader;
using wirejson::ReadIntField;
using wirejson::ReadStringField;

struct antUsage {
  int64_t input = 0, output = 0, cacheRead = 0, cacheCreation = 0;
};

// The fields of one streamed event that the parser reads; reused from event to event.
struct antEvent {
  std::string type;
  int64_t index = 0;
  std::string deltaType, deltaText, partialJSON, deltaStop;
  std::string blockType, blockID, blockName, blockText;
  std::string_view blockInput;  // raw JSON text inside the payload; empty when absent or null
  std::string msgStop;
  bool hasMsgUsage = false, hasUsage = false, hasError = false;
  antUsage msgUsage, usage;
  std::string errorType, errorMessage;

  void reset() {
    type.clear();
    index = 0;
    deltaType.clear();
    deltaText.clear();
    partialJSON.clear();
    deltaStop.clear();
    blockType.clear();
    blockID.clear();
    blockName.clear();
    blockText.clear();
    blockInput = {};
    msgStop.clear();
    hasMsgUsage = hasUsage = hasError = false;
    msgUsage = usage = antUsage{};
    errorType.clear();
    errorMessage.clear();
  }
};

// Reads an object member (present), or null (absent); false for any other value.
bool objectOrNull(Reader& r, bool& present) {
  Kind k = r.Peek();
  if (k == Kind::kNull) {
    present = false;
    return r.ReadNull();
  }
  present = k == Kind::kObject;
  return present;
}

bool decodeUsage(Reader& r, bool& present, antUsage& u) {
  if (!objectOrNull(r, present)) return false;
  if (!present) return true;
  return wirejson::ForEachMember(r, [&](std::string_view key) {
    if (KeyIs(key, "input_tokens")) return ReadIntField(r, u.input);
    if (KeyIs(key, "output_tokens")) return ReadIntField(r, u.output);
    if (KeyIs(key, "cache_read_input_tokens")) return ReadIntField(r, u.cacheRead);
    if (KeyIs(key, "cache_creation_input_tokens")) return ReadIntField(r, u.cacheCreation);
    return r.Skip();
  });
}

bool decodeDelta(Reader& r, antEvent& ev) {
  bool present = false;
  if (!objectOrNull(r, present)) return false;
  if (!present) return true;
  return wirejson::ForEachMember(r, [&](std::string_view key) {
    if (KeyIs(key, "type")) return ReadStringField(r, ev.deltaType);
    if (KeyIs(key, "text")) return ReadStringField(r, ev.deltaText);
    if (KeyIs(key, "partial_json")) return ReadStringField(r, ev.partialJSON);
    if (KeyIs(key, "stop_reason")) return ReadStringField(r, ev.deltaStop);
    return r.Skip();
  });
}

bool decodeBlock(Reader& r, antEvent& ev) {
  bool present = false;
  if (!objectOrNull(r, present)) return false;
  if (!present) return true;
  return wirejson::ForEachMember(r, [&](std::string_view key) {
    if (KeyIs(key, "type")) return ReadStringField(r, ev.blockType);
    if (KeyIs(key, "id")) return ReadStringField(r, ev.blockID);
    if (KeyIs(key, "name")) return ReadStringField(r, ev.blockName);
    if (KeyIs(key, "text")) return ReadStringField(r, ev.blockText);
    if (KeyIs(key, "input")) {
      if (r.Peek() == Kind::kNull) {
        ev.blockInput = {};
        return r.ReadNull();
      }
      return r.Skip(&ev.blockInput);
    }
    return r.Skip();
  });
}

bool decodeMessage(Reader& r, antEvent& ev) {
  bool present = false;
  if (!objectOrNull(r, present)) return false;
  if (!present) return true;
  return wirejson::ForEachMember(r, [&](std::string_view key) {
    if (KeyIs(key, "stop_reason")) return ReadStringField(r, ev.msgStop);
    if (KeyIs(key, "usage")) return decodeUsage(r, ev.hasMsgUsage, ev.msgUsage);
    return r.Skip();
  });
}

bool decodeError(Reader& r, antEvent& ev) {
  if (!objectOrNull(r, ev.hasError)) return false;
  if (!ev.hasError) return true;
  return wirejson::ForEachMember(r, [&](std::string_view key) {
    if (KeyIs(key, "type")) return ReadStringField(r, ev.errorType);
    if (KeyIs(key, "message")) return ReadStringField(r, ev.errorMessage);
    return r.Skip();
  });
}

bool decodeEvent(std::string_view payload, antEvent& ev) {
  ev.reset();
  Reader r(payload);
  if (r.Peek() == Kind::kNull) return r.ReadNull() && r.AtEnd();
  bool ok = wirejson::ForEachMember(r, [&](std::string_view key) {
    if (KeyIs(key, "type")) return ReadStringField(r, ev.type);
    if (KeyIs(key, "index")) return ReadIntField(r, ev.index);
    if (KeyIs(key, "delta")) return decodeDelta(r, ev);
    if (KeyIs(key, "content_block")) return decodeBlock(r, ev);
    if (KeyIs(key, "message")) return decodeMessage(r, ev);
    if (KeyIs(key, "usage")) return decodeUsage(r, ev.hasUsage, ev.usage);
    if (KeyIs(key, "error")) return decodeError(r, ev);
    return r.Skip();
  });
  return ok && r.AtEnd();
}

StopReason mapStop(const std::string& s) {
  if (s == "tool_use") return "tool_use";
  if (s == "max_tokens") return "max_tokens";
  return "end_turn";
}

// Anthropic reports uncached input apart from the cache reads and writes, and repeats (or raises)
// counts in later events: keep the largest of each and rebuild the total.
void mergeUsage(Usage& u, const antUsage& a) {
  if (a.input > 0) u.inputBase = std::max(u.inputBase, a.input);
  u.CacheRead = std::max(u.CacheRead, a.cacheRead);
  u.CacheWrite = std::max(u.CacheWrite, a.cacheCreation);
  u.Input = u.CacheRead + u.inputBase + u.CacheWrite;
  if (a.output > 0) u.Output = std::max(u.Output, a.output);
}

base::JsonValue startArguments(std::string_view raw) {
  if (!raw.empty() && raw.front() == '{') {
    auto v = ParseToolArgumentsJSON(raw);
    if (v.ok()) return *v;
  }
  return base::JsonValue(base::Json::object());
}

struct callState {
  ToolCall call;
  std::string args;
};

}  // namespace

base::Result<AssistantMessage> parseAnthropicStream(const base::Context& ctx, BodyReader& body,
                                                    EventQueue* events) {
  LineReader lines(body);
  std::string line;
  antEvent ev;

  std::string text;
  bool textOpen = false;
  std::set<int64_t> textBlocks;
  std::map<int64_t, callState> calls;
  std::vector<int64_t> order;
  Usage usage;
  StopReason stop;

  auto send = [&](const char* type, std::string delta = {}, int64_t index = 0,
                  std::shared_ptr<ToolCall> call = nullptr) -> base::Status {
    Event e;
    e.Type = type;
    e.Delta = std::move(delta);
    e.ContentIndex = index;
    e.Call = std::move(call);
    return SendEvent(ctx, events, std::move(e));
  };
  auto snapshot = [](const ToolCall& c) { return std::make_shared<ToolCall>(c); };

  for (;;) {
    auto more = lines.Next(ctx, line);
    if (!more.ok()) {
      if (auto err = ctx.Err()) return *err;
      return more.error();
    }
    if (!*more) break;
    auto [payload, isData] = sseData(line);
    if (!isData || !decodeEvent(payload, ev)) continue;

    if (ev.type == "message_start") {
      if (ev.hasMsgUsage) mergeUsage(usage, ev.msgUsage);
    } else if (ev.type == "message_delta") {
      if (!ev.deltaStop.empty()) {
        stop = mapStop(ev.deltaStop);
      } else if (!ev.msgStop.empty()) {
        stop = mapStop(ev.msgStop);
      }
      if (ev.hasUsage) mergeUsage(usage, ev.usage);
    } else if (ev.type == "content_block_start") {
      if (ev.blockType == "tool_use") {
        if (textOpen) TRY_VOID(send("text_end"));
        textOpen = false;
        callState st;
        st.call.ID = ev.blockID;
        st.call.Name = ev.blockName;
        st.call.Arguments = startArguments(ev.blockInput);
        auto [it, fresh] = calls.insert_or_assign(ev.index, std::move(st));
        // A block index that starts twice keeps one place in the order.
        if (fresh) order.push_back(ev.index);
        TRY_VOID(send("toolcall_start", {}, ev.index, snapshot(it->second.call)));
      } else if (ev.blockType == "text") {
        if (textOpen) TRY_VOID(send("text_end"));
        textBlocks.insert(ev.index);
        TRY_VOID(send("text_start"));
        if (!ev.blockText.empty()) {
          text += ev.blockText;
          TRY_VOID(send("text_delta", ev.blockText));
        }
        textOpen = true;
      }
    } else if (ev.type == "content_block_delta") {
      if (ev.deltaType == "input_json_delta") {
        auto it = calls.find(ev.index);
        if (it != calls.end()) {
          TRY_VOID(send("toolcall_delta", ev.partialJSON, ev.index));
          it->second.args += ev.partialJSON;
        }
      } else if (ev.deltaType == "text_delta") {
        if (!textOpen) TRY_VOID(send("text_start"));
        text += ev.deltaText;
        TRY_VOID(send("text_delta", ev.deltaText));
        textOpen = true;
      }
    } else if (ev.type == "content_block_stop") {
      auto it = calls.find(ev.index);
      if (it != calls.end()) {
        if (!it->second.args.empty()) {
          it->second.call.Arguments = FinalizeToolCallArguments(it->second.args);
        }
        TRY_VOID(send("toolcall_end", {}, ev.index, snapshot(it->second.call)));
      } else if (textBlocks.count(ev.index) && textOpen) {
        TRY_VOID(send("text_end"));
        textOpen = false;
      }
    } else if (ev.type == "error") {
      // An error mid-stream means the answer is incomplete: report it rather than pass off what
      // arrived (perhaps a tool call cut short) as a finished answer.
      std::string what = !ev.errorMessage.empty() ? ev.errorMessage
                         : !ev.errorType.empty()  ? ev.errorType
                                                  : std::string("stream error");
      return base::Error("provider: " + what);
    }
  }

  if (textOpen) TRY_VOID(send("text_end"));

  AssistantMessage msg;
  if (!text.empty()) {
    ContentBlock b;
    b.Type = "text";
    b.Text = std::move(text);
    msg.Content.push_back(std::move(b));
  }
  for (int64_t index : order) {
    ContentBlock b;
    b.Type = "toolCall";
    b.Call = snapshot(calls[index].call);
    msg.Content.push_back(std::move(b));
  }
  if (stop.empty()) stop = order.empty() ? "end_turn" : "tool_use";
  msg.Reason = stop;
  msg.Use = usage;
  msg.Timestamp = base::Now();
  return msg;
}

}  // namespace toviai
