// The document preview: picks the renderer for a file and shows it filling the pane. Everything
// beyond images and text is loaded on first use, so the page's main script stays small.
import { Component, lazy, Suspense, type ComponentType, type ReactNode } from 'react';
import DownloadRenderer from './download';
import ImageRenderer from './image';
import { previewKind, type PreviewKind } from './kind';
import { RenderFailure, Rendering } from './status';
import TextRenderer from './text';
import type { PreviewFile, RendererProps } from './types';

const RENDERERS: Record<PreviewKind, ComponentType<RendererProps>> = {
  image: ImageRenderer,
  heic: lazy(() => import('./heic')),
  tiff: lazy(() => import('./tiff')),
  pdf: lazy(() => import('./pdf')),
  docx: lazy(() => import('./docx')),
  xlsx: lazy(() => import('./xlsx')),
  pptx: lazy(() => import('./pptx')),
  table: lazy(() => import('./table')),
  markdown: TextRenderer,
  source: TextRenderer,
  code: TextRenderer,
  text: TextRenderer,
  download: DownloadRenderer,
};

// A renderer that throws shows the failure; the next version of the file gets a fresh try.
class Boundary extends Component<{ file: PreviewFile; children: ReactNode }, { error: unknown; file: PreviewFile }> {
  state = { error: null as unknown, file: this.props.file };
  static getDerivedStateFromError(error: unknown) {
    return { error: error ?? new Error('') };
  }
  static getDerivedStateFromProps(props: { file: PreviewFile }, state: { file: PreviewFile }) {
    return props.file !== state.file ? { error: null, file: props.file } : null;
  }
  render() {
    return this.state.error ? <RenderFailure error={this.state.error} /> : this.props.children;
  }
}

export function Preview({ file }: { file: PreviewFile }) {
  const kind = previewKind(file.mimeType, file.path);
  const Renderer = RENDERERS[kind];
  return (
    <div className="preview-view" data-kind={kind}>
      <Boundary key={kind} file={file}>
        <Suspense fallback={<Rendering />}>
          <Renderer file={file} />
        </Suspense>
      </Boundary>
    </div>
  );
}
