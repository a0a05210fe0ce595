// A labelled on/off switch.
export function Switch({
  checked,
  label,
  text,
  disabled,
  onChange,
}: {
  checked: boolean;
  label: string;
  text: string;
  disabled?: boolean;
  onChange: (v: boolean) => void;
}) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={checked}
      aria-label={label}
      className={`switch${checked ? ' on' : ''}`}
      disabled={disabled}
      onClick={() => onChange(!checked)}
    >
      <span className="switch-knob" aria-hidden />
      <span className="switch-text">{text}</span>
    </button>
  );
}
