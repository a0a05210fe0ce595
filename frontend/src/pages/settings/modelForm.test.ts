import { describe, expect, it } from 'vitest';
import type { FullConfig, ProviderInfo } from './api';
import { blocker, changeProvider, initialForm, isDirty, savePayload, storedOf } from './modelForm';

const providers: ProviderInfo[] = [
  {
    id: 'openai',
    title: 'OpenAI',
    needsKey: true,
    defaultBaseUrl: 'https://api.openai.com/v1',
    recommendedModel: 'gpt-4o',
    suggestedModels: [
      { id: 'gpt-4o', name: 'GPT-4o' },
      { id: 'gpt-4o-mini', name: 'GPT-4o mini' },
    ],
  },
  {
    id: 'deepseek',
    title: 'DeepSeek',
    needsKey: true,
    defaultBaseUrl: 'https://api.deepseek.com',
    suggestedModels: [{ id: 'deepseek-chat', name: 'DeepSeek Chat' }],
  },
  { id: 'ollama', title: 'Ollama', needsKey: false, defaultBaseUrl: 'http://127.0.0.1:11434/v1' },
  { id: 'custom', title: '自定义', needsKey: true },
];

// Settings as GetConfig returns them: keys masked.
const cfg: FullConfig = {
  LLM: {
    Provider: 'openai',
    Model: 'gpt-4o',
    BaseURL: 'http://127.0.0.1:9/oa',
    APIKey: 'sk-o...6789',
    Temperature: 0.3,
    Profiles: {
      openai: { APIKey: 'sk-o...6789', BaseURL: 'http://127.0.0.1:9/oa' },
      deepseek: { APIKey: 'sk-d...cdef', BaseURL: 'http://127.0.0.1:9/ds' },
    },
    Masked: true,
  },
};

describe('models form', () => {
  it('starts from the settings, and from the catalogue when they are empty', () => {
    expect(initialForm(cfg, providers)).toEqual({
      provider: 'openai',
      apiKey: '',
      model: 'gpt-4o',
      customModel: false,
      baseUrl: 'http://127.0.0.1:9/oa',
      temperature: 0.3,
    });
    expect(initialForm({}, providers)).toMatchObject({ provider: 'openai', model: 'gpt-4o', baseUrl: 'https://api.openai.com/v1', temperature: 0.7 });
    expect(initialForm({}, [])).toMatchObject({ provider: 'openai', model: 'gpt-4o-mini', customModel: true });
    // A model outside the suggestions shows the custom field.
    expect(initialForm({ LLM: { Provider: 'openai', Model: 'o9' } }, providers).customModel).toBe(true);
  });

  it('changing provider clears the key and takes the stored base URL and the recommended model', () => {
    const stored = storedOf(cfg);
    const f = { ...initialForm(cfg, providers), apiKey: 'typed' };
    expect(changeProvider(f, 'deepseek', providers, stored)).toMatchObject({
      provider: 'deepseek',
      apiKey: '',
      baseUrl: 'http://127.0.0.1:9/ds',
      model: 'deepseek-chat',
      customModel: false,
    });
    const ollama = changeProvider(f, 'ollama', providers, stored);
    expect(ollama).toMatchObject({ baseUrl: 'http://127.0.0.1:11434/v1', model: 'gpt-4o', customModel: true });
  });

  it('a typed key is a change; clearing it again is none', () => {
    const loaded = initialForm(cfg, providers);
    expect(isDirty(loaded, loaded)).toBe(false);
    expect(isDirty({ ...loaded, apiKey: 'sk-new' }, loaded)).toBe(true);
    expect(isDirty({ ...loaded, apiKey: '' }, loaded)).toBe(false);
    expect(isDirty({ ...loaded, temperature: 0.4 }, loaded)).toBe(true);
    expect(isDirty({ ...loaded, model: ' gpt-4o ' }, loaded)).toBe(false);
  });

  it('refuses to save with what is missing', () => {
    const stored = storedOf(cfg);
    const base = initialForm(cfg, providers);
    const cases: [Partial<typeof base>, string][] = [
      [{}, ''],
      [{ provider: 'custom', baseUrl: ' ' }, '自定义接口需要填写 API 地址。'],
      [{ provider: 'custom', baseUrl: 'http://x', apiKey: '' }, '请先填写 API Key。'],
      [{ provider: 'custom', baseUrl: 'http://x', apiKey: 'k' }, ''],
      [{ provider: 'ollama', model: '  ' }, '请填写或选择模型名称。'],
      [{ provider: 'ollama', model: 'llama3' }, ''],
      [{ provider: 'deepseek' }, ''],
    ];
    for (const [patch, text] of cases) expect(blocker({ ...base, ...patch }, providers, stored)).toBe(text);
    expect(blocker(base, providers, { hasKey: {}, baseUrl: {} })).toBe('请先填写 API Key。');
  });

  it('sends every stored profile as it came plus the edited one', () => {
    const f = changeProvider(initialForm(cfg, providers), 'deepseek', providers, storedOf(cfg));
    const p = savePayload({ ...f, model: ' deepseek-chat ' }, cfg);
    expect(p).toEqual({
      Provider: 'deepseek',
      APIKey: '',
      Model: 'deepseek-chat',
      BaseURL: 'http://127.0.0.1:9/ds',
      Temperature: 0.3,
      Profiles: {
        openai: { APIKey: 'sk-o...6789', BaseURL: 'http://127.0.0.1:9/oa' },
        deepseek: { APIKey: 'sk-d...cdef', BaseURL: 'http://127.0.0.1:9/ds' },
      },
    });
    const typed = savePayload({ ...f, apiKey: 'sk-new-key' }, cfg);
    expect(typed.APIKey).toBe('sk-new-key');
    expect(typed.Profiles?.deepseek.APIKey).toBe('sk-new-key');
    expect(typed.Profiles?.openai.APIKey).toBe('sk-o...6789');
  });

  it('keeps the main key of a provider that has no profile yet', () => {
    const p = savePayload(
      { provider: 'deepseek', apiKey: 'k2', model: 'deepseek-chat', customModel: false, baseUrl: '', temperature: 0.7 },
      { LLM: { Provider: 'openai', APIKey: '****', BaseURL: 'http://o' } },
    );
    expect(p.Profiles).toEqual({ openai: { APIKey: '****', BaseURL: 'http://o' }, deepseek: { APIKey: 'k2', BaseURL: '' } });
  });
});
