// The team's page, /team-story/{id}?password=...: the told story, the doors of the current
// place, the code field that makes a move, and the case questions. The team's event stream
// (EventSource, which comes back with Last-Event-ID by itself) re-reads the story whenever the
// organiser hands evidence over, undoes a move or changes the game's state.
import { html, render, useEffect, useRef, useState, Paragraphs, stateText, coalesced } from './view.js';
import { teamCalls } from './api.js';

const id = location.pathname.split('/')[2] || '';
const password = new URLSearchParams(location.search).get('password') || '';
const api = teamCalls(id, password);
const EVENTS = ['move', 'undo', 'evidence_given', 'answers', 'score', 'game_state'];
const NOT_FOUND = 'Не найдено';

function Evidence({ item }) {
  if (item.file_type === 'image') {
    return html`<figure class="evidence">
      <img src=${item.image} alt=${item.name} loading="lazy" />
      <figcaption>${item.name}</figcaption>
    </figure>`;
  }
  if (item.file_type === 'audio') {
    return html`<figure class="evidence">
      <figcaption>${item.name}</figcaption>
      <audio controls preload="none" src=${item.image} aria-label=${item.name}></audio>
    </figure>`;
  }
  return html`<p class="evidence">
    <a href=${item.image} target="_blank" rel="noopener">${item.name}</a>
    ${item.file_type === 'pdf' ? ' (PDF, откроется отдельно)' : ''}
  </p>`;
}

function Place({ place, index }) {
  return html`<li>
    <article class="place" id=${'place-' + index} tabindex="-1">
      <h3>${place.name}</h3>
      <${Paragraphs} text=${place.text} />
      ${place.image && html`<img class="place-image" src=${place.image} alt=${place.name} loading="lazy" />`}
      ${(place.applications || []).map((a) => html`<${Evidence} item=${a} />`)}
    </article>
  </li>`;
}

function Doors({ doors, onMove, busy }) {
  return html`<section class="card" aria-labelledby="doors-title">
    <h2 id="doors-title">Двери отсюда</h2>
    <ul class="doors">
      ${doors.map((d) => html`<li>
        <button type="button" class="secondary" disabled=${busy} onClick=${() => onMove(d.code)}>${d.name}</button>
        <span class="hint">код ${d.code}</span>
      </li>`)}
    </ul>
  </section>`;
}

function CodeForm({ onMove, busy, message }) {
  const [code, setCode] = useState('');
  const submit = async (e) => {
    e.preventDefault();
    if (code.trim() === '') return;
    if (await onMove(code)) setCode('');
  };
  return html`<section class="card" aria-labelledby="move-title">
    <h2 id="move-title">Ход</h2>
    <form class="code-form" onSubmit=${submit}>
      <label for="code">Код точки</label>
      <div class="row">
        <input id="code" name="code" value=${code} onInput=${(e) => setCode(e.currentTarget.value)}
          autocomplete="off" autocapitalize="characters" spellcheck="false" required />
        <button type="submit" disabled=${busy}>Ввести</button>
      </div>
    </form>
    <p class="message" role="status" id="move-result">${message}</p>
  </section>`;
}

function Questions({ questions, saved, onSubmitted }) {
  const [drafts, setDrafts] = useState({});
  const [message, setMessage] = useState('');
  const value = (code) => drafts[code] ?? saved[code] ?? '';
  const submit = async (e) => {
    e.preventDefault();
    const answers = questions.map((q) => ({ questionCode: q.code, answer: value(q.code) }));
    const r = await api.submit(answers);
    setMessage(r.error || 'Ответы отправлены');
    if (!r.error) {
      setDrafts({});
      onSubmitted();
    }
  };
  return html`<section class="card" aria-labelledby="questions-title">
    <h2 id="questions-title">Вопросы дела</h2>
    <form class="answers" onSubmit=${submit}>
      ${questions.map((q, i) => html`<div class="field">
        <label for=${'answer-' + i}>${q.text}</label>
        <textarea id=${'answer-' + i} rows="2" value=${value(q.code)} data-code=${q.code}
          onInput=${(e) => setDrafts({ ...drafts, [q.code]: e.currentTarget.value })}></textarea>
      </div>`)}
      <button type="submit">Отправить ответы</button>
    </form>
    <p class="message" role="status" id="answers-result">${message}</p>
  </section>`;
}

function TeamPage() {
  const [told, setTold] = useState(null);
  const [error, setError] = useState('');
  const [saved, setSaved] = useState({});
  const [message, setMessage] = useState('');
  const [notice, setNotice] = useState('');
  const [busy, setBusy] = useState(false);
  const loaders = useRef(null);

  const apply = (r) => {
    if (r.error) {
      setError(r.error);
      return false;
    }
    setError('');
    setTold(r);
    if (r.game?.name) document.title = `${r.game.name} — Quillmoor`;
    return true;
  };
  if (!loaders.current) {
    loaders.current = {
      story: coalesced(async () => apply(await api.story())),
      answers: coalesced(async () => {
        const r = await api.answers();
        if (!r.error) setSaved(Object.fromEntries((r.answers || []).map((a) => [a.questionCode, a.answer])));
      }),
    };
  }

  useEffect(() => {
    let source = null;
    (async () => {
      if (!apply(await api.story())) return;
      loaders.current.answers();
      source = new EventSource(api.eventsUrl);
      for (const kind of EVENTS) {
        source.addEventListener(kind, (e) => {
          let data = {};
          try {
            data = JSON.parse(e.data);
          } catch {
            data = {};
          }
          if (kind === 'evidence_given') setNotice(`Организатор выдал вам улики: ${data.count ?? ''}`.trim());
          if (kind === 'undo') setNotice('Организатор отменил последний ход');
          if (kind === 'game_state') setNotice(stateText(data.status));
          loaders.current.story();
          if (kind === 'answers') loaders.current.answers();
        });
      }
    })();
    return () => source?.close();
  }, []);

  const move = async (code) => {
    setBusy(true);
    const r = await api.move(code);
    if (r.error) {
      setMessage(r.error);
      setBusy(false);
      return false;
    }
    const s = await api.story();
    apply(s);
    const places = s.story?.places || [];
    const last = places[places.length - 1];
    if (last) setMessage(last.name === NOT_FOUND ? `${last.name}: ${last.text}` : `Вы здесь: ${last.name}`);
    setBusy(false);
    requestAnimationFrame(() => document.getElementById('place-' + (places.length - 1))?.focus());
    return true;
  };

  if (error) {
    return html`<main><h1>Quillmoor</h1><p class="error" role="alert" id="page-error">${error}</p></main>`;
  }
  if (!told) return html`<main><p class="loading">Загрузка…</p></main>`;
  const { story, game } = told;
  const places = story?.places || [];
  const last = places[places.length - 1];
  const doors = last?.doors || [];
  const intro = story?.introduction;
  const questions = story?.questions || [];
  return html`<main class="team">
    <header class="page-head">
      <h1>${game?.name}</h1>
      <p class=${'state state-' + (game?.status || '')} id="game-state">${stateText(game?.status)}</p>
    </header>
    <p class="notice" role="status" id="notice">${notice}</p>
    ${intro && (intro.text || intro.audio) && html`<section class="card intro" aria-label="Вступление">
      <${Paragraphs} text=${intro.text} />
      ${intro.audio && html`<audio controls preload="none" src=${intro.audio} aria-label="Вступление"></audio>`}
    </section>`}
    <section aria-labelledby="story-title">
      <h2 id="story-title">Ваш путь</h2>
      ${places.length
        ? html`<ol class="places">${places.map((p, i) => html`<${Place} place=${p} index=${i} />`)}</ol>`
        : html`<p>Вы ещё не вошли ни в одну точку: наберите код.</p>`}
    </section>
    ${doors.length > 0 && html`<${Doors} doors=${doors} onMove=${move} busy=${busy} />`}
    <${CodeForm} onMove=${move} busy=${busy} message=${message} />
    ${questions.length > 0 && html`<${Questions} questions=${questions} saved=${saved} onSubmitted=${() => loaders.current.answers()} />`}
  </main>`;
}

render(html`<${TeamPage} />`, document.getElementById('app'));
