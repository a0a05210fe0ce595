// KaTeX, loaded with the first formula. trust stays off: \href, \url, \includegraphics and the
// HTML-extension commands render as plain error text, never as links or markup.
import katex from 'katex';
import 'katex/dist/katex.min.css';

export function renderMath(el: HTMLElement, tex: string): void {
  katex.render(tex, el, {
    displayMode: el.classList.contains('display'),
    throwOnError: false,
    trust: false,
    strict: 'ignore',
    maxSize: 50,
    maxExpand: 1000,
    output: 'htmlAndMathml',
  });
}
