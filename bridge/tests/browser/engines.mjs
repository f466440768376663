// The three browser engines the page library is tested in, each behind the same small face:
//   launchEngine(name, { httpsPort }) -> { name, version, reachesLoopbackFromHttps, hasPermission,
//     openPage(origin, permission, url), answerPrompt(allow)?, close() }
//   page -> { evaluate(fn, arg), waitFor(fn), click(selector), screenshot(file), close() }
// Chromium through playwright-core, Firefox ESR through puppeteer-core over WebDriver BiDi, and
// WebKitGTK's MiniBrowser through WebKitWebDriver and selenium-webdriver. All are Debian's own
// builds; none of the three node packages downloads a browser here.
//
// Chromium maps the test site's name to loopback with a flag; Firefox and WebKit have none and
// are run in a mount namespace whose /etc/hosts does it (run-browser-tests.sh).
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';

// Playwright's and Puppeteer's pages answer the same calls.
function pageOf(page, close) {
  return {
    evaluate: (fn, arg) => page.evaluate(fn, arg),
    waitFor: (fn) => page.waitForFunction(fn).then((handle) => handle.jsonValue()),
    click: (selector) => page.click(selector),
    screenshot: (file) => page.screenshot({ path: file, fullPage: true }),
    close,
  };
}

async function launchChromium({ httpsPort }) {
  const { chromium } = await import('playwright-core');
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--ignore-certificate-errors', '--host-resolver-rules=MAP test.example 127.0.0.1',
      `--ip-address-space-overrides=127.0.0.1:${httpsPort}=public`],
  });
  return {
    name: 'chromium',
    version: browser.version(),
    reachesLoopbackFromHttps: true,
    hasPermission: true,
    async openPage(origin, permission, url) {
      const context = await browser.newContext({ viewport: { width: 900, height: 700 } });
      const page = await context.newPage();
      if (permission === 'granted') {
        await context.grantPermissions(['local-network-access'], { origin });
      } else if (permission === 'denied') {
        const cdp = await context.newCDPSession(page);
        const { targetInfo } = await cdp.send('Target.getTargetInfo');
        for (const name of ['local-network-access', 'loopback-network', 'local-network'])
          await cdp.send('Browser.setPermission', { permission: { name }, setting: 'denied', origin,
            browserContextId: targetInfo.browserContextId }).catch(() => {});
      }
      page.on('pageerror', (error) => console.log('page error:', error.message));
      await page.goto(url);
      return pageOf(page, () => context.close());
    },
    close: () => browser.close(),
  };
}

async function launchFirefox({ httpsPort }) {
  const { default: puppeteer } = await import('puppeteer-core');
  const browser = await puppeteer.launch({
    browser: 'firefox', protocol: 'webDriverBiDi', headless: true, acceptInsecureCerts: true,
    executablePath: process.env.FIREFOX || '/usr/bin/firefox-esr',
    // The test site counts as public, so that Local Network Access applies as on a real site.
    extraPrefsFirefox: { 'network.lna.address_space.public.override': `127.0.0.1:${httpsPort}` },
    // Lets the tests reach the browser's own window, where its permission prompt is answered.
    args: ['-remote-allow-system-access'],
  });
  const connection = browser.connection;
  return {
    name: 'firefox',
    version: await browser.version(),
    reachesLoopbackFromHttps: true,
    hasPermission: true,
    async openPage(origin, permission, url) {
      const context = await browser.createBrowserContext();
      if (permission === 'granted' || permission === 'denied')
        await context.setPermission(origin, { permission: { name: 'loopback-network' }, state: permission });
      const page = await context.newPage();
      await page.setViewport({ width: 900, height: 700 });
      page.on('pageerror', (error) => console.log('page error:', error.message));
      await page.goto(url);
      return pageOf(page, () => context.close());
    },
    // Clicks Allow or Block on the loopback prompt, as the user would; how many prompts it answered.
    async answerPrompt(allow) {
      const tree = await connection.send('browsingContext.getTree', { 'moz:scope': 'chrome' });
      const action = allow ? 'n.mainAction' : 'n.secondaryActions[0]';
      const answered = await connection.send('script.evaluate', {
        target: { context: tree.result.contexts[0].context }, awaitPromise: false,
        expression: `(() => { let count = 0;
          for (const b of gBrowser.browsers) {
            const n = PopupNotifications.getNotification('loopback-network', b);
            if (n) { ${action}.callback({ checkboxChecked: false, source: 'button' }); PopupNotifications.remove(n); count++; }
          }
          return count; })()`,
      });
      return answered.result.result.value;
    },
    close: () => browser.close(),
  };
}

function freePort() {
  return new Promise((resolve) => {
    const server = net.createServer().listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

async function launchWebKit() {
  const { Builder, By } = await import('selenium-webdriver');
  const port = await freePort();
  const driverProcess = spawn(process.env.WEBKIT_WEBDRIVER || 'WebKitWebDriver', [`--port=${port}`],
    { stdio: ['ignore', 'ignore', 'inherit'] });
  const exited = new Promise((resolve) => driverProcess.once('exit', resolve));
  const driver = await connectWebDriver(Builder, port, exited);
  await driver.manage().setTimeouts({ script: 60000, pageLoad: 30000 });
  const firstWindow = await driver.getWindowHandle();
  // One session, one window per page (a tab in the background is never painted, and a screenshot
  // of it waits for ever): every command first selects its page's window, one at a
  // time, so that two pages' calls cannot interleave between the switch and the command.
  let queue = Promise.resolve();
  const inWindow = (handle, command) => {
    const run = queue.then(async () => { await driver.switchTo().window(handle); return command(); });
    queue = run.catch(() => {});
    return run;
  };
  let nextCall = 0;
  return {
    name: 'webkit',
    version: (await driver.getCapabilities()).get('browserVersion'),
    reachesLoopbackFromHttps: false,
    hasPermission: false,
    async openPage(origin, permission, url) {
      const handle = await inWindow(firstWindow, async () => {
        await driver.switchTo().newWindow('window');
        const created = await driver.getWindowHandle();
        await driver.get(url);
        return created;
      });
      return {
        // The call is started, then its result polled: a WebDriver session runs one command at a
        // time, and a test may wait for a page's state while a call in it is still running.
        async evaluate(fn, arg) {
          const id = ++nextCall;
          await inWindow(handle, () => driver.executeScript(`
            const id = arguments[0]; window.__qxResults = window.__qxResults || {};
            Promise.resolve().then(() => (${fn})(arguments[1])).then(
              (value) => { window.__qxResults[id] = JSON.stringify({ value }); },
              (error) => { window.__qxResults[id] = JSON.stringify({ error: String(error) }); });`, id, arg));
          const text = await driver.wait(() => inWindow(handle,
            () => driver.executeScript('return (window.__qxResults || {})[arguments[0]] || null;', id)), 60000,
          'the page did not finish its call within 60 s', 50);
          const result = JSON.parse(text);
          if ('error' in result) throw new Error(result.error);
          return result.value;
        },
        waitFor: (fn) => driver.wait(() => inWindow(handle, () => driver.executeScript(`return (${fn})();`)),
          30000, 'the page did not reach the awaited state within 30 s', 50),
        click: (selector) => inWindow(handle, () => driver.findElement(By.css(selector)).click()),
        screenshot: (file) => inWindow(handle, async () =>
          fs.writeFileSync(file, Buffer.from(await driver.takeScreenshot(), 'base64'))),
        close: () => inWindow(handle, () => driver.close()),
      };
    },
    async close() {
      await driver.quit();
      driverProcess.kill();
      await exited;
    },
  };
}

// The driver takes a moment to listen: a refused session is tried again for 10 s at most.
async function connectWebDriver(Builder, port, exited) {
  const capabilities = {
    browserName: 'MiniBrowser', acceptInsecureCerts: true,
    'webkitgtk:browserOptions': {
      binary: process.env.MINIBROWSER || '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser',
      args: ['--automation'],
    },
  };
  const deadline = Date.now() + 10000;
  let gone = false;
  exited.then(() => { gone = true; });
  for (;;) {
    try {
      return await new Builder().usingServer(`http://127.0.0.1:${port}`).withCapabilities(capabilities).build();
    } catch (error) {
      if (gone || Date.now() > deadline) throw error;
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
  }
}

export function launchEngine(name, options) {
  const launchers = { chromium: launchChromium, firefox: launchFirefox, webkit: launchWebKit };
  if (!launchers[name]) throw new Error(`There is no browser engine named "${name}".`);
  return launchers[name](options);
}
