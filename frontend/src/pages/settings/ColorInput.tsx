// One colour of the custom palette: a swatch picker for the colour and a text field that takes any
// CSS colour, rgba included (the picker keeps the alpha of an rgba value).
import { parseColor, withHex } from './colors';

export function ColorInput({ name, value, onChange }: { name: string; value: string; onChange: (v: string) => void }) {
  const parsed = parseColor(value);
  return (
    <label className="color-input">
      <span className="color-name">{name}</span>
      <input
        type="color"
        aria-label={`${name} 取色`}
        value={parsed?.hex ?? '#000000'}
        onChange={(e) => onChange(withHex(value, e.target.value))}
      />
      <input type="text" aria-label={name} value={value} spellCheck={false} onChange={(e) => onChange(e.target.value)} />
    </label>
  );
}
