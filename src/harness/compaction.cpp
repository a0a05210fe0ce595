#include "harness/compaction.h"

#include <algorithm>
#include <optional>

#include "base/text.h"

namespace harness {

namespace {

// Per-message overhead in the estimate: role, ids and framing that every message carries.
constexpr int64_t kMessageOverhead = 40;
constexpr int64_t kToolCallOverhead = 8;

}  // namespace

int64_t estimateMessageChars(const types::Message& m) {
  auto n = static_cast<int64_t>(m.Content.size() + m.ReasoningContent.size());
  for (const auto& tc : m.ToolCalls) {
    n += static_cast<int64_t>(tc.Name.size() + tc.Arguments.size()) + kToolCallOverhead;
  }
  // Images count by a fixed estimate: counted as nothing, an image-heavy conversation would never
  // compact and run into the provider's context limit instead.
  n += static_cast<int64_t>(m.Images.size()) * kImageEstimateChars;
  return n;
}

int64_t estimateHistoryChars(const std::vector<types::Message>& msgs) {
  int64_t n = 0;
  for (const auto& m : msgs) n += estimateMessageChars(m) + kMessageOverhead;
  return n;
}

int64_t compactionBudget(int64_t contextWindow) {
  const int64_t window = contextWindow > 0 ? contextWindow : kDefaultContextWindow;
  const auto budget = static_cast<int64_t>(0.6 * static_cast<double>(window) * 4.0);
  return std::max(budget, kMinCompactionBudget);
}

std::string pluralize(int64_t n, std::string_view singular, std::string_view plural) {
  return std::string(n == 1 ? singular : plural);
}

void uniqueNames(std::vector<std::string>& names, const std::string& name, size_t limit) {
  if (name.empty() || names.size() >= limit) return;
  if (std::find(names.begin(), names.end(), name) != names.end()) return;
  names.push_back(name);
}

std::string toolArgPath(std::string_view argsIn) {
  const std::string args = base::TrimSpace(argsIn);
  static constexpr std::string_view kKey = "\"path\"";
  const size_t at = args.find(kKey);
  if (args.empty() || at == std::string::npos) return "";
  std::string_view rest = std::string_view(args).substr(at + kKey.size());
  const size_t colon = rest.find(':');
  if (colon == std::string_view::npos) return "";
  const std::string value = base::TrimSpace(rest.substr(colon + 1));
  if (value.empty() || value[0] != '"') return "";
  const size_t close = value.find('"', 1);
  if (close == std::string::npos || close == 1) return "";
  return base::CutRunes(std::string_view(value).substr(1, close - 1), kRollupPathRunes);
}

std::string rollupDropped(const std::vector<types::Message>& dropped) {
  if (dropped.empty()) return "";
  int64_t userCount = 0;
  std::string ask;
  std::string outcome;
  std::vector<std::string> tools;
  std::vector<std::string> paths;
  for (const auto& m : dropped) {
    if (m.Role == types::kRoleUser) {
      userCount++;
      if (ask.empty()) ask = base::TrimSpace(m.Content);
    } else if (m.Role == types::kRoleAssistant) {
      if (std::string text = base::TrimSpace(m.Content); !text.empty()) outcome = std::move(text);
      for (const auto& tc : m.ToolCalls) {
        uniqueNames(tools, base::TrimSpace(tc.Name), kRollupMaxTools);
        uniqueNames(paths, toolArgPath(tc.Arguments), kRollupMaxPaths);
      }
    }
  }

  std::string text = "Earlier in this conversation, before the messages below, ";
  if (userCount == 0) {
    text += "some exchanges happened and were compacted to save context.";
  } else {
    text += "the user asked " + pluralize(userCount, "question", "questions") +
            " and work progressed; older details were compacted to save context.";
  }
  if (!ask.empty()) text += "\n- Original ask: " + base::CutRunes(ask, kRollupAskRunes);
  if (!tools.empty()) text += "\n- Tools used: " + base::Join(tools, ", ");
  if (!paths.empty()) text += "\n- Paths touched: " + base::Join(paths, ", ");
  if (!outcome.empty()) {
    text += "\n- Last outcome before compaction: " + base::CutRunes(outcome, kRollupOutcomeRunes);
  }
  return "(compacted history) " + base::CutRunes(text, kRollupTextRunes);
}

CompactionResult compactMessages(const std::vector<types::Message>& msgs, int64_t contextWindow) {
  CompactionResult unchanged{msgs, ""};
  if (msgs.empty()) return unchanged;
  const int64_t budget = compactionBudget(contextWindow);
  const size_t n = msgs.size();

  // suffix[i]: the estimate of msgs[i..n), so every candidate cut costs one lookup.
  std::vector<int64_t> suffix(n + 1, 0);
  for (size_t i = n; i-- > 0;)
    suffix[i] = suffix[i + 1] + estimateMessageChars(msgs[i]) + kMessageOverhead;
  if (suffix[0] <= budget) return unchanged;

  // Walk back over user messages, the newest one excepted: the first that starts a suffix within
  // the budget is the cut. Suffixes only grow going back, so the walk can stop at the first miss.
  std::optional<size_t> cut;
  bool skippedNewest = false;
  for (size_t i = n; i-- > 0;) {
    if (msgs[i].Role != types::kRoleUser) continue;
    if (!skippedNewest) {
      skippedNewest = true;
      continue;
    }
    if (suffix[i] <= budget) cut = i;
    break;
  }
  if (!cut) {
    if (n <= 1) return unchanged;
    // Nothing older fits beside the current exchange: keep that exchange alone, if it does not
    // start the history.
    for (size_t i = n - 1; i >= 1; i--) {
      if (msgs[i].Role == types::kRoleUser) {
        cut = i;
        break;
      }
    }
    if (!cut) return unchanged;
  }

  std::vector<types::Message> dropped(msgs.begin(), msgs.begin() + static_cast<long>(*cut));
  std::string rollup = rollupDropped(dropped);
  if (rollup.empty()) return unchanged;
  return {std::vector<types::Message>(msgs.begin() + static_cast<long>(*cut), msgs.end()),
          std::move(rollup)};
}

}  // namespace harness
