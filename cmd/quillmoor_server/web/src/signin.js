// The sign-in the organiser's and the author's pages share (the e-mail and the password the
// sign-up letter brought), and their top bar.
import { html, useEffect, useState } from './view.js';
import { call } from './api.js';
import { login, onChange, signOut, signedIn } from './session.js';

export function SignIn({ title }) {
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
    <h1>${title}</h1>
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

// Re-renders the calling component when the tab signs in or out.
export function useSignedIn() {
  const [, setTick] = useState(0);
  useEffect(() => onChange(() => setTick((n) => n + 1)), []);
}

export function TopBar() {
  return html`<header class="top">
    <a class="brand" href="/">Quillmoor</a>
    ${signedIn() && html`<nav aria-label="Разделы">
      <a href="/">Мои игры</a>
      <a href="/scenarios">Сценарии</a>
      <button type="button" class="link" onClick=${() => signOut()}>Выйти</button>
    </nav>`}
  </header>`;
}
