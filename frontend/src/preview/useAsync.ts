// A value computed asynchronously from the file, with its failure; a newer file drops the result
// of an older one. A value can hold resources (a pdf.js document keeps its pages in the worker),
// so whatever is dropped — a result that arrives after its file was left, the value a newer file
// replaces, the value shown when the pane closes — is handed to `dispose`.
import { useEffect, useState } from 'react';

export type AsyncState<T> = { value?: T; error?: unknown; done: boolean };

// One run of `make`: its outcome goes to `settle` unless the run was cancelled first, in which
// case a value is disposed of on arrival. Cancelling after a value was delivered disposes of it
// too. Returns the cancel function.
export function startAsync<T>(
  make: () => Promise<T>,
  settle: (state: AsyncState<T>) => void,
  dispose?: (value: T) => void,
): () => void {
  let live = true;
  let delivered: { value: T } | undefined;
  const drop = (value: T) => {
    try {
      dispose?.(value);
    } catch {
      // A value that fails to release itself must not break the pane.
    }
  };
  make().then(
    (value) => {
      if (!live) return drop(value);
      delivered = { value };
      settle({ value, done: true });
    },
    (error) => live && settle({ error, done: true }),
  );
  return () => {
    live = false;
    if (delivered) drop(delivered.value);
    delivered = undefined;
  };
}

export function useAsync<T>(make: () => Promise<T>, deps: unknown[], dispose?: (value: T) => void): AsyncState<T> {
  const [state, setState] = useState<AsyncState<T>>({ done: false });
  useEffect(() => {
    setState({ done: false });
    return startAsync(make, setState, dispose);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, deps);
  return state;
}
