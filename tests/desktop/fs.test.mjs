// The file service as the real page reaches it: the template read relative to the resource
// directory, the file scope's refusals, and the application's own folders.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startApp, invokeInPage, binary, buildSetting, waitForBridge } from './harness.mjs';

const RESOURCE = 11;
const APPDATA = 14;
const resourceDir = path.dirname(fs.realpathSync(binary));

// Like invokeInPage, with a raw-bytes reply handed back as a plain array of numbers.
async function invokeBytes(driver, cmd, args) {
  return driver.executeAsyncScript(
    `const [cmd, args, done] = arguments;
     window.__PELMORA__.invoke(cmd, args).then(
       (v) => done(v instanceof Uint8Array ? { ok: true, bytes: Array.from(v) } : { ok: true, value: v }),
       (error) => done({ ok: false, error }));`,
    cmd, args,
  );
}

let app;
before(async () => {
  app = await startApp();
  await waitForBridge(app);
});
after(async () => {
  await app?.close();
});

test('the page reads the equipment template relative to the resource directory', async () => {
  const file = path.join(resourceDir, 'resources', 'template-equipment.docx');
  const got = await invokeBytes(app.driver, 'plugin:fs|read_file', {
    path: 'resources/template-equipment.docx', options: { baseDir: RESOURCE },
  });
  assert.equal(got.ok, true, JSON.stringify(got));
  assert.deepEqual(Buffer.from(got.bytes), fs.readFileSync(file));
});

test('paths outside the scope and operations outside the capability are refused', async () => {
  const cases = [
    ['plugin:fs|read_file', { path: 'resources/../../../etc/passwd', options: { baseDir: RESOURCE } },
      `forbidden path: ${path.resolve(resourceDir, 'resources/../../../etc/passwd')}`],
    ['plugin:fs|read_file', { path: '/etc/passwd' }, 'forbidden path: /etc/passwd'],
    ['plugin:fs|size', { path: 'resources/template-equipment.docx', options: { baseDir: RESOURCE } },
      'Command plugin:fs|size not allowed by ACL'],
    ['plugin:dialog|ask', { message: 'x' }, 'Command plugin:dialog|ask not allowed by ACL'],
    ['plugin:window|set_title', { value: 'x' }, 'Command plugin:window|set_title not allowed by ACL'],
  ];
  for (const [cmd, args, error] of cases) {
    assert.deepEqual(await invokeInPage(app.driver, cmd, args), { ok: false, error }, `${cmd} ${JSON.stringify(args)}`);
  }
  const st = await invokeInPage(app.driver, 'plugin:fs|stat', {
    path: 'resources/template-vehicle.docx', options: { baseDir: RESOURCE },
  });
  assert.equal(st.ok, true, JSON.stringify(st));
  assert.equal(st.value.size, fs.statSync(path.join(resourceDir, 'resources', 'template-vehicle.docx')).size);
});

test('a file directly in the application data folder is written there; one a folder deeper is refused', async () => {
  const dataDir = path.join(app.home, '.local/share', buildSetting('PELMORA_IDENTIFIER'));
  assert.deepEqual(await invokeInPage(app.driver, 'plugin:fs|mkdir', { path: '', options: { baseDir: APPDATA, recursive: true } }),
    { ok: true, value: null });
  assert.deepEqual(await invokeInPage(app.driver, 'plugin:fs|write_text_file', {
    path: 'note.txt', data: 'olá', options: { baseDir: APPDATA },
  }), { ok: true, value: null });
  assert.equal(fs.readFileSync(path.join(dataDir, 'note.txt'), 'utf8'), 'olá');
  assert.deepEqual(await invokeInPage(app.driver, 'plugin:fs|write_text_file', {
    path: 'sub/note.txt', data: 'no', options: { baseDir: APPDATA },
  }), { ok: false, error: `forbidden path: ${path.join(dataDir, 'sub/note.txt')}` });
  assert.equal(fs.existsSync(path.join(dataDir, 'sub')), false);
});

// With the usual soft limit of 1,024 descriptors, the page still gets the resource table's 1,024
// resources: the program raises its soft limit to the hard one at start-up.
test('the resource table, not the descriptor limit, bounds what the page may open', { timeout: 170000 }, async () => {
  const limited = await startApp({ prefix: ['prlimit', '--nofile=1024:', '--'] });
  try {
    await waitForBridge(limited);
    await limited.driver.manage().setTimeouts({ script: 150000 });
    const got = await limited.driver.executeAsyncScript(
      `const [APPDATA, done] = arguments;
       const invoke = window.__PELMORA__.invoke;
       (async () => {
         await invoke('plugin:fs|write_text_file', { path: 'many.txt', data: 'x', options: { baseDir: APPDATA } });
         let opened = 0;
         try {
           for (; opened < 1023; opened++) await invoke('plugin:fs|open', { path: 'many.txt', options: { baseDir: APPDATA } });
           await invoke('plugin:fs|watch', { paths: ['many.txt'], options: { baseDir: APPDATA }, onEvent: '__CHANNEL__:1' });
           opened++;
           await invoke('plugin:fs|open', { path: 'many.txt', options: { baseDir: APPDATA } });
           return { opened, beyond: 'opened' };
         } catch (error) {
           return { opened, error: String(error) };
         }
       })().then(done, (e) => done({ failed: String(e) }));`,
      APPDATA,
    );
    assert.deepEqual(got, { opened: 1024, error: 'too many open resources: close some first' });
  } finally {
    await limited.close();
  }
});
