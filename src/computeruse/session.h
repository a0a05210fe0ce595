// Computer use: other applications' windows as the model observes and operates them. A session
// lists candidate windows as "@r" references, captures one window's accessibility tree into a
// saved state with "@e" references and a folded outline, answers searches, expansions and
// inspections from the saved tree, performs actions against a state and observes again, and waits
// for text to appear. The desktop itself is reached only through platform::Desktop.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "computeruse/tree.h"
#include "platform/desktop.h"

namespace computeruse {

inline constexpr int kMaxRoots = 40;
inline constexpr size_t kMaxStates = 8;
inline constexpr std::chrono::milliseconds kWaitPoll{200};
inline constexpr std::chrono::seconds kWaitDefault{5};

// The refusal of any point or element inside one of this program's own windows.
inline constexpr const char* kOwnWindowRefused = "refused: Tovi's own window";

struct Root {
  std::string Ref;  // "@r<n>", 1-based position in the last list
  std::string Title;
  uint32_t PID = 0;
};

struct Observation {
  std::string StateID;
  std::string Root;  // the reference as given, trimmed
  std::string Title;
  std::string Outline;
};

// One step of act_ui. Absent numbers are 0.
struct Action {
  std::string Action;
  std::string Ref;
  std::string Text;
  std::string Key;
  double X = 0;
  double Y = 0;
  double DX = 0;
  double DY = 0;
};

// "semantic" (the accessibility tree), "fused" (tree and recognised text) or "visual" (recognised
// text only); anything else is "semantic".
std::string NormalizeObserveMode(std::string_view mode);

// The named keys an action may press; names are trimmed and lower-cased first.
bool KeyByName(std::string_view name, platform::Key& key);

class Session {
 public:
  explicit Session(std::shared_ptr<platform::Desktop> desktop);

  // Visible, unowned, titled top-level windows of other processes at least 8 pixels each way,
  // front-most first; at most `limit` (1..40, else 40). Replaces the cached list the "@r"
  // references index.
  base::Result<std::vector<Root>> FindRoots(int limit);
  // Captures the window of the root reference (empty: the first listed) into a new state.
  base::Result<Observation> Observe(std::string_view root, std::string_view mode,
                                    const base::Context& ctx);
  // Search hits in a saved state; with no hit for a text, recognises the window's text once per
  // state and searches again.
  base::Result<std::string> Search(std::string_view stateID, std::string_view text,
                                   std::string_view role, const base::Context& ctx);
  base::Result<std::string> Expand(std::string_view stateID, std::string_view ref, int depth);
  base::Result<std::string> Inspect(std::string_view stateID, std::string_view ref);
  // Brings the state's window to the front, performs the actions in order against the state's
  // capture, and observes the window again.
  base::Result<Observation> Act(std::string_view stateID, const std::vector<Action>& actions,
                                const base::Context& ctx);
  // Polls the state's window every 200 ms until the text shows up in its tree (then observes it
  // again) or the time is up (5 s when timeout <= 0); cancelling ctx ends the wait at once.
  base::Result<std::string> WaitFor(std::string_view stateID, std::string_view text,
                                    std::chrono::milliseconds timeout, const base::Context& ctx);

 private:
  struct rootRec {
    uint64_t window = 0;
    std::string title;
    uint32_t pid = 0;
  };
  // One saved capture. Never changed once saved: an escalation saves a changed copy under the
  // same id, so a caller holding the old one reads a consistent tree.
  struct uiState {
    std::string id;
    std::string root;
    uint64_t window = 0;
    std::string title;
    Node tree;
    std::unordered_map<std::string, const Node*> byRef;  // into tree
    uint64_t epoch = 0;
    bool ocrAttached = false;

    uiState() = default;
    uiState(const uiState&) = delete;
    uiState& operator=(const uiState&) = delete;
    const Node* find(std::string_view ref) const;
  };
  using statePtr = std::shared_ptr<const uiState>;

  base::Result<rootRec> resolveRootLocked(const std::string& root);
  base::Result<statePtr> getState(std::string_view stateID);
  // captured: a tree just read from the window, saved instead of reading it again.
  base::Result<Observation> observeWindow(uint64_t window, const std::string& root,
                                          const std::string& title, const std::string& mode,
                                          const base::Context& ctx,
                                          std::optional<Node> captured = std::nullopt);
  statePtr saveState(std::shared_ptr<uiState> st);
  // Recognised text added to the saved state once; the error when recognition failed.
  base::Status attachOCR(const statePtr& st, const base::Context& ctx);
  base::Status performAction(const uiState& st, const Action& a);
  base::Status refuseOwnWindowAt(double x, double y);

  std::shared_ptr<platform::Desktop> desktop_;

  std::mutex mu_;
  std::map<std::string, statePtr> states_;  // GUARDED_BY(mu_)
  std::vector<rootRec> rootsCache_;         // GUARDED_BY(mu_)
  uint64_t seq_ = 0;                        // GUARDED_BY(mu_)
};

}  // namespace computeruse
