/*
 * Checks that NewRegistry lists the built-in tools in a fixed order and appends further tools
 * after them, with a further tool that shares a built-in's name taking the built-in's place.
 * NamedTool's result carries its own name, so the test can tell which read ran.
 */
#include "tools/tool_set.h"

#include <gtest/gtest.h>

#include "fixtures/temp_tree.h"

namespace tools {
namespace {

class NamedTool : public Tool {
 public:
  explicit NamedTool(std::string name) : name_(std::move(name)) {}
  types::ToolDefinition Definition() const override { return {name_, "further", {}}; }
  base::Result<std::string> Execute(const base::Context&, const std::string&) override {
    return "further " + name_;
  }

 private:
  std::string name_;
};

std::vector<std::string> names(const Registry& r) {
  std::vector<std::string> out;
  for (const auto& d : r.Definitions()) out.push_back(d.Name);
  return out;
}

TEST(NewRegistry, BuiltInsThenFurtherTools) {
  fixtures::TempTree t;
  t.Mkdir("ws");
  auto env = *env::ExecutionEnv::New(t / "ws");
  EXPECT_EQ(names(*NewRegistry(env)),
            (std::vector<std::string>{"read", "write", "edit", "bash", "glob", "grep", "web_fetch",
                                      "web_search"}));

  // read among the further tools follows the registry's duplicate rule: first place, last
  // implementation; remember and recall keep the order given.
  auto reg = NewRegistry(
      env, {std::make_shared<NamedTool>("remember"), std::make_shared<NamedTool>("read"),
            std::make_shared<NamedTool>("recall")});
  EXPECT_EQ(names(*reg),
            (std::vector<std::string>{"read", "write", "edit", "bash", "glob", "grep", "web_fetch",
                                      "web_search", "remember", "recall"}));
  // The further read replaced the built-in one and kept its place.
  EXPECT_EQ(*reg->Execute(base::Context::Background(), "read", "{}"), "further read");
}

}  // namespace
}  // namespace tools
