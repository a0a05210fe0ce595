/*
 * Exercises Bridge, which maps operation names to C++ handlers, reads JSON argument text into
 * typed parameters, writes results back as JSON text, and queues events for a receiver. One shared
 * table, built once, serves the call cases. The other tests each build their own Bridge to check
 * name listing, rebinding, raw handlers, event order, a Publish that does not block, and calls
 * racing with new registrations.
 */
#include "shell/bridge.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/json.h"

namespace shell {
namespace {

// Built on first use under std::call_once so every test sees the same handlers. These cover
// no-argument, void, Status, integer, double, string, JsonValue, Result and JsonText handlers, and
// one that throws.
Bridge& tableUnderTest() {
  static Bridge b;
  static std::once_flag once;
  std::call_once(once, [] {
    b.Op("GetVersion", [] { return std::string("1.8.1"); });
    b.Op("Nothing", [] {});
    b.Op("Status", [](bool fail) -> base::Status {
      if (fail) return base::Error("harness not initialized");
      return std::nullopt;
    });
    // The first parameter is an int, so a value that fits int64_t but not int is refused, as the
    // 3000000000 case checks.
    b.Op("Add", [](int a, int64_t c) { return static_cast<int64_t>(a) + c; });
    b.Op("Half", [](double d) { return d / 2; });
    b.Op("Rename", [](const std::string& id, std::string title) { return id + "=" + title; });
    b.Op("Count", [](base::JsonValue list) -> base::Result<int> {
      if (!list->is_array()) return base::Error("want a list");
      return static_cast<int>(list->size());
    });
    // JsonText comes back exactly as written, keys in their given order, not re-serialised.
    b.Op("Record", []() -> base::Result<JsonText> { return JsonText{R"({"b":1,"a":[true]})"}; });
    // Returns text that is not complete JSON, so the bridge's own result check is what turns it
    // into an error.
    b.Op("NotJson", [] { return JsonText{"{\"a\":"}; });
    b.Op("Throws", []() -> base::Status { throw std::runtime_error("kaput"); });
    b.Op("Flag", [](bool on) { return on; });
  });
  return b;
}

TEST(Bridge, CallsReadArgumentsAndWriteResults) {
  struct Case {
    std::string op, args, want, wantErr;
  };
  // Each case gives the operation, the argument text, and either the exact JSON result or the
  // exact error message. An empty, null or [] argument text all mean no arguments.
  for (const auto& c : std::vector<Case>{
           {"GetVersion", "[]", "\"1.8.1\"", ""},
           {"GetVersion", "", "\"1.8.1\"", ""},
           {"GetVersion", "null", "\"1.8.1\"", ""},
           {"Nothing", "[]", "null", ""},
           {"Status", "[false]", "null", ""},
           // A handler's own error text reaches the page unchanged.
           {"Status", "[true]", "", "harness not initialized"},
           {"Add", "[2, 40]", "42", ""},
           // Browsers send integers as doubles.
           {"Add", "[2.0, 1e3]", "1002", ""},
           {"Add", "[2.5, 1]", "", "Add: argument 1: want an integer, got number"},
           {"Add", "[3000000000, 1]", "", "Add: argument 1: out of range"},
           {"Half", "[3]", "1.5", ""},
           {"Rename", R"(["s1", "新标题"])", "\"s1=新标题\"", ""},
           // null reads as the empty value, as a missing field would.
           {"Rename", R"(["s1", null])", "\"s1=\"", ""},
           {"Rename", R"(["s1", 7])", "", "Rename: argument 2: want a string, got number"},
           {"Flag", "[1]", "", "Flag: argument 1: want a boolean, got number"},
           {"Count", R"([[1, {"x": 2}, "y"]])", "3", ""},
           {"Count", R"([{}])", "", "want a list"},
           {"Record", "[]", R"({"b":1,"a":[true]})", ""},
           {"GetVersion", "[1]", "", "GetVersion: want 0 arguments, got 1"},
           {"Rename", R"(["only one"])", "", "Rename: want 2 arguments, got 1"},
           {"Add", R"({"a": 1})", "", "Add: arguments must be a list"},
           {"Missing", "[]", "", "unknown operation \"Missing\""},
           {"NotJson", "[]", "", "NotJson: internal error: the result is not valid JSON"},
           {"Throws", "[]", "", "Throws: internal error: kaput"},
       }) {
    auto r = tableUnderTest().CallText(c.op, c.args);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(r.ok()) << c.op << " " << c.args << ": " << r.error().Message();
      EXPECT_EQ(*r, c.want) << c.op << " " << c.args;
    } else {
      ASSERT_FALSE(r.ok()) << c.op << " " << c.args << " gave " << *r;
      EXPECT_EQ(r.error().Message(), c.wantErr) << c.op << " " << c.args;
    }
  }
}

TEST(Bridge, InvalidArgumentTextIsAnError) {
  auto r = tableUnderTest().CallText("Add", "[1,");
  ASSERT_FALSE(r.ok());
  // Only the prefix "Add: arguments: " is pinned; the text after it is not fixed by this test.
  EXPECT_EQ(r.error().Message().rfind("Add: arguments: ", 0), 0u) << r.error().Message();
}

TEST(Bridge, RawHandlersAreCheckedToAnswerJson) {
  Bridge b;
  // A raw handler gets the parsed argument list and returns JSON text itself. The declared count
  // of 1 is still enforced, and its output is checked as JSON like that of a typed handler.
  b.BindRaw("Raw", 1, [](const nlohmann::json& args) -> base::Result<std::string> {
    std::string mode = args[0].get<std::string>();
    if (mode == "fail") return base::Error("no");
    if (mode == "broken") return std::string("[1,");
    return std::string("[1]");
  });
  EXPECT_EQ(*b.CallText("Raw", R"(["ok"])"), "[1]");
  EXPECT_EQ(b.CallText("Raw", R"(["fail"])").error().Message(), "no");
  EXPECT_EQ(b.CallText("Raw", R"(["broken"])").error().Message(),
            "Raw: internal error: the result is not valid JSON");
  EXPECT_EQ(b.CallText("Raw", R"([])").error().Message(), "Raw: want 1 argument, got 0");
}

// Names comes back sorted, not in registration order. Registering B a second time replaces the
// first handler rather than adding a duplicate, and Has matches names case-sensitively.
TEST(Bridge, NamesAreSortedAndRebindingReplaces) {
  Bridge b;
  b.Op("B", [] { return 1; });
  b.Op("A", [] { return 1; });
  b.Op("B", [] { return 2; });
  EXPECT_EQ(b.Names(), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(*b.CallText("B", "[]"), "2");
  EXPECT_TRUE(b.Has("A"));
  EXPECT_FALSE(b.Has("a"));
}

TEST(Bridge, EventsKeepTheirOrder) {
  Bridge b;
  std::mutex mu;
  std::vector<std::string> got;
  // Published while no receiver is set, so it must not be delivered once one is set later.
  b.Publish("lost", "1");  // nobody listens yet
  b.Flush();
  b.SetEventReceiver([&](const std::string& name, const std::string& data) {
    std::lock_guard lk(mu);
    got.push_back(name + " " + data);
  });
  std::vector<std::string> want;
  for (int i = 0; i < 200; i++) {
    b.Publish("agent:text_delta", "{\"i\":" + std::to_string(i) + "}");
    want.push_back("agent:text_delta {\"i\":" + std::to_string(i) + "}");
    if (i == 100) {
      b.Publish("sessions:cleared", "");
      // An empty data string is delivered as null.
      want.push_back("sessions:cleared null");
    }
  }
  b.Flush();
  std::lock_guard lk(mu);
  EXPECT_EQ(got, want);
}

TEST(Bridge, PublishNeverWaitsForTheReceiver) {
  Bridge b;
  std::atomic<bool> release{false};
  std::atomic<int> delivered{0};
  b.SetEventReceiver([&](const std::string&, const std::string&) {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    delivered++;
  });
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 1000; i++) b.Publish("e", "1");
  // The two-second bound holds only if Publish returns without the stuck receiver having run.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  release = true;
  // After Flush returns, all 1000 queued events must have reached the receiver.
  b.Flush();
  EXPECT_EQ(delivered, 1000);
}

TEST(Bridge, ConcurrentCallsAndRebinding) {
  Bridge b;
  b.Op("Add", [](int a, int c) { return a + c; });
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; i++) {
        auto r = b.CallText("Add", "[" + std::to_string(t) + "," + std::to_string(i) + "]");
        if (!r.ok() || *r != std::to_string(t + i)) wrong++;
      }
    });
  }
  // Registering new names while four threads call Add must not disturb those calls; each of the
  // 2000 results is compared with t + i.
  for (int i = 0; i < 100; i++) b.Op("Other" + std::to_string(i), [] {});
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace shell
