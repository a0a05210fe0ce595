// The prompts waiting for the user's go-ahead.
import { X } from 'lucide-react';
import { useAgent, useAgentActions } from '../../store/AgentProvider';

export function QueueBox() {
  const { queue, queueCount, running } = useAgent('queue', 'queueCount', 'running');
  const actions = useAgentActions();
  if (queueCount === 0) return null;
  return (
    <section className="queue-box" aria-label="待处理任务">
      <div className="queue-head">
        <span>
          待处理任务 {queueCount}
          {running && ' · 运行中'}
        </span>
        <span className="grow" />
        <button type="button" className="ghost" onClick={actions.approveAll}>
          全部执行
        </button>
        <button type="button" className="ghost" onClick={actions.clearQueue}>
          清空队列
        </button>
      </div>
      <ol className="queue-items">
        {queue.map((q, i) => (
          <li key={q.id}>
            <span className="queue-index">{i + 1}</span>
            <span className="queue-text">{q.text}</span>
            {q.approved ? (
              <span className="muted">待执行</span>
            ) : (
              <button type="button" className="ghost" onClick={() => actions.approvePrompt(q.id)}>
                执行
              </button>
            )}
            <button
              type="button"
              className="icon-button"
              aria-label="移除该任务"
              title="移除该任务"
              onClick={() => actions.rejectPrompt(q.id)}
            >
              <X size={14} />
            </button>
          </li>
        ))}
      </ol>
    </section>
  );
}
