// The author's studio: "/scenarios" lists the author's scenarios (drafts and published), makes a
// new one or imports an archive (its check's findings shown), and shows the catalogue;
// "/scenarios/{id}" is the editor (editor.js). Signed out, either page asks for the e-mail and
// the password that the sign-up letter brought, as the organiser's pages do.
import { html, render, useEffect, useState } from './view.js';
import { call } from './api.js';
import { authed, signedIn } from './session.js';
import { SignIn, TopBar, useSignedIn } from './signin.js';
import { Editor, statusText } from './editor.js';

function NewScenario() {
  const [name, setName] = useState('');
  const [message, setMessage] = useState('');
  const submit = async (e) => {
    e.preventDefault();
    const r = await authed('POST', '/api/scenario', { name });
    if (r.error) setMessage(r.error);
    else location.assign(`/scenarios/${r.id}`);
  };
  return html`<form class="card" aria-labelledby="new-scenario-title" onSubmit=${submit}>
    <h2 id="new-scenario-title">Новый сценарий</h2>
    <div class="field">
      <label for="new-scenario-name">Название</label>
      <input id="new-scenario-name" required value=${name} onInput=${(e) => setName(e.currentTarget.value)} />
    </div>
    <button type="submit">Создать</button>
    <p class="message" role="status" id="new-scenario-result">${message}</p>
  </form>`;
}

function ArchiveImport({ onImported }) {
  const [result, setResult] = useState(null);
  const change = async (e) => {
    const input = e.currentTarget;
    const file = input.files[0];
    if (!file) return;
    setResult({ message: 'Загрузка…' });
    const r = await authed('POST', '/api/scenarios/archive', undefined, { raw: file, type: 'application/zip' });
    input.value = '';
    if (r.error) {
      setResult({ message: r.error });
      return;
    }
    setResult({ id: r.id, findings: r.check?.findings || [] });
    onImported();
  };
  return html`<section class="card" aria-labelledby="import-title">
    <h2 id="import-title">Импорт архива</h2>
    <div class="field">
      <label for="import-file">Архив сценария (ZIP)</label>
      <input id="import-file" type="file" accept=".zip,application/zip" onChange=${change} />
    </div>
    <div id="import-result" role="status">
      ${result?.message && html`<p class="message">${result.message}</p>`}
      ${result?.id && html`<p>Создан черновик: <a href=${`/scenarios/${result.id}`} id="imported-link">открыть сценарий № ${result.id}</a></p>
        <p>${result.findings.length ? `Проверка нашла замечаний: ${result.findings.length}` : 'Проверка: замечаний нет'}</p>
        <ul class="findings">${result.findings.map((f) => html`<li class="finding" data-kind=${f.kind}>
          ${f.code && html`<span class="code">${f.code}</span> `}${f.message}</li>`)}</ul>`}
    </div>
  </section>`;
}

function ScenarioList({ items, own }) {
  if (!items.length) return html`<p class="hint">${own ? 'Сценариев пока нет.' : 'Каталог пуст.'}</p>`;
  return html`<ul class="games scenarios">${items.map((s) => html`<li class="card" data-id=${String(s.id)}>
    ${own ? html`<a href=${`/scenarios/${s.id}`}>${s.name}</a>` : html`<span>${s.name}</span>`}
    ${own ? html`<span class=${'state state-' + s.status}>${statusText[s.status] || s.status}</span>`
      : html`<span class="hint">${s.author?.username || ''}</span>`}
  </li>`)}</ul>`;
}

function Scenarios() {
  const [mine, setMine] = useState(null);
  const [catalog, setCatalog] = useState([]);
  const [message, setMessage] = useState('');
  const load = async () => {
    const [m, c] = await Promise.all([authed('GET', '/api/my-scenarios'), call('GET', '/api/catalog')]);
    setMessage(m.error || c.error || '');
    setMine(m.scenarios || []);
    setCatalog(c.scenarios || []);
  };
  useEffect(() => { load(); }, []);
  return html`<main>
    <h1>Мои сценарии</h1>
    <p class="message" role="status">${message}</p>
    ${mine && html`<${ScenarioList} items=${mine} own />`}
    <${NewScenario} />
    <${ArchiveImport} onImported=${load} />
    <section aria-labelledby="catalog-title">
      <h2 id="catalog-title">Каталог</h2>
      <${ScenarioList} items=${catalog} />
    </section>
  </main>`;
}

function Studio() {
  useSignedIn();
  const id = location.pathname.split('/')[2] || '';
  return html`<${TopBar} />
    ${!signedIn() ? html`<${SignIn} title="Вход для автора" />` : id ? html`<${Editor} id=${id} />` : html`<${Scenarios} />`}`;
}

render(html`<${Studio} />`, document.getElementById('app'));
