// The models form as plain data: its first state from the catalogue and the settings, a change of
// provider, whether there is something to save, what blocks saving, and what is sent.
import type { FullConfig, LLMConfig, ProviderInfo } from './api';

export interface ModelForm {
  provider: string;
  apiKey: string;
  model: string;
  customModel: boolean;
  baseUrl: string;
  temperature: number;
}

// What the settings say per provider: a key stored, and the stored base URL.
export interface StoredProviders {
  hasKey: Record<string, boolean>;
  baseUrl: Record<string, string>;
}

export function recommendedModel(p: ProviderInfo | undefined): string {
  return p?.recommendedModel || p?.suggestedModels?.[0]?.id || '';
}

function isSuggested(p: ProviderInfo | undefined, model: string): boolean {
  return !!p?.suggestedModels?.some((m) => m.id === model);
}

export function storedOf(cfg: FullConfig): StoredProviders {
  const llm = cfg.LLM ?? {};
  const hasKey: Record<string, boolean> = {};
  const baseUrl: Record<string, string> = {};
  for (const [id, prof] of Object.entries(llm.Profiles ?? {})) {
    if (prof?.APIKey) hasKey[id] = true;
    if (prof?.BaseURL) baseUrl[id] = prof.BaseURL;
  }
  if (llm.Provider && llm.APIKey) hasKey[llm.Provider] = true;
  return { hasKey, baseUrl };
}

export function initialForm(cfg: FullConfig, providers: ProviderInfo[]): ModelForm {
  const llm = cfg.LLM ?? {};
  const provider = llm.Provider || providers[0]?.id || 'openai';
  const info = providers.find((p) => p.id === provider);
  const model = llm.Model || recommendedModel(info) || 'gpt-4o-mini';
  const stored = storedOf(cfg);
  const baseUrl = stored.baseUrl[provider] || llm.BaseURL || info?.defaultBaseUrl || '';
  return {
    provider,
    apiKey: '',
    model,
    customModel: !isSuggested(info, model),
    baseUrl,
    temperature: typeof llm.Temperature === 'number' ? llm.Temperature : 0.7,
  };
}

export function changeProvider(form: ModelForm, id: string, providers: ProviderInfo[], stored: StoredProviders): ModelForm {
  const info = providers.find((p) => p.id === id);
  const model = recommendedModel(info) || form.model;
  return {
    ...form,
    provider: id,
    apiKey: '',
    baseUrl: stored.baseUrl[id] || info?.defaultBaseUrl || '',
    model,
    customModel: !info?.suggestedModels?.length || !isSuggested(info, model),
  };
}

export function isDirty(form: ModelForm, loaded: ModelForm): boolean {
  return (
    form.apiKey.trim() !== '' ||
    form.provider !== loaded.provider ||
    form.model.trim() !== loaded.model.trim() ||
    form.baseUrl.trim() !== loaded.baseUrl.trim() ||
    form.temperature !== loaded.temperature
  );
}

// Why the form cannot be saved, or '' when it can.
export function blocker(form: ModelForm, providers: ProviderInfo[], stored: StoredProviders): string {
  const info = providers.find((p) => p.id === form.provider);
  if (form.provider === 'custom' && !form.baseUrl.trim()) return '自定义接口需要填写 API 地址。';
  if (info?.needsKey && !form.apiKey.trim() && !stored.hasKey[form.provider]) return '请先填写 API Key。';
  if (!form.model.trim()) return '请填写或选择模型名称。';
  return '';
}

// Every stored profile goes back as the settings gave it (masked keys, which the back end keeps),
// so saving one provider never drops another's key; the edited provider carries what was typed.
export function savePayload(form: ModelForm, cfg: FullConfig): LLMConfig {
  const profiles: Record<string, { APIKey?: string; BaseURL?: string }> = {};
  for (const [id, prof] of Object.entries(cfg.LLM?.Profiles ?? {})) profiles[id] = { ...prof };
  const old = cfg.LLM ?? {};
  if (old.Provider && !profiles[old.Provider] && (old.APIKey || old.BaseURL)) {
    profiles[old.Provider] = { APIKey: old.APIKey, BaseURL: old.BaseURL };
  }
  profiles[form.provider] = {
    APIKey: form.apiKey || profiles[form.provider]?.APIKey || '',
    BaseURL: form.baseUrl.trim(),
  };
  return {
    Provider: form.provider,
    APIKey: form.apiKey,
    Model: form.model.trim(),
    BaseURL: form.baseUrl.trim(),
    Temperature: form.temperature,
    Profiles: profiles,
  };
}
