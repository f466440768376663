// What the browser tests and the benchmark share: qxlinkd and simulated receivers as child
// processes on a private virtual bus and configuration folder.
//
// Environment: QXLINKD, TEST_RECEIVER, QXLINK (the programs); QX_WINE, the wine loader, when the
// programs are the Windows build's: they then run under wine on the same loopback, and see this
// computer's folders through drive Z:.
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

const wine = process.env.QX_WINE;
export const hostPath = (file) => (wine ? 'Z:' + file.replaceAll('/', '\\') : file);
// [command, arguments] that run one of the programs.
export const program = (file, args) => (wine ? [wine, [file, ...args]] : [file, args]);

// A fresh work folder with its bus and configuration, and the environment naming them.
export function workFolder(prefix) {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  const bus = path.join(work, 'bus');
  const config = path.join(work, 'config');
  fs.mkdirSync(bus);
  fs.mkdirSync(config);
  return { work, bus, env: { ...process.env, QX_VIRTUAL_BUS: hostPath(bus), XDG_CONFIG_HOME: config } };
}

// Lines a child prints, one promise per wanted line.
export function lines(child) {
  const reader = readline.createInterface({ input: child.stdout });
  const waiting = [];
  const seen = [];
  reader.on('line', (line) => {
    seen.push(line);
    for (const w of [...waiting]) if (w.match(line)) { waiting.splice(waiting.indexOf(w), 1); w.resolve(line); }
  });
  return (match, what) => {
    const found = seen.find(match);
    if (found) return Promise.resolve(found);
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`no line for ${what} within 10 s`)), 10000);
      waiting.push({ match, resolve: (l) => { clearTimeout(timer); resolve(l); } });
    });
  };
}

export function startService(env, args = []) {
  const child = spawn(...program(process.env.QXLINKD, ['--port', '0', ...args]), { env, stdio: ['ignore', 'pipe', 'inherit'] });
  const next = lines(child);
  return next((l) => l.startsWith('qxlinkd: listening on'), 'qxlinkd').then((line) => {
    const port = Number(/127\.0\.0\.1:(\d+)/.exec(line)[1]);
    return {
      child, port,
      // Resolves with the exit status; a sanitizer's finding makes it non-zero. Windows has no
      // SIGTERM: there `qxlinkd --stop` asks it to end, as the uninstaller does.
      stop: () => new Promise((resolve) => {
        if (child.exitCode !== null) { resolve(child.exitCode); return; }  // it ended by itself
        child.once('exit', (code) => resolve(code));
        if (wine) execFileSync(...program(process.env.QXLINKD, ['--stop', '--port', String(port)]), { env, stdio: 'ignore' });
        else child.kill('SIGTERM');
      }),
    };
  });
}

// A simulated receiver; stored() unplugs it and gives what it stored, bytes as hex.
let receiverCount = 0;
export async function plugReceiver(env, bus, args = []) {
  const name = `page-${process.pid}-${++receiverCount}`;
  const child = spawn(...program(process.env.TEST_RECEIVER, ['receive', '--bus', hostPath(bus), '--name', name, ...args]),
    { env, stdio: ['pipe', 'pipe', 'inherit'] });
  const next = lines(child);
  await next((l) => l.startsWith('plugged'), 'the receiver');
  return {
    async stored() {
      child.stdin.end();
      const line = await next((l) => l.startsWith('{'), 'the stored waypoints');
      return JSON.parse(line).stored;
    },
  };
}

const here = path.dirname(fileURLToPath(import.meta.url));
const webFolder = path.resolve(here, '../../web');

// An http request handler serving a site's test page (test.html) and the page library.
export function staticFiles(request, response) {
  const name = new URL(request.url, 'http://x').pathname.slice(1) || 'test.html';
  const file = name === 'test.html' ? path.join(here, 'test.html') : path.join(webFolder, path.basename(name));
  if (!fs.existsSync(file)) { response.statusCode = 404; response.end(); return; }
  const types = { '.html': 'text/html', '.js': 'text/javascript', '.mjs': 'text/javascript' };
  response.setHeader('content-type', types[path.extname(file)] || 'application/octet-stream');
  response.end(fs.readFileSync(file));
}

// Rejects when `promise` has not settled within `ms`.
export function within(ms, promise, what) {
  let timer;
  return Promise.race([promise, new Promise((resolve, reject) => {
    timer = setTimeout(() => reject(new Error(`${what} within ${ms / 1000} s`)), ms);
  })]).finally(() => clearTimeout(timer));
}

export const latin1Hex = (text) => Buffer.from(text, 'latin1').toString('hex');
