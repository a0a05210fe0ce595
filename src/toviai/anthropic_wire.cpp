/*
 * Speaks the Anthropic messages API for the provider layer. buildAnthropicRequest turns the
 * conversation into a streaming request body, and anthropicProvider::Stream posts it.
 * parseAnthropicStream turns the server-sent events back into an AssistantMessage while passing
 * text and tool-call events on through an EventBatch. A whole JSON answer is rewritten by
 * anthropicJsonAnswer into the same event text, and postAndParse is given it beside the stream
 * parser. The stream parser decodes each data line with a pull reader into reusable antEvent
 * records, collects tool calls by block index, and assembles them in the order their blocks
 * started.
 */
#include "toviai/anthropic_wire.h"

#include <algorithm>
#include <map>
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

// A whole messages answer (a server that does not stream) as the events that say the same; an
// error answer fails as an error event would.
base::Result<std::string> anthropicJsonAnswer(const base::Json& j) {
  // A non-null error wins over any content. An object gives its message, a string is used as it
  // is, and anything else is dumped. For example, {"error":{"message":"bad"}} becomes "provider:
  // bad".
  if (auto e = j.find("error"); e != j.end() && !e->is_null()) {
    std::string message = e->is_object() ? base::GetString(*e, "message")
                                         : (e->is_string() ? e->get<std::string>() : e->dump());
    return base::Error("provider: " + message);
  }
  auto content = j.find("content");
  // The dump uses the replace handler, so invalid UTF-8 cannot throw here. The text is cut to 200
  // runes.
  if (content == j.end() || !content->is_array()) {
    return base::Error("answer is neither an event stream nor a message: " +
                       base::CutRunes(j.dump(-1, ' ', false, base::Json::error_handler_t::replace),
                                      200));
  }
  std::string out;
  // Each event is written as one SSE data line followed by a blank line, the same framing the
  // stream parser splits on.
  auto event = [&out](base::Json ev) {
    out += "data: " + ev.dump(-1, ' ', false, base::Json::error_handler_t::replace) + "\n\n";
  };
  // Usage goes under message.usage because that is where decodeMessage looks for message_start
  // usage.
  base::Json start = {{"type", "message_start"}, {"message", base::Json::object()}};
  if (j.contains("usage")) start["message"]["usage"] = j["usage"];
  event(start);
  // Each block becomes a start carrying the whole block, followed at once by its stop, with no
  // deltas in between. Text then arrives as content_block.text and tool input as
  // content_block.input. For example, two blocks give start/stop at index 0 and then at index 1.
  for (size_t i = 0; i < content->size(); ++i) {
    event({{"type", "content_block_start"}, {"index", i}, {"content_block", (*content)[i]}});
    event({{"type", "content_block_stop"}, {"index", i}});
  }
  base::Json delta = {{"type", "message_delta"}, {"delta", base::Json::object()}};
  // stop_reason is put inside delta, which the parser reads as deltaStop.
  if (j.contains("stop_reason")) delta["delta"]["stop_reason"] = j["stop_reason"];
  event(delta);
  return out;
}

class anthropicProvider : public Provider {
 public:
  // Keeps only the catalog entries whose Provider is "anthropic".
  anthropicProvider() {
    for (auto& m : BuiltinCatalog()) {
      if (m.Provider == "anthropic") models_.push_back(std::move(m));
    }
  }

  ProviderID ID() const override { return "anthropic"; }
  std::string Name() const override { return "Anthropic"; }
  // Returns a copy of the filtered list.
  std::vector<Model> Models() const override { return models_; }

  base::Result<std::optional<AssistantMessage>> Stream(const base::Context& ctx, const Model& model,
                                                       const Context& c, const AuthResult& auth,
                                                       const StreamOptions& opts,
                                                       EventQueue* events) override {
    // Building the body or the request can throw. The exception becomes an error prefixed with
    // "anthropic request: ".
    try {
      TRY(auto body, buildAnthropicRequest(c.SystemPrompt, c.Messages, c.Tools, model, opts));
      HttpRequest req;
      req.URL = endpointURL(auth.BaseURL, "/v1/messages");
      req.Headers = mergeHeaders({{"Content-Type", "application/json"},
                                  {"X-Api-Key", auth.APIKey},
                                  {"Anthropic-Version", kAnthropicVersion}},
                                 auth.Headers);
      req.Body = std::move(body);
      // Both parsers are handed over: the stream parser for event streams, and anthropicJsonAnswer
      // for a whole JSON answer.
      return postAndParse(ctx, "anthropic", std::move(req), &parseAnthropicStream,
                          &anthropicJsonAnswer, events);
    } catch (const std::exception& e) {
      return base::Error(std::string("anthropic request: ") + e.what());
    }
  }

 private:
  std::vector<Model> models_;
};

// A null value becomes an empty object, so tool_use input and input_schema are always objects. For
// example, a call with null arguments sends "input": {}.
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

// The source is chosen in this order: a file id, then inline data (media type defaulting to
// image/jpeg), then a URL that parses as a data URL, and finally a plain URL.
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

// Without an image, Content is sent as a plain string. With one, a block list is built: non-blank
// Content comes first, then non-empty text blocks and images in their order. Any other block types
// are dropped.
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

// Content is used only when no non-empty text block exists, so the same text is never sent twice.
// Tool-call blocks without a Call are skipped.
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

// Both spellings of the tool role are accepted.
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
      // Anthropic has no tool role, so tool results are sent as user turns.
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
      // Any non-assistant message with a ToolCallID starts a group. The loop takes messages while
      // they carry an id and are not assistant turns. Setting i to j-1 lets the outer ++i land on
      // the first message not taken. For example, with [assistant, tool A, tool B, user] and i=1,
      // j stops at 3, i becomes 2, and the next pass handles the user turn.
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
          // The result is sent as plain string content.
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
    // Any value below 1, such as 0 or -5, falls back to kAnthropicDefaultMaxTokens.
    body["max_tokens"] = opts.MaxTokens < 1 ? kAnthropicDefaultMaxTokens : opts.MaxTokens;
    base::SetNonEmpty(body, "system", systemPrompt);
    body["messages"] = std::move(msgs);
    // The tools field is added only when there is at least one tool.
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
    // A temperature of 0 counts as unset, so an explicit zero is never sent.
    if (opts.Temperature != 0) body["temperature"] = opts.Temperature;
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

// Token counts from one usage object. Fields that are absent stay 0.
struct antUsage {
  int64_t input = 0, output = 0, cacheRead = 0, cacheCreation = 0;
};

// The type texts the parser acts on, read as they arrive; any other text is kOther, an absent or
// null type kNone.
enum class antType {
  kNone,
  kOther,
  kMessageStart,
  kMessageDelta,
  kBlockStart,
  kBlockDelta,
  kBlockStop,
  kError,
  kTextDelta,
  kInputJSONDelta,
  kText,
  kToolUse
};

// Type names not listed here map to kOther, which the parser's switch ignores.
antType eventType(std::string_view s) {
  if (s == "content_block_delta") return antType::kBlockDelta;
  if (s == "content_block_start") return antType::kBlockStart;
  if (s == "content_block_stop") return antType::kBlockStop;
  if (s == "message_delta") return antType::kMessageDelta;
  if (s == "message_start") return antType::kMessageStart;
  if (s == "error") return antType::kError;
  return antType::kOther;
}

antType deltaType(std::string_view s) {
  if (s == "text_delta") return antType::kTextDelta;
  if (s == "input_json_delta") return antType::kInputJSONDelta;
  return antType::kOther;
}

antType blockType(std::string_view s) {
  if (s == "text") return antType::kText;
  if (s == "tool_use") return antType::kToolUse;
  return antType::kOther;
}

// A type field: a text sets it, null leaves it as it was, anything else fails the payload.
bool readType(Reader& r, antType& out, antType (*kind)(std::string_view)) {
  switch (r.Peek()) {
    case Kind::kNull:
      return r.ReadPeekedNull();
    case Kind::kString: {
      std::string_view v;
      if (!r.ReadPeekedString(v)) return false;
      out = kind(v);
      return true;
    }
    default:
      return false;
  }
}

// The fields of one streamed event that the parser reads; reused from event to event.
struct antEvent {
  antType type = antType::kNone;
  int64_t index = 0;
  antType deltaType = antType::kNone;
  std::string deltaText, partialJSON, deltaStop;
  antType blockType = antType::kNone;
  std::string blockID, blockName, blockText;
  std::string_view blockInput;  // raw JSON text inside the payload; empty when absent or null
  std::string msgStop;
  bool hasMsgUsage = false, hasUsage = false, hasError = false;
  antUsage msgUsage, usage;
  std::string errorType, errorMessage;

  // Both records are reused, so every field must return to its default. Otherwise an event without
  // a field would inherit the previous event's value.
  void reset() {
    type = antType::kNone;
    index = 0;
    deltaType = antType::kNone;
    deltaText.clear();
    partialJSON.clear();
    deltaStop.clear();
    blockType = antType::kNone;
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
    return r.ReadPeekedNull();
  }
  // Any value other than an object or null returns false without being read, and that false fails
  // the enclosing member loop.
  present = k == Kind::kObject;
  return present;
}

// Unknown keys are skipped, and counts that are absent stay 0.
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

// The delta fields of an event, as the memo numbers them.
enum { kTextField, kPartialJSONField };

// Text and partial_json are read through the memo under kTextField and kPartialJSONField. Those
// numbers index the keptFields array in parseAnthropicStream, so the two must stay in the same
// order.
bool decodeDelta(Reader& r, antEvent& ev, DeltaMemo& memo) {
  bool present = false;
  if (!objectOrNull(r, present)) return false;
  if (!present) return true;
  return wirejson::ForEachMember(r, [&](std::string_view key) {
    if (KeyIs(key, "type")) return readType(r, ev.deltaType, deltaType);
    if (KeyIs(key, "text")) return ReadDeltaField(r, ev.deltaText, &memo, kTextField);
    if (KeyIs(key, "partial_json")) {
      return ReadDeltaField(r, ev.partialJSON, &memo, kPartialJSONField);
    }
    if (KeyIs(key, "stop_reason")) return ReadStringField(r, ev.deltaStop);
    return r.Skip();
  });
}

// Input is not parsed here. Skip stores its raw text as a view into the payload, and a null input
// leaves the view empty.
bool decodeBlock(Reader& r, antEvent& ev) {
  bool present = false;
  if (!objectOrNull(r, present)) return false;
  if (!present) return true;
  return wirejson::ForEachMember(r, [&](std::string_view key) {
    if (KeyIs(key, "type")) return readType(r, ev.blockType, blockType);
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

// Only stop_reason and usage are taken from a message object. Everything else is skipped.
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

// hasError records whether the error member was an object.
bool decodeError(Reader& r, antEvent& ev) {
  if (!objectOrNull(r, ev.hasError)) return false;
  if (!ev.hasError) return true;
  return wirejson::ForEachMember(r, [&](std::string_view key) {
    if (KeyIs(key, "type")) return ReadStringField(r, ev.errorType);
    if (KeyIs(key, "message")) return ReadStringField(r, ev.errorMessage);
    return r.Skip();
  });
}

// Decodes one payload in full, telling memo where the streamed text came from.
bool decodeEvent(std::string_view payload, antEvent& ev, DeltaMemo& memo) {
  // Both the record and the memo start clean before any byte of the payload is read.
  ev.reset();
  memo.Begin();
  Reader r(payload);
  r.ReportSkips(&memo);
  // A bare null payload is accepted. Its type stays kNone, so the switch ignores it.
  if (r.Peek() == Kind::kNull) return r.ReadNull() && r.AtEnd();
  bool ok = wirejson::ForEachMember(r, [&](std::string_view key) {
    if (KeyIs(key, "type")) return readType(r, ev.type, eventType);
    if (KeyIs(key, "index")) return ReadIntField(r, ev.index);
    if (KeyIs(key, "delta")) return decodeDelta(r, ev, memo);
    if (KeyIs(key, "content_block")) return decodeBlock(r, ev);
    if (KeyIs(key, "message")) return decodeMessage(r, ev);
    if (KeyIs(key, "usage")) return decodeUsage(r, ev.hasUsage, ev.usage);
    if (KeyIs(key, "error")) return decodeError(r, ev);
    return r.Skip();
  });
  // Trailing bytes after the object make the payload undecodable.
  return ok && r.AtEnd();
}

// Any other reason, such as "stop_sequence", becomes "end_turn".
StopReason mapStop(const std::string& s) {
  if (s == "tool_use") return "tool_use";
  if (s == "max_tokens") return "max_tokens";
  return "end_turn";
}

// Anthropic reports uncached input apart from the cache reads and writes, and repeats (or raises)
// counts in later events: keep the largest of each and rebuild the total.
void mergeUsage(Usage& u, const antUsage& a) {
  // Input and output are raised only by positive values, and the cache counts by the larger value.
  // For example, message_start with input 100 and cacheRead 50, followed by a delta with input 0
  // and cacheRead 50, gives inputBase 100 and Input 150.
  if (a.input > 0) u.inputBase = std::max(u.inputBase, a.input);
  u.CacheRead = std::max(u.CacheRead, a.cacheRead);
  u.CacheWrite = std::max(u.CacheWrite, a.cacheCreation);
  u.Input = u.CacheRead + u.inputBase + u.CacheWrite;
  if (a.output > 0) u.Output = std::max(u.Output, a.output);
}

// A block's input is used only if it starts with '{' and parses. Anything else, including an empty
// view, gives an empty object.
base::JsonValue startArguments(std::string_view raw) {
  if (!raw.empty() && raw.front() == '{') {
    auto v = ParseToolArgumentsJSON(raw);
    if (v.ok()) return *v;
  }
  return base::JsonValue(base::Json::object());
}

// One tool call while it streams. args collects the partial_json pieces in arrival order.
struct callState {
  ToolCall call;
  std::string args;
  bool stopped = false;  // its block ended; a call whose block never did was cut off
};

// Samples are trimmed and capped at 200 runes, with an ellipsis marking a cut.
std::string sampleOf(std::string_view text) {
  return base::CutRunes(base::TrimSpace(text), 200, "…");
}

}  // namespace

base::Result<AssistantMessage> parseAnthropicStream(const base::Context& ctx, BodyReader& body,
                                                    EventQueue* events) {
  EventBatch batch(ctx, events);
  EventBatch::Body batched(body, batch);
  LineReader lines(batched);
  std::string line;
  // An event is decoded in full into *fresh, or settled by the memo against *kept (the record of
  // the payload the memo remembers); a record the memo takes on changes places by pointer.
  antEvent records[2];
  antEvent* fresh = &records[0];
  antEvent* kept = &records[1];
  DeltaMemo memo;

  // All text from every text block is collected into one string, which becomes a single content
  // block at the end.
  std::string text;
  bool textOpen = false;
  // Records which indexes started as text blocks, so a stop closes text only for those.
  std::set<int64_t> textBlocks;
  // Calls are kept by block index. The map is sorted by index, so order is needed to keep the
  // order in which the calls started.
  std::map<int64_t, callState> calls;
  std::vector<int64_t> order;
  Usage usage;
  // Stays empty until a message_delta names a reason.
  StopReason stop;
  // The first thing the parser could not read, kept to explain an answer that came out empty.
  std::string unreadable;

  // Each event gets its own copy of the call, so later argument updates do not change what was
  // already sent.
  auto snapshot = [](const ToolCall& c) { return std::make_shared<ToolCall>(c); };

  for (;;) {
    auto more = lines.Next(ctx, line);
    // A failed read is blamed first on the context, then on a batch failure, and only then on the
    // reader's own error.
    if (!more.ok()) {
      if (auto err = ctx.Err()) return *err;
      if (auto err = batch.Failed()) return *err;
      return more.error();
    }
    // A false value means the body ended.
    if (!*more) break;
    auto [payload, isData] = sseData(line);
    if (!isData) {
      std::string_view l = line;
      // Blank lines, SSE comments and the event, id and retry fields are normal. Only the first
      // other non-data line, such as an HTML error page, is noted.
      if (unreadable.empty() && !base::IsBlank(l) && l.front() != ':' &&
          l.substr(0, 6) != "event:" && l.substr(0, 3) != "id:" && l.substr(0, 6) != "retry:") {
        unreadable = sampleOf(l);
      }
      continue;
    }
    // This defaults to kept for the case where the memo settles the payload without a decode.
    const antEvent* decoded = kept;
    std::string* const keptFields[] = {&kept->deltaText, &kept->partialJSON};
    if (!memo.Match(payload, keptFields)) {
      if (!decodeEvent(payload, *fresh, memo)) {
        // An undecodable payload is skipped, but the first one is remembered for the final check.
        if (unreadable.empty()) unreadable = sampleOf(payload);
        continue;
      }
      // A record that points into its payload (a block's input) is not kept: the line goes away.
      if (fresh->blockInput.empty() && memo.Keep(payload)) {
        std::swap(fresh, kept);
        decoded = kept;
      } else {
        decoded = fresh;
      }
    }
    const antEvent& ev = *decoded;

    switch (ev.type) {
      case antType::kMessageStart:
        // message_start usage arrives as message.usage and is merged like any later count.
        if (ev.hasMsgUsage) mergeUsage(usage, ev.msgUsage);
        break;
      case antType::kMessageDelta:
        // The delta's stop_reason takes precedence over one given in a message object.
        if (!ev.deltaStop.empty()) {
          stop = mapStop(ev.deltaStop);
        } else if (!ev.msgStop.empty()) {
          stop = mapStop(ev.msgStop);
        }
        if (ev.hasUsage) mergeUsage(usage, ev.usage);
        break;
      case antType::kBlockStart:
        // A tool block closes any open text first. insert_or_assign replaces an earlier call at
        // the same index.
        if (ev.blockType == antType::kToolUse) {
          if (textOpen) TRY_VOID(batch.Add("text_end"));
          textOpen = false;
          callState st;
          st.call.ID = ev.blockID;
          st.call.Name = ev.blockName;
          st.call.Arguments = startArguments(ev.blockInput);
          auto [it, fresh] = calls.insert_or_assign(ev.index, std::move(st));
          // A block index that starts twice keeps one place in the order.
          if (fresh) order.push_back(ev.index);
          TRY_VOID(batch.Add("toolcall_start", {}, ev.index, snapshot(it->second.call)));
        } else if (ev.blockType == antType::kText) {
          if (textOpen) TRY_VOID(batch.Add("text_end"));
          textBlocks.insert(ev.index);
          TRY_VOID(batch.Add("text_start"));
          if (!ev.blockText.empty()) {
            text += ev.blockText;
            TRY_VOID(batch.Add("text_delta", ev.blockText));
          }
          textOpen = true;
        }
        break;
      case antType::kBlockDelta:
        if (ev.deltaType == antType::kInputJSONDelta) {
          // partial_json for an index that never started as a tool block is dropped.
          auto it = calls.find(ev.index);
          if (it != calls.end()) {
            TRY_VOID(batch.Add("toolcall_delta", ev.partialJSON, ev.index));
            it->second.args += ev.partialJSON;
          }
        } else if (ev.deltaType == antType::kTextDelta) {
          // A text delta opens text if none is open. Text is appended whatever the index is.
          if (!textOpen) TRY_VOID(batch.Add("text_start"));
          text += ev.deltaText;
          TRY_VOID(batch.Add("text_delta", ev.deltaText));
          textOpen = true;
        }
        break;
      case antType::kBlockStop: {
        auto it = calls.find(ev.index);
        if (it != calls.end()) {
          // Deltas replace the arguments only when some arrived. Otherwise the arguments from the
          // block start stay, as with a whole JSON answer.
          if (!it->second.args.empty()) {
            it->second.call.Arguments = FinalizeToolCallArguments(it->second.args);
          }
          it->second.stopped = true;
          TRY_VOID(batch.Add("toolcall_end", {}, ev.index, snapshot(it->second.call)));
        } else if (textBlocks.count(ev.index) && textOpen) {
          TRY_VOID(batch.Add("text_end"));
          textOpen = false;
        }
        break;
      }
      case antType::kError: {
        // An error mid-stream means the answer is incomplete: report it rather than pass off what
        // arrived (perhaps a tool call cut short) as a finished answer.
        std::string what = !ev.errorMessage.empty() ? ev.errorMessage
                           : !ev.errorType.empty()  ? ev.errorType
                                                    : std::string("stream error");
        // Events already batched are flushed before the error is returned.
        TRY_VOID(batch.Flush());
        return base::Error("provider: " + what);
      }
      default:
        break;
    }
  }

  // A stream that ends with text still open gets its text_end before the final flush.
  if (textOpen) TRY_VOID(batch.Add("text_end"));
  TRY_VOID(batch.Flush());

  AssistantMessage msg;
  // The text block comes first, followed by tool calls in the order their blocks started.
  if (!text.empty()) {
    ContentBlock b;
    b.Type = "text";
    b.Text = std::move(text);
    msg.Content.push_back(std::move(b));
  }
  for (int64_t index : order) {
    auto& st = calls[index];
    // The stream ended inside this call's block: whatever its arguments say so far, they may be
    // missing the rest, so the call is marked to be refused rather than run.
    if (!st.stopped) st.call.Arguments = IncompleteArgumentsMarker(st.args);
    ContentBlock b;
    b.Type = "toolCall";
    b.Call = snapshot(st.call);
    msg.Content.push_back(std::move(b));
  }
  // An answer with no content is explained by the first unreadable line, when one was seen.
  if (msg.Content.empty() && !unreadable.empty()) return unreadableAnswer(unreadable);
  // Without a reported reason, any call means "tool_use", otherwise "end_turn".
  if (stop.empty()) stop = order.empty() ? "end_turn" : "tool_use";
  msg.Reason = stop;
  msg.Use = usage;
  msg.Timestamp = base::Now();
  return msg;
}

}  // namespace toviai
