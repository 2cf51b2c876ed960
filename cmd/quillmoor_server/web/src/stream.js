// An organiser's event stream, read with fetch and a ReadableStream (EventSource cannot send the
// Authorization header). Each frame goes to onEvent(kind, data); a dropped stream comes back
// after a second with Last-Event-ID, so nothing is missed or seen twice; a refusal (the API's
// answer instead of a stream) goes to onRefused with its text, and the stream stops.
import { accessToken, refresh } from './session.js';

function parseFrame(frame) {
  const out = { id: null, kind: 'message', data: [] };
  for (const line of frame.split('\n')) {
    if (line === '' || line.startsWith(':')) continue;
    const colon = line.indexOf(':');
    const field = colon < 0 ? line : line.slice(0, colon);
    let value = colon < 0 ? '' : line.slice(colon + 1);
    if (value.startsWith(' ')) value = value.slice(1);
    if (field === 'id') out.id = value;
    else if (field === 'event') out.kind = value;
    else if (field === 'data') out.data.push(value);
  }
  return out;
}

export function follow(path, { onEvent, onOpen, onRefused }) {
  let lastId = null;
  let stopped = false;
  let abort = null;

  const once = async () => {
    abort = new AbortController();
    const headers = { Accept: 'text/event-stream', Authorization: 'Bearer ' + accessToken() };
    if (lastId !== null) headers['Last-Event-ID'] = lastId;
    const rsp = await fetch(path, { headers, signal: abort.signal, cache: 'no-store' });
    if (!(rsp.headers.get('Content-Type') || '').startsWith('text/event-stream')) {
      let data = null;
      try {
        data = await rsp.json();
      } catch {
        data = null;
      }
      return { status: rsp.status, error: data?.message || data?.error || `Ошибка ${rsp.status}` };
    }
    onOpen?.();
    const reader = rsp.body.pipeThrough(new TextDecoderStream()).getReader();
    let buffer = '';
    for (;;) {
      const { value, done } = await reader.read();
      if (done) return null;
      buffer = (buffer + value).replace(/\r\n?/g, '\n');
      let end;
      while ((end = buffer.indexOf('\n\n')) >= 0) {
        const frame = parseFrame(buffer.slice(0, end));
        buffer = buffer.slice(end + 2);
        if (frame.id !== null) lastId = frame.id;
        if (frame.data.length === 0) continue;
        let data = {};
        try {
          data = JSON.parse(frame.data.join('\n'));
        } catch {
          data = {};
        }
        onEvent(frame.kind, data);
      }
    }
  };

  (async () => {
    while (!stopped) {
      let refused = null;
      try {
        refused = await once();
      } catch {
        refused = null;  // dropped: come back below
      }
      if (stopped) return;
      if (refused) {
        if (refused.status === 401 && (await refresh())) continue;
        onRefused?.(refused.error);
        return;
      }
      await new Promise((done) => setTimeout(done, 1000));
    }
  })();

  return () => {
    stopped = true;
    abort?.abort();
  };
}
