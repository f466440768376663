// What the browser tests and the benchmark share: qxlinkd and simulated receivers as child
// processes on a private virtual bus and configuration folder.
//
// Environment: QXLINKD, TEST_RECEIVER, QXLINK (the programs).
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';

// A fresh work folder with its bus and configuration, and the environment naming them.
export function workFolder(prefix) {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  const bus = path.join(work, 'bus');
  const config = path.join(work, 'config');
  fs.mkdirSync(bus);
  fs.mkdirSync(config);
  return { work, bus, env: { ...process.env, QX_VIRTUAL_BUS: bus, XDG_CONFIG_HOME: config } };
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
  const child = spawn(process.env.QXLINKD, ['--port', '0', ...args], { env, stdio: ['ignore', 'pipe', 'inherit'] });
  const next = lines(child);
  return next((l) => l.startsWith('qxlinkd: listening on'), 'qxlinkd').then((line) => ({
    child, port: Number(/127\.0\.0\.1:(\d+)/.exec(line)[1]),
    // Resolves with the exit status; a sanitizer's finding makes it non-zero.
    stop: () => new Promise((resolve) => { child.once('exit', (code) => resolve(code)); child.kill('SIGTERM'); }),
  }));
}

// A simulated receiver; stored() unplugs it and gives what it stored, bytes as hex.
let receiverCount = 0;
export async function plugReceiver(env, bus, args = []) {
  const name = `page-${process.pid}-${++receiverCount}`;
  const child = spawn(process.env.TEST_RECEIVER, ['receive', '--bus', bus, '--name', name, ...args],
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

export const latin1Hex = (text) => Buffer.from(text, 'latin1').toString('hex');
