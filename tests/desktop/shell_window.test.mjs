// The real program under Xvfb: its window, its routes, its exit, its profile.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  startApp, launch, makeHome, waitForWindow, windowGeometry, windowShot, closeWindow, waitFor, invokeInPage,
  repoRoot, buildSetting, pageShot,
} from './harness.mjs';

const shots = path.join(repoRoot, 'tests', '.work', 'screenshots');
const pathname = (driver) => driver.executeScript('return location.pathname');
const onSignIn = async (driver) =>
  (await pathname(driver)) === '/' &&
  (await driver.executeScript('return !!document.querySelector("input[type=password]")'));
const onDocs = async (driver) =>
  (await pathname(driver)).startsWith('/docs') &&
  /Documentos|Termo de Responsabilidade/.test(await driver.executeScript('return document.body.innerText'));

async function exitsWith(exited, ms = 15000) {
  return Promise.race([exited, new Promise((_, reject) => setTimeout(() => reject(new Error('program did not exit')), ms))]);
}

test('the window "main" titled "Pelmora Forms" shows the sign-in route, moves to /docs and closing it exits 0', async () => {
  const app = await startApp();
  try {
    const id = await waitForWindow(app.proc.pid);
    assert.deepEqual(windowGeometry(id), { width: 800, height: 600 });
    const { driver } = app;
    assert.equal(await driver.getCurrentUrl(), 'pelmora://localhost/');
    await waitFor(() => onSignIn(driver), 20000, 'the sign-in route');
    fs.mkdirSync(shots, { recursive: true });
    fs.writeFileSync(path.join(shots, 'sign-in.png'), await pageShot(driver));
    // The X window itself shows the page, not a blank area (the first frames may lag behind).
    await waitFor(() => windowShot(id, path.join(shots, 'window-sign-in.png')).deviation > 0.02, 15000, 'a painted window');

    // Page data is served as text/plain whatever the query.
    const rsc = await driver.executeAsyncScript(`const done = arguments[0];
      fetch('/docs/index.txt?_rsc=abc').then((r) => done([r.status, r.headers.get('content-type')]), (e) => done(String(e)));`);
    assert.deepEqual(rsc, [200, 'text/plain']);

    await driver.executeScript('location.assign("/docs")');
    await waitFor(() => onDocs(driver), 20000, 'the documents route');
    fs.writeFileSync(path.join(shots, 'docs.png'), await pageShot(driver));

    // A call still under way does not hold the exit back.
    await driver.executeScript('window.__PELMORA__.invoke("convert_docx_to_pdf", { docxBytes: [80, 75, 3, 4] }).catch(() => {})');
    closeWindow(id);
    const end = await exitsWith(app.exited);
    assert.equal(end.code, 0, end.stderr);
    assert.doesNotMatch(end.stderr, /failed at/);
  } finally {
    await app.close();
  }
});

test('local storage written by the page survives a restart', async () => {
  const home = makeHome();
  const value = `kept-${Date.now()}`;
  const first = await startApp({ home });
  try {
    await waitFor(() => onSignIn(first.driver), 20000, 'the sign-in route');
    await first.driver.executeScript('localStorage.setItem("shellProbe", arguments[0])', value);
    closeWindow(await waitForWindow(first.proc.pid));
    assert.equal((await exitsWith(first.exited)).code, 0);
  } finally {
    await first.close();
  }
  // The profile lives in the user's data folder under the application's identifier.
  const profile = path.join(home, '.local/share', buildSetting('PELMORA_IDENTIFIER'));
  assert.ok(fs.readdirSync(profile).length > 0, profile);
  const second = await startApp({ home });
  try {
    await waitFor(() => onSignIn(second.driver), 20000, 'the sign-in route');
    assert.equal(await second.driver.executeScript('return localStorage.getItem("shellProbe")'), value);
  } finally {
    await second.close();
  }
});

test('without a display the program exits 101 with the application-build message', async () => {
  const app = launch({ env: { DISPLAY: undefined, WAYLAND_DISPLAY: undefined } });
  const end = await exitsWith(app.exited);
  assert.equal(end.code, 101);
  assert.match(end.stderr, /thread 'main' failed at .*run\.cpp:\d+:\d+:\nerror while running the application: .*display/);
});

test('two instances run at once, and arguments and environment change nothing', async () => {
  const home = makeHome();
  const a = await startApp({ home });
  const b = await startApp({ home, args: ['--unknown', 'docs', '--display=:0'], env: { PELMORA_IGNORED: '1', LANG: 'C' } });
  try {
    for (const app of [a, b]) {
      const id = await waitForWindow(app.proc.pid);
      assert.deepEqual(windowGeometry(id), { width: 800, height: 600 });
      await waitFor(() => onSignIn(app.driver), 20000, 'the sign-in route');
      assert.deepEqual(await invokeInPage(app.driver, 'hello', { username: 'Ana' }), { ok: true, value: 'Hello, Ana' });
    }
    assert.equal(a.isDead() || b.isDead(), false);
    for (const app of [a, b]) closeWindow(await waitForWindow(app.proc.pid));
    for (const app of [a, b]) assert.equal((await exitsWith(app.exited)).code, 0);
  } finally {
    await a.close();
    await b.close();
  }
});

test('WebDriver finds the program under its name and version only', async () => {
  const app = await startApp();
  try {
    const caps = await app.driver.getCapabilities();
    assert.equal(caps.get('browserName'), 'Pelmora Forms');
    assert.equal(caps.get('browserVersion'), '0.3.1');
  } finally {
    await app.close();
  }
  await assert.rejects(startApp({ browserName: 'Another Browser' }), /match capabilities/);
});
