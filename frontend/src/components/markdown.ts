// The one renderer of model output. Model text is untrusted: raw HTML is off, links are kept only
// for http, https and mailto, images only as inline data, and DOMPurify checks what markdown-it
// produced once more. Math and diagrams are left as placeholders holding their source as text;
// the Markdown component renders them later with KaTeX (trust off) and Mermaid (strict), each
// loaded on first use.
import DOMPurify from 'dompurify';
import hljs from './highlight';
import markdownIt, { type MarkdownIt, type StateBlock, type StateInline } from 'markdown-it';

const SAFE_LINK = /^(https?:|mailto:)/i;
const SAFE_IMAGE = /^data:image\/(png|jpeg|gif|webp);base64,/i;

const md: MarkdownIt = markdownIt({
  html: false,
  linkify: true,
  breaks: false,
  highlight: (code, lang) => {
    const language = lang && hljs.getLanguage(lang) ? lang : undefined;
    try {
      const html = language ? hljs.highlight(code, { language, ignoreIllegals: true }).value : md.utils.escapeHtml(code);
      return `<pre class="code-block"><div class="code-head"><span class="code-lang">${md.utils.escapeHtml(lang || 'text')}</span><button type="button" class="copy-code">复制</button></div><code class="hljs">${html}</code></pre>`;
    } catch {
      return '';
    }
  },
});

md.validateLink = (url: string) => {
  const u = url.trim();
  return SAFE_LINK.test(u) || SAFE_IMAGE.test(u);
};

// Fences: "mermaid" becomes a diagram placeholder; the rest go through highlight above.
const defaultFence = md.renderer.rules.fence!;
md.renderer.rules.fence = (tokens, idx, options, env, self) => {
  const t = tokens[idx];
  const lang = t.info.trim().split(/\s+/)[0];
  if (lang === 'mermaid') {
    return `<div class="mermaid-block" data-pending="mermaid">${md.utils.escapeHtml(t.content)}</div>`;
  }
  return defaultFence(tokens, idx, options, env, self);
};

// Math: $…$ and \(…\) inline, $$…$$ and \[…\] as blocks.
function mathInline(state: StateInline, silent: boolean): boolean {
  const src = state.src;
  const pos = state.pos;
  let open: string;
  let close: string;
  if (src.startsWith('\\(', pos)) [open, close] = ['\\(', '\\)'];
  else if (src[pos] === '$' && src[pos + 1] !== '$') [open, close] = ['$', '$'];
  else return false;
  const start = pos + open.length;
  if (open === '$' && (start >= src.length || /\s/.test(src[start]))) return false;
  let end = start;
  for (;;) {
    end = src.indexOf(close, end);
    if (end < 0) return false;
    if (src[end - 1] === '\\') {
      end += 1;
      continue;
    }
    if (open === '$' && (/\s/.test(src[end - 1]) || /\d/.test(src[end + 1] ?? ''))) {
      end += 1;
      continue;
    }
    break;
  }
  if (end === start) return false;
  if (!silent) {
    const token = state.push('math_inline', 'span', 0);
    token.content = src.slice(start, end);
  }
  state.pos = end + close.length;
  return true;
}

function mathBlock(state: StateBlock, startLine: number, endLine: number, silent: boolean): boolean {
  const first = state.src.slice(state.bMarks[startLine] + state.tShift[startLine], state.eMarks[startLine]);
  let close: string;
  if (first.startsWith('$$')) close = '$$';
  else if (first.startsWith('\\[')) close = '\\]';
  else return false;
  if (silent) return true;
  let body = first.slice(2);
  let line = startLine;
  let found = body.trimEnd().endsWith(close);
  if (found) body = body.trimEnd().slice(0, -close.length);
  while (!found && ++line < endLine) {
    const text = state.src.slice(state.bMarks[line] + state.tShift[line], state.eMarks[line]);
    if (text.trimEnd().endsWith(close)) {
      body += '\n' + text.trimEnd().slice(0, -close.length);
      found = true;
    } else {
      body += '\n' + text;
    }
  }
  state.line = Math.min(line + 1, endLine);
  const token = state.push('math_block', 'div', 0);
  token.block = true;
  token.content = body.trim();
  token.map = [startLine, state.line];
  return true;
}

md.inline.ruler.after('escape', 'math_inline', mathInline);
md.block.ruler.after('blockquote', 'math_block', mathBlock, { alt: ['paragraph', 'reference', 'blockquote', 'list'] });
md.renderer.rules.math_inline = (tokens, idx) =>
  `<span class="math" data-pending="math">${md.utils.escapeHtml(tokens[idx].content)}</span>`;
md.renderer.rules.math_block = (tokens, idx) =>
  `<div class="math display" data-pending="math">${md.utils.escapeHtml(tokens[idx].content)}</div>\n`;

DOMPurify.addHook('afterSanitizeAttributes', (node) => {
  if (node.tagName === 'A') {
    const href = node.getAttribute('href') ?? '';
    if (!SAFE_LINK.test(href)) {
      node.removeAttribute('href');
    } else {
      node.setAttribute('target', '_blank');
      node.setAttribute('rel', 'noopener noreferrer');
    }
  } else if (node.tagName === 'IMG') {
    if (!SAFE_IMAGE.test(node.getAttribute('src') ?? '')) node.removeAttribute('src');
  }
});

const PURIFY = {
  ALLOWED_URI_REGEXP: /^(?:https?:|mailto:|data:image\/(?:png|jpeg|gif|webp);base64,)/i,
  FORBID_TAGS: ['style', 'svg', 'math', 'form', 'input', 'textarea', 'iframe', 'object', 'embed'],
  FORBID_ATTR: ['style'],
  ADD_ATTR: ['target'],
};

export function renderMarkdown(text: string): string {
  return DOMPurify.sanitize(md.render(text), PURIFY) as string;
}
