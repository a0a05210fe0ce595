// Parsing streamed answers into events against plain line splitting of the same bytes, in the same
// run.
//
//   stream_bench [ROUNDS [STAGE [WIRE]]]   (default 15 rounds, every stage, both wires)
//
// STAGE (memchr, lines, parse, events) and WIRE (OpenAI, Anthropic, OpenAI-padded,
// OpenAI-distinct) run one alone, for a profiler.
//
// Each wire gets a ~5 MB stream built in memory by repeating the delta chunks of recorded answers
// (tests/fixtures/wire): OpenAI text and DeepSeek reasoning chunks; Anthropic text deltas with
// their event lines and pings. Two more OpenAI streams vary every chunk: "OpenAI-padded" by a
// random field after the text, as OpenAI pads chunks today; "OpenAI-distinct" by an id of its own
// before the text, so that every chunk is read in full (the parsers settle a chunk that repeats the
// bytes of the last one around a new text without reading it all again; this stream shows the cost
// of reading in full). Every round runs, one after the other on the same bytes:
//   memchr   the bytes split at line feeds in place (the floor of any framing);
//   lines    LineReader over a StringReader: the framing the parsers themselves use;
//   parse    the wire's parser with no event queue (parsing and accumulation only);
//   events   a whole request without the network: the wire's parser on the request's producer
//            task feeding its queue of 64 events, read by Stream::Collect on this thread (the
//            "start" and "done" events around the answer are counted too).
// The best round of each is reported (MB/s, events/s) with its cost relative to "lines" (the goal
// is stated against it) and to "memchr". The replayed bytes are copied into place before the clock
// starts, so that no stage is timed copying its input.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "toviai/anthropic_wire.h"
#include "toviai/openai_wire.h"
#include "toviai/provider.h"
#include "toviai/stream.h"
#include "toviai/transport.h"

namespace {

using namespace toviai;
using Clock = std::chrono::steady_clock;

constexpr size_t kTargetBytes = 5 << 20;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "stream_bench: %s\n", what.c_str());
  std::exit(1);
}

std::string readFixture(const std::string& name) {
  std::ifstream in(std::string(TOVI_WIRE_FIXTURES) + "/" + name, std::ios::binary);
  if (!in) die("missing fixture " + name);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> lines(const std::string& data) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < data.size()) {
    size_t nl = data.find('\n', start);
    if (nl == std::string::npos) nl = data.size();
    out.push_back(data.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

bool contains(const std::string& s, const char* what) { return s.find(what) != std::string::npos; }

// Repeats body until the stream holds kTargetBytes, between head and tail.
std::string build(const std::string& head, const std::string& body, const std::string& tail) {
  std::string out = head;
  while (out.size() + tail.size() < kTargetBytes) out += body;
  return out + tail;
}

std::string openAIStream() {
  std::string body;
  for (const char* file : {"openai-gpt4o-text-usage.sse", "openai-deepseek-reasoning.sse"}) {
    for (const auto& l : lines(readFixture(file))) {
      // Delta chunks only: no finish, usage or [DONE] in the middle of the stream.
      if (l.rfind("data: {", 0) != 0 || !contains(l, "\"delta\"") ||
          !contains(l, "\"finish_reason\":null"))
        continue;
      body += l + "\n\n";
    }
  }
  return build("", body, "data: [DONE]\n\n");
}

// The same chunks in two harder forms. "padded": each chunk with a random field after its text, as
// OpenAI pads chunks today. "distinct": each chunk with an id of its own, before its text, so that
// no chunk repeats the bytes of the last one and every one is read in full (the worst case: servers
// keep one id for a whole answer).
std::string openAIVariedStream(bool distinct) {
  const auto all = lines(openAIStream());
  std::string out;
  uint32_t seed = 1;
  for (const auto& l : all) {
    const std::string head = "data: {\"id\":\"";
    if (l.rfind(head, 0) != 0 || l.back() != '}') {
      if (!l.empty()) out += l + "\n\n";
      continue;
    }
    std::string pad;
    for (int i = 0, n = 4 + seed % 12; i < n; ++i) {
      seed = seed * 1103515245 + 12345;
      pad += static_cast<char>('a' + (seed >> 16) % 26);
    }
    if (distinct) {
      out += head + pad + l.substr(head.size()) + "\n\n";
    } else {
      out += l.substr(0, l.size() - 1) + ",\"obfuscation\":\"" + pad + "\"}\n\n";
    }
  }
  return out;
}

std::string anthropicStream() {
  const auto all = lines(readFixture("anthropic-thinking-then-text.sse"));
  std::string head, body, tail;
  for (size_t i = 0; i + 1 < all.size(); ++i) {
    if (all[i].rfind("event: ", 0) != 0) continue;
    std::string pair = all[i] + "\n" + all[i + 1] + "\n\n";
    if (contains(all[i], "message_start")) {
      head += pair;
    } else if (contains(all[i + 1], "\"text_delta\"") || contains(all[i], "ping")) {
      body += pair;
    } else if (contains(all[i], "message_delta") || contains(all[i], "message_stop")) {
      tail += pair;
    }
  }
  head +=
      "event: content_block_start\ndata: "
      "{\"type\":\"content_block_start\",\"index\":0,\"content_block\":{\"type\":\"text\","
      "\"text\":\"\"}}\n\n";
  tail =
      "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":0}\n\n" + tail;
  return build(head, body, tail);
}

struct Measure {
  double best = 1e9;  // seconds
  size_t events = 0;
  void add(Clock::duration d) { best = std::min(best, std::chrono::duration<double>(d).count()); }
};

size_t sink = 0;  // keeps the baselines' work observable

// The stages below time only their own work: the stream's bytes are put in place (the reader
// that replays them) before the clock starts.

void splitMemchr(const std::string& data, Measure& m) {
  auto t0 = Clock::now();
  size_t n = 0, bytes = 0;
  const char* p = data.data();
  const char* end = p + data.size();
  while (p < end) {
    const char* nl = static_cast<const char*>(std::memchr(p, '\n', end - p));
    if (!nl) nl = end;
    bytes += nl - p;
    ++n;
    p = nl + 1;
  }
  m.add(Clock::now() - t0);
  sink += n + bytes;
}

void splitLines(const std::string& data, Measure& m) {
  StringReader body(data);
  auto t0 = Clock::now();
  LineReader reader(body);
  std::string line;
  size_t n = 0, bytes = 0;
  auto ctx = base::Context::Background();
  for (;;) {
    auto more = reader.Next(ctx, line);
    if (!more.ok()) die(more.error().Message());
    if (!*more) break;
    auto [payload, isData] = sseData(line);
    bytes += payload.size() + isData;
    ++n;
  }
  m.add(Clock::now() - t0);
  sink += n + bytes;
}

using Parser = base::Result<AssistantMessage> (*)(const base::Context&, BodyReader&, EventQueue*);

size_t parseNull(Parser parse, const std::string& data, Measure& m) {
  StringReader body(data);
  auto t0 = Clock::now();
  auto res = parse(base::Context::Background(), body, nullptr);
  m.add(Clock::now() - t0);
  if (!res.ok()) die(res.error().Message());
  size_t text = res->TextContent().size() + res->ReasoningContent.size();
  sink += text;
  return text;
}

// A provider whose answer is the recorded stream, parsed by the wire's parser: the request's own
// producer task, queue and Collect, without the network.
class replayProvider : public Provider {
 public:
  replayProvider(Parser parse, BodyReader& body) : parse_(parse), body_(body) {}
  ProviderID ID() const override { return "replay"; }
  std::string Name() const override { return "Replay"; }
  std::vector<Model> Models() const override { return {}; }
  base::Result<std::optional<AssistantMessage>> Stream(const base::Context& ctx, const Model&,
                                                       const Context&, const AuthResult&,
                                                       const StreamOptions&,
                                                       EventQueue* events) override {
    TRY(auto msg, parse_(ctx, body_, events));
    return std::optional<AssistantMessage>(std::move(msg));
  }

 private:
  Parser parse_;
  BodyReader& body_;
};

void parseEvents(Parser parse, const std::string& data, Measure& m) {
  StringReader body(data);
  auto provider = std::make_shared<replayProvider>(parse, body);
  auto ctx = base::Context::Background();
  size_t events = 0, deltaBytes = 0;
  auto t0 = Clock::now();
  auto stream = Stream::Start(ctx, provider, Model{}, Context{}, AuthResult{}, StreamOptions{});
  auto out = stream->Collect(ctx, [&](const Event& e) -> base::Status {
    ++events;
    deltaBytes += e.Delta.size();
    return std::nullopt;
  });
  m.add(Clock::now() - t0);
  if (!out.ok()) die(out.error().Message());
  if (!out->has_value()) die("no answer");
  stream.reset();
  if (!WaitStreamTasks(std::chrono::seconds(10))) die("a stream task did not end");
  m.events = events;
  sink += deltaBytes;
}

struct Options {
  int rounds = 15;
  std::string stage;  // one stage alone (for a profiler), or empty for all
  std::string wire;   // one wire alone, or empty for both
};

void report(const Options& o, const char* wire, const std::string& data, Parser parse) {
  if (!o.wire.empty() && o.wire != wire) return;
  auto runs = [&](const char* stage) { return o.stage.empty() || o.stage == stage; };
  Measure mem, split, null, queued;
  size_t text = 0;
  for (int r = 0; r < o.rounds; ++r) {
    if (runs("memchr")) splitMemchr(data, mem);
    if (runs("lines")) splitLines(data, split);
    if (runs("parse")) text = parseNull(parse, data, null);
    if (runs("events")) parseEvents(parse, data, queued);
  }
  const double mb = data.size() / 1e6;
  std::printf("%s stream: %.2f MB, %zu events, %.2f MB of text and thinking\n", wire, mb,
              queued.events, text / 1e6);
  auto row = [&](const char* name, const Measure& m, bool withEvents) {
    if (!runs(name)) return;
    std::printf("  %-8s %9.1f MB/s", name, mb / m.best);
    if (withEvents) {
      std::printf("  %11.0f events/s", queued.events / m.best);
    } else {
      std::printf("  %18s", "");
    }
    if (o.stage.empty()) {
      std::printf("  %6.2fx lines  %6.2fx memchr", m.best / split.best, m.best / mem.best);
    }
    std::printf("\n");
  };
  row("memchr", mem, false);
  row("lines", split, false);
  row("parse", null, true);
  row("events", queued, true);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (argc > 1) o.rounds = std::atoi(argv[1]);
  if (o.rounds < 1) die("ROUNDS must be at least 1");
  if (argc > 2 && std::string(argv[2]) != "all") o.stage = argv[2];
  if (argc > 3 && std::string(argv[3]) != "all") o.wire = argv[3];
  report(o, "OpenAI", openAIStream(), &parseOpenAIStream);
  report(o, "Anthropic", anthropicStream(), &parseAnthropicStream);
  report(o, "OpenAI-padded", openAIVariedStream(false), &parseOpenAIStream);
  report(o, "OpenAI-distinct", openAIVariedStream(true), &parseOpenAIStream);
  std::printf("(best of %d rounds; goal: parse into events at most 3x lines)\n", o.rounds);
  return sink == 42 ? 1 : 0;
}
