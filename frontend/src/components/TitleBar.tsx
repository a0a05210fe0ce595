// The frameless window's title bar: drag to move, double-click to maximise, and its three buttons.
import { Minus, Square, X } from 'lucide-react';
import { windowControl } from '../bridge/client';

export function TitleBar() {
  const onButton = (e: React.MouseEvent) => !!(e.target as Element).closest('button');
  return (
    <header
      className="titlebar"
      onMouseDown={(e) => {
        if (e.button === 0 && e.detail === 1 && !onButton(e)) windowControl('drag');
      }}
      onDoubleClick={(e) => {
        if (!onButton(e)) windowControl('toggleMaximize');
      }}
    >
      <span className="name">Tovi</span>
      <span className="window-controls">
        <button type="button" aria-label="最小化" title="最小化" onClick={() => windowControl('minimize')}>
          <Minus size={14} />
        </button>
        <button type="button" aria-label="最大化" title="最大化" onClick={() => windowControl('toggleMaximize')}>
          <Square size={12} />
        </button>
        <button type="button" className="close" aria-label="关闭" title="关闭" onClick={() => windowControl('close')}>
          <X size={14} />
        </button>
      </span>
    </header>
  );
}
