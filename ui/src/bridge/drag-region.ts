// The rule for which presses on a drag region move the window: only a single press of the primary
// button that does not start on a control or inside one.

const CONTROLS = 'button, input, textarea, select, a';

export type StartDrag = (x: number, y: number, button: number) => Promise<void>;

/** True when this mousedown on `region` should start moving the window. */
export function startsDrag(region: Element, event: MouseEvent): boolean {
  if (event.button !== 0) return false;
  // The second press of a double-click: the window is neither moved again nor maximized.
  if (event.detail > 1) return false;
  const target = event.target;
  if (!(target instanceof Element) || !region.contains(target)) return false;
  return target.closest(CONTROLS) === null;
}

/** Makes `region` move the window when dragged; answers a function that undoes it. */
export function attachDragRegion(region: HTMLElement, startDrag: StartDrag): () => void {
  const onMouseDown = (event: MouseEvent) => {
    if (!startsDrag(region, event)) return;
    // A failed drag leaves the window where it is; there is nothing the user could do about it.
    startDrag(event.clientX, event.clientY, event.button).catch(() => {});
  };
  region.addEventListener('mousedown', onMouseDown);
  region.dataset.dragRegion = '';
  return () => {
    region.removeEventListener('mousedown', onMouseDown);
    delete region.dataset.dragRegion;
  };
}
