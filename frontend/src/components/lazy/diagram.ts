// Mermaid, loaded with the first diagram. Strict security (no click handlers, labels escaped),
// and the result is shown only as an image: an SVG inside <img> runs no script and fetches nothing.
import mermaid from 'mermaid';

let configuredDark: boolean | undefined;
let counter = 0;

export async function renderDiagram(source: string, dark: boolean): Promise<string> {
  if (configuredDark !== dark) {
    mermaid.initialize({
      startOnLoad: false,
      securityLevel: 'strict',
      theme: dark ? 'dark' : 'default',
      htmlLabels: false,
      flowchart: { htmlLabels: false },
      maxTextSize: 50000,
    });
    configuredDark = dark;
  }
  const { svg } = await mermaid.render(`tovi-diagram-${++counter}`, source);
  return `data:image/svg+xml;charset=utf-8,${encodeURIComponent(svg)}`;
}
