#include "app/exec_command.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <thread>

#include "agent/loop.h"
#include "shell/event_sink.h"
#include "app/images.h"
#include "app/tool_set.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/text.h"
#include "config/config.h"
#include "toviai/providers.h"

namespace app {

namespace {

struct ExecOptions {
  std::string workspace;
  std::string session;
  enum class Approval { Ask, Approve, Deny } approval = Approval::Ask;
  std::vector<std::string> images;
  std::string prompt;
};

const char* kUsage =
    "usage: tovi exec [--workspace DIR] [--session ID] [--approve | --deny] [--image FILE]... "
    "[PROMPT]\n";

bool parseArgs(const std::vector<std::string>& args, ExecOptions& o, std::string& err) {
  std::vector<std::string> words;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    auto value = [&](std::string& into) {
      if (i + 1 >= args.size()) {
        err = a + " needs a value";
        return false;
      }
      into = args[++i];
      return true;
    };
    if (a == "--workspace") {
      if (!value(o.workspace)) return false;
    } else if (a == "--session") {
      if (!value(o.session)) return false;
    } else if (a == "--image") {
      std::string f;
      if (!value(f)) return false;
      o.images.push_back(f);
    } else if (a == "--approve" || a == "--deny") {
      auto want = a == "--approve" ? ExecOptions::Approval::Approve : ExecOptions::Approval::Deny;
      if (o.approval != ExecOptions::Approval::Ask && o.approval != want) {
        err = "--approve and --deny exclude each other";
        return false;
      }
      o.approval = want;
    } else if (a == "--") {
      words.insert(words.end(), args.begin() + static_cast<long>(i) + 1, args.end());
      break;
    } else if (a.size() > 1 && a[0] == '-') {
      err = "unknown option " + a;
      return false;
    } else {
      words.push_back(a);
    }
  }
  o.prompt = base::Join(words, " ");
  return true;
}

// Asks on the controlling terminal; anything but yes denies.
bool askOnTerminal(const std::string& name, const std::string& args) {
  if (!isatty(STDIN_FILENO)) return false;
  std::fprintf(stderr, "\nallow %s %s ? [y/N] ", name.c_str(), base::CutRunes(args, 400).c_str());
  std::fflush(stderr);
  std::string line;
  if (!std::getline(std::cin, line)) return false;
  line = base::ToLowerASCII(base::TrimSpace(line));
  return line == "y" || line == "yes";
}

std::string eventLine(const std::string& name, const std::string& data) {
  return "{\"name\":" + base::Dump(base::Json(name)) + ",\"data\":" + data + "}";
}

}  // namespace

int RunExec(const std::vector<std::string>& args) {
  ExecOptions opts;
  std::string usageErr;
  if (!parseArgs(args, opts, usageErr)) {
    std::cerr << "tovi exec: " << usageErr << "\n" << kUsage;
    return 2;
  }
  if (!opts.session.empty()) {
    std::cerr << "tovi exec: --session: this build keeps no sessions yet\n";
    return 2;
  }
  std::vector<types::ImageAttachment> images;
  for (const auto& f : opts.images) {
    auto img = LoadImageFile(f);
    if (!img.ok()) {
      std::cerr << "tovi exec: " << img.error().Message() << "\n";
      return 2;
    }
    images.push_back(*img);
  }
  if (auto err = validatePromptImages(images)) {
    std::cerr << "tovi exec: " << err->Message() << "\n";
    return 2;
  }
  // Settings as the window reads them: the file in the data directory plus TVK_ overrides.
  auto loaded = config::Load();
  if (loaded.Err) {
    std::cerr << "tovi exec: " << loaded.Err->Message() << "\n";
    return 2;
  }
  if (!loaded.Cfg.SecretError.empty()) {
    std::cerr << "tovi exec: stored api key could not be decrypted: " << loaded.Cfg.SecretError
              << "\n";
  }
  std::string workspace = opts.workspace;
  std::error_code ec;
  if (workspace.empty()) {
    workspace = loaded.Cfg.Workspace();
    std::filesystem::create_directories(workspace, ec);
  }
  if (!std::filesystem::is_directory(workspace, ec)) {
    std::cerr << "tovi exec: workspace " << base::Quote(workspace) << " is not a folder\n";
    return 2;
  }

  // Ctrl-C aborts the turn; a second one ends the process. Blocked before any thread starts so
  // that only the signal thread ever sees them.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread([sigs, cancel = cancel]() mutable {
    int sig = 0;
    if (sigwait(&sigs, &sig) != 0) return;
    cancel();
    if (sigwait(&sigs, &sig) == 0) _exit(130);
  }).detach();

  std::atomic<bool> sawError{false};
  shell::EventSink sink([](const std::string& name, const std::string& data) {
    std::string line = eventLine(name, data);
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  });
  auto publish = [&](const types::AgentEvent& ev) {
    if (ev.Type == "error") sawError = true;
    sink.Publish("agent:" + ev.Type, types::ToJSONText(ev));
  };

  const config::ModelSettings settings = config::ActiveModelSettings(loaded.Cfg);
  auto client = toviai::ClientFromLLM(settings.Profiles);
  auto model = client->ResolveModel(settings.Provider, settings.Model, settings.BaseURL);

  agent::LoopConfig cfg;
  cfg.Client = client;
  cfg.Model = model;
  cfg.APIKey = settings.APIKey;
  cfg.BaseURL = settings.BaseURL;
  cfg.Temperature = settings.Temperature;
  cfg.Thinking = settings.ThinkingLevel;
  cfg.MaxTurns = static_cast<int>(settings.MaxTurns);
  cfg.Tools = BuildToolRegistry(workspace);
  cfg.OnEvent = publish;
  cfg.ApproveTool = [&](const base::Context& c, const std::string& id, const std::string& name,
                        const std::string& argText) -> base::Status {
    if (name != "bash" && name != "act_ui") return std::nullopt;
    if (settings.AutoApproveTools) return std::nullopt;
    types::AgentEvent ev;
    ev.Type = "tool_approval";
    ev.Payload = types::ToolApprovalPayload{id, name, argText};
    publish(ev);
    sink.Flush();
    bool allowed = opts.approval == ExecOptions::Approval::Approve ||
                   (opts.approval == ExecOptions::Approval::Ask && askOnTerminal(name, argText));
    if (auto err = c.Err()) return err;
    if (!allowed) return base::Error("user denied " + name);
    return std::nullopt;
  };

  int status = 0;
  if (!base::IsBlank(opts.prompt) || !images.empty()) {
    types::Message user;
    user.ID = base::NewUUID();
    user.Role = types::kRoleUser;
    user.Content = opts.prompt;
    user.Images = images;
    user.CreatedAt = base::Now();
    types::AgentEvent userEv;
    userEv.Type = "message_end";
    userEv.Payload = types::MessageEndPayload{user};
    publish(userEv);

    auto result = agent::RunLoop(ctx, {user}, cfg);
    if (result.Err && !base::Is(*result.Err, base::Canceled())) {
      types::AgentEvent errEv;
      errEv.Type = "error";
      errEv.Payload = types::ErrorPayload{"turn", result.Err->Message()};
      publish(errEv);
    }
    types::AgentEvent end;
    end.Type = "turn_end";
    end.Payload = types::TurnEndPayload{""};
    publish(end);
  }
  sink.Flush();
  if (sawError) status = 1;
  return status;
}

}  // namespace app
