// Both terms generated in the real program against the sandbox service: the real template read
// beside the executable, a spreadsheet picked in the GTK file chooser, the real conversion, and
// the one-page PDF that reaches the sandbox holds the employee, the CPF and the item or vehicle.
// Screenshots of the window check the colours of the vehicle panel and the remove button.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { By, buildSetting, binary, closeWindow, colours, invokeInPage, launch, makeHome, pageShot, homeEnv, repoRoot, startApp, waitFor, waitForBridge, waitForWindow, windowsOf, inFileChooser } from './harness.mjs';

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
const pdfPages = (file) => Number(/^Pages:\s+(\d+)$/m.exec(execFileSync('pdfinfo', [file], { encoding: 'utf8' }))[1]);

// A screenshot of the page (CSS pixels: the window's scale is 1) and the viewport rectangle of an element.
async function shot(driver, name) {
  await sleep(500); // the screenshot may otherwise show the frame before the last change
  const file = path.join(home, 'shots', `${name}.png`);
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, await pageShot(driver));
  if (process.env.SCREENSHOTS) fs.copyFileSync(file, path.join(process.env.SCREENSHOTS, `desktop-${name}.png`));
  return file;
}
const rectOf = (driver, css) => driver.executeScript(
  'const r = document.querySelector(arguments[0]).getBoundingClientRect(); return { x: r.x, y: r.y, width: r.width, height: r.height };', css);
const inset = (r, by) => ({ x: r.x + by, y: r.y + by, width: r.width - 2 * by, height: r.height - 2 * by });

async function pickOption(driver, inputId, text, shown) {
  const input = await driver.findElement(By.css(`#${inputId}`));
  await input.sendKeys(text);
  await input.sendKeys('\uE007'); // Enter picks the first match
  await waitFor(async () => (await dialogText(driver)).includes(shown), 5000, `${shown} picked`);
}

async function signedInDocs(driver) {
  if ((await driver.executeScript('return location.pathname')) === '/docs/') return;
  const saved = await invokeInPage(driver, 'shell:token|save', { key: 'authToken', value: 'sandbox-token' });
  assert.deepEqual(saved, { ok: true, value: null });
  await driver.executeScript('location.assign("/docs/")');
  // The frame is mounted anew once the organizations have loaded: open a card after that.
  await waitFor(() => driver.executeScript(
    'return location.pathname === "/docs/" && document.body.innerText.includes("Transportes Aurora")'), 20000, 'the organizations');
}

async function openCard(driver, index, lists) {
  const trigger = await waitFor(async () => (await driver.findElements(By.xpath('//button[normalize-space()="Gerar documento"]')))[index],
    20000, 'the documents page');
  const before = (await control('/requests')).length;
  await trigger.click();
  for (const list of lists)
    await waitFor(async () => (await control('/requests')).slice(before).some((r) => r.path.startsWith(`/api/${list}?`) && r.status === 200),
      15000, `the ${list}`);
  await sleep(500);
}

// Only a build whose API root is the local sandbox can be driven to the end.
const sandboxBuild = new URL(apiRoot).protocol === 'http:' && new URL(apiRoot).hostname === '127.0.0.1';

let app;
let home;
let uploads;
let sandbox;
let bus;
before(async () => {
  if (!sandboxBuild) return;
  assert.ok(fs.existsSync(path.join(path.dirname(binary), 'resources', 'template-equipment.docx')),
    'the build places the templates beside the executable');
  home = makeHome('pelmora-docs-');
  uploads = path.join(home, 'uploads');
  await takePortLock();
  sandbox = await startSandbox(uploads);
  bus = await startKeyring(home);
  app = await startApp({ home, env: { DBUS_SESSION_BUS_ADDRESS: bus } });
  await waitForBridge(app);
});
after(async () => {
  await app?.close();
  if (crashing && !crashing.isDead()) crashing.proc.kill('SIGTERM');
  await new Promise((resolve) => (sandbox ? sandbox.close(resolve) : resolve()));
  for (const child of children.reverse()) if (child.exitCode === null) child.stdin.end();
});

const skip = sandboxBuild ? false : `the build's API root ${apiRoot} is not the local sandbox (build with PELMORA_API_ROOT=http://127.0.0.1:47811/api)`;

// Waits for the next upload, or fails with what the window showed and what the sandbox got.
async function nextUpload(driver, count, failureText) {
  await waitFor(async () => {
    const seen = await toasts(driver);
    if (seen.some((t) => t.startsWith(failureText))) throw new Error(`generation failed: ${JSON.stringify(seen)}`);
    return (await control('/uploads')).length === count;
  }, 120000, 'the signature request').catch(async (error) => {
    fs.writeFileSync(path.join(home, '..', 'pelmora-docs-failure.png'), await pageShot(driver));
    throw new Error(`${error.message}; toasts ${JSON.stringify(await toasts(driver))}; requests ${JSON.stringify((await control('/requests')).map((r) => `${r.method} ${r.path} ${r.status}`))}`);
  });
  await waitFor(async () => (await driver.findElements(By.css('[role=dialog]'))).length === 0, 10000, 'the dialog to close');
  return (await control('/uploads'))[count - 1];
}

test('the equipment term reaches the sandbox as a one-page PDF with the employee, the CPF and the imported item', { skip }, async () => {
  const { driver } = app;
  await signedInDocs(driver);
  await openCard(driver, 0, ['employees']);
  await pickOption(driver, 'employee-select-input', 'Ana', 'Ana Souza (');

  const sheet = path.join(home, 'planilhas', 'itens.xlsx');
  fs.mkdirSync(path.dirname(sheet), { recursive: true });
  spreadsheet(sheet);
  await driver.findElement(By.xpath('//button[normalize-space()="Importar planilha"]')).click();
  await inFileChooser(app.proc.pid, ['ctrl+l', { type: sheet }, 'Return']);
  await waitFor(async () => (await driver.findElements(By.css('[data-testid=equipment-item]'))).length === 1, 15000, 'the imported row');

  // The remove button under the pointer: its own red shades, as the window draws them.
  const remove = await driver.findElement(By.css('[data-testid=equipment-item] button[aria-label="Remover"]'));
  await driver.actions().move({ origin: remove }).perform();
  const hovered = await shot(driver, 'equipment-remove-hover');
  const button = await rectOf(driver, '[data-testid=equipment-item] button[aria-label="Remover"]');
  const drawn = colours(hovered, button).map((c) => c.hex);
  assert.equal(colours(hovered, inset(button, 4))[0].hex, '#FEF2F2', `button background: ${drawn.slice(0, 5)}`);
  for (const hex of ['#FECACA', '#EF4444']) assert.ok(drawn.includes(hex), `${hex} missing from the button: ${drawn.slice(0, 8)}`);
  await driver.actions().move({ x: 5, y: 5 }).perform();

  await driver.findElement(By.xpath('//button[normalize-space()="Gerar documento e enviar para assinatura"]')).click();
  const upload = await nextUpload(driver, 1, 'Erro ao gerar arquivo.');
  await waitFor(async () => (await toasts(driver)).includes('Documento enviado para assinatura.'), 5000, 'the success notification');

  assert.equal(upload.orgId, 'org-aurora');
  assert.deepEqual(upload.signers, [{ name: 'Ana Souza', contact: '+5511987654321', selfie: false, idCard: false }]);
  const pdf = fs.readFileSync(upload.savedAs);
  assert.equal(pdf.subarray(0, 5).toString(), '%PDF-');
  assert.equal(pdfPages(upload.savedAs), 1);
  const text = execFileSync('pdftotext', [upload.savedAs, '-'], { encoding: 'utf8' });
  for (const expected of ['Ana Souza', 'Parafusadeira Makita DF333', 'com duas baterias', 'Transportes Aurora', 'Página 1 de 1'])
    assert.ok(text.includes(expected), `${expected} missing from the PDF:\n${text}`);
  assert.match(text, /CPF\s+123\.456\.789-00/);
  assert.match(text, /Função\s+Motorista/);
  // The templates ask for Calibri; here its metric twin Carlito sets the text, so lines break as under Word.
  assert.match(execFileSync('pdffonts', [upload.savedAs], { encoding: 'utf8' }), /Carlito/);
});

test('the vehicle term: white fields on the grey panel, kilometres that are no number stop the submit, one page', { skip }, async () => {
  const { driver } = app;
  await signedInDocs(driver);
  await openCard(driver, 1, ['employees', 'vehicles']);
  await pickOption(driver, 'employee-select-input', 'Carla', 'Carla Dias (');
  await pickOption(driver, 'vehicle-select-input', 'A-101', 'Dados do veículo');
  const uploaded = (await control('/uploads')).length;

  // The notifications close after 4 s; the panel's fields are then in view, none covered.
  await waitFor(async () => (await toasts(driver)).length === 0, 15000, 'the notifications to close');
  await driver.executeScript('document.querySelector("#vehicle-kilometers").scrollIntoView({ block: "center" })');
  const panel = await shot(driver, 'vehicle-panel');
  const panelRect = await driver.executeScript(
    'const r = document.querySelector("#vehicle-tax-id").closest(".grid").parentElement.getBoundingClientRect(); return { x: r.x, y: r.y, width: r.width, height: r.height };');
  assert.equal(colours(panel, { ...panelRect, x: panelRect.x + 2, width: 6, y: panelRect.y + 20, height: 40 })[0].hex, '#F0F2FA');
  for (const id of ['vehicle-tax-id', 'vehicle-kilometers', 'vehicle-specifications']) {
    const field = await rectOf(driver, `#${id}`);
    assert.equal(colours(panel, { ...field, x: field.x + 2, width: 8, y: field.y + 3, height: field.height - 6 })[0].hex, '#FFFFFF', id);
  }
  const readOnly = await rectOf(driver, '#vehicle-prefix');
  assert.equal(colours(panel, { ...readOnly, x: readOnly.x + 2, width: 8, y: readOnly.y + 3, height: readOnly.height - 6 })[0].hex, '#E9EAF2');

  const km = await driver.findElement(By.css('#vehicle-kilometers'));
  const submit = await driver.findElement(By.xpath('//button[normalize-space()="Gerar documento e enviar para assinatura"]'));
  const retype = async (text) => {
    await km.sendKeys('\uE009a'); // ctrl+A: the new text replaces the old
    await km.sendKeys(text);
  };
  await retype('12a');
  assert.equal(await km.getAttribute('value'), 'NaN');
  const before = (await control('/requests')).length;
  await submit.click();
  await sleep(1500);
  assert.equal(await driver.executeScript('return document.querySelector("#vehicle-kilometers").validationMessage'),
    'Informe a quilometragem em números.');
  assert.deepEqual((await control('/requests')).slice(before), []);
  assert.equal((await control('/uploads')).length, uploaded);

  await retype('154231');
  assert.equal(await km.getAttribute('value'), '154231');
  await submit.click();
  const upload = await nextUpload(driver, uploaded + 1, 'Erro ao gerar arquivo:');
  assert.match(upload.filename, /^Termo de Responsabilidade - Veículo A-101 - Emitido em \d{4} \d{2} \d{2}\.pdf$/);
  assert.equal(pdfPages(upload.savedAs), 1);
  const text = execFileSync('pdftotext', [upload.savedAs, '-'], { encoding: 'utf8' });
  for (const expected of ['Carla Dias', 'ABC1D23', '154231', 'Página 1 de 1']) assert.ok(text.includes(expected), `${expected} missing:\n${text}`);
  assert.match(text, /CPF\s+345\.678\.901-22/);
});

// The web view's web process (a child of the program).
function webProcess(pid) {
  for (const child of fs.readdirSync('/proc').filter((d) => /^[0-9]+$/.test(d))) {
    try {
      const stat = fs.readFileSync(`/proc/${child}/stat`, 'utf8').replace(/^.*\) /s, '').split(' ');
      if (Number(stat[1]) === pid && stat[0] !== 'Z' && fs.readFileSync(`/proc/${child}/cmdline`, 'utf8').includes('WebKitWebProcess'))
        return Number(child);
    } catch { /* gone meanwhile */ }
  }
  return undefined;
}

async function killWebProcess(pid) {
  const web = await waitFor(() => webProcess(pid), 20000, 'the web process');
  process.kill(web, 'SIGKILL');
  await waitFor(() => webProcess(pid) !== web, 20000, 'the web process to go');
  return web;
}

// The same home and keyring without a driver (a driver's session does not outlive the web process
// it drives): the stored sign-in takes the start page on to the documents page.
let crashing;
const organizationLoads = async () => (await control('/requests')).filter((r) => r.path.startsWith('/api/organizations') && r.status === 200).length;

test('a web process that is killed is replaced: the start page comes back, still signed in', { skip, timeout: 120000 }, async () => {
  await signedInDocs(app.driver);
  await app.close();
  const loads = await organizationLoads();
  crashing = launch({ home, env: { DBUS_SESSION_BUS_ADDRESS: bus } });
  await waitFor(async () => (await organizationLoads()) > loads, 30000, 'the documents page');
  const killed = await killWebProcess(crashing.proc.pid);
  const shown = await organizationLoads();
  await waitFor(() => { const w = webProcess(crashing.proc.pid); return w && w !== killed; }, 20000, 'a new web process');
  await waitFor(async () => (await organizationLoads()) > shown, 30000, 'the documents page again, signed in');
});

test('a web process that keeps ending makes the program show why and end with 101', { skip, timeout: 150000 }, async () => {
  const pid = crashing.proc.pid;
  // Each web process is killed once it shows the documents page, until the program gives up.
  for (let kills = 0; kills < 6 && !windowsOf(pid, 'Error').length; kills++) {
    const loads = await organizationLoads();
    await killWebProcess(pid);
    await waitFor(async () => windowsOf(pid, 'Error').length || (await organizationLoads()) > loads, 30000, 'the page or the dialog');
  }
  closeWindow(await waitForWindow(pid, 20000, 'Error'));
  const { code, stderr } = await crashing.exited;
  assert.equal(code, 101);
  assert.match(stderr, /the web view's web process ended \d+ times within a minute/);
});
