// Whether shell commands and computer-use actions run without asking.
import { ShieldCheck } from 'lucide-react';
import { useAgent, useAgentActions } from '../../store/AgentProvider';

export function AutoApproveToggle() {
  const { autoApprove, initError } = useAgent('autoApprove', 'initError');
  const actions = useAgentActions();
  return (
    <button
      type="button"
      role="switch"
      aria-checked={autoApprove}
      className={`chip${autoApprove ? ' on' : ''}`}
      title="自动批准命令和界面操作"
      disabled={!!initError}
      onClick={() => actions.setAutoApprove(!autoApprove)}
    >
      <ShieldCheck size={14} aria-hidden />
      自动批准
    </button>
  );
}
