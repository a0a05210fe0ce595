// The settings dialog: memory, models, appearance, security and about. It keeps nothing between
// openings but what the back end stores; switching section drops unsaved edits.
import * as Dialog from '@radix-ui/react-dialog';
import { X } from 'lucide-react';
import { useEffect, useState } from 'react';
import { AboutSection } from './AboutSection';
import { AppearanceSection } from './AppearanceSection';
import { MemorySection } from './MemorySection';
import { ModelsSection } from './ModelsSection';
import { SecuritySection } from './SecuritySection';
import './settings.css';

type Section = 'memory' | 'models' | 'appearance' | 'security' | 'about';

const SECTIONS: { id: Section; label: string }[] = [
  { id: 'memory', label: '记忆' },
  { id: 'models', label: '模型' },
  { id: 'appearance', label: '外观' },
  { id: 'security', label: '安全' },
  { id: 'about', label: '高级' },
];

export function SettingsDialog({
  open,
  onOpenChange,
  note,
}: {
  open: boolean;
  onOpenChange: (v: boolean) => void;
  // A one-line explanation shown above the models form (why the dialog was opened).
  note?: string;
}) {
  const [section, setSection] = useState<Section>('models');
  // Every opening starts on the models section.
  useEffect(() => {
    if (open) setSection('models');
  }, [open]);
  return (
    <Dialog.Root open={open} onOpenChange={onOpenChange}>
      <Dialog.Portal>
        <Dialog.Overlay className="dialog-overlay" />
        <Dialog.Content className="dialog settings-dialog" aria-describedby={undefined}>
          <nav className="settings-nav" aria-label="设置分区">
            <Dialog.Title className="settings-title">设置</Dialog.Title>
            {SECTIONS.map((s) => (
              <button
                key={s.id}
                type="button"
                className={`settings-tab${section === s.id ? ' active' : ''}`}
                aria-current={section === s.id ? 'page' : undefined}
                onClick={() => setSection(s.id)}
              >
                {s.label}
              </button>
            ))}
          </nav>
          <div className="settings-detail">
            <Dialog.Close className="icon-button settings-close" aria-label="关闭设置">
              <X size={16} />
            </Dialog.Close>
            {section === 'memory' && <MemorySection />}
            {section === 'models' && <ModelsSection note={note} />}
            {section === 'appearance' && <AppearanceSection />}
            {section === 'security' && <SecuritySection />}
            {section === 'about' && <AboutSection />}
          </div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
