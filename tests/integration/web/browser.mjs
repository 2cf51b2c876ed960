// What the browser tests of the web pages share: Debian's Chromium through puppeteer-core, pages
// that record every error they log (a blocked script or style, a failed load), axe-core on a
// page (no serious or critical violation), and the waits and clicks of a person playing.
// A page opened here carries a mark that a reload would lose, so a live update can be told
// from a reload.
import fs from 'node:fs';
import { createRequire } from 'node:module';
import puppeteer from 'puppeteer-core';

const require = createRequire(import.meta.url);
const axeSource = fs.readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');
// The board shows a team's move within this long after the team's page got its answer.
export const LIVE_MS = 1000;
export const WAIT_MS = 10000;
export const PHONE = { width: 390, height: 844, deviceScaleFactor: 2, isMobile: true, hasTouch: true };
export const DESKTOP = { width: 1280, height: 900 };

export function fail(message) {
  throw new Error(message);
}

export const step = (text) => console.log('step: ' + text);

export function launch(profile) {
  return puppeteer.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    userDataDir: profile,
    args: [
      ...(process.getuid() === 0 ? ['--no-sandbox'] : []),
      '--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update',
      '--disable-sync', '--autoplay-policy=no-user-gesture-required',
    ],
  });
}

export const errors = [];
export const axeReport = [];

export async function open(context, viewport, url, name) {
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

export async function axe(page, name) {
  if (!(await page.evaluate(() => typeof window.axe !== 'undefined'))) await page.evaluate(axeSource);
  const result = await page.evaluate(async () => {
    const r = await window.axe.run(document, { resultTypes: ['violations'] });
    return r.violations.map((v) => ({ id: v.id, impact: v.impact, nodes: v.nodes.map((n) => n.target.join(' ')) }));
  });
  const bad = result.filter((v) => v.impact === 'serious' || v.impact === 'critical');
  axeReport.push({ page: name, violations: result.map((v) => `${v.id} (${v.impact})`) });
  if (bad.length) fail(`axe on ${name}: ${JSON.stringify(bad)}`);
}

export const text = (page, selector) => page.$eval(selector, (e) => e.textContent.trim());

export async function waitText(page, selector, want, timeout = WAIT_MS) {
  try {
    await page.waitForFunction((s, w) => [...document.querySelectorAll(s)].some((e) => e.textContent.includes(w)),
      { timeout }, selector, want);
  } catch {
    const seen = await page.$$eval(selector, (els) => els.map((e) => e.textContent.trim())).catch(() => []);
    fail(`no "${want}" in ${selector} within ${timeout} ms; seen: ${JSON.stringify(seen)}`);
  }
}

export async function stillSamePage(page, name) {
  if (!(await page.evaluate(() => window.notReloaded === true))) fail(`${name} was reloaded`);
}

export async function clickButton(page, scope, label) {
  const handle = await page.evaluateHandle((s, l) => {
    const root = typeof s === 'string' ? document.querySelector(s) : document;
    return [...root.querySelectorAll('button')].find((b) => b.textContent.trim() === l) || null;
  }, scope, label);
  const el = handle.asElement();
  if (!el) fail(`no button "${label}" in ${scope}`);
  await el.click();
}

export const teamCard = (name) => `xpath///article[contains(@class,"team-card")][h3[text()="${name}"]]`;

export async function inCard(board, team, selector) {
  const [card] = await board.$$(teamCard(team));
  if (!card) fail(`no card of team ${team}`);
  return card.$(selector);
}

export async function clickInCard(board, team, label) {
  const [card] = await board.$$(teamCard(team));
  if (!card) fail(`no card of team ${team}`);
  const buttons = await card.$$('button');
  for (const b of buttons) {
    if ((await b.evaluate((e) => e.textContent.trim())) === label) return b.click();
  }
  return fail(`no button "${label}" on the card of ${team}`);
}

export async function move(page, code) {
  await page.$eval('#code', (e) => { e.value = ''; });
  await page.type('#code', code);
  await page.click('.code-form button[type=submit]');
}

// The board lists this move of the team within LIVE_MS of the team page's answer.
export async function seenOnBoard(board, team, code, count) {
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

// Plays the recording of the first audio element under selector (muted) until it has run a
// fifth of a second; its duration and where it stopped.
export async function playAudio(page, selector) {
  return page.$eval(selector, async (audio) => {
    audio.muted = true;
    await audio.play();
    await new Promise((done) => {
      const check = () => (audio.currentTime > 0.2 ? done() : setTimeout(check, 50));
      check();
    });
    audio.pause();
    return { currentTime: audio.currentTime, duration: audio.duration };
  });
}

// Waits until the picture under selector has loaded; its natural width.
export async function pictureLoads(page, selector) {
  const picture = await page.$(selector);
  if (!picture) fail(`no picture ${selector}`);
  await picture.scrollIntoView();
  await page.waitForFunction((img) => img.complete && img.naturalWidth > 0, { timeout: WAIT_MS }, picture);
  return picture.evaluate((img) => img.naturalWidth);
}

// Types score into the answer sheet's cell of team and question (by index) and saves it.
export async function score(board, team, question, value) {
  const form = await board.evaluateHandle((t, q) => {
    const row = [...document.querySelectorAll('.sheet tbody tr')].find((r) => r.querySelector('th').textContent === t);
    return row ? row.querySelectorAll('td form')[q] : null;
  }, team, question);
  if (!form.asElement()) fail(`no score form of ${team}, question ${question}`);
  const input = await form.$('input');
  await input.click({ clickCount: 3 });
  await input.type(value);
  await (await form.$('button')).click();
}

// Answers the questions on a team's page, in order, and submits them.
export async function answer(page, texts) {
  for (const [i, t] of texts.entries()) {
    await page.$eval(`#answer-${i}`, (e) => { e.value = ''; });
    await page.type(`#answer-${i}`, t);
  }
  await page.click('.answers button[type=submit]');
}

// A refusal the test provoked is logged by the browser as a failed load: each pattern takes one
// such entry off the errors, and must find it.
export function expectLogged(patterns) {
  for (const pattern of patterns) {
    const i = errors.findIndex((e) => pattern.test(e));
    if (i < 0) fail(`no logged error like ${pattern}`);
    errors.splice(i, 1);
  }
}

// What every test ends with: no page logged an error.
export function noErrors() {
  if (errors.length) fail('the pages logged errors:\n' + errors.join('\n'));
  console.log('axe: ' + JSON.stringify(axeReport));
}
