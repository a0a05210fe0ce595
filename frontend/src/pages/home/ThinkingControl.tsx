// The thinking level: usable for the providers that think on request, applied at once.
import * as Popover from '@radix-ui/react-popover';
import { Brain } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { call, isPreview } from '../../bridge/client';
import { useAgent } from '../../store/AgentProvider';

const LEVELS = ['off', 'low', 'medium', 'high', 'max'] as const;
const LABELS: Record<string, string> = { off: '关闭', low: '低', medium: '中', high: '高', max: '最强' };
const POLL_MS = 1500;

export function ThinkingControl() {
  const { sessionId, initError } = useAgent('sessionId', 'initError');
  const [provider, setProvider] = useState('');
  const [level, setLevel] = useState<string>('off');
  const [error, setError] = useState('');
  const pendingSet = useRef(0);

  useEffect(() => {
    if (isPreview()) return;
    let alive = true;
    const read = () =>
      call('GetConfig').then(
        (cfg) => {
          if (!alive) return;
          setProvider(cfg?.LLM?.Provider ?? '');
          // A change of our own in flight wins over a read that may predate it.
          if (pendingSet.current === 0) {
            const l = cfg?.Agent?.ThinkingLevel ?? 'off';
            setLevel((LEVELS as readonly string[]).includes(l) ? l : 'off');
          }
        },
        () => {},
      );
    read();
    const t = setInterval(read, POLL_MS);
    return () => {
      alive = false;
      clearInterval(t);
    };
  }, [sessionId]);

  const usable = provider === 'deepseek' && !initError;
  const change = (next: string) => {
    const old = level;
    setLevel(next);
    setError('');
    pendingSet.current++;
    call('SetThinkingLevel', next)
      .catch((e: Error) => {
        setLevel(old);
        setError(e.message);
      })
      .finally(() => pendingSet.current--);
  };

  return (
    <Popover.Root>
      <Popover.Trigger asChild>
        <button
          type="button"
          className={`chip${level !== 'off' && usable ? ' on' : ''}`}
          disabled={!usable}
          title={usable ? '思考强度' : '仅 DeepSeek 支持思考模式'}
        >
          <Brain size={14} aria-hidden />
          {level !== 'off' && usable ? LABELS[level] : '思考'}
        </button>
      </Popover.Trigger>
      <Popover.Portal>
        <Popover.Content className="popover" side="top" align="start" sideOffset={6}>
          <div className="popover-title">思考强度</div>
          <input
            type="range"
            min={0}
            max={4}
            step={1}
            aria-label="思考强度"
            aria-valuetext={LABELS[level]}
            value={LEVELS.indexOf(level as (typeof LEVELS)[number])}
            onChange={(e) => change(LEVELS[Number(e.target.value)])}
          />
          <div className="slider-labels">
            {LEVELS.map((l) => (
              <span key={l} className={l === level ? 'current' : undefined}>
                {LABELS[l]}
              </span>
            ))}
          </div>
          {error && <div className="image-error">{error}</div>}
        </Popover.Content>
      </Popover.Portal>
    </Popover.Root>
  );
}
