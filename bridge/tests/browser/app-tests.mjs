// The geocacher's own page, served by qxlinkd itself, in a real browser (QX_BROWSER: chromium,
// firefox or webkit; see engines.mjs) against the real service and simulated receivers: a
// generated 500-cache pocket query opened from the file picker or dropped, filtered, selected and
// sent, what the receivers stored compared with the table's dry run item by item, unplugging and
// Stop in the middle of a send, read-back and its saved file, bad files, the sites list, and that
// no other origin gets the page's calls. Screenshots go to QX_SCREENSHOT_DIR.
//
// Environment: QXLINKD, TEST_RECEIVER, QXLINK, QX_BROWSER, and the engines' own (engines.mjs).
import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import zlib from 'node:zlib';
import { launchEngine } from './engines.mjs';
import { workFolder, startService, plugReceiver, latin1Hex, staticFiles } from './harness.mjs';
import { writePocketQuery, zip } from './make-pocket-query.mjs';

const { work, bus, env } = workFolder('qxbridge-app-');
const shots = process.env.QX_SCREENSHOT_DIR || work;
const pocketQuery = path.join(work, 'pq-500.zip');
let service, engine, appOrigin, appUrl;

before(async () => {
  writePocketQuery(pocketQuery, 500, 100);
  service = await startService(env);
  appOrigin = `http://127.0.0.1:${service.port}`;
  appUrl = `${appOrigin}/`;
  engine = await launchEngine(process.env.QX_BROWSER || 'chromium', {});
  console.log(`# browser: ${engine.name} ${engine.version}`);
});

after(async () => {
  if (engine) await engine.close();
  if (service) assert.equal(await service.stop(), 0, 'qxlinkd did not exit cleanly');
  fs.rmSync(work, { recursive: true, force: true });
});

// Pages still open when a test ends, closed by the next: an open page holds the receiver.
const openPages = new Set();
// Receivers a failed test left plugged in, unplugged by the next.
const plugged = new Set();
beforeEach(async () => {
  for (const page of [...openPages]) await page.close();
  for (const receiver of plugged) await receiver.stored();
  plugged.clear();
});

async function plug(args = []) {
  const receiver = await plugReceiver(env, bus, args);
  plugged.add(receiver);
  return { stored: () => { plugged.delete(receiver); return receiver.stored(); } };
}

// A page of `origin`, closed by the next test if this one does not.
async function openTracked(origin, url, options) {
  const page = await engine.openPage(origin, null, url, options);
  const close = page.close;
  page.close = () => { openPages.delete(page); return close(); };
  openPages.add(page);
  return page;
}

async function openApp(viewport = { width: 1280, height: 800 }) {
  const page = await openTracked(appOrigin, appUrl, { viewport });
  return { page, close: () => page.close() };
}

const textOf = (page, selector) => page.evaluate((s) => document.querySelector(s).textContent, selector);
const countOf = (page, selector) => page.evaluate((s) => document.querySelectorAll(s).length, selector);
const isDisabled = (page, selector) => page.evaluate((s) => document.querySelector(s).disabled, selector);
const waitForText = (page, selector, pattern, timeout) => page.waitFor(({ selector, source }) =>
  new RegExp(source).test(document.querySelector(selector).textContent), { selector, source: pattern.source }, timeout);
const receiverState = (page) => page.evaluate(() => {
  const p = document.querySelector('#receiver-state');
  return { state: p.dataset.state, text: p.textContent };
});

async function waitForReceiver(page, state) {
  await page.waitFor((s) => document.querySelector('#receiver-state').dataset.state === s, state, 15000)
    .catch(async (e) => {
      throw new Error(`the receiver panel did not come to "${state}": ${JSON.stringify(await receiverState(page))}`, { cause: e });
    });
}

// Opens the file as a user does: chosen in the file picker, or dropped on the page.
async function openFile(page, file, how = 'picker') {
  await page.evaluate(() => { window.__qxTimes = null; });
  if (how === 'drop') await page.dropFile('#drop', file);
  else await page.setInputFiles('#file', file);
  await page.waitFor(() => window.__qxTimes && (window.__qxTimes.tableShown || window.__qxTimes.failed));
}

// What qxlink's own dry run shows for the file: the stored labels, in order.
function qxlinkLabels(file, commentLimit) {
  const out = execFileSync(process.env.QXLINK, ['send', '--dry-run', '--comment-limit', String(commentLimit), file],
    { env, encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'], maxBuffer: 64 * 1024 * 1024 });
  return [...out.matchAll(/^ {2}label: {3}"(.*)"$/gm)].map((m) => m[1]);
}

const appState = (page) => page.evaluate(() => window.qxApp.state());
const outcomes = (page) => page.evaluate(() => [...document.querySelectorAll('#caches tbody tr')].map((r) => ({
  key: r.dataset.key, state: r.lastChild.dataset.state, text: r.lastChild.textContent })));
const checkRow = (page, index) => page.click(`#caches tbody input[data-index="${index}"]`);
const waitForSummary = (page, timeout = 60000) => waitForText(page, '#send-summary', /^Sent /, timeout);

async function sendAndWait(page) {
  await page.click('#send');
  await page.waitFor(() => !document.querySelector('#stop').disabled || /^Sent /.test(
    document.querySelector('#send-summary').textContent));
  await waitForSummary(page, 120000);
  return textOf(page, '#send-summary');
}

// Each stored waypoint against the table's dry run of the item sent in its place.
function assertStoredAsDryRun(stored, state, indexes) {
  assert.equal(stored.length, indexes.length);
  indexes.forEach((index, n) => {
    const dry = state.dry.rows[index];
    const item = state.file.items[index];
    const what = `${item.code} (row ${index})`;
    assert.ok(dry.accepted, what);
    assert.equal(stored[n].label, latin1Hex(dry.label), what);
    assert.equal(stored[n].comment, latin1Hex(dry.comment), what);
    assert.equal(stored[n].symbol, dry.symbol, what);
    assert.ok(Math.abs(stored[n].latitude - item.latitude) < 1e-5 && Math.abs(stored[n].longitude - item.longitude) < 1e-5, what);
  });
}

test('a pocket query: the table shows what qxlink would send, 20 filtered caches are stored exactly so, read back, compared and saved', async () => {
  const receiver = await plug();
  const { page, close } = await openApp();
  await waitForReceiver(page, 'ready');
  const panel = await receiverState(page);
  assert.match(panel.text, /^Ready: QX 320 is plugged in\./);
  assert.match(await textOf(page, '#receiver-limits'), /comments up to \d+ characters/);
  await openFile(page, pocketQuery);
  assert.equal(await textOf(page, '#file-status'), 'pq-500.zip: 500 geocaches and 100 other waypoints.');
  let state = await appState(page);
  assert.equal(state.file.items.length, 600);
  assert.equal(await countOf(page, '#caches tbody tr'), 600);
  // The page shows the dry run for the receiver plugged in: the same labels, in the same order,
  // as qxlink's own dry run for that comment limit.
  await page.waitFor(() => {
    const s = window.qxApp.state();
    return s.dry.commentLimit === Number(/up to (\d+) characters$/.exec(document.querySelector('#receiver-limits').textContent)[1]);
  });
  state = await appState(page);
  assert.deepEqual(state.dry.rows.map((r) => r.label), qxlinkLabels(pocketQuery, state.dry.commentLimit));
  assert.ok(state.dry.rows.some((r) => r.commentLength === state.dry.commentLimit), 'long logs fill a comment');

  // Ten mystery caches and ten multi-caches whose names have an "ü": the selection outlives the filters.
  const chosen = [];
  await page.fill('#filter-text', 'ü');
  for (const type of ['Unknown Cache', 'Multi-cache']) {
    await page.select('#filter-type', type);
    const shown = await page.evaluate(() => [...document.querySelectorAll('#caches tbody input[type=checkbox]')]
      .map((b) => Number(b.dataset.index)));
    assert.ok(shown.length >= 10, `only ${shown.length} ${type} rows match`);
    const titles = await page.evaluate(() => [...document.querySelectorAll('#caches tbody tr')]
      .map((r) => r.children[2].textContent + r.children[3].textContent));
    assert.ok(titles.every((t) => t.includes('ü') && t.endsWith(type)), type);
    for (const index of shown.slice(0, 10)) await checkRow(page, index);
    chosen.push(...shown.slice(0, 10));
  }
  chosen.sort((a, b) => a - b);
  assert.equal(await textOf(page, '#count'), '20 of 600 selected');
  assert.equal(await textOf(page, '#send'), 'Send 20 to GPS');
  await page.fill('#filter-text', '');
  await page.select('#filter-type', '');
  assert.equal(await countOf(page, '#caches tbody tr'), 600, 'the filters, emptied, show every row again');
  await page.evaluate(() => window.scrollTo(0, 0));
  await page.screenshot(path.join(shots, 'app-table-and-map-1280x800.png'), { fullPage: false });

  const summary = await sendAndWait(page);
  assert.equal(summary, 'Sent 20, refused 0, failed 0.');
  const rows = await outcomes(page);
  assert.deepEqual(rows.filter((r) => r.state === 'sent').map((r) => Number(r.key.slice(1))).sort((a, b) => a - b), chosen);

  // Read back: the same 20 in the table and on the map; the comparison by label.
  await page.click('#read-back');
  await waitForText(page, '#read-status', /waypoints are on your/, 60000);
  assert.equal(await textOf(page, '#read-status'), '20 waypoints are on your QX 320.');
  assert.equal(await countOf(page, '#caches tbody tr.gps'), 20);
  assert.match(await textOf(page, '#comparison-summary'), /: 20 in both, 580 only in the file, 0 only on the receiver\.$/);
  await page.screenshot(path.join(shots, 'app-read-back-1280x800.png'));

  // Saved as the browser saves a download, then read by the project's own reader.
  const saved = path.join(work, 'saved.gpx');
  assert.equal(await page.download('#save-gpx', saved), 'my-gps.gpx');
  assert.match(fs.readFileSync(saved, 'utf8'), /<gpx[^>]+version="1\.1"/);
  const labels = chosen.map((i) => state.dry.rows[i].label);
  assert.deepEqual(qxlinkLabels(saved, 799).sort(), [...labels].sort());

  const compared = path.join(work, 'comparison.csv');
  assert.equal(await page.download('#save-comparison', compared), 'comparison.csv');
  const lines = fs.readFileSync(compared, 'utf8').trim().split('\r\n');
  assert.equal(lines[0], 'label,where,code,name');
  assert.equal(lines.filter((l) => l.split(',')[1] === 'both').length, 20);
  assert.equal(lines.length, 1 + 600);

  const errors = await page.errors();
  await close();
  assertStoredAsDryRun(await receiver.stored(), state, chosen);
  assert.deepEqual(errors, []);
});

test('the receiver panel follows plug and unplug; a file dropped on the page opens; a receiver unplugged mid-send is told in the rows and the summary', async () => {
  const { page, close } = await openApp();
  await waitForReceiver(page, 'none');
  assert.match((await receiverState(page)).text, /^No GPS receiver is plugged in\. Check that the receiver is switched on/);
  assert.equal(await isDisabled(page, '#send'), true);
  const receiver = await plug(['--unplug-after-waypoints', '5']);
  await waitForReceiver(page, 'ready');
  await openFile(page, pocketQuery, 'drop');
  assert.equal(await textOf(page, '#file-status'), 'pq-500.zip: 500 geocaches and 100 other waypoints.');
  assert.equal(await countOf(page, '#caches tbody tr'), 600);
  await page.click('#select-all');
  assert.equal(await textOf(page, '#count'), '600 of 600 selected');
  await page.click('#select-none');
  for (let index = 0; index < 10; index++) await checkRow(page, index);
  const state = await appState(page);
  const summary = await sendAndWait(page);
  assert.equal(summary, 'Sent 4, refused 0, failed 1, not sent 5. Stopped after 5 of 10 items because the receiver ' +
    'is no longer available; the other 5 were not sent.');
  const rows = (await outcomes(page)).slice(0, 10);
  assert.deepEqual(rows.map((r) => r.state), ['sent', 'sent', 'sent', 'sent', 'failed', 'notsent', 'notsent', 'notsent',
    'notsent', 'notsent']);
  assert.match(rows[4].text, /^failed: The receiver is no longer available\. Check that/);
  await waitForReceiver(page, 'none');
  await close();
  assertStoredAsDryRun(await receiver.stored(), state, [0, 1, 2, 3]);
});

test('a hidden page leaves the receiver to other pages, and takes it again when shown', async () => {
  const receiver = await plug();
  const { page, close } = await openApp();
  await waitForReceiver(page, 'ready');
  const inUse = async () => (await (await fetch(`${appUrl}status`)).json()).receiverInUse;
  assert.equal(await inUse(), true);
  const show = (hidden) => page.evaluate((hidden) => {
    Object.defineProperty(document, 'hidden', { value: hidden, configurable: true });
    document.dispatchEvent(new Event('visibilitychange'));
  }, hidden);
  await show(true);
  await waitForReceiver(page, 'paused');
  assert.equal(await inUse(), false);
  await show(false);
  await waitForReceiver(page, 'ready');
  assert.equal(await inUse(), true);
  await close();
  await receiver.stored();
});

test("an idle page gives the receiver way to a site's page and names it, takes it back after; mid-send the site is told it is in use", async () => {
  const server = http.createServer(staticFiles);
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const siteOrigin = `http://localhost:${server.address().port}`;
  execFileSync(process.env.QXLINK, ['sites', 'allow', siteOrigin], { env, stdio: 'pipe' });
  const site = await openTracked(siteOrigin, `${siteOrigin}/test.html?port=${service.port}`);
  await site.waitFor(() => window.ready);
  const siteCache = (code) => ({ id: code, label: code, latitude: 47.3, longitude: 8.4, type: 'Traditional Cache',
    header: code, body: 'Sent by a site.', footer: '', found: 0 });
  const siteSend = (cache, keepOpen) => site.evaluate(({ cache, keepOpen }) => window.sendCaches([cache], { keepOpen }),
    { cache, keepOpen });

  const receiver = await plug();
  const { page, close } = await openApp();
  await waitForReceiver(page, 'ready');
  // Idle: the site's page attaches and stores its cache; the panel names the page using the receiver.
  const kept = await siteSend(siteCache('GCSITE1'), true);
  assert.deepEqual(kept.messages, []);
  await waitForReceiver(page, 'inUse');
  assert.equal((await receiverState(page)).text, `The GPS receiver is in use by a page of ${siteOrigin}. ` +
    'This page follows the receiver again once that page has let it go.');
  assert.equal(await isDisabled(page, '#send'), true);
  await site.reload();  // the site's page goes, and with it its hold on the receiver
  await site.waitFor(() => window.ready);
  await waitForReceiver(page, 'ready');

  // Mid-send: the site's attach is refused as before and stores nothing.
  await openFile(page, pocketQuery);
  for (let index = 0; index < 30; index++) await checkRow(page, index);
  const state = await appState(page);
  await page.click('#send');
  await page.waitFor(() => document.querySelectorAll('#caches td.outcome[data-state=sent]').length >= 2);
  const refused = await siteSend(siteCache('GCSITE2'), false);
  assert.equal(refused.messages[0], 'The GPS receiver is in use by another page.');
  await page.click('#stop');
  await waitForSummary(page);
  await waitForReceiver(page, 'ready');
  const sentRows = (await outcomes(page)).slice(0, 30).filter((r) => r.state === 'sent').map((r) => Number(r.key.slice(1)));
  await close();
  await site.close();
  server.close();
  execFileSync(process.env.QXLINK, ['sites', 'revoke', siteOrigin], { env, stdio: 'pipe' });
  const stored = await receiver.stored();
  assert.equal(stored[0].label, latin1Hex('GCSITE1'));
  assertStoredAsDryRun(stored.slice(1), state, sentRows.sort((a, b) => a - b));
});

test('Stop lets the item in flight finish and sends no more; the counts say what was not sent', async () => {
  const receiver = await plug();
  const { page, close } = await openApp();
  await waitForReceiver(page, 'ready');
  await openFile(page, pocketQuery);
  for (let index = 0; index < 40; index++) await checkRow(page, index);
  const state = await appState(page);
  await page.click('#send');
  await page.waitFor(() => document.querySelectorAll('#caches td.outcome[data-state=sent]').length >= 3);
  await page.click('#stop');
  await waitForSummary(page);
  const summary = await textOf(page, '#send-summary');
  const [, sent, notSent] = /^Sent (\d+), refused 0, failed 0, not sent (\d+)\. Stopped after \d+ of 40 items, as you asked/
    .exec(summary) || [];
  assert.ok(sent, summary);
  assert.equal(Number(sent) + Number(notSent), 40);
  assert.ok(Number(notSent) > 0);
  const rows = (await outcomes(page)).slice(0, 40);
  const sentRows = rows.filter((r) => r.state === 'sent').map((r) => Number(r.key.slice(1)));
  assert.equal(sentRows.length, Number(sent));
  assert.equal(rows.filter((r) => r.state === 'notsent').length, Number(notSent));
  await close();
  assertStoredAsDryRun(await receiver.stored(), state, sentRows.sort((a, b) => a - b));
});

test("a file that cannot be used gives the reader's own sentence, as qxlink says it", async () => {
  const bad = path.join(work, 'bad');
  fs.mkdirSync(bad, { recursive: true });
  const cases = {
    'notes.gpx': 'these are my notes, not GPX\n',
    'latin.gpx': Buffer.concat([Buffer.from('<?xml version="1.0"?><gpx version="1.1" xmlns="http://www.topografix.com/GPX/1/1">' +
      '<wpt lat="1" lon="2"><name>M'), Buffer.from([0xfc]), Buffer.from('hle</name></wpt></gpx>')]),
    'photos.zip': zip([['photo.txt', 'not a gpx']]),
    'broken.gpx.gz': zlib.gzipSync('<gpx version="1.1" xmlns="http://www.topografix.com/GPX/1/1"><wpt lat="1"'),
  };
  const { page, close } = await openApp();
  for (const [name, bytes] of Object.entries(cases)) {
    fs.writeFileSync(path.join(bad, name), bytes);
    const qxlink = spawnSync(process.env.QXLINK, ['send', '--dry-run', name], { cwd: bad, env, encoding: 'utf8' });
    const sentence = qxlink.stderr.split('\n')[0].replace(/^qxlink: /, '');
    await openFile(page, path.join(bad, name));
    assert.equal(await textOf(page, '#file-status'), sentence, name);
    assert.match(sentence, new RegExp(name.replace(/\./g, '\\.')), name);
  }
  await close();
});

// A page on another origin, served by this test, talking to the service as any page could.
function otherOrigin() {
  const server = http.createServer((request, response) => {
    response.setHeader('content-type', 'text/html');
    response.end('<!doctype html><title>other</title>');
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({
    server, origin: `http://localhost:${server.address().port}`,
  })));
}

test("no other origin gets the page's calls; a refused site is listed for Allow, and Revoke takes it away", async () => {
  const other = await otherOrigin();
  const page = await openTracked(other.origin, `${other.origin}/`);
  const attempt = (port) => page.evaluate((port) => new Promise((resolve) => {
    const ws = new WebSocket(`ws://127.0.0.1:${port}/`);
    const answers = [];
    ws.onopen = () => {
      ws.send(JSON.stringify({ id: 1, method: 'ListSites', params: [] }));
      ws.send(JSON.stringify({ id: 2, method: 'AllowSite', params: ['https://evil.example'] }));
    };
    ws.onmessage = (e) => { answers.push(JSON.parse(e.data)); if (answers.length === 2) { ws.close(); resolve(answers); } };
    ws.onclose = () => resolve(answers.length ? answers : 'closed');
  }), port);
  // Not approved: refused at the door, and remembered for the user to allow.
  assert.equal(await attempt(service.port), 'closed');

  const app = await openApp();
  const allow = `#sites-refused button[aria-label="Allow ${other.origin}"]`;
  const revoke = `#sites-approved button[aria-label="Revoke ${other.origin}"]`;
  const shown = (selector) => app.page.waitFor((s) => document.querySelector(s) !== null, selector);
  await app.page.click('#sites-refresh');
  await shown(allow);
  await app.page.click(allow);
  await shown(revoke);
  assert.equal(execFileSync(process.env.QXLINK, ['sites', 'list'], { env, encoding: 'utf8' }).trim(), other.origin);

  // Approved: it speaks the page protocol, which has no such calls.
  assert.deepEqual(await attempt(service.port), [
    { id: 1, error: 'There is no method called "ListSites".' },
    { id: 2, error: 'There is no method called "AllowSite".' },
  ]);
  assert.equal(execFileSync(process.env.QXLINK, ['sites', 'list'], { env, encoding: 'utf8' }).trim(), other.origin);
  // Nor can it load the page into a frame of its own.
  const headers = (await fetch(appUrl)).headers;
  assert.match(headers.get('content-security-policy'), /frame-ancestors 'none'/);
  assert.equal(headers.get('x-frame-options'), 'DENY');

  await app.page.click(revoke);
  await waitForText(app.page, '#sites-approved', /No site may use/);
  assert.equal(execFileSync(process.env.QXLINK, ['sites', 'list'], { env, encoding: 'utf8' }).trim(), '');
  await app.close();
  await page.close();
  other.server.close();
});

test('every control has a name, the keyboard reaches them, and a narrow window needs no sideways scrolling', async (t) => {
  for (const viewport of [{ width: 1280, height: 800 }, { width: 400, height: 800 }]) {
    const { page, close } = await openApp(viewport);
    await openFile(page, pocketQuery);
    const unnamed = await page.evaluate(() => [...document.querySelectorAll('button, input, select, canvas')].filter((e) => {
      const labelled = e.labels && e.labels.length && e.labels[0].textContent.trim();
      return !(e.getAttribute('aria-label') || labelled || e.textContent.trim());
    }).map((e) => e.outerHTML.slice(0, 80)));
    assert.deepEqual(unnamed, [], JSON.stringify(viewport));
    const reached = new Set();
    for (let n = 0; n < 25; n++) {
      await page.press('Tab');
      reached.add(await page.evaluate(() => document.activeElement.id));
    }
    for (const id of ['file', 'filter-text', 'filter-type', 'select-all', 'select-none']) assert.ok(reached.has(id), id);
    const [width, overflow] = await page.evaluate(() => [window.innerWidth, document.documentElement.scrollWidth - window.innerWidth]);
    // MiniBrowser's own bar keeps its window from getting as narrow as a phone's.
    if (width !== viewport.width) t.diagnostic(`${engine.name}: no window narrower than ${width} px; checked at that width`);
    assert.ok(width <= Math.max(viewport.width, 450), `the page is ${width} px wide, not ${viewport.width}`);
    assert.ok(overflow <= 0, `${overflow} px wider than a ${width} px window`);
    await page.screenshot(path.join(shots, `app-${width}x${viewport.height}.png`), { fullPage: false });
    await close();
  }
});
