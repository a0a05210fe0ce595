// Installed skills: list, import a SKILL.md or a folder, enable or disable, delete custom ones.
// One action at a time.
import { useCallback, useEffect, useState } from 'react';
import { call, isPreview, on } from '../../bridge/client';
import { errorText, isCancelled, needsPath, type SkillInfo } from '../settings/api';
import { Switch } from '../settings/Switch';
import { PathPrompt, type PathAsk } from './PathPrompt';

export function SkillsTab() {
  const [skills, setSkills] = useState<SkillInfo[]>();
  const [loading, setLoading] = useState(true);
  const [loadError, setLoadError] = useState('');
  const [busy, setBusy] = useState<string>();
  const [notice, setNotice] = useState<{ text: string; error: boolean }>();
  const [ask, setAsk] = useState<PathAsk>();

  const load = useCallback(() => {
    setLoading(true);
    call('ListSkills').then(
      (list) => {
        setSkills(list ?? []);
        setLoadError('');
        setLoading(false);
      },
      (e) => {
        setLoadError(errorText(e, '加载 Skills 失败'));
        setLoading(false);
      },
    );
  }, []);

  useEffect(() => {
    if (isPreview()) return;
    load();
    return on('skills:cleared', load);
  }, [load]);

  const fail = (e: unknown) => {
    if (!isCancelled(e)) setNotice({ text: errorText(e, '操作失败'), error: true });
  };

  const importSkills = async (op: 'ImportSkill' | 'ImportSkillFolder', path?: string) => {
    setBusy(op);
    setNotice(undefined);
    try {
      const installed = path === undefined ? await call(op, false) : await call(op, false, path);
      setAsk(undefined);
      setNotice({ text: `已安装 ${installed?.length ?? 0} 个技能`, error: false });
      load();
    } catch (e) {
      if (needsPath(e)) {
        setAsk({
          title: op === 'ImportSkill' ? 'SKILL.md 路径' : '技能文件夹路径',
          run: (p) => void importSkills(op, p),
        });
      } else fail(e);
    } finally {
      setBusy(undefined);
    }
  };

  const toggle = (s: SkillInfo, on: boolean) => {
    setBusy('toggle');
    setSkills((list) => list?.map((x) => (x.name === s.name ? { ...x, enabled: on } : x)));
    call('SetSkillEnabled', s.name, on)
      .catch((e) => {
        setSkills((list) => list?.map((x) => (x.name === s.name ? { ...x, enabled: !on } : x)));
        fail(e);
      })
      .finally(() => setBusy(undefined));
  };

  const remove = (s: SkillInfo) => {
    setBusy(`delete:${s.name}`);
    call('DeleteSkill', s.name)
      .then(() => {
        setNotice({ text: `已删除 /${s.name}`, error: false });
        setSkills((list) => list?.filter((x) => x.name !== s.name));
      }, fail)
      .finally(() => setBusy(undefined));
  };

  if (isPreview()) {
    return (
      <div className="empty-state">
        <strong>在桌面应用中管理 Skills</strong>
        <span>浏览器预览无法访问本机技能目录。打开 Tovi 桌面端后，可在此导入 SKILL.md、启用或停用技能。</span>
      </div>
    );
  }

  const list = skills ?? [];
  if (loading && list.length === 0 && !skills) {
    return (
      <div className="empty-state">
        <strong>正在扫描 Skills</strong>
        <span>正在读取本地 SKILL.md，稍候即可启用或导入技能。</span>
      </div>
    );
  }
  if (loadError && list.length === 0) {
    return (
      <div className="empty-state">
        <strong>无法加载 Skills</strong>
        <span>{loadError}</span>
        <button type="button" className="ghost" onClick={load}>
          重试
        </button>
      </div>
    );
  }

  const importButtons = (
    <>
      <button type="button" className="primary" disabled={!!busy} onClick={() => void importSkills('ImportSkill')}>
        {busy === 'ImportSkill' ? '导入中…' : '导入 SKILL.md'}
      </button>
      <button type="button" className="ghost" disabled={!!busy} onClick={() => void importSkills('ImportSkillFolder')}>
        {busy === 'ImportSkillFolder' ? '导入中…' : '导入文件夹'}
      </button>
    </>
  );
  const enabled = list.filter((s) => s.enabled).length;

  return (
    <div className="tab-body">
      <div className="usage-head">
        <div>
          <h3>已安装技能</h3>
          <small className="muted">
            启用 {enabled} / {list.length}
            {list.length === 0 && ' · 导入含 SKILL.md 的文件或文件夹'}
          </small>
        </div>
        <div className="toolbar">
          {importButtons}
          <button type="button" className="ghost" disabled={!!busy} onClick={load}>
            刷新
          </button>
        </div>
      </div>
      {ask && <PathPrompt ask={ask} onCancel={() => setAsk(undefined)} />}
      {notice && (
        <p role={notice.error ? 'alert' : 'status'} className={notice.error ? 'settings-error' : 'settings-ok'}>
          {notice.text}
        </p>
      )}
      {list.length === 0 ? (
        <div className="empty-state">
          <strong>还没有 Skill</strong>
          <span>导入含 SKILL.md 的文件，或放入 skills/custom/&lt;name&gt;/ 后刷新。不要用 Memory playbook 代替 Skill。</span>
          <div className="toolbar">{importButtons}</div>
        </div>
      ) : (
        <ul className="plain-list">
          {list.map((s) => (
            <li key={s.name} className="list-row">
              <div className="grow">
                <strong>/{s.name}</strong> {s.category && <span className="badge">{s.category}</span>}
                <div className="small">{s.description}</div>
                <div className="muted small mono">{s.readPath}</div>
              </div>
              {s.category === 'custom' && (
                <button type="button" className="danger-button" disabled={!!busy} onClick={() => remove(s)}>
                  {busy === `delete:${s.name}` ? '…' : '删除'}
                </button>
              )}
              <Switch
                checked={s.enabled}
                label={`${s.enabled ? '启用' : '关闭'} /${s.name}`}
                text={s.enabled ? '启用' : '关闭'}
                disabled={!!busy}
                onChange={(v) => toggle(s, v)}
              />
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
