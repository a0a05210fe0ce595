import { describe, expect, it } from 'vitest';
import { startAsync, type AsyncState } from './useAsync';

// A promise settled by hand, so the test decides when each file's work finishes.
function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => ((resolve = res), (reject = rej)));
  return { promise, resolve, reject };
}
const tick = () => new Promise((r) => setTimeout(r, 0));

describe('startAsync', () => {
  it('hands each value that is dropped to dispose, exactly once, and shows only the current one', async () => {
    const shown: AsyncState<string>[] = [];
    const disposed: string[] = [];
    const a = deferred<string>();
    const b = deferred<string>();
    // File A is opened, then B is chosen before A finished: A's document arrives stale.
    const cancelA = startAsync(() => a.promise, (s) => shown.push(s), (v) => disposed.push(v));
    cancelA();
    const cancelB = startAsync(() => b.promise, (s) => shown.push(s), (v) => disposed.push(v));
    b.resolve('doc B');
    await tick();
    a.resolve('doc A');
    await tick();
    expect(shown).toEqual([{ value: 'doc B', done: true }]);
    expect(disposed).toEqual(['doc A']);
    // The pane closes (or a third file replaces B): the shown value goes too, and only once.
    cancelB();
    cancelB();
    expect(disposed).toEqual(['doc A', 'doc B']);
  });

  it('reports a failure only while current, and a dispose that throws breaks nothing', async () => {
    const shown: AsyncState<string>[] = [];
    const failing = deferred<string>();
    startAsync(() => failing.promise, (s) => shown.push(s));
    failing.reject(new Error('坏文件'));
    const stale = deferred<string>();
    startAsync(() => stale.promise, (s) => shown.push(s))();
    stale.reject(new Error('旧文件'));
    const late = deferred<string>();
    const cancel = startAsync(
      () => late.promise,
      (s) => shown.push(s),
      () => {
        throw new Error('already gone');
      },
    );
    cancel();
    late.resolve('doc');
    await tick();
    expect(shown).toEqual([{ error: new Error('坏文件'), done: true }]);
  });
});
