// @vitest-environment jsdom
// Which presses on a drag region move the window: the primary button, a single press, and never
// one that starts on a control or inside one.
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { attachDragRegion } from '../drag-region';

let region: HTMLElement;
let drags: [number, number, number][];
let detach: () => void;

beforeEach(() => {
  document.body.innerHTML = `
    <header id="region">
      <span id="title">Valdrin Manager</span>
      <button id="close"><i id="close-icon">clear</i></button>
      <a id="link" href="#"><b id="link-text">help</b></a>
      <input id="input" /><textarea id="textarea"></textarea>
      <select id="select"><option id="option">1</option></select>
      <div id="panel"><em id="deep">text</em></div>
    </header>`;
  region = document.getElementById('region')!;
  drags = [];
  detach = attachDragRegion(region, async (x, y, button) => {
    drags.push([x, y, button]);
  });
});

afterEach(() => detach());

function press(id: string, init: MouseEventInit = {}): void {
  const event = new MouseEvent('mousedown', {
    bubbles: true,
    button: 0,
    detail: 1,
    clientX: 5,
    clientY: 7,
    ...init,
  });
  document.getElementById(id)!.dispatchEvent(event);
}

describe('drag region', () => {
  const cases: { what: string; target: string; init?: MouseEventInit; drags: boolean }[] = [
    { what: 'the region itself', target: 'region', drags: true },
    { what: 'plain text in it', target: 'title', drags: true },
    { what: 'an element nested in a plain element', target: 'deep', drags: true },
    { what: 'a button', target: 'close', drags: false },
    { what: 'the icon inside a button', target: 'close-icon', drags: false },
    { what: 'a link', target: 'link', drags: false },
    { what: 'text inside a link', target: 'link-text', drags: false },
    { what: 'an input', target: 'input', drags: false },
    { what: 'a text area', target: 'textarea', drags: false },
    { what: 'a select', target: 'select', drags: false },
    { what: 'an option of a select', target: 'option', drags: false },
    { what: 'the secondary button', target: 'title', init: { button: 2 }, drags: false },
    { what: 'the middle button', target: 'title', init: { button: 1 }, drags: false },
    { what: 'the second press of a double-click', target: 'title', init: { detail: 2 }, drags: false },
  ];
  for (const c of cases) {
    it(`${c.drags ? 'starts' : 'does not start'} a drag on a press on ${c.what}`, () => {
      press(c.target, c.init);
      expect(drags).toEqual(c.drags ? [[5, 7, 0]] : []);
    });
  }

  it('does nothing on a double-click', () => {
    region.dispatchEvent(new MouseEvent('dblclick', { bubbles: true, button: 0, detail: 2 }));
    expect(drags).toEqual([]);
  });

  it('stops once detached', () => {
    detach();
    press('title');
    expect(drags).toEqual([]);
    expect(region.hasAttribute('data-drag-region')).toBe(false);
  });
});
