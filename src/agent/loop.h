// One agent turn: model requests and tool executions, round after round.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "tools/registry.h"
#include "toviai/client.h"
#include "types/types.h"

namespace agent {

struct LoopConfig {
  std::shared_ptr<toviai::Client> Client;  // required
  toviai::Model Model;
  std::shared_ptr<tools::Registry> Tools;  // required
  std::string SystemPrompt;
  types::ThinkingLevel Thinking;
  int MaxTurns = 0;  // 0 or less: 100
  std::string APIKey;
  std::string BaseURL;
  double Temperature = 0;
  std::function<void(const types::AgentEvent&)> OnEvent;
  // Empty status: the call may run.
  std::function<base::Status(const base::Context&, const std::string& toolCallID,
                             const std::string& name, const std::string& args)>
      ApproveTool;
  std::function<base::Status(const types::Message&)> OnMessage;
};

struct LoopResult {
  // The caller's messages followed by everything this turn appended; absent only for the two
  // configuration errors.
  std::optional<std::vector<types::Message>> Messages;
  base::Status Err;
};

inline constexpr int kDefaultMaxTurns = 100;

LoopResult RunLoop(const base::Context& ctx, const std::vector<types::Message>& history,
                   LoopConfig cfg);

// Converters between the application's chat records and the model client's.
base::Result<toviai::Context> ContextFromMessages(const std::string& systemPrompt,
                                                  const std::vector<types::Message>& msgs,
                                                  const std::vector<types::ToolDefinition>& defs);
std::vector<toviai::Tool> ToolsFromDefinitions(const std::vector<types::ToolDefinition>& defs);
base::Result<toviai::Message> MessageFromApp(const types::Message& m);
toviai::ContentBlock imageBlockFromApp(const types::ImageAttachment& img);
types::Message AppMessageFromAssistant(const std::string& id, const toviai::AssistantMessage* answer);
base::Status handleStreamEvent(const std::string& messageID, const LoopConfig& cfg,
                               const toviai::Event& ev);
toviai::ThinkingLevel mapThinking(const types::ThinkingLevel& level);

}  // namespace agent
