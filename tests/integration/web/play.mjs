// A game played in Debian's Chromium through the web pages, as an organiser and two teams do.
//
//   node play.mjs '{"base":…,"email":…,"password":…,"profile":…}'
//
// The organiser signs in on a desktop, makes a game from the catalogue, adds two teams and
// reads their links; the teams play on phones. Every page is checked with axe-core and must log
// no error (browser.mjs). Prints a line per step and, last, one JSON line for the caller.
import {
  DESKTOP, PHONE, WAIT_MS, answer, axe, clickButton, clickInCard, fail, inCard, launch, move, noErrors, open,
  pictureLoads, playAudio, score, seenOnBoard, step, stillSamePage, waitText,
} from './browser.mjs';

const cfg = JSON.parse(process.argv[2]);
const browser = await launch(cfg.profile);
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
  // The tab renews its tokens with the refresh token (as its timer does before the access token
  // runs out): a new pair replaces the old, and the calls after it go through on the new one.
  const tokens = () => org.evaluate(() => JSON.parse(sessionStorage.getItem('quillmoor.tokens')));
  const before = await tokens();
  const renewed = await org.evaluate(async () => {
    const entry = [...document.scripts].find((s) => s.src.endsWith('/organiser.js')).src;
    return (await import(entry.replace(/organiser\.js$/, 'session.js'))).refresh();
  });
  const after = await tokens();
  // (The access token may come out the same: it holds the account and the second it was made.)
  if (!renewed || !after.access || after.refresh === before.refresh) fail(`the tokens were not renewed: ${renewed}`);
  const spent = await (await fetch(cfg.base + '/api/auth/refresh', {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ refreshToken: before.refresh }),
  })).json();
  if (spent.error !== 'Пользователь не найден') fail(`the old refresh token still works: ${JSON.stringify(spent)}`);
  step('signed in; tokens renewed');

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
  if ((await pictureLoads(owls, '.evidence img')) !== 800) fail('the picture is not the one stored');
  await waitText(org, 'article.team-card .to-give li span', 'Фото следов');
  await clickButton(owls, '.doors', 'Калитка в сад');
  await waitText(owls, '#move-result', 'Вы здесь: Сад');
  latencies.push(await seenOnBoard(org, 'Совы', 'GARDEN', 3));
  const played = await playAudio(owls, '.evidence audio');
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
  await answer(owls, ['Садовник', 'В сарае']);
  await waitText(owls, '#answers-result', 'Ответы отправлены');
  await answer(foxes, ['Кухарка', 'В сарае']);
  await waitText(foxes, '#answers-result', 'Ответы отправлены');
  await waitText(org, '.sheet td .answer', 'Кухарка');
  await waitText(org, '.sheet td .answer', 'Садовник');
  await score(org, 'Совы', 0, '5');
  await score(org, 'Совы', 1, '3');
  await org.waitForFunction(() => [...document.querySelectorAll('.sheet td .message')].filter((m) => m.textContent === 'Сохранено').length === 2,
    { timeout: WAIT_MS });
  await axe(org, 'board with answers');
  await axe(owls, 'team in play');
  step('answered and scored');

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

  noErrors();
  console.log(JSON.stringify({ game: gameId, latencies }));
} finally {
  await browser.close();
}
