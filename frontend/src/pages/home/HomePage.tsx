// The home page: the task panel and, beside it, the workspace panel (its own piece of work; the
// slot is kept here so that it lands without moving the task panel).
import { TaskPanel } from './TaskPanel';

export function HomePage() {
  return (
    <div className="home">
      <TaskPanel />
      {/* workspace panel slot */}
    </div>
  );
}
