// Tool execution: automatic bash, global tool reach and computer use. Each switch flips at once
// and flips back when the back end refuses.
import { useEffect, useState } from 'react';
import { call } from '../../bridge/client';
import { useAgent, useAgentActions } from '../../store/AgentProvider';
import { errorText, getConfig } from './api';
import { Switch } from './Switch';

export function SecuritySection() {
  const { autoApprove, initError } = useAgent('autoApprove', 'initError');
  const actions = useAgentActions();
  const [globalTools, setGlobalTools] = useState(false);
  const [computerUse, setComputerUse] = useState(false);
  const [error, setError] = useState('');
  useEffect(() => {
    getConfig().then(
      (c) => {
        setGlobalTools(!!c?.System?.GlobalTools);
        setComputerUse(!!c?.System?.ComputerUse);
      },
      () => {},
    );
  }, []);

  const flip = (op: 'SetGlobalTools' | 'SetComputerUse', set: (v: boolean) => void, v: boolean, fallback: string) => {
    set(v);
    setError('');
    call(op, v).catch((e) => {
      set(!v);
      setError(errorText(e, fallback));
    });
  };

  return (
    <section className="settings-section" aria-label="工具执行">
      <h3>工具执行</h3>
      <div className="setting-row">
        <span>自动执行 bash</span>
        <Switch
          checked={autoApprove}
          label={autoApprove ? '关闭自动执行，改为审批' : '开启自动执行 bash'}
          text={autoApprove ? '自动' : '审批'}
          disabled={!!initError}
          onChange={(v) => actions.setAutoApprove(v)}
        />
      </div>
      <div className="setting-row">
        <span>全局工具权限</span>
        <Switch
          checked={globalTools}
          label={globalTools ? '关闭全局工具权限' : '开启全局工具权限'}
          text={globalTools ? '已开启' : '已关闭'}
          onChange={(v) => flip('SetGlobalTools', setGlobalTools, v, '更新工具权限失败')}
        />
      </div>
      <div className="setting-row">
        <span>Computer Use</span>
        <Switch
          checked={computerUse}
          label={computerUse ? '关闭桌面操控工具' : '开启桌面操控工具'}
          text={computerUse ? '已开启' : '已关闭'}
          onChange={(v) => flip('SetComputerUse', setComputerUse, v, '更新 Computer Use 失败')}
        />
      </div>
      {error && (
        <p role="alert" className="settings-error">
          {error}
        </p>
      )}
    </section>
  );
}
