// The organiser's pages: "/" signs in and lists the games, with a new game from the published
// catalogue; "/games/{id}" is a game's board (board.js). Signed out, either page asks for the
// e-mail and the password that the sign-up letter brought.
import { html, render, useEffect, useState, stateText } from './view.js';
import { call } from './api.js';
import { authed, login, onChange, signOut, signedIn } from './session.js';
import { Board } from './board.js';

function SignIn() {
  const [email, setEmail] = useState('');
  const [password, setPassword] = useState('');
  const [message, setMessage] = useState('');
  const [busy, setBusy] = useState(false);
  const submit = async (e) => {
    e.preventDefault();
    setBusy(true);
    const r = await login(email, password);
    setBusy(false);
    if (r.error) setMessage(r.error);
  };
  const remind = async () => {
    const r = await call('POST', '/api/auth/refresh-password', { body: { email } });
    setMessage(r.error || 'Новый пароль отправлен письмом');
  };
  return html`<main class="narrow">
    <h1>Вход для организатора</h1>
    <form class="card" onSubmit=${submit}>
      <div class="field">
        <label for="email">Электронная почта</label>
        <input id="email" type="email" autocomplete="username" required value=${email}
          onInput=${(e) => setEmail(e.currentTarget.value)} />
      </div>
      <div class="field">
        <label for="password">Пароль из письма</label>
        <input id="password" type="password" autocomplete="current-password" required value=${password}
          onInput=${(e) => setPassword(e.currentTarget.value)} />
      </div>
      <div class="row">
        <button type="submit" disabled=${busy}>Войти</button>
        <button type="button" class="secondary" disabled=${!email} onClick=${remind}>Прислать новый пароль</button>
      </div>
      <p class="message" role="status" id="signin-result">${message}</p>
    </form>
  </main>`;
}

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
  const [, setTick] = useState(0);
  useEffect(() => onChange(() => setTick((n) => n + 1)), []);
  const parts = location.pathname.split('/');
  const gameId = parts[1] === 'games' ? parts[2] : '';
  return html`<header class="top">
      <a class="brand" href="/">Quillmoor</a>
      ${signedIn() && html`<nav aria-label="Разделы">
        <a href="/">Мои игры</a>
        <button type="button" class="link" onClick=${() => signOut()}>Выйти</button>
      </nav>`}
    </header>
    ${!signedIn() ? html`<${SignIn} />` : gameId ? html`<${Board} id=${gameId} />` : html`<${Games} />`}`;
}

render(html`<${Organiser} />`, document.getElementById('app'));
