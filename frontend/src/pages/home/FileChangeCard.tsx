// A file written or edited by the agent: the new text, or the edit as a coloured diff.
import { useState } from 'react';
import { copyText } from '../../components/clipboard';
import type { FileChange } from '../../store/agent';

const LANGS: Record<string, string> = {
  ts: 'TypeScript', tsx: 'TSX', js: 'JavaScript', jsx: 'JSX', py: 'Python', go: 'Go', rs: 'Rust', c: 'C', h: 'C',
  cpp: 'C++', hpp: 'C++', cc: 'C++', java: 'Java', cs: 'C#', rb: 'Ruby', php: 'PHP', sh: 'Shell', ps1: 'PowerShell',
  md: 'Markdown', json: 'JSON', yaml: 'YAML', yml: 'YAML', toml: 'TOML', html: 'HTML', css: 'CSS', sql: 'SQL', txt: 'Text',
};

function language(path: string): string {
  const ext = path.split('.').pop()?.toLowerCase() ?? '';
  return LANGS[ext] ?? (ext ? ext.toUpperCase() : 'Text');
}

export function FileChangeCard({ id, change }: { id: string; change: FileChange }) {
  const [copied, setCopied] = useState(false);
  const name = change.path.split(/[\\/]/).pop() || change.path;
  const lines = change.content.split('\n');
  const diff = change.changeKind === 'edit';
  const added = diff ? lines.filter((l) => l.startsWith('+')).length : 0;
  const removed = diff ? lines.filter((l) => l.startsWith('-')).length : 0;
  return (
    <div className={`file-card ${change.status}`} data-code-card data-item={id} aria-label={`文件 ${name}`}>
      <div className="file-head">
        <span className="file-name" title={change.path}>
          {name}
        </span>
        <span className="muted">{language(change.path)}</span>
        {diff && (
          <span className="diff-counts">
            <span className="added">+{added}</span> <span className="removed">-{removed}</span>
          </span>
        )}
        <span className="grow" />
        <span className="muted">{change.status === 'streaming' ? 'Writing' : 'Ready'}</span>
        <button
          type="button"
          className="ghost small"
          onClick={() =>
            void copyText(change.content).then(() => {
              setCopied(true);
              setTimeout(() => setCopied(false), 1500);
            })
          }
        >
          {copied ? 'Copied' : 'Copy code'}
        </button>
      </div>
      <pre className="file-body">
        <code>
          {diff
            ? lines.map((l, i) => (
                <span key={i} className={l.startsWith('@@') ? 'hunk' : l.startsWith('+') ? 'add' : l.startsWith('-') ? 'del' : undefined}>
                  {l}
                  {'\n'}
                </span>
              ))
            : change.content}
        </code>
      </pre>
      {change.status === 'error' && <div className="file-error">{change.error || '修改失败'}</div>}
    </div>
  );
}
