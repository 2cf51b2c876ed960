// The organiser's pages: "/" signs in and lists the games, with a new game from the published
// catalogue; "/games/{id}" is a game's board (board.js). Signed out, either page asks for the
// e-mail and the password that the sign-up letter brought.
import { html, render, useEffect, useState, stateText } from './view.js';
import { call } from './api.js';
import { authed, signedIn } from './session.js';
import { SignIn, TopBar, useSignedIn } from './signin.js';
import { Board } from './board.js';

function localNow() {
  const d = new Date(Date.now() - new Date().getTimezoneOffset() * 60e3);
  return d.toISOString().slice(0, 16);
}

function NewGame() {
  const [catalog, setCatalog] = useState([]);
  const [form, setForm] = useState({ name: '', description: '', startAt: localNow(), scenarioId: '' });
  const [message, setMessage] = useState('');
  useEffect(() => {
    call('GET', '/api/catalog').then((r) => {
      if (r.error) setMessage(r.error);
      else setCatalog(r.scenarios || []);
    });
  }, []);
  const set = (key) => (e) => setForm({ ...form, [key]: e.currentTarget.value });
  const submit = async (e) => {
    e.preventDefault();
    const scenarioId = Number(form.scenarioId || catalog[0]?.id || 0);
    const r = await authed('POST', '/api/games', {
      name: form.name, description: form.description, startAt: new Date(form.startAt).toISOString(), scenarioId,
    });
    if (r.error) setMessage(r.error);
    else location.assign(`/games/${r.id}`);
  };
  return html`<section class="card" aria-labelledby="new-game-title">
    <h2 id="new-game-title">Новая игра</h2>
    <form onSubmit=${submit}>
      <div class="field">
        <label for="game-scenario">Сценарий из каталога</label>
        <select id="game-scenario" value=${form.scenarioId} onChange=${set('scenarioId')}>
          ${catalog.map((s) => html`<option value=${String(s.id)}>${s.name}</option>`)}
        </select>
      </div>
      <div class="field">
        <label for="game-name">Название</label>
        <input id="game-name" required value=${form.name} onInput=${set('name')} />
      </div>
      <div class="field">
        <label for="game-description">Описание</label>
        <textarea id="game-description" rows="2" value=${form.description} onInput=${set('description')}></textarea>
      </div>
      <div class="field">
        <label for="game-start">Начало</label>
        <input id="game-start" type="datetime-local" required value=${form.startAt} onInput=${set('startAt')} />
      </div>
      <button type="submit" disabled=${catalog.length === 0}>Создать игру</button>
    </form>
    <p class="message" role="status" id="new-game-result">${message}</p>
  </section>`;
}

function Games() {
  const [games, setGames] = useState(null);
  const [message, setMessage] = useState('');
  useEffect(() => {
    authed('GET', '/api/games').then((r) => {
      if (r.error) setMessage(r.error);
      else setGames(r.games || []);
    });
  }, []);
  return html`<main>
    <h1>Игры</h1>
    <p class="message" role="status">${message}</p>
    ${games && (games.length
      ? html`<ul class="games">${games.map((g) => html`<li class="card">
          <a href=${`/games/${g.id}`}>${g.name}</a>
          <span class=${'state state-' + g.status}>${stateText(g.status)}</span>
        </li>`)}</ul>`
      : html`<p>Игр пока нет.</p>`)}
    <${NewGame} />
  </main>`;
}

function Organiser() {
  useSignedIn();
  const parts = location.pathname.split('/');
  const gameId = parts[1] === 'games' ? parts[2] : '';
  return html`<${TopBar} />
    ${!signedIn() ? html`<${SignIn} title="Вход для организатора" />` : gameId ? html`<${Board} id=${gameId} />` : html`<${Games} />`}`;
}

render(html`<${Organiser} />`, document.getElementById('app'));
