// The one renderer of model output. Model text is untrusted: raw HTML is off, links are kept only
// for http, https and mailto, images only as inline data, and DOMPurify checks what markdown-it
// produced once more. Math and diagrams are left as placeholders holding their source as text;
// the Markdown component renders them later with KaTeX (trust off) and Mermaid (strict), each
// loaded on first use.
import DOMPurify from 'dompurify';
import hljs from './highlight';
import markdownIt, { type Env, type MarkdownIt, type StateBlock, type StateInline, type Token } from 'markdown-it';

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

const CONFIG = {
  ALLOWED_URI_REGEXP: /^(?:https?:|mailto:|data:image\/(?:png|jpeg|gif|webp);base64,)/i,
  FORBID_TAGS: ['style', 'svg', 'math', 'form', 'input', 'textarea', 'iframe', 'object', 'embed'],
  FORBID_ATTR: ['style'],
  ADD_ATTR: ['target'],
};

// An instance of our own, configured once: sanitize() then skips re-reading its configuration on
// every call, which mattered at one call per streamed delta. It returns nodes, so the page does not
// parse the HTML a second time.
function purifier() {
  if (typeof window === 'undefined') return DOMPurify; // Vitest in Node: nothing is sanitized there
  const p = DOMPurify(window);
  p.addHook('afterSanitizeAttributes', (node) => {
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
  p.setConfig({ ...CONFIG, RETURN_DOM_FRAGMENT: true });
  return p;
}

const purify = purifier();

// One top-level block of a document (a paragraph, a list, a table, a fence…) with a key that
// changes whenever its rendering could: its kind, its source lines and the document's link
// references. A message that streams changes only its last block or two, so only those are
// rendered and sanitized again; the others keep their nodes (and their typeset math).
export interface Block {
  key: string;
  tokens: Token[];
}

export function splitBlocks(text: string): Block[] {
  const env: Env = {};
  const tokens = md.parse(text, env);
  // Where each line starts: a block's source runs to the start of the line after it, so a line
  // break that arrives later (which can change a fence's content) changes the key.
  const starts = [0];
  for (let i = text.indexOf('\n'); i >= 0; i = text.indexOf('\n', i + 1)) starts.push(i + 1);
  const refs = env.references && Object.keys(env.references).length ? JSON.stringify(env.references) : '';
  const out: Block[] = [];
  let start = 0;
  let depth = 0;
  for (let i = 0; i < tokens.length; i++) {
    depth += tokens[i].nesting;
    if (depth !== 0) continue;
    const first = tokens[start];
    const own = tokens.slice(start, i + 1);
    const source = first.map
      ? text.slice(starts[first.map[0]], starts[first.map[1]] ?? text.length)
      : own.map((t) => t.content).join('\u0001');
    out.push({ key: `${refs}\u0000${first.type}\u0000${first.info}\u0000${source}`, tokens: own });
    start = i + 1;
  }
  return out;
}

// The HTML of some blocks, not yet sanitized (for tests and for renderBlock).
export function blocksHtml(blocks: Block[]): string {
  return md.renderer.render(blocks.flatMap((b) => b.tokens), md.options, {});
}

// A block as sanitized nodes for the page.
export function renderBlock(block: Block): DocumentFragment {
  return purify.sanitize(blocksHtml([block])) as unknown as DocumentFragment;
}
