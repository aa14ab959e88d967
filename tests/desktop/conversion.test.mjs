// "convert_docx_to_pdf" called from the real page: a small DOCX goes in as a byte array, a PDF
// holding its words comes back, and the work folder is left without the two files.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { startApp, invokeInPage, waitForBridge, waitFor, waitForWindow, closeWindow } from './harness.mjs';

// A smallest DOCX: stored ZIP entries, one paragraph per text.
function crc32(buf) {
  let c = ~0;
  for (const b of buf) {
    c ^= b;
    for (let k = 0; k < 8; k++) c = (c >>> 1) ^ (0xedb88320 & -(c & 1));
  }
  return ~c >>> 0;
}

function zipStored(entries) {
  const locals = [];
  const centrals = [];
  let offset = 0;
  for (const [name, text] of entries) {
    const nameBuf = Buffer.from(name);
    const data = Buffer.from(text);
    const crc = crc32(data);
    const local = Buffer.alloc(30);
    local.writeUInt32LE(0x04034b50, 0);
    local.writeUInt16LE(20, 4);
    local.writeUInt16LE(0x21, 12);
    local.writeUInt32LE(crc, 14);
    local.writeUInt32LE(data.length, 18);
    local.writeUInt32LE(data.length, 22);
    local.writeUInt16LE(nameBuf.length, 26);
    const central = Buffer.alloc(46);
    central.writeUInt32LE(0x02014b50, 0);
    central.writeUInt16LE(20, 4);
    central.writeUInt16LE(20, 6);
    central.writeUInt16LE(0x21, 14);
    central.writeUInt32LE(crc, 16);
    central.writeUInt32LE(data.length, 20);
    central.writeUInt32LE(data.length, 24);
    central.writeUInt16LE(nameBuf.length, 28);
    central.writeUInt32LE(offset, 42);
    locals.push(local, nameBuf, data);
    centrals.push(central, nameBuf);
    offset += local.length + nameBuf.length + data.length;
  }
  const cd = Buffer.concat(centrals);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0);
  end.writeUInt16LE(entries.length, 8);
  end.writeUInt16LE(entries.length, 10);
  end.writeUInt32LE(cd.length, 12);
  end.writeUInt32LE(offset, 16);
  return Buffer.concat([...locals, cd, end]);
}

function minimalDocx(paragraphs) {
  const head = '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n';
  const body = paragraphs.map((p) => `<w:p><w:r><w:t xml:space="preserve">${p}</w:t></w:r></w:p>`).join('');
  return zipStored([
    ['[Content_Types].xml', `${head}<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">`
      + '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
      + '<Default Extension="xml" ContentType="application/xml"/>'
      + '<Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>'],
    ['_rels/.rels', `${head}<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">`
      + '<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/></Relationships>'],
    ['word/document.xml', `${head}<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>${body}</w:body></w:document>`],
  ]);
}

// Processes whose command line names the folder: the converters working in it.
function processesIn(folder) {
  const found = [];
  for (const pid of fs.readdirSync('/proc').filter((d) => /^[0-9]+$/.test(d))) {
    try {
      const cmd = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8');
      const state = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').replace(/^.*\) /s, '')[0];
      if (cmd.includes(folder) && state !== 'Z') found.push({ pid: Number(pid), cmd: cmd.replaceAll('\0', ' ') });
    } catch { /* gone meanwhile */ }
  }
  return found;
}

const warmOffices = (work) => processesIn(work).filter((p) => p.cmd.includes('soffice.bin') && p.cmd.includes('/kept-'));

// The files of the local sockets the process is bound to.
function socketFiles(pid) {
  const inodes = new Set();
  for (const fd of fs.readdirSync(`/proc/${pid}/fd`)) {
    try {
      const m = /^socket:\[(\d+)\]$/.exec(fs.readlinkSync(`/proc/${pid}/fd/${fd}`));
      if (m) inodes.add(m[1]);
    } catch { /* closed meanwhile */ }
  }
  return fs.readFileSync('/proc/net/unix', 'utf8').split('\n').slice(1)
    .map((line) => line.trim().split(/\s+/))
    .filter((f) => f.length >= 8 && inodes.has(f[6]) && f[7].startsWith('/'))
    .map((f) => f[7]);
}

let app;
before(async () => {
  app = await startApp();
  await waitForBridge(app);
});
after(async () => {
  await app?.close();
});

test('a DOCX sent as a byte array comes back as its PDF', { timeout: 170000 }, async () => {
  await app.driver.manage().setTimeouts({ script: 150000 });
  const docx = minimalDocx(['Termo de Responsabilidade', 'Recebimento de Ferramentas e Equipamentos']);
  const got = await invokeInPage(app.driver, 'convert_docx_to_pdf', { docxBytes: Array.from(docx) });
  assert.equal(got.ok, true, JSON.stringify(got.error));
  assert.ok(Array.isArray(got.value), 'the PDF is a JSON array of numbers');
  const pdf = Buffer.from(got.value);
  assert.equal(pdf.subarray(0, 5).toString('latin1'), '%PDF-');

  const file = path.join(app.home, 'out.pdf');
  fs.writeFileSync(file, pdf);
  const text = execFileSync('pdftotext', ['-q', file, '-'], { encoding: 'utf8' });
  assert.match(text, /Termo de Responsabilidade/);
  assert.match(text, /Recebimento de Ferramentas e Equipamentos/);

  // The work folder lies in the user's private runtime folder and keeps neither work file.
  const work = path.join(app.home, 'run', 'zivuvov_idor');
  assert.equal(fs.statSync(work).mode & 0o777, 0o700);
  assert.equal(fs.existsSync(path.join(work, 'document.docx')), false);
  assert.equal(fs.existsSync(path.join(work, 'document.pdf')), false);
});

test('later conversions go through the office kept running', { timeout: 120000 }, async () => {
  const work = path.join(app.home, 'run', 'zivuvov_idor');
  const [office] = warmOffices(work);
  assert.ok(office, 'an office stays running after the first conversion');
  const docx = minimalDocx(['Segundo documento']);
  const got = await invokeInPage(app.driver, 'convert_docx_to_pdf', { docxBytes: Array.from(docx) });
  assert.equal(got.ok, true, JSON.stringify(got.error));
  assert.deepEqual(warmOffices(work).map((p) => p.pid), [office.pid]);
});

test('bytes that are no DOCX are refused before any converter runs', async () => {
  const got = await invokeInPage(app.driver, 'convert_docx_to_pdf', { docxBytes: Array.from(Buffer.from('not a document')) });
  assert.deepEqual(got, { ok: false, error: 'Falha na conversão: o documento recebido não é um DOCX (não é um arquivo ZIP).' });
});

test('a bad byte array is refused with the argument text', async () => {
  const got = await invokeInPage(app.driver, 'convert_docx_to_pdf', { docxBytes: [1, 256] });
  assert.equal(got.ok, false);
  assert.match(got.error, /^invalid args `docxBytes` for command `convert_docx_to_pdf`: /);
});

test('closing the window leaves none of the office\'s socket files behind', { timeout: 170000 }, async () => {
  const other = await startApp();
  try {
    await waitForBridge(other);
    await other.driver.manage().setTimeouts({ script: 150000 });
    const got = await invokeInPage(other.driver, 'convert_docx_to_pdf', { docxBytes: Array.from(minimalDocx(['Fechar depois'])) });
    assert.equal(got.ok, true, JSON.stringify(got.error));
    const work = path.join(other.home, 'run', 'zivuvov_idor');
    const [office] = warmOffices(work);
    assert.ok(office, 'an office stays running after the conversion');
    // Its pipe and its single-instance socket, both in /tmp; the profile's path has a random part.
    const files = socketFiles(office.pid);
    assert.ok(files.length >= 2, `the office's sockets: ${files}`);
    assert.match(office.cmd, /zivuvov_idor\/office-[0-9a-f]{32}\/kept-0/);
    closeWindow(await waitForWindow(other.proc.pid));
    const { code } = await other.exited;
    assert.equal(code, 0);
    await waitFor(() => processesIn(work).length === 0, 10000, 'the office to end');
    assert.deepEqual(files.filter((f) => fs.existsSync(f)), []);
  } finally {
    await other.close();
  }
});

test('no converter outlives the program, even when it is killed', { timeout: 60000 }, async () => {
  const work = path.join(app.home, 'run', 'zivuvov_idor');
  assert.ok(processesIn(work).length > 0, 'the office is running');
  app.proc.kill('SIGKILL');
  await app.exited;
  await waitFor(() => processesIn(work).length === 0, 10000, 'the converters to end');
});
