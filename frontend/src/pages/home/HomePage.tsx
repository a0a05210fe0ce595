// The home page: the task panel and, beside it, the workspace panel.
import { TaskPanel } from './TaskPanel';
import { WorkspacePanel } from './workspace/WorkspacePanel';

export function HomePage() {
  return (
    <div className="home">
      <TaskPanel />
      <WorkspacePanel />
    </div>
  );
}
