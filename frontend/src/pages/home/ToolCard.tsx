// A tool call's card: its name, arguments and state, and the approval buttons while it waits.
import { Check, LoaderCircle, ShieldQuestion, TriangleAlert } from 'lucide-react';
import { useState } from 'react';
import type { ToolActivity } from '../../store/agent';
import { useAgentActions } from '../../store/AgentProvider';

function summary(a: ToolActivity): string {
  try {
    const args = JSON.parse(a.arguments || '{}');
    if (typeof args.command === 'string') return args.command;
    if (typeof args.path === 'string') return args.path;
    if (typeof args.url === 'string') return args.url;
    if (typeof args.query === 'string') return args.query;
    if (typeof args.pattern === 'string') return args.pattern;
  } catch {
    // shown as given
  }
  return a.arguments;
}

export function ToolCard({ activity: a }: { activity: ToolActivity }) {
  const actions = useAgentActions();
  const [open, setOpen] = useState(false);
  const state =
    a.status === 'awaiting' ? '等待批准' : a.status === 'running' ? '执行中…' : a.status === 'done' ? '完成' : a.error || '失败';
  const Icon = a.status === 'awaiting' ? ShieldQuestion : a.status === 'running' ? LoaderCircle : a.status === 'done' ? Check : TriangleAlert;
  const live = a.status === 'running' || a.status === 'awaiting';
  const detail = a.result || a.error;
  return (
    <div className={`tool-card ${a.status}${a.name === 'bash' && live ? ' animated' : ''}`} aria-label={`工具 ${a.name}`}>
      <div className="tool-head">
        <Icon size={15} className={a.status === 'running' ? 'spin' : undefined} aria-hidden />
        <span className="tool-name">{a.name}</span>
        <span className="tool-args" title={a.arguments}>
          {summary(a)}
        </span>
        <span className={`tool-state ${a.status}`}>{state}</span>
      </div>
      {a.status === 'awaiting' && (
        <div className="tool-actions">
          <button type="button" className="primary" onClick={() => actions.resolveTool(a.id, true)}>
            允许
          </button>
          <button type="button" className="ghost" onClick={() => actions.resolveTool(a.id, false)}>
            拒绝
          </button>
        </div>
      )}
      {detail && !live && (
        <div className="tool-detail">
          <button type="button" className="link" onClick={() => setOpen((v) => !v)}>
            {open ? '收起输出' : '查看输出'}
          </button>
          {open && <pre className="tool-output">{detail}</pre>}
        </div>
      )}
    </div>
  );
}
