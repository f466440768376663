// The page library in a real browser (QX_BROWSER: chromium, firefox or webkit; see engines.mjs)
// against the real qxlinkd and simulated receivers. The test pages come from an https origin with
// a self-signed certificate under a test host name mapped to loopback and counted as public, so
// that the browser's Local Network Access rules apply as on a real site; a second origin is a
// developer's http://localhost page. WebKit lets no https page reach loopback, so there the
// tests that send go through the localhost page.
//
// Environment: QXLINKD, TEST_RECEIVER, QXLINK (the programs), QX_BROWSER, and each engine's own
// (CHROMIUM, FIREFOX, MINIBROWSER, WEBKIT_WEBDRIVER) for another build of the browser; QX_WINE,
// the wine loader, when the programs are the Windows build's: they then run under wine beside
// the browser on the same loopback, and see this computer's folders through drive Z:.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchEngine } from './engines.mjs';
import { workFolder, startService as startServiceIn, plugReceiver as plugReceiverInto, latin1Hex, within, hostPath, program,
  staticFiles }
  from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const webFolder = path.resolve(here, '../../web');
const { work, bus, env } = workFolder('qxbridge-browser-');

const SENTENCES = {
  notRunning: 'The Vantrel GPS Link service is not running on this computer.',
  secureBlocked: 'This browser does not let secure web pages reach the Vantrel GPS Link service, although it ' +
    'is running on this computer. Open this page in another browser, such as Firefox or Chrome, to use your GPS receiver.',
  refused: 'The Vantrel GPS Link service refused the connection of this page.',
  notAnswering: 'The Vantrel GPS Link service did not answer this page in time. Please try again.',
  blocked: 'Your browser blocked this page from reaching the GPS receiver service. ' +
    "Allow local network access for this site in the browser's site settings.",
  notAllowed: (origin) => `This site is not allowed to use your GPS receiver. To allow it, open http://127.0.0.1:${service.port}/ ` +
    'in this browser and choose Allow beside it under Sites, or run: qxlink sites allow ' + origin,
  needsGesture: 'This page needs your permission to reach the GPS receiver service. ' +
    'Connect again from a button on the page, then allow local network access when the browser asks.',
  inUse: 'The GPS receiver is in use by another page.',
  notAvailable: 'The device is not available. Click the Help button to view troubleshooting tips.',
  lost: 'The connection to the Vantrel GPS Link service was lost. Please try again.',
  noDevice: 'No device found. Click the Help button to view troubleshooting tips.',
};

const startService = (args = []) => startServiceIn(env, args);
// A simulated receiver; stored() unplugs it and gives what it stored, bytes as hex.
const plugReceiver = (args = []) => plugReceiverInto(env, bus, args);

function sites(command, origin) {
  execFileSync(...program(process.env.QXLINK, ['sites', command, origin]), { env, stdio: 'pipe' });
}

function serve(server, host) {
  return new Promise((resolve) => server.listen(0, host, () => resolve(server.address().port)));
}

let service, engine, httpsServer, httpServer, httpsOrigin, httpOrigin;
// The origin the tests that send use: a public https site where the engine lets one through.
let siteOrigin;

before(async () => {
  execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '2', '-subj', '/CN=test.example',
    '-keyout', path.join(work, 'key.pem'), '-out', path.join(work, 'cert.pem')], { stdio: 'ignore' });
  httpsServer = https.createServer({ key: fs.readFileSync(path.join(work, 'key.pem')),
    cert: fs.readFileSync(path.join(work, 'cert.pem')) }, staticFiles);
  httpServer = http.createServer(staticFiles);
  const httpsPort = await serve(httpsServer, '127.0.0.1');
  const httpPort = await serve(httpServer, '127.0.0.1');
  httpsOrigin = `https://test.example:${httpsPort}`;
  httpOrigin = `http://localhost:${httpPort}`;
  service = await startService();
  engine = await launchEngine(process.env.QX_BROWSER || 'chromium', { httpsPort });
  console.log(`# browser: ${engine.name} ${engine.version}`);
  siteOrigin = engine.reachesLoopbackFromHttps ? httpsOrigin : httpOrigin;
});

after(async () => {
  if (engine) await engine.close();
  if (service) assert.equal(await service.stop(), 0, 'qxlinkd did not exit cleanly');
  httpsServer?.close();
  httpServer?.close();
  fs.rmSync(work, { recursive: true, force: true });
});

// A fresh page (its own browser context where the engine has them) of the test page.
async function openPage(origin, permission, query = '') {
  const page = await engine.openPage(origin, permission, `${origin}/test.html?port=${service.port}${query}`);
  return { page, close: () => page.close() };
}

const cache = (n) => ({
  id: `GC${1000 + n}`, label: `Cache ${n} à l'eau`, latitude: 47.25 + n / 1000, longitude: 8.5 - n / 1000,
  type: 'Traditional Cache', header: `Cache ${n}`, body: `<p>Hidden under the <b>bridge</b> n° ${n}.</p>`,
  footer: 'Good luck!', found: n % 2,
});

// Runs the page's script: connect, attach, send the caches, read the queue.
function sendFromPage(page, caches, options = {}) {
  return page.evaluate(({ caches, options }) => window.sendCaches(caches, options), { caches, options });
}

test('permission × approval × kind of page: the sentence the page reads and what the receiver stored', async () => {
  const rows = [];
  for (const kind of ['https', 'http'])
    for (const approved of [true, false])
      for (const permission of engine.hasPermission ? ['granted', 'denied'] : [null]) rows.push({ kind, approved, permission });
  // Not asked yet, and no click: the library waits for one rather than have the browser ask out
  // of the blue (the drivers' own calls count as a click, so this page connects as it loads).
  if (engine.hasPermission) rows.push({ kind: 'https', approved: true, permission: 'prompt', onLoad: true });
  for (const row of rows) {
    const origin = row.kind === 'https' ? httpsOrigin : httpOrigin;
    // A page on localhost is not gated by the browser; a public one needs the permission, and
    // WebKit lets no https page reach the service at all.
    const reachable = row.kind === 'http' || (engine.reachesLoopbackFromHttps && row.permission === 'granted');
    const expected = row.permission === 'prompt' ? SENTENCES.needsGesture
      : !engine.reachesLoopbackFromHttps && row.kind === 'https' ? SENTENCES.secureBlocked
        : !reachable ? SENTENCES.blocked : row.approved ? null : SENTENCES.notAllowed(origin);
    sites('allow', origin);
    if (!row.approved) sites('revoke', origin);  // takes effect without restarting the service
    const receiver = await plugReceiver();
    const { page, close } = await openPage(origin, row.permission, row.onLoad ? '&onload' : '');
    const result = row.onLoad ? await page.waitFor(() => window.onloadResult)
      : await sendFromPage(page, [cache(1)]);
    await close();
    const stored = await receiver.stored();
    const what = JSON.stringify(row);
    assert.equal(result.connected, expected === null, what);
    if (expected === null) {
      assert.deepEqual(result.messages, [], what);
      assert.equal(stored.length, row.onLoad ? 0 : 1, what);
    } else {
      assert.equal(result.messages[0], expected, what);
      assert.equal(stored.length, 0, what);
    }
  }
});

test('geocaches arrive in the receiver byte for byte as the plugin core sends them directly', async () => {
  sites('allow', siteOrigin);
  const caches = Array.from({ length: 5 }, (_, n) => cache(n + 10));
  const receiver = await plugReceiver();
  const { page, close } = await openPage(siteOrigin, 'granted');
  const result = await sendFromPage(page, caches);
  await close();
  const stored = await receiver.stored();
  assert.deepEqual(result.messages, []);
  assert.equal(result.model, 'QX 320');
  // Progress: each item started, then finished with its outcome, in order.
  assert.deepEqual(result.progress, caches.flatMap((c) => [`started ${c.label}`, `finished ${c.label} true`]));

  const file = path.join(work, 'caches.json');
  fs.mkdirSync(path.join(work, 'direct'), { recursive: true });
  fs.writeFileSync(file, JSON.stringify(caches));
  const direct = JSON.parse(execFileSync(...program(process.env.TEST_RECEIVER, ['direct', '--bus', hostPath(path.join(work, 'direct')), hostPath(file)]),
    { env, encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] }).split('\n').find((l) => l.startsWith('{')));
  assert.equal(stored.length, caches.length);
  assert.deepEqual(stored, direct.stored);
  stored.forEach((w, n) => assert.equal(w.label, latin1Hex(caches[n].label)));
});

test('a text cut inside a surrogate pair is answered, and stored as the plugin core stores U+FFFD', async () => {
  sites('allow', siteOrigin);
  const receiver = await plugReceiver();
  const { page, close } = await openPage(siteOrigin, 'granted');
  // Built in the page: the halves would not survive the trip through Playwright's own JSON.
  const sending = page.evaluate(() => window.sendCaches([{ id: 'GC77', label: 'Smile ' + String.fromCharCode(0xD83D),
    latitude: 47.5, longitude: 8.25, type: 'Traditional Cache', header: '',
    body: String.fromCharCode(0xDE00) + ' under the bridge', footer: '', found: 0 }]));
  let timer;
  const result = await Promise.race([sending, new Promise((resolve, reject) => {
    timer = setTimeout(() => reject(new Error('AddGeocache was never answered')), 15000);
  })]);
  clearTimeout(timer);
  await close();
  const stored = await receiver.stored();
  assert.deepEqual(result.messages, []);
  const file = path.join(work, 'cut.json');
  fs.mkdirSync(path.join(work, 'direct-cut'), { recursive: true });
  fs.writeFileSync(file, JSON.stringify([{ id: 'GC77', label: 'Smile \uFFFD', latitude: 47.5, longitude: 8.25,
    type: 'Traditional Cache', header: '', body: '\uFFFD under the bridge', footer: '', found: 0 }]));
  const direct = JSON.parse(execFileSync(...program(process.env.TEST_RECEIVER, ['direct', '--bus', hostPath(path.join(work, 'direct-cut')), hostPath(file)]),
    { env, encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] }).split('\n').find((l) => l.startsWith('{')));
  assert.equal(stored.length, 1);
  assert.deepEqual(stored, direct.stored);
});

test('an item too large for one message is refused by the library and the session goes on', async () => {
  sites('allow', siteOrigin);
  const receiver = await plugReceiver();
  const { page, close } = await openPage(siteOrigin, 'granted');
  const huge = { ...cache(1), body: 'x'.repeat(1024 * 1024) };
  const result = await sendFromPage(page, [huge, cache(2)]);
  await close();
  const stored = await receiver.stored();
  assert.equal(result.connected, true);
  assert.deepEqual(result.messages, [`The geocache "${huge.label}" is too large to send to the GPS receiver ` +
    '(its texts come to more than 1 MiB), so it was not sent.']);
  assert.deepEqual(stored.map((w) => w.label), [latin1Hex(cache(2).label)]);
});

test('a Transfer Error text and an unplugged receiver reach GetNextError', async () => {
  sites('allow', siteOrigin);
  let receiver = await plugReceiver(['--transfer-error', '3', 'The receiver memory is full.']);
  let { page, close } = await openPage(siteOrigin, 'granted');
  let result = await sendFromPage(page, [cache(1)]);
  await close();
  assert.deepEqual(result.messages, ['The receiver memory is full.']);
  // Beside each sentence, what kind of failure it is, for a page that acts on it.
  assert.deepEqual(result.kinds, ['receiverRefused']);
  assert.deepEqual(result.finishedKinds, ['receiverRefused']);
  assert.deepEqual(result.progress, ['started ' + cache(1).label, 'finished ' + cache(1).label + ' false']);
  assert.equal((await receiver.stored()).length, 0);

  receiver = await plugReceiver(['--unplug-after-waypoints', '2']);
  ({ page, close } = await openPage(siteOrigin, 'granted'));
  result = await sendFromPage(page, [cache(1), cache(2)]);
  await close();
  const stored = await receiver.stored();
  assert.equal(stored.length, 1);
  assert.equal(stored[0].label, latin1Hex(cache(1).label));
  assert.equal(result.messages[0], SENTENCES.notAvailable);
  assert.equal(result.kinds[0], 'deviceNotAvailable');
  assert.deepEqual(result.finishedKinds, ['', 'deviceNotAvailable']);
});

test("the library's own sentences keep their place among the receiver's, oldest first", async () => {
  sites('allow', siteOrigin);
  const receiver = await plugReceiver(['--transfer-error', '3', 'The receiver memory is full.']);
  const { page, close } = await openPage(siteOrigin, 'granted');
  const result = await sendFromPage(page, [cache(1), { ...cache(2), latitude: 'north' },
    { ...cache(3), body: 'x'.repeat(1024 * 1024) }, cache(4)]);
  await close();
  await receiver.stored();
  assert.deepEqual(result.messages, [
    'The receiver memory is full.',
    'The latitude must be a number.',
    `The geocache "${cache(3).label}" is too large to send to the GPS receiver (its texts come to more than 1 MiB), ` +
      'so it was not sent.',
    'The receiver memory is full.',
  ]);
});

test('two pages at once: the second is told the receiver is in use until the first lets go', async () => {
  sites('allow', siteOrigin);
  const receiver = await plugReceiver();
  const first = await openPage(siteOrigin, 'granted');
  const second = await openPage(siteOrigin, 'granted');
  await first.page.evaluate(() => window.attachOnly());
  const refused = await sendFromPage(second.page, [cache(2)], { keepOpen: true });
  assert.equal(refused.messages[0], SENTENCES.inUse);
  await first.page.evaluate(() => window.release());
  const accepted = await sendFromPage(second.page, [cache(3)]);
  assert.deepEqual(accepted.messages, []);
  await first.close();
  await second.close();
  const stored = await receiver.stored();
  assert.deepEqual(stored.map((w) => w.label), [latin1Hex(cache(3).label)]);
});

// GET /status as the approved site sees it (others learn only whether the receiver is in use),
// asked every 50 ms until `wanted` holds (10 s at most); the last answer.
async function statusBecomes(wanted) {
  const deadline = Date.now() + 10000;
  for (;;) {
    const answer = await fetch(`http://127.0.0.1:${service.port}/status`, { headers: { Origin: siteOrigin } });
    const status = await answer.json();
    if (wanted(status) || Date.now() > deadline) return status;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

test('a receiver unplugged from an open page is let go, and another page attaches the next one', async () => {
  sites('allow', siteOrigin);
  const unplugging = await plugReceiver(['--unplug-after-waypoints', '1']);
  const first = await openPage(siteOrigin, 'granted');
  const lost = await sendFromPage(first.page, [cache(1)], { keepOpen: true });
  assert.deepEqual(lost.messages, [SENTENCES.notAvailable]);
  assert.equal((await unplugging.stored()).length, 0);
  const status = await statusBecomes((s) => !s.receiverInUse);
  assert.deepEqual([status.receiverInUse, status.receiverPresent], [false, false]);

  const next = await plugReceiver();
  const second = await openPage(siteOrigin, 'granted');
  const accepted = await sendFromPage(second.page, [cache(2)]);
  await first.close();
  await second.close();
  assert.deepEqual(accepted.messages, []);
  assert.equal(accepted.model, 'QX 320');
  assert.deepEqual((await next.stored()).map((w) => w.label), [latin1Hex(cache(2).label)]);
});

test('a service that goes away mid-transfer, or is not running, becomes a sentence, never a rejection', async () => {
  sites('allow', siteOrigin);
  const other = await startService();
  const receiver = await plugReceiver();
  const { page, close } = await openPage(siteOrigin, 'granted');
  const sending = sendFromPage(page, [cache(1), cache(2), cache(3)], { port: other.port });
  await page.waitFor(() => window.firstItemStarted === true);
  assert.equal(await other.stop(), 0);
  const result = await sending;
  assert.ok(result.messages.includes(SENTENCES.lost), JSON.stringify(result.messages));
  const again = await sendFromPage(page, [cache(4)], { port: other.port });
  assert.equal(again.connected, false);
  assert.equal(again.messages[0], SENTENCES.notRunning);
  assert.deepEqual(again.kinds, ['notRunning', 'noDeviceFound', 'notConnected']);
  await close();
  // Nor is a service that is not running taken for one the browser blocks, from a secure page.
  const secure = await openPage(httpsOrigin, 'granted');
  const fromHttps = await sendFromPage(secure.page, [], { port: other.port });
  await secure.close();
  assert.equal(fromHttps.messages[0], SENTENCES.notRunning);
  // What reached the receiver before the service went away arrived once each, in order.
  const stored = (await receiver.stored()).map((w) => w.label);
  const sent = [cache(1), cache(2), cache(3)].map((c) => latin1Hex(c.label));
  assert.deepEqual(stored, sent.slice(0, stored.length));
});

test('a service with all its connections taken says so, rather than seem not to run', async () => {
  sites('allow', siteOrigin);
  const full = await startService(['--max-connections', '1', '--request-timeout', '30']);
  const holder = net.connect(full.port, '127.0.0.1');
  await new Promise((resolve) => holder.once('connect', resolve));
  const { page, close } = await openPage(siteOrigin, 'granted');
  const result = await sendFromPage(page, [], { port: full.port });
  await close();
  holder.destroy();
  assert.equal(await full.stop(), 0);
  assert.equal(result.connected, false);
  assert.equal(result.messages[0],
    'The Vantrel GPS Link service has too many connections open. Please try again later.');
});

test('the demo page sends its caches and shows them as sent', async () => {
  sites('allow', siteOrigin);
  const receiver = await plugReceiver();
  const page = await engine.openPage(siteOrigin, 'granted', `${siteOrigin}/demo.html`);
  // The demo talks to the default port; point it at this run's service.
  await page.evaluate((port) => {
    const connect = window.VantrelQX.connect;
    window.VantrelQX.connect = (options) => connect({ ...options, port });
  }, service.port);
  await page.click('#send');
  await page.waitFor(() => document.body.dataset.done === 'true');
  const shot = path.join(work, 'demo.png');
  await page.screenshot(shot);
  assert.ok(fs.statSync(shot).size > 10000);
  const shown = await page.evaluate(() => ({
    states: [...document.querySelectorAll('#caches td.state')].map((c) => c.textContent),
    summary: document.querySelector('#summary').textContent,
    progress: document.querySelector('#progress').value,
    messages: document.querySelectorAll('#messages li').length,
  }));
  assert.deepEqual(shown, { states: ['sent', 'sent', 'sent'], summary: '3 of 3 caches are on your GPS.', progress: 3,
    messages: 0 });
  const keep = process.env.QX_SCREENSHOT_DIR;
  if (keep) fs.copyFileSync(shot, path.join(keep, 'demo.png'));
  await page.close();
  const stored = await receiver.stored();
  assert.deepEqual(stored.map((w) => w.label),
    ['Old Mill by the River', 'Forest Riddle', 'Lookout Tower Multi'].map(latin1Hex));
});

test('a permission prompt answered after 8 s: connect() waits for the answer and follows it', async (t) => {
  // Headless Chromium dismisses its prompt at once; WebKit has none.
  if (!engine.answerPrompt) return t.skip(`${engine.name} keeps no prompt up for a test to answer`);
  sites('allow', httpsOrigin);
  for (const allow of [true, false]) {
    const receiver = await plugReceiver();
    const { page, close } = await openPage(httpsOrigin, null);
    const started = Date.now();
    const sending = sendFromPage(page, [cache(1)]);
    await new Promise((resolve) => setTimeout(resolve, 8000));
    assert.equal(await engine.answerPrompt(allow), 1, 'the browser was not asking any more after 8 s');
    const result = await within(20000, sending, 'the page was not answered');
    await close();
    const stored = await receiver.stored();
    assert.ok(Date.now() - started >= 8000);
    if (allow) {
      assert.deepEqual([result.connected, result.messages, stored.length], [true, [], 1]);
    } else {
      assert.deepEqual([result.connected, result.messages[0], stored.length], [false, SENTENCES.blocked, 0]);
    }
  }
});

test('a WebSocket handshake that fails, or never completes, settles connect() once with a sentence', async () => {
  // A stand-in for the service that answers /status, then fails the upgrade, never completes it,
  // or stops listening before it; or the browser itself blocks the socket (the page's sockets are
  // sent to port 1, which every engine refuses to connect to: WebKit then fires error and no
  // close, as it does for a socket it blocks as mixed content).
  let mode;
  const held = [];
  const fake = http.createServer((request, response) => {
    const origin = request.headers.origin;
    response.setHeader('content-type', 'application/json');
    if (origin) response.setHeader('access-control-allow-origin', origin);
    response.setHeader('connection', 'close');
    response.end(JSON.stringify({ service: 'qxlinkd', origin, approved: true }));
    if (mode === 'gone') fake.close();
  });
  fake.on('upgrade', (request, socket) => { if (mode === 'drop') socket.destroy(); else held.push(socket); });
  const port = await serve(fake, '127.0.0.1');
  for (const [how, expected] of [['drop', SENTENCES.refused], ['hang', SENTENCES.notAnswering],
    ['blocked', SENTENCES.refused], ['gone', SENTENCES.refused]]) {
    mode = how;
    const { page, close } = await openPage(httpOrigin, null);
    if (how === 'blocked') {
      await page.evaluate(() => {
        const Real = window.WebSocket;
        window.WebSocket = class extends Real { constructor(url) { super(url.replace(/:\d+\/$/, ':1/')); } };
      });
    }
    const result = await within(15000, sendFromPage(page, [], { port }), `connect() did not settle (${how})`);
    await close();
    // Once: one sentence of the library's own, then the receiver's for the offline AttachDevice.
    assert.deepEqual([result.connected, result.messages], [false, [expected, SENTENCES.noDevice]], how);
  }
  held.forEach((socket) => socket.destroy());
});
