// The three browser engines the tests run in, each behind the same small face:
//   launchEngine(name, { httpsPort }) -> { name, version, reachesLoopbackFromHttps, hasPermission,
//     openPage(origin, permission, url, { viewport }), answerPrompt(allow)?, close() }
//   page -> { evaluate(fn, arg), waitFor(fn, arg, timeoutMs), click(selector), fill(selector, text),
//     select(selector, value), setInputFiles(selector, file), dropFile(selector, file), press(key),
//     download(selector, saveAs) -> the name the browser gave, errors(), reload(),
//     screenshot(file, { fullPage }), close() }
// Chromium through playwright-core, Firefox ESR through puppeteer-core over WebDriver BiDi, and
// WebKitGTK's MiniBrowser through WebKitWebDriver and selenium-webdriver. All are Debian's own
// builds; none of the three node packages downloads a browser here. `fn` and its `arg` travel to
// the page as source and JSON, so `fn` uses nothing from the test's scope.
//
// Chromium maps the test site's name to loopback with a flag; Firefox and WebKit have none and
// are run in a mount namespace whose /etc/hosts does it (run-browser-tests.sh).
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { within } from './harness.mjs';

const DEFAULT_VIEWPORT = { width: 900, height: 700 };
const WAIT_MS = 30000;

// A user dropping a file from the desktop on the page: no driver can drag from outside the
// browser, so the page is given the same events, carrying the file's bytes, that a drop gives.
// A page that does not cancel dragover and drop would have the browser open the file itself.
async function dropFile(evaluate, selector, file) {
  const refused = await evaluate(({ selector, name, base64 }) => {
    const bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
    const transfer = new DataTransfer();
    transfer.items.add(new File([bytes], name));
    const target = document.querySelector(selector);
    return ['dragenter', 'dragover', 'drop'].filter((type) =>
      target.dispatchEvent(new DragEvent(type, { dataTransfer: transfer, bubbles: true, cancelable: true })) &&
      type !== 'dragenter');
  }, { selector, name: path.basename(file), base64: fs.readFileSync(file).toString('base64') });
  if (refused.length) throw new Error(`the page let the browser handle ${refused.join(' and ')}: it would open the file itself`);
}

// The page's uncaught errors and console errors, as the engine reports them.
function collectErrors(page) {
  const errors = [];
  page.on('pageerror', (error) => { console.log('page error:', error.message); errors.push(error.message); });
  page.on('console', (message) => { if (message.type() === 'error') errors.push(message.text()); });
  return errors;
}

// Waits for a download's file to be complete in `folder`, polling it; its path.
async function downloadedFile(folder, isPartial, timeoutMs) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const names = fs.readdirSync(folder);
    const done = names.filter((name) => !isPartial(name));
    if (done.length && done.length === names.length) return path.join(folder, done[0]);
    if (Date.now() > deadline) throw new Error(`no download finished within ${timeoutMs / 1000} s`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

async function launchChromium({ httpsPort }) {
  const { chromium } = await import('playwright-core');
  const args = ['--ignore-certificate-errors', '--host-resolver-rules=MAP test.example 127.0.0.1'];
  if (httpsPort) args.push(`--ip-address-space-overrides=127.0.0.1:${httpsPort}=public`);
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium', headless: true, args,
  });
  return {
    name: 'chromium',
    version: browser.version(),
    reachesLoopbackFromHttps: true,
    hasPermission: true,
    async openPage(origin, permission, url, { viewport = DEFAULT_VIEWPORT } = {}) {
      const context = await browser.newContext({ viewport, acceptDownloads: true });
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
      const errors = collectErrors(page);
      await page.goto(url);
      const evaluate = (fn, arg) => page.evaluate(fn, arg);
      return {
        evaluate,
        waitFor: (fn, arg, timeout = WAIT_MS) => page.waitForFunction(fn, arg, { timeout }).then((h) => h.jsonValue()),
        click: (selector) => page.click(selector),
        fill: (selector, text) => page.fill(selector, text),
        select: (selector, value) => page.selectOption(selector, value).then(() => {}),
        setInputFiles: (selector, file) => page.setInputFiles(selector, file),
        dropFile: (selector, file) => dropFile(evaluate, selector, file),
        press: (key) => page.keyboard.press(key),
        async download(selector, saveAs) {
          const [download] = await Promise.all([page.waitForEvent('download', { timeout: WAIT_MS }), page.click(selector)]);
          await download.saveAs(saveAs);
          return download.suggestedFilename();
        },
        errors: async () => [...errors],
        reload: () => page.reload().then(() => {}),
        screenshot: (file, { fullPage = true } = {}) => page.screenshot({ path: file, fullPage }),
        close: () => context.close(),
      };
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
    extraPrefsFirefox: httpsPort ? { 'network.lna.address_space.public.override': `127.0.0.1:${httpsPort}` } : {},
    // Lets the tests reach the browser's own window, where its permission prompt is answered.
    args: ['-remote-allow-system-access'],
  });
  const connection = browser.connection;
  // Downloads land in a folder of this run's, each told by an event naming its page and file.
  const downloads = fs.mkdtempSync(path.join(os.tmpdir(), 'qxbrowser-downloads-'));
  await connection.send('session.subscribe', { events: ['browsingContext.downloadEnd'] });
  const downloadWaiters = new Map();
  connection.on('browsingContext.downloadEnd', (event) => {
    const waiter = downloadWaiters.get(event.context);
    if (waiter) { downloadWaiters.delete(event.context); waiter(event); }
  });
  return {
    name: 'firefox',
    version: await browser.version(),
    reachesLoopbackFromHttps: true,
    hasPermission: true,
    async openPage(origin, permission, url, { viewport = DEFAULT_VIEWPORT } = {}) {
      const context = await browser.createBrowserContext();
      if (permission === 'granted' || permission === 'denied')
        await context.setPermission(origin, { permission: { name: 'loopback-network' }, state: permission });
      await connection.send('browser.setDownloadBehavior', { userContexts: [context.userContext.id],
        downloadBehavior: { type: 'allowed', destinationFolder: downloads } });
      const page = await context.newPage();
      await page.setViewport(viewport);
      const errors = collectErrors(page);
      await page.goto(url);
      const evaluate = (fn, arg) => page.evaluate(fn, arg);
      return {
        evaluate,
        waitFor: (fn, arg, timeout = WAIT_MS) => page.waitForFunction(fn, { timeout }, arg).then((h) => h.jsonValue()),
        // A locator waits, as Playwright's click does, until the element is there and enabled.
        click: (selector) => page.locator(selector).click(),
        // Typed as a user does, over the selected text; an empty text is the selection deleted.
        async fill(selector, text) {
          await page.focus(selector);
          await page.$eval(selector, (element) => element.select());
          if (text) await page.keyboard.type(text); else await page.keyboard.press('Backspace');
        },
        select: (selector, value) => page.select(selector, value).then(() => {}),
        // WebDriver BiDi's input.setFiles, as a user choosing the file in the picker.
        setInputFiles: async (selector, file) => (await page.$(selector)).uploadFile(file),
        dropFile: (selector, file) => dropFile(evaluate, selector, file),
        press: (key) => page.keyboard.press(key),
        async download(selector, saveAs) {
          // (Puppeteer keeps the page's browsing context id, which the event names, in _id.)
          const ended = new Promise((resolve) => downloadWaiters.set(page.mainFrame()._id, resolve));
          await page.locator(selector).click();
          const event = await within(WAIT_MS, ended, 'no download finished');
          if (event.status !== 'complete') throw new Error(`the download ended as ${event.status}`);
          fs.renameSync(event.filepath, saveAs);
          return path.basename(event.filepath);
        },
        errors: async () => [...errors],
        reload: () => page.reload().then(() => {}),
        screenshot: (file, { fullPage = true } = {}) => page.screenshot({ path: file, fullPage }),
        close: () => context.close(),
      };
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
    async close() {
      await browser.close();
      fs.rmSync(downloads, { recursive: true, force: true });
    },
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
  const { Builder, By, Key } = await import('selenium-webdriver');
  const port = await freePort();
  // MiniBrowser saves a download, unasked, in the desktop's download folder, which a
  // user-dirs.dirs file of the browser's own configuration folder names.
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'qxbrowser-webkit-'));
  const downloads = path.join(scratch, 'downloads');
  fs.mkdirSync(downloads);
  fs.writeFileSync(path.join(scratch, 'user-dirs.dirs'), `XDG_DOWNLOAD_DIR="${downloads}"\n`);
  const driverProcess = spawn(process.env.WEBKIT_WEBDRIVER || 'WebKitWebDriver', [`--port=${port}`],
    { stdio: ['ignore', 'ignore', 'inherit'], env: { ...process.env, XDG_CONFIG_HOME: scratch } });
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
  // The page has no error events over WebDriver: it keeps its own, from when it was loaded.
  const keepErrors = () => driver.executeScript(`
    window.__qxErrors = [];
    window.addEventListener('error', (e) => window.__qxErrors.push(e.message));
    window.addEventListener('unhandledrejection', (e) => window.__qxErrors.push(String(e.reason)));
    const logError = console.error.bind(console);
    console.error = (...args) => { window.__qxErrors.push(args.join(' ')); logError(...args); };`);
  const keys = { Tab: Key.TAB, Backspace: Key.BACK_SPACE, Enter: Key.ENTER };
  let nextCall = 0;
  let toldWindowOnly = false;
  return {
    name: 'webkit',
    version: (await driver.getCapabilities()).get('browserVersion'),
    reachesLoopbackFromHttps: false,
    hasPermission: false,
    async openPage(origin, permission, url, { viewport = DEFAULT_VIEWPORT } = {}) {
      const handle = await inWindow(firstWindow, async () => {
        await driver.switchTo().newWindow('window');
        const created = await driver.getWindowHandle();
        // The window's size is the page's plus the browser's own bar, measured once shown.
        const window = driver.manage().window();
        await window.setRect(viewport);
        const [innerWidth, innerHeight, outerWidth, outerHeight] = await driver.executeScript(
          'return [window.innerWidth, window.innerHeight, window.outerWidth, window.outerHeight];');
        await window.setRect({ width: viewport.width + outerWidth - innerWidth,
          height: viewport.height + outerHeight - innerHeight });
        await driver.get(url);
        await keepErrors();
        return created;
      });
      const element = (selector) => driver.findElement(By.css(selector));
      // Waits, as the other engines' clicks do, until the element is there and enabled.
      const enabled = (selector) => driver.wait(async () => {
        const [found] = await inWindow(handle, () => driver.findElements(By.css(selector)));
        return found && (await inWindow(handle, () => found.isEnabled())) && found;
      }, WAIT_MS, `${selector} was not there and enabled within ${WAIT_MS / 1000} s`, 50);
      // The call is started, then its result polled: a WebDriver session runs one command at a
      // time, and a test may wait for a page's state while a call in it is still running.
      async function evaluate(fn, arg) {
        const id = ++nextCall;
        await inWindow(handle, () => driver.executeScript(`
          const id = arguments[0]; window.__qxResults = window.__qxResults || {};
          Promise.resolve().then(() => (${fn})(arguments[1])).then(
            (value) => { window.__qxResults[id] = JSON.stringify({ value }); },
            (error) => { window.__qxResults[id] = JSON.stringify({ error: String(error) }); });`, id, arg));
        const text = await driver.wait(() => inWindow(handle,
          () => driver.executeScript(`const results = window.__qxResults || {}, text = results[arguments[0]] || null;
            delete results[arguments[0]]; return text;`, id)), 60000,
        'the page did not finish its call within 60 s', 50);
        const result = JSON.parse(text);
        if ('error' in result) throw new Error(result.error);
        return result.value;
      }
      // The element is first scrolled to the middle, as a user would: WebKitWebDriver's own
      // scrolling leaves a row at the edge of a scrolled box out of reach.
      const click = async (selector) => {
        const found = await enabled(selector);
        await inWindow(handle, async () => {
          await driver.executeScript("arguments[0].scrollIntoView({ block: 'center' });", found);
          await found.click();
        }).catch((error) => {
          throw new Error(`${selector} could not be clicked: ${error.name} ${error.message}`, { cause: error });
        });
      };
      return {
        evaluate,
        waitFor: (fn, arg, timeout = WAIT_MS) => driver.wait(
          () => inWindow(handle, () => driver.executeScript(`return (${fn})(arguments[0]);`, arg)),
          timeout, `the page did not reach the awaited state within ${timeout / 1000} s`, 50),
        click,
        // Typed as a user does, over the selected text; an empty text is the selection deleted.
        // (Send keys with a modifier held does nothing here, so the text is selected by script.)
        fill: (selector, text) => inWindow(handle, async () => {
          const found = await element(selector);
          await driver.executeScript('arguments[0].select();', found);
          await found.sendKeys(text || Key.BACK_SPACE);
        }),
        // The option clicked, which WebDriver turns into the choice a user makes in the list.
        select: (selector, value) => inWindow(handle, () =>
          element(`${selector} option[value="${value.replace(/["\\]/g, '\\$&')}"]`).click()),
        // WebDriver's element send keys with the file's path, as a user choosing it in the picker.
        setInputFiles: (selector, file) => inWindow(handle, () => element(selector).sendKeys(file)),
        dropFile: (selector, file) => dropFile(evaluate, selector, file),
        press: (key) => inWindow(handle, () => driver.actions().sendKeys(keys[key] ?? key).perform()),
        async download(selector, saveAs) {
          await click(selector);
          const file = await downloadedFile(downloads, (name) => name.endsWith('.wkdownload'), WAIT_MS);
          fs.renameSync(file, saveAs);
          return path.basename(file);
        },
        errors: () => inWindow(handle, () => driver.executeScript('return window.__qxErrors || [];')),
        reload: () => inWindow(handle, async () => { await driver.navigate().refresh(); await keepErrors(); }),
        // WebDriver's screenshots, even of the root element, stop at the window's edge.
        screenshot: (file, { fullPage = true } = {}) => inWindow(handle, async () => {
          if (fullPage && !toldWindowOnly) {
            console.log('webkit: screenshots show the window only; WebDriver takes none of the whole page');
            toldWindowOnly = true;
          }
          fs.writeFileSync(file, Buffer.from(await driver.takeScreenshot(), 'base64'));
        }),
        close: () => inWindow(handle, () => driver.close()),
      };
    },
    async close() {
      await driver.quit();
      driverProcess.kill();
      await exited;
      fs.rmSync(scratch, { recursive: true, force: true });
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
