// The administrator page in Chromium against the real server: the tabs and
// the cluster summary, the user list with its counts, a user's live sync
// progress and folder tree during the sync of a 2,000-message mailbox, and
// a mailbox export from "Building…" to its download link.
import assert from 'node:assert/strict';
import { chownSync, mkdirSync, readdirSync, statSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe } from 'node:test';
import { fixture, test, users } from './harness.mjs';

const fx = fixture();
const big = {
  email: process.env.MQ_TEST_IMAP_SYNCBIG_USER,
  password: process.env.MQ_TEST_IMAP_SYNCBIG_PASS,
};
const SHOTS = process.env.MQ_SCREENSHOT_DIR || '';

async function until(what, fn, timeout = 60000) {
  const end = Date.now() + timeout;
  for (;;) {
    if (await fn()) return;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 50));
  }
}

async function shot(page, name) {
  if (SHOTS) await page.screenshot({ path: path.join(SHOTS, name + '.png'), fullPage: true });
}

// 2,000 small messages straight into the big account's Maildir (INBOX) and a
// few in two nested folders, owned like the rest of the mail store.
function fillBigMailbox() {
  const store = process.env.MQ_TEST_IMAP_MAILDIR;
  const owner = statSync(store);
  const base = path.join(store, big.email.split('@')[0], 'Maildir');
  const folders = [['', 2000], ['.Projects', 3], ['.Projects.Alpha', 2]];
  const made = [];
  for (const [folder, n] of folders) {
    const dir = path.join(base, folder);
    for (const sub of ['cur', 'new', 'tmp']) {
      mkdirSync(path.join(dir, sub), { recursive: true });
      made.push(path.join(dir, sub));
    }
    if (folder) writeFileSync(path.join(dir, 'maildirfolder'), '');
    made.push(dir);
    if (readdirSync(path.join(dir, 'cur')).length + readdirSync(path.join(dir, 'new')).length >= n) continue;
    for (let i = 0; i < n; i += 1) {
      const name = path.join(dir, 'new', `${1700000000 + i}.M${i}P1.admin-test${folder}`);
      writeFileSync(name, `From: sender${i}@example.test\r\nTo: ${big.email}\r\nSubject: bulk ${i}\r\n` +
        `Date: Mon, 2 Mar 2026 10:00:00 +0000\r\nMessage-ID: <bulk-${folder}-${i}@example.test>\r\n\r\nbody ${i}\r\n`);
      made.push(name);
    }
  }
  made.push(base, path.dirname(base));
  for (const p of made) chownSync(p, owner.uid, owner.gid);
}

before(async () => {
  fillBigMailbox();
  await fx.setUp();
});
after(fx.tearDown);

describe('administrator page', () => {
  test('cluster summary by default, users with counts from #users', async (t) => {
    const { page, origin, syncsSettled } = await fx.page(t);
    await syncsSettled();
    await page.goto(origin + '/settings/admin');
    await until('cluster summary', async () => (await page.textContent('#cluster-summary')).length > 0);
    assert.match(await page.textContent('#cluster-summary'), /Single-process deployment/);
    assert.equal(await page.isVisible('#sec-users'), false);
    await shot(page, 'admin-cluster');

    await page.goto(origin + '/settings/admin#users');
    assert.equal(await page.isVisible('#sec-users'), true);
    assert.equal(await page.isVisible('#sec-cluster'), false);
    const me = users()[0].email;
    const row = page.locator(`#admin-users tr[data-email="${me}"]`);
    await until('counts', async () => /^\d+$/.test((await row.locator('.msg-count').textContent()).trim()));
    // The own row is selected on load.
    assert.equal(await page.textContent('#detail-email'), me);
    await page.click('.admin-tab[data-section="cluster"]');
    assert.equal(new URL(page.url()).hash, '#cluster');
  });

  test('a user during a big sync: Syncing with counts, INBOX first; then an export', async (t) => {
    const { page, origin } = await fx.page(t);
    // The big account signs in: its first sync starts in the background.
    const res = await fetch(origin + '/api/auth/login', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(big),
    });
    assert.equal(res.status, 200);
    await page.goto(origin + '/settings/admin#users');
    await page.click(`#admin-users tr[data-email="${big.email}"]`);
    await until('Syncing', async () => (await page.textContent('#detail-progress')).includes('Syncing'), 180000);
    const during = await page.textContent('#detail-progress');
    assert.match(during, /\d+ \/ \d+ messages \(\d+%\)/);
    await until('a live tree', async () => (await page.locator('#detail-tree > li').count()) > 0);
    await shot(page, 'admin-syncing');
    await until('Complete', async () => (await page.textContent('#detail-progress')).includes('Complete'), 240000);
    const top = await page.locator('#detail-tree > li').evaluateAll((lis) => lis.map((li) => li.dataset.mailbox));
    assert.equal(top[0], 'INBOX');
    // Folders with children come next.
    assert.equal(top[1], 'Projects');
    assert.match(await page.textContent('#detail-tree > li[data-mailbox="INBOX"] > .folder-count'), /^2000$/);
    assert.match(await page.textContent('#detail-tree > li[data-mailbox="Projects"] > .folder-count'), /^5$/);
    await shot(page, 'admin-synced');

    // Every text the exports list shows, recorded as it changes.
    await page.evaluate(() => {
      window.__seen = [];
      const list = document.getElementById('detail-exports');
      new MutationObserver(() => window.__seen.push(list.textContent)).observe(list, { childList: true, subtree: true });
    });
    await page.click('#btn-export');
    const link = page.locator('#detail-exports a.export-link');
    await until('the download link', async () => (await link.count()) > 0, 120000);
    const seen = await page.evaluate(() => window.__seen);
    assert.ok(seen.some((s) => s.includes('Building\u2026')), 'Building… shown: ' + JSON.stringify(seen));
    assert.match(await link.first().textContent(), /^\d+(\.\d)? (B|KB|MB)$/);
    assert.match(await link.first().getAttribute('href'), /^\/api\/admin\/export-download\?backupId=\d+$/);
    await shot(page, 'admin-export');
  });
});
