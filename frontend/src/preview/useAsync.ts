// A value computed asynchronously from the file, with its failure; a newer file drops the result
// of an older one.
import { useEffect, useState } from 'react';

export type AsyncState<T> = { value?: T; error?: unknown; done: boolean };

export function useAsync<T>(make: () => Promise<T>, deps: unknown[]): AsyncState<T> {
  const [state, setState] = useState<AsyncState<T>>({ done: false });
  useEffect(() => {
    let current = true;
    setState({ done: false });
    make().then(
      (value) => current && setState({ value, done: true }),
      (error) => current && setState({ error, done: true }),
    );
    return () => {
      current = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, deps);
  return state;
}
