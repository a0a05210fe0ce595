#include "toviai/openai_wire.h"

#include <map>

#include "base/json.h"
#include "base/text.h"
#include "toviai/catalog.h"
#include "toviai/stream.h"
#include "toviai/tool_args.h"
#include "toviai/wire_json.h"
#include "toviai/wire_request.h"

namespace toviai {

using base::OJson;

namespace {

class openAIProvider : public Provider {
 public:
  openAIProvider(ProviderID id, std::string name, std::vector<Model> models)
      : id_(std::move(id)), name_(std::move(name)), models_(std::move(models)) {}

  ProviderID ID() const override { return id_; }
  std::string Name() const override { return name_; }
  std::vector<Model> Models() const override { return models_; }

  base::Result<std::optional<AssistantMessage>> Stream(const base::Context& ctx, const Model& model,
                                                       const Context& c, const AuthResult& auth,
                                                       const StreamOptions& opts,
                                                       EventQueue* events) override {
    try {
      TRY(auto body, buildOpenAIRequest(c.SystemPrompt, c.Messages, c.Tools, true, model, opts));
      HttpRequest req;
      req.URL = endpointURL(auth.BaseURL, "/chat/completions");
      req.Headers = mergeHeaders(
          {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + auth.APIKey}},
          auth.Headers);
      req.Body = std::move(body);
      return postAndParse(ctx, "openai", std::move(req), &parseOpenAIStream, events);
    } catch (const std::exception& e) {
      return base::Error(std::string("openai request: ") + e.what());
    }
  }

 private:
  const ProviderID id_;
  const std::string name_;
  const std::vector<Model> models_;
};

// A JSON-schema or argument map as an ordered value whose keys come out sorted; absent is {}.
OJson mapValue(const base::JsonValue& v) {
  if (v.IsNull()) return OJson::object();
  return base::ToOrdered(v.get());
}

OJson textPart(const std::string& text) {
  OJson p = OJson::object();
  p["type"] = "text";
  p["text"] = text;
  return p;
}

OJson openAIImagePart(const ContentBlock& b) {
  OJson p = OJson::object();
  if (!b.FileID.empty()) {
    p["type"] = "file";
    p["file_id"] = b.FileID;
    return p;
  }
  std::string url = b.URL;
  if (url.empty() && !b.Data.empty()) {
    url = "data:" + (b.MediaType.empty() ? std::string("image/jpeg") : b.MediaType) + ";base64," +
          b.Data;
  }
  OJson image = OJson::object();
  image["url"] = url;
  base::SetNonEmpty(image, "detail", b.Detail);
  p["type"] = "image_url";
  p["image_url"] = std::move(image);
  return p;
}

OJson openAIContent(const Message& m) {
  bool hasImage = false;
  for (const auto& b : m.Blocks) hasImage = hasImage || b.Type == "image";
  if (!hasImage) return OJson(m.Content);
  OJson parts = OJson::array();
  if (!base::IsBlank(m.Content)) parts.push_back(textPart(m.Content));
  for (const auto& b : m.Blocks) {
    if (b.Type == "text" && !b.Text.empty()) {
      parts.push_back(textPart(b.Text));
    } else if (b.Type == "image") {
      parts.push_back(openAIImagePart(b));
    }
  }
  return parts;
}

}  // namespace

std::shared_ptr<Provider> NewOpenAIProvider() {
  return std::make_shared<openAIProvider>("openai", "OpenAI",
                                          filterModels(BuiltinCatalog(), "openai"));
}

std::shared_ptr<Provider> NewOpenAICompatibleProvider(ProviderID id, std::string name,
                                                      std::vector<Model> models) {
  return std::make_shared<openAIProvider>(std::move(id), std::move(name), std::move(models));
}

std::shared_ptr<Provider> NewCustomProvider() {
  return std::make_shared<openAIProvider>("custom", "Custom", std::vector<Model>{});
}

std::vector<Model> filterModels(const std::vector<Model>& models, const ProviderID& id) {
  std::vector<Model> out;
  for (const auto& m : models) {
    if (m.Provider == id) out.push_back(m);
  }
  return out;
}

base::Result<std::string> buildOpenAIRequest(const std::string& systemPrompt,
                                             const std::vector<Message>& messages,
                                             const std::vector<Tool>& tools, bool stream,
                                             const Model& model, const StreamOptions& opts) {
  try {
    const bool deepseek = model.Provider == "deepseek";
    OJson msgs = OJson::array();
    if (!base::IsBlank(systemPrompt)) {
      OJson sys = OJson::object();
      sys["role"] = "system";
      sys["content"] = systemPrompt;
      msgs.push_back(std::move(sys));
    }
    for (const auto& m : messages) {
      OJson o = OJson::object();
      o["role"] = m.Role == "toolResult" ? std::string("tool") : m.Role;
      o["content"] = openAIContent(m);
      // DeepSeek's thinking mode refuses an assistant turn of a tool conversation that lacks the
      // field, even when there was no thinking.
      if (!m.ReasoningContent.empty() || (deepseek && m.Role == "assistant" && !tools.empty())) {
        o["reasoning_content"] = m.ReasoningContent;
      }
      base::SetNonEmpty(o, "tool_call_id", m.ToolCallID);
      OJson calls = OJson::array();
      for (const auto& b : m.Blocks) {
        if (b.Type != "toolCall" || !b.Call) continue;
        OJson fn = OJson::object();
        fn["name"] = b.Call->Name;
        fn["arguments"] =
            b.Call->Arguments.IsNull() ? std::string("{}") : base::Dump(b.Call->Arguments.get());
        OJson call = OJson::object();
        call["id"] = b.Call->ID;
        call["type"] = "function";
        call["function"] = std::move(fn);
        calls.push_back(std::move(call));
      }
      if (!calls.empty()) o["tool_calls"] = std::move(calls);
      msgs.push_back(std::move(o));
    }

    OJson body = OJson::object();
    body["model"] = model.ID;
    body["messages"] = std::move(msgs);
    if (!tools.empty()) {
      OJson list = OJson::array();
      for (const auto& t : tools) {
        OJson fn = OJson::object();
        fn["name"] = t.Name;
        fn["description"] = t.Description;
        fn["parameters"] = mapValue(t.Parameters);
        OJson tool = OJson::object();
        tool["type"] = "function";
        tool["function"] = std::move(fn);
        list.push_back(std::move(tool));
      }
      body["tools"] = std::move(list);
    }
    const bool thinking = deepseek && !opts.Thinking.empty() && opts.Thinking != "off";
    if (!thinking && opts.Temperature != 0) body["temperature"] = opts.Temperature;
    if (stream) {
      body["stream"] = true;
      OJson so = OJson::object();
      so["include_usage"] = true;
      body["stream_options"] = std::move(so);
    }
    if (deepseek) {
      if (thinking) {
        body["reasoning_effort"] = opts.Thinking == "low"   ? "low"
                                   : opts.Thinking == "max" ? "max"
                                                            : "high";
      }
      OJson t = OJson::object();
      t["type"] = thinking ? "enabled" : "disabled";
      body["thinking"] = std::move(t);
    }
    return base::Dump(body);
  } catch (const std::exception& e) {
    return base::Error(e.what());
  }
}

namespace {

using wirejson::DeltaMemo;
using wirejson::KeyIs;
using wirejson::Kind;
using wirejson::ReadDeltaField;
using wirejson::Reader;
using wirejson::ReadIntField;
using wirejson::ReadStringField;

// The fields of one streamed chunk that the parser reads. Reused from chunk to chunk so that the
// strings keep their buffers.
struct oaiToolDelta {
  int64_t index = 0;
  std::string id, name, arguments;
};

struct oaiChoice {
  std::string content, reasoning, finishReason;
  std::vector<oaiToolDelta> calls;
  size_t nCalls = 0;

  void reset() {
    content.clear();
    reasoning.clear();
    finishReason.clear();
    nCalls = 0;
  }
};

struct oaiChunk {
  bool hasChoice = false;
  oaiChoice choice;
  bool hasUsage = false;
  int64_t promptTokens = 0, completionTokens = 0;
  bool hasPromptDetails = false, hasCompletionDetails = false;
  int64_t cachedTokens = 0, reasoningTokens = 0;
  bool hasError = false;
  std::string errorMessage;

  void reset() {
    hasChoice = hasUsage = hasPromptDetails = hasCompletionDetails = hasError = false;
    choice.reset();
    promptTokens = completionTokens = cachedTokens = reasoningTokens = 0;
    errorMessage.clear();
  }
};

// Every decoder reads one value; false when it is malformed or of a type the record cannot hold.
bool skipOrNull(Reader& r, Kind want, bool& present) {
  Kind k = r.Peek();
  if (k == Kind::kNull) {
    present = false;
    return r.ReadPeekedNull();
  }
  present = k == want;
  return present;
}

bool decodeFunction(Reader& r, oaiToolDelta& tc) {
  bool present = false;
  if (!skipOrNull(r, Kind::kObject, present)) return false;
  if (!present) return true;
  return wirejson::ForEachMember(r, [&](std::string_view key) {
    if (KeyIs(key, "name")) return ReadStringField(r, tc.name);
    if (KeyIs(key, "arguments")) return ReadStringField(r, tc.arguments);
    return r.Skip();
  });
}

bool decodeToolCall(Reader& r, oaiToolDelta& tc) {
  tc.index = 0;
  tc.id.clear();
  tc.name.clear();
  tc.arguments.clear();
  std::string ignored;
  return wirejson::ForEachMember(r, [&](std::string_view key) {
    if (KeyIs(key, "index")) return ReadIntField(r, tc.index);
    if (KeyIs(key, "id")) return ReadStringField(r, tc.id);
    if (KeyIs(key, "type")) return ReadStringField(r, ignored);
    if (KeyIs(key, "function")) return decodeFunction(r, tc);
    return r.Skip();
  });
}

bool decodeToolCalls(Reader& r, oaiChoice& c) {
  bool present = false;
  if (!skipOrNull(r, Kind::kArray, present)) return false;
  c.nCalls = 0;
  if (!present) return true;
  return wirejson::ForEachElement(r, [&] {
    if (r.Peek() == Kind::kNull) return r.ReadPeekedNull();
    if (c.nCalls == c.calls.size()) c.calls.emplace_back();
    return decodeToolCall(r, c.calls[c.nCalls++]);
  });
}

// The delta fields of a choice, as the memo numbers them.
enum { kContentField, kReasoningField };

bool decodeDelta(Reader& r, oaiChoice& c, DeltaMemo* memo) {
  bool present = false;
  if (!skipOrNull(r, Kind::kObject, present)) return false;
  if (!present) return true;
  return wirejson::ForEachMember(r, [&](std::string_view key) {
    if (KeyIs(key, "content")) return ReadDeltaField(r, c.content, memo, kContentField);
    if (KeyIs(key, "reasoning_content")) {
      return ReadDeltaField(r, c.reasoning, memo, kReasoningField);
    }
    if (KeyIs(key, "tool_calls")) return decodeToolCalls(r, c);
    return r.Skip();
  });
}

// memo: the recorder of the first choice's delta fields (none for the other choices).
bool decodeChoice(Reader& r, oaiChoice& c, DeltaMemo* memo) {
  bool present = false;
  if (!skipOrNull(r, Kind::kObject, present)) return false;
  if (!present) return true;
  return wirejson::ForEachMember(r, [&](std::string_view key) {
    if (KeyIs(key, "delta")) return decodeDelta(r, c, memo);
    if (KeyIs(key, "finish_reason")) return ReadStringField(r, c.finishReason);
    return r.Skip();
  });
}

bool decodeDetails(Reader& r, std::string_view field, bool& present, int64_t& out) {
  if (!skipOrNull(r, Kind::kObject, present)) return false;
  if (!present) return true;
  return wirejson::ForEachMember(r, [&](std::string_view key) {
    if (KeyIs(key, field)) return ReadIntField(r, out);
    return r.Skip();
  });
}

bool decodeUsage(Reader& r, oaiChunk& ch) {
  if (!skipOrNull(r, Kind::kObject, ch.hasUsage)) return false;
  if (!ch.hasUsage) return true;
  int64_t total = 0;
  return wirejson::ForEachMember(r, [&](std::string_view key) {
    if (KeyIs(key, "prompt_tokens")) return ReadIntField(r, ch.promptTokens);
    if (KeyIs(key, "completion_tokens")) return ReadIntField(r, ch.completionTokens);
    if (KeyIs(key, "total_tokens")) return ReadIntField(r, total);
    if (KeyIs(key, "prompt_tokens_details")) {
      return decodeDetails(r, "cached_tokens", ch.hasPromptDetails, ch.cachedTokens);
    }
    if (KeyIs(key, "completion_tokens_details")) {
      return decodeDetails(r, "reasoning_tokens", ch.hasCompletionDetails, ch.reasoningTokens);
    }
    return r.Skip();
  });
}

bool decodeError(Reader& r, oaiChunk& ch) {
  if (!skipOrNull(r, Kind::kObject, ch.hasError)) return false;
  if (!ch.hasError) return true;
  return wirejson::ForEachMember(r, [&](std::string_view key) {
    if (KeyIs(key, "message")) return ReadStringField(r, ch.errorMessage);
    return r.Skip();
  });
}

// Decodes one payload in full, telling memo where the streamed text came from; false when it is
// not a chunk (the parser then skips it).
bool decodeChunk(std::string_view payload, oaiChunk& ch, oaiChoice& spare, DeltaMemo& memo) {
  ch.reset();
  memo.Begin();
  Reader r(payload);
  r.ReportSkips(&memo);
  if (r.Peek() == Kind::kNull) return r.ReadNull() && r.AtEnd();
  bool ok = wirejson::ForEachMember(r, [&](std::string_view key) {
    if (KeyIs(key, "choices")) {
      bool present = false;
      if (!skipOrNull(r, Kind::kArray, present)) return false;
      ch.hasChoice = false;
      ch.choice.reset();
      memo.Spoil();
      if (!present) return true;
      return wirejson::ForEachElement(r, [&] {
        if (ch.hasChoice) {
          // Only the first choice is used; the others are still checked.
          spare.reset();
          return decodeChoice(r, spare, nullptr);
        }
        ch.hasChoice = true;
        return decodeChoice(r, ch.choice, &memo);
      });
    }
    if (KeyIs(key, "usage")) return decodeUsage(r, ch);
    if (KeyIs(key, "error")) return decodeError(r, ch);
    return r.Skip();
  });
  return ok && r.AtEnd();
}

struct callState {
  ToolCall call;
  std::string args;
};

std::shared_ptr<ToolCall> snapshot(const ToolCall& c) { return std::make_shared<ToolCall>(c); }

}  // namespace

base::Result<AssistantMessage> parseOpenAIStream(const base::Context& ctx, BodyReader& body,
                                                 EventQueue* events) {
  EventBatch batch(ctx, events);
  EventBatch::Body batched(body, batch);
  LineReader lines(batched);
  std::string line;
  // A chunk is decoded in full into *fresh, or settled by the memo against *kept (the record of
  // the payload the memo remembers); a record the memo takes on changes places by pointer.
  oaiChunk records[2];
  oaiChunk* fresh = &records[0];
  oaiChunk* kept = &records[1];
  oaiChoice spare;
  DeltaMemo memo;

  std::string text, thinking;
  bool textOpen = false, thinkingOpen = false;
  std::map<int64_t, callState> calls;
  std::vector<int64_t> order;
  Usage usage;
  StopReason stop;

  for (;;) {
    auto more = lines.Next(ctx, line);
    if (!more.ok()) {
      if (auto err = ctx.Err()) return *err;
      if (auto err = batch.Failed()) return *err;
      return more.error();
    }
    if (!*more) break;
    auto [payload, isData] = sseData(line);
    if (!isData) continue;
    if (payload == "[DONE]") break;
    const oaiChunk* decoded = kept;
    std::string* const keptFields[] = {&kept->choice.content, &kept->choice.reasoning};
    if (!memo.Match(payload, keptFields)) {
      if (!decodeChunk(payload, *fresh, spare, memo)) continue;
      if (memo.Keep(payload)) {
        std::swap(fresh, kept);
        decoded = kept;
      } else {
        decoded = fresh;
      }
    }
    const oaiChunk& ch = *decoded;

    if (ch.hasError) {
      TRY_VOID(batch.Flush());
      return base::Error("provider: " + ch.errorMessage);
    }
    if (ch.hasUsage) {
      usage = Usage{};
      usage.Input = ch.promptTokens;
      usage.Output = ch.completionTokens;
      if (ch.hasPromptDetails) usage.CacheRead = std::min(ch.cachedTokens, ch.promptTokens);
      if (ch.hasCompletionDetails) usage.Reasoning = ch.reasoningTokens;
    }
    if (!ch.hasChoice) continue;
    const oaiChoice& c = ch.choice;

    if (!c.finishReason.empty()) {
      stop = c.finishReason == "length"       ? "max_tokens"
             : c.finishReason == "tool_calls" ? "tool_use"
                                              : "end_turn";
    }
    if (!c.reasoning.empty()) {
      if (!thinkingOpen) TRY_VOID(batch.Add("thinking_start"));
      thinking += c.reasoning;
      TRY_VOID(batch.Add("thinking_delta", c.reasoning));
      thinkingOpen = true;
    }
    if (!c.content.empty()) {
      if (thinkingOpen) TRY_VOID(batch.Add("thinking_end"));
      if (!textOpen) TRY_VOID(batch.Add("text_start"));
      text += c.content;
      TRY_VOID(batch.Add("text_delta", c.content));
      thinkingOpen = false;
      textOpen = true;
    }
    for (size_t i = 0; i < c.nCalls; ++i) {
      const oaiToolDelta& d = c.calls[i];
      if (thinkingOpen) {
        TRY_VOID(batch.Add("thinking_end"));
        thinkingOpen = false;
      }
      auto it = calls.find(d.index);
      if (it == calls.end()) {
        callState st;
        st.call.ID = d.id;
        st.call.Name = d.name;
        st.call.Arguments = base::JsonValue(base::Json::object());
        it = calls.emplace(d.index, std::move(st)).first;
        order.push_back(d.index);
        TRY_VOID(batch.Add("toolcall_start", {}, d.index, snapshot(it->second.call)));
      }
      if (!d.id.empty()) it->second.call.ID = d.id;
      if (!d.name.empty()) it->second.call.Name = d.name;
      if (!d.arguments.empty()) {
        TRY_VOID(batch.Add("toolcall_delta", d.arguments, d.index));
        it->second.args += d.arguments;
      }
    }
  }

  if (thinkingOpen) TRY_VOID(batch.Add("thinking_end"));
  if (textOpen) TRY_VOID(batch.Add("text_end"));

  AssistantMessage msg;
  if (textOpen) {
    ContentBlock b;
    b.Type = "text";
    b.Text = std::move(text);
    msg.Content.push_back(std::move(b));
  }
  for (int64_t index : order) {
    auto& st = calls[index];
    if (!st.args.empty()) st.call.Arguments = FinalizeToolCallArguments(st.args);
    TRY_VOID(batch.Add("toolcall_end", {}, index, snapshot(st.call)));
    ContentBlock b;
    b.Type = "toolCall";
    b.Call = snapshot(st.call);
    msg.Content.push_back(std::move(b));
  }
  TRY_VOID(batch.Flush());
  if (stop.empty()) stop = order.empty() ? "end_turn" : "tool_use";
  msg.ReasoningContent = std::move(thinking);
  msg.Reason = stop;
  msg.Use = usage;
  msg.Timestamp = base::Now();
  return msg;
}

}  // namespace toviai
