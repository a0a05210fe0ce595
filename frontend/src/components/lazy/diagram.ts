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
  let { svg } = await mermaid.render(`tovi-diagram-${++counter}`, source);
  // Mermaid sizes the drawing to its container; as an image it keeps its own size instead.
  const box = /viewBox="[-\d.]+ [-\d.]+ ([\d.]+) ([\d.]+)"/.exec(svg);
  if (box) svg = svg.replace(/<svg([^>]*?) width="100%"/, `<svg$1 width="${box[1]}" height="${box[2]}"`);
  return `data:image/svg+xml;charset=utf-8,${encodeURIComponent(svg)}`;
}
