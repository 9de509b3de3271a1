// The first-run chooser's page in Chromium against its handler served on
// loopback (no server, no sign-in: the chooser runs before either exists).
// The choose endpoint answers for real; a held or replaced answer stands in
// where a test needs one the handler cannot give on demand.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { after, before, describe } from 'node:test';
import { launchBrowser, pauseClock, test, watchPage } from './harness.mjs';

const shots = process.env.MQ_SCREENSHOT_DIR || path.join(process.cwd(), '..', '..', 'build', 'screenshots');
const INSECURE = 'Insecure URL: hosted instances must use https:// (http:// is only allowed for localhost). ' +
  'Remove http:// from the address or use the https:// version.';

let child;
let dir;
let origin;
let browser;
const chosen = [];

before(async () => {
  const bin = process.env.MQ_FIRSTRUN_BIN;
  if (!bin) throw new Error('MQ_FIRSTRUN_BIN is not set (the chooser handler program of tests/suite)');
  dir = mkdtempSync(path.join(tmpdir(), 'mq-firstrun-'));
  const env = { PATH: process.env.PATH, TZ: 'UTC', ZQ_SUITE_DIR: path.join(dir, 'suite') };
  for (const keep of ['ASAN_OPTIONS', 'UBSAN_OPTIONS', 'LSAN_OPTIONS', 'MQ_TEST_CA_FILE']) {
    if (process.env[keep]) env[keep] = process.env[keep];
  }
  child = spawn(bin, [], { cwd: dir, env, stdio: ['ignore', 'pipe', 'inherit'] });
  const lines = readline.createInterface({ input: child.stdout });
  origin = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('chooser handler did not start')), 60000);
    lines.on('line', (line) => {
      const m = /^listening on (http:\/\/127\.0\.0\.1:\d+)$/.exec(line);
      if (m) { clearTimeout(timer); resolve(m[1]); }
      if (line.startsWith('chosen ')) chosen.push(line);
    });
    child.on('exit', (code) => { clearTimeout(timer); reject(new Error(`chooser handler exited (${code})`)); });
  });
  child.removeAllListeners('exit');
  browser = await launchBrowser();
  mkdirSync(shots, { recursive: true });
});

after(async () => {
  if (browser) await browser.close();
  if (child) {
    const exited = new Promise((resolve) => child.on('exit', resolve));
    child.kill('SIGTERM');
    await exited;
  }
  if (dir) rmSync(dir, { recursive: true, force: true });
});

async function open({ clock = false } = {}) {
  const context = await browser.newContext({ viewport: { width: 560, height: 640 } });
  const page = await context.newPage();
  const watch = watchPage(page);
  if (clock) await page.clock.install();
  await page.goto(origin + '/');
  return { context, page, watch };
}

const suiteFile = () => path.join(dir, 'suite', 'suite.json');

describe('first-run chooser page', () => {
  test('the hosted choice is selected at first, with its address field', async () => {
    const { context, page, watch } = await open();
    assert.equal(await page.locator('h1').textContent(), 'Welcome to MailQuill Suite');
    assert.equal(await page.locator('input[value="hosted"]').isChecked(), true);
    assert.equal(await page.locator('input[value="local"]').isChecked(), false);
    assert.match(await page.locator('#card-hosted').getAttribute('class'), /\bselected\b/);
    const field = page.locator('#instance-url');
    assert.equal(await field.getAttribute('type'), 'url');
    assert.equal(await field.getAttribute('placeholder'), 'mail.example.com');
    assert.match(await page.locator('#card-hosted').textContent(), /The address you open in a browser\./);
    assert.match(await page.locator('#card-local').textContent(),
      /This computer only\s+Mail through your own IMAP account\. Chat and shared features need a server\./);
    assert.equal(await page.locator('#continue').textContent(), 'Continue');
    await page.screenshot({ path: path.join(shots, 'first-run.png') });
    // Choosing the other card moves the selection.
    await page.locator('#card-local').click();
    assert.match(await page.locator('#card-local').getAttribute('class'), /\bselected\b/);
    assert.doesNotMatch(await page.locator('#card-hosted').getAttribute('class'), /\bselected\b/);
    // Typing an address chooses the hosted card again.
    await page.locator('#instance-url').click();
    assert.equal(await page.locator('input[value="hosted"]').isChecked(), true);
    assert.match(await page.locator('#card-hosted').getAttribute('class'), /\bselected\b/);
    assert.deepEqual(watch.problems, []);
    await context.close();
  });

  test('Continue disables and spins while sending; a refusal shows and enables it again', async () => {
    const { context, page, watch } = await open();
    watch.expectFailure(/\/api\/suite\/choose status 400$/);
    watch.expectFailure(/status of 400/);
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    let sent;
    await page.route('**/api/suite/choose', async (route) => {
      sent = route.request();
      await held;
      await route.continue();
    });
    await page.locator('#instance-url').fill('  http://example.com  ');
    const answered = page.waitForResponse('**/api/suite/choose');
    await page.locator('#continue').click();
    const button = page.locator('#continue');
    await page.waitForFunction(() => document.getElementById('continue').disabled);
    assert.match(await button.getAttribute('class'), /\bbusy\b/);
    assert.equal(await page.locator('#continue .spinner').isVisible(), true);
    await page.screenshot({ path: path.join(shots, 'first-run-sending.png') });
    assert.equal(sent.method(), 'POST');
    assert.equal(sent.headers()['content-type'], 'application/json');
    assert.deepEqual(JSON.parse(sent.postData()), { mode: 'hosted', instance_url: 'http://example.com' });
    release();
    assert.equal((await answered).status(), 400);
    await page.waitForFunction(() => !document.getElementById('error').hidden);
    assert.equal(await page.locator('#error').textContent(), INSECURE);
    assert.equal(await button.isDisabled(), false);
    assert.doesNotMatch(await button.getAttribute('class'), /\bbusy\b/);
    assert.equal(await page.locator('#continue .spinner').isVisible(), false);
    assert.equal(existsSync(suiteFile()), false);
    assert.deepEqual(watch.problems, []);
    await context.close();
  });

  test('an error text holding markup shows as text', async () => {
    const { context, page, watch } = await open();
    watch.expectFailure(/\/api\/suite\/choose status 400$/);
    watch.expectFailure(/status of 400/);
    // A refused loopback port: the probe's failure names the address.
    await page.locator('#instance-url').fill('127.0.0.1:1/<b id="injected">bold</b>');
    const answered = page.waitForResponse('**/api/suite/choose');
    await page.locator('#continue').click();
    assert.equal((await answered).status(), 400);
    await page.waitForFunction(() => !document.getElementById('error').hidden, null, { timeout: 30000 });
    const text = await page.locator('#error').textContent();
    assert.ok(text.startsWith('cannot reach https://127.0.0.1:1/<b id="injected">bold</b>: '), text);
    assert.equal(await page.locator('#injected').count(), 0);
    assert.equal(existsSync(suiteFile()), false);
    assert.deepEqual(watch.problems, []);
    await context.close();
  });

  test('an answer that is not JSON and a failed request show their errors', async () => {
    const { context, page, watch } = await open();
    await page.locator('#card-local').click();
    await page.route('**/api/suite/choose', (route) => route.fulfill({ status: 200, body: 'Saved!' }));
    await page.locator('#continue').click();
    await page.waitForFunction(() => document.getElementById('error').textContent === 'Bad response');
    assert.equal(await page.locator('#continue').isDisabled(), false);

    await page.unroute('**/api/suite/choose');
    watch.expectFailure(/request failed: POST \S+\/api\/suite\/choose net::ERR_FAILED/);
    watch.expectFailure(/Failed to load resource: net::ERR_FAILED/);
    await page.route('**/api/suite/choose', (route) => route.abort('failed'));
    await page.locator('#continue').click();
    await page.waitForFunction(() => document.getElementById('error').textContent === 'Failed to fetch');
    assert.equal(await page.locator('#continue').isDisabled(), false);
    assert.equal(await page.locator('#done').isHidden(), true);
    assert.equal(existsSync(suiteFile()), false);
    assert.deepEqual(watch.problems, []);
    await context.close();
  });

  test('choosing local saves, confirms and reloads after 900 ms', async () => {
    const { context, page, watch } = await open({ clock: true });
    await page.evaluate(() => { window.beforeReload = true; });
    await pauseClock(page);
    await page.locator('#card-local').click();
    const answered = page.waitForResponse('**/api/suite/choose');
    await page.locator('#continue').click();
    const res = await answered;
    assert.equal(res.status(), 200);
    assert.equal(await res.text(), '{"success":true,"restart":"local"}');
    await page.waitForFunction(() => !document.getElementById('done').hidden);
    assert.equal(await page.locator('#done').textContent(), 'Saved. Restarting\u2026');
    await page.screenshot({ path: path.join(shots, 'first-run-saved.png') });
    assert.equal(readFileSync(suiteFile(), 'utf8'),
      '{\n  "connection": {\n    "mode": "local",\n    "instance_url": ""\n  }\n}\n');
    assert.deepEqual(chosen, ['chosen local ']);

    await page.clock.runFor(899);
    assert.equal(await page.evaluate(() => window.beforeReload === true), true);
    const reloaded = page.waitForEvent('load');
    await page.clock.runFor(1);
    await reloaded;
    assert.equal(await page.evaluate(() => window.beforeReload === undefined), true);
    rmSync(suiteFile());
    assert.deepEqual(watch.problems, []);
    await context.close();
  });
});
