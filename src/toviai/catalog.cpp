/*
 * Holds the static provider table, where each row gives a provider ID, whether it needs a key, the
 * environment variables for its key and base URL, its default base URL, its recommended model and
 * its wire. It also holds the built-in model list and the lookups over both. FindProviderRow scans
 * the table, and KnownProviders, isKnownProvider and DefaultWire build on it. ParseModelRef splits
 * "provider:model" references and accepts the prefix only when it names a row. The table is built
 * once and returned by reference, so the row pointers it hands out stay valid for the rest of the
 * program.
 */
#include "toviai/catalog.h"

#include <algorithm>

#include "base/text.h"

namespace toviai {

namespace {

constexpr const char* kOpenAIBase = "https://api.openai.com/v1";
constexpr const char* kAnthropicBase = "https://api.anthropic.com";
constexpr const char* kDeepSeekBase = "https://api.deepseek.com";
constexpr const char* kOpenRouterBase = "https://openrouter.ai/api/v1";
constexpr const char* kOllamaBase = "http://localhost:11434/v1";
constexpr const char* kMoonshotBase = "https://api.moonshot.cn/v1";
constexpr const char* kDashScopeBase = "https://dashscope-intl.aliyuncs.com/compatible-mode/v1";
constexpr const char* kGroqBase = "https://api.groq.com/openai/v1";
constexpr const char* kXAIBase = "https://api.x.ai/v1";
constexpr const char* kMistralBase = "https://api.mistral.ai/v1";

}  // namespace

// A function-local static, built on the first call and shared afterwards. Row IDs are distinct.
// The "custom" row reuses the "openai" variables and has an empty default base URL.
const std::vector<ProviderRow>& ProviderTable() {
  static const std::vector<ProviderRow> rows = {
      {"openai", true, "OPENAI_API_KEY", "OPENAI_BASE_URL", kOpenAIBase, "gpt-4o-mini",
       kAPIOpenAICompletions},
      {"anthropic", true, "ANTHROPIC_API_KEY", "ANTHROPIC_BASE_URL", kAnthropicBase,
       "claude-sonnet-4-20250514", kAPIAnthropicMessages},
      {"deepseek", true, "DEEPSEEK_API_KEY", "DEEPSEEK_BASE_URL", kDeepSeekBase,
       "deepseek-v4-flash", kAPIOpenAICompletions},
      {"openrouter", true, "OPENROUTER_API_KEY", "OPENROUTER_BASE_URL", kOpenRouterBase,
       "openai/gpt-4o-mini", kAPIOpenAICompletions},
      {"ollama", false, "OLLAMA_API_KEY", "OLLAMA_BASE_URL", kOllamaBase, "llama3.2",
       kAPIOpenAICompletions},
      {"kimi", true, "MOONSHOT_API_KEY", "MOONSHOT_BASE_URL", kMoonshotBase, "kimi-k2.5",
       kAPIOpenAICompletions},
      {"qwen", true, "DASHSCOPE_API_KEY", "DASHSCOPE_BASE_URL", kDashScopeBase, "qwen-plus",
       kAPIOpenAICompletions},
      {"groq", true, "GROQ_API_KEY", "GROQ_BASE_URL", kGroqBase, "llama-3.3-70b-versatile",
       kAPIOpenAICompletions},
      {"xai", true, "XAI_API_KEY", "XAI_BASE_URL", kXAIBase, "grok-2-latest",
       kAPIOpenAICompletions},
      {"mistral", true, "MISTRAL_API_KEY", "MISTRAL_BASE_URL", kMistralBase, "mistral-large-latest",
       kAPIOpenAICompletions},
      // A custom endpoint speaks the OpenAI wire and has no address of its own.
      {"custom", true, "OPENAI_API_KEY", "OPENAI_BASE_URL", "", "gpt-4o-mini",
       kAPIOpenAICompletions},
  };
  return rows;
}

// Linear, case-sensitive search. A caller that wants a case-insensitive match lowers the ID first,
// as ParseModelRef does.
const ProviderRow* FindProviderRow(const ProviderID& id) {
  for (const auto& row : ProviderTable()) {
    if (row.ID == id) return &row;
  }
  return nullptr;
}

// Returns a fresh copy on each call. An empty BaseURL leaves the address to the credentials.
// Client::Stream also ignores a BaseURL equal to the provider's default, so only a different
// address overrides a configured one.
std::vector<Model> BuiltinCatalog() {
  const char* oa = kAPIOpenAICompletions;
  const char* am = kAPIAnthropicMessages;
  // {ID, Name, Provider, API, BaseURL, ContextWindow, Reasoning, Vision}
  return {
      {"gpt-4o-mini", "GPT-4o Mini", "openai", oa, "", 128000, false, true},
      {"gpt-4o", "GPT-4o", "openai", oa, "", 128000, false, true},
      {"gpt-4.1-mini", "GPT-4.1 Mini", "openai", oa, "", 128000, false, true},
      {"claude-sonnet-4-20250514", "Claude Sonnet 4", "anthropic", am, "", 200000, true, true},
      {"claude-3-5-sonnet-20241022", "Claude 3.5 Sonnet", "anthropic", am, "", 200000, false, true},
      {"deepseek-v4-flash", "DeepSeek V4 Flash", "deepseek", oa, kDeepSeekBase, 1000000, true,
       false},
      {"deepseek-v4-flash-vision-exp", "DeepSeek V4 Flash Vision", "deepseek", oa, kDeepSeekBase,
       1000000, false, true},
      {"deepseek-v4-pro", "DeepSeek V4 Pro", "deepseek", oa, kDeepSeekBase, 1000000, true, false},
      {"openai/gpt-4o-mini", "GPT-4o Mini (OpenRouter)", "openrouter", oa, kOpenRouterBase, 128000,
       false, false},
      {"llama3.2", "Llama 3.2", "ollama", oa, kOllamaBase, 128000, false, false},
      {"kimi-k2.5", "Kimi K2.5", "kimi", oa, kMoonshotBase, 256000, true, false},
      {"qwen-plus", "Qwen Plus", "qwen", oa, kDashScopeBase, 128000, false, false},
      {"llama-3.3-70b-versatile", "Llama 3.3 70B", "groq", oa, kGroqBase, 128000, false, false},
      {"grok-2-latest", "Grok 2", "xai", oa, kXAIBase, 131072, false, false},
      {"mistral-large-latest", "Mistral Large", "mistral", oa, kMistralBase, 128000, false, false},
  };
}

std::vector<ProviderID> KnownProviders() {
  std::vector<ProviderID> ids;
  for (const auto& row : ProviderTable()) ids.push_back(row.ID);
  return ids;
}

bool isKnownProvider(const std::string& id) { return FindProviderRow(id) != nullptr; }

std::pair<ProviderID, std::string> ParseModelRef(const std::string& ref,
                                                 const ProviderID& defaultProvider) {
  std::string r = base::TrimSpace(ref);
  ProviderID provider = defaultProvider.empty() ? ProviderID("openai") : defaultProvider;
  // An empty or all-space reference yields an empty model ID, which ResolveModel replaces with the
  // provider's recommended model.
  if (r.empty()) return {provider, ""};
  // Split at the first colon only: Ollama tags ("llama3.2:latest") carry colons of their own.
  auto colon = r.find(':');
  // Example: in "Anthropic:claude-x" the colon is at 9 and the lowered prefix "anthropic" is a
  // row, giving {"anthropic", "claude-x"}. "llama3.2:latest" keeps its whole text under the
  // default provider. A leading or trailing colon (":x", "x:") is never split.
  if (colon != std::string::npos && colon > 0 && colon + 1 < r.size()) {
    std::string prefix = base::ToLowerASCII(r.substr(0, colon));
    if (isKnownProvider(prefix)) return {prefix, r.substr(colon + 1)};
  }
  return {provider, r};
}

API DefaultWire(const ProviderID& id) {
  if (const auto* row = FindProviderRow(id); row && !row->Wire.empty()) return row->Wire;
  // Every table row has a non-empty Wire, so this fallback only serves IDs with no row, and those
  // get the completions wire.
  return id == "anthropic" ? kAPIAnthropicMessages : kAPIOpenAICompletions;
}

}  // namespace toviai
