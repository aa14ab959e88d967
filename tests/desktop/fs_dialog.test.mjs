// The open dialog (GTK file chooser, driven with xdotool) and the file service: a file outside
// the scope reads once the user has picked it, not before, and not after a restart.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startApp, waitFor, invokeInPage, makeHome, waitForBridge, inFileChooser, screenshot, repoRoot } from './harness.mjs';

const SHEETS = { multiple: false, directory: false, filters: [{ name: 'Planilhas', extensions: ['xlsx', 'xls'] }] };
let app;
after(async () => { await app?.close(); });

async function ready(options) {
  const started = await startApp(options);
  await waitForBridge(started);
  return started;
}

// Starts the open dialog from the page; its answer lands in window.__picked.
async function openDialog(driver) {
  await driver.executeScript(`window.__picked = undefined;
    window.__PELMORA__.invoke('plugin:dialog|open', { options: arguments[0] })
      .then((value) => { window.__picked = { ok: true, value }; }, (error) => { window.__picked = { ok: false, error }; });`, SHEETS);
}

async function answer(driver) {
  return waitFor(() => driver.executeScript('return window.__picked'), 20000, 'the dialog answer');
}

const read = (driver, p) => invokeInPage(driver, 'plugin:fs|stat', { path: p });

test('a picked spreadsheet reads after the pick, not before, and not after a restart', async () => {
  const home = makeHome();
  const sheet = path.join(home, 'elsewhere', 'Equipamentos.XLSX');
  fs.mkdirSync(path.dirname(sheet), { recursive: true });
  fs.writeFileSync(sheet, 'PK sheet bytes');

  app = await ready({ home });
  assert.deepEqual(await read(app.driver, sheet), { ok: false, error: `forbidden path: ${sheet}` });

  await openDialog(app.driver);
  await inFileChooser(app.proc.pid, ['Escape']);
  assert.deepEqual(await answer(app.driver), { ok: true, value: null });
  assert.deepEqual(await read(app.driver, sheet), { ok: false, error: `forbidden path: ${sheet}` });

  await openDialog(app.driver);
  await inFileChooser(app.proc.pid, ['ctrl+l', { type: sheet }, 'Return']);
  assert.deepEqual(await answer(app.driver), { ok: true, value: sheet });
  const got = await app.driver.executeAsyncScript(`const [p, done] = arguments;
    window.__PELMORA__.invoke('plugin:fs|read_file', { path: p }).then((v) => done(Array.from(v)), (e) => done(e));`, sheet);
  assert.deepEqual(Buffer.from(got), fs.readFileSync(sheet));
  const neighbour = path.join(path.dirname(sheet), 'other.xlsx');
  assert.deepEqual(await read(app.driver, neighbour), { ok: false, error: `forbidden path: ${neighbour}` });
  await app.close();

  app = await ready({ home });
  assert.deepEqual(await read(app.driver, sheet), { ok: false, error: `forbidden path: ${sheet}` });
});

// Starts a dialog call from the page; its answer lands in window.__answer.
async function startCall(driver, cmd, args) {
  await driver.executeScript(`window.__answer = undefined;
    window.__PELMORA__.invoke(arguments[0], arguments[1])
      .then((value) => { window.__answer = { ok: true, value }; }, (error) => { window.__answer = { ok: false, error }; });`, cmd, args);
}
const callAnswer = (driver) => waitFor(() => driver.executeScript('return window.__answer'), 20000, 'the dialog answer');

// Keys into the dialog titled `title`; when it never shows, says what the call answered instead.
async function inDialog(title, keys) {
  try {
    await inFileChooser(app.proc.pid, keys, title);
  } catch (e) {
    const answer = await app.driver.executeScript('return window.__answer');
    // A key that closes the box can leave its release event without a window.
    if (answer && keys.length && /BadWindow/.test(e.message)) return;
    throw new Error(`${e.message}; the call answered ${JSON.stringify(answer)}; program: ${app.stderr()}`);
  }
}

test('the save dialog answers the chosen path, which the page may then write, and nothing beside it', async () => {
  const home = makeHome();
  const folder = path.join(home, 'Relatórios');
  fs.mkdirSync(folder, { recursive: true });
  const target = path.join(folder, 'termo.pdf');
  await app?.close();
  app = await ready({ home });
  const write = (p) => invokeInPage(app.driver, 'plugin:fs|write_text_file', { path: p, data: 'PDF' });
  assert.deepEqual(await write(target), { ok: false, error: `forbidden path: ${target}` });

  const options = { title: 'Salvar termo', defaultPath: target, filters: [{ name: 'PDF', extensions: ['pdf'] }] };
  await startCall(app.driver, 'plugin:dialog|save', { options });
  await inDialog('Salvar termo', ['Escape']);
  assert.deepEqual(await callAnswer(app.driver), { ok: true, value: null });

  await startCall(app.driver, 'plugin:dialog|save', { options });
  await inDialog('Salvar termo', ['Return']);
  assert.deepEqual(await callAnswer(app.driver), { ok: true, value: target });
  assert.deepEqual(await write(target), { ok: true, value: null });
  assert.equal(fs.readFileSync(target, 'utf8'), 'PDF');
  const beside = path.join(folder, 'outro.pdf');
  assert.deepEqual(await write(beside), { ok: false, error: `forbidden path: ${beside}` });
});

test('the message box answers true for its OK button and false when dismissed', async () => {
  await app?.close();
  app = await ready({ home: makeHome() });
  const args = { title: 'Aviso', message: 'Termo salvo.', kind: 'warning', okLabel: 'Certo', cancelLabel: 'Voltar' };
  await startCall(app.driver, 'plugin:dialog|message', args);
  await inDialog('Aviso', []);
  screenshot(path.join(repoRoot, 'tests', '.work', 'message-dialog.png'));
  await inDialog('Aviso', ['Return']);
  assert.deepEqual(await callAnswer(app.driver), { ok: true, value: true });

  // A second title, so that the first box's window (gone by now) cannot be the one found.
  await startCall(app.driver, 'plugin:dialog|message', { ...args, title: 'Confirmação' });
  await inDialog('Confirmação', ['Escape']);
  assert.deepEqual(await callAnswer(app.driver), { ok: true, value: false });
});
