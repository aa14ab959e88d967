// Starts the real program under the current X display and drives it through WebKitWebDriver.
// Each start gets its own HOME and XDG folders unless a `home` is handed in (to restart with the
// same profile).
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const { Builder, By, until } = require('selenium-webdriver');

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, '../..');
export const binary = process.env.PELMORA_BIN || path.join(repoRoot, 'build-automation', 'pelmora-forms');
export const productName = 'Pelmora Forms';
export { By, until };

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.unref();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

async function waitForPort(port, timeoutMs, isDead) {
  const end = Date.now() + timeoutMs;
  while (Date.now() < end) {
    if (isDead && isDead()) throw new Error(`process ended before port ${port} opened`);
    const ok = await new Promise((resolve) => {
      const s = net.connect(port, '127.0.0.1');
      s.once('connect', () => { s.destroy(); resolve(true); });
      s.once('error', () => resolve(false));
    });
    if (ok) return;
    await sleep(100);
  }
  throw new Error(`port ${port} did not open within ${timeoutMs} ms`);
}

// A build setting of the program under test, from its build folder's CMake cache.
export function buildSetting(name) {
  const cache = fs.readFileSync(path.join(path.dirname(binary), 'CMakeCache.txt'), 'utf8');
  const m = new RegExp(`^${name}:[A-Z]+=(.*)$`, 'm').exec(cache);
  return m ? m[1] : undefined;
}

// A fresh private home with the XDG folders below it.
// Removed when the test process ends (PELMORA_KEEP_HOMES=1 keeps them for a look).
const homes = [];
process.on('exit', () => {
  if (process.env.PELMORA_KEEP_HOMES) return;
  for (const h of homes) fs.rmSync(h, { recursive: true, force: true });
});

export function makeHome(prefix = 'pelmora-desktop-') {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  homes.push(home);
  for (const d of ['.local/share', '.cache', '.config', 'run']) fs.mkdirSync(path.join(home, d), { recursive: true });
  fs.chmodSync(path.join(home, 'run'), 0o700);
  return home;
}

export function homeEnv(home) {
  return {
    HOME: home,
    XDG_DATA_HOME: path.join(home, '.local/share'),
    XDG_CACHE_HOME: path.join(home, '.cache'),
    XDG_CONFIG_HOME: path.join(home, '.config'),
    XDG_RUNTIME_DIR: path.join(home, 'run'),
    GSETTINGS_BACKEND: 'memory',
  };
}

// Runs the program without a driver. Resolves when it has started; `exited` resolves with
// {code, signal, stderr, stdout}.
// `prefix` is a command that starts the program (such as prlimit with its options).
export function launch({ home = makeHome(), env = {}, args = [], inspectorPort, prefix = [] } = {}) {
  const fullEnv = { ...process.env, ...homeEnv(home), ...env };
  if (inspectorPort) fullEnv.WEBKIT_INSPECTOR_SERVER = `127.0.0.1:${inspectorPort}`;
  for (const [k, v] of Object.entries(fullEnv)) if (v === undefined) delete fullEnv[k];
  const [program, ...before] = [...prefix, binary];
  const proc = spawn(program, [...before, ...args], { env: fullEnv, stdio: ['ignore', 'pipe', 'pipe'] });
  let stdout = '';
  let stderr = '';
  proc.stdout.on('data', (d) => { stdout += d; });
  proc.stderr.on('data', (d) => { stderr += d; });
  const exited = new Promise((resolve) => {
    proc.on('exit', (code, signal) => {
      // Let the pipes drain.
      setTimeout(() => resolve({ code, signal, stdout, stderr }), 50);
    });
  });
  let dead = false;
  exited.then(() => { dead = true; });
  return { proc, home, exited, isDead: () => dead, stderr: () => stderr };
}

// The program with a WebDriver session on its window. close() ends everything it started.
export async function startApp(options = {}) {
  const inspectorPort = await freePort();
  const app = launch({ ...options, inspectorPort });
  await waitForPort(inspectorPort, 20000, app.isDead);
  const driverPort = await freePort();
  const driverProc = spawn('WebKitWebDriver', [`--port=${driverPort}`, `--target=127.0.0.1:${inspectorPort}`], {
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let driverLog = '';
  driverProc.stderr.on('data', (d) => { driverLog += d; });
  try {
    await waitForPort(driverPort, 10000);
    const driver = await new Builder()
      .usingServer(`http://127.0.0.1:${driverPort}`)
      .withCapabilities({ browserName: options.browserName ?? productName })
      .build();
    const ended = async () => {
      try { await driver.quit(); } catch { /* the program may be gone */ }
      driverProc.kill('SIGTERM');
    };
    return { ...app, driver, driverProc, driverLog: () => driverLog, endDriver: ended,
      async close() {
        await ended();
        if (!app.isDead()) app.proc.kill('SIGTERM');
        return app.exited;
      } };
  } catch (e) {
    driverProc.kill('SIGTERM');
    app.proc.kill('SIGTERM');
    throw new Error(`${e.message}\ndriver: ${driverLog}\nprogram: ${app.stderr()}`);
  }
}

// The X window ids whose name is exactly `name` and that belong to pid.
export function windowsOf(pid, name = productName) {
  let out = '';
  try {
    out = execFileSync('xdotool', ['search', '--all', '--pid', String(pid), '--name', `^${name}$`], { encoding: 'utf8' });
  } catch { return []; }
  return out.split('\n').filter(Boolean);
}

export async function waitForWindow(pid, timeoutMs = 20000, name = productName) {
  const end = Date.now() + timeoutMs;
  while (Date.now() < end) {
    const ids = windowsOf(pid, name).filter((id) => {
      try { return /Map State: IsViewable/.test(execFileSync('xwininfo', ['-id', id], { encoding: 'utf8' })); } catch { return false; }
    });
    if (ids.length) return ids[0];
    await sleep(100);
  }
  throw new Error(`no window "${name}" of pid ${pid}`);
}

// Width and height of an X window, from xwininfo.
export function windowGeometry(id) {
  const info = execFileSync('xwininfo', ['-id', id], { encoding: 'utf8' });
  const width = Number(/Width: (\d+)/.exec(info)[1]);
  const height = Number(/Height: (\d+)/.exec(info)[1]);
  return { width, height };
}

// Asks the window to close the way a window manager does: a WM_DELETE_WINDOW client message.
export function closeWindow(id) {
  execFileSync(closer(), [id]);
}

let closerPath;
function closer() {
  if (closerPath) return closerPath;
  const out = path.join(repoRoot, 'tests', '.work', 'wm-delete');
  const src = path.join(here, 'wm-delete.c');
  if (!fs.existsSync(out) || fs.statSync(out).mtimeMs < fs.statSync(src).mtimeMs) {
    fs.mkdirSync(path.dirname(out), { recursive: true });
    execFileSync('cc', ['-O1', '-o', out, src, '-lX11']);
  }
  closerPath = out;
  return out;
}

// A PNG of what the X server shows of one window (its area of the screen), and the standard
// deviation of its pixels: 0 for a window that shows one flat colour.
export function windowShot(id, file) {
  const info = execFileSync('xwininfo', ['-id', id], { encoding: 'utf8' });
  const num = (re) => Number(re.exec(info)[1]);
  const [x, y, w, h] = [num(/Absolute upper-left X:\s+(-?\d+)/), num(/Absolute upper-left Y:\s+(-?\d+)/),
    num(/Width: (\d+)/), num(/Height: (\d+)/)];
  fs.mkdirSync(path.dirname(file), { recursive: true });
  execFileSync('import', ['-window', 'root', '-crop', `${w}x${h}+${x}+${y}`, '+repage', file]);
  const deviation = Number(execFileSync('convert', [file, '-colorspace', 'Gray', '-format', '%[fx:standard_deviation]', 'info:'], { encoding: 'utf8' }));
  return { file, deviation };
}

// A PNG of the whole screen.
export function screenshot(file) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  execFileSync('import', ['-window', 'root', file]);
  return file;
}

// The page's screenshot through WebDriver, as PNG bytes. WebKit answers it after the page's next
// paint, and without accelerated compositing a still page paints no more: a one-pixel mark in the
// bottom-right corner changes every frame until the screenshot is in.
export async function pageShot(driver) {
  await driver.executeScript(`const mark = document.createElement('div');
    mark.id = '__pelmora_shot';
    mark.style.cssText = 'position:fixed;right:0;bottom:0;width:1px;height:1px;pointer-events:none;z-index:2147483647';
    document.documentElement.append(mark);
    let n = 0;
    const tick = () => {
      if (!mark.isConnected) return;
      mark.style.background = n++ % 2 ? '#010101' : '#020202';
      requestAnimationFrame(tick);
    };
    tick();`);
  try {
    return Buffer.from(await driver.takeScreenshot(), 'base64');
  } finally {
    await driver.executeScript('document.getElementById("__pelmora_shot")?.remove()');
  }
}

export async function waitFor(fn, timeoutMs = 15000, what = 'condition') {
  const end = Date.now() + timeoutMs;
  let last;
  while (Date.now() < end) {
    try {
      const v = await fn();
      if (v) return v;
    } catch (e) { last = e; }
    await sleep(100);
  }
  throw new Error(`timed out waiting for ${what}${last ? `: ${last.message}` : ''}`);
}

// Calls a command through the page's bridge; resolves with {ok, value} or {ok:false, error}.
export async function invokeInPage(driver, cmd, args) {
  return driver.executeAsyncScript(
    `const [cmd, args, done] = arguments;
     window.__PELMORA__.invoke(cmd, args).then((value) => done({ ok: true, value }), (error) => done({ ok: false, error }));`,
    cmd, args,
  );
}

// Waits until the started program's page has the bridge object.
export function waitForBridge(app) {
  return waitFor(() => app.driver.executeScript('return typeof window.__PELMORA__ === "object"'), 20000, 'the bridge');
}

// Types into a GTK dialog (the file chooser unless another window title is given) once it is on
// screen: key names, or {type: text}.
export async function inFileChooser(pid, keys, title = 'Open File') {
  const id = await waitForWindow(pid, 20000, title);
  await sleep(500);
  execFileSync('xdotool', ['windowfocus', '--sync', id]);
  try {
    for (const k of keys) {
      if (k.type) execFileSync('xdotool', ['type', '--window', id, '--delay', '20', k.type]);
      else execFileSync('xdotool', ['key', '--window', id, k]);
      await sleep(300);
    }
  } finally {
    // A key that closes the dialog can lose its release with the window; held down, the server
    // repeats it into every later dialog on the display.
    for (const k of keys) if (!k.type) try { execFileSync('xdotool', ['keyup', k], { stdio: 'ignore' }); } catch { /* none held */ }
  }
}

// The colours of a rectangle of a PNG, most frequent first: [{hex: "#RRGGBB", count}].
export function colours(file, { x, y, width, height }) {
  const out = execFileSync('convert', [file, '-crop', `${Math.round(width)}x${Math.round(height)}+${Math.round(x)}+${Math.round(y)}`,
    '+repage', '-alpha', 'off', '-format', '%c', 'histogram:info:-'], { encoding: 'utf8' });
  return [...out.matchAll(/^\s*(\d+):.*?(#[0-9A-Fa-f]{6})/gm)]
    .map((m) => ({ hex: m[2].toUpperCase(), count: Number(m[1]) }))
    .sort((a, b) => b.count - a.count);
}
