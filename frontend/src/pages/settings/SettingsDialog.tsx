// The settings dialog opened from the menu bar. Its sections (model, agent, appearance, memory,
// skills, data) come with their own piece of work; until then it says so.
import * as Dialog from '@radix-ui/react-dialog';
import { X } from 'lucide-react';

export function SettingsDialog({ open, onOpenChange }: { open: boolean; onOpenChange: (v: boolean) => void }) {
  return (
    <Dialog.Root open={open} onOpenChange={onOpenChange}>
      <Dialog.Portal>
        <Dialog.Overlay className="dialog-overlay" />
        <Dialog.Content className="dialog settings-dialog" aria-describedby={undefined}>
          <div className="dialog-head">
            <Dialog.Title>设置</Dialog.Title>
            <Dialog.Close className="icon-button" aria-label="关闭设置">
              <X size={16} />
            </Dialog.Close>
          </div>
          <p className="muted">设置页面即将推出。</p>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
