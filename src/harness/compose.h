// Turn composition: the system prompt of a turn, assembled afresh from its fragments, and the tool
// registry the turn offers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "tools/registry.h"
#include "types/types.h"

namespace memory {
class Store;
}
namespace skills {
class Store;
}

namespace harness {

// A leading "/pb:<ref>" (or "/playbook:<ref>") or "/<skill>" of a prompt. Only one applies, the
// playbook prefix first.
struct Activation {
  std::string promptText;  // what is stored as the user message
  std::string skillName;
  std::string playbookRef;
};
Activation parseActivation(const std::string& text);

struct TurnInput {
  std::string ModelID;
  std::string OS;
  std::string WorkDir;
  bool GlobalTools = false;
  int64_t MaxTurns = 0;
  std::string DataDir;
  std::string UserText;  // the newest user message of the (compacted) history
  std::string SkillName;
  std::string PlaybookRef;
  std::string CompactedSummary;
  std::shared_ptr<tools::Registry> Tools;  // the full registry
  std::shared_ptr<skills::Store> Skills;   // may be absent
  std::shared_ptr<memory::Store> Memory;   // may be absent
};

struct ComposedTurn {
  std::string SystemPrompt;
  std::shared_ptr<tools::Registry> Tools;  // narrowed when an active skill allows only some
  std::string MatchedPlaybook;             // id (else name) of the playbook the turn follows
};

// Reads the stores and instruction files named by in; changes nothing.
base::Result<ComposedTurn> ComposeTurn(const TurnInput& in);

// Each fragment trimmed, the blank ones dropped, the rest joined with one empty line.
std::string joinPromptFragments(const std::vector<std::string>& fragments);
// Content of the newest user message, or empty.
std::string latestUserText(const std::vector<types::Message>& msgs);
// Content (untrimmed) of the newest assistant message that is not blank, or empty.
std::string latestAssistantText(const std::vector<types::Message>& msgs);

}  // namespace harness
