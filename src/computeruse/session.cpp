// Listing windows, capturing one into a saved state, and reading saved states.
#include "computeruse/session.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "base/text.h"
#include "computeruse/ocr.h"

namespace computeruse {

namespace {

// The number of a root reference: "@r" and a positive decimal number, read as a scanner reads
// "%d" (blanks before it and a sign allowed, anything after it ignored); 0 when malformed.
long long rootNumber(std::string_view ref) {
  if (ref.substr(0, 2) != "@r") return 0;
  size_t i = 2;
  while (i < ref.size() && (ref[i] == ' ' || ref[i] == '\t' || ref[i] == '\r')) i++;
  bool negative = false;
  if (i < ref.size() && (ref[i] == '+' || ref[i] == '-')) negative = ref[i++] == '-';
  size_t start = i;
  long long n = 0;
  for (; i < ref.size() && ref[i] >= '0' && ref[i] <= '9'; i++) {
    if (n > (1LL << 40)) return 0;  // far beyond any list; also keeps the sum from overflowing
    n = n * 10 + (ref[i] - '0');
  }
  if (i == start || negative) return 0;
  return n;
}

}  // namespace

std::string NormalizeObserveMode(std::string_view mode) {
  std::string m = base::ToLowerASCII(base::TrimSpace(mode));
  if (m == "fused" || m == "visual") return m;
  return "semantic";
}

const Node* Session::uiState::find(std::string_view ref) const {
  auto it = byRef.find(std::string(ref));
  return it == byRef.end() ? nullptr : it->second;
}

Session::Session(std::shared_ptr<platform::Desktop> desktop) : desktop_(std::move(desktop)) {}

base::Result<std::vector<Root>> Session::FindRoots(int limit) {
  if (auto why = desktop_->Unavailable()) return *why;
  if (limit < 1 || limit > kMaxRoots) limit = kMaxRoots;
  TRY(auto windows, desktop_->ListWindows());
  const auto self = static_cast<uint32_t>(getpid());
  std::vector<rootRec> found;
  for (const auto& w : windows) {
    if (static_cast<int>(found.size()) >= limit) break;
    if (!w.visible || w.owned || w.title.empty()) continue;
    if (w.rect.right - w.rect.left < 8 || w.rect.bottom - w.rect.top < 8) continue;
    // The program's own windows are never offered: the model must not operate its own approval.
    if (w.pid == self) continue;
    found.push_back(rootRec{w.id, w.title, w.pid});
  }
  std::vector<Root> roots;
  roots.reserve(found.size());
  for (size_t i = 0; i < found.size(); i++) {
    roots.push_back(Root{"@r" + std::to_string(i + 1), found[i].title, found[i].pid});
  }
  std::lock_guard lk(mu_);
  rootsCache_ = std::move(found);
  return roots;
}

base::Result<Session::rootRec> Session::resolveRootLocked(const std::string& root) {
  if (root.empty()) {
    if (rootsCache_.empty()) return base::Error("no roots — call find_roots first");
    return rootsCache_.front();
  }
  long long n = rootNumber(root);
  if (n <= 0) return base::Error("invalid root ref " + QuoteText(root));
  if (static_cast<size_t>(n) > rootsCache_.size()) {
    return base::Error("unknown root " + root + " — call find_roots first");
  }
  return rootsCache_[static_cast<size_t>(n) - 1];
}

base::Result<Observation> Session::Observe(std::string_view root, std::string_view mode,
                                           const base::Context& ctx) {
  if (auto why = desktop_->Unavailable()) return *why;
  std::string ref = base::TrimSpace(root);
  std::string m = NormalizeObserveMode(mode);
  rootRec rec;
  {
    std::lock_guard lk(mu_);
    TRY(rec, resolveRootLocked(ref));
  }
  return observeWindow(rec.window, ref, rec.title, m, ctx);
}

base::Result<Observation> Session::observeWindow(uint64_t window, const std::string& root,
                                                 const std::string& title, const std::string& mode,
                                                 const base::Context& ctx,
                                                 std::optional<Node> captured) {
  auto st = std::make_shared<uiState>();
  if (mode == "visual") {
    TRY(auto lines, OCRWindow(*desktop_, window, ctx));
    st->tree.Role = "window";
    st->tree.Name = title;
    if (!lines.empty()) st->tree.Children.push_back(OCRGroup(lines));
    st->ocrAttached = true;
  } else {
    if (captured) {
      st->tree = std::move(*captured);
    } else {
      TRY(auto ui, desktop_->CaptureTree(window, kMaxNodes, kMaxWalkDepth, ctx));
      st->tree = FromUiNode(ui);
    }
    if (mode == "fused") {
      // Recognised text only adds to the tree; its failure leaves the tree as it is, unless the
      // turn itself was stopped.
      auto lines = OCRWindow(*desktop_, window, ctx);
      if (auto err = ctx.Err()) return *err;
      if (lines.ok()) {
        if (!lines->empty()) st->tree.Children.push_back(OCRGroup(*lines));
        st->ocrAttached = true;
      }
    }
  }
  // Numbered after the recognised text is attached: its nodes get the highest references.
  AssignRefs(st->tree);
  st->byRef = IndexRefs(st->tree);
  st->root = root;
  st->window = window;
  st->title = title;
  statePtr saved = saveState(std::move(st));
  return Observation{saved->id, saved->root, saved->title,
                     RenderOutline(saved->tree, kObserveDepth)};
}

Session::statePtr Session::saveState(std::shared_ptr<uiState> st) {
  std::lock_guard lk(mu_);
  seq_++;
  st->id = "S" + std::to_string(seq_);
  st->epoch = seq_;
  while (states_.size() >= kMaxStates) {
    auto oldest = std::min_element(
        states_.begin(), states_.end(),
        [](const auto& a, const auto& b) { return a.second->epoch < b.second->epoch; });
    states_.erase(oldest);
  }
  statePtr saved = std::move(st);
  states_[saved->id] = saved;
  return saved;
}

base::Result<Session::statePtr> Session::getState(std::string_view stateID) {
  std::lock_guard lk(mu_);
  auto it = states_.find(base::TrimSpace(stateID));
  if (it == states_.end()) {
    return base::Error("unknown or evicted stateId " + QuoteText(stateID) +
                       " — call observe_ui again");
  }
  return it->second;
}

base::Status Session::attachOCR(const statePtr& st, const base::Context& ctx) {
  TRY(auto lines, OCRWindow(*desktop_, st->window, ctx));
  std::lock_guard lk(mu_);
  auto it = states_.find(st->id);
  if (it == states_.end() || it->second->ocrAttached) return std::nullopt;
  const uiState& cur = *it->second;
  auto next = std::make_shared<uiState>();
  next->id = cur.id;
  next->root = cur.root;
  next->window = cur.window;
  next->title = cur.title;
  next->epoch = cur.epoch;
  next->tree = cur.tree;
  // The group comes last in pre-order, so the existing references keep their numbers.
  if (!lines.empty()) next->tree.Children.push_back(OCRGroup(lines));
  AssignRefs(next->tree);
  next->byRef = IndexRefs(next->tree);
  // Also with no line found: the window is recognised at most once per state.
  next->ocrAttached = true;
  it->second = std::move(next);
  return std::nullopt;
}

base::Result<std::string> Session::Search(std::string_view stateID, std::string_view text,
                                          std::string_view role, const base::Context& ctx) {
  TRY(statePtr st, getState(stateID));
  std::string t = base::TrimSpace(text);
  std::string o = base::TrimSpace(role);
  if (t.empty() && o.empty()) return base::Error("search requires text and/or role");
  auto hits = SearchNodes(st->tree, t, o);
  bool escalated = false;
  if (hits.empty() && !t.empty() && !st->ocrAttached) {
    if (!attachOCR(st, ctx)) {
      escalated = true;
      // The state with the recognised text; the one in hand when it was evicted meanwhile.
      if (auto again = getState(stateID); again.ok()) st = *again;
      hits = SearchNodes(st->tree, t, o);
    } else if (auto err = ctx.Err()) {
      return *err;
    }
  }
  std::string out = "search hits=" + std::to_string(hits.size()) + " (showing " +
                    std::to_string(std::min(hits.size(), kMaxSearchHits)) +
                    ") stateId=" + std::string(stateID) + (escalated ? " ocr=escalated" : "") +
                    "\n";
  for (const Node* n : hits) out += n->Ref + " " + n->Role + " " + QuoteText(n->Name) + "\n";
  if (hits.empty()) out += "(none — refine text/role or observe_ui mode=fused)";
  return base::TrimSpace(out);
}

base::Result<std::string> Session::Expand(std::string_view stateID, std::string_view ref,
                                          int depth) {
  TRY(statePtr st, getState(stateID));
  const Node* n = st->find(base::TrimSpace(ref));
  if (!n) return base::Error("unknown ref " + std::string(ref) + " in " + std::string(stateID));
  return RenderOutline(*n, depth > 0 ? depth : kExpandDepth);
}

base::Result<std::string> Session::Inspect(std::string_view stateID, std::string_view ref) {
  TRY(statePtr st, getState(stateID));
  const Node* n = st->find(base::TrimSpace(ref));
  if (!n) return base::Error("unknown ref " + std::string(ref) + " in " + std::string(stateID));
  char rect[160];
  std::snprintf(rect, sizeof rect, "rect=(%.0f,%.0f)-(%.0f,%.0f)", n->Rect.Left, n->Rect.Top,
                n->Rect.Right, n->Rect.Bottom);
  return n->Ref + " role=" + n->Role + " name=" + QuoteText(n->Name) +
         " value=" + QuoteText(n->Value) + " " + rect +
         " children=" + std::to_string(n->Children.size());
}

}  // namespace computeruse
