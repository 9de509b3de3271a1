// The administrator page's Seed Account and Database sections in Chromium
// against the real server: an export uploaded and seeded into another
// account (then seeded again from the export list, skipping everything),
// connection tests against the test MariaDB, and the switch of the running
// server from its SQLite file onto a new MariaDB database with its progress
// and done texts. The administrator is the sync tests' Dovecot account.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import path from 'node:path';
import { after, before } from 'node:test';
import { deliver, emptyInbox, fixture, test, users } from './harness.mjs';

const fx = fixture();
const admin = { email: process.env.MQ_TEST_IMAP_SYNC_USER, password: process.env.MQ_TEST_IMAP_SYNC_PASS };
const run = `${process.pid}-${Date.now()}`;
const dbName = `mq_test_br${process.pid}${Date.now() % 100000}`;
const mysql = {
  host: process.env.MQ_TEST_MYSQL_HOST,
  port: process.env.MQ_TEST_MYSQL_PORT,
  user: process.env.MQ_TEST_MYSQL_USER,
  pass: process.env.MQ_TEST_MYSQL_PASS,
};
const SHOTS = process.env.MQ_SCREENSHOT_DIR || '';
const MESSAGES = 3;

async function shot(page, name) {
  if (SHOTS) await page.screenshot({ path: path.join(SHOTS, name + '.png'), fullPage: true });
}

async function until(what, fn, timeout = 60000) {
  const end = Date.now() + timeout;
  for (;;) {
    if (await fn()) return;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 100));
  }
}

before(async () => {
  await emptyInbox(admin);
  await deliver(admin.email, Array.from({ length: MESSAGES }, (_, i) =>
    `From: sender@example.org\nTo: ${admin.email}\nSubject: seed source ${i}\nMessage-ID: <seed-${run}-${i}@example.test>\n` +
    `Date: Mon, 2 Mar 2026 10:0${i}:00 +0000\n\nbody ${i}\n`));
  await fx.setUp();
});
after(async () => {
  await fx.tearDown();
  spawnSync('mariadb', ['-h', mysql.host, '-P', mysql.port, '-u', mysql.user, `-p${mysql.pass}`,
    '-e', `DROP DATABASE IF EXISTS \`${dbName}\``]);
});

test('seeding an account from an uploaded export and from the export list', async (t) => {
  const { page, origin, syncsSettled } = await fx.page(t, { account: admin });  // the first sign-in: administrator
  await syncsSettled();
  const target = users()[1];
  await fx.page(t, { who: 1 });  // the target signs in once

  // An export of the administrator's own mailbox: the file to upload.
  const { file, count } = await page.evaluate(async (email) => {
    await fetch('/api/admin/export-mailbox?email=' + encodeURIComponent(email), { method: 'POST' });
    for (;;) {
      const s = await (await fetch('/api/admin/export-status?email=' + encodeURIComponent(email))).json();
      const x = (s.exports || [])[0];
      if (x && x.status === 'completed') return { file: x.file_path, count: x.message_count };
      if (x && x.status === 'failed') throw new Error(x.error);
      await new Promise((r) => setTimeout(r, 200));
    }
  }, admin.email);

  await page.goto(origin + '/settings/admin#seed');
  await page.waitForSelector('#sec-seed', { state: 'visible' });
  await page.check('#seed-src-file');
  await page.setInputFiles('#seed-file', path.resolve(fx.server.dir, file));
  await page.fill('#seed-target', `  ${target.email.toUpperCase()} `);
  await page.click('#seed-start');
  await page.waitForFunction(() => /^(Done|Seed failed)/.test(document.getElementById('seed-status').textContent),
    null, { timeout: 60000 });
  const first = await page.textContent('#seed-status');
  // The account may hold mail of other tests in other folders: the export
  // says how many messages it carries.
  assert.ok(count >= MESSAGES);
  assert.match(first, new RegExp(`^Done: ${count} messages inserted, 0 skipped, \\d+ labels\\.$`));
  await shot(page, 'admin-seed-done');

  // The same mail again, from the export list: nothing new.
  const option = await page.locator('#seed-export option').nth(1);
  assert.match(await option.textContent(), new RegExp(`^${admin.email} — .+ — ${count} messages$`));
  await page.check('#seed-src-export');
  await page.selectOption('#seed-export', await option.getAttribute('value'));
  await page.click('#seed-start');
  await page.waitForFunction(() => /^Done: 0 /.test(document.getElementById('seed-status').textContent),
    null, { timeout: 60000 });
  assert.match(await page.textContent('#seed-status'),
    new RegExp(`^Done: 0 messages inserted, ${count} skipped, \\d+ labels\\.$`));
  await shot(page, 'admin-seed-again');
});

test('testing a database and switching the running server onto it', async (t) => {
  const { page, origin } = await fx.page(t, { account: admin });
  await page.goto(origin + '/settings/admin#database');
  await page.waitForSelector('#sec-database', { state: 'visible' });
  await until('the current database', async () => (await page.textContent('#db-current')) !== '');
  assert.equal(await page.textContent('#db-current'), `sqlite:0/${path.join(fx.server.dir, 'mailquill.db')}`);

  await page.fill('#db-host', ` ${mysql.host} `);
  await page.fill('#db-port', mysql.port);
  await page.fill('#db-name', dbName);
  await page.fill('#db-user', mysql.user);
  await page.fill('#db-pass', 'not-the-password');
  await page.click('#db-test');
  await page.waitForFunction(() => /^Error 1045/.test(document.getElementById('db-message').textContent), null,
    { timeout: 30000 });
  await shot(page, 'admin-db-test-refused');
  await page.fill('#db-pass', mysql.pass);
  await page.click('#db-test');
  // The page's test never creates the database.
  await page.waitForFunction(() => /^Error 1049/.test(document.getElementById('db-message').textContent), null,
    { timeout: 30000 });

  // Every text the progress line shows, in order.
  await page.evaluate(() => {
    window.__dbTexts = [];
    const node = document.getElementById('db-progress');
    new MutationObserver(() => window.__dbTexts.push(node.textContent))
      .observe(node, { childList: true, characterData: true, subtree: true });
  });
  await page.click('#db-switch');
  await page.waitForSelector('#db-switch-dialog', { state: 'visible' });
  assert.equal(await page.isChecked('#db-transfer'), true);
  await shot(page, 'admin-db-dialog');
  await page.click('#db-switch-confirm');
  await page.waitForFunction(() => /^Switching… \d+%/.test(document.getElementById('db-progress').textContent), null,
    { timeout: 60000 });
  await shot(page, 'admin-db-running');
  await page.waitForFunction(() => /^(Switched|Switch failed)/.test(document.getElementById('db-progress').textContent),
    null, { timeout: 120000 });
  const done = await page.textContent('#db-progress');
  assert.match(done, new RegExp(`^Switched to ${mysql.host}/${dbName}\\. Copied \\d+ rows in \\d+s\\. ` +
    'Reload any other open tabs\\.$'));
  const texts = await page.evaluate(() => window.__dbTexts);
  assert.ok(texts.some((x) => /^Switching… \d+%/.test(x)), texts.join('\n'));
  await until('the new current database',
    async () => (await page.textContent('#db-current')) === `${mysql.host}:${mysql.port}/${dbName}`);
  await shot(page, 'admin-db-done');

  // The running server reads the mailbox from MariaDB now.
  const check = await page.evaluate(() => fetch('/api/auth/check').then((r) => r.json()));
  assert.equal(check.email, admin.email);
});
