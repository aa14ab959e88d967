// The real program against a local update feed: a newer signed release makes it start the
// installer and exit 0 on its own; a release signed with another key leaves it running.
import { before, after, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { binary, launch, repoRoot, startApp, waitFor, waitForWindow, closeWindow } from './harness.mjs';
import { startFeed } from '../fixtures/updater/feed-server.mjs';

const FIXTURES = path.join(repoRoot, 'tests', 'fixtures', 'updater');
const MATERIALS = path.join(FIXTURES, 'desktop');
const FEED_PATH = '/varlune/qmtr-releases/raw/branch/main/latest.json';

// The program's updater settings, from its build folder's cache.
function buildSettings() {
  const cache = path.join(path.dirname(binary), 'CMakeCache.txt');
  if (!fs.existsSync(cache)) return {};
  const text = fs.readFileSync(cache, 'utf8');
  const get = (name) => (new RegExp(`^${name}:[A-Z]+=(.*)$`, 'm').exec(text) ?? [])[1];
  return { host: get('PELMORA_UPDATE_HOST'), pubkey: get('PELMORA_UPDATER_PUBKEY'), root: get('PELMORA_TEST_ROOT_CERT') };
}
const settings = buildSettings();
const ourPubkey = fs.readFileSync(path.join(MATERIALS, 'update-test.pub')).toString('base64');
const port = Number((/^127\.0\.0\.1:(\d+)$/.exec(settings.host ?? '') ?? [])[1]);
const skip =
  port && settings.pubkey === ourPubkey && settings.root === path.join(MATERIALS, 'test-root.pem')
    ? false
    : `${binary} is not built for the local update feed (make build-automation sets PELMORA_UPDATE_HOST, ` +
      'PELMORA_UPDATER_PUBKEY and PELMORA_TEST_ROOT_CERT)';

let work;
let feed;
let otherKey;
const sh = (cmd, args) => execFileSync(cmd, args, { stdio: ['ignore', 'ignore', 'pipe'] });

before(async () => {
  if (skip) return;
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'pelmora-updater-desktop-'));
  // The feed's certificate, under the test root compiled into the test build.
  const ext = path.join(work, 'leaf.ext');
  fs.writeFileSync(ext, 'subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n');
  sh('openssl', ['req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-subj', '/CN=Pelmora test feed',
    '-keyout', path.join(work, 'leaf.key'), '-out', path.join(work, 'leaf.csr')]);
  sh('openssl', ['x509', '-req', '-days', '2', '-in', path.join(work, 'leaf.csr'), '-CA', path.join(MATERIALS, 'test-root.pem'),
    '-CAkey', path.join(MATERIALS, 'test-root.key'), '-CAcreateserial', '-CAserial', path.join(work, 'root.srl'),
    '-extfile', ext, '-out', path.join(work, 'leaf.pem')]);
  otherKey = path.join(work, 'other.key');
  sh('minisign', ['-G', '-W', '-f', '-p', path.join(work, 'other.pub'), '-s', otherKey]);
  try {
    feed = await startFeed({
      port,
      cert: fs.readFileSync(path.join(work, 'leaf.pem')),
      key: fs.readFileSync(path.join(work, 'leaf.key')),
      feedPath: FEED_PATH,
    });
  } catch (e) {
    throw new Error(`the update feed cannot listen on 127.0.0.1:${port}: ${e.message}`);
  }
});

after(async () => {
  await feed?.close();
  if (work) fs.rmSync(work, { recursive: true, force: true });
});

// Offers version 0.4.0 with the stand-in installer signed by the given secret key.
function offer(secretKey) {
  const installer = fs.readFileSync(path.join(FIXTURES, 'installer.sh'));
  const file = path.join(work, 'pelmora-setup.sh');
  fs.writeFileSync(file, installer);
  sh('minisign', ['-S', '-s', secretKey, '-m', file, '-x', `${file}.minisig`, '-t', 'desktop test']);
  const signature = fs.readFileSync(`${file}.minisig`).toString('base64');
  feed.requests.length = 0;
  feed.set({
    record: {
      version: '0.4.0',
      notes: 'desktop test',
      pub_date: '2026-12-01T10:00:00Z',
      platforms: { 'linux-x86_64': { url: feed.url('/dl/pelmora-setup.sh'), signature } },
    },
    files: { 'pelmora-setup.sh': installer },
  });
}

function privateTemp() {
  const dir = path.join(work, `tmp-${Date.now()}`);
  fs.mkdirSync(dir, { mode: 0o700 });
  return dir;
}

test('a newer signed release: the program starts the installer with "--update" and its arguments, then exits 0', { skip }, async () => {
  offer(path.join(MATERIALS, 'update-test.key'));
  const marker = path.join(work, 'installer-ran');
  const tmp = privateTemp();
  const app = launch({ args: ['--from-test', 'two words'], env: { UPDATER_TEST_MARKER: marker, TMPDIR: tmp } });
  let timer;
  const end = await Promise.race([
    app.exited,
    new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`the program did not end: ${app.stderr()}`)), 60000);
    }),
  ]).catch((e) => {
    app.proc.kill('SIGTERM');
    throw e;
  }).finally(() => clearTimeout(timer));
  assert.equal(end.code, 0, end.stderr);
  assert.deepEqual(feed.requests.map((r) => r.path), [FEED_PATH, '/dl/pelmora-setup.sh']);
  assert.equal(feed.requests[0].accept, 'application/json');

  await waitFor(() => fs.existsSync(marker), 10000, 'the installer to run');
  // It ran in a fresh private folder of the temporary folder, which holds it.
  const [ranIn, ...args] = fs.readFileSync(marker, 'utf8').trimEnd().split('\n');
  assert.deepEqual(args, ['--update', '--from-test', 'two words']);
  assert.ok(fs.existsSync(path.join(ranIn, 'pelmora-setup.sh')));
  assert.equal(path.dirname(ranIn), tmp);
  assert.equal(fs.statSync(ranIn).mode & 0o777, 0o700);
});

test('a release signed with another key leaves the program running', { skip }, async () => {
  offer(otherKey);
  const marker = path.join(work, 'installer-must-not-run');
  const tmp = privateTemp();
  const app = await startApp({ env: { UPDATER_TEST_MARKER: marker, TMPDIR: tmp } });
  try {
    await waitFor(async () => app.driver.executeScript('return !!document.querySelector("#email")'), 20000, 'the sign-in page');
    await waitFor(() => feed.requests.some((r) => r.path === '/dl/pelmora-setup.sh'), 20000, 'the download');
    await new Promise((r) => setTimeout(r, 2000));
    assert.equal(app.isDead(), false, app.stderr());
    assert.equal(fs.existsSync(marker), false);
    assert.deepEqual(fs.readdirSync(tmp), []);
    assert.equal(await app.driver.executeScript('return !!document.querySelector("#email")'), true);

    const id = await waitForWindow(app.proc.pid);
    closeWindow(id);
    const end = await app.exited;
    assert.equal(end.code, 0, end.stderr);
  } finally {
    await app.close();
  }
});
