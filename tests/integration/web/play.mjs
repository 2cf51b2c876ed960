// A game played in Debian's Chromium through the web pages, as an organiser and two teams do.
//
//   node play.mjs '{"base":…,"email":…,"password":…,"artifacts":…,"profile":…}'
//
// The organiser signs in on a desktop, makes a game from the catalogue, adds two teams and
// reads their links; the teams play on phones. Every page is checked with axe-core (no serious
// or critical violation) and must log no error (a blocked script or style, a failed load).
// Live updates are checked without reloading: each page carries a mark that a reload would
// lose. Prints a line per step and, last, one JSON line for the caller.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import puppeteer from 'puppeteer-core';

const cfg = JSON.parse(process.argv[2]);
const require = createRequire(import.meta.url);
const axeSource = fs.readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');
// The board shows a team's move within this long after the team's page got its answer.
const LIVE_MS = 1000;
const WAIT_MS = 10000;
const PHONE = { width: 390, height: 844, deviceScaleFactor: 2, isMobile: true, hasTouch: true };
const DESKTOP = { width: 1280, height: 900 };

function fail(message) {
  throw new Error(message);
}

const step = (text) => console.log('step: ' + text);

const browser = await puppeteer.launch({
  executablePath: '/usr/bin/chromium',
  headless: true,
  userDataDir: cfg.profile,
  args: [
    ...(process.getuid() === 0 ? ['--no-sandbox'] : []),
    '--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update',
    '--disable-sync', '--autoplay-policy=no-user-gesture-required',
  ],
});
const errors = [];
const axeReport = [];

async function open(context, viewport, url, name) {
  const page = await context.newPage();
  await page.setViewport(viewport);
  page.on('console', (m) => {
    if (m.type() === 'error') errors.push(`${name}: ${m.text()} ${m.location()?.url || ''}`);
  });
  page.on('pageerror', (e) => errors.push(`${name}: ${e.message}`));
  await page.goto(url, { waitUntil: 'load' });
  await page.evaluate(() => { window.notReloaded = true; });
  return page;
}

async function axe(page, name) {
  if (!(await page.evaluate(() => typeof window.axe !== 'undefined'))) await page.evaluate(axeSource);
  const result = await page.evaluate(async () => {
    const r = await window.axe.run(document, { resultTypes: ['violations'] });
    return r.violations.map((v) => ({ id: v.id, impact: v.impact, nodes: v.nodes.map((n) => n.target.join(' ')) }));
  });
  const bad = result.filter((v) => v.impact === 'serious' || v.impact === 'critical');
  axeReport.push({ page: name, violations: result.map((v) => `${v.id} (${v.impact})`) });
  if (bad.length) fail(`axe on ${name}: ${JSON.stringify(bad)}`);
}

const text = (page, selector) => page.$eval(selector, (e) => e.textContent.trim());

async function waitText(page, selector, want, timeout = WAIT_MS) {
  try {
    await page.waitForFunction((s, w) => [...document.querySelectorAll(s)].some((e) => e.textContent.includes(w)),
      { timeout }, selector, want);
  } catch {
    const seen = await page.$$eval(selector, (els) => els.map((e) => e.textContent.trim())).catch(() => []);
    fail(`no "${want}" in ${selector} within ${timeout} ms; seen: ${JSON.stringify(seen)}`);
  }
}

async function stillSamePage(page, name) {
  if (!(await page.evaluate(() => window.notReloaded === true))) fail(`${name} was reloaded`);
}

async function clickButton(page, scope, label) {
  const handle = await page.evaluateHandle((s, l) => {
    const root = typeof s === 'string' ? document.querySelector(s) : document;
    return [...root.querySelectorAll('button')].find((b) => b.textContent.trim() === l) || null;
  }, scope, label);
  const el = handle.asElement();
  if (!el) fail(`no button "${label}" in ${scope}`);
  await el.click();
}

const teamCard = (name) => `xpath///article[contains(@class,"team-card")][h3[text()="${name}"]]`;

async function inCard(board, team, selector) {
  const [card] = await board.$$(teamCard(team));
  if (!card) fail(`no card of team ${team}`);
  return card.$(selector);
}

async function clickInCard(board, team, label) {
  const [card] = await board.$$(teamCard(team));
  if (!card) fail(`no card of team ${team}`);
  const buttons = await card.$$('button');
  for (const b of buttons) {
    if ((await b.evaluate((e) => e.textContent.trim())) === label) return b.click();
  }
  return fail(`no button "${label}" on the card of ${team}`);
}

async function move(page, code) {
  await page.$eval('#code', (e) => { e.value = ''; });
  await page.type('#code', code);
  await page.click('.code-form button[type=submit]');
}

// The board lists this move of the team within LIVE_MS of the team page's answer.
async function seenOnBoard(board, team, code, count) {
  const started = Date.now();
  try {
    await board.waitForFunction((t, c, n) => {
      const card = [...document.querySelectorAll('article.team-card')].find((a) => a.querySelector('h3').textContent === t);
      const moves = card ? [...card.querySelectorAll('.moves li .code')].map((e) => e.textContent) : [];
      return moves.length === n && moves[n - 1] === c;
    }, { timeout: LIVE_MS }, team, code, count);
  } catch {
    fail(`the board did not show move ${count} (${code}) of ${team} within ${LIVE_MS} ms`);
  }
  return Date.now() - started;
}

const latencies = [];
let gameId = 0;
try {
  // The organiser signs in with the mailed password.
  const org = await open(browser.defaultBrowserContext(), DESKTOP, cfg.base + '/', 'sign-in');
  await axe(org, 'sign-in');
  await org.type('#email', cfg.email);
  await org.type('#password', cfg.password + 'x');
  await org.click('form button[type=submit]');
  await waitText(org, '#signin-result', 'Не верен email или пароль');
  await org.$eval('#password', (e) => { e.value = ''; });
  await org.type('#password', cfg.password);
  await org.click('form button[type=submit]');
  await waitText(org, 'h1', 'Игры');
  await org.waitForSelector('#game-scenario option');
  await axe(org, 'games');
  step('signed in');

  // A new game from the catalogue.
  await org.type('#game-name', 'Игра в браузере');
  await Promise.all([org.waitForNavigation(), org.click('#new-game-title ~ form button[type=submit]')]);
  gameId = Number(new URL(org.url()).pathname.split('/')[2]);
  await waitText(org, 'h1', 'Игра в браузере');
  await org.evaluate(() => { window.notReloaded = true; });
  await waitText(org, '.live', 'в эфире');
  for (const name of ['Совы', 'Лисы']) {
    await org.type('#team-name', name);
    await org.click('.add-team button');
    await waitText(org, 'article.team-card h3', name);
  }
  const links = {};
  for (const name of ['Совы', 'Лисы']) {
    links[name] = await (await inCard(org, name, 'input.team-link')).evaluate((e) => e.value);
  }
  await (await inCard(org, 'Совы', 'button[aria-expanded]')).click();
  await org.waitForSelector('svg.qr path');
  await axe(org, 'board');
  step(`game ${gameId} with two teams`);

  // A wrong password.
  const strangers = await browser.createBrowserContext();
  const wrong = await open(strangers, PHONE, links['Совы'].replace(/password=[^&]*/, 'password=wrong'), 'wrong team');
  await waitText(wrong, '#page-error', 'Команда не найдена');
  await axe(wrong, 'wrong team');
  await wrong.close();

  // Two teams on phones; answers are refused before the start.
  const owls = await open(await browser.createBrowserContext(), PHONE, links['Совы'], 'owls');
  const foxes = await open(await browser.createBrowserContext(), PHONE, links['Лисы'], 'foxes');
  for (const p of [owls, foxes]) await waitText(p, 'h1', 'Игра в браузере');
  await waitText(owls, '#game-state', 'Игра ещё не началась');
  await owls.type('#answer-0', 'Садовник');
  await owls.click('.answers button[type=submit]');
  await waitText(owls, '#answers-result', 'Игра не начата, отвечать на вопросы нельзя');
  await axe(owls, 'team');

  await clickButton(org, '.actions', 'Начать');
  await waitText(org, '#game-state', 'Игра идёт');
  for (const p of [owls, foxes]) await waitText(p, '#game-state', 'Игра идёт');
  step('started; the teams saw it');

  // Moves: a wrong code, a place with a picture, a door to the hidden garden with a recording.
  await move(owls, 'zz-9');
  await waitText(owls, '#move-result', 'Не найдено: Такой точки не существует.');
  latencies.push(await seenOnBoard(org, 'Совы', 'zz-9', 1));
  await move(owls, 'porch');
  await waitText(owls, '#move-result', 'Вы здесь: Крыльцо');
  latencies.push(await seenOnBoard(org, 'Совы', 'PORCH', 2));
  const picture = await owls.$('.evidence img');
  await picture.scrollIntoView();
  await owls.waitForFunction((img) => img.complete && img.naturalWidth === 800, { timeout: WAIT_MS }, picture);
  await waitText(org, 'article.team-card .to-give li span', 'Фото следов');
  await clickButton(owls, '.doors', 'Калитка в сад');
  await waitText(owls, '#move-result', 'Вы здесь: Сад');
  latencies.push(await seenOnBoard(org, 'Совы', 'GARDEN', 3));
  const played = await owls.$eval('.evidence audio', async (audio) => {
    audio.muted = true;
    await audio.play();
    await new Promise((done) => {
      const check = () => (audio.currentTime > 0.2 ? done() : setTimeout(check, 50));
      check();
    });
    audio.pause();
    return { currentTime: audio.currentTime, duration: audio.duration };
  });
  if (!(played.duration > 1.9 && played.duration < 2.1)) fail(`audio: ${JSON.stringify(played)}`);
  step(`owls played to the garden; the recording played to ${played.currentTime.toFixed(2)} s`);

  await move(foxes, 'Shed');
  await waitText(foxes, '#move-result', 'Вы здесь: Сарай');
  latencies.push(await seenOnBoard(org, 'Лисы', 'SHED', 1));
  await move(foxes, 'PORCH');
  latencies.push(await seenOnBoard(org, 'Лисы', 'PORCH', 2));

  // The organiser hands the picture over to the owls and undoes the foxes' last move: both
  // pages change without a reload.
  await clickInCard(org, 'Совы', 'Выдать');
  await waitText(owls, '#notice', 'Организатор выдал вам улики: 1');
  await waitText(org, 'article.team-card .message', 'Выдано: Фото следов');
  await clickInCard(org, 'Лисы', 'Отменить последний ход');
  await waitText(foxes, '#notice', 'Организатор отменил последний ход');
  await foxes.waitForFunction(() => document.querySelectorAll('.places > li').length === 1, { timeout: WAIT_MS });
  latencies.push(await seenOnBoard(org, 'Лисы', 'SHED', 1));
  step('evidence handed over, a move undone');
  await stillSamePage(owls, 'owls');
  await stillSamePage(foxes, 'foxes');

  // Answers, seen on the sheet; scores.
  await owls.$eval('#answer-0', (e) => { e.value = ''; });
  await owls.type('#answer-0', 'Садовник');
  await owls.type('#answer-1', 'В сарае');
  await owls.click('.answers button[type=submit]');
  await waitText(owls, '#answers-result', 'Ответы отправлены');
  await foxes.type('#answer-0', 'Кухарка');
  await foxes.type('#answer-1', 'В сарае');
  await foxes.click('.answers button[type=submit]');
  await waitText(foxes, '#answers-result', 'Ответы отправлены');
  await waitText(org, '.sheet td .answer', 'Кухарка');
  await waitText(org, '.sheet td .answer', 'Садовник');
  for (const [question, score] of [[0, '5'], [1, '3']]) {
    const form = await org.evaluateHandle((q) => {
      const row = [...document.querySelectorAll('.sheet tbody tr')].find((r) => r.querySelector('th').textContent === 'Совы');
      return row.querySelectorAll('td form')[q];
    }, question);
    const input = await form.$('input');
    await input.click({ clickCount: 3 });
    await input.type(score);
    await (await form.$('button')).click();
  }
  await org.waitForFunction(() => [...document.querySelectorAll('.sheet td .message')].filter((m) => m.textContent === 'Сохранено').length === 2,
    { timeout: WAIT_MS });
  await axe(org, 'board with answers');
  await axe(owls, 'team in play');
  step('answered and scored');

  // The two screenshots of the README.
  await owls.evaluate(() => window.scrollTo(0, 0));
  await owls.screenshot({ path: path.join(cfg.artifacts, 'team_page_phone.png'), fullPage: true });
  await org.screenshot({ path: path.join(cfg.artifacts, 'board_desktop.png'), fullPage: true });

  // Finished: the teams see it and may no longer answer.
  await clickButton(org, '.actions', 'Завершить');
  await waitText(org, '#game-state', 'Игра завершена');
  await waitText(owls, '#game-state', 'Игра завершена');
  await owls.click('.answers button[type=submit]');
  await waitText(owls, '#answers-result', 'Игра завершена, ответы больше нельзя изменять');
  for (const [p, n] of [[owls, 'owls'], [foxes, 'foxes'], [org, 'board']]) await stillSamePage(p, n);

  // Signing out forgets the tab's tokens.
  await clickButton(org, 'header.top', 'Выйти');
  await org.waitForSelector('#email');
  if (await org.evaluate(() => sessionStorage.length) !== 0) fail('tokens kept after signing out');
  step('finished and signed out');

  if (errors.length) fail('the pages logged errors:\n' + errors.join('\n'));
  console.log('axe: ' + JSON.stringify(axeReport));
  console.log(JSON.stringify({ game: gameId, latencies }));
} finally {
  await browser.close();
}
