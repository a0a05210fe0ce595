// The bridge of a page opened with no back end at all (no desktop window around it, no link from
// `tovi serve`): the browser preview. Nothing is sent anywhere; the views check isPreview() and
// show what they can without a back end, and a call that slips through fails with this text.
import type { Listener, Transport } from './transport';

export const NO_BACKEND = '浏览器预览模式：没有连接后端';

export class PreviewTransport implements Transport {
  call(): Promise<unknown> {
    return Promise.reject(new Error(NO_BACKEND));
  }

  on(_event: string, _cb: Listener): () => void {
    return () => {};
  }
}
