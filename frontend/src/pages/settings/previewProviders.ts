// The provider catalogue as the back end lists it (names, addresses and models only), for the
// browser preview, which has no back end to ask.
import type { ProviderInfo } from './api';

export const PREVIEW_PROVIDERS: ProviderInfo[] = [
  { id: 'openai', title: 'OpenAI', needsKey: true, defaultBaseUrl: 'https://api.openai.com/v1', recommendedModel: 'gpt-4o-mini', suggestedModels: [{ id: 'gpt-4o-mini', name: 'GPT-4o Mini' },{ id: 'gpt-4o', name: 'GPT-4o' },{ id: 'gpt-4.1-mini', name: 'GPT-4.1 Mini' }] },
  { id: 'anthropic', title: 'Anthropic', needsKey: true, defaultBaseUrl: 'https://api.anthropic.com', recommendedModel: 'claude-sonnet-4-20250514', suggestedModels: [{ id: 'claude-sonnet-4-20250514', name: 'Claude Sonnet 4' },{ id: 'claude-3-5-sonnet-20241022', name: 'Claude 3.5 Sonnet' }] },
  { id: 'deepseek', title: 'DeepSeek', needsKey: true, defaultBaseUrl: 'https://api.deepseek.com', recommendedModel: 'deepseek-v4-flash', suggestedModels: [{ id: 'deepseek-v4-flash', name: 'DeepSeek V4 Flash' },{ id: 'deepseek-v4-flash-vision-exp', name: 'DeepSeek V4 Flash Vision' },{ id: 'deepseek-v4-pro', name: 'DeepSeek V4 Pro' }] },
  { id: 'openrouter', title: 'OpenRouter', needsKey: true, defaultBaseUrl: 'https://openrouter.ai/api/v1', recommendedModel: 'openai/gpt-4o-mini', suggestedModels: [{ id: 'openai/gpt-4o-mini', name: 'GPT-4o Mini (OpenRouter)' }] },
  { id: 'ollama', title: 'Ollama', needsKey: false, defaultBaseUrl: 'http://localhost:11434/v1', recommendedModel: 'llama3.2', suggestedModels: [{ id: 'llama3.2', name: 'Llama 3.2' }] },
  { id: 'kimi', title: 'Kimi (Moonshot)', needsKey: true, defaultBaseUrl: 'https://api.moonshot.cn/v1', recommendedModel: 'kimi-k2.5', suggestedModels: [{ id: 'kimi-k2.5', name: 'Kimi K2.5' }] },
  { id: 'qwen', title: 'Qwen (DashScope)', needsKey: true, defaultBaseUrl: 'https://dashscope-intl.aliyuncs.com/compatible-mode/v1', recommendedModel: 'qwen-plus', suggestedModels: [{ id: 'qwen-plus', name: 'Qwen Plus' }] },
  { id: 'groq', title: 'Groq', needsKey: true, defaultBaseUrl: 'https://api.groq.com/openai/v1', recommendedModel: 'llama-3.3-70b-versatile', suggestedModels: [{ id: 'llama-3.3-70b-versatile', name: 'Llama 3.3 70B' }] },
  { id: 'xai', title: 'Grok (xAI)', needsKey: true, defaultBaseUrl: 'https://api.x.ai/v1', recommendedModel: 'grok-2-latest', suggestedModels: [{ id: 'grok-2-latest', name: 'Grok 2' }] },
  { id: 'mistral', title: 'Mistral', needsKey: true, defaultBaseUrl: 'https://api.mistral.ai/v1', recommendedModel: 'mistral-large-latest', suggestedModels: [{ id: 'mistral-large-latest', name: 'Mistral Large' }] },
  { id: 'custom', title: 'Custom (OpenAI-compatible)', needsKey: true, recommendedModel: 'gpt-4o-mini' },
];
