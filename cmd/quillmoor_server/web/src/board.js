// A game's board, /games/{id}: its state buttons; its teams, each with its link (copy button and
// QR code), its moves as told, the evidence it has earned to hand over and the undo of its last
// move; the answer sheet with scoring. The organiser's event stream keeps it live: each event
// re-reads what it changed. What a role may do is the API's to say: a refusal shows its text.
import { html, useEffect, useRef, useState, stateText, coalesced } from './view.js';
import { teamCalls } from './api.js';
import { authed } from './session.js';
import { follow } from './stream.js';
import { QrCode } from './qr.js';

const ACTIONS = [
  ['start', 'Начать'],
  ['pause', 'Пауза'],
  ['play', 'Продолжить'],
  ['finish', 'Завершить'],
  ['reset', 'Сбросить'],
];

function teamLink(team) {
  return `${location.origin}/team-story/${team.id}?password=${encodeURIComponent(team.password)}`;
}

async function copy(text, input) {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    input?.select();
    return document.execCommand?.('copy') ?? false;
  }
}

function TeamCard({ team, places, onChanged }) {
  const [message, setMessage] = useState('');
  const [qr, setQr] = useState(false);
  const linkInput = useRef(null);
  const link = teamLink(team);
  const act = async (method, path, body, done) => {
    const r = await authed(method, path, body);
    setMessage(r.error || done);
    onChanged(team.id);
  };
  return html`<article class="card team-card" data-team=${String(team.id)} aria-labelledby=${'team-' + team.id}>
    <h3 id=${'team-' + team.id}>${team.name}</h3>
    <p>Ходов: <span class="moves-count">${team.actionsCount}</span></p>
    <div class="field">
      <label for=${'link-' + team.id}>Ссылка команды</label>
      <div class="row">
        <input id=${'link-' + team.id} class="team-link" readonly value=${link} ref=${linkInput} />
        <button type="button" class="secondary"
          onClick=${async () => setMessage((await copy(link, linkInput.current)) ? 'Ссылка скопирована' : 'Не удалось скопировать')}>
          Копировать</button>
        <button type="button" class="secondary" aria-expanded=${qr} onClick=${() => setQr(!qr)}>QR-код</button>
      </div>
      ${qr && html`<${QrCode} text=${link} label=${'QR-код ссылки команды ' + team.name} />`}
    </div>
    <h4>Ходы</h4>
    ${places.length
      ? html`<ol class="moves">${places.map((p) => html`<li><span class="code">${p.code}</span> ${p.name}</li>`)}</ol>`
      : html`<p class="hint">Ходов ещё нет</p>`}
    <h4>Улики к выдаче</h4>
    ${(team.applications || []).length
      ? html`<ul class="to-give">${team.applications.map((a) => html`<li>
          <span>${a.name}</span>
          <button type="button" class="secondary"
            onClick=${() => act('POST', `/api/teams/${team.id}/applications`, { name: a.name }, `Выдано: ${a.name}`)}>
            Выдать</button>
        </li>`)}</ul>`
      : html`<p class="hint">Нечего выдавать</p>`}
    <button type="button" class="secondary undo"
      onClick=${() => act('DELETE', `/api/teams/${team.id}/last-actions`, undefined, 'Последний ход отменён')}>
      Отменить последний ход</button>
    <p class="message" role="status">${message}</p>
  </article>`;
}

function AddTeam({ gameId, onAdded }) {
  const [name, setName] = useState('');
  const [message, setMessage] = useState('');
  const submit = async (e) => {
    e.preventDefault();
    const r = await authed('POST', '/api/teams', { gameId: Number(gameId), name });
    setMessage(r.error || `Команда «${name}» добавлена`);
    if (!r.error) setName('');
    onAdded();
  };
  return html`<form class="row add-team" onSubmit=${submit}>
    <label for="team-name">Новая команда</label>
    <input id="team-name" required value=${name} onInput=${(e) => setName(e.currentTarget.value)} />
    <button type="submit">Добавить</button>
    <p class="message" role="status" id="add-team-result">${message}</p>
  </form>`;
}

function ScoreCell({ team, entry, onChanged }) {
  const [score, setScore] = useState(null);
  const [message, setMessage] = useState('');
  const shown = score ?? (entry.score === undefined || entry.score === null ? '' : String(entry.score));
  const save = async (e) => {
    e.preventDefault();
    const body = shown === '' ? {} : { score: Number(shown) };
    const r = await authed('PUT', `/api/teams/${team.id}/answers/${encodeURIComponent(entry.questionCode)}/score`, body);
    setMessage(r.error || 'Сохранено');
    if (!r.error) setScore(null);
    onChanged();
  };
  return html`<td>
    <p class="answer">${entry.answer || '—'}</p>
    <form class="row score" onSubmit=${save}>
      <input type="number" inputmode="numeric" value=${shown} aria-label=${`Балл: ${team.name}, вопрос ${entry.questionCode}`}
        onInput=${(e) => setScore(e.currentTarget.value)} />
      <button type="submit" class="secondary">Оценить</button>
    </form>
    <p class="message" role="status">${message}</p>
  </td>`;
}

function AnswerSheet({ sheet, onChanged }) {
  if (!sheet || sheet.questions.length === 0) return null;
  return html`<section class="card" aria-labelledby="answers-title">
    <h2 id="answers-title">Ответы команд</h2>
    <div class="scroll">
      <table class="sheet">
        <thead><tr>
          <th scope="col">Команда</th>
          ${sheet.questions.map((q) => html`<th scope="col">${q.text}<span class="hint">Верно: ${q.answer}</span></th>`)}
        </tr></thead>
        <tbody>
          ${sheet.teams.map((t) => html`<tr data-team=${String(t.team.id)}>
            <th scope="row">${t.team.name}</th>
            ${t.answers.map((a) => html`<${ScoreCell} key=${a.questionCode} team=${t.team} entry=${a} onChanged=${onChanged} />`)}
          </tr>`)}
        </tbody>
      </table>
    </div>
  </section>`;
}

export function Board({ id }) {
  const [game, setGame] = useState(null);
  const [stories, setStories] = useState({});
  const [sheet, setSheet] = useState(null);
  const [error, setError] = useState('');
  const [message, setMessage] = useState('');
  const [live, setLive] = useState(false);
  const state = useRef(null);

  if (!state.current) {
    // What an event made stale: the teams whose stories to re-read, and the answer sheet.
    const dirty = { teams: new Set(), sheet: true, all: true };
    const load = coalesced(async () => {
      const teams = dirty.all ? null : new Set(dirty.teams);
      const withSheet = dirty.sheet;
      dirty.teams.clear();
      dirty.all = false;
      dirty.sheet = false;
      const r = await authed('GET', `/api/games/${id}`);
      if (r.error) {
        setError(r.error);
        return;
      }
      setError('');
      setGame(r.game);
      document.title = `${r.game.name} — Quillmoor`;
      const read = (r.game.teams || []).filter((t) => !teams || teams.has(String(t.id)));
      const told = await Promise.all(read.map((t) => teamCalls(t.id, t.password).story()));
      setStories((old) => {
        const next = { ...old };
        read.forEach((t, i) => {
          next[t.id] = told[i].story?.places || [];
        });
        return next;
      });
      if (withSheet) {
        const s = await authed('GET', `/api/games/${id}/answers`);
        if (!s.error) setSheet({ questions: s.questions || [], teams: s.teams || [] });
      }
    });
    state.current = {
      reload: (kind, team) => {
        if (team === undefined || team === null) dirty.all = true;
        else dirty.teams.add(String(team));
        if (kind !== 'move' && kind !== 'undo') dirty.sheet = true;
        return load();
      },
    };
  }
  const reload = state.current.reload;

  useEffect(() => {
    reload();
    return follow(`/api/games/${id}/events`, {
      onOpen: () => setLive(true),
      onEvent: (kind, data) => reload(kind, kind === 'game_state' || kind.startsWith('team_') ? null : data.team),
      onRefused: (text) => {
        setLive(false);
        setMessage(text);
      },
    });
  }, [id]);

  const setStateOf = async (action, label) => {
    const r = await authed('PUT', `/api/games/${id}/${action}`, {});
    setMessage(r.error || `Готово: ${label}`);
    reload();
  };

  if (error) return html`<main><h1>Игра</h1><p class="error" role="alert" id="page-error">${error}</p></main>`;
  if (!game) return html`<main><p class="loading">Загрузка…</p></main>`;
  const teams = game.teams || [];
  return html`<main class="board">
    <header class="page-head">
      <h1>${game.name}</h1>
      <p>
        <span class=${'state state-' + game.status} id="game-state">${stateText(game.status)}</span>
        ${game.scenario && html` · сценарий «${game.scenario.name}»`}
        <span class="live">${live ? ' · в эфире' : ''}</span>
      </p>
    </header>
    <div class="row actions" role="group" aria-label="Состояние игры">
      ${ACTIONS.map(([action, label]) => html`<button type="button" data-action=${action}
        onClick=${() => setStateOf(action, label)}>${label}</button>`)}
    </div>
    <p class="message" role="status" id="board-result">${message}</p>
    <section aria-labelledby="teams-title">
      <h2 id="teams-title">Команды</h2>
      <${AddTeam} gameId=${id} onAdded=${() => reload()} />
      <div class="teams">
        ${teams.map((t) => html`<${TeamCard} key=${t.id} team=${t} places=${stories[t.id] || []}
          onChanged=${(team) => reload('change', team)} />`)}
      </div>
    </section>
    <${AnswerSheet} sheet=${sheet} onChanged=${() => reload('score', null)} />
  </main>`;
}

