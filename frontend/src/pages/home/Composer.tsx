// The composer: the text box, attached images, send/stop, and the toolbar under it.
import { ImagePlus, Send, Square, X } from 'lucide-react';
import { useEffect, useRef, useState, type ClipboardEvent, type KeyboardEvent } from 'react';
import { checkImages, IMAGE_TYPES, toAttachment, type Attached } from '../../store/images';
import { useAgent, useAgentActions } from '../../store/AgentProvider';
import { ui } from '../../ui';
import { AutoApproveToggle } from './AutoApproveToggle';
import { ThinkingControl } from './ThinkingControl';

function readImage(file: File): Promise<Attached> {
  return new Promise((resolve, reject) => {
    const r = new FileReader();
    r.onload = () => {
      const src = String(r.result);
      resolve({ mediaType: file.type, data: src.slice(src.indexOf(',') + 1), src });
    };
    r.onerror = () => reject(r.error);
    r.readAsDataURL(file);
  });
}

export function Composer() {
  const { running, initError, failedSends } = useAgent('running', 'initError', 'failedSends');
  const actions = useAgentActions();
  const [text, setText] = useState('');
  const [images, setImages] = useState<Attached[]>([]);
  const [imageError, setImageError] = useState('');
  const [emptyHint, setEmptyHint] = useState(false);
  const box = useRef<HTMLTextAreaElement>(null);
  const picker = useRef<HTMLInputElement>(null);
  const imagesRef = useRef(images);
  imagesRef.current = images;
  const textRef = useRef(text);
  textRef.current = text;
  // The prompt last sent while nothing ran: its turn is the next one, and when that turn fails
  // before the model answers (no key yet, a refused key, no network) the prompt comes back here.
  const lastSent = useRef<{ text: string; images: Attached[] }>(undefined);
  const failuresSeen = useRef(failedSends);

  useEffect(() => {
    ui.pasteIntoComposer = (t) => {
      if (t) setText((cur) => cur + t);
      box.current?.focus();
    };
    return () => {
      ui.pasteIntoComposer = undefined;
    };
  }, []);

  useEffect(() => {
    if (!emptyHint) return;
    const t = setTimeout(() => setEmptyHint(false), 3000);
    return () => clearTimeout(t);
  }, [emptyHint]);

  const attach = async (files: File[]) => {
    if (files.length === 0) return;
    const { take, error } = checkImages(imagesRef.current.length, files);
    setImageError(error);
    const read = await Promise.all(take.map(readImage).map((p) => p.catch(() => undefined)));
    setImages((cur) => [...cur, ...read.filter((x): x is Attached => !!x)].slice(0, 6));
  };

  useEffect(() => {
    if (failedSends === failuresSeen.current) return;
    failuresSeen.current = failedSends;
    const sent = lastSent.current;
    lastSent.current = undefined;
    // Whatever was typed since wins over the old prompt.
    if (!sent || textRef.current || imagesRef.current.length) return;
    setText(sent.text);
    setImages(sent.images);
  }, [failedSends]);

  const send = async () => {
    if (!text.trim() && images.length === 0) {
      setEmptyHint(true);
      return;
    }
    const sentText = text;
    const sentImages = images;
    lastSent.current = running ? undefined : { text: sentText, images: sentImages };
    setText('');
    setImages([]);
    setImageError('');
    const ok = await actions.send(sentText, sentImages.map(toAttachment));
    if (!ok) {
      // Keep what the user wrote so that nothing is lost to a failed send.
      lastSent.current = undefined;
      setText((cur) => cur || sentText);
      setImages((cur) => (cur.length ? cur : sentImages));
    }
  };

  const onKeyDown = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (e.key !== 'Enter' || e.shiftKey) return;
    // An input method composing a word uses Enter to confirm it.
    if (e.nativeEvent.isComposing || e.keyCode === 229) return;
    e.preventDefault();
    void send();
  };

  const onPaste = (e: ClipboardEvent<HTMLTextAreaElement>) => {
    const files = [...e.clipboardData.files].filter((f) => f.type.startsWith('image/'));
    if (files.length === 0) return;
    e.preventDefault();
    void attach(files);
  };

  const disabled = !!initError;
  const placeholder = disabled ? '后端未就绪，无法发送任务' : images.length ? '添加说明，或直接发送图片…' : '输入任务描述…';

  return (
    <div className="composer">
      <div className={`composer-box${emptyHint ? ' shake' : ''}`}>
        {images.length > 0 && (
          <div className="thumbs">
            {images.map((im, i) => (
              <div key={i} className="thumb">
                <img src={im.src} alt={`附件 ${i + 1}`} />
                <button
                  type="button"
                  aria-label="移除图片"
                  title="移除图片"
                  onClick={() => setImages((cur) => cur.filter((_, j) => j !== i))}
                >
                  <X size={12} />
                </button>
              </div>
            ))}
          </div>
        )}
        {imageError && (
          <div className="image-error" role="alert">
            {imageError}
          </div>
        )}
        <textarea
          ref={box}
          id="prompt"
          aria-label="任务描述"
          rows={3}
          value={text}
          disabled={disabled}
          placeholder={placeholder}
          onChange={(e) => setText(e.target.value)}
          onKeyDown={onKeyDown}
          onPaste={onPaste}
        />
        {emptyHint && <div className="empty-hint">请输入内容或添加图片</div>}
        <div className="composer-bar">
          <div className="toolbar" role="toolbar" aria-label="模型辅助选项">
            <button
              type="button"
              className="icon-button"
              aria-label="添加图片"
              title="添加图片（也可粘贴）"
              disabled={disabled}
              onClick={() => picker.current?.click()}
            >
              <ImagePlus size={16} />
            </button>
            <input
              ref={picker}
              type="file"
              hidden
              multiple
              accept={IMAGE_TYPES.join(',')}
              aria-label="选择图片"
              onChange={(e) => {
                const files = [...(e.target.files ?? [])];
                e.target.value = '';
                void attach(files);
              }}
            />
            <ThinkingControl />
            <AutoApproveToggle />
          </div>
          <span className="grow" />
          {running ? (
            <button type="button" id="send" className="stop" onClick={actions.stop}>
              <Square size={13} aria-hidden />
              停止
            </button>
          ) : (
            <button type="button" id="send" className="primary" disabled={disabled} onClick={() => void send()}>
              <Send size={14} aria-hidden />
              发送
            </button>
          )}
        </div>
      </div>
    </div>
  );
}
