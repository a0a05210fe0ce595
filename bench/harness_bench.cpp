// One long agent turn through the harness and its session database, against the same turn driven
// by the bare agent loop, both over real HTTP to a scripted provider on 127.0.0.1.
//
//   harness_bench [ROUNDS] [RUNS]     (defaults: 200 rounds, 3 runs)
//
// The provider answers rounds 1..ROUNDS-1 with one call of the workspace "read" tool on a small
// file and the last round with text, so one prompt makes ROUNDS model requests. After a warm-up
// turn, each run does the turn twice, on a fresh server and a fresh temp folder each time:
//   harness  Harness::New over a SQLite session store, StartPrompt, WaitIdle; every message is
//            stored (one durable commit each) and every event published.
//   loop     agent::RunLoop with the same client, tool set and system prompt (taken from the
//            harness's first request), no store, and a listener that only reads the CPU clock.
// The two alternate which goes first from run to run, so that noise from other work falls on both.
// The database lives under TMPDIR (default /tmp); on a tmpfs the durable commits cost nothing, so
// running with TMPDIR=/dev/shm as well separates the disk's share from our own.
//
// Wall times come from the server's records: when each request had arrived whole and when the
// body of its answer had been written. "provider streaming" is the sum of those spans (the part
// the model's side owns); "own" is the rest of the turn's wall time. The own time of round k is
// the gap between the end of answer k-1 (the prompt, for k = 1) and the arrival of request k:
// taking in the answer, running its tool, storing both messages, and building and sending the
// next request, whose history has grown by two messages a round. Because wall gaps on a busy
// machine are mostly scheduler delay, the process CPU time of each round (from the end of one
// answer to the end of the next, the in-process server's share included) is shown as well.
// Per-round figures are medians over the five rounds around k; round200/round10 shows how the
// cost grows with history. The request bodies grow too (the whole history is resent every
// round); that share of the growth belongs to the wire. "store appends" appends the turn's
// messages again to a new session after the turn, timed apart, to show the store's share.
//
// HARNESS_BENCH_GAPS=FILE appends every request's figures (round, own gap ms, provider ms,
// connection) to FILE, one line per round and "--" after each turn.
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "agent/loop.h"
#include "base/context.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/timeutil.h"
#include "config/config.h"
#include "env/execution_env.h"
#include "fixtures/provider_server.h"
#include "harness/harness.h"
#include "memory/store.h"
#include "session/store.h"
#include "skills/store.h"
#include "tools/memory_tools.h"
#include "tools/skill_tools.h"
#include "tools/tool_set.h"
#include "toviai/providers.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kAPIKey = "sk-bench-not-a-secret";
constexpr const char* kModel = "gpt-4o";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "harness_bench: %s\n", what.c_str());
  std::exit(1);
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// CPU time of the whole process (every thread, the server's included), in ms.
double cpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

// Process CPU time at the start of the turn and at the end of each answer (the assistant's
// "message_end" event), fed from the turn's event listener.
class CpuTrace {
 public:
  void Start() {
    std::lock_guard lk(mu_);
    marks_ = {cpuMs()};
  }
  void Event(const types::AgentEvent& ev) {
    if (ev.Type != "message_end") return;
    const auto* p = std::get_if<types::MessageEndPayload>(&ev.Payload);
    if (!p || p->Msg.Role != types::kRoleAssistant) return;
    double now = cpuMs();
    std::lock_guard lk(mu_);
    marks_.push_back(now);
  }
  void Stop() {
    std::lock_guard lk(mu_);
    end_ = cpuMs();
  }
  // [k-1]: CPU spent from the end of answer k-1 (the start, for k = 1) to the end of answer k.
  std::vector<double> PerRound() const {
    std::lock_guard lk(mu_);
    std::vector<double> out;
    for (size_t i = 1; i < marks_.size(); i++) out.push_back(marks_[i] - marks_[i - 1]);
    return out;
  }
  double Total() const {
    std::lock_guard lk(mu_);
    return marks_.empty() ? 0 : end_ - marks_.front();
  }

 private:
  mutable std::mutex mu_;
  std::vector<double> marks_;
  double end_ = 0;
};

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double best(const std::vector<double>& v) {
  return v.empty() ? 0 : *std::min_element(v.begin(), v.end());
}

// A scratch folder with a workspace holding the file the tool reads, and a data folder.
class Scratch {
 public:
  Scratch() {
    std::string tmpl = (fs::temp_directory_path() / "tovi-hbench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) die("mkdtemp failed");
    root_ = fs::canonical(tmpl);
    fs::create_directories(root_ / "ws");
    fs::create_directories(root_ / "data");
    std::ofstream(root_ / "ws" / "notes.txt") << "the answer is 42\nand nothing more\n";
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  std::string Workspace() const { return (root_ / "ws").string(); }
  std::string Data() const { return (root_ / "data").string(); }

 private:
  fs::path root_;
};

std::string sseEvent(const std::string& json) { return "data: " + json + "\n\n"; }

// The answers of one turn, as an OpenAI-compatible endpoint streams them: a tool call in three
// events (name, arguments, finish) for every round but the last, then a text answer.
void script(fixtures::ProviderServer& server, int rounds) {
  for (int i = 1; i <= rounds; i++) {
    std::vector<fixtures::Chunk> chunks;
    if (i < rounds) {
      std::string id = "call_" + std::to_string(i);
      chunks.push_back({sseEvent(
          R"({"choices":[{"index":0,"delta":{"role":"assistant","tool_calls":[{"index":0,"id":")" +
          id + R"(","type":"function","function":{"name":"read","arguments":""}}]}}]})")});
      chunks.push_back({sseEvent(
          R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"path\":\"notes.txt\"}"}}]}}]})")});
      chunks.push_back({sseEvent(
          R"({"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}],"usage":{"prompt_tokens":)" +
          std::to_string(1000 + 40 * i) + R"(,"completion_tokens":12,"total_tokens":)" +
          std::to_string(1012 + 40 * i) + "}}")});
    } else {
      chunks.push_back({sseEvent(
          R"({"choices":[{"index":0,"delta":{"role":"assistant","content":"The file says "}}]})")});
      chunks.push_back({sseEvent(
          R"({"choices":[{"index":0,"delta":{"content":"the answer is 42."},"finish_reason":"stop"}]})")});
    }
    chunks.push_back({sseEvent("[DONE]")});
    server.Enqueue(fixtures::Response::Stream(std::move(chunks)));
  }
}

std::shared_ptr<toviai::Client> loopbackClient(const fixtures::ProviderServer& server) {
  return toviai::ClientFromLLM(
      {{"openai", toviai::ProviderProfile{kAPIKey, server.BaseURL() + "/v1", std::nullopt}}});
}

// What one turn cost, from the server's records and the wall clock around it.
struct Sample {
  double totalMs = 0;
  double providerMs = 0;
  std::vector<double> gapMs;  // [k-1]: own time before request k
  double tailMs = 0;          // end of the last answer to the turn's end
  size_t body10 = 0;
  size_t bodyLast = 0;
  size_t connections = 0;     // TCP connections the client opened for the turn
  std::string systemPrompt;   // of the first request
  double cpuTotalMs = 0;      // process CPU over the turn
  std::vector<double> cpuMs;  // [k-1]: process CPU of round k (see CpuTrace)
  double appendMs = 0;        // the turn's messages appended again, timed apart (harness only)

  double OwnMs() const { return totalMs - providerMs; }
  // Median own time of the five rounds around round k (clipped to the turn).
  double AtRound(int k) const { return around(gapMs, k); }
  double CpuAtRound(int k) const { return around(cpuMs, k); }

 private:
  static double around(const std::vector<double>& v, int k) {
    int n = static_cast<int>(v.size());
    if (n == 0) return 0;
    int hi = std::min(n, std::max(k, 1) + 2);
    int lo = std::max(1, hi - 4);
    return median(std::vector<double>(v.begin() + lo - 1, v.begin() + hi));
  }
};

Sample measure(const fixtures::ProviderServer& server, Clock::time_point start,
               Clock::time_point end, int rounds, const CpuTrace& cpu) {
  server.WaitForAnswers(size_t(rounds), 5s);
  auto reqs = server.Requests();
  if (static_cast<int>(reqs.size()) != rounds) {
    die("expected " + std::to_string(rounds) + " requests, server saw " +
        std::to_string(reqs.size()));
  }
  Sample s;
  s.totalMs = ms(end - start);
  s.cpuTotalMs = cpu.Total();
  s.cpuMs = cpu.PerRound();
  if (static_cast<int>(s.cpuMs.size()) != rounds) die("missed an answer's message_end event");
  Clock::time_point prevEnd = start;
  for (const auto& r : reqs) {
    if (!r.answered) {
      die("the answer to request " + std::to_string(&r - reqs.data() + 1) + " on connection " +
          std::to_string(r.connection) + " was not completed");
    }
    s.providerMs += ms(*r.answered - r.arrived);
    // A request on a new connection is recorded by another server thread; never below zero.
    s.gapMs.push_back(std::max(0.0, ms(r.arrived - prevEnd)));
    prevEnd = *r.answered;
  }
  s.tailMs = std::max(0.0, ms(end - prevEnd));
  if (const char* dump = getenv("HARNESS_BENCH_GAPS")) {
    if (std::FILE* f = std::fopen(dump, "a")) {
      for (size_t i = 0; i < reqs.size(); i++) {
        std::fprintf(f, "%zu %.3f %.3f %d\n", i + 1, s.gapMs[i],
                     ms(*reqs[i].answered - reqs[i].arrived), reqs[i].connection);
      }
      std::fprintf(f, "--\n");
      std::fclose(f);
    }
  }
  s.body10 = reqs[std::min(rounds, 10) - 1].body.size();
  s.bodyLast = reqs.back().body.size();
  s.connections = server.Connections().size();
  auto first = base::ParseJson(reqs.front().body);
  if (first.ok()) {
    const auto& msgs = (*first)["messages"];
    if (msgs.is_array() && !msgs.empty() && msgs[0].value("role", "") == "system") {
      s.systemPrompt = msgs[0].value("content", "");
    }
  }
  return s;
}

config::Config benchConfig(const Scratch& dir, const fixtures::ProviderServer& server) {
  config::Config cfg = config::Default();
  cfg.DataDir = dir.Data();
  cfg.WorkspaceDir = dir.Workspace();
  cfg.LLM.Provider = "openai";
  cfg.LLM.Model = kModel;
  cfg.LLM.APIKey = kAPIKey;
  cfg.LLM.BaseURL = server.BaseURL() + "/v1";
  cfg.Agent.MaxTurns = 250;
  cfg.Agent.AutoApproveTools = true;
  return cfg;
}

Sample runHarness(int rounds) {
  Scratch dir;
  fixtures::ProviderServer server;
  script(server, rounds);
  auto cfg = benchConfig(dir, server);
  cfg.Agent.MaxTurns = std::max<int64_t>(cfg.Agent.MaxTurns, rounds + 10);

  auto opened = session::Store::Open(dir.Data());
  if (!opened.ok()) die("open store: " + opened.error().Message());
  std::shared_ptr<session::Store> store = std::move(*opened);

  std::atomic<int> failures{0};
  CpuTrace cpu;
  auto made = harness::Harness::New(
      store, dir.Workspace(),
      [&](const types::AgentEvent& ev) {
        cpu.Event(ev);
        if (ev.Type == "error") failures++;
      },
      cfg, harness::Overrides{loopbackClient(server)});
  if (!made.ok()) die("harness: " + made.error().Message());
  auto h = *made;
  h->SetAutoApproveTools(true);

  std::string turnError;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 300s);
  cpu.Start();
  Clock::time_point start = Clock::now();
  h->StartPrompt(ctx, "Read notes.txt until you are sure.", {},
                 [&](const base::Error& e) { turnError = e.Message(); });
  if (auto err = h->WaitIdle(ctx)) die("wait idle: " + err->Message());
  Clock::time_point end = Clock::now();
  cpu.Stop();
  cancel();
  if (!turnError.empty() || failures) die("turn failed: " + turnError);

  auto sessionID = h->ActiveSession().SessionID;
  auto stored = store->GetMessages(sessionID);
  if (!stored.ok()) die("load: " + stored.error().Message());
  // The prompt, a call and its result per tool round, the closing answer.
  if (static_cast<int>(stored->size()) != 2 * rounds) {
    die("stored " + std::to_string(stored->size()) + " messages, expected " +
        std::to_string(2 * rounds));
  }
  Sample s = measure(server, start, end, rounds, cpu);

  // What the store's share is: the same messages appended again to a new session in the same
  // database, one commit each as the turn does, timed apart from the turn.
  auto again = store->CreateSession("again");
  if (!again.ok()) die("create session: " + again.error().Message());
  std::string parent;
  Clock::time_point appendStart = Clock::now();
  for (auto m : *stored) {
    m.ID = base::NewUUID();
    auto id = store->AppendMessage(again->ID, parent, m);
    if (!id.ok()) die("append: " + id.error().Message());
    parent = *id;
  }
  s.appendMs = ms(Clock::now() - appendStart);
  return s;
}

Sample runLoop(int rounds, const std::string& systemPrompt) {
  Scratch dir;
  fixtures::ProviderServer server;
  script(server, rounds);
  auto cfg = benchConfig(dir, server);

  // The harness's tool set: the built-ins, the memory tools and the skill tools.
  auto env = env::ExecutionEnv::New(dir.Workspace());
  if (!env.ok()) die("env: " + env.error().Message());
  auto mem = memory::Store::Open((fs::path(dir.Data()) / "memory").string());
  if (!mem.ok()) die("memory: " + mem.error().Message());
  auto skillStore = skills::Store::Open(dir.Data());
  if (!skillStore.ok()) die("skills: " + skillStore.error().Message());
  (*env)->SetSkillsRoot((*skillStore)->Root());
  std::vector<std::shared_ptr<tools::Tool>> further;
  for (auto& t : tools::MemoryTools(*mem)) further.push_back(std::move(t));
  for (auto& t : tools::SkillTools(*skillStore, *env)) further.push_back(std::move(t));

  auto client = loopbackClient(server);
  CpuTrace cpu;
  agent::LoopConfig lc;
  lc.Client = client;
  lc.Model = client->ResolveModel(cfg.LLM.Provider, cfg.LLM.Model, cfg.LLM.BaseURL);
  lc.Tools = tools::NewRegistry(*env, further);
  lc.SystemPrompt = systemPrompt;
  lc.Thinking = cfg.Agent.ThinkingLevel;
  lc.MaxTurns = rounds + 10;
  lc.APIKey = cfg.LLM.APIKey;
  lc.BaseURL = cfg.LLM.BaseURL;
  lc.Temperature = cfg.LLM.Temperature;
  lc.OnEvent = [&](const types::AgentEvent& ev) { cpu.Event(ev); };

  types::Message user;
  user.ID = base::NewUUID();
  user.Role = types::kRoleUser;
  user.Content = "Read notes.txt until you are sure.";
  user.CreatedAt = base::Now();

  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 300s);
  cpu.Start();
  Clock::time_point start = Clock::now();
  auto result = agent::RunLoop(ctx, {user}, std::move(lc));
  Clock::time_point end = Clock::now();
  cpu.Stop();
  cancel();
  if (result.Err) die("loop: " + result.Err->Message());
  return measure(server, start, end, rounds, cpu);
}

void printRow(const char* name, const std::vector<double>& h, const std::vector<double>& l,
              const char* unit) {
  double hm = median(h), lm = median(l);
  std::printf("  %-26s %10.3f %10.3f   %10.3f %10.3f   %6.2fx  %s\n", name, best(h), hm, best(l),
              lm, lm > 0 ? hm / lm : 0, unit);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
  int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  if (rounds < 10 || runs < 1) die("usage: harness_bench [ROUNDS>=10] [RUNS>=1]");

  // The loop needs the harness's system prompt; a first harness turn also warms the caches.
  std::string systemPrompt = runHarness(rounds).systemPrompt;
  if (systemPrompt.empty()) die("the harness's first request had no system prompt");

  std::vector<Sample> hs, ls;
  for (int i = 0; i < runs; i++) {
    if (i % 2 == 0) {
      hs.push_back(runHarness(rounds));
      ls.push_back(runLoop(rounds, systemPrompt));
    } else {
      ls.push_back(runLoop(rounds, systemPrompt));
      hs.push_back(runHarness(rounds));
    }
    std::fprintf(stderr, "run %d: harness %.1f ms, loop %.1f ms\n", i + 1, hs.back().totalMs,
                 ls.back().totalMs);
  }

  auto col = [](const std::vector<Sample>& v, auto f) {
    std::vector<double> out;
    for (const auto& s : v) out.push_back(f(s));
    return out;
  };

  // Rounds 10, 50, 100, 150 and 200 of a 200-round turn, the same shares of another length.
  std::vector<int> marks = {10};
  for (int q = 1; q <= 4; q++) marks.push_back(std::max(11, rounds * q / 4));
  auto rows = [&](const char* what, double (Sample::*at)(int) const) {
    for (int k : marks) {
      std::string name = std::string(what) + " at round " + std::to_string(k);
      printRow(name.c_str(), col(hs, [&](const Sample& s) { return (s.*at)(k); }),
               col(ls, [&](const Sample& s) { return (s.*at)(k); }), "ms");
    }
    // The growth from the best and from the median figures of the two rounds.
    auto ratio = [&](const std::vector<Sample>& v, auto pick) {
      double r10 = pick(col(v, [&](const Sample& s) { return (s.*at)(10); }));
      double rN = pick(col(v, [&](const Sample& s) { return (s.*at)(rounds); }));
      return r10 > 0 ? rN / r10 : 0;
    };
    auto b = [](const std::vector<double>& v) { return best(v); };
    auto m = [](const std::vector<double>& v) { return median(v); };
    std::string name = std::string(what) + " round" + std::to_string(rounds) + "/round10";
    std::printf("  %-26s %10.2f %10.2f   %10.2f %10.2f\n", name.c_str(), ratio(hs, b), ratio(hs, m),
                ratio(ls, b), ratio(ls, m));
  };

  std::printf("harness_bench: %d rounds (%d with a read call), %d runs, provider on 127.0.0.1\n",
              rounds, rounds - 1, runs);
  std::printf("  %-26s %21s   %21s   %7s\n", "", "harness + store", "agent::RunLoop alone",
              "ratio");
  std::printf("  %-26s %10s %10s   %10s %10s   %7s\n", "", "best", "median", "best", "median",
              "median");
  printRow("total wall", col(hs, [](const Sample& s) { return s.totalMs; }),
           col(ls, [](const Sample& s) { return s.totalMs; }), "ms");
  printRow("provider streaming", col(hs, [](const Sample& s) { return s.providerMs; }),
           col(ls, [](const Sample& s) { return s.providerMs; }), "ms");
  printRow("own total", col(hs, [](const Sample& s) { return s.OwnMs(); }),
           col(ls, [](const Sample& s) { return s.OwnMs(); }), "ms");
  printRow("own per round", col(hs, [&](const Sample& s) { return s.OwnMs() / rounds; }),
           col(ls, [&](const Sample& s) { return s.OwnMs() / rounds; }), "ms");
  printRow("turn end after last", col(hs, [](const Sample& s) { return s.tailMs; }),
           col(ls, [](const Sample& s) { return s.tailMs; }), "ms");
  {
    auto a = col(hs, [&](const Sample& s) { return s.appendMs / rounds; });
    std::printf("  %-26s %10.3f %10.3f   %21s   %7s  ms (2 messages, 2 commits, timed apart)\n",
                "store appends per round", best(a), median(a), "", "");
  }
  printRow("connections opened", col(hs, [](const Sample& s) { return double(s.connections); }),
           col(ls, [](const Sample& s) { return double(s.connections); }), "");
  std::printf(
      "  own time of round k (wall, end of answer k-1 to request k; median of 5 rounds):\n");
  rows("own", &Sample::AtRound);
  std::printf("  process CPU (all threads, the in-process server's too):\n");
  printRow("cpu total", col(hs, [](const Sample& s) { return s.cpuTotalMs; }),
           col(ls, [](const Sample& s) { return s.cpuTotalMs; }), "ms");
  printRow("cpu per round", col(hs, [&](const Sample& s) { return s.cpuTotalMs / rounds; }),
           col(ls, [&](const Sample& s) { return s.cpuTotalMs / rounds; }), "ms");
  std::printf("  cpu of round k (end of answer k-1 to end of answer k; median of 5 rounds):\n");
  rows("cpu", &Sample::CpuAtRound);
  const Sample& h0 = hs.front();
  const Sample& l0 = ls.front();
  std::printf("  %-26s %10zu %10s   %10zu\n", "request body round 10", h0.body10, "", l0.body10);
  std::string last = "request body round " + std::to_string(rounds);
  std::printf("  %-26s %10zu %10s   %10zu              bytes (%.1fx round 10)\n", last.c_str(),
              h0.bodyLast, "", l0.bodyLast, double(h0.bodyLast) / double(h0.body10));
  return 0;
}
