// The scenario editor, /scenarios/{id}: the scenario's name, description and cover, the
// introduction, the places (doors, keys, evidence), the case questions; beside them the scenario
// check and the story map. Every change goes through the API's own method and is followed by a
// new read of the full view and of the check, so the findings shown are those of the story as
// stored; a refusal shows the API's text at the form that made it.
import { html, useEffect, useRef, useState, coalesced } from './view.js';
import { authed } from './session.js';
import { FileField, kinds, saveBlob } from './files.js';
import { StoryMap } from './storymap.js';

export const statusText = { draft: 'Черновик', public: 'Опубликован' };
const splitKeys = (text) => text.split(',').map((s) => s.trim()).filter((s) => s !== '').map((name) => ({ name }));
const joinKeys = (keys) => (keys || []).map((k) => k.name).join(', ');

// The stored name behind a cover address: uploads are named without a slash, and a scenario
// without a cover is handed out with the default picture, which is not stored.
function coverName(url) {
  const name = (url || '').slice((url || '').lastIndexOf('/') + 1);
  return name === 'question.png' ? '' : decodeURIComponent(name);
}

function Findings({ items, id }) {
  if (!items.length) return null;
  return html`<ul class="findings" id=${id}>
    ${items.map((f) => html`<li class=${'finding ' + f.kind} data-kind=${f.kind}>${f.message}</li>`)}
  </ul>`;
}

// A form's save: runs the call, re-reads the scenario, runs then() when the call went through,
// and only then shows the refusal or done, so what the message says is already on the page.
function useSave(reload) {
  const [message, setMessage] = useState('');
  const run = async (call, done, then) => {
    const r = await call();
    await reload();
    if (!r.error) then?.();
    setMessage(r.error || done);
    return !r.error;
  };
  return [message, run, setMessage];
}

// A draft that follows the stored value whenever a read brings a different one.
function useDraft(stored) {
  const [draft, setDraft] = useState(stored);
  const seen = JSON.stringify(stored);
  const last = useRef(seen);
  useEffect(() => {
    if (last.current !== seen) {
      last.current = seen;
      setDraft(stored);
    }
  }, [seen]);
  const set = (key) => (e) => setDraft({ ...draft, [key]: e.currentTarget.type === 'checkbox' ? e.currentTarget.checked : e.currentTarget.value });
  return [draft, setDraft, set];
}

function Field({ id, label, value, onInput, multiline, required }) {
  return html`<div class="field">
    <label for=${id}>${label}</label>
    ${multiline
      ? html`<textarea id=${id} rows="4" value=${value} onInput=${onInput}></textarea>`
      : html`<input id=${id} value=${value} required=${required} onInput=${onInput} />`}
  </div>`;
}

function ScenarioForm({ scenario, api, reload }) {
  const [draft, setDraft, set] = useDraft({
    name: scenario.name, description: scenario.description || '', image: coverName(scenario.image), url: scenario.image,
  });
  const [message, run] = useSave(reload);
  const save = (e) => {
    e.preventDefault();
    run(() => authed('PUT', api, { name: draft.name, description: draft.description, image: draft.image }), 'Сохранено');
  };
  return html`<form class="card" aria-labelledby="about-title" onSubmit=${save}>
    <h2 id="about-title">О сценарии</h2>
    <${Field} id="scenario-name" label="Название" value=${draft.name} required onInput=${set('name')} />
    <${Field} id="scenario-description" label="Описание" multiline value=${draft.description} onInput=${set('description')} />
    <${FileField} id="scenario-cover" label="Обложка" accept="image/*" url=${draft.url} kind="image"
      onUploaded=${(name) => setDraft({ ...draft, image: name, url: name })} />
    <button type="submit">Сохранить</button>
    <p class="message" role="status" id="about-result">${message}</p>
  </form>`;
}

function IntroForm({ intro, api, reload }) {
  const [draft, setDraft, set] = useDraft({ text: intro?.text || '', audio: intro?.audio || '' });
  const [message, run] = useSave(reload);
  const save = (e) => {
    e.preventDefault();
    run(() => authed('PUT', `${api}/introduction`, { introduction: { text: draft.text, audio: draft.audio } }), 'Сохранено');
  };
  return html`<form class="card" aria-labelledby="intro-title" onSubmit=${save}>
    <h2 id="intro-title">Введение</h2>
    <${Field} id="intro-text" label="Текст введения" multiline value=${draft.text} onInput=${set('text')} />
    <${FileField} id="intro-audio" label="Аудио введения" accept="audio/*" url=${draft.audio} kind="audio"
      onUploaded=${(name) => setDraft({ ...draft, audio: name })} />
    <button type="submit">Сохранить введение</button>
    <p class="message" role="status" id="intro-result">${message}</p>
  </form>`;
}

const placeDraft = (p) => ({
  code: p.code, name: p.name, text: p.text || '', image: p.image || '', hidden: !!p.hidden, keys: joinKeys(p.keys),
  doors: (p.doors || []).map((d) => ({ code: d.code, name: d.name, keys: joinKeys(d.keys) })),
  applications: (p.applications || []).map((a) => ({ name: a.name, image: a.image, file_type: a.file_type || '' })),
});

const toPlace = (d) => ({
  code: d.code, name: d.name, text: d.text, image: d.image, hidden: d.hidden, keys: splitKeys(d.keys),
  doors: d.doors.map((x) => ({ code: x.code, name: x.name, keys: splitKeys(x.keys) })),
  applications: d.applications.map((a) => ({ name: a.name, image: a.image, file_type: a.file_type })),
});

// Rows of a list in a draft: change one member of row i, add a row, remove row i.
function rows(draft, setDraft, key) {
  const list = draft[key];
  const put = (next) => setDraft({ ...draft, [key]: next });
  return {
    set: (i, member) => (e) => put(list.map((row, j) => (j === i ? { ...row, [member]: e.currentTarget.value } : row))),
    patch: (i, values) => put(list.map((row, j) => (j === i ? { ...row, ...values } : row))),
    add: (row) => put([...list, row]),
    remove: (i) => put(list.filter((_, j) => j !== i)),
  };
}

function PlaceForm({ place, index, api, reload }) {
  const [draft, setDraft, set] = useDraft(placeDraft(place));
  const [message, run] = useSave(reload);
  const doors = rows(draft, setDraft, 'doors');
  const evidence = rows(draft, setDraft, 'applications');
  const at = `${api}/places/${encodeURIComponent(place.code)}`;
  const p = 'place-' + index;
  const save = (e) => {
    e.preventDefault();
    run(() => authed('PUT', at, { place: toPlace(draft) }), 'Точка сохранена');
  };
  return html`<form class="place-form" onSubmit=${save}>
    <div class="pair">
      <${Field} id=${p + '-code'} label="Код" value=${draft.code} required onInput=${set('code')} />
      <${Field} id=${p + '-name'} label="Название" value=${draft.name} onInput=${set('name')} />
    </div>
    <${Field} id=${p + '-text'} label="Текст" multiline value=${draft.text} onInput=${set('text')} />
    <div class="field check">
      <input id=${p + '-hidden'} type="checkbox" checked=${draft.hidden} onChange=${set('hidden')} />
      <label for=${p + '-hidden'}>Скрытая: открывается только через дверь</label>
    </div>
    <${FileField} id=${p + '-image'} label="Картинка точки" accept="image/*" url=${draft.image} kind="image"
      onUploaded=${(name) => setDraft({ ...draft, image: name })} />
    <${Field} id=${p + '-keys'} label="Ключи, которые даёт точка (через запятую)" value=${draft.keys} onInput=${set('keys')} />
    <fieldset>
      <legend>Двери</legend>
      ${draft.doors.map((d, i) => html`<div class="door-row" data-door=${String(i)}>
        <${Field} id=${`${p}-door-${i}-code`} label="Код точки за дверью" value=${d.code} onInput=${doors.set(i, 'code')} />
        <${Field} id=${`${p}-door-${i}-name`} label="Название двери" value=${d.name} onInput=${doors.set(i, 'name')} />
        <${Field} id=${`${p}-door-${i}-keys`} label="Нужные ключи (через запятую)" value=${d.keys} onInput=${doors.set(i, 'keys')} />
        <button type="button" class="secondary" onClick=${() => doors.remove(i)}>Убрать дверь</button>
      </div>`)}
      <button type="button" class="secondary add-door" onClick=${() => doors.add({ code: '', name: '', keys: '' })}>Добавить дверь</button>
    </fieldset>
    <fieldset>
      <legend>Улики</legend>
      ${draft.applications.map((a, i) => html`<div class="evidence-row" data-evidence=${String(i)}>
        <${Field} id=${`${p}-ev-${i}-name`} label="Название улики" value=${a.name} onInput=${evidence.set(i, 'name')} />
        <${FileField} id=${`${p}-ev-${i}-file`} label="Файл улики" accept="image/*,audio/*,application/pdf"
          url=${a.image} kind=${a.file_type} onUploaded=${(name, kind) => evidence.patch(i, { image: name, file_type: kind })} />
        <button type="button" class="secondary" onClick=${() => evidence.remove(i)}>Убрать улику</button>
      </div>`)}
      <button type="button" class="secondary add-evidence"
        onClick=${() => evidence.add({ name: '', image: '', file_type: '' })}>Добавить улику</button>
    </fieldset>
    <div class="row">
      <button type="submit">Сохранить точку</button>
      <button type="button" class="secondary"
        onClick=${() => run(() => authed('DELETE', at), 'Точка удалена')}>Удалить точку</button>
    </div>
    <p class="message" role="status">${message}</p>
  </form>`;
}

function PlaceCard({ place, index, findings, open, onToggle, api, reload }) {
  const ev = (place.applications || []).map((a) => kinds[a.file_type] || a.file_type).filter(Boolean);
  return html`<section class=${'card place-card' + (findings.length ? ' has-findings' : '')} id=${'place-' + index}
    data-code=${place.code}>
    <h3>
      <button type="button" class="place-toggle" aria-expanded=${open} aria-controls=${'place-' + index + '-body'}
        onClick=${onToggle}>
        <span class="code">${place.code}</span> ${place.name}
        ${place.hidden && html` <span class="badge">скрытая</span>`}
      </button>
    </h3>
    ${ev.length > 0 && html`<p class="hint">Улики: ${ev.join(', ')}</p>`}
    <${Findings} items=${findings} />
    <div id=${'place-' + index + '-body'} hidden=${!open}>
      ${open && html`<${PlaceForm} place=${place} index=${index} api=${api} reload=${reload} />`}
    </div>
  </section>`;
}

function NewPlace({ api, reload, onAdded }) {
  const [draft, setDraft, set] = useDraft({ code: '', name: '', hidden: false });
  const [message, run] = useSave(reload);
  const add = (e) => {
    e.preventDefault();
    const place = { code: draft.code, name: draft.name, text: '', image: '', hidden: draft.hidden, doors: [], keys: [] };
    run(() => authed('POST', `${api}/places`, { place }), `Точка ${draft.code} добавлена`, () => {
      onAdded(draft.code);
      setDraft({ code: '', name: '', hidden: false });
    });
  };
  return html`<form class="card new-place" aria-labelledby="new-place-title" onSubmit=${add}>
    <h3 id="new-place-title">Новая точка</h3>
    <div class="pair">
      <${Field} id="new-place-code" label="Код" value=${draft.code} required onInput=${set('code')} />
      <${Field} id="new-place-name" label="Название" value=${draft.name} onInput=${set('name')} />
    </div>
    <div class="field check">
      <input id="new-place-hidden" type="checkbox" checked=${draft.hidden} onChange=${set('hidden')} />
      <label for="new-place-hidden">Скрытая</label>
    </div>
    <button type="submit">Добавить точку</button>
    <p class="message" role="status" id="new-place-result">${message}</p>
  </form>`;
}

function QuestionForm({ question, index, findings, api, reload }) {
  const [draft, , set] = useDraft({ code: question.code, text: question.text, answer: question.answer });
  const [message, run] = useSave(reload);
  const at = `${api}/questions/${encodeURIComponent(question.code)}`;
  const q = 'question-' + index;
  const save = (e) => {
    e.preventDefault();
    run(() => authed('PUT', at, { question: draft }), 'Вопрос сохранён');
  };
  return html`<form class="card question" id=${q} data-code=${question.code} onSubmit=${save}
    aria-label=${'Вопрос ' + question.code}>
    <${Findings} items=${findings} />
    <${Field} id=${q + '-code'} label="Код вопроса" value=${draft.code} required onInput=${set('code')} />
    <${Field} id=${q + '-text'} label="Вопрос" multiline value=${draft.text} onInput=${set('text')} />
    <${Field} id=${q + '-answer'} label="Ответ автора" value=${draft.answer} onInput=${set('answer')} />
    <div class="row">
      <button type="submit">Сохранить вопрос</button>
      <button type="button" class="secondary" onClick=${() => run(() => authed('DELETE', at), 'Вопрос удалён')}>Удалить вопрос</button>
    </div>
    <p class="message" role="status">${message}</p>
  </form>`;
}

function NewQuestion({ api, reload }) {
  const [draft, setDraft, set] = useDraft({ code: '', text: '', answer: '' });
  const [message, run] = useSave(reload);
  const add = (e) => {
    e.preventDefault();
    run(() => authed('POST', `${api}/questions`, { question: draft }), `Вопрос ${draft.code} добавлен`,
      () => setDraft({ code: '', text: '', answer: '' }));
  };
  return html`<form class="card" aria-labelledby="new-question-title" onSubmit=${add}>
    <h3 id="new-question-title">Новый вопрос</h3>
    <${Field} id="new-question-code" label="Код вопроса" value=${draft.code} required onInput=${set('code')} />
    <${Field} id="new-question-text" label="Вопрос" multiline value=${draft.text} onInput=${set('text')} />
    <${Field} id="new-question-answer" label="Ответ автора" value=${draft.answer} onInput=${set('answer')} />
    <button type="submit">Добавить вопрос</button>
    <p class="message" role="status" id="new-question-result">${message}</p>
  </form>`;
}

// Publish (the author may), take back to draft (the API says who may), export the archive.
function Actions({ scenario, api, reload }) {
  const [message, run, setMessage] = useSave(reload);
  const exportArchive = async () => {
    const r = await authed('GET', `${api}/archive`, undefined, { blob: true });
    const name = r.name || 'scenario.zip';
    if (!r.error) saveBlob(r.blob, name);
    setMessage(r.error || `Архив скачан: ${name}`);
  };
  return html`<div class="row actions" role="group" aria-label="Сценарий целиком">
    <span class=${'state state-' + scenario.status} id="scenario-status">${statusText[scenario.status] || scenario.status}</span>
    <button type="button" onClick=${() => run(() => authed('PUT', `${api}/public`, {}), 'Сценарий опубликован')}>Опубликовать</button>
    ${scenario.status === 'public' && html`<button type="button" class="secondary"
      onClick=${() => run(() => authed('PUT', `${api}/draft`, {}), 'Сценарий снят с публикации')}>Снять с публикации</button>`}
    <button type="button" class="secondary" onClick=${exportArchive}>Скачать архив</button>
    <p class="message" role="status" id="actions-result">${message}</p>
  </div>`;
}

export function Editor({ id }) {
  const [scenario, setScenario] = useState(null);
  const [findings, setFindings] = useState([]);
  const [error, setError] = useState('');
  const [open, setOpen] = useState(null);
  const api = `/api/scenarios/${id}`;
  const reload = useRef(null);
  if (!reload.current) {
    reload.current = coalesced(async () => {
      const [full, check] = await Promise.all([authed('GET', `${api}/full`), authed('GET', `${api}/check`)]);
      if (full.error) {
        setError(full.error);
        return;
      }
      setError('');
      setScenario(full.scenario);
      setFindings(check.error ? [{ kind: 'check_failed', code: '', message: check.error }] : check.findings || []);
      document.title = `${full.scenario.name} — студия Quillmoor`;
    });
  }
  useEffect(() => { reload.current(); }, [id]);

  const openPlace = (code) => {
    setOpen(code);
    const places = scenario?.story?.places || [];
    const i = places.findIndex((p) => p.code === code);
    requestAnimationFrame(() => {
      const card = document.getElementById('place-' + i);
      card?.scrollIntoView({ block: 'start' });
      card?.querySelector('.place-toggle')?.focus({ preventScroll: true });
    });
  };

  if (error) return html`<main><h1>Сценарий</h1><p class="error" role="alert" id="page-error">${error}</p></main>`;
  if (!scenario) return html`<main><p class="loading">Загрузка…</p></main>`;
  const story = scenario.story || {};
  const places = story.places || [];
  const questions = story.questions || [];
  const at = (code) => findings.filter((f) => f.code === code && code !== '');
  const named = new Set([...places.map((p) => p.code), ...questions.map((q) => q.code)]);
  const general = findings.filter((f) => !named.has(f.code) || f.code === '');
  const load = reload.current;
  return html`<main class="studio">
    <header class="page-head">
      <p><a href="/scenarios">← Все сценарии</a></p>
      <h1>${scenario.name}</h1>
      <${Actions} scenario=${scenario} api=${api} reload=${load} />
    </header>
    <div class="studio-grid">
      <div class="work">
        <${ScenarioForm} scenario=${scenario} api=${api} reload=${load} />
        <${IntroForm} intro=${story.introduction} api=${api} reload=${load} />
        <section aria-labelledby="places-title">
          <h2 id="places-title">Точки</h2>
          <${NewPlace} api=${api} reload=${load} onAdded=${openPlace} />
          ${places.map((p, i) => html`<${PlaceCard} key=${i + ':' + p.code} place=${p} index=${i} findings=${at(p.code)}
            open=${open === p.code} onToggle=${() => setOpen(open === p.code ? null : p.code)} api=${api} reload=${load} />`)}
        </section>
        <section aria-labelledby="questions-title">
          <h2 id="questions-title">Вопросы дела</h2>
          ${questions.map((q, i) => html`<${QuestionForm} key=${i + ':' + q.code} question=${q} index=${i}
            findings=${at(q.code)} api=${api} reload=${load} />`)}
          <${NewQuestion} api=${api} reload=${load} />
        </section>
      </div>
      <aside class="beside" aria-label="Проверка и карта">
        <section class="card check-panel" aria-labelledby="check-title">
          <h2 id="check-title">Проверка сценария</h2>
          <p id="check-summary" role="status">${findings.length ? `Замечаний: ${findings.length}` : 'Замечаний нет'}</p>
          <${Findings} items=${general} id="general-findings" />
          ${findings.length > general.length && html`<ul class="finding-links">
            ${findings.filter((f) => !general.includes(f)).map((f) => html`<li>
              <button type="button" class="link" data-kind=${f.kind} onClick=${() => {
                const i = places.findIndex((p) => p.code === f.code);
                if (i >= 0) openPlace(f.code);
                else document.querySelector(`.question[data-code="${CSS.escape(f.code)}"]`)?.scrollIntoView();
              }}>${f.code}: ${f.message}</button>
            </li>`)}
          </ul>`}
        </section>
        <section class="card map-panel" aria-labelledby="map-title">
          <h2 id="map-title">Карта сюжета</h2>
          ${places.length ? html`<${StoryMap} places=${places} findings=${findings} onOpen=${openPlace} />`
            : html`<p class="hint">Точек пока нет</p>`}
        </section>
      </aside>
    </div>
  </main>`;
}
