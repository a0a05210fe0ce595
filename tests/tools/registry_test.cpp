/*
 * Tests Registry's lookup, execution and subsetting with FakeTool, a Tool whose description,
 * failure and thrown exception are public fields set per test, and which records its call count,
 * last arguments and whether its context was done. The shared Fixture registers two tools named
 * read, a null entry and ls, which shapes most expectations: the null is skipped, the first read
 * keeps first place, and the later read is the one that runs. errorOf folds a Result into one
 * comparable string.
 */
#include "tools/registry.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "base/text.h"

namespace tools {
namespace {

// A tool whose description and outcome the test controls; it reports what it was called with.
class FakeTool : public Tool {
 public:
  FakeTool(std::string name, std::string result)
      : name_(std::move(name)), result_(std::move(result)) {}

  // Parameters are an empty JsonValue; these tests only read names and descriptions.
  types::ToolDefinition Definition() const override {
    return {name_, description, base::JsonValue()};
  }
  // Recording happens first, so calls and lastArgs change even when the call then throws or fails;
  // throwText is checked before fail.
  base::Result<std::string> Execute(const base::Context& ctx, const std::string& args) override {
    calls++;
    lastArgs = args;
    sawCancelled = ctx.Done();
    if (throwText) throw std::runtime_error(*throwText);
    if (fail) return *fail;
    return result_;
  }

  // Public and read on every Definition call, so a test can change it after registration.
  std::string description = "a fake tool";
  std::optional<std::string> throwText;
  std::optional<base::Error> fail;
  int calls = 0;
  std::string lastArgs;
  bool sawCancelled = false;

 private:
  std::string name_, result_;
};

std::vector<std::string> namesOf(const std::vector<types::ToolDefinition>& defs) {
  std::vector<std::string> names;
  for (const auto& d : defs) names.push_back(d.Name);
  return names;
}

std::string errorOf(const base::Result<std::string>& r) {
  // Success is prefixed "ok: " so a result can't be mistaken for an error message in a comparison.
  return r.ok() ? "ok: " + *r : r.error().Message();
}

struct Fixture {
  std::shared_ptr<FakeTool> readA = std::make_shared<FakeTool>("read", "read A");
  std::shared_ptr<FakeTool> grep = std::make_shared<FakeTool>("grep", "grep result");
  std::shared_ptr<FakeTool> ls = std::make_shared<FakeTool>("ls", "ls result");
  std::shared_ptr<FakeTool> readB = std::make_shared<FakeTool>("read", "read B");
  // Two entries share the name read and one is null; the registry must cope with both.
  Registry reg{{readA, grep, nullptr, ls, readB}};
};

TEST(Registry, DuplicateNameKeepsFirstPlaceAndLastImplementation) {
  Fixture f;
  // The null entry is dropped and names keep first-seen order.
  EXPECT_EQ(f.reg.ActiveNames(), (std::vector<std::string>{"read", "grep", "ls"}));
  EXPECT_EQ(namesOf(f.reg.Definitions()), (std::vector<std::string>{"read", "grep", "ls"}));
  EXPECT_EQ(errorOf(f.reg.Execute(base::Context::Background(), "read", "{}")), "ok: read B");
  // readA is never called because readB replaced it.
  EXPECT_EQ(f.readA->calls, 0);
}

TEST(Registry, ExecuteOutcomes) {
  Fixture f;
  auto sentinel = base::Error::Sentinel("no such file");
  f.grep->fail = sentinel;
  // ls throws; the registry catches it and returns an error naming the tool and the exception
  // text.
  f.ls->throwText = "vector::at";
  struct Case {
    std::string name, want;
  };
  // Lookup is exact: no case folding or trimming of the name, and an empty name is just another
  // unknown name.
  const std::vector<Case> cases{
      {"read", "ok: read B"},           {"Read", "unknown tool: Read"},
      {"read ", "unknown tool: read "}, {"", "unknown tool: "},
      {"grep", "no such file"},         {"ls", "tool ls failed unexpectedly: vector::at"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errorOf(f.reg.Execute(base::Context::Background(), c.name, "{}")), c.want) << c.name;
  }
  // The tool's own error comes back as it was, not wrapped.
  auto r = f.reg.Execute(base::Context::Background(), "grep", "{}");
  ASSERT_FALSE(r.ok());
  // Compared with == against the sentinel, which shows the error's identity is kept, not only its
  // message.
  EXPECT_TRUE(r.error() == sentinel);
}

TEST(Registry, ExecutePassesContextAndArgumentsThrough) {
  Fixture f;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_TRUE(f.reg.Execute(ctx, "read", R"({"path":"a b"})").ok());
  EXPECT_EQ(f.readB->lastArgs, R"({"path":"a b"})");
  // The caller's context is passed as it is, so the tool sees a cancellation made before the call;
  // the registry still runs the tool and the call succeeds.
  EXPECT_TRUE(f.readB->sawCancelled);
}

TEST(Registry, DefinitionsAreRecomputedOnEveryCall) {
  Fixture f;
  EXPECT_EQ(f.reg.Definitions()[2].Description, "a fake tool");
  f.ls->description = "Run a command in PowerShell.";
  // Definitions asks each tool afresh, so no cached copy hides the change.
  EXPECT_EQ(f.reg.Definitions()[2].Description, "Run a command in PowerShell.");
}

TEST(Registry, Subset) {
  Fixture f;
  struct Case {
    std::vector<std::string> names;
    std::vector<std::string> wantActive;
    std::string wantError;
  };
  // Subset keeps request order, drops duplicates and ignores unknown names as long as one name
  // matches; it fails only when none match, listing the requested names space-joined in brackets,
  // or when the list is empty.
  const std::vector<Case> cases{
      {{"grep", "read", "grep", "nope"}, {"grep", "read"}, ""},
      {{"ls"}, {"ls"}, ""},
      {{"nope"}, {}, "none of the requested tools are available: [nope]"},
      {{"alpha", "beta"}, {}, "none of the requested tools are available: [alpha beta]"},
      {{"Read", " grep", "gr*"}, {}, "none of the requested tools are available: [Read  grep gr*]"},
      {{}, {}, "empty tool whitelist"},
  };
  for (const auto& c : cases) {
    auto sub = f.reg.Subset(c.names);
    std::string label = "[" + base::Join(c.names, " ") + "]";
    if (!c.wantError.empty()) {
      ASSERT_FALSE(sub.ok()) << label;
      EXPECT_EQ(sub.error().Message(), c.wantError) << label;
      continue;
    }
    ASSERT_TRUE(sub.ok()) << label << ": " << sub.error().Message();
    EXPECT_EQ((*sub)->ActiveNames(), c.wantActive) << label;
    EXPECT_EQ(namesOf((*sub)->Definitions()), c.wantActive) << label;
  }
}

TEST(Registry, SubsetSharesToolsAndRefusesTheRest) {
  Fixture f;
  auto sub = f.reg.Subset({"grep", "read"});
  ASSERT_TRUE(sub.ok());
  EXPECT_EQ(errorOf((*sub)->Execute(base::Context::Background(), "write", "{}")),
            "unknown tool: write");
  EXPECT_EQ(errorOf((*sub)->Execute(base::Context::Background(), "ls", "{}")), "unknown tool: ls");
  EXPECT_EQ(errorOf((*sub)->Execute(base::Context::Background(), "read", "{}")), "ok: read B");
  // The subset runs the same readB object as the parent, so the shared tool's call count rises.
  EXPECT_EQ(f.readB->calls, 1);
  // The parent is untouched.
  EXPECT_EQ(f.reg.ActiveNames().size(), 3u);
}

}  // namespace
}  // namespace tools
