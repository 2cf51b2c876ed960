// The view library the pages share: Preact components written as htm templates. Texts from the
// API go into templates as values, which Preact sets as text, never parsed as HTML.
import { h, render } from './preact.js';
import htm from './htm.js';

export { render };
export { useCallback, useEffect, useRef, useState } from './hooks.js';
export const html = htm.bind(h);

// A text's lines as paragraphs.
export function Paragraphs({ text }) {
  const lines = (text || '').split('\n').filter((l) => l.trim() !== '');
  return lines.map((line) => html`<p>${line}</p>`);
}

export const gameStates = {
  draft: 'Игра ещё не началась',
  run: 'Игра идёт',
  pause: 'Игра на паузе',
  finish: 'Игра завершена',
};

export function stateText(status) {
  return gameStates[status] || status || '';
}

// A function that runs load now, and once more after the run in flight when called meanwhile:
// a burst of events costs two reads, and the last read sees the last change.
export function coalesced(load) {
  let running = null;
  let again = false;
  const run = async () => {
    if (running) {
      again = true;
      return running;
    }
    running = (async () => {
      do {
        again = false;
        await load();
      } while (again);
    })();
    try {
      await running;
    } finally {
      running = null;
    }
  };
  return run;
}
