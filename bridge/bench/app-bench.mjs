// The geocacher's page in headless Chromium against qxlinkd:
//  1. opening a generated 500-cache pocket query (with 100 extra waypoints) until the table
//     shows, against `qxlink send --dry-run` of the same file, in turns; prints each round and
//     the ratio of the medians (page ÷ qxlink);
//  2. drawing 10,000 selected points while the map pans: the time each frame's drawing takes.
// Usage: node app-bench.mjs QXLINKD TEST_RECEIVER QXLINK [ROUNDS]
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { createRequire } from 'node:module';

const here = path.dirname(fileURLToPath(import.meta.url));
const browserTests = path.resolve(here, '../tests/browser');
const { chromium } = createRequire(path.join(browserTests, 'package.json'))('playwright-core');
const [qxlinkd, testReceiver, qxlink, roundsText] = process.argv.slice(2);
Object.assign(process.env, { QXLINKD: qxlinkd, TEST_RECEIVER: testReceiver, QXLINK: qxlink });
const { workFolder, startService } = await import(path.join(browserTests, 'harness.mjs'));
const { writePocketQuery } = await import(path.join(browserTests, 'make-pocket-query.mjs'));
const rounds = Number(roundsText || 5);
const { work, env } = workFolder('qxbridge-app-bench-');

const pocketQuery = path.join(work, 'pq-500.zip');
writePocketQuery(pocketQuery, 500, 100);
const points = path.join(work, 'points-10000.gpx');
const r = ['<?xml version="1.0" encoding="utf-8"?>', '<gpx version="1.1" creator="bench" xmlns="http://www.topografix.com/GPX/1/1">'];
for (let n = 0; n < 10000; n++)
  r.push(`<wpt lat="${(47 + (n % 100) / 50 + (n * 7919 % 1000) / 1e5).toFixed(6)}" lon="${(7 + Math.floor(n / 100) / 40).toFixed(6)}">` +
    `<name>P${n}</name><desc>Point ${n}</desc><sym>Flag</sym></wpt>`);
r.push('</gpx>');
fs.writeFileSync(points, r.join('\n'));

const median = (list) => { const s = [...list].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };
const percentile = (list, p) => { const s = [...list].sort((a, b) => a - b); return s[Math.min(s.length - 1, Math.floor(s.length * p))]; };

const service = await startService(env);
const browser = await chromium.launch({ executablePath: process.env.CHROMIUM || '/usr/bin/chromium', headless: true });
const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
await page.goto(`http://127.0.0.1:${service.port}/`);
await page.waitForFunction(() => document.querySelector('#receiver-state').dataset.state !== 'connecting');

async function openInPage(file) {
  await page.evaluate(() => { window.__qxTimes = null; });
  await page.setInputFiles('#file', file);
  await page.waitForFunction(() => window.__qxTimes && window.__qxTimes.tableShown, null, { timeout: 120000 });
  return page.evaluate(() => window.__qxTimes.tableShown - window.__qxTimes.openStarted);
}

const pageTimes = [], cliTimes = [];
for (let round = 1; round <= rounds; round++) {
  const started = process.hrtime.bigint();
  const dry = spawnSync(qxlink, ['send', '--dry-run', pocketQuery], { env, stdio: 'ignore' });
  const cli = Number(process.hrtime.bigint() - started) / 1e6;
  if (dry.status !== 0) throw new Error('qxlink send --dry-run failed');
  const shown = await openInPage(pocketQuery);
  cliTimes.push(cli);
  pageTimes.push(shown);
  console.log(`round ${round}: page ${shown.toFixed(1)} ms until the table shows, qxlink --dry-run ${cli.toFixed(1)} ms`);
}
console.log(`open 500 caches: page median ${median(pageTimes).toFixed(1)} ms, qxlink median ${median(cliTimes).toFixed(1)} ms, ` +
  `ratio ${(median(pageTimes) / median(cliTimes)).toFixed(2)} (goal <= 1.5)`);

const opened = await openInPage(points);
await page.click('#select-all');
await page.waitForFunction(() => window.qxApp.state().selected.length === 10000);
const panning = await page.evaluate(() => new Promise((resolve) => {
  const map = window.qxApp.map;
  map.frameTimes.length = 0;
  const stamps = [];
  let frames = 0;
  function step(time) {
    stamps.push(time);
    map.panBy(frames % 120 < 60 ? 6 : -6, 2 * Math.sin(frames / 10));
    if (++frames < 240) requestAnimationFrame(step); else setTimeout(() => resolve({ draws: map.frameTimes.slice(), stamps }), 50);
  }
  requestAnimationFrame(step);
}));
const intervals = panning.stamps.slice(1).map((t, n) => t - panning.stamps[n]);
console.log(`10,000 points (file opened in ${opened.toFixed(0)} ms): ${panning.draws.length} frames drawn while panning, ` +
  `draw median ${median(panning.draws).toFixed(2)} ms, 95th percentile ${percentile(panning.draws, 0.95).toFixed(2)} ms, ` +
  `longest ${Math.max(...panning.draws).toFixed(2)} ms; frame interval median ${median(intervals).toFixed(1)} ms`);

await browser.close();
await service.stop();
fs.rmSync(work, { recursive: true, force: true });
