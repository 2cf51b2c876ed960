// The author's studio in Debian's Chromium, as an author who also runs games uses it.
//
//   node studio.mjs '{"base":…,"email":…,"password":…,"profile":…,"files":{picture,audio,text},
//                     "downloads":dir,"artifacts":dir}'
//
// The author signs in, writes a scenario of four places (one hidden behind a door whose key is
// given elsewhere) with a cover, a picture and recordings, watches the check's "missing key"
// come and go and the map mark the hidden place, exports the archive, imports it back as a new
// draft and publishes it; then, as organiser, starts a game on it, and a team makes its first
// move. axe-core on the editor and the map. Prints a line per step and, last, one JSON line.
import fs from 'node:fs';
import path from 'node:path';
import {
  DESKTOP, PHONE, WAIT_MS, axe, clickButton, expectLogged, fail, launch, move, noErrors, open, pictureLoads, step, text, waitText,
} from './browser.mjs';

const cfg = JSON.parse(process.argv[2]);
const browser = await launch(cfg.profile);
const out = {};

const card = (code) => `.place-card[data-code="${code}"]`;
const resultOf = (input) => `.file-field:has(${input}) .upload-result`;

async function typeInto(page, selector, value) {
  await page.$eval(selector, (e) => { e.value = ''; });
  await page.type(selector, value);
}

async function uploadTo(page, input, file, want) {
  await (await page.$(input)).uploadFile(file);
  await waitText(page, resultOf(input), want);
}

async function addPlace(page, code, name, hidden) {
  await typeInto(page, '#new-place-code', code);
  await typeInto(page, '#new-place-name', name);
  if (hidden !== (await page.$eval('#new-place-hidden', (e) => e.checked))) await page.click('#new-place-hidden');
  await page.click('.new-place button[type=submit]');
  await waitText(page, '#new-place-result', hidden === null ? 'Такой код точки уже существует' : `Точка ${code} добавлена`);
}

async function savePlace(page, code) {
  await page.click(`${card(code)} .place-form button[type=submit]`);
  await waitText(page, `${card(code)} .place-form .message`, 'Точка сохранена');
}

// Waits until the check lists (or no longer lists) a finding of kind at the place of code.
async function findingAt(page, code, kind, present) {
  try {
    await page.waitForFunction((c, k, p) => {
      const el = document.querySelector(`.place-card[data-code="${c}"]`);
      return !!el && !!el.querySelector(`.finding[data-kind="${k}"]`) === p;
    }, { timeout: WAIT_MS }, code, kind, present);
  } catch {
    fail(`the finding ${kind} at ${code} is ${present ? 'not shown' : 'still shown'}`);
  }
}

async function openOnMap(page, code) {
  await page.click(`.story-map .node[data-code="${code}"]`);
  await page.waitForSelector(`${card(code)} .place-form`);
}

async function downloaded(dir) {
  const deadline = Date.now() + WAIT_MS;
  while (Date.now() < deadline) {
    const zips = fs.readdirSync(dir).filter((n) => n.endsWith('.zip'));
    if (zips.length) return path.join(dir, zips[0]);
    await new Promise((r) => setTimeout(r, 100));
  }
  return fail('no archive was downloaded');
}

try {
  const context = browser.defaultBrowserContext();
  const page = await open(context, DESKTOP, cfg.base + '/scenarios', 'studio sign-in');
  await page.type('#email', cfg.email);
  await page.type('#password', cfg.password);
  await page.click('form button[type=submit]');
  await waitText(page, 'h1', 'Мои сценарии');
  await axe(page, 'scenarios');

  await page.type('#new-scenario-name', 'Тайна мельницы');
  await Promise.all([page.waitForNavigation(), page.click('#new-scenario-title ~ button[type=submit]')]);
  out.draft = Number(new URL(page.url()).pathname.split('/')[2]);
  await waitText(page, 'h1', 'Тайна мельницы');
  await waitText(page, '#check-summary', 'Замечаний');
  step('signed in; scenario created');

  // The cover: a file of the wrong kind shows the API's refusal, a picture is taken.
  await uploadTo(page, '#scenario-cover', cfg.files.text, 'недопустимое расширение файла');
  await uploadTo(page, '#scenario-cover', cfg.files.picture, 'Загружено: картинка');
  await typeInto(page, '#scenario-description', 'Мельник пропал ночью.');
  await page.click('#about-title ~ button[type=submit]');
  await waitText(page, '#about-result', 'Сохранено');
  await typeInto(page, '#intro-text', 'Ночью пропал мельник. Начните с мельницы: код MILL.');
  await uploadTo(page, '#intro-audio', cfg.files.audio, 'Загружено: аудио');
  await page.click('#intro-title ~ button[type=submit]');
  await waitText(page, '#intro-result', 'Сохранено');
  await page.waitForSelector('#intro-audio ~ audio, .file-field:has(#intro-audio) audio');
  step('cover and introduction saved');

  // Four places, each new one put first: MILL, ATTIC (hidden), YARD, WELL.
  for (const [code, name, hidden] of [['WELL', 'Колодец', false], ['YARD', 'Двор', false], ['ATTIC', 'Чердак', true],
    ['MILL', 'Мельница', false]]) {
    await addPlace(page, code, name, hidden);
  }
  await addPlace(page, 'MILL', 'Ещё одна', null);
  await page.waitForSelector(`${card('MILL')} .place-form`);
  await typeInto(page, '#place-0-text', 'Жернова стоят. Наверх ведёт лестница.');
  await uploadTo(page, '#place-0-image', cfg.files.picture, 'Загружено: картинка');
  await clickButton(page, card('MILL'), 'Добавить дверь');
  await page.type('#place-0-door-0-code', 'ATTIC');
  await page.type('#place-0-door-0-name', 'Лестница на чердак');
  await page.type('#place-0-door-0-keys', 'Фонарь');
  await clickButton(page, card('MILL'), 'Добавить улику');
  await page.type('#place-0-ev-0-name', 'Запись мельника');
  await uploadTo(page, '#place-0-ev-0-file', cfg.files.audio, 'Загружено: аудио');
  await savePlace(page, 'MILL');
  await pictureLoads(page, `${card('MILL')} img.preview`);
  await waitText(page, `${card('MILL')} .hint`, 'Улики: аудио');
  // Nobody gives the lantern yet: the check says so at MILL, the map marks the key and ATTIC.
  await findingAt(page, 'MILL', 'missing_key', true);
  await waitText(page, `${card('MILL')} .finding`, 'Ключ «Фонарь» двери «ATTIC» точки «MILL» не даёт ни одна точка');
  await findingAt(page, 'ATTIC', 'unreachable_place', true);
  await page.waitForSelector('.story-map .node.unreachable[data-code="ATTIC"]');
  await page.waitForSelector('.story-map .edge.missing-key[data-door="ATTIC"]');
  await waitText(page, '.story-map .edge .door-key', 'ключ: Фонарь');
  // The README's picture: the place with its finding, the check and the map beside it.
  await page.$eval(card('MILL'), (e) => window.scrollTo(0, e.getBoundingClientRect().top + window.scrollY - 16));
  await page.screenshot({ path: path.join(cfg.artifacts, 'studio_editor.png') });
  step('the missing key is shown');

  // A door of the yard (opened from the map) to no place stands out until it is taken away; the
  // yard then gives the lantern, and the findings go.
  await openOnMap(page, 'YARD');
  await clickButton(page, card('YARD'), 'Добавить дверь');
  await page.type('#place-2-door-0-code', 'CELLAR');
  await page.type('#place-2-door-0-name', 'Люк в подвал');
  await savePlace(page, 'YARD');
  await findingAt(page, 'YARD', 'door_to_nowhere', true);
  await page.waitForSelector('.story-map .node.nowhere[data-code="CELLAR"]');
  await page.waitForSelector('.story-map .edge.nowhere[data-door="CELLAR"]');
  await clickButton(page, card('YARD'), 'Убрать дверь');
  await typeInto(page, '#place-2-keys', 'Фонарь');
  await savePlace(page, 'YARD');
  await findingAt(page, 'MILL', 'missing_key', false);
  await findingAt(page, 'ATTIC', 'unreachable_place', false);
  await findingAt(page, 'YARD', 'door_to_nowhere', false);
  if (await page.$('.story-map .edge.missing-key, .story-map .node.unreachable, .story-map .nowhere')) {
    fail('the map still marks a fault');
  }
  const attic = await page.$eval('.story-map .node[data-code="ATTIC"]', (g) => ({ cls: g.getAttribute('class'), text: g.textContent }));
  if (!attic.cls.includes('hidden') || !attic.text.includes('скрытая')) fail(`ATTIC is not marked hidden: ${JSON.stringify(attic)}`);
  step('a door to nowhere shown and taken away; the key is given; the hidden place is marked');

  await page.type('#new-question-code', 'WHO');
  await page.type('#new-question-text', 'Кто увёл мельника?');
  await page.type('#new-question-answer', 'Сосед');
  await page.click('#new-question-title ~ button[type=submit]');
  await waitText(page, '#new-question-result', 'Вопрос WHO добавлен');
  await page.type('#new-question-code', 'WHY');
  await page.type('#new-question-text', 'Зачем?');
  await page.click('#new-question-title ~ button[type=submit]');
  await waitText(page, '.question[data-code="WHY"] .finding', 'нет ответа автора');
  await openOnMap(page, 'ATTIC');
  await axe(page, 'editor and map');
  step('questions added; editor checked with axe');

  // The archive out and back in as a new draft, whose check is shown.
  const cdp = await page.createCDPSession();
  await cdp.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: cfg.downloads });
  await clickButton(page, '.actions', 'Скачать архив');
  await waitText(page, '#actions-result', 'Архив скачан: tayna_melnitsy.zip');
  const archive = await downloaded(cfg.downloads);
  await page.goto(cfg.base + '/scenarios', { waitUntil: 'load' });
  await (await page.waitForSelector('#import-file')).uploadFile(archive);
  await waitText(page, '#import-result', 'Создан черновик');
  await waitText(page, '#import-result', 'Проверка нашла замечаний: 1');
  await waitText(page, '#import-result .finding', 'У вопроса «WHY» нет ответа автора.');
  await Promise.all([page.waitForNavigation(), page.click('#imported-link')]);
  out.imported = Number(new URL(page.url()).pathname.split('/')[2]);
  await waitText(page, 'h1', 'Тайна мельницы');
  await page.waitForSelector('.story-map .node.hidden[data-code="ATTIC"]');
  await clickButton(page, '.actions', 'Опубликовать');
  await waitText(page, '#actions-result', 'Сценарий опубликован');
  await waitText(page, '#scenario-status', 'Опубликован');
  // An author cannot take it back: the API's answer shows.
  await clickButton(page, '.actions', 'Снять с публикации');
  await waitText(page, '#actions-result', 'permission denied');
  step('exported, imported as a new draft and published');

  // The same account as organiser: a game on the published scenario, a team's first move.
  await page.goto(cfg.base + '/', { waitUntil: 'load' });
  await waitText(page, 'h1', 'Игры');
  await page.waitForSelector(`#game-scenario option[value="${out.imported}"]`);
  await page.select('#game-scenario', String(out.imported));
  await page.type('#game-name', 'Ночь на мельнице');
  await Promise.all([page.waitForNavigation(), page.click('#new-game-title ~ form button[type=submit]')]);
  out.game = Number(new URL(page.url()).pathname.split('/')[2]);
  await waitText(page, 'h1', 'Ночь на мельнице');
  await page.type('#team-name', 'Совы');
  await page.click('.add-team button');
  await waitText(page, 'article.team-card h3', 'Совы');
  await clickButton(page, '.actions', 'Начать');
  await waitText(page, '#game-state', 'Игра идёт');
  const link = await page.$eval('article.team-card .team-link', (e) => e.value);
  const team = await open(context, PHONE, link, 'team');
  await waitText(team, 'h1', 'Ночь на мельнице');
  await move(team, 'mill');
  await waitText(team, '.place h3', 'Мельница');
  out.team_place = await text(team, '.place h3');
  step('a game started on it; the team made its first move');
  expectLogged([/status of 400 .*\/api\/files\/upload/, /status of 403 .*\/api\/scenarios\/\d+\/draft/]);
  noErrors();
  console.log(JSON.stringify(out));
} finally {
  await browser.close();
}
