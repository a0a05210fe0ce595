// The monitor page: token usage, read at once and every 4 seconds while the page is shown.
import { useEffect, useState } from 'react';
import { call, isPreview } from '../../bridge/client';
import { errorText, type UsageSummary } from '../settings/api';
import { formatTokens, formatUpdated, num } from './format';
import './monitor.css';

export const POLL_MS = 4000;

export function MonitorPage() {
  const [usage, setUsage] = useState<UsageSummary>();
  const [error, setError] = useState('');
  useEffect(() => {
    if (isPreview()) {
      setUsage({});
      return;
    }
    let live = true;
    const read = () =>
      call('GetTokenUsage').then(
        (u) => {
          if (!live) return;
          setUsage(u ?? {});
          setError('');
        },
        (e) => live && setError(errorText(e, '读取用量失败')),
      );
    read();
    const timer = window.setInterval(read, POLL_MS);
    return () => {
      live = false;
      window.clearInterval(timer);
    };
  }, []);

  const sessions = usage?.sessions ?? [];
  const input = num(usage?.totalInput);
  const output = num(usage?.totalOutput);
  const any = input + output + num(usage?.requestCount) > 0 || sessions.length > 0;
  const figures: [string, number][] = [
    ['总计', input + output],
    ['输入', input],
    ['输出', output],
    ['缓存命中', num(usage?.totalCacheRead)],
    ['请求次数', num(usage?.requestCount)],
  ];

  return (
    <section className="monitor-page" aria-label="监控页">
      <div className="page-tabs" role="tablist">
        <button type="button" role="tab" aria-selected className="page-tab active">
          Token
        </button>
      </div>
      {error && (
        <p role="alert" className="settings-error">
          {error}
        </p>
      )}
      {!usage && !error && <p className="muted">正在加载用量…</p>}
      {usage && (
        <>
          <div className="figures">
            {figures.map(([label, value]) => (
              <div key={label} className="figure">
                <span className="figure-label">{label}</span>
                <strong className="figure-value">{formatTokens(value)}</strong>
              </div>
            ))}
          </div>
          {any ? (
            <div className="usage-sessions">
              <div className="usage-head">
                <div>
                  <h3>按会话</h3>
                  <small className="muted">按消耗从高到低排列</small>
                </div>
                <span className="muted">{sessions.length} 个</span>
              </div>
              <ul className="plain-list">
                {sessions.map((s) => {
                  const si = num(s.input);
                  const so = num(s.output);
                  return (
                    <li key={s.sessionId} className="usage-row">
                      <div className="grow">
                        <strong>{s.title || '未命名会话'}</strong>
                        <div className="muted small">
                          <span>{num(s.requests)} 次调用</span>
                          <span>{formatUpdated(s.updatedAt)}</span>
                          {num(s.cacheRead) > 0 && <span>cache {formatTokens(s.cacheRead)}</span>}
                        </div>
                      </div>
                      <div className="usage-right">
                        <strong>{formatTokens(si + so)}</strong>
                        <div className="muted small">
                          {formatTokens(si)} in / {formatTokens(so)} out
                        </div>
                      </div>
                    </li>
                  );
                })}
              </ul>
            </div>
          ) : (
            <div className="empty-state">
              <strong>暂无 Token 数据</strong>
              <span>完成一次对话后，输入与输出会汇总显示在这里。</span>
            </div>
          )}
        </>
      )}
    </section>
  );
}
