// Theme mode and the custom palette editor. A mode applies and saves at once; colour edits preview
// at once and are written only by "保存"; leaving unsaved restores the saved appearance.
import { useEffect, useRef, useState } from 'react';
import { call, isPreview } from '../../bridge/client';
import { errorText, getConfig } from './api';
import {
  COLOR_GROUPS,
  DARK_PALETTE,
  LIGHT_PALETTE,
  applyAppearance,
  currentAppearance,
  normalize,
  resolve,
  type Appearance,
  type Mode,
} from './appearance';
import { ColorInput } from './ColorInput';
import { SettingsFooter } from './SettingsFooter';

const MODES: { id: Mode; label: string; hint: string }[] = [
  { id: 'system', label: '跟随系统', hint: '随系统自动切换' },
  { id: 'light', label: '浅色', hint: '明亮界面' },
  { id: 'dark', label: '深色', hint: '暗色界面' },
  { id: 'custom', label: '自定义', hint: '逐区调色' },
];

function same(a: Appearance, b: Appearance): boolean {
  return a.Mode === b.Mode && Object.keys(LIGHT_PALETTE).every((k) => a.Colors[k] === b.Colors[k]);
}

export function AppearanceSection() {
  const [saved, setSaved] = useState<Appearance>(() => currentAppearance());
  const [draft, setDraft] = useState<Appearance>(() => currentAppearance());
  const [open, setOpen] = useState<Record<string, boolean>>({ [COLOR_GROUPS[0].title]: true });
  const [saving, setSaving] = useState(false);
  const [message, setMessage] = useState<{ text: string; error: boolean }>();
  const savedRef = useRef(saved);
  savedRef.current = saved;

  useEffect(() => {
    getConfig().then(
      (c) => {
        const a = normalize(c?.Appearance);
        setSaved(a);
        setDraft(a);
        applyAppearance(a);
      },
      () => {},
    );
    // Leaving the section drops the preview.
    return () => applyAppearance(savedRef.current);
  }, []);

  const preview = (a: Appearance) => {
    setDraft(a);
    applyAppearance(a);
    setMessage(undefined);
  };

  const chooseMode = (mode: Mode) => {
    // Light and dark take their palette, "system" the defaults (it paints by the preference), custom the
    // colours shown.
    const shown = resolve(draft, window.matchMedia?.('(prefers-color-scheme: dark)').matches).colors;
    const colors = mode === 'light' ? LIGHT_PALETTE : mode === 'dark' ? DARK_PALETTE : mode === 'custom' ? shown : LIGHT_PALETTE;
    const next: Appearance = { Mode: mode, Colors: { ...colors } };
    const before = saved;
    preview(next);
    setSaved(next);
    if (isPreview()) return; // the local copy is all the preview keeps
    call('SaveAppearance', next).catch(() => {
      setSaved(before);
      setMessage({ text: '主题保存失败，请稍后重试。', error: true });
    });
  };

  const editColor = (field: string, value: string) => {
    const base = draft.Mode === 'custom' ? draft.Colors : resolve(draft, window.matchMedia?.('(prefers-color-scheme: dark)').matches).colors;
    preview({ Mode: 'custom', Colors: { ...base, [field]: value } });
  };

  const save = async () => {
    setSaving(true);
    try {
      if (!isPreview()) await call('SaveAppearance', draft);
      setSaved(draft);
      setMessage({ text: '外观已保存。', error: false });
    } catch (e) {
      setMessage({ text: errorText(e, '保存失败，请稍后重试。'), error: true });
    } finally {
      setSaving(false);
    }
  };

  const dirty = !same(draft, saved);
  const allOpen = COLOR_GROUPS.every((g) => open[g.title]);

  return (
    <section className="settings-section" aria-label="外观">
      <h3>主题模式</h3>
      <div className="mode-grid" role="radiogroup" aria-label="主题模式">
        {MODES.map((m) => (
          <button
            key={m.id}
            type="button"
            role="radio"
            aria-checked={draft.Mode === m.id}
            className={`mode-card${draft.Mode === m.id ? ' active' : ''}`}
            onClick={() => chooseMode(m.id)}
          >
            <strong>{m.label}</strong>
            <small>{m.hint}</small>
          </button>
        ))}
      </div>
      {draft.Mode === 'custom' && (
        <div className="custom-editor">
          <div className="editor-head">
            <div>
              <h4>区域颜色</h4>
              <small className="muted">修改后即时预览，保存后才会写入配置</small>
            </div>
            <div className="toolbar">
              <span className="muted">载入底稿</span>
              <button type="button" className="ghost" onClick={() => preview({ Mode: 'custom', Colors: { ...LIGHT_PALETTE } })}>
                浅色底稿
              </button>
              <button type="button" className="ghost" onClick={() => preview({ Mode: 'custom', Colors: { ...DARK_PALETTE } })}>
                深色底稿
              </button>
              <button
                type="button"
                className="link"
                onClick={() => setOpen(Object.fromEntries(COLOR_GROUPS.map((g) => [g.title, !allOpen])))}
              >
                {allOpen ? '全部收起' : '全部展开'}
              </button>
            </div>
          </div>
          {COLOR_GROUPS.map((g) => (
            <div key={g.title} className="color-group">
              <button
                type="button"
                className="group-head"
                aria-expanded={!!open[g.title]}
                onClick={() => setOpen({ ...open, [g.title]: !open[g.title] })}
              >
                <strong>{g.title}</strong>
                <small className="muted">{g.hint}</small>
              </button>
              {open[g.title] &&
                g.fields.map((f) => <ColorInput key={f} name={f} value={draft.Colors[f]} onChange={(v) => editColor(f, v)} />)}
            </div>
          ))}
        </div>
      )}
      {(dirty || message) && (
        <SettingsFooter
          message={message?.text}
          error={message?.error}
          canDiscard={dirty}
          canSave={dirty}
          saving={saving}
          onDiscard={() => preview(saved)}
          onSave={save}
        />
      )}
    </section>
  );
}
