// The command bridge as the real page sees it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { startApp, invokeInPage, freePort, waitForBridge } from './harness.mjs';

let app;
before(async () => {
  app = await startApp();
  await waitForBridge(app);
});
after(async () => {
  await app?.close();
});

test('"hello" answers from the native side and unknown names are refused', async () => {
  const cases = [
    ['hello', { username: 'Maria José' }, { ok: true, value: 'Hello, Maria José' }],
    ['hello', { username: '' }, { ok: true, value: 'Hello, ' }],
    ['hello', { username: 'a"b\\c', extra: 1 }, { ok: true, value: 'Hello, a"b\\c' }],
    ['nope', {}, { ok: false, error: 'Command nope not found' }],
    ['Hello', { username: 'x' }, { ok: false, error: 'Command Hello not found' }],
    ['hello ', { username: 'x' }, { ok: false, error: 'Command hello  not found' }],
    ['plugin:fs|nope', {}, { ok: false, error: 'Command plugin:fs|nope not allowed by ACL' }],
    // A granted operation: the call came from the window "main" on a page of the local origin.
    ['plugin:app|version', {}, { ok: true, value: '0.3.1' }],
  ];
  for (const [cmd, args, want] of cases) {
    assert.deepEqual(await invokeInPage(app.driver, cmd, args), want, `${cmd} ${JSON.stringify(args)}`);
  }
});

test('a raw byte buffer reaches the native side as bytes', async () => {
  const got = await app.driver.executeAsyncScript(`const done = arguments[0];
    window.__PELMORA__.invoke('hello', new Uint8Array([1, 2, 3])).then((v) => done({ ok: true, v }), (e) => done({ ok: false, e }));`);
  assert.deepEqual(got, {
    ok: false,
    e: 'invalid args `username` for command `hello`: command hello expected a value for key username but the IPC call used a bytes payload',
  });
});

test('the bridge exists only in the top frame and refuses calls without its key', async () => {
  const got = await app.driver.executeAsyncScript(`const done = arguments[0];
    const frame = document.createElement('iframe');
    frame.src = '/404.html';
    frame.onload = async () => {
      const inFrame = typeof frame.contentWindow.__PELMORA__;
      const r = await fetch('/__pelmora_ipc__', { method: 'POST', body: '{}', headers: { 'Pelmora-Command': 'hello' } });
      done([inFrame, r.status, r.headers.get('Pelmora-Reply')]);
    };
    document.body.appendChild(frame);`);
  assert.deepEqual(got, ['undefined', 403, null]);
});

test('large arguments and replies travel whole', async () => {
  const got = await app.driver.executeAsyncScript(`const done = arguments[0];
    const name = 'é'.repeat(1 << 20);
    window.__PELMORA__.invoke('hello', { username: name })
      .then((v) => done(v === 'Hello, ' + name), (e) => done(String(e)));`);
  assert.equal(got, true);
});

test('the web view stays on the local origin: foreign pages and frames are not loaded', async () => {
  const seen = [];
  const server = http.createServer((req, res) => {
    seen.push(req.url);
    res.end('<p>foreign</p>');
  });
  const port = await freePort();
  await new Promise((r) => server.listen(port, '127.0.0.1', r));
  try {
    await app.driver.executeScript(`const f = document.createElement('iframe');
      f.src = 'http://127.0.0.1:${port}/frame';
      document.body.appendChild(f);`);
    await app.driver.executeScript(`location.href = 'http://127.0.0.1:${port}/page'`);
    await new Promise((r) => setTimeout(r, 1500));
    assert.match(await app.driver.getCurrentUrl(), /^pelmora:\/\/localhost\//);
    assert.deepEqual(await invokeInPage(app.driver, 'hello', { username: 'still here' }), { ok: true, value: 'Hello, still here' });
    assert.deepEqual(seen, []);
  } finally {
    server.close();
  }
});
