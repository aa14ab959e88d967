// The open dialog (GTK file chooser, driven with xdotool) and the file service: a file outside
// the scope reads once the user has picked it, not before, and not after a restart.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startApp, waitFor, invokeInPage, makeHome, waitForBridge, inFileChooser } from './harness.mjs';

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
