// One banner at a time: the start-up error, else the error, else the notice.
import { useAgent, useAgentActions } from '../../store/AgentProvider';
import { MISSING_KEY_NOTE, missingKey, requestSettings } from '../settings/openSettings';

export function Banner() {
  const { initError, error, notice } = useAgent('initError', 'error', 'notice');
  const actions = useAgentActions();
  if (initError) {
    return (
      <div className="banner error" role="alert">
        后端初始化失败：{initError}
      </div>
    );
  }
  if (error) {
    return (
      <div className="banner error" role="alert">
        <span>{error}</span>
        {missingKey(error) && (
          <button type="button" className="ghost" onClick={() => requestSettings(MISSING_KEY_NOTE)}>
            去设置
          </button>
        )}
      </div>
    );
  }
  if (notice) {
    return (
      <div className="banner notice" role="status">
        <span>{notice}</span>
        <button type="button" className="ghost" onClick={actions.dismissNotice}>
          知道了
        </button>
      </div>
    );
  }
  return null;
}
