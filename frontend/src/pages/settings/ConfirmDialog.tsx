// A confirmation before something that cannot be undone; its action button is styled as dangerous.
import * as Dialog from '@radix-ui/react-dialog';

export function ConfirmDialog({
  open,
  title,
  text,
  action,
  onCancel,
  onConfirm,
}: {
  open: boolean;
  title: string;
  text: string;
  action: string;
  onCancel: () => void;
  onConfirm: () => void;
}) {
  return (
    <Dialog.Root open={open} onOpenChange={(v) => !v && onCancel()}>
      <Dialog.Portal>
        <Dialog.Overlay className="dialog-overlay confirm-overlay" />
        <Dialog.Content className="dialog confirm" role="alertdialog">
          <Dialog.Title>{title}</Dialog.Title>
          <Dialog.Description>{text}</Dialog.Description>
          <div className="dialog-actions">
            <button type="button" className="ghost" onClick={onCancel}>
              取消
            </button>
            <button type="button" className="danger-button" onClick={onConfirm}>
              {action}
            </button>
          </div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
