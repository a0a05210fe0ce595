// The conversation: a virtual list (only the rows in view are in the page, so a long session stays
// fast) that follows new content while the view is near the bottom. A streamed delta redraws the
// streaming row alone: the list itself draws again only when rows come, go or change state.
import { useVirtualizer } from '@tanstack/react-virtual';
import { ArrowDown } from 'lucide-react';
import { memo, useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react';
import { conversationLayout, type LayoutCache } from '../../store/agent';
import { useAgent, useAgentItem, useAgentSelector } from '../../store/AgentProvider';
import { ChatItemView } from './ChatItemView';

const FOLLOW_PX = 80;

const Row = memo(function Row({ id, index }: { id: string; index: number }) {
  const item = useAgentItem(id, index);
  return item ? <ChatItemView item={item} /> : null;
});

export function Conversation() {
  const { running } = useAgent('running');
  const cache = useRef<LayoutCache>(undefined);
  const { rows, busy } = useAgentSelector((s) => (cache.current = conversationLayout(s.items, cache.current)).layout);
  const scroller = useRef<HTMLDivElement>(null);
  const follow = useRef(true);
  const [atBottom, setAtBottom] = useState(true);

  const rowsRef = useRef(rows);
  rowsRef.current = rows;
  // Stable callbacks: the list keeps its measurements across renders.
  const getItemKey = useCallback((i: number) => rowsRef.current[i]?.id ?? i, []);
  const getScrollElement = useCallback(() => scroller.current, []);
  const estimateSize = useCallback(() => 80, []);
  const virtualizer = useVirtualizer({ count: rows.length, getScrollElement, estimateSize, overscan: 6, getItemKey });

  const thinking = running && !busy;
  const total = virtualizer.getTotalSize();

  const toBottom = useCallback(() => {
    const el = scroller.current;
    if (el) el.scrollTop = el.scrollHeight;
  }, []);

  // New rows, or the list's own measurements changed: stay at the bottom when following.
  useLayoutEffect(() => {
    if (follow.current) toBottom();
  }, [rows, total, thinking, toBottom]);

  // A row that grows (the streaming answer) is followed once per frame, after the browser's own
  // layout: the observer runs between layout and paint, so nothing is measured twice and the
  // new line is in view in the frame that shows it.
  const [grows] = useState(
    () =>
      new ResizeObserver(() => {
        if (follow.current) toBottom();
      }),
  );
  useEffect(() => () => grows.disconnect(), [grows]);
  const measure = useCallback(
    (el: HTMLDivElement | null) => {
      if (!el) return;
      virtualizer.measureElement(el);
      grows.observe(el);
      return () => {
        grows.unobserve(el);
        // The list forgets rows that left the page when told of a detached one.
        virtualizer.measureElement(null);
      };
    },
    [virtualizer, grows],
  );

  const onScroll = () => {
    const el = scroller.current;
    if (!el) return;
    const near = el.scrollHeight - el.scrollTop - el.clientHeight <= FOLLOW_PX;
    follow.current = near;
    setAtBottom(near);
  };

  const empty = rows.length === 0 && !running;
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
            {virtualizer.getVirtualItems().map((v) => {
              const row = rows[v.index];
              return (
                <div key={v.key} className="row" data-index={v.index} ref={measure} style={{ transform: `translateY(${v.start}px)` }}>
                  <Row id={row.id} index={row.index} />
                </div>
              );
            })}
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
