// The list and message scripts in Chromium against the real server and its
// IMAP job worker: 120 messages delivered into a Dovecot INBOX and synced
// through the sign-in. Selection and select-all, bulk actions as seen in the
// database and on Dovecot, swipes from synthesised touch pointer events, the
// sidebar's context menus, saved searches, Shift+A, Not Spam failures, the
// message view's actions, and markup in label names, colours, headers, error
// answers and spam reasons staying text. The tests share one mailbox and run
// in order. Screenshots go to the build's test output.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { after, before } from 'node:test';
import { deliver, fixture, imapCommands, test } from './harness.mjs';

function need(name) {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set: start scripts/test-services.sh and source .cache/test-services.env`);
  return v;
}

const swiper = () => ({ email: need('MQ_TEST_IMAP_SWIPE_USER'), password: need('MQ_TEST_IMAP_SWIPE_PASS') });
const shots = process.env.MQ_SCREENSHOT_DIR || path.join(process.cwd(), '..', '..', 'build', 'screenshots');
const TOTAL = 120;
const MARKUP = '<img src=x onerror="window.__pwned=1">';
const subject = (i) => `Item ${String(i).padStart(3, '0')} ${i % 2 ? 'odd' : 'even'}`;

function message(i) {
  const date = new Date(Date.UTC(2026, 0, 1, 8, 0, 0) + i * 60000).toUTCString().replace('GMT', '+0000');
  return `From: Sender ${i} <sender${i}@example.org>
To: ${swiper().email}
Subject: ${subject(i)}
Date: ${date}
Message-ID: <swipe-${i}@example.org>
X-Bar: ${MARKUP}
MIME-Version: 1.0
Content-Type: text/plain; charset=utf-8

Body of item ${i}. ${'Some ordinary words so the body is not suspect. '.repeat(4)}
`;
}

// Empties every folder of the account on Dovecot (earlier runs on the same
// test services leave mail in Archive and Trash).
async function emptyAccount(account) {
  const [listed] = await imapCommands(account, ['LIST "" "*"']);
  for (const line of listed) {
    const m = /^\* LIST \([^)]*\) "[^"]*" "?([^"]*)"?$/.exec(line);
    if (!m || /\\Noselect/i.test(line)) continue;
    const box = `"${m[1]}"`;
    const [, found] = await imapCommands(account, [`SELECT ${box}`, 'UID SEARCH ALL']);
    const uids = found.join(' ').replace(/^\* SEARCH/, '').trim().split(/\s+/).filter(Boolean);
    if (uids.length) await imapCommands(account, [`SELECT ${box}`, `UID STORE ${uids.join(',')} +FLAGS.SILENT (\\Deleted)`, 'EXPUNGE']);
  }
}

async function dovecot(box) {
  const [lines] = await imapCommands(swiper(), [`STATUS ${box} (MESSAGES UNSEEN)`]);
  const m = /MESSAGES (\d+) UNSEEN (\d+)/.exec(lines.join(' '));
  return { messages: Number(m[1]), unseen: Number(m[2]) };
}

const fx = fixture();
before(async () => {
  await emptyAccount(swiper());
  const all = [];
  for (let i = 1; i <= TOTAL; i++) all.push(message(i));
  await deliver(swiper().email, all);
  await fx.setUp();
  mkdirSync(shots, { recursive: true });
});
after(fx.tearDown);

function sql(q) {
  const db = path.join(fx.server.dir, 'mailquill.db');
  return execFileSync('sqlite3', ['-cmd', '.timeout 20000', db, q]).toString().trim();
}
const owner = () => `'${swiper().email}'`;
const inLabel = (slug) => sql(`SELECT ml.message_id FROM message_labels ml JOIN labels l ON l.id = ml.label_id
  WHERE l.email = ${owner()} AND l.slug = '${slug}' ORDER BY ml.message_id`).split('\n').filter(Boolean).map(Number);
const flag = (col, id) => Number(sql(`SELECT ${col} FROM message_flags WHERE email = ${owner()} AND message_id = ${id}`));
const idOf = (i) => Number(sql(`SELECT id FROM messages WHERE email = ${owner()} AND message_id = '<swipe-${i}@example.org>'`));

async function until(what, fn, timeout = 20000) {
  const end = Date.now() + timeout;
  for (;;) {
    if (await fn()) return;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 50));
  }
}

const inbox = () => `/mailbox/${swiper().email}/inbox`;

// Answers requests matching `pattern` with `answer` ({ status, body }) until
// the returned function is called; later requests pass. The route stays in
// place: taking it away cuts off requests it holds at that moment.
async function refuse(page, pattern, answer) {
  let on = true;
  await page.route(pattern, (r) => (on
    ? r.fulfill({ status: answer.status || 500, contentType: 'text/plain', body: answer.body })
    : r.fallback()));
  return () => { on = false; };
}

// A signed-in page on a list view (the inbox unless `view` names another).
async function onList(t, { view = inbox(), query = '', initScripts = [] } = {}) {
  const ctx = await fx.page(t, { account: swiper(), initScripts });
  await ctx.syncsSettled();
  await ctx.page.goto(ctx.origin + view + query);
  await ctx.page.locator('#message-list').waitFor({ state: 'attached' });
  return ctx;
}

const rows = (page) => page.locator('#message-list .swipe-content');
const rowIds = (page) => page.$$eval('#message-list .swipe-content', (els) => els.map((e) => Number(e.dataset.messageId)));
const hint = (page) => page.locator('#select-all-hint');
const toast = (page, text) => page.locator('#toast-container > div', { hasText: text });
const bulkRequests = (page) => {
  const seen = [];
  page.on('request', (r) => { if (r.url().includes('/api/messages/bulk/')) seen.push(new URL(r.url()).pathname); });
  return seen;
};

// Collects the page's dialogs (alert, prompt, confirm) and answers them.
function dialogs(page, answer = () => null) {
  const seen = [];
  page.on('dialog', async (d) => {
    seen.push(`${d.type()}: ${d.message()}`);
    const a = answer(d);
    if (a === null) await d.dismiss(); else await d.accept(a);
  });
  return seen;
}

test('selection: the select-all offer, its mode and leaving it; none in a search', async (t) => {
  const { page } = await onList(t);
  assert.equal(await rows(page).count(), 50);
  assert.equal(await page.isHidden('#bulk-toolbar'), true);

  await page.click('#select-all-checkbox');
  assert.equal(await hint(page).textContent(), 'Select all 120 messages');
  assert.equal(await hint(page).isVisible(), true);
  assert.equal(await page.textContent('#selected-count'), '50 selected');
  await page.locator('#bulk-toolbar').locator('..').screenshot({ path: path.join(shots, 'mailbox-bulk-toolbar.png') });

  await hint(page).click();
  await until('select-all mode', async () => (await hint(page).textContent()) === 'All 120 messages selected. Clear selection');
  const chosen = await page.evaluate(() => selectAllIds.slice().sort((a, b) => a - b));
  assert.deepEqual(chosen, inLabel('inbox'));
  assert.equal(await page.textContent('#selected-count'), '120 selected');

  await rows(page).nth(3).locator('.msg-checkbox').uncheck();
  assert.equal(await hint(page).isHidden(), true);
  assert.equal(await page.evaluate(() => selectAllMode), false);
  assert.equal(await page.textContent('#selected-count'), '49 selected');
  assert.equal(await page.isChecked('#select-all-checkbox'), false);

  await page.click('#bulk-toolbar button:text-is("Clear selection")');
  assert.equal(await page.isHidden('#bulk-toolbar'), true);
  assert.equal(await page.locator('.msg-checkbox:checked').count(), 0);

  // A search of 60 hits: its count is no offer to take the whole label.
  await page.goto(fx.server.origin + inbox() + '?q=odd');
  await page.locator('#message-list .swipe-content').first().waitFor();
  assert.match(await page.textContent('#message-count-label'), /^60 /);
  await page.click('#select-all-checkbox');
  assert.equal(await page.textContent('#selected-count'), '50 selected');
  assert.equal(await hint(page).isHidden(), true);
});

// Fires a touch (or pen, or mouse) pointer gesture on the row of message
// `id`: down at the row's middle, one move per offset, and up at the last
// one unless `up` is false.
async function gesture(page, id, moves, { pointerType = 'touch', up = true } = {}) {
  await page.evaluate(({ id, moves, pointerType, up }) => {
    const el = document.querySelector(`.swipe-content[data-message-id="${id}"]`);
    const r = el.getBoundingClientRect();
    const x0 = r.left + r.width / 2;
    const y0 = r.top + r.height / 2;
    const fire = (type, [dx, dy]) => el.dispatchEvent(new PointerEvent(type, {
      pointerId: 9, pointerType, isPrimary: true, bubbles: true, cancelable: true, clientX: x0 + dx, clientY: y0 + dy,
    }));
    fire('pointerdown', [0, 0]);
    for (const m of moves) fire('pointermove', m);
    if (up) fire('pointerup', moves[moves.length - 1]);
  }, { id, moves, pointerType, up });
}

const transformOf = (page, id) => page.$eval(`.swipe-content[data-message-id="${id}"]`, (el) => el.style.transform);

test('swipes: snap-back, archive, the locked direction, mouse drags and a refused request', async (t) => {
  const { page, origin, watch } = await onList(t);
  const bulk = bulkRequests(page);
  const [first, second, third] = (await rowIds(page)).slice(0, 3);
  const archiveBefore = await dovecot('Archive');

  await t.test('a half swipe shows the archive strip; pointer cancel closes it', async () => {
    await gesture(page, second, [[10, 0], [30, 1], [50, 2]], { up: false });
    assert.equal(await transformOf(page, second), 'translateX(50px)');
    const strip = page.locator(`.swipe-row:has(.swipe-content[data-message-id="${second}"]) .swipe-action-left`);
    assert.equal(await strip.evaluate((s) => s.style.visibility), 'visible');
    await page.locator('.swipe-row').nth(1).screenshot({ path: path.join(shots, 'mailbox-half-swipe.png') });
    await page.evaluate((id) => document.querySelector(`.swipe-content[data-message-id="${id}"]`)
      .dispatchEvent(new PointerEvent('pointercancel', { pointerId: 9, pointerType: 'touch', bubbles: true })), second);
    await until('closed', async () => (await transformOf(page, second)) === '');
  });

  await t.test('60 px snaps back; the click after it is swallowed; Escape closes the open row', async () => {
    await gesture(page, first, [[10, 0], [30, 2], [60, 3]]);
    await until('snapped back', async () => (await transformOf(page, first)) === '');
    const url = page.url();
    await page.evaluate((id) => document.querySelector(`.swipe-content[data-message-id="${id}"]`).click(), first);
    assert.equal(page.url(), url);
    // The row stays the open one: Escape closes it instead of leaving the page.
    await page.keyboard.press('Escape');
    assert.equal(page.url(), url);
    assert.equal(await page.evaluate(() => __zqSwipeOpenRow), null);
    assert.deepEqual(bulk, []);
  });

  await t.test('a swipe locked to the right that ends 80 px left deletes nothing', async () => {
    await gesture(page, first, [[10, 0], [30, 0], [0, 0], [-40, 0], [-80, 0]]);
    await until('snapped back', async () => (await transformOf(page, first)) === '');
    assert.deepEqual(bulk, []);
    await page.keyboard.press('Escape');
  });

  await t.test('a mouse drag never swipes; the click opens the message', async () => {
    await gesture(page, third, [[10, 0], [40, 0], [90, 0]], { pointerType: 'mouse', up: false });
    assert.equal(await transformOf(page, third), '');
    await page.evaluate((id) => document.querySelector(`.swipe-content[data-message-id="${id}"]`)
      .dispatchEvent(new PointerEvent('pointerup', { pointerId: 9, pointerType: 'mouse', bubbles: true })), third);
    const box = await rows(page).nth(2).boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    await page.mouse.move(box.x + box.width / 2 + 120, box.y + box.height / 2, { steps: 6 });
    assert.equal(await transformOf(page, third), '');
    await page.mouse.up();
    await until('message view', async () => new URL(page.url()).pathname.endsWith(`/inbox/${third}`));
    assert.deepEqual(bulk, []);
    await page.goto(origin + inbox());
    await rows(page).first().waitFor();
  });

  await t.test('a refused archive restores the row with an error toast', async () => {
    watch.expectFailure('/api/messages/bulk/archive');
    const stop = await refuse(page, '**/api/messages/bulk/archive', { body: '{"error":"refused"}' });
    await gesture(page, first, [[10, 0], [40, 1], [80, 2]]);
    await toast(page, 'Archive failed').waitFor();
    const row = page.locator(`.swipe-row:has(.swipe-content[data-message-id="${first}"])`);
    assert.deepEqual(await row.evaluate((r) => [r.style.opacity, r.style.height]), ['', '']);
    assert.equal(await transformOf(page, first), '');
    assert.equal(await toast(page, 'Archive failed').evaluate((e) => e.className.includes('bg-red-600')), true);
    assert.equal(flag('is_archived', first), 0);
    stop();
  });

  await t.test('80 px to the right archives, in the database and on Dovecot', async () => {
    await gesture(page, first, [[10, 0], [40, 1], [80, 2]]);
    await toast(page, 'Archived').waitFor();
    await until('row gone', async () => !(await rowIds(page)).includes(first));
    assert.equal(flag('is_archived', first), 1);
    assert.equal(inLabel('inbox').includes(first), false);
    await until('moved on Dovecot', async () => (await dovecot('Archive')).messages === archiveBefore.messages + 1);
    assert.equal((await dovecot('INBOX')).messages, TOTAL - 1);
  });

  await t.test('80 px to the left deletes', async () => {
    await gesture(page, third, [[-10, 0], [-40, 1], [-85, 2]]);
    await toast(page, 'Deleted').waitFor();
    assert.ok(inLabel('trash').includes(third));
    await until('moved on Dovecot', async () => (await dovecot('Trash')).messages === 1);
  });
});

test('bulk actions on a selection', async (t) => {
  const { page, watch } = await onList(t);
  const pick = async (n) => {
    const ids = (await rowIds(page)).slice(0, n);
    for (const id of ids) await page.check(`.swipe-content[data-message-id="${id}"] .msg-checkbox`);
    return ids;
  };
  const toolbar = (text) => page.click(`#bulk-toolbar > button:text-is("${text}")`);

  await t.test('read and unread, in the database and on Dovecot', async () => {
    const ids = await pick(2);
    const before = await dovecot('INBOX');
    await toolbar('Mark as read');
    await until('read in the database', () => ids.every((id) => flag('is_read', id) === 1));
    await until('seen on Dovecot', async () => (await dovecot('INBOX')).unseen === before.unseen - 2);
    // The refresh keeps the selection.
    assert.equal(await page.textContent('#selected-count'), '2 selected');
    await toolbar('Mark as unread');
    await until('unread in the database', () => ids.every((id) => flag('is_read', id) === 0));
    await until('unseen on Dovecot', async () => (await dovecot('INBOX')).unseen === before.unseen);
    await page.click('#bulk-toolbar button:text-is("Clear selection")');
  });

  await t.test('a refused bulk request is told with its answer, as text', async () => {
    watch.expectFailure('/api/messages/bulk/read');
    const stop = await refuse(page, '**/api/messages/bulk/read', { body: JSON.stringify({ error: 'Failed to update: ' + MARKUP }) });
    await pick(1);
    await toolbar('Mark as read');
    await toast(page, 'Failed to update: ' + MARKUP).waitFor();
    stop();
    await page.click('#bulk-toolbar button:text-is("Clear selection")');
  });

  await t.test('labels: markup and a bad colour stay inert; add and remove touch the database only', async () => {
    const made = await page.evaluate(async (markup) => {
      const mk = async (name, color) => (await (await fetch('/api/labels/create', {
        method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ name, color }),
      })).json()).id;
      return { evil: await mk(markup, 'red;background-image:url(/bg-leak)'), plain: await mk('Projects', '#ff0000') };
    }, MARKUP);
    await page.reload();
    await rows(page).first().waitFor();
    const ids = await pick(2);
    await page.click('#bulk-toolbar button:text-is("Add label")');
    const add = page.locator('#label-dropdown-list');
    const entry = (id) => add.locator(`button[data-label-id="${id}"]`)
      .evaluate((b) => [b.textContent, b.firstChild.style.backgroundColor, b.firstChild.getAttribute('style')]);
    assert.deepEqual(await entry(made.evil), [MARKUP, 'rgb(107, 114, 128)', 'background-color: rgb(107, 114, 128);']);
    assert.deepEqual((await entry(made.plain)).slice(0, 2), ['Projects', 'rgb(255, 0, 0)']);
    assert.equal(await page.locator('#label-dropdown img, #detail-label-dropdown img').count(), 0);
    // Nested labels are indented by their depth.
    const pad = await page.evaluate(() => {
      window.__mailquillLabels.push({ id: 999999, name: 'Deep', color: '#00ff00', is_system: false, depth: 2 });
      populateLabelDropdowns();
      const b = document.querySelector('#label-dropdown-list [data-label-id="999999"]');
      window.__mailquillLabels.pop();
      return b.style.paddingLeft;
    });
    assert.equal(pad, '44px');

    const jobs = () => Number(sql(`SELECT count(*) FROM imap_outbox WHERE email = ${owner()}`));
    const jobsBefore = jobs();
    const boxBefore = await dovecot('INBOX');
    await add.locator(`button[data-label-id="${made.plain}"]`).click();
    const inPlain = () => Number(sql(`SELECT count(*) FROM message_labels WHERE label_id = ${made.plain} AND message_id IN (${ids})`));
    await until('labelled', () => inPlain() === 2);
    // The refreshed list shows the label on the rows.
    await page.locator(`.swipe-content[data-message-id="${ids[0]}"] .label-chip`, { hasText: 'Projects' }).waitFor();
    await page.click('#bulk-toolbar button:text-is("Add label")');
    await page.locator(`#label-dropdown-remove-list button[data-label-id="${made.plain}"]`).click();
    await until('unlabelled', () => inPlain() === 0);
    assert.equal(jobs(), jobsBefore);
    assert.deepEqual(await dovecot('INBOX'), boxBefore);
    await page.click('#bulk-toolbar button:text-is("Clear selection")');
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
  });

  await t.test('archive and delete', async () => {
    const archived = await pick(2);
    const archiveBefore = (await dovecot('Archive')).messages;
    await toolbar('Archive');
    await until('archived', () => archived.every((id) => flag('is_archived', id) === 1));
    await until('gone from the list', async () => !(await rowIds(page)).some((id) => archived.includes(id)));
    assert.equal(await page.isHidden('#bulk-toolbar'), true);
    await until('moved on Dovecot', async () => (await dovecot('Archive')).messages === archiveBefore + 2);

    const deleted = await pick(2);
    const trashBefore = (await dovecot('Trash')).messages;
    await toolbar('Delete');
    await until('in the trash', () => deleted.every((id) => inLabel('trash').includes(id)));
    await until('moved on Dovecot', async () => (await dovecot('Trash')).messages === trashBefore + 2);
    assert.equal((await dovecot('INBOX')).messages, TOTAL - 6);
  });
});

test('the message view', async (t) => {
  const { page, origin, watch } = await onList(t, { query: '?q=odd&sort=asc' });
  const list = await rowIds(page);
  const target = list[5];

  await t.test('a click on a row opens the message keeping search and sort', async () => {
    await page.click(`.swipe-content[data-message-id="${target}"] .min-w-0`);
    await until('message view', async () => new URL(page.url()).pathname.endsWith(`/inbox/${target}`));
    assert.equal(new URL(page.url()).search, '?q=odd&sort=asc');
    await page.locator('#msg-back-url').waitFor({ state: 'attached' });
  });

  await t.test('star and read state', async () => {
    const star = page.locator('button[title="Star"]');
    await star.click();
    await until('starred', async () => (await star.textContent()) === '⭐');
    assert.equal(flag('is_starred', target), 1);
    await star.click();
    await until('unstarred', async () => (await star.textContent()) === '☆');
    assert.equal(flag('is_starred', target), 0);

    assert.equal(flag('is_read', target), 1);
    await page.click('button:text-is("Mark unread")');
    await page.locator('button:text-is("Mark read")').waitFor();
    assert.equal(flag('is_read', target), 0);
    await page.click('button:text-is("Mark read")');
    await page.locator('button:text-is("Mark unread")').waitFor();
    assert.equal(flag('is_read', target), 1);
  });

  await t.test('labels from the view menu', async () => {
    const projects = Number(sql(`SELECT id FROM labels WHERE email = ${owner()} AND name = 'Projects'`));
    await page.click('button:text-is("Labels")');
    await page.locator(`#detail-add-label-list button[data-label-id="${projects}"]`).click();
    await page.locator('h1 + div .label-chip', { hasText: 'Projects' }).waitFor();
    assert.equal(Number(sql(`SELECT count(*) FROM message_labels WHERE label_id = ${projects} AND message_id = ${target}`)), 1);
    assert.equal(await page.isHidden('#detail-label-dropdown'), true);
    await page.click('button:text-is("Labels")');
    await page.click('#detail-current-labels button[title="Remove label"]');
    await until('removed', () => Number(sql(`SELECT count(*) FROM message_labels WHERE label_id = ${projects} AND message_id = ${target}`)) === 0);
  });

  await t.test('older and newer stay inside the search; the headers panel follows the message', async () => {
    const headers = page.locator('#msg-headers-pre');
    await page.click('a:text-is("View headers")');
    await until('headers', async () => (await headers.textContent()).includes('Message-ID'));
    const own = /<swipe-(\d+)@/.exec(await headers.textContent())[1];
    assert.ok((await headers.textContent()).includes(`X-Bar: ${MARKUP}`));
    assert.equal(await page.locator('#msg-headers-container img').count(), 0);
    assert.equal(await page.textContent('a[onclick*="toggleMessageHeaders"]'), 'Hide headers');

    const older = Number(await page.inputValue('#msg-prev-id'));
    await page.click('button:text-is("Older")');
    await until('older message', async () => new URL(page.url()).pathname.endsWith(`/inbox/${older}`));
    assert.equal(new URL(page.url()).search, '?q=odd&sort=asc');
    await page.locator(`div[data-message-id="${older}"]`).waitFor();
    assert.match(await page.textContent('h1'), / odd$/);
    await page.click('a:text-is("View headers")');
    await until('headers of the older message', async () => /<swipe-(\d+)@/.test(await headers.textContent()));
    const theirs = /<swipe-(\d+)@/.exec(await headers.textContent())[1];
    assert.notEqual(theirs, own);
    assert.equal(idOf(Number(theirs)), older);

    const newer = Number(await page.inputValue('#msg-next-id'));
    assert.equal(newer, target);
    await page.keyboard.press('j');
    await until('back to the first', async () => new URL(page.url()).pathname.endsWith(`/inbox/${target}`));
  });

  await t.test('an error answer with markup and spam reasons with markup show as text', async () => {
    watch.expectFailure('/api/messages/headers');
    const stop = await refuse(page, '**/api/messages/headers?*', { body: JSON.stringify({ error: MARKUP }) });
    await page.locator(`div[data-message-id="${target}"]`).waitFor();
    await page.click('a:text-is("View headers")');
    await until('error', async () => (await page.textContent('#msg-headers-pre')) === 'Error: ' + MARKUP);
    stop();

    sql(`INSERT INTO spam_scores (email, message_id, score, is_spam, reasons) VALUES (${owner()}, ${target}, 9, 1, '${JSON.stringify([MARKUP, 'plain reason'])}')
      ON CONFLICT (email, message_id) DO UPDATE SET score = 9, is_spam = 1, reasons = excluded.reasons`);
    await page.reload();
    const toggle = page.locator('#spam-reasons-toggle');
    assert.equal(await toggle.textContent(), 'Why is this spam?');
    await toggle.click();
    assert.deepEqual(await page.locator('#spam-reasons-data > div').allTextContents(), ['• ' + MARKUP, '• plain reason']);
    assert.equal(await toggle.textContent(), 'Hide details');
    assert.equal(await page.locator('#spam-banner img').count(), 0);
    await toggle.click();
    assert.equal(await toggle.textContent(), 'Why is this spam?');
    assert.equal(await page.isHidden('#spam-reasons-data'), true);
    sql(`DELETE FROM spam_scores WHERE email = ${owner()} AND message_id = ${target}`);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
  });

  await t.test('archive, delete and report spam go back to the list', async () => {
    const cases = [
      ['Archive', (id) => flag('is_archived', id) === 1],
      ['Delete', (id) => inLabel('trash').includes(id)],
      ['Report Spam', (id) => inLabel('spam').includes(id)],
    ];
    for (const [button, done] of cases) {
      await page.goto(origin + inbox());
      const id = (await rowIds(page))[0];
      await page.goto(`${origin}${inbox()}/${id}`);
      await page.click(`button:text-is("${button}")`);
      await until(`${button}: back to the list`, async () => new URL(page.url()).pathname === inbox());
      await page.locator('#message-list').waitFor({ state: 'attached' });
      assert.ok(done(id), button);
      assert.equal((await rowIds(page)).includes(id), false, button);
    }
  });
});

test('Not Spam in the spam view reports a failed request and keeps the rows', async (t) => {
  const { page, watch } = await onList(t, { view: `/mailbox/${swiper().email}/spam` });
  const seen = dialogs(page);
  watch.expectFailure('/api/messages/bulk/not-spam');
  await refuse(page, '**/api/messages/bulk/not-spam', { body: '{"error":"down"}' });
  const before = await rowIds(page);
  assert.ok(before.length >= 1);
  const row = rows(page).first();
  await row.hover();
  await row.locator('button:text-is("Not Spam")').click();
  await until('alert', () => seen.length === 1);
  await row.locator('.msg-checkbox').check();
  await page.click('#bulk-toolbar > button:text-is("Not Spam")');
  await until('second alert', () => seen.length === 2);
  assert.deepEqual(seen, ['alert: Not Spam failed', 'alert: Not Spam failed']);
  assert.deepEqual(await rowIds(page), before);
  assert.ok(before.every((id) => inLabel('spam').includes(id)));
});

test('saved searches and Shift+A', async (t) => {
  const { page, origin, watch } = await onList(t);
  let name = 'Odd ones';
  const seen = dialogs(page, (d) => (d.type() === 'prompt' ? name : null));
  const save = page.locator('#search-save-btn');

  await t.test('the save button shows on search views only', async () => {
    assert.equal(await save.isHidden(), true);
    await page.fill('#search-input', 'odd');
    await page.press('#search-input', 'Enter');
    await until('search view', async () => new URL(page.url()).search === '?q=odd');
    await until('button shown', async () => save.isVisible());
    await page.click('button:text-is("Clear search")');
    await until('list view', async () => new URL(page.url()).search === '');
    await until('button hidden', async () => save.isHidden());
    await page.goto(origin + inbox() + '?q=odd');
    assert.equal(await page.inputValue('#search-input'), 'odd');
    assert.equal(await save.isVisible(), true);
  });

  await t.test('prompt, cancel, empty box and delete', async () => {
    await save.click();
    const saved = () => sql(`SELECT id || '|' || name || '|' || query FROM saved_searches WHERE email = ${owner()}`);
    await until('saved', () => saved() !== '');
    const [id, nm, q] = saved().split('|');
    assert.deepEqual([nm, q], ['Odd ones', 'odd']);
    await page.locator('#search-shortcuts a', { hasText: 'Odd ones' }).waitFor();

    name = null;  // cancelled: nothing more is saved
    await save.click();
    name = '   ';
    await save.click();
    await page.fill('#search-input', '   ');
    await save.click();
    await until('dialogs', () => seen.length === 4);
    assert.deepEqual(seen, ['prompt: Name this search:', 'prompt: Name this search:', 'prompt: Name this search:',
      'alert: Enter a search query first']);
    assert.equal(saved().split('\n').length, 1);

    await page.locator('#search-shortcuts .group', { hasText: 'Odd ones' }).hover();
    await page.click(`#search-shortcuts button[data-search-id="${id}"]`);
    await until('deleted', () => saved() === '');
    await until('gone from the sidebar', async () => (await page.locator('#search-shortcuts a', { hasText: 'Odd ones' }).count()) === 0);
  });

  await t.test('Shift+A marks the label read, or says it failed', async () => {
    await page.goto(origin + inbox());
    await rows(page).first().waitFor();
    watch.expectFailure('/api/mailbox/mark-all-read');
    const stop = await refuse(page, '**/api/mailbox/mark-all-read?*', { body: '{"error":"no"}' });
    await page.keyboard.press('Shift+A');
    await toast(page, 'Failed to mark all as read').waitFor();
    stop();

    const unread = () => Number(sql(`SELECT count(*) FROM message_flags f JOIN message_labels ml ON ml.message_id = f.message_id
      JOIN labels l ON l.id = ml.label_id WHERE l.email = ${owner()} AND l.slug = 'inbox' AND f.is_read = 0`));
    assert.ok(unread() > 0);
    await page.keyboard.press('Shift+A');
    await toast(page, 'Marked all messages as read').waitFor();
    await until('all read', () => unread() === 0);
  });
});

test('sidebar context menus', async (t) => {
  const { page, watch } = await onList(t);
  const seen = dialogs(page);
  const calls = [];
  await page.exposeFunction('__record', (c) => { calls.push(c); });
  await page.evaluate(() => {
    window.openLabelModal = (id, name) => window.__record(['edit', id, name]);
    window.deleteLabel = (id, name) => window.__record(['delete', id, name]);
  });
  const entries = () => page.locator('#mailbox-context-menu button').allTextContents();
  const openOn = async (slug) => {
    await page.click(`#label-tree-nav .label-node[data-slug="${slug}"] a`, { button: 'right' });
    await page.locator('#mailbox-context-menu').waitFor();
  };
  const user = sql(`SELECT id || '|' || slug FROM labels WHERE email = ${owner()} AND name = 'Projects'`).split('|');
  const evilSlug = sql(`SELECT slug FROM labels WHERE email = ${owner()} AND name LIKE '<img%'`);

  await t.test('entries by slug and label', async () => {
    const cases = [
      ['inbox', ['Mark all as read']],
      ['spam', ['Mark all as read', 'Move all to trash']],
      ['trash', ['Mark all as read', 'Empty trash']],
      [user[1], ['Mark all as read', 'Edit label', 'Delete label']],
      [evilSlug, ['Mark all as read', 'Edit label', 'Delete label']],
    ];
    for (const [slug, want] of cases) {
      await openOn(slug);
      assert.deepEqual(await entries(), want, slug);
      assert.equal(await page.locator('#mailbox-context-menu img').count(), 0);
      // Any click outside closes it.
      await page.click('#main-content', { position: { x: 600, y: 400 } });
      assert.equal(await page.locator('#mailbox-context-menu').count(), 0, slug);
    }
    await openOn(user[1]);
    await page.click('#mailbox-context-menu button:text-is("Edit label")');
    await openOn(user[1]);
    await page.click('#mailbox-context-menu button:text-is("Delete label")');
    await until('calls', () => calls.length === 2);
    assert.deepEqual(calls, [['edit', Number(user[0]), 'Projects'], ['delete', Number(user[0]), 'Projects']]);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
  });

  await t.test('kept inside the window', async () => {
    const pos = await page.evaluate(() => {
      showMailboxContextMenu({ clientX: innerWidth - 3, clientY: innerHeight - 3, preventDefault() {} }, 'inbox', 'Inbox');
      const m = document.getElementById('mailbox-context-menu');
      const r = [parseFloat(m.style.left), parseFloat(m.style.top), innerWidth - 200, innerHeight - 200];
      closeMailboxContextMenu();
      return r;
    });
    assert.deepEqual(pos.slice(0, 2), pos.slice(2));
  });

  await t.test('spam to trash, and emptying the trash only after Confirm', async () => {
    const spam = inLabel('spam');
    assert.ok(spam.length >= 1);
    await openOn('spam');
    await page.click('#mailbox-context-menu button:text-is("Move all to trash")');
    await until('spam moved', () => spam.every((id) => inLabel('trash').includes(id)));
    const trash = inLabel('trash').length;
    await until('trash on Dovecot', async () => (await dovecot('Trash')).messages === trash);

    await openOn('trash');
    await page.click('#mailbox-context-menu button:text-is("Empty trash")');
    await page.locator('#confirm-modal').waitFor();
    assert.equal(inLabel('trash').length, trash);
    await page.click('#confirm-modal-cancel');
    assert.equal(inLabel('trash').length, trash);
    await openOn('trash');
    await page.click('#mailbox-context-menu button:text-is("Empty trash")');
    await page.click('#confirm-modal-ok');
    await until('trash emptied', () => inLabel('trash').length === 0);
    await until('emptied on Dovecot', async () => (await dovecot('Trash')).messages === 0);
  });

  await t.test('mark all as read, and a failure with markup as an alert', async () => {
    watch.expectFailure('/api/mailbox/mark-all-read');
    await refuse(page, '**/api/mailbox/mark-all-read?*', { body: JSON.stringify({ error: MARKUP }) });
    await openOn('inbox');
    await page.click('#mailbox-context-menu button:text-is("Mark all as read")');
    await until('alert', () => seen.length === 1);
    assert.deepEqual(seen, ['alert: Failed: ' + MARKUP]);
  });
});

test('select-all acts on every message of the view', async (t) => {
  const { page } = await onList(t);
  const all = inLabel('inbox');
  assert.ok(all.length > 50);
  const selectAll = async () => {
    await page.click('#select-all-checkbox');
    await hint(page).click();
    await until('select-all mode', async () => (await page.textContent('#selected-count')) === `${all.length} selected`);
  };
  const unseenBefore = (await dovecot('INBOX')).unseen;

  await selectAll();
  await page.click('#bulk-toolbar > button:text-is("Mark as unread")');
  await until('all unread', () => all.every((id) => flag('is_read', id) === 0));
  await until('all unseen on Dovecot', async () => (await dovecot('INBOX')).unseen === all.length);
  assert.ok(unseenBefore <= all.length);
  await page.click('#bulk-toolbar button:text-is("Clear selection")');

  await selectAll();
  await page.click('#bulk-toolbar > button:text-is("Archive")');
  await until('all archived', () => all.every((id) => flag('is_archived', id) === 1));
  await until('inbox emptied on Dovecot', async () => (await dovecot('INBOX')).messages === 0, 60000);
  await until('empty list', async () => (await rows(page).count()) === 0);
  assert.equal(await page.isHidden('#bulk-toolbar'), true);
  assert.equal(await hint(page).isHidden(), true);
});

const newsletter = `From: Weekly News <news@example.org>
To: swiper@example.test
Subject: Weekly digest
Date: Mon, 05 Jan 2026 09:00:00 +0000
Message-ID: <digest@example.org>
MIME-Version: 1.0
Content-Type: text/html; charset=utf-8

<table width="600" cellpadding="0" cellspacing="0">
<tr><td><h1 style="color:#222222;font-family:Arial">The weekly digest</h1>
<p style="color:rgb(51,51,51)">Lead paragraph in dark grey, <a href="https://example.org/a" style="color:#1a0dab">a link</a> and <b>bold words</b>.</p>
<p style="color:#8b0000">A dark red notice.</p></td></tr>
<tr><td style="background-color:#ffffff;padding:12px"><p style="color:#666666">Card text on the sender's own white card.</p></td></tr>
<tr><td><p style="color:#999999;font-size:11px">Footer in light grey. ${'Enough words to look like a real newsletter. '.repeat(6)}</p></td></tr>
</table>
`;

test('a newsletter opened in place in the dark theme is made readable, once', async (t) => {
  await deliver(swiper().email, [newsletter]);
  const { page } = await onList(t, { initScripts: [() => localStorage.setItem('mailquill-dark-mode', 'true')] });
  const passes = [];
  page.on('console', (m) => { if (m.type() === 'debug' && m.text().startsWith('[email-contrast]')) passes.push(m.text()); });
  await page.click('.swipe-content:has-text("Weekly digest") .min-w-0');
  const body = page.locator('.email-body');
  await body.waitFor();
  await until('processed', async () => (await body.getAttribute('data-zq-contrast-applied')) === '1');
  const colour = (text) => body.locator(`p:has-text("${text}")`).evaluate((e) => getComputedStyle(e).color);
  assert.equal(await colour('Lead paragraph'), 'rgb(131, 131, 131)');
  assert.equal(await colour('A dark red notice'), 'rgb(255, 35, 35)');
  assert.equal(await colour('Card text'), 'rgb(102, 102, 102)');
  // Later frames bring no second pass over the same message.
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  assert.equal(passes.length, 1);
  assert.match(passes[0], /^\[email-contrast\] adjusted \d+ low-contrast element\(s\) for dark mode$/);
  await page.screenshot({ path: path.join(shots, 'mailbox-newsletter-dark.png') });
});

// The invitation card's answers against stand-in answers of the RSVP
// endpoint (the card itself is put on the shown message here).
test('invitation answers: toasts by answer, buttons, and the redrawn view', async (t) => {
  const { page, origin, watch } = await onList(t);
  const id = (await rowIds(page))[0];
  await page.goto(`${origin}${inbox()}/${id}`);
  watch.expectFailure('/api/invites/rsvp');
  const cases = [
    // [answer status, answer body, toast, kind, buttons enabled after, view reloaded]
    [500, JSON.stringify({ error: MARKUP }), 'RSVP failed: ' + MARKUP, 'error', true, false],
    [200, 'not json', 'RSVP failed: Bad response', 'error', true, false],
    [200, JSON.stringify({ success: true, reply_error: 'relay <b>down</b>' }),
      'Response recorded — but the reply email to the organizer failed to send: relay <b>down</b>', 'error', false, true],
    [200, JSON.stringify({ success: true, reply_sent: true }), 'Response sent to organizer', 'success', false, true],
    [200, JSON.stringify({ success: true }), 'Response recorded', 'success', false, true],
  ];
  for (const [status, body, text, kind, enabled, reloaded] of cases) {
    await page.evaluate(() => {
      document.getElementById('invite-card')?.remove();
      const card = document.createElement('div');
      card.id = 'invite-card';
      for (const a of ['accept', 'decline']) {
        const b = document.createElement('button');
        b.textContent = a;
        b.setAttribute('data-action', a);
        card.appendChild(b);
      }
      document.querySelector('#main-content h1').before(card);
    });
    const stop = await refuse(page, '**/api/invites/rsvp?*', { status, body });
    let fragments = 0;
    const onReq = (r) => { if (r.headers()['hx-request'] === 'true' && new URL(r.url()).pathname.endsWith(`/${id}`)) fragments += 1; };
    page.on('request', onReq);
    const rsvp = page.waitForRequest('**/api/invites/rsvp?*');
    await page.evaluate((mid) => rsvpInvite(mid, 'accept', document.querySelector('#invite-card [data-action="accept"]')), id);
    assert.equal(new URL((await rsvp).url()).search, `?id=${id}&action=accept`);
    const shown = toast(page, text).last();
    await shown.waitFor();
    assert.equal(await shown.textContent(), text);
    assert.equal(await shown.evaluate((e) => e.className.includes('bg-red-600')), kind === 'error');
    if (reloaded) {
      await until('view reloaded', async () => fragments === 1 && (await page.locator('#invite-card').count()) === 0);
    } else {
      const state = await page.$$eval('#invite-card button', (bs) => bs.map((b) => [b.disabled, b.textContent]));
      assert.deepEqual(state, [[!enabled, 'accept'], [!enabled, 'decline']]);
    }
    page.off('request', onReq);
    stop();
  }
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
});
