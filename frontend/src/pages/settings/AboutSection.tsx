// Version, data directory and workspace.
import { useEffect, useState } from 'react';
import { call } from '../../bridge/client';
import { getConfig, type FullConfig } from './api';

export function AboutSection() {
  const [version, setVersion] = useState<string | null>(null);
  const [loading, setLoading] = useState(true);
  const [cfg, setCfg] = useState<FullConfig>();
  useEffect(() => {
    call('GetVersion').then(setVersion, () => setVersion(null)).finally(() => setLoading(false));
    getConfig().then(setCfg, () => {});
  }, []);
  return (
    <section className="settings-section" aria-label="关于">
      <h3>关于</h3>
      <dl className="about-list">
        <dt>版本</dt>
        <dd>{loading ? '加载中…' : version ? `Tovi ${version}` : '未加载'}</dd>
        <dt>数据目录</dt>
        <dd className="mono">{cfg?.DataDir ?? ''}</dd>
        <dt>工作区</dt>
        <dd className="mono">{cfg?.WorkspaceDir || '未打开'}</dd>
      </dl>
    </section>
  );
}
