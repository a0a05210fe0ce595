// In `tovi serve` the page cannot open a file dialog; the path is typed here instead.
import { useState } from 'react';

export interface PathAsk {
  title: string;
  run: (path: string) => void;
}

export function PathPrompt({ ask, onCancel }: { ask: PathAsk; onCancel: () => void }) {
  const [path, setPath] = useState('');
  return (
    <form
      className="path-prompt"
      onSubmit={(e) => {
        e.preventDefault();
        if (path.trim()) ask.run(path.trim());
      }}
    >
      <label className="field grow">
        <span>{ask.title}</span>
        <input type="text" value={path} spellCheck={false} placeholder="/path/to/file" onChange={(e) => setPath(e.target.value)} />
      </label>
      <button type="submit" className="primary" disabled={!path.trim()}>
        确定
      </button>
      <button type="button" className="ghost" onClick={onCancel}>
        取消
      </button>
    </form>
  );
}
