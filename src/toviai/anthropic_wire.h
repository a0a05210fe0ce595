// The Anthropic messages wire.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "toviai/provider.h"
#include "toviai/transport.h"

namespace toviai {

inline constexpr const char* kAnthropicVersion = "2023-06-01";
inline constexpr int64_t kAnthropicDefaultMaxTokens = 8192;

// ID "anthropic", name "Anthropic", the catalogue's Anthropic models.
std::shared_ptr<Provider> NewAnthropicProvider();

// The JSON body of one messages request.
base::Result<std::string> buildAnthropicRequest(const std::string& systemPrompt,
                                                const std::vector<Message>& messages,
                                                const std::vector<Tool>& tools, const Model& model,
                                                const StreamOptions& opts);

// The streamed answer into events (events may be null) and the final message.
base::Result<AssistantMessage> parseAnthropicStream(const base::Context& ctx, BodyReader& body,
                                                    EventQueue* events);

}  // namespace toviai
