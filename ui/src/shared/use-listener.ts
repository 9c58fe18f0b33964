// Listening to a core event for a component's life: registered at mount, dropped at unmount even
// when the registration was still pending, and silent after the component is gone.
import { onMounted, onUnmounted } from 'vue';
import { listen, type Unlisten } from '../bridge';

export function useListener<T>(
  event: string,
  handler: (payload: T) => void,
  onRegistered?: () => void,
  onFailed?: (e: unknown) => void,
): void {
  let alive = true;
  let unlisten: Unlisten | null = null;
  onMounted(async () => {
    try {
      const registered = await listen<T>(event, (e) => {
        if (alive) handler(e.payload);
      });
      if (!alive) {
        registered();
        return;
      }
      unlisten = registered;
    } catch (e) {
      if (alive) onFailed?.(e);
      return;
    }
    onRegistered?.();
  });
  onUnmounted(() => {
    alive = false;
    unlisten?.();
    unlisten = null;
  });
}
