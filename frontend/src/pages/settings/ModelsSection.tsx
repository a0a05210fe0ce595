// The models form: provider, key, model, and (in the advanced options) temperature and base URL.
// The key field is never filled from storage and the typed key lives only in this component.
import { useEffect, useState } from 'react';
import { call, isPreview } from '../../bridge/client';
import { PREVIEW_PROVIDERS } from './previewProviders';
import { errorText, getConfig, type FullConfig, type ProviderInfo } from './api';
import {
  blocker,
  changeProvider,
  initialForm,
  isDirty,
  recommendedModel,
  savePayload,
  storedOf,
  type ModelForm,
  type StoredProviders,
} from './modelForm';
import { SettingsFooter } from './SettingsFooter';

const CUSTOM = '__custom__';

interface Loaded {
  cfg: FullConfig;
  providers: ProviderInfo[];
  form: ModelForm;
  stored: StoredProviders;
}

export function ModelsSection({ note }: { note?: string }) {
  const [loaded, setLoaded] = useState<Loaded>();
  const [failed, setFailed] = useState(false);
  const [form, setForm] = useState<ModelForm>();
  const [advanced, setAdvanced] = useState(false);
  const [saving, setSaving] = useState(false);
  const [message, setMessage] = useState<{ text: string; error: boolean }>();

  useEffect(() => {
    // The preview shows the form on the built-in copy of the catalogue; it cannot save.
    const read = isPreview() ? Promise.resolve([PREVIEW_PROVIDERS, {}] as const) : Promise.all([call('ListLLMProviders'), getConfig()]);
    read.then(
      ([list, cfg]) => {
        const providers = list ?? [];
        const f = initialForm(cfg ?? {}, providers);
        setLoaded({ cfg: cfg ?? {}, providers, form: f, stored: storedOf(cfg ?? {}) });
        setForm(f);
        if (f.provider === 'custom') setAdvanced(true);
      },
      () => setFailed(true),
    );
  }, []);

  if (failed) return <p className="settings-error">加载模型设置失败</p>;
  if (!loaded || !form) return <p className="muted">加载中…</p>;

  const { providers, stored } = loaded;
  const info = providers.find((p) => p.id === form.provider);
  const keyField = info?.fields?.find((f) => f.key === 'api_key');
  const urlField = info?.fields?.find((f) => f.key === 'base_url');
  const suggestions = info?.suggestedModels ?? [];
  const recommended = recommendedModel(info);
  const dirty = isDirty(form, loaded.form);
  const edit = (patch: Partial<ModelForm>) => {
    setForm({ ...form, ...patch });
    setMessage(undefined);
  };

  const save = async () => {
    if (isPreview()) {
      setMessage({ text: '请在桌面应用中保存设置。', error: true });
      return;
    }
    const why = blocker(form, providers, stored);
    if (why) {
      setMessage({ text: why, error: true });
      return;
    }
    setSaving(true);
    setMessage(undefined);
    try {
      await call('SaveLLMConfig', savePayload(form, loaded.cfg));
      const cfg = await getConfig().catch(() => loaded.cfg);
      const next: ModelForm = { ...form, apiKey: '', model: form.model.trim(), baseUrl: form.baseUrl.trim() };
      const nextStored = storedOf(cfg);
      nextStored.hasKey[form.provider] ||= !!form.apiKey || !!stored.hasKey[form.provider];
      setLoaded({ ...loaded, cfg, form: next, stored: nextStored });
      setForm(next);
      setMessage({ text: '已保存，可以开始对话了。', error: false });
    } catch (e) {
      setMessage({ text: errorText(e, '保存失败，请稍后重试。'), error: true });
    } finally {
      setSaving(false);
    }
  };

  return (
    <section className="settings-section" aria-label="模型">
      <h3>模型</h3>
      {note && <p className="settings-note">{note}</p>}
      <label className="field">
        <span>AI 服务商</span>
        <select
          value={form.provider}
          onChange={(e) => {
            const next = changeProvider(form, e.target.value, providers, stored);
            setForm(next);
            setMessage(undefined);
            if (next.provider === 'custom') setAdvanced(true);
          }}
        >
          {providers.map((p) => (
            <option key={p.id} value={p.id}>
              {p.title}
            </option>
          ))}
        </select>
        {info?.blurb && <small className="muted">{info.blurb}</small>}
      </label>

      {info?.needsKey && (
        <label className="field">
          <span>{keyField?.label || 'API Key'}</span>
          <input
            type="password"
            autoComplete="off"
            spellCheck={false}
            value={form.apiKey}
            placeholder={stored.hasKey[form.provider] ? '已配置，留空不修改' : keyField?.placeholder || 'sk-...'}
            onChange={(e) => edit({ apiKey: e.target.value })}
          />
          {info.envKey && <small className="muted">也可使用环境变量 {info.envKey}</small>}
        </label>
      )}

      <label className="field">
        <span>模型</span>
        {suggestions.length > 0 && (
          <select
            value={form.customModel ? CUSTOM : form.model}
            onChange={(e) =>
              e.target.value === CUSTOM
                ? edit({ customModel: true, model: '' })
                : edit({ customModel: false, model: e.target.value })
            }
          >
            {suggestions.map((m) => (
              <option key={m.id} value={m.id}>
                {(m.name || m.id) + (m.id === recommended ? '（推荐）' : '')}
              </option>
            ))}
            <option value={CUSTOM}>自定义模型 ID…</option>
          </select>
        )}
      </label>
      {(form.customModel || suggestions.length === 0) && (
        <label className="field">
          <span>自定义模型 ID</span>
          <input
            type="text"
            value={form.model}
            placeholder={recommended || '输入模型名称'}
            onChange={(e) => edit({ model: e.target.value })}
          />
        </label>
      )}

      <button type="button" className="link" aria-expanded={advanced} onClick={() => setAdvanced(!advanced)}>
        {advanced ? '收起高级选项' : '展开高级选项'}
      </button>
      {advanced && (
        <div className="advanced">
          <label className="field">
            <span>创造性（温度）</span>
            <small className="muted">数值越低回答越稳定，越高越有创意。推荐 0.7</small>
            <span className="slider-row">
              <input
                type="range"
                min={0}
                max={1}
                step={0.1}
                value={form.temperature}
                onChange={(e) => edit({ temperature: Math.round(Number(e.target.value) * 10) / 10 })}
              />
              <output>{form.temperature.toFixed(1)}</output>
            </span>
          </label>
          <label className="field">
            <span>{urlField?.label || 'API 地址'}</span>
            <input
              type="text"
              value={form.baseUrl}
              placeholder={urlField?.placeholder || info?.defaultBaseUrl || 'https://api.example.com/v1'}
              onChange={(e) => edit({ baseUrl: e.target.value })}
            />
            <small className="muted">{urlField?.help || info?.blurb || '一般无需修改，自定义接口时才需要改'}</small>
          </label>
        </div>
      )}

      <SettingsFooter
        message={message?.text}
        error={message?.error}
        canDiscard={dirty}
        canSave={dirty}
        saving={saving}
        onDiscard={() => {
          setForm(loaded.form);
          setMessage(undefined);
        }}
        onSave={save}
      />
    </section>
  );
}
