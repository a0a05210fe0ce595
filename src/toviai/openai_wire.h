// The OpenAI chat-completions wire: OpenAI itself, the OpenAI-compatible services and custom
// endpoints.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "toviai/provider.h"
#include "toviai/transport.h"

namespace toviai {

// ID "openai", name "OpenAI", the catalogue's OpenAI models.
std::shared_ptr<Provider> NewOpenAIProvider();
// A provider with exactly this ID, name and model list.
std::shared_ptr<Provider> NewOpenAICompatibleProvider(ProviderID id, std::string name,
                                                      std::vector<Model> models);
// ID "custom", name "Custom", no models.
std::shared_ptr<Provider> NewCustomProvider();

// The models whose provider is id, in order.
std::vector<Model> filterModels(const std::vector<Model>& models, const ProviderID& id);

// The JSON body of one chat-completions request.
base::Result<std::string> buildOpenAIRequest(const std::string& systemPrompt,
                                             const std::vector<Message>& messages,
                                             const std::vector<Tool>& tools, bool stream,
                                             const Model& model, const StreamOptions& opts);

// The streamed answer into events (events may be null) and the final message.
base::Result<AssistantMessage> parseOpenAIStream(const base::Context& ctx, BodyReader& body,
                                                 EventQueue* events);

}  // namespace toviai
