// The task panel: header, conversation, banner, queue box and composer.
import { History, SquarePen } from 'lucide-react';
import { useEffect, useState } from 'react';
import { useAgent, useAgentActions } from '../../store/AgentProvider';
import { ui } from '../../ui';
import { Banner } from './Banner';
import { Composer } from './Composer';
import { Conversation } from './Conversation';
import { HistoryDialog } from './HistoryDialog';
import { QueueBox } from './QueueBox';

export function TaskPanel() {
  const { running, queueCount } = useAgent('running', 'queueCount');
  const actions = useAgentActions();
  const [historyOpen, setHistoryOpen] = useState(false);

  useEffect(() => {
    ui.openHistory = () => setHistoryOpen(true);
    return () => {
      ui.openHistory = undefined;
    };
  }, []);

  return (
    <section className="task-panel" aria-label="任务">
      <header className="panel-head">
        <h1>任务</h1>
        {running ? (
          <span className="badge running">运行中</span>
        ) : (
          queueCount > 0 && <span className="badge">队列 {queueCount}</span>
        )}
        <span className="grow" />
        <button type="button" className="ghost" disabled={running} onClick={() => void actions.newSession()}>
          <SquarePen size={15} aria-hidden />
          新会话
        </button>
        <button
          type="button"
          className="icon-button"
          aria-label="历史记录"
          title="历史记录"
          disabled={running}
          onClick={() => {
            actions.refreshSessions();
            setHistoryOpen(true);
          }}
        >
          <History size={16} />
        </button>
      </header>
      <Conversation />
      <Banner />
      <QueueBox />
      <Composer />
      <HistoryDialog open={historyOpen} onOpenChange={setHistoryOpen} />
    </section>
  );
}
