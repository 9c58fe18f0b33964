// Keyboard use of a control that is not a native button (a table cell, an icon): Enter and Space
// work it, as they work a button.

/** Runs `action` for Enter or Space and keeps the key's own effect (a click, a scroll) from following. */
export function onActivationKey(event: KeyboardEvent, action: () => void): void {
  if (event.key === 'Enter' || event.key === ' ') {
    event.preventDefault();
    action();
  }
}
