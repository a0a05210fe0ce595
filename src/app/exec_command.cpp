#include "app/exec_command.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>

#include "app/app.h"
#include "app/images.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/text.h"
#include "config/config.h"
#include "harness/harness.h"
#include "shell/event_sink.h"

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

// Libraries start threads of their own before main runs, so a blocked signal mask cannot route
// the signals to one thread; a handler on whichever thread gets them writes to a pipe instead.
int gInterruptPipe[2] = {-1, -1};

// Why a run was cut short, as the byte sent through the pipe; each ends the process with the
// status a shell gives a program killed by that signal (128 + its number), but only once the turn
// has been ended and stored.
enum : char { kByInterrupt = 'I', kByTerminate = 'T', kByClosedOutput = 'P' };

int statusFor(char reason) {
  switch (reason) {
    case kByInterrupt:
      return 128 + SIGINT;
    case kByTerminate:
      return 128 + SIGTERM;
    case kByClosedOutput:
      return 128 + SIGPIPE;
    default:
      return 1;
  }
}

void onInterrupt(int sig) {
  int saved = errno;
  char c = sig == SIGTERM ? kByTerminate : kByInterrupt;
  (void)!write(gInterruptPipe[1], &c, 1);
  errno = saved;
}

// The read end that gets one byte per SIGINT or SIGTERM (and per closed output), or -1. SIGPIPE
// is ignored: a reader that went away shows as a failed write, which ends the run properly
// instead of killing the process mid-turn.
int watchInterrupts() {
  signal(SIGPIPE, SIG_IGN);
  if (pipe2(gInterruptPipe, O_CLOEXEC) != 0) return -1;
  struct sigaction sa {};
  sa.sa_handler = onInterrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  return gInterruptPipe[0];
}

// Reports a reader of the output that went away, once.
void outputClosed() {
  static std::atomic<bool> told{false};
  if (told.exchange(true)) return;
  char c = kByClosedOutput;
  (void)!write(gInterruptPipe[1], &c, 1);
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
  std::error_code ec;
  if (!opts.workspace.empty() && !std::filesystem::is_directory(opts.workspace, ec)) {
    std::cerr << "tovi exec: workspace " << base::Quote(opts.workspace) << " is not a folder\n";
    return 2;
  }

  // Shared with the detached threads (signals, terminal questions), which may outlive this call.
  struct Shared {
    shell::EventSink sink{[](const std::string& name, const std::string& data) {
      std::string line = eventLine(name, data);
      line.push_back('\n');
      bool written = std::fwrite(line.data(), 1, line.size(), stdout) == line.size();
      if (std::fflush(stdout) != 0 || !written) {
        if (errno == EPIPE) outputClosed();
        std::clearerr(stdout);
      }
    }};
    std::mutex mu;
    // The application while the run goes on. Its harness is asked for each time: a turn continued
    // by recovery asks for approvals while start-up is still running.
    App* app = nullptr;  // GUARDED_BY(mu)
    std::shared_ptr<harness::Harness> current() {
      std::lock_guard lk(mu);
      return app ? app->GetHarness() : nullptr;
    }
    void setApp(App* a) {
      std::lock_guard lk(mu);
      app = a;
    }
  };
  auto shared = std::make_shared<Shared>();
  auto& sink = shared->sink;
  std::atomic<bool> sawError{false};

  Options appOpts;
  appOpts.workDir = opts.workspace;
  appOpts.onAgentEvent = [&sawError, shared,
                          approval = opts.approval](const types::AgentEvent& ev) {
    if (ev.Type == "error") sawError = true;
    if (ev.Type != "tool_approval") return;
    const auto* p = std::get_if<types::ToolApprovalPayload>(&ev.Payload);
    if (!p) return;
    if (approval != ExecOptions::Approval::Ask) {
      // The harness waits for this answer only after the event is out; answering here is safe.
      if (auto h = shared->current()) {
        (void)h->ResolveToolApproval(p->ToolCallID, approval == ExecOptions::Approval::Approve);
      }
      return;
    }
    // The question waits for the event line to be printed first, and must not hold up the turn's
    // thread while the user thinks.
    std::thread([shared, id = p->ToolCallID, name = p->Name, argText = p->Arguments] {
      shared->sink.Flush();
      bool allowed = askOnTerminal(name, argText);
      if (auto h = shared->current()) (void)h->ResolveToolApproval(id, allowed);
    }).detach();
  };

  App application([&sink](std::string name,
                          std::string data) { sink.Publish(std::move(name), std::move(data)); },
                  std::move(appOpts));
  // The detached threads may outlive the application: they lose it before it goes, on every
  // way out of this call.
  shared->setApp(&application);
  struct ForgetApp {
    Shared& s;
    ~ForgetApp() { s.setApp(nullptr); }
  } forgetApp{*shared};

  // Ctrl-C (or SIGTERM, or the output's reader going away) aborts the turn; a second signal
  // ends the process at once.
  auto interrupted = std::make_shared<std::atomic<bool>>(false);
  auto reason = std::make_shared<std::atomic<char>>(0);
  if (int fd = watchInterrupts(); fd >= 0) {
    std::thread([fd, shared, interrupted, reason] {
      char c;
      if (read(fd, &c, 1) != 1) return;
      *reason = c;
      *interrupted = true;
      if (auto h = shared->current()) h->Abort();
      while (read(fd, &c, 1) == 1) {
        if (c != kByClosedOutput) _exit(statusFor(c));
      }
    }).detach();
  }

  // Start-up exactly as the window does it, recovery of a cut-off turn included.
  application.Startup(nullptr);
  if (std::string err = application.GetInitError(); !err.empty()) {
    sink.Flush();
    std::cerr << "tovi exec: " << err << "\n";
    return 2;
  }
  auto h = application.GetHarness();
  if (*interrupted) h->Abort();  // the signal came before there was a turn to abort

  auto background = base::Context::Background();
  int status = 0;
  // A continued turn runs before anything new.
  (void)h->WaitIdle(background);
  if (!opts.session.empty() && !*interrupted) {
    auto loaded = h->LoadSession(opts.session);
    if (!loaded.ok()) {
      sink.Flush();
      std::cerr << "tovi exec: " << loaded.error().Message() << "\n";
      status = 2;
    }
  }
  if (status == 0 && !*interrupted && (!base::IsBlank(opts.prompt) || !images.empty())) {
    // A prompt that fails before the model is asked (a skill that does not exist, a session
    // store that cannot be written) publishes nothing itself: say it here, as the turn would.
    auto onFailure = [shared, &sawError](const base::Error& err) {
      if (base::Is(err, base::Canceled())) return;
      if (harness::ErrorCode(err) == harness::kCodeTurn) return;  // the turn has said it
      sawError = true;
      types::AgentEvent ev;
      ev.Type = "error";
      std::string code = harness::ErrorCode(err);
      ev.Payload = types::ErrorPayload{code.empty() ? std::string(harness::kCodeTurn) : code,
                                       err.Message()};
      shared->sink.Publish("agent:error", types::ToJSONText(ev));
    };
    (void)h->StartPrompt(application.Context(), opts.prompt, std::move(images), onFailure);
    // The run's own prompt needs no second approval, should something be queued before it.
    h->ApproveAll();
    (void)h->WaitIdle(background);
  }
  shared->setApp(nullptr);
  h.reset();
  application.Shutdown();
  sink.Flush();
  if (status == 0 && sawError) status = 1;
  if (*interrupted) status = statusFor(*reason);
  return status;
}

}  // namespace app
