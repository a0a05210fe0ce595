// Commands that one part of the page offers to others (the context menu asks the task panel to
// open the history or paste into the composer). Each is set by the component that owns it.
export const ui: {
  openHistory?: () => void;
  pasteIntoComposer?: (text: string) => void;
} = {};
