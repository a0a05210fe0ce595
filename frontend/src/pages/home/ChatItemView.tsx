// One conversation row: a user message, an assistant answer, a tool card or a file change card.
import { memo } from 'react';
import { Markdown } from '../../components/Markdown';
import type { ChatItem } from '../../store/agent';
import { FileChangeCard } from './FileChangeCard';
import { ToolCard } from './ToolCard';

export const ChatItemView = memo(function ChatItemView({ item }: { item: ChatItem }) {
  if (item.fileChange) return <FileChangeCard id={item.id} change={item.fileChange} />;
  if (item.toolActivity) return <ToolCard activity={item.toolActivity} />;
  if (item.role === 'user') {
    return (
      <article className="message user" data-message-role="user" data-copy-text={item.content}>
        {item.images && (
          <div className="message-images">
            {item.images.map((im, i) => (
              <img key={i} src={im.src} alt={`图片 ${i + 1}`} />
            ))}
          </div>
        )}
        {item.content && <div className="bubble">{item.content}</div>}
      </article>
    );
  }
  return (
    <article
      className="message assistant"
      data-message-role="assistant"
      data-streaming={item.streaming}
      data-copy-text={item.content}
    >
      {item.reasoningContent && (
        <details className="reasoning" open={item.streaming && !item.content}>
          <summary>{item.streaming && !item.content ? '思考中…' : '思考过程'}</summary>
          <div className="reasoning-text">{item.reasoningContent}</div>
        </details>
      )}
      {item.content && <Markdown text={item.content} streaming={item.streaming} />}
      {item.streaming && <span className="cursor" aria-hidden />}
    </article>
  );
});
