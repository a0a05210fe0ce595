// Other parts of the page ask the frame to open the settings on the models section, with a line
// saying why (a turn failed for want of a key).
const EVENT = 'tovi:open-settings';

export const MISSING_KEY_NOTE = '当前服务商还没有可用的 API Key：填写并保存后，再发送一次即可。';

export function missingKey(error: string | undefined): boolean {
  return !!error && /no API key configured/i.test(error);
}

export function requestSettings(note?: string): void {
  window.dispatchEvent(new CustomEvent<string | undefined>(EVENT, { detail: note }));
}

export function onSettingsRequest(cb: (note?: string) => void): () => void {
  const f = (e: Event) => cb((e as CustomEvent<string | undefined>).detail);
  window.addEventListener(EVENT, f);
  return () => window.removeEventListener(EVENT, f);
}
