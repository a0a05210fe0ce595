// The tools page: the skill manager and the desk tools.
import { useState } from 'react';
import { DeskToolsTab } from './DeskToolsTab';
import { SkillsTab } from './SkillsTab';
import '../monitor/monitor.css';

export function ToolsPage() {
  const [tab, setTab] = useState<'skills' | 'desk'>('skills');
  return (
    <section className="tools-page" aria-label="工具页">
      <div className="page-tabs" role="tablist">
        <button type="button" role="tab" aria-selected={tab === 'skills'} className={`page-tab${tab === 'skills' ? ' active' : ''}`} onClick={() => setTab('skills')}>
          Skills
        </button>
        <button type="button" role="tab" aria-selected={tab === 'desk'} className={`page-tab${tab === 'desk' ? ' active' : ''}`} onClick={() => setTab('desk')}>
          工具
        </button>
      </div>
      {tab === 'skills' ? <SkillsTab /> : <DeskToolsTab />}
    </section>
  );
}
