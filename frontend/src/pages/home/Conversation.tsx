// The conversation: a virtual list (only the rows in view are in the page, so a long session stays
// fast) that follows new content while the view is near the bottom.
import { useVirtualizer } from '@tanstack/react-virtual';
import { ArrowDown } from 'lucide-react';
import { useCallback, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { shownItems } from '../../store/agent';
import { useAgent } from '../../store/AgentProvider';
import { ChatItemView } from './ChatItemView';

const FOLLOW_PX = 80;

export function Conversation() {
  const { items, running } = useAgent('items', 'running');
  const shown = useMemo(() => shownItems(items), [items]);
  const scroller = useRef<HTMLDivElement>(null);
  const follow = useRef(true);
  const [atBottom, setAtBottom] = useState(true);

  const shownRef = useRef(shown);
  shownRef.current = shown;
  // Stable callbacks: the list keeps its measurements across the renders a stream causes.
  const getItemKey = useCallback((i: number) => shownRef.current[i]?.id ?? i, []);
  const getScrollElement = useCallback(() => scroller.current, []);
  const estimateSize = useCallback(() => 80, []);
  const virtualizer = useVirtualizer({ count: shown.length, getScrollElement, estimateSize, overscan: 6, getItemKey });

  const busy = shown.some((x) => x.streaming || x.toolActivity?.status === 'running' || x.toolActivity?.status === 'awaiting' || x.fileChange?.status === 'streaming');
  const thinking = running && !busy;
  const total = virtualizer.getTotalSize();

  const toBottom = useCallback(() => {
    const el = scroller.current;
    if (el) el.scrollTop = el.scrollHeight;
  }, []);

  // New content, or a row that grew: stay at the bottom when following.
  useLayoutEffect(() => {
    if (follow.current) toBottom();
  }, [shown, total, thinking, toBottom]);

  const onScroll = () => {
    const el = scroller.current;
    if (!el) return;
    const near = el.scrollHeight - el.scrollTop - el.clientHeight <= FOLLOW_PX;
    follow.current = near;
    setAtBottom(near);
  };

  const empty = shown.length === 0 && !running;
  return (
    <div className="conversation" data-conversation>
      <div className="conversation-scroll" ref={scroller} onScroll={onScroll} role="log" aria-label="对话">
        {empty ? (
          <div className="welcome">
            <h2>Tovi Agent</h2>
            <p>说出你的任务，剩下的交给我。</p>
          </div>
        ) : (
          <div className="rows" style={{ height: total }}>
            {virtualizer.getVirtualItems().map((v) => (
              <div
                key={v.key}
                className="row"
                data-index={v.index}
                ref={virtualizer.measureElement}
                style={{ transform: `translateY(${v.start}px)` }}
              >
                <ChatItemView item={shown[v.index]} />
              </div>
            ))}
          </div>
        )}
        {thinking && (
          <div className="thinking-dots" aria-label="思考中">
            <span />
            <span />
            <span />
          </div>
        )}
      </div>
      {!atBottom && (
        <button
          type="button"
          className="to-bottom"
          aria-label="回到底部"
          title="回到底部"
          onClick={() => {
            follow.current = true;
            setAtBottom(true);
            toBottom();
          }}
        >
          <ArrowDown size={16} />
        </button>
      )}
    </div>
  );
}
