// The footer of the models and appearance sections: a message, "放弃" and "保存".
export function SettingsFooter({
  message,
  error,
  canDiscard,
  canSave,
  saving,
  onDiscard,
  onSave,
}: {
  message?: string;
  error?: boolean;
  canDiscard: boolean;
  canSave: boolean;
  saving: boolean;
  onDiscard: () => void;
  onSave: () => void;
}) {
  return (
    <div className="settings-footer">
      <span role="status" className={error ? 'settings-error' : 'settings-ok'}>
        {message}
      </span>
      <button type="button" className="ghost" disabled={!canDiscard || saving} onClick={onDiscard}>
        放弃
      </button>
      <button type="button" className="primary" disabled={!canSave || saving} onClick={onSave}>
        {saving ? '保存中…' : '保存'}
      </button>
    </div>
  );
}
