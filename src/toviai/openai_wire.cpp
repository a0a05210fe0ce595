#include "toviai/openai_wire.h"

#include <map>
#include <optional>
#include <set>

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

// A whole chat completion (a server that does not stream) as the one chunk that says the same:
// its message is the delta. An error object fails the answer as it would inside a stream.
base::Result<std::string> openAIJsonAnswer(const base::Json& j) {
  if (auto e = j.find("error"); e != j.end() && !e->is_null()) {
    std::string message = e->is_object() ? base::GetString(*e, "message")
                                         : (e->is_string() ? e->get<std::string>() : e->dump());
    return base::Error("provider: " + message);
  }
  auto choices = j.find("choices");
  if (choices == j.end() || !choices->is_array() || choices->empty() ||
      !(*choices)[0].is_object() || !(*choices)[0].contains("message")) {
    return base::Error("answer is neither an event stream nor a chat completion: " +
                       base::CutRunes(j.dump(-1, ' ', false, base::Json::error_handler_t::replace),
                                      200));
  }
  const base::Json& first = (*choices)[0];
  base::Json choice = base::Json::object();
  choice["delta"] = first["message"];
  if (first.contains("finish_reason")) choice["finish_reason"] = first["finish_reason"];
  base::Json chunk = base::Json::object();
  chunk["choices"] = base::Json::array({choice});
  if (j.contains("usage")) chunk["usage"] = j["usage"];
  return "data: " + chunk.dump(-1, ' ', false, base::Json::error_handler_t::replace) +
         "\n\ndata: [DONE]\n\n";
}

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
      // Reasoning models refuse a temperature (400 naming it): such a model is asked again
      // without one, and gets none for the rest of the run.
      StreamOptions o = opts;
      const std::string modelKey = auth.BaseURL + " " + model.ID;
      if (o.Temperature != 0 && temperatureRefused(modelKey)) o.Temperature = 0;
      for (;;) {
        TRY(auto body, buildOpenAIRequest(c.SystemPrompt, c.Messages, c.Tools, true, model, o));
        HttpRequest req;
        req.URL = endpointURL(auth.BaseURL, "/chat/completions");
        req.Headers = mergeHeaders(
            {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + auth.APIKey}},
            auth.Headers);
        req.Body = std::move(body);
        auto out = postAndParse(ctx, "openai", std::move(req), &parseOpenAIStream,
                                &openAIJsonAnswer, events);
        if (!out.ok() && o.Temperature != 0 && refusesTemperature(out.error())) {
          rememberTemperatureRefused(modelKey);
          o.Temperature = 0;
          continue;
        }
        return out;
      }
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
  bool hasIndex = false;  // Ollama and others send parallel calls without one
  std::string id, name, arguments;
};

struct oaiChoice {
  // reasoningAlt: "reasoning", the name most servers other than DeepSeek give the thinking text.
  std::string content, reasoning, reasoningAlt, finishReason;
  std::vector<oaiToolDelta> calls;
  size_t nCalls = 0;

  void reset() {
    content.clear();
    reasoning.clear();
    reasoningAlt.clear();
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

// Arguments are JSON text on the wire; some servers (Mistral, some gateways) send the object
// itself, which then stands for its own text.
bool readArguments(Reader& r, std::string& out) {
  Kind k = r.Peek();
  if (k != Kind::kObject && k != Kind::kArray) return ReadStringField(r, out);
  std::string_view raw;
  if (!r.Skip(&raw)) return false;
  out.assign(raw.data(), raw.size());
  return true;
}

// An index, also as a numeric string ("0"), which some servers send.
bool readIndex(Reader& r, int64_t& out, bool& present) {
  Kind k = r.Peek();
  if (k == Kind::kNull) return r.ReadPeekedNull();
  if (k == Kind::kString) {
    std::string_view v;
    if (!r.ReadPeekedString(v)) return false;
    std::string t = base::TrimSpace(v);
    if (t.empty() || t.size() > 18) return false;
    int64_t x = 0;
    for (char ch : t) {
      if (ch < '0' || ch > '9') return false;
      x = x * 10 + (ch - '0');
    }
    out = x;
    present = true;
    return true;
  }
  if (!ReadIntField(r, out)) return false;
  present = true;
  return true;
}

bool decodeFunction(Reader& r, oaiToolDelta& tc) {
  bool present = false;
  if (!skipOrNull(r, Kind::kObject, present)) return false;
  if (!present) return true;
  return wirejson::ForEachMember(r, [&](std::string_view key) {
    if (KeyIs(key, "name")) return ReadStringField(r, tc.name);
    if (KeyIs(key, "arguments")) return readArguments(r, tc.arguments);
    return r.Skip();
  });
}

bool decodeToolCall(Reader& r, oaiToolDelta& tc) {
  tc.index = 0;
  tc.hasIndex = false;
  tc.id.clear();
  tc.name.clear();
  tc.arguments.clear();
  std::string ignored;
  return wirejson::ForEachMember(r, [&](std::string_view key) {
    if (KeyIs(key, "index")) return readIndex(r, tc.index, tc.hasIndex);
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
enum { kContentField, kReasoningField, kReasoningAltField };

// Content as a list of parts (Mistral and others): the texts of its text parts, in order.
bool readContentParts(Reader& r, std::string& out) {
  out.clear();
  return wirejson::ForEachElement(r, [&] {
    Kind k = r.Peek();
    if (k == Kind::kString) {
      std::string_view v;
      if (!r.ReadPeekedString(v)) return false;
      out.append(v.data(), v.size());
      return true;
    }
    if (k != Kind::kObject) return r.Skip();
    std::string type, text;
    bool ok = wirejson::ForEachMember(r, [&](std::string_view key) {
      if (KeyIs(key, "type")) return ReadStringField(r, type);
      if (KeyIs(key, "text")) return ReadStringField(r, text);
      return r.Skip();
    });
    if (ok && (type.empty() || type == "text")) out += text;
    return ok;
  });
}

bool decodeDelta(Reader& r, oaiChoice& c, DeltaMemo* memo) {
  bool present = false;
  if (!skipOrNull(r, Kind::kObject, present)) return false;
  if (!present) return true;
  return wirejson::ForEachMember(r, [&](std::string_view key) {
    if (KeyIs(key, "content")) {
      if (r.Peek() == Kind::kArray) {
        if (memo) memo->Spoil();
        return readContentParts(r, c.content);
      }
      return ReadDeltaField(r, c.content, memo, kContentField);
    }
    if (KeyIs(key, "reasoning_content")) {
      return ReadDeltaField(r, c.reasoning, memo, kReasoningField);
    }
    if (KeyIs(key, "reasoning")) {
      // Only a text is read under this name; other shapes (summaries, details) are not ours.
      Kind k = r.Peek();
      if (k != Kind::kString && k != Kind::kNull) return r.Skip();
      return ReadDeltaField(r, c.reasoningAlt, memo, kReasoningAltField);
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
  int64_t index = 0;  // the call's ContentIndex
};

// A sample of text a parser could not read, for the error that names it.
std::string sampleOf(std::string_view text) {
  std::string t = base::TrimSpace(text);
  return base::CutRunes(t, 200, "…");
}

// llama.cpp reports a failure inside a stream as "error: {json}" instead of a data line.
std::optional<std::string> errorLine(std::string_view line) {
  if (line.substr(0, 6) != "error:") return std::nullopt;
  std::string_view rest = line.substr(6);
  auto j = base::ParseJson(rest);
  if (j.ok() && j->is_object()) {
    for (const auto* obj : {&*j, j->contains("error") ? &(*j)["error"] : nullptr}) {
      if (obj && obj->is_object()) {
        std::string m = base::GetString(*obj, "message");
        if (!m.empty()) return m;
      }
    }
    if (j->contains("error") && (*j)["error"].is_string()) return (*j)["error"].get<std::string>();
  }
  return sampleOf(rest);
}

// Lines of an event stream that carry nothing for us but are no sign of a wrong answer either.
bool ignorableLine(std::string_view line) {
  if (base::IsBlank(line) || line.front() == ':') return true;
  for (std::string_view field : {"event:", "id:", "retry:", "event", "id", "retry"}) {
    if (line.substr(0, field.size()) == field &&
        (field.back() == ':' || line.size() == field.size())) {
      return true;
    }
  }
  return false;
}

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
  // Calls in the order they began; the wire's index of each is mapped to the latest call that
  // had it, since several calls may share one (or have none).
  std::vector<callState> calls;
  std::map<int64_t, size_t> byIndex;
  std::set<int64_t> usedIndexes;
  int64_t maxIndex = -1;
  std::optional<size_t> lastCall;
  Usage usage;
  StopReason stop;
  // The first thing the parser could not read, kept to explain an answer that came out empty.
  std::string unreadable;

  for (;;) {
    auto more = lines.Next(ctx, line);
    if (!more.ok()) {
      if (auto err = ctx.Err()) return *err;
      if (auto err = batch.Failed()) return *err;
      return more.error();
    }
    if (!*more) break;
    auto [payload, isData] = sseData(line);
    if (!isData) {
      if (auto message = errorLine(line)) {
        TRY_VOID(batch.Flush());
        return base::Error("provider: " + *message);
      }
      if (unreadable.empty() && !ignorableLine(line)) unreadable = sampleOf(line);
      continue;
    }
    if (payload == "[DONE]") break;
    const oaiChunk* decoded = kept;
    std::string* const keptFields[] = {&kept->choice.content, &kept->choice.reasoning,
                                       &kept->choice.reasoningAlt};
    if (!memo.Match(payload, keptFields)) {
      if (!decodeChunk(payload, *fresh, spare, memo)) {
        if (unreadable.empty()) unreadable = sampleOf(payload);
        continue;
      }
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
    // DeepSeek's name first; a server sending both means the same text by them.
    const std::string& reasoning = !c.reasoning.empty() ? c.reasoning : c.reasoningAlt;
    if (!reasoning.empty()) {
      if (!thinkingOpen) TRY_VOID(batch.Add("thinking_start"));
      thinking += reasoning;
      TRY_VOID(batch.Add("thinking_delta", reasoning));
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
      // A piece belongs to the call its index names (the latest one to use it when indexes
      // repeat); a piece without an index, to the call before it. A new ID where that call
      // already has another begins a new call: servers that send each parallel call whole give
      // them all index 0, or none.
      std::optional<size_t> at;
      if (d.hasIndex) {
        if (auto f = byIndex.find(d.index); f != byIndex.end()) at = f->second;
      } else {
        at = lastCall;
      }
      if (at && !d.id.empty() && !calls[*at].call.ID.empty() && calls[*at].call.ID != d.id) {
        at.reset();
      }
      if (!at) {
        callState st;
        st.call.ID = d.id;
        st.call.Name = d.name;
        st.call.Arguments = base::JsonValue(base::Json::object());
        int64_t wanted = d.hasIndex ? d.index : 0;
        st.index = usedIndexes.count(wanted) ? maxIndex + 1 : wanted;
        usedIndexes.insert(st.index);
        maxIndex = std::max(maxIndex, st.index);
        calls.push_back(std::move(st));
        at = calls.size() - 1;
        if (d.hasIndex) byIndex[d.index] = *at;
        TRY_VOID(batch.Add("toolcall_start", {}, calls[*at].index, snapshot(calls[*at].call)));
      }
      lastCall = at;
      callState& st = calls[*at];
      if (!d.id.empty()) st.call.ID = d.id;
      if (!d.name.empty()) st.call.Name = d.name;
      if (!d.arguments.empty()) {
        TRY_VOID(batch.Add("toolcall_delta", d.arguments, st.index));
        st.args += d.arguments;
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
  for (auto& st : calls) {
    if (!st.args.empty()) st.call.Arguments = FinalizeToolCallArguments(st.args);
    TRY_VOID(batch.Add("toolcall_end", {}, st.index, snapshot(st.call)));
    ContentBlock b;
    b.Type = "toolCall";
    b.Call = snapshot(st.call);
    msg.Content.push_back(std::move(b));
  }
  TRY_VOID(batch.Flush());
  // Nothing usable, but something that could not be read: a wrong answer (a web page, another
  // format), not an empty reply.
  if (!textOpen && thinking.empty() && calls.empty() && !unreadable.empty()) {
    return unreadableAnswer(unreadable);
  }
  if (stop.empty()) stop = calls.empty() ? "end_turn" : "tool_use";
  msg.ReasoningContent = std::move(thinking);
  msg.Reason = stop;
  msg.Use = usage;
  msg.Timestamp = base::Now();
  return msg;
}

}  // namespace toviai
