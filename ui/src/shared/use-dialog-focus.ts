// Moves the keyboard focus into a dialog when it is shown and gives it back when it is hidden.
import { nextTick, watch, type Ref, type WatchSource } from 'vue';

function focusable(el: Element | null): el is HTMLElement {
  return el instanceof HTMLElement && el !== document.body && typeof el.focus === 'function';
}

export function useDialogFocus(
  shown: WatchSource<boolean>,
  target: Ref<HTMLElement | null | undefined>,
  restore = true,
): void {
  let remembered: HTMLElement | null = null;
  watch(
    shown,
    async (now) => {
      if (now) {
        const active = document.activeElement;
        if (remembered === null && focusable(active)) remembered = active;
        await nextTick();
        target.value?.focus();
      } else if (restore) {
        await nextTick();
        remembered?.focus();
        remembered = null;
      }
    },
    { immediate: true, flush: 'post' },
  );
}
