// The equipment term generated in the real program against the sandbox service: the real
// template read beside the executable, a spreadsheet picked in the GTK file chooser, the real
// conversion, and the PDF that reaches the sandbox holds the employee's name and the item.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { By, buildSetting, binary, invokeInPage, makeHome, homeEnv, repoRoot, startApp, waitFor, waitForBridge, inFileChooser } from './harness.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const apiRoot = buildSetting('PELMORA_API_ROOT');
const sandboxPort = Number(new URL(apiRoot).port || 80);
const children = [];

// Helpers that live only as long as this process: each waits on its stdin, which closes when the
// test process ends however it ends, so nothing is left holding the lock or the bus.
function tied(command, args, env = process.env) {
  const proc = spawn(command, args, { env, stdio: ['pipe', 'pipe', 'inherit'] });
  children.push(proc);
  const firstLine = new Promise((resolve, reject) => {
    let text = '';
    proc.stdout.on('data', (d) => {
      text += d;
      if (text.includes('\n')) resolve(text.split('\n')[0].trim());
    });
    proc.on('exit', (code) => reject(new Error(`${command} ended (${code})`)));
  });
  return { proc, firstLine };
}

// A private session bus with an unlocked keyring, so the token store has somewhere to keep the token.
async function startKeyring(home) {
  const env = { ...process.env, ...homeEnv(home) };
  const { firstLine } = tied('dbus-run-session', ['--', 'sh', '-c',
    'printf pelmora | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1; echo "$DBUS_SESSION_BUS_ADDRESS"; exec cat'], env);
  return firstLine;
}

// The browser tests' lock keeps their sandbox off the API root's port while this one runs.
async function takePortLock() {
  const lock = path.join(process.env.TMPDIR || '/tmp', 'pelmora-browser-test.lock');
  const { firstLine } = tied('flock', ['-w', '150', lock, 'sh', '-c', 'echo locked; exec cat']);
  await firstLine;
}

async function startSandbox(uploads) {
  const { createSandbox } = await import(path.join(repoRoot, 'tests/sandbox/server.mjs'));
  const server = createSandbox({ origins: ['pelmora://localhost'], uploads, quiet: true });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(sandboxPort, '127.0.0.1', resolve);
  });
  return server;
}

const control = async (route) => (await fetch(`http://127.0.0.1:${sandboxPort}/__control${route}`)).json();

function spreadsheet(file) {
  const require = createRequire(path.join(repoRoot, 'frontend/package.json'));
  const XLSX = require('@e965/xlsx');
  const book = XLSX.utils.book_new();
  XLSX.utils.book_append_sheet(book, XLSX.utils.aoa_to_sheet([
    ['Ferramenta', 'Quantidade', 'Observação'],
    ['Parafusadeira Makita DF333', 2, 'com duas baterias'],
  ]), 'Itens');
  fs.writeFileSync(file, XLSX.write(book, { type: 'buffer', bookType: 'xlsx' }));
}

const toasts = (driver) => driver.executeScript(
  'return [...document.querySelectorAll(".Toastify__toast")].map((t) => t.textContent)');
const dialogText = (driver) => driver.executeScript('return document.querySelector("[role=dialog]")?.innerText ?? ""');

// Only a build whose API root is the local sandbox can be driven to the end.
const sandboxBuild = new URL(apiRoot).protocol === 'http:' && new URL(apiRoot).hostname === '127.0.0.1';

let app;
let home;
let uploads;
let sandbox;
before(async () => {
  if (!sandboxBuild) return;
  assert.ok(fs.existsSync(path.join(path.dirname(binary), 'resources', 'template-equipment.docx')),
    'the build places the templates beside the executable');
  home = makeHome('pelmora-docs-');
  uploads = path.join(home, 'uploads');
  await takePortLock();
  sandbox = await startSandbox(uploads);
  const bus = await startKeyring(home);
  app = await startApp({ home, env: { DBUS_SESSION_BUS_ADDRESS: bus } });
  await waitForBridge(app);
});
after(async () => {
  await app?.close();
  await new Promise((resolve) => (sandbox ? sandbox.close(resolve) : resolve()));
  for (const child of children.reverse()) if (child.exitCode === null) child.stdin.end();
});

test('the equipment term reaches the sandbox as a PDF with the employee and the imported item', {
  skip: sandboxBuild ? false : `the build's API root ${apiRoot} is not the local sandbox (build with PELMORA_API_ROOT=http://127.0.0.1:47811/api)`,
}, async () => {
  const { driver } = app;
  const saved = await invokeInPage(driver, 'shell:token|save', { key: 'authToken', value: 'sandbox-token' });
  assert.deepEqual(saved, { ok: true, value: null });
  await driver.executeScript('location.assign("/docs/")');
  // The frame is mounted anew once the organizations have loaded: open the card after that.
  await waitFor(() => driver.executeScript(
    'return location.pathname === "/docs/" && document.body.innerText.includes("Transportes Aurora")'), 20000, 'the organizations');
  const trigger = await waitFor(async () => {
    const buttons = await driver.findElements(By.xpath('//button[normalize-space()="Gerar documento"]'));
    return buttons[0];
  }, 20000, 'the documents page');
  await trigger.click();
  await waitFor(async () => (await control('/requests')).some((r) => r.path.startsWith('/api/employees?') && r.status === 200),
    15000, 'the employees');
  await sleep(500);

  const employee = await driver.findElement(By.css('#employee-select-input'));
  await employee.sendKeys('Ana');
  await employee.sendKeys('\uE007'); // Enter picks the first match
  await waitFor(async () => /Ana Souza \(/.test(await dialogText(driver)), 5000, 'Ana picked')
    .catch(async (error) => {
      const state = await driver.executeScript(`return JSON.stringify({
        dialog: document.querySelector('[role=dialog]')?.innerText,
        input: document.querySelector('#employee-select-input')?.value,
        toastify: document.querySelector('.Toastify')?.outerHTML?.slice(0, 300),
        active: document.activeElement?.id })`);
      fs.writeFileSync(path.join(home, '..', 'pelmora-docs-failure.png'), Buffer.from(await driver.takeScreenshot(), 'base64'));
      throw new Error(`${error.message}: ${state}`);
    });

  const sheet = path.join(home, 'planilhas', 'itens.xlsx');
  fs.mkdirSync(path.dirname(sheet), { recursive: true });
  spreadsheet(sheet);
  await driver.findElement(By.xpath('//button[normalize-space()="Importar planilha"]')).click();
  await inFileChooser(app.proc.pid, ['ctrl+l', { type: sheet }, 'Return']);
  await waitFor(async () => (await driver.findElements(By.css('[data-testid=equipment-item]'))).length === 1, 15000, 'the imported row');

  await driver.findElement(By.xpath('//button[normalize-space()="Gerar documento e enviar para assinatura"]')).click();
  await waitFor(async () => {
    const seen = await toasts(driver);
    if (seen.includes('Erro ao gerar arquivo.')) throw new Error(`generation failed: ${JSON.stringify(seen)}`);
    return (await control('/uploads')).length === 1;
  }, 120000, 'the signature request').catch(async (error) => {
    fs.writeFileSync(path.join(home, '..', 'pelmora-docs-failure.png'), Buffer.from(await driver.takeScreenshot(), 'base64'));
    throw new Error(`${error.message}; toasts ${JSON.stringify(await toasts(driver))}; requests ${JSON.stringify((await control('/requests')).map((r) => `${r.method} ${r.path} ${r.status}`))}`);
  });
  await waitFor(async () => (await driver.findElements(By.css('[role=dialog]'))).length === 0, 10000, 'the dialog to close');
  await waitFor(async () => (await toasts(driver)).includes('Documento enviado para assinatura.'), 5000, 'the success notification');

  const [upload] = await control('/uploads');
  assert.equal(upload.orgId, 'org-aurora');
  assert.deepEqual(upload.signers, [{ name: 'Ana Souza', contact: '+5511987654321', selfie: false, idCard: false }]);
  const pdf = fs.readFileSync(upload.savedAs);
  assert.equal(pdf.subarray(0, 5).toString(), '%PDF-');
  const text = execFileSync('pdftotext', [upload.savedAs, '-'], { encoding: 'utf8' });
  for (const expected of ['Ana Souza', 'Parafusadeira Makita DF333', 'com duas baterias', 'Transportes Aurora'])
    assert.ok(text.includes(expected), `${expected} missing from the PDF:\n${text}`);
  // The templates ask for Calibri; here its metric twin Carlito sets the text, so lines break as under Word.
  assert.match(execFileSync('pdffonts', [upload.savedAs], { encoding: 'utf8' }), /Carlito/);
});
