// Where `tovi exec` sends a model request, as the product builds it: the settings file and the
// environment, the application, the harness, the request. Hosts outside the machine are only ever
// named to a recording proxy on 127.0.0.1, which refuses to forward anything.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "app/exec_process.h"
#include "base/json.h"
#include "fixtures/provider_server.h"
#include "fixtures/recording_proxy.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using apptest::ExecProcess;
using apptest::ExecRun;

const char* kOpenAIAnswer =
    "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"routed\"},\"finish_reason\":"
    "\"stop\"}]}\n\ndata: [DONE]\n\n";

class RoutingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("tovi-routing-" + std::to_string(getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // A fresh data directory (with a settings file when yaml is not empty) and the environment of
  // one run: proxies pointing at the recorder, plus extra.
  std::vector<std::string> Prepare(const std::string& name, const std::string& yaml,
                                   const std::vector<std::string>& extra) {
    fs::path dir = root_ / name;
    fs::create_directories(dir / "data");
    fs::create_directories(dir / "ws");
    if (!yaml.empty()) std::ofstream(dir / "data" / "config.yaml") << yaml;
    std::vector<std::string> env = {"PATH=/usr/bin:/bin",
                                    "HOME=" + (dir / "home").string(),
                                    "TVK_DATA_DIR=" + (dir / "data").string(),
                                    "XDG_STATE_HOME=" + (dir / "state").string(),
                                    "HTTPS_PROXY=" + proxy_.URL(),
                                    "HTTP_PROXY=" + proxy_.URL(),
                                    "TVK_LLM_API_KEY=sk-routing-test"};
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }
  std::vector<std::string> Args(const std::string& name) {
    return {"--workspace", (root_ / name / "ws").string(), "hello"};
  }

  fixtures::RecordingProxy proxy_;
  fs::path root_;
};

struct Route {
  std::string name;
  std::string yaml;              // the settings file (empty: none, the first start writes it)
  std::vector<std::string> env;  // further variables
  std::string method;            // what the proxy saw
  std::string target;
};

// Every provider of the catalogue, left at its own address: the request goes to that address, not
// to the OpenAI default that the settings file carries in llm.base_url.
TEST_F(RoutingTest, EachProviderReachesItsOwnAddress) {
  std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: " +
                      std::to_string(std::strlen(kOpenAIAnswer)) +
                      "\r\nConnection: close\r\n\r\n" + kOpenAIAnswer;
  proxy_.SetReply(reply);
  auto file = [](const std::string& provider, const std::string& model,
                 const std::string& more = "") {
    return "llm:\n  provider: " + provider + "\n  model: " + model + "\n" + more;
  };
  std::vector<Route> routes = {
      {"openai", file("openai", "gpt-4o-mini"), {}, "CONNECT", "api.openai.com:443"},
      {"anthropic", file("anthropic", "claude-sonnet-4-20250514"), {}, "CONNECT",
       "api.anthropic.com:443"},
      {"deepseek", "", {"TVK_LLM_PROVIDER=deepseek"}, "CONNECT", "api.deepseek.com:443"},
      {"openrouter", file("openrouter", "openai/gpt-4o-mini"), {}, "CONNECT", "openrouter.ai:443"},
      {"kimi", "", {"TVK_LLM_PROVIDER=kimi", "TVK_LLM_MODEL=kimi-k2.5"}, "CONNECT",
       "api.moonshot.cn:443"},
      {"qwen", file("qwen", "qwen-plus"), {}, "CONNECT", "dashscope-intl.aliyuncs.com:443"},
      {"groq", "", {"TVK_LLM_PROVIDER=groq"}, "CONNECT", "api.groq.com:443"},
      {"xai", file("xai", "grok-2-latest"), {}, "CONNECT", "api.x.ai:443"},
      {"mistral", file("mistral", "some-new-model"), {}, "CONNECT", "api.mistral.ai:443"},
      // A provider's own base-URL variable beats the catalogue's address for its models; plain
      // http shows the whole URL the request was sent to.
      {"ollama-env", "",
       {"TVK_LLM_PROVIDER=ollama", "TVK_LLM_MODEL=llama3.2",
        "OLLAMA_BASE_URL=http://ollama.lan.test:11434/v1"},
       "POST", "http://ollama.lan.test:11434/v1/chat/completions"},
      {"openai-env", "", {"OPENAI_BASE_URL=http://mirror.lan.test/v1"}, "POST",
       "http://mirror.lan.test/v1/chat/completions"},
      {"anthropic-env", file("anthropic", "claude-sonnet-4-20250514"),
       {"ANTHROPIC_BASE_URL=http://claude.lan.test/"}, "POST", "http://claude.lan.test/v1/messages"},
      // An address in the settings file wins over the variable.
      {"custom-file", file("custom", "my-model", "  base_url: http://gateway.lan.test:8000/v1\n"),
       {"OPENAI_BASE_URL=http://mirror.lan.test/v1"}, "POST",
       "http://gateway.lan.test:8000/v1/chat/completions"},
  };
  // All at once: a refused CONNECT is retried with back-off, which one run at a time would add up.
  std::vector<std::unique_ptr<ExecProcess>> runs;
  for (const auto& r : routes) {
    runs.push_back(std::make_unique<ExecProcess>(Args(r.name), Prepare(r.name, r.yaml, r.env)));
  }
  std::vector<ExecRun> results;
  for (auto& p : runs) results.push_back(p->Wait());

  auto seen = proxy_.Requests();
  for (size_t i = 0; i < routes.size(); ++i) {
    const auto& r = routes[i];
    SCOPED_TRACE(r.name);
    int hits = 0;
    for (const auto& s : seen) {
      if (s.method == r.method && s.target == r.target) ++hits;
    }
    EXPECT_GE(hits, 1) << results[i].out << results[i].err;
    // The key never shows in what the program prints.
    EXPECT_EQ(results[i].out.find("sk-routing-test"), std::string::npos);
    if (r.method == "POST" && r.name != "anthropic-env") {
      EXPECT_EQ(results[i].status, 0) << results[i].err;
    }
  }
  // Only the openai run goes there (at most three attempts).
  int toOpenAI = 0;
  for (const auto& s : seen) toOpenAI += s.target.find("api.openai.com") != std::string::npos;
  EXPECT_LE(toOpenAI, 3);
}

// Ollama's default address is a loopback one: reached directly, never through the proxy.
TEST_F(RoutingTest, OllamaDefaultIsReachedDirectly) {
  fixtures::ProviderServer local(11434);
  local.Enqueue(fixtures::Response::Stream({{kOpenAIAnswer}}));
  ExecProcess p(Args("ollama"),
                Prepare("ollama", "llm:\n  provider: ollama\n  model: llama3.2\n", {}));
  auto r = p.Wait();
  EXPECT_EQ(r.status, 0) << r.err << r.out;
  auto reqs = local.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/v1/chat/completions");
  EXPECT_TRUE(proxy_.Requests().empty());
}

// The runtime block tells the model about the shell that will run its commands: with a system.os
// this machine does not run, that is still bash on Linux, not PowerShell.
TEST_F(RoutingTest, RuntimeBlockNamesTheShellThatRuns) {
  fixtures::ProviderServer server;
  for (const char* os : {"ubuntu", "windows", "macos", "linux"}) {
    SCOPED_TRACE(os);
    server.Enqueue(fixtures::Response::Stream({{kOpenAIAnswer}}));
    std::string name = std::string("os-") + os;
    ExecProcess p(Args(name), Prepare(name, std::string("system:\n  os: ") + os + "\n",
                                      {"TVK_LLM_BASE_URL=" + server.BaseURL() + "/v1"}));
    auto r = p.Wait();
    ASSERT_EQ(r.status, 0) << r.err;
    auto reqs = server.Requests();
    ASSERT_FALSE(reqs.empty());
    auto body = base::ParseJson(reqs.back().body);
    ASSERT_TRUE(body.ok());
    std::string system = (*body)["messages"][0]["content"];
    EXPECT_NE(system.find("\t- OS: Linux\n\t- Shell: bash\n"), std::string::npos) << system;
    EXPECT_EQ(system.find("PowerShell"), std::string::npos);
  }
}

}  // namespace
