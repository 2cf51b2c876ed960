// Lighthouse on the team's page, on a game's board and on a scenario's editor, in Debian's
// Chromium.
//
//   node lighthouse.mjs '{"team":url,"board":url,"editor":url,"signin":url,"email":…,"password":…,"profile":dir}'
//
// The board and the editor need a signed-in tab: the organiser (an author too) signs in on that
// tab first, and Lighthouse runs on it without clearing its storage (the tokens live in
// sessionStorage). Prints one JSON line:
// per page the three scores (0–100); for the team page also the bytes sent for everything
// loaded before the first story (the page, its styles, modules and icon) and for all requests.
import path from 'node:path';
import { createRequire } from 'node:module';
import lighthouse from 'lighthouse';

const cfg = JSON.parse(process.argv[2]);
const require = createRequire(import.meta.url);
// Lighthouse drives the page through the puppeteer-core it was built with.
const puppeteer = createRequire(path.dirname(require.resolve('lighthouse/package.json')) + '/')('puppeteer-core');

const browser = await puppeteer.launch({
  executablePath: process.env.CHROME_PATH || '/usr/bin/chromium',
  headless: 'new',
  userDataDir: cfg.profile,
  args: ['--headless=new', '--disable-gpu', ...(process.getuid() === 0 ? ['--no-sandbox'] : [])],
});
// The board's event stream stays open, so the page never goes network-quiet: Lighthouse stops
// waiting after maxWaitForLoad.
const flags = { output: 'json', logLevel: 'error', maxWaitForLoad: 15000, onlyCategories: ['performance', 'accessibility', 'best-practices'] };

function scores(lhr) {
  return Object.fromEntries(Object.entries(lhr.categories).map(([k, c]) => [k, Math.round(c.score * 100)]));
}

// The scored audits that did not pass in full, to say what a score lost.
function missed(lhr) {
  const ids = Object.values(lhr.categories).flatMap((c) => c.auditRefs.filter((r) => r.weight > 0).map((r) => r.id));
  return [...new Set(ids)].filter((id) => lhr.audits[id].score !== null && lhr.audits[id].score < 1);
}

try {
  const out = {};
  const teamPage = await browser.newPage();
  const team = (await lighthouse(cfg.team, flags, undefined, teamPage)).lhr;
  const requests = team.audits['network-requests'].details.items;
  const before = requests.filter((r) => !new URL(r.url).pathname.startsWith('/api/'));
  out.team = {
    scores: scores(team),
    missed: missed(team),
    before_story_bytes: before.reduce((n, r) => n + (r.transferSize || 0), 0),
    total_bytes: requests.reduce((n, r) => n + (r.transferSize || 0), 0),
    requests: before.length,
  };
  await teamPage.close();

  const boardPage = await browser.newPage();
  await boardPage.goto(cfg.signin);
  await boardPage.type('#email', cfg.email);
  await boardPage.type('#password', cfg.password);
  await boardPage.click('form button[type=submit]');
  await boardPage.waitForSelector('#game-scenario');
  const board = (await lighthouse(cfg.board, { ...flags, disableStorageReset: true }, undefined, boardPage)).lhr;
  const warnings = board.runWarnings || [];
  out.board = { scores: scores(board), missed: missed(board), shows_board: (await boardPage.$('main.board')) !== null, warnings };
  const editor = (await lighthouse(cfg.editor, { ...flags, disableStorageReset: true }, undefined, boardPage)).lhr;
  out.editor = {
    scores: scores(editor), missed: missed(editor), shows_map: (await boardPage.$('.story-map svg')) !== null,
    warnings: editor.runWarnings || [],
  };
  console.log(JSON.stringify(out));
} finally {
  await browser.close();
}
