// Scales a rendered document down to the pane's width ("contain"), never up.
import { useEffect, type RefObject } from 'react';

export function useFitWidth(outer: RefObject<HTMLElement | null>, inner: RefObject<HTMLElement | null>, ready: unknown) {
  useEffect(() => {
    const o = outer.current;
    const i = inner.current;
    if (!o || !i) return;
    const fit = () => {
      i.style.zoom = '1';
      const natural = i.scrollWidth;
      const room = o.clientWidth;
      i.style.zoom = natural > room && natural > 0 ? String(room / natural) : '1';
    };
    fit();
    const ro = new ResizeObserver(fit);
    ro.observe(o);
    return () => ro.disconnect();
  }, [outer, inner, ready]);
}
