// What every renderer is given: the whole file, already decoded from the bridge's base64.
export interface PreviewFile {
  name: string;
  path: string;
  mimeType: string;
  bytes: Uint8Array;
}

export interface RendererProps {
  file: PreviewFile;
}

// Links inside previewed documents follow the same rule as model text: only http, https and
// mailto stay links; the window opens those in the system browser.
export const SAFE_LINK = /^(https?:|mailto:)/i;

export function guardLinks(root: ParentNode): void {
  for (const a of root.querySelectorAll('a[href]')) {
    const href = a.getAttribute('href') ?? '';
    if (!SAFE_LINK.test(href.trim())) a.removeAttribute('href');
    else {
      a.setAttribute('target', '_blank');
      a.setAttribute('rel', 'noopener noreferrer');
    }
  }
}

export function errorMessage(e: unknown): string {
  return e instanceof Error ? e.message : typeof e === 'string' ? e : '';
}
