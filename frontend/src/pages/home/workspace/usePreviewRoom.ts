// While the file preview is open the window is wider (in the desktop window only; a browser tab
// keeps its size). The window itself decides by how much and gives the width back afterwards.
import { useEffect } from 'react';
import { windowControl } from '../../../bridge/client';

export function usePreviewRoom(open: boolean) {
  useEffect(() => {
    if (!open) return;
    windowControl('previewOpened');
    return () => windowControl('previewClosed');
  }, [open]);
}
