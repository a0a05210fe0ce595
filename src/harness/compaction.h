// History compaction: before a turn, a history too large for the model's context window loses its
// older exchanges to a short rollup text. Deterministic, no model call; the stored session is
// never changed, only what one turn sends.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "types/types.h"

namespace harness {

inline constexpr int64_t kDefaultContextWindow = 128000;
inline constexpr int64_t kMinCompactionBudget = 2000;
inline constexpr size_t kRollupMaxTools = 8;
inline constexpr size_t kRollupMaxPaths = 6;
inline constexpr size_t kRollupAskRunes = 240;
inline constexpr size_t kRollupOutcomeRunes = 280;
inline constexpr size_t kRollupPathRunes = 80;
inline constexpr size_t kRollupTextRunes = 1600;
// What one attached image weighs in the size estimate: providers bill a picture by its pixels, not
// by its encoded bytes, at up to about 1,600 tokens for a large one (a few hundred for a small
// one); counted at the large end, in the estimate's four bytes a token.
inline constexpr int64_t kImageEstimateChars = 1600 * 4;

struct CompactionResult {
  std::vector<types::Message> Kept;
  std::string Rollup;  // empty when nothing was compacted (Kept is then the whole history)
};

// The newest part of msgs that fits the budget of the context window (0: unknown), whole
// exchanges only, and the rollup of what was dropped.
CompactionResult compactMessages(const std::vector<types::Message>& msgs, int64_t contextWindow);

// Bytes of history the window allows: 0.6 x window x 4, at least 2000.
int64_t compactionBudget(int64_t contextWindow);

std::string rollupDropped(const std::vector<types::Message>& dropped);

// The "path" a tool call's argument text names, found without parsing it as JSON; empty if none.
std::string toolArgPath(std::string_view args);

int64_t estimateMessageChars(const types::Message& m);
int64_t estimateHistoryChars(const std::vector<types::Message>& msgs);

// "question" for one, "questions" otherwise.
std::string pluralize(int64_t n, std::string_view singular, std::string_view plural);
// Adds name to names when it is not empty, not listed yet, and fewer than limit are listed.
void uniqueNames(std::vector<std::string>& names, const std::string& name, size_t limit);

}  // namespace harness
