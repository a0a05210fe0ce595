// Choosing the playbook a turn follows, and the memory block of the system prompt.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "memory/playbook.h"

namespace memory {

struct PlaybookActivation {
  std::string Ref;   // the playbook reference after "/pb:" or "/playbook:"
  std::string Rest;  // the message after the reference; the whole message when no activation
  bool Active = false;
};

// "/pb:<ref> rest" or "/playbook:<ref> rest" (prefix in any letter case).
PlaybookActivation ParsePlaybookActivation(std::string_view message);

// Enabled, with completion criteria: only such playbooks are matched or listed by themselves.
bool playbookReady(const Playbook& p);

// foldedPrompt must be fold(prompt).
int playbookMatchScore(const Playbook& p, std::string_view foldedPrompt);
int criteriaOverlapScore(std::string_view foldedPrompt, std::string_view criteria);
// The ready playbook the prompt names best (name, then id, then slug), or none.
std::optional<Playbook> matchPlaybookFrom(const std::vector<Playbook>& list,
                                          std::string_view prompt);
std::vector<std::string> playbookCatalogLines(const std::vector<Playbook>& list);

}  // namespace memory
