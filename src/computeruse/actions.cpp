// Acting on a saved state (clicks, element actions, typing, keys, the wheel) and waiting for text.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/text.h"
#include "computeruse/session.h"

namespace computeruse {

namespace {

struct point {
  double x = 0;
  double y = 0;
};

point centre(const Node& n) {
  return {(n.Rect.Left + n.Rect.Right) / 2, (n.Rect.Top + n.Rect.Bottom) / 2};
}

// Whole pixels, as the pointer lands on them: half a pixel up, then cut.
point rounded(point p) { return {std::trunc(p.x + 0.5), std::trunc(p.y + 0.5)}; }

// One wheel notch is 120; a model asking for millions of notches would keep the input busy for
// minutes, so a single scroll turns the wheel at most 100 notches either way.
constexpr double kMaxWheel = 120 * 100;

int wheelUnits(double v) {
  return static_cast<int>(std::trunc(std::clamp(v, -kMaxWheel, kMaxWheel)));
}

}  // namespace

bool KeyByName(std::string_view name, platform::Key& key) {
  static const std::pair<const char*, platform::Key> kKeys[] = {
      {"enter", platform::Key::Return},  {"return", platform::Key::Return},
      {"tab", platform::Key::Tab},       {"esc", platform::Key::Escape},
      {"escape", platform::Key::Escape}, {"backspace", platform::Key::BackSpace},
      {"delete", platform::Key::Delete}, {"up", platform::Key::Up},
      {"down", platform::Key::Down},     {"left", platform::Key::Left},
      {"right", platform::Key::Right},   {"home", platform::Key::Home},
      {"end", platform::Key::End},       {"space", platform::Key::Space},
  };
  std::string n = base::ToLowerASCII(base::TrimSpace(name));
  for (const auto& [k, v] : kKeys) {
    if (n == k) {
      key = v;
      return true;
    }
  }
  return false;
}

base::Status Session::refuseOwnWindowAt(double x, double y) {
  TRY(uint64_t front, desktop_->WindowAt(x, y));
  if (front == 0) return std::nullopt;
  TRY(auto w, desktop_->Window(front));
  if (w.pid == static_cast<uint32_t>(getpid())) return base::Error(kOwnWindowRefused);
  return std::nullopt;
}

base::Status Session::performAction(const uiState& st, const Action& a) {
  std::string name = base::ToLowerASCII(base::TrimSpace(a.Action));
  auto node = [&]() -> base::Result<const Node*> {
    const Node* n = st.find(base::TrimSpace(a.Ref));
    if (!n) return base::Error("unknown ref " + a.Ref);
    return n;
  };
  // Every pointer action first makes sure the point is not on one of our own windows.
  auto click = [&](point p) -> base::Status {
    p = rounded(p);
    TRY_VOID(refuseOwnWindowAt(p.x, p.y));
    return desktop_->Click(p.x, p.y);
  };
  auto type = [&](const std::string& text) -> base::Status {
    if (text.empty()) return std::nullopt;
    return desktop_->TypeText(text);
  };

  if (name == "click") {
    point p{a.X, a.Y};
    if (!base::TrimSpace(a.Ref).empty()) {
      TRY(const Node* n, node());
      p = centre(*n);
    }
    if (p.x == 0 && p.y == 0) return base::Error("click needs ref or x/y");
    return click(p);
  }
  if (name == "press") {
    TRY(const Node* n, node());
    point p = rounded(centre(*n));
    TRY_VOID(refuseOwnWindowAt(p.x, p.y));
    // Whatever keeps the element's own action from working, a click on it is the next best.
    if (!desktop_->Invoke(st.window, p.x, p.y)) return std::nullopt;
    return click(p);
  }
  if (name == "settext") {
    TRY(const Node* n, node());
    point p = rounded(centre(*n));
    TRY_VOID(refuseOwnWindowAt(p.x, p.y));
    if (!desktop_->SetValue(st.window, p.x, p.y, a.Text)) return std::nullopt;
    // The fallback types into the field as it is; an existing value stays in front of the text.
    TRY_VOID(click(p));
    return type(a.Text);
  }
  if (name == "typetext") {
    if (!base::TrimSpace(a.Ref).empty()) {
      TRY(const Node* n, node());
      TRY_VOID(click(centre(*n)));
    }
    return type(a.Text);
  }
  if (name == "keypress") {
    platform::Key key;
    if (!KeyByName(a.Key, key)) return base::Error("unsupported key " + QuoteText(a.Key));
    return desktop_->PressKey(key);
  }
  if (name == "scroll") {
    point p{a.X, a.Y};
    if (!base::TrimSpace(a.Ref).empty()) {
      TRY(const Node* n, node());
      p = centre(*n);
    }
    if (p.x == 0 && p.y == 0) p = {400, 300};
    p = rounded(p);
    int vertical = wheelUnits(a.DY);
    int horizontal = wheelUnits(a.DX);
    // No amount at all: one notch towards the user.
    if (vertical == 0 && horizontal == 0) vertical = -120;
    TRY_VOID(refuseOwnWindowAt(p.x, p.y));
    return desktop_->Scroll(p.x, p.y, vertical, horizontal);
  }
  return base::Error("unknown action " + QuoteText(a.Action));
}

base::Result<Observation> Session::Act(std::string_view stateID, const std::vector<Action>& actions,
                                       const base::Context& ctx) {
  if (auto why = desktop_->Unavailable()) return *why;
  if (actions.empty()) return base::Error("actions required");
  TRY(statePtr st, getState(stateID));
  TRY(auto win, desktop_->Window(st->window));
  if (win.pid == static_cast<uint32_t>(getpid())) return base::Error(kOwnWindowRefused);
  if (auto err = desktop_->Focus(st->window)) return base::Wrap("focus window", *err);
  for (size_t i = 0; i < actions.size(); i++) {
    // An aborted turn stops between actions; what was done stays done.
    if (auto err = ctx.Err()) return *err;
    const Action& a = actions[i];
    if (auto err = performAction(*st, a)) {
      return base::WrapText("action[" + std::to_string(i) + "] " + a.Action + ": " + err->Message(),
                            *err);
    }
  }
  return observeWindow(st->window, st->root, st->title, "semantic", ctx);
}

base::Result<std::string> Session::WaitFor(std::string_view stateID, std::string_view text,
                                           std::chrono::milliseconds timeout,
                                           const base::Context& ctx) {
  if (auto why = desktop_->Unavailable()) return *why;
  std::string t = base::TrimSpace(text);
  if (t.empty()) return base::Error("text required");
  TRY(statePtr st, getState(stateID));
  auto deadline = base::Clock::now() + (timeout.count() > 0 ? base::Clock::duration(timeout)
                                                            : base::Clock::duration(kWaitDefault));
  std::string lower = LowerText(t);
  for (;;) {
    if (auto err = ctx.Err()) return *err;
    // A capture that fails (the window busy, closed for a moment) only skips this look.
    auto ui = desktop_->CaptureTree(st->window, kMaxNodes, kMaxWalkDepth, ctx);
    if (!ui.ok()) {
      if (auto err = ctx.Err()) return *err;
    } else if (Node tree = FromUiNode(*ui); TreeContains(tree, lower)) {
      // The capture that found the text is the fresh observation: saved as it is, not read again.
      TRY(auto obs,
          observeWindow(st->window, st->root, st->title, "semantic", ctx, std::move(tree)));
      return "present text=" + QuoteText(t) + "\nstateId=" + obs.StateID + "\n" + obs.Outline;
    }
    if (base::Clock::now() >= deadline) break;
    if (auto err = ctx.Sleep(kWaitPoll)) return *err;
  }
  return base::Error("timeout waiting for " + QuoteText(t));
}

}  // namespace computeruse
