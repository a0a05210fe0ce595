// The one right-click menu of the page. What it offers depends on where the click was: the text
// box, a message, a code card, the conversation background, or anywhere else (only "复制", and
// only with a selection; otherwise the system's menu is suppressed).
import * as ContextMenu from '@radix-ui/react-context-menu';
import { useState, type ReactNode } from 'react';
import { useAgentActions } from '../store/AgentProvider';
import { ui } from '../ui';
import { copyText, pasteText, selectedText } from './clipboard';

interface Entry {
  label: string;
  run: () => void;
}

export function AppContextMenu({ children }: { children: ReactNode }) {
  const [entries, setEntries] = useState<Entry[]>([]);
  const actions = useAgentActions();

  const build = (target: HTMLElement): Entry[] => {
    const sel = selectedText();
    const copySel = (label: string): Entry[] => (sel ? [{ label, run: () => void copyText(sel) }] : []);
    const field = target.closest('textarea, input[type="text"], input:not([type])') as HTMLTextAreaElement | null;
    if (field) {
      const range = () => [field.selectionStart ?? 0, field.selectionEnd ?? 0] as const;
      const insert = (text: string) => {
        field.focus();
        document.execCommand('insertText', false, text);
      };
      return [
        {
          label: '剪切',
          run: () => {
            const [a, b] = range();
            void copyText(field.value.slice(a, b));
            field.focus();
            document.execCommand('delete');
          },
        },
        {
          label: '复制',
          run: () => {
            const [a, b] = range();
            void copyText(field.value.slice(a, b));
          },
        },
        { label: '粘贴', run: () => void pasteText().then((t) => t && insert(t)) },
        {
          label: '全选',
          run: () => {
            field.focus();
            field.select();
          },
        },
      ];
    }
    const code = target.closest('[data-code-card]') as HTMLElement | null;
    if (code) {
      const text = code.querySelector('code')?.textContent ?? '';
      return [...copySel('复制选中'), { label: '复制代码', run: () => void copyText(text) }];
    }
    const message = target.closest('[data-message-role]') as HTMLElement | null;
    if (message) {
      const text = message.dataset.copyText ?? '';
      const user = message.dataset.messageRole === 'user';
      return [...copySel('复制选中'), { label: user ? '复制消息' : '复制回复', run: () => void copyText(text) }];
    }
    if (target.closest('[data-conversation]')) {
      return [
        ...copySel('复制选中'),
        { label: '新会话', run: () => void actions.newSession() },
        { label: '历史记录', run: () => ui.openHistory?.() },
        { label: '粘贴到输入框', run: () => void pasteText().then((t) => ui.pasteIntoComposer?.(t)) },
      ];
    }
    return copySel('复制');
  };

  return (
    <ContextMenu.Root modal={false}>
      <ContextMenu.Trigger
        asChild
        onContextMenu={(e) => {
          const next = build(e.target as HTMLElement);
          // Nothing to offer: no menu at all, not even the system's.
          if (next.length === 0) e.preventDefault();
          setEntries(next);
        }}
      >
        {children}
      </ContextMenu.Trigger>
      <ContextMenu.Portal>
        <ContextMenu.Content className="context-menu">
          {entries.map((en) => (
            <ContextMenu.Item key={en.label} className="context-item" onSelect={en.run}>
              {en.label}
            </ContextMenu.Item>
          ))}
        </ContextMenu.Content>
      </ContextMenu.Portal>
    </ContextMenu.Root>
  );
}
