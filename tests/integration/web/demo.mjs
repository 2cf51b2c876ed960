// The demo game (examples/seed_demo.py, already seeded and started) played in Debian's Chromium
// from what its printout and its pages tell: the organiser signs in on the printed board with
// the mailed password; two teams open their printed links on phones and find every code in the
// texts and the doors they are shown.
//
//   node demo.mjs '{"board":url,"email":…,"password":…,"teams":{name:url},"artifacts":…,"profile":…}'
//
// Takes the README's two screenshots: a team's page on a phone, the board on a desktop. Prints a line per step and, last, one JSON line.
import path from 'node:path';
import {
  DESKTOP, PHONE, answer, axe, clickButton, clickInCard, fail, launch, move, noErrors, open, pictureLoads,
  playAudio, score, seenOnBoard, step, stillSamePage, waitText,
} from './browser.mjs';

const cfg = JSON.parse(process.argv[2]);
const [DETECTIVES, WITNESSES] = Object.keys(cfg.teams);
const browser = await launch(cfg.profile);
const latencies = [];

// A code typed into the code field (or, with door, the button of the door whose code it is):
// the place shows on the team's page, and the move on the board within a second.
async function play(page, board, team, code, place, count, door = false) {
  if (door) await clickButton(page, '.doors', await page.$eval('.doors button', (b) => b.textContent.trim()));
  else await move(page, code);
  await waitText(page, '#move-result', place);
  latencies.push(await seenOnBoard(board, team, code.toUpperCase(), count));
}

try {
  const board = await open(browser.defaultBrowserContext(), DESKTOP, cfg.board, 'demo board');
  await board.type('#email', cfg.email);
  await board.type('#password', cfg.password);
  await board.click('form button[type=submit]');
  await waitText(board, 'h1', 'Демо: тайна особняка');
  await waitText(board, '#game-state', 'Игра идёт');
  await waitText(board, '.live', 'в эфире');
  await axe(board, 'demo board');
  step('the organiser signed in on the board');

  const detectives = await open(await browser.createBrowserContext(), PHONE, cfg.teams[DETECTIVES], 'detectives');
  const witnesses = await open(await browser.createBrowserContext(), PHONE, cfg.teams[WITNESSES], 'witnesses');
  for (const p of [detectives, witnesses]) {
    await waitText(p, 'h1', 'Демо: тайна особняка');
    await waitText(p, '.intro', 'на её двери написано HALL');
  }
  await axe(detectives, 'demo team');

  // The detectives: the hall names the garden, whose key lists the study's door in the hall.
  const d = (code, place, door) => play(detectives, board, DETECTIVES, code, place, ++d.n, door);
  d.n = 0;
  await d('HALL', 'Вы здесь: Прихожая');
  await waitText(detectives, '.place', 'GARDEN — выход в сад');
  if (await detectives.$('.doors')) fail('the study door is listed before the key');
  await d('GARDEN', 'Вы здесь: Сад');
  await pictureLoads(detectives, '.evidence img');
  // The README's phone screenshot: the place the team stands in, with its picture.
  await detectives.evaluate(() => document.activeElement?.blur());
  await detectives.$eval('.places > li:last-child', (e) => e.scrollIntoView({ block: 'start' }));
  await detectives.screenshot({ path: path.join(cfg.artifacts, 'team_page_phone.png') });
  await waitText(board, 'article.team-card .to-give li span', 'Следы у фонтана');
  await d('HALL', 'Вы здесь: Прихожая');
  await waitText(detectives, '.doors', 'INKWELL');
  await d('INKWELL', 'Вы здесь: Кабинет', true);
  const plan = await detectives.$eval('.evidence a', (a) => ({ href: a.href, target: a.target, text: a.textContent }));
  if (plan.target !== '_blank' || !plan.text.includes('План особняка')) fail(`plan: ${JSON.stringify(plan)}`);
  // Opened apart, as the link does: the file itself, outside the page.
  const opened = await fetch(plan.href);
  const pdf = { status: opened.status, type: opened.headers.get('Content-Type') };
  if (pdf.status !== 200 || pdf.type !== 'application/pdf') fail(`plan file: ${JSON.stringify(pdf)}`);
  await d('KITCHEN', 'Вы здесь: Кухня');
  const played = await playAudio(detectives, '.places > li:last-child .evidence audio');
  await d('LIBRARY', 'Вы здесь: Библиотека');
  await waitText(detectives, '.doors', 'VAULT');
  await d('VAULT', 'Вы здесь: Винный погреб', true);
  step(`the detectives found the host; the recording played to ${played.currentTime.toFixed(2)} s`);

  // The witnesses: a code nobody was told, then the library.
  const w = (code, place) => play(witnesses, board, WITNESSES, code, place, ++w.n);
  w.n = 0;
  await w('HALL', 'Вы здесь: Прихожая');
  await w('STUDY', 'Не найдено: Такой точки не существует.');
  await w('library', 'Вы здесь: Библиотека');

  // Evidence handed over reaches the detectives' page live.
  await clickInCard(board, DETECTIVES, 'Выдать');
  await waitText(detectives, '#notice', 'Организатор выдал вам улики: 1');
  step('evidence handed over');

  await answer(detectives, ['Племянник Виктор', 'Потайным ходом из библиотеки в винный погреб', 'Ради наследства']);
  await waitText(detectives, '#answers-result', 'Ответы отправлены');
  await answer(witnesses, ['Садовник Степан', '', '']);
  await waitText(witnesses, '#answers-result', 'Ответы отправлены');
  await waitText(board, '.sheet td .answer', 'Племянник Виктор');
  await waitText(board, '.sheet td .answer', 'Садовник Степан');
  await score(board, DETECTIVES, 0, '5');
  await score(board, WITNESSES, 0, '0');
  await board.waitForFunction(() => [...document.querySelectorAll('.sheet td .message')]
    .filter((m) => m.textContent === 'Сохранено').length === 2, { timeout: 10000 });
  await axe(board, 'demo board with answers');
  await axe(detectives, 'demo team in play');
  step('answered and scored');

  await board.evaluate(() => window.scrollTo(0, 0));
  await board.screenshot({ path: path.join(cfg.artifacts, 'board_desktop.png'), fullPage: true });

  await clickButton(board, '.actions', 'Завершить');
  await waitText(board, '#game-state', 'Игра завершена');
  for (const p of [detectives, witnesses]) await waitText(p, '#game-state', 'Игра завершена');
  for (const [p, n] of [[detectives, 'detectives'], [witnesses, 'witnesses'], [board, 'board']]) await stillSamePage(p, n);
  step('finished');
  noErrors();
  console.log(JSON.stringify({ latencies }));
} finally {
  await browser.close();
}
