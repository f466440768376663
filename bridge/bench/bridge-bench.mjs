// 50 AddGeocache through the page library and qxlinkd in headless Chromium, against the same 50
// through DeviceInterface directly, each against a fresh simulated receiver, run in turns.
// Prints each round and the ratio of the medians (bridge ÷ direct).
// Usage: node bridge-bench.mjs QXLINKD TEST_RECEIVER QXLINK [ROUNDS]
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import { createRequire } from 'node:module';

const here = path.dirname(fileURLToPath(import.meta.url));
const browserTests = path.resolve(here, '../tests/browser');
const { chromium } = createRequire(path.join(browserTests, 'package.json'))('playwright-core');
const [qxlinkd, testReceiver, qxlink, roundsText] = process.argv.slice(2);
const rounds = Number(roundsText || 5);
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'qxbridge-bench-'));
const env = { ...process.env, QX_VIRTUAL_BUS: path.join(work, 'bus'), XDG_CONFIG_HOME: path.join(work, 'config') };
fs.mkdirSync(env.QX_VIRTUAL_BUS);
fs.mkdirSync(path.join(work, 'direct'));

const firstLine = (child, match) => new Promise((resolve) => {
  const reader = readline.createInterface({ input: child.stdout });
  reader.on('line', (line) => { if (match(line)) resolve(line); });
});

const caches = Array.from({ length: 50 }, (_, n) => ({
  id: `GC${5000 + n}`, label: `Bench cache ${n}`, latitude: 47 + n / 100, longitude: 8 + n / 100,
  type: 'Traditional Cache', header: `Bench cache ${n} by someone`, body: `<p>Cache number <b>${n}</b>.</p>`.repeat(4),
  footer: 'Thanks!', found: 0,
}));
const cacheFile = path.join(work, 'caches.json');
fs.writeFileSync(cacheFile, JSON.stringify(caches));

const server = http.createServer((request, response) => {
  const name = new URL(request.url, 'http://x').pathname.slice(1);
  const file = name === 'test.html' ? path.join(browserTests, 'test.html') : path.join(here, '../web', path.basename(name));
  if (!fs.existsSync(file)) { response.statusCode = 404; response.end(); return; }
  response.setHeader('content-type', file.endsWith('.html') ? 'text/html' : 'text/javascript');
  response.end(fs.readFileSync(file));
});
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
const origin = `http://localhost:${server.address().port}`;
execFileSync(qxlink, ['sites', 'allow', origin], { env, stdio: 'ignore' });
const service = spawn(qxlinkd, ['--port', '0'], { env, stdio: ['ignore', 'pipe', 'ignore'] });
const port = Number(/127\.0\.0\.1:(\d+)/.exec(await firstLine(service, (l) => l.startsWith('qxlinkd: listening')))[1]);
const browser = await chromium.launch({ executablePath: process.env.CHROMIUM || '/usr/bin/chromium', headless: true });
const page = await browser.newPage();
await page.goto(`${origin}/test.html?port=${port}`);
await page.waitForFunction(() => window.ready === true);

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const bridge = [];
const direct = [];
for (let round = 0; round < rounds; round++) {
  const receiver = spawn(testReceiver, ['receive', '--bus', env.QX_VIRTUAL_BUS, '--name', `bench-${round}`],
    { env, stdio: ['pipe', 'pipe', 'ignore'] });
  await firstLine(receiver, (l) => l.startsWith('plugged'));
  const result = await page.evaluate((list) => window.sendCaches(list), caches);
  receiver.stdin.end();
  const stored = JSON.parse(await firstLine(receiver, (l) => l.startsWith('{'))).stored;
  if (result.messages.length || stored.length !== 50) throw new Error(`bridge round ${round}: ${JSON.stringify(result.messages)}`);
  bridge.push(result.milliseconds);

  const line = execFileSync(testReceiver, ['direct', '--bus', path.join(work, 'direct'), cacheFile],
    { env, encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] }).split('\n').find((l) => l.startsWith('{'));
  const answer = JSON.parse(line);
  if (answer.errors.length || answer.stored.length !== 50) throw new Error(`direct round ${round}: ${line}`);
  direct.push(answer.milliseconds);
  console.log(`round ${round + 1}: bridge ${result.milliseconds.toFixed(1)} ms, direct ${answer.milliseconds.toFixed(1)} ms`);
}
console.log(`median: bridge ${median(bridge).toFixed(1)} ms, direct ${median(direct).toFixed(1)} ms, ` +
  `ratio ${(median(bridge) / median(direct)).toFixed(4)}`);
await browser.close();
service.kill('SIGTERM');
server.close();
fs.rmSync(work, { recursive: true, force: true });
