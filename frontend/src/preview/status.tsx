// What a renderer shows while it works and when it fails.
import { errorMessage } from './types';

export function Rendering() {
  return <p className="muted">正在渲染…</p>;
}

export function RenderFailure({ error }: { error: unknown }) {
  return (
    <p className="ws-error" role="alert">
      {errorMessage(error) || '预览失败'}
    </p>
  );
}
