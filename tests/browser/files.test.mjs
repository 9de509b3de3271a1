// The files page, the file viewer and the document editor in Chromium
// against the real server with three accounts: the folder tree, uploads,
// conversion, moves and creation on the files page; documents under the
// edit lease (taken, renewed by heartbeat on the page clock, released on
// leaving, lost to another account); sheets on a desktop and a phone
// layout; other uploads; the theme button; the share dialog; hostile names.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { closeSync, ftruncateSync, mkdirSync, openSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe } from 'node:test';
import { fixture, pauseClock, test, users } from './harness.mjs';

const fx = fixture();
before(fx.setUp);
after(fx.tearDown);

const HOSTILE = '<img src=x onerror=alert(1)>';

function sql(q) {
  return execFileSync('sqlite3', ['-cmd', '.timeout 20000', path.join(fx.server.dir, 'mailquill.db'), q]).toString().trim();
}
const quote = (s) => `'${String(s).replace(/'/g, "''")}'`;

async function api(page, url, body) {
  return page.evaluate(async ([u, b]) => {
    const init = b === undefined ? {} : { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(b) };
    const res = await fetch(u, init);
    return { status: res.status, text: await res.text() };
  }, [url, body]);
}

async function ok(page, url, body) {
  const r = await api(page, url, body);
  assert.equal(r.status, 200, `${url}: ${r.text}`);
  return JSON.parse(r.text);
}

// Uploads through the API (the files page's own upload is tested on its own).
async function uploadFiles(page, files, folderId = 0) {
  return page.evaluate(async ([list, folder]) => {
    const fd = new FormData();
    for (const [name, text, type] of list) fd.append('files', new Blob([text], { type: type || '' }), name);
    fd.append('folder_id', String(folder));
    const res = await fetch('/api/files/upload', { method: 'POST', body: fd });
    return (await res.json()).outcomes.map((o) => o.id);
  }, [files, folderId]);
}

// A signed-in page on the files page. The page records every dialog it
// raised in window-independent `dialogs` and answers prompts from `answers`.
// Every toast the page shows, as [text, "error" | "info"] in window.__toasts.
const RECORD_TOASTS = `window.__toasts = [];
new MutationObserver((ms) => { for (const m of ms) for (const n of m.addedNodes) {
  if (n.classList && n.classList.contains('zq-toast')) window.__toasts.push([n.textContent, n.className.includes('bg-red-600') ? 'error' : 'info']);
} }).observe(document, { childList: true, subtree: true });`;

async function filesPage(t, opts = {}) {
  const p = await fx.page(t, { initScripts: [RECORD_TOASTS], ...opts });
  const dialogs = [];
  const answers = [];
  p.page.on('dialog', async (d) => {
    dialogs.push([d.type(), d.message()]);
    if (d.type() === 'prompt') await d.accept(answers.length ? answers.shift() : '');
    else await d.dismiss();
  });
  if (process.env.MQ_DEBUG_FILES) {
    p.page.on('response', (r) => { if (r.status() >= 300) console.log('RESP', r.status(), r.url()); });
    p.page.on('framenavigated', (f) => { if (f === p.page.mainFrame()) console.log('NAV', f.url()); });
    p.page.on('request', (r) => { if (r.isNavigationRequest()) console.log('NAVREQ', r.url(), new Error().stack.split('\n')[2]); });
  }
  await p.page.goto(`${p.origin}/files`);
  await p.page.waitForFunction(() => window.__zqFiles && window.__zqFiles.shown > 0);
  return { ...p, dialogs, answers };
}

const toastSeen = (page, text, type = 'info') =>
  page.waitForFunction(([want, kind]) => window.__toasts.some((x) => (want instanceof RegExp ? false : x[0] === want) && x[1] === kind), [text, type]);

const cardNames = (page) => page.$$eval('#files-grid .zq-file-name', (ns) => ns.map((n) => n.textContent));
const treeNames = (page) => page.$$eval('#files-dir-tree .zq-tree-name', (ns) => ns.map((n) => n.textContent));

// Waits for the view to have loaded again after an action.
async function reloaded(page, fn) {
  const before = await page.evaluate(() => window.__zqFiles.shown);
  await fn();
  await page.waitForFunction((n) => window.__zqFiles.shown > n, before);
}

const me = () => users()[0].email;

// Shows Home again, which loads the view afresh.
const refresh = (page) => reloaded(page, () => page.click('#files-dir-tree [data-folder-id="0"]'));

function bigFile(name, bytes, text) {
  const dir = path.join(fx.server.dir, 'uploads-src');
  mkdirSync(dir, { recursive: true });
  const file = path.join(dir, name);
  if (text !== undefined) { writeFileSync(file, text); return file; }
  const fd = openSync(file, 'w');
  ftruncateSync(fd, bytes);
  closeSync(fd);
  return file;
}

describe('files page', () => {
  test('tree: an orphan is a root; new subfolder, rename and delete tree', async (t) => {
    const { page, answers, dialogs } = await filesPage(t);
    const top = (await ok(page, '/api/notes/folders/create', { name: 'Projects', parent_id: 0 })).id;
    const lost = (await ok(page, '/api/notes/folders/create', { name: 'Lost', parent_id: 0 })).id;
    // Its parent vanished from the list: it shows at the top.
    sql(`UPDATE note_folders SET parent_id = 999999 WHERE id = ${lost}`);
    await reloaded(page, () => page.click('#files-dir-tree [data-folder-id="0"]'));
    assert.deepEqual(await treeNames(page), ['Home', 'Lost', 'Projects']);

    // New subfolder from the row menu; the parent opens and shows it.
    answers.push('  Sub  ');
    await reloaded(page, async () => {
      await page.click(`#files-dir-tree [data-folder-id="${top}"] .zq-tree-menu-btn`);
      await page.click('#files-menu >> text=New subfolder');
    });
    await page.waitForFunction(() => document.querySelectorAll('#files-dir-tree .zq-tree-row').length === 4);
    assert.deepEqual(await treeNames(page), ['Home', 'Lost', 'Projects', 'Sub']);
    const sub = Number(sql(`SELECT id FROM note_folders WHERE name = 'Sub' AND parent_id = ${top}`));
    assert.ok(sub > 0);

    // Rename: an unchanged name does nothing; a new one is sent trimmed.
    answers.push('Sub');
    await page.click(`#files-dir-tree [data-folder-id="${sub}"] .zq-tree-menu-btn`);
    await page.click('#files-menu >> text=Rename');
    answers.push(' Subway ');
    await reloaded(page, async () => {
      await page.click(`#files-dir-tree [data-folder-id="${sub}"] .zq-tree-menu-btn`);
      await page.click('#files-menu >> text=Rename');
    });
    await page.waitForFunction(() => Array.from(document.querySelectorAll('#files-dir-tree .zq-tree-name')).some((n) => n.textContent === 'Subway'));
    assert.equal(dialogs.filter((d) => d[0] === 'prompt').length, 3);

    // Delete the tree while inside it: its file goes to Home, Home becomes current.
    const [fileId] = await uploadFiles(page, [['inside.txt', 'x']], sub);
    await reloaded(page, () => page.click(`#files-dir-tree [data-folder-id="${sub}"]`));
    assert.deepEqual(await cardNames(page), ['inside']);
    await page.click(`#files-dir-tree [data-folder-id="${top}"] .zq-tree-menu-btn`);
    await page.click('#files-menu >> text=Delete tree');
    assert.match(await page.textContent('#confirm-modal-message'), /move to Home; nothing is deleted/);
    await reloaded(page, () => page.click('#confirm-modal-ok'));
    assert.equal(await page.getAttribute('#files-breadcrumb [aria-current="page"]', 'data-folder-id'), '0');
    assert.deepEqual(await treeNames(page), ['Home', 'Lost']);
    assert.equal(sql(`SELECT coalesce(folder_id, 0) FROM user_files WHERE id = ${fileId}`), '0');
    assert.ok((await cardNames(page)).includes('inside'));
  });

  test('upload of three files, one over 100 MiB; conversion offered on csv, not on pdf', async (t) => {
    const { page } = await filesPage(t);
    await reloaded(page, () => page.setInputFiles('#files-upload-input', [
      bigFile('table.csv', 0, 'a,b\n1,2\n'),
      bigFile('paper.pdf', 0, '%PDF-1.4\n%%EOF\n'),
      bigFile('huge.bin', 100 * 1024 * 1024 + 1),
    ]));
    await toastSeen(page, 'Uploaded 2 files, 1 failed', 'error');
    const cards = await page.$$eval('#files-grid .zq-file-card', (cs) => cs.map((c) => [c.querySelector('.zq-file-name').textContent,
      c.querySelector('.zq-file-badge').textContent, c.querySelector('.zq-file-size').textContent]));
    assert.deepEqual(cards.filter((c) => ['paper', 'table', 'huge'].includes(c[0])).sort(), [['paper', 'PDF', '15 B'], ['table', 'CSV', '8 B']]);

    const menuOf = async (name) => {
      const id = sql(`SELECT id FROM user_files WHERE email = ${quote(me())} AND name = ${quote(name)}`);
      await page.click(`#files-grid [data-file-id="${id}"] .zq-file-menu-btn`);
      const items = await page.$$eval('#files-menu button', (bs) => bs.map((b) => b.textContent));
      return { id, items };
    };
    assert.deepEqual((await menuOf('paper')).items, ['Download', 'Rename', 'Delete']);
    await page.keyboard.press('Escape');
    const csv = await menuOf('table');
    assert.deepEqual(csv.items, ['Download', 'Rename', 'Convert to sheet', 'Delete']);
    await page.click('#files-menu >> text=Convert to sheet');
    assert.match(await page.textContent('#confirm-modal-message'), /replaced/);
    await reloaded(page, () => page.click('#confirm-modal-ok'));
    assert.equal(sql(`SELECT kind || '|' || body FROM user_files WHERE email = ${quote(me())} AND name = 'table'`), 'sheet|a,b\n1,2');
    assert.equal(sql(`SELECT count(*) FROM user_files WHERE id = ${csv.id}`), '0');
  });

  test('moves: a card dropped on a tree row moves; a failed move leaves the grid with an error', async (t) => {
    const { page, watch } = await filesPage(t);
    const dest = (await ok(page, '/api/notes/folders/create', { name: 'Archive', parent_id: 0 })).id;
    const gone = (await ok(page, '/api/notes/folders/create', { name: 'Gone', parent_id: 0 })).id;
    const [a, b] = await uploadFiles(page, [['mover.txt', 'm'], ['stayer.txt', 's']]);
    await refresh(page);

    await reloaded(page, () => page.dragAndDrop(`#files-grid [data-file-id="${a}"]`, `#files-dir-tree [data-folder-id="${dest}"]`));
    await toastSeen(page, 'Moved');
    assert.equal(sql(`SELECT folder_id FROM user_files WHERE id = ${a}`), String(dest));
    assert.ok(!(await cardNames(page)).includes('mover'));
    assert.ok((await cardNames(page)).includes('stayer'));

    // The folder disappears behind the page's back: the move fails.
    sql(`DELETE FROM note_folders WHERE id = ${gone}`);
    watch.expectFailure(/set-folder status 400$/);
    watch.expectFailure(/status of 400 .*\/api\/files\/set-folder\)$/);
    const cards = await cardNames(page);
    await page.dragAndDrop(`#files-grid [data-file-id="${b}"]`, `#files-dir-tree [data-folder-id="${gone}"]`);
    await toastSeen(page, 'folder not found', 'error');
    assert.deepEqual(await cardNames(page), cards);
    assert.equal(sql(`SELECT coalesce(folder_id, 0) FROM user_files WHERE id = ${b}`), '0');
  });

  test('New document opens the viewer; a plain click opens, a ctrl-click keeps the link', async (t) => {
    const { page, context } = await filesPage(t);
    const folder = (await ok(page, '/api/notes/folders/create', { name: 'Docs', parent_id: 0 })).id;
    await refresh(page);
    await reloaded(page, () => page.click(`#files-dir-tree [data-folder-id="${folder}"]`));
    const created = page.waitForRequest((r) => r.url().endsWith('/api/files/create'));
    const popup = context.waitForEvent('page');
    await page.click('#files-new-btn');
    await page.click('[data-new-kind=".zqdoc"]');
    assert.deepEqual(JSON.parse((await created).postData()), { name: 'Untitled', kind: 'doc', folder_id: folder });
    const viewer = await popup;
    await viewer.waitForURL(/\/files\/view\?id=\d+$/);
    const id = Number(new URL(viewer.url()).searchParams.get('id'));
    assert.equal(sql(`SELECT kind || '|' || name || '|' || folder_id FROM user_files WHERE id = ${id}`), `doc|Untitled|${folder}`);
    await viewer.waitForSelector('.zq-doc-area');
    await viewer.close();

    // Plain click: the viewer through zqViewerOpen; ctrl-click: the browser's own.
    await page.waitForSelector(`#files-grid [data-file-id="${id}"]`);
    await page.evaluate(() => {
      window.opened = [];
      window.zqViewerOpen = (fid, name) => window.opened.push([fid, name]);
      window.prevented = [];
      document.addEventListener('click', (e) => window.prevented.push(e.defaultPrevented));
    });
    await page.click(`#files-grid [data-file-id="${id}"] .zq-file-name`);
    assert.deepEqual(await page.evaluate(() => window.opened), [[id, 'Untitled']]);
    const tab = context.waitForEvent('page');
    await page.click(`#files-grid [data-file-id="${id}"] .zq-file-name`, { modifiers: ['Control'] });
    const other = await tab;
    await other.close();
    assert.deepEqual(await page.evaluate(() => window.opened.length), 1);
    assert.deepEqual(await page.evaluate(() => window.prevented), [true, false]);
  });

  test('a hostile name shows as text in grid, breadcrumb and viewer title', async (t) => {
    const { page, dialogs, context } = await filesPage(t);
    const folder = (await ok(page, '/api/notes/folders/create', { name: HOSTILE, parent_id: 0 })).id;
    const id = (await ok(page, '/api/files/create', { name: HOSTILE, kind: 'doc', body: '<p>x</p>', folder_id: folder })).id;
    await refresh(page);
    await reloaded(page, () => page.click(`#files-dir-tree [data-folder-id="${folder}"]`));
    assert.deepEqual(await cardNames(page), [HOSTILE]);
    assert.equal(await page.textContent('#files-breadcrumb [aria-current="page"]'), HOSTILE);
    assert.ok((await treeNames(page)).includes(HOSTILE));
    assert.equal(await page.$$eval('#files-app img, #files-dir-tree img', (ns) => ns.length), 0);
    const viewer = await context.newPage();
    viewer.on('dialog', (d) => { dialogs.push([d.type(), d.message()]); d.dismiss(); });
    await viewer.goto(`${fx.server.origin}/files/view?id=${id}`);
    await viewer.waitForSelector('.zq-doc-area');
    assert.equal(await viewer.title(), `${HOSTILE} — FileQuill`);
    assert.equal(await viewer.inputValue('#fv-name'), HOSTILE);
    assert.equal(await viewer.$$eval('header img', (ns) => ns.length), 0);
    assert.deepEqual(dialogs, []);
    await viewer.close();
  });
});

// A signed-in page of users()[who] for the viewer; dialogs are recorded
// (and dismissed) in `dialogs`.
async function viewerSession(t, who, opts = {}) {
  const p = await fx.page(t, { who, ...opts });
  const dialogs = [];
  p.page.on('dialog', (d) => { dialogs.push([d.type(), d.message()]); d.dismiss().catch(() => {}); });
  return { ...p, dialogs };
}

const leaseRow = (id) => sql(`SELECT holder FROM doc_leases WHERE file_id = ${id}`);

async function until(what, fn, timeout = 30000) {
  const end = Date.now() + timeout;
  for (;;) {
    if (fn()) return;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 100));
  }
}

async function selectText(page, text) {
  await page.evaluate((want) => {
    const area = document.querySelector('.zq-doc-area');
    const walker = document.createTreeWalker(area, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const i = n.data.indexOf(want);
      if (i < 0) continue;
      const r = document.createRange();
      r.setStart(n, i);
      r.setEnd(n, i + want.length);
      area.focus();
      const sel = getSelection();
      sel.removeAllRanges();
      sel.addRange(r);
      document.dispatchEvent(new Event('selectionchange'));
      return;
    }
    throw new Error('no text ' + want);
  }, text);
}

describe('documents', () => {
  test('the lease: first opener edits, the other reads; saves, heartbeats, release, loss', async (t) => {
    const bob = await viewerSession(t, 1);
    const alice = await viewerSession(t, 0);
    const [A, B] = [users()[0].email, users()[1].email];
    const id = (await ok(alice.page, '/api/files/create', { name: 'Plan', kind: 'doc', body: '<p>start</p>', folder_id: 0 })).id;
    await ok(alice.page, '/api/files/set-shares', { id, shares: [{ shared_with: B, can_edit: true }] });

    // Bob opens first, on a paused page clock.
    await bob.page.clock.install();
    await bob.page.addInitScript(() => {
      window.__acquires = 0;
      const orig = window.fetch;
      window.fetch = function (u, init) {
        if (String(u).includes('/api/files/lease-acquire')) window.__acquires += 1;
        return orig.call(this, u, init);
      };
    });
    const acquires = [];
    const updates = [];
    bob.page.on('request', (r) => {
      if (r.url().includes('/api/files/lease-acquire')) acquires.push(r.method());
      if (r.url().endsWith('/api/files/update')) updates.push(JSON.parse(r.postData()));
    });
    await bob.page.goto(`${bob.origin}/files/view?id=${id}`);
    await bob.page.waitForSelector('.zq-doc-area[contenteditable="true"]');
    await pauseClock(bob.page);
    assert.equal(leaseRow(id), B);
    assert.equal(await bob.page.textContent('#fv-perm'), 'Shared with you \u00b7 you can edit');
    assert.ok(await bob.page.isHidden('#fv-share'));

    // Alice's copy opens read-only, naming bob.
    alice.watch.expectFailure(/lease-acquire\?id=\d+ status 409$/);
    alice.watch.expectFailure(/status of 409 .*lease-acquire/);
    await alice.page.goto(`${alice.origin}/files/view?id=${id}`);
    await alice.page.waitForSelector('.zq-doc-area[contenteditable="false"]');
    assert.equal(await alice.page.textContent('#fv-banner'), 'Read-only: bob is editing this document.');
    assert.ok(await alice.page.isHidden('.zq-doc-toolbar'));
    assert.equal(await alice.page.getAttribute('#fv-name', 'readonly'), '');

    // One update 600 ms after the last key.
    await bob.page.click('.zq-doc-area');
    await bob.page.keyboard.press('End');
    await bob.page.keyboard.type(' typed');
    assert.equal(await bob.page.textContent('#fv-status'), 'Saving\u2026');
    await bob.page.clock.runFor(550);
    assert.equal(updates.length, 0);
    await bob.page.clock.runFor(100);
    await bob.page.waitForFunction(() => document.getElementById('fv-status').textContent === 'Saved');
    assert.equal(updates.length, 1, JSON.stringify(updates));
    assert.deepEqual(Object.keys(updates[0]).sort(), ['body', 'id', 'name']);
    assert.equal(updates[0].name, 'Plan');
    assert.match(sql(`SELECT body FROM user_files WHERE id = ${id}`), /start typed/);

    // Heartbeats every 13 s of the page clock.
    // (The first falls within 13 s of the page clock from here; the next
    // follows 13 s after it.)
    const sent = () => bob.page.evaluate(() => window.__acquires);
    for (let i = 0; i < 140 && (await sent()) < 2; i++) await bob.page.clock.runFor(100);
    assert.equal(await sent(), 2);
    await until('heartbeat', () => acquires.length === 2);
    await bob.page.clock.runFor(12800);
    assert.equal(acquires.length, 2);
    await bob.page.clock.runFor(300);
    await until('heartbeat', () => acquires.length === 3);
    assert.deepEqual(acquires, ['PUT', 'PUT', 'PUT']);

    // Leaving releases the lease; alice's next open takes it.
    await bob.page.goto(`${bob.origin}/files`);
    await until('release', () => leaseRow(id) === '');
    await alice.page.reload();
    await alice.page.waitForSelector('.zq-doc-area[contenteditable="true"]');
    assert.ok(await alice.page.isHidden('#fv-banner'));
    assert.equal(leaseRow(id), A);

    // The lease taken behind her back: the next heartbeat finds it gone.
    sql(`UPDATE doc_leases SET holder = ${quote(B)} WHERE file_id = ${id}`);
    await alice.page.waitForFunction(() => !document.getElementById('fv-banner').classList.contains('hidden'), null, { timeout: 30000 });
    assert.equal(await alice.page.textContent('#fv-banner'), 'bob is now editing this document. Your last save stands.');
    assert.equal(await alice.page.getAttribute('.zq-doc-area', 'contenteditable'), 'false');
    assert.equal(await alice.page.getAttribute('#fv-name', 'readonly'), '');
  });

  test('editor: link rule, 24pt survives a reload, a pasted image is refused', async (t) => {
    const me = await viewerSession(t, 2);
    const id = (await ok(me.page, '/api/files/create', { name: 'Styled', kind: 'doc', body: '<p>alpha beta gamma</p>', folder_id: 0 })).id;
    await me.page.goto(`${me.origin}/files/view?id=${id}`);
    await me.page.waitForSelector('.zq-doc-area[contenteditable="true"]');
    const saved = () => me.page.waitForResponse((r) => r.url().endsWith('/api/files/update') && r.status() === 200);

    await selectText(me.page, 'beta');
    let done = saved();
    await me.page.selectOption('[data-role="size"]', '24');
    await done;
    await selectText(me.page, 'gamma');
    await me.page.click('button[title="Insert link"]');
    await me.page.fill('.zq-doc-link-dialog input', '  example.org ');
    done = saved();
    await me.page.press('.zq-doc-link-dialog input', 'Enter');
    await done;
    const body = sql(`SELECT body FROM user_files WHERE id = ${id}`);
    assert.match(body, /<a href="https:\/\/example\.org">gamma<\/a>/);
    assert.match(body, /<span style="font-size: ?24pt;?">beta<\/span>/);

    await me.page.reload();
    await me.page.waitForSelector('.zq-doc-area[contenteditable="true"]');
    assert.equal(await me.page.$eval('.zq-doc-area span', (s) => [s.textContent, getComputedStyle(s).fontSize].join('|')), 'beta|32px');

    const before = await me.page.evaluate(() => document.querySelector('.zq-doc-area').innerHTML);
    await me.page.evaluate(() => {
      const dt = new DataTransfer();
      dt.items.add(new File([new Uint8Array([137, 80, 78, 71])], 'shot.png', { type: 'image/png' }));
      document.querySelector('.zq-doc-area').dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
    });
    assert.deepEqual(me.dialogs, [['alert', 'Pasting images into documents is not supported yet']]);
    assert.equal(await me.page.evaluate(() => document.querySelector('.zq-doc-area').innerHTML), before);
  });
});

describe('share dialog', () => {
  test('owner only; the address form and its notices; saving writes the shares', async (t) => {
    const bob = await viewerSession(t, 1);
    const alice = await viewerSession(t, 0);
    const [A, B] = [users()[0].email, users()[1].email];
    const id = (await ok(alice.page, '/api/files/create', { name: 'Shared plan', kind: 'doc', body: '<p>x</p>', folder_id: 0 })).id;
    await alice.page.goto(`${alice.origin}/files/view?id=${id}`);
    await alice.page.waitForSelector('.zq-doc-area');
    assert.equal(await alice.page.textContent('#fv-perm'), '');
    await alice.page.click('#fv-share');
    await alice.page.waitForSelector('#fv-share-save:not([disabled])');

    const add = async (text, perm = 'view') => {
      await alice.page.fill('#fv-share-email', text);
      await alice.page.selectOption('#fv-share-perm', perm);
      await alice.page.click('#fv-share-add-btn');
    };
    const notice = () => alice.page.evaluate(() => {
      const e = document.getElementById('fv-share-error');
      return e.classList.contains('hidden') ? '' : e.textContent;
    });
    const rows = () => alice.page.$$eval('#fv-share-list .zq-share-row', (rs) => rs.map((r) => r.getAttribute('data-share')));
    const cases = [
      ['bob', 'Enter a valid e-mail address'],
      [` ${A.toUpperCase()} `, 'That is your own address'],
      ['nobody@example.test', 'No account with that address on this server'],
    ];
    for (const [text, want] of cases) {
      await add(text);
      assert.equal(await notice(), want, text);
      assert.deepEqual(await rows(), []);
    }
    const mixed = ` ${B.replace(/^./, (c) => c.toUpperCase()).replace(/@(.)/, (m, c) => '@' + c.toUpperCase())} `;
    await add(mixed, 'edit');
    assert.equal(await notice(), '');
    assert.deepEqual(await rows(), [B]);
    await add(B);
    assert.deepEqual(await rows(), [B]);

    const saved = alice.page.waitForResponse((r) => r.url().endsWith('/api/files/set-shares'));
    await alice.page.click('#fv-share-save');
    assert.equal((await saved).status(), 200);
    await alice.page.waitForSelector('#fv-share-dialog.hidden', { state: 'attached' });
    assert.equal(sql(`SELECT shared_with || '|' || can_edit FROM file_shares WHERE file_id = ${id}`), `${B}|1`);
    assert.equal(await alice.page.textContent('#fv-perm'), 'Shared');

    // The recipient has no Share button (and reads: alice holds the lease).
    bob.watch.expectFailure(/lease-acquire\?id=\d+ status 409$/);
    bob.watch.expectFailure(/status of 409 .*lease-acquire/);
    await bob.page.goto(`${bob.origin}/files/view?id=${id}`);
    await bob.page.waitForSelector('.zq-doc-area');
    assert.ok(await bob.page.isHidden('#fv-share'));
    assert.equal(await bob.page.textContent('#fv-perm'), 'Shared with you \u00b7 you can edit');
  });
});

const PNG_1PX = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==';

describe('sheets and other files', () => {
  test('a sheet saves 3 s after an edit; the theme button; two editors see each other', async (t) => {
    const bob = await viewerSession(t, 1);
    const alice = await viewerSession(t, 0);
    for (const p of [alice, bob]) p.watch.expectFailure(/^request failed: GET \S+\/api\/files\/relay\/stream\S* net::ERR_ABORTED$/);
    const id = (await ok(alice.page, '/api/files/create', { name: 'Budget', kind: 'sheet', body: 'a,b\n1,2\n', folder_id: 0 })).id;
    const open = async (p) => {
      await p.page.goto(`${p.origin}/files/view?id=${id}`);
      await p.page.waitForSelector('.zq-sheet-host iframe');
      const frame = await (await p.page.$('.zq-sheet-host iframe')).contentFrame();
      await frame.waitForSelector('[data-cell="B2"]');
      return frame;
    };
    const status = (p, want) => p.page.waitForFunction((w) => document.getElementById('fv-status').textContent === w, want, { timeout: 30000 });

    let frame = await open(alice);
    assert.equal(await frame.textContent('[data-cell="B2"]'), '2');
    await frame.click('[data-cell="C3"]');
    await alice.page.keyboard.type('first');
    await alice.page.keyboard.press('Enter');
    await status(alice, 'Unsaved changes');
    await status(alice, 'Converted + saved');
    assert.match(sql(`SELECT substr(body, 1, 9) FROM user_files WHERE id = ${id}`), /^xlsx:b64:$/);
    const second = alice.page.waitForResponse((r) => r.url().endsWith('/api/files/update'), { timeout: 30000 });
    await frame.click('[data-cell="C4"]');
    await alice.page.keyboard.type('second');
    await alice.page.keyboard.press('Enter');
    await status(alice, 'Unsaved changes');
    assert.equal((await second).status(), 200);
    await status(alice, 'Saved');
    const preview = await api(alice.page, `/api/files/preview?id=${id}`);
    assert.match(preview.text, /first/);
    assert.match(preview.text, /second/);

    // Theme: stored, sent, and passed to the open sheet.
    const settings = alice.page.waitForRequest((r) => r.url().endsWith('/api/settings') && r.method() === 'POST');
    const was = await alice.page.evaluate(() => document.documentElement.classList.contains('dark'));
    await alice.page.click('#fv-theme');
    assert.deepEqual(JSON.parse((await settings).postData()), { dark_mode: !was });
    assert.equal(await alice.page.evaluate(() => localStorage.getItem('mailquill-dark-mode')), String(!was));
    await alice.page.waitForFunction((dark) => document.querySelector('.zq-sheet-host iframe').getAttribute('src').includes('theme=' + (dark ? 'dark' : 'light')), !was);

    // Shared with bob as editor: both copies co-edit.
    await ok(alice.page, '/api/files/set-shares', { id, shares: [{ shared_with: users()[1].email, can_edit: true }] });
    frame = await open(alice);
    const fb = await open(bob);
    for (const p of [alice, bob]) await p.page.waitForFunction(() => document.getElementById('fv-presence').textContent === '2 people editing' && !document.getElementById('fv-presence').classList.contains('hidden'));
    await frame.click('[data-cell="D5"]');
    await alice.page.keyboard.type('from alice');
    await alice.page.keyboard.press('Enter');
    await fb.waitForFunction(() => document.querySelector('[data-cell="D5"]').textContent === 'from alice');
    await fb.click('[data-cell="E6"]');
    await bob.page.keyboard.type('from bob');
    await bob.page.keyboard.press('Enter');
    await frame.waitForFunction(() => document.querySelector('[data-cell="E6"]').textContent === 'from bob');
  });

  test('a copy opened after 300 co-edits shows the newest saved values', async (t) => {
    const bob = await viewerSession(t, 1);
    const alice = await viewerSession(t, 0);
    for (const p of [alice, bob]) p.watch.expectFailure(/^request failed: GET \S+\/api\/files\/relay\/stream\S* net::ERR_ABORTED$/);
    const id = (await ok(alice.page, '/api/files/create', { name: 'Busy', kind: 'sheet', body: 'a,b\n', folder_id: 0 })).id;
    await ok(alice.page, '/api/files/set-shares', { id, shares: [{ shared_with: users()[1].email, can_edit: true }] });
    const open = async (p) => {
      await p.page.goto(`${p.origin}/files/view?id=${id}`);
      const frame = await (await p.page.waitForSelector('.zq-sheet-host iframe')).contentFrame();
      await frame.waitForSelector('[data-cell="B2"]');
      return frame;
    };
    const fa = await open(alice);
    const fb = await open(bob);
    await alice.page.waitForFunction(() => document.getElementById('fv-presence').textContent === '2 people editing');
    // 300 edits over three cells; each cell's last value is the newest.
    // Enter moves down and Shift+Enter up: the edits walk B2, B3, B4, B3,
    // B2, B3, ... and each cell keeps its last value.
    await fa.click('[data-cell="B2"]');
    const newest = {};
    let row = 2;
    let step = 1;
    for (let i = 1; i <= 300; i++) {
      // The first key starts the edit; the rest goes into its field.
      await alice.page.keyboard.press('v');
      await alice.page.keyboard.insertText(String(i));
      newest[`B${row}`] = `v${i}`;
      if (row + step < 2 || row + step > 4) step = -step;
      await alice.page.keyboard.press(step > 0 ? 'Enter' : 'Shift+Enter');
      row += step;
    }
    for (const [cell, v] of Object.entries(newest)) {
      await fb.waitForFunction(([c, want]) => document.querySelector(`[data-cell="${c}"]`).textContent === want, [cell, v]);
    }
    // Alice's autosave after the last edit, then a fresh copy.
    // (The workbook's entries are stored, so its strings read as text.)
    await until('saved', () => /v300/.test(Buffer.from(sql(`SELECT substr(body, 10) FROM user_files WHERE id = ${id}`), 'base64').toString('latin1')));
    const fresh = await open(bob);
    for (const [cell, v] of Object.entries(newest)) assert.equal(await fresh.textContent(`[data-cell="${cell}"]`), v, cell);
    assert.equal(Number(sql(`SELECT count(*) FROM sheet_ops WHERE file_id = ${id} AND command = 'cell.set'`)), 300);
  });

  test('a phone shows the preview and never loads the component', async (t) => {
    const me = await viewerSession(t, 2, { viewport: { width: 390, height: 844 } });
    const id = (await ok(me.page, '/api/files/create', { name: 'Pocket', kind: 'sheet', body: 'x,y\n3,4\n', folder_id: 0 })).id;
    const bundle = [];
    me.page.on('request', (r) => { if (new URL(r.url()).pathname.startsWith('/zudirazav/')) bundle.push(r.url()); });
    await me.page.goto(`${me.origin}/files/view?id=${id}`);
    await me.page.waitForSelector('iframe.zq-sheet-preview');
    assert.equal(await me.page.textContent('#fv-note'), 'Read-only preview. Sheets are edited in the web app on a larger screen.');
    const frame = await (await me.page.$('iframe.zq-sheet-preview')).contentFrame();
    await frame.waitForSelector('table');
    assert.match(await frame.textContent('table'), /3[\s\S]*4/);
    assert.equal(await me.page.getAttribute('iframe.zq-sheet-preview', 'sandbox'), '');
    await me.page.screenshot({ path: path.join(fx.server.dir, 'phone.png') });
    assert.deepEqual(bundle, []);
  });

  test('other uploads: a PDF from a blob: frame, an image, a download link', async (t) => {
    const me = await viewerSession(t, 2);
    const [pdf, png, zip] = await me.page.evaluate(async (b64) => {
      const fd = new FormData();
      fd.append('files', new Blob(['%PDF-1.4\n1 0 obj<<>>endobj\ntrailer<<>>\n%%EOF\n'], { type: 'application/pdf' }), 'paper.pdf');
      fd.append('files', new Blob([Uint8Array.from(atob(b64), (c) => c.charCodeAt(0))], { type: 'image/png' }), 'dot.png');
      fd.append('files', new Blob(['PK'], { type: 'application/zip' }), 'bundle.zip');
      fd.append('folder_id', '0');
      const res = await fetch('/api/files/upload', { method: 'POST', body: fd });
      return (await res.json()).outcomes.map((o) => o.id);
    }, PNG_1PX);
    const downloads = [];
    me.page.on('download', (d) => downloads.push(d.url()));

    await me.page.goto(`${me.origin}/files/view?id=${pdf}`);
    await me.page.waitForSelector('iframe.zq-viewer-pdf');
    assert.match(await me.page.getAttribute('iframe.zq-viewer-pdf', 'src'), /^blob:/);
    assert.equal(await me.page.textContent('#fv-ext'), 'PDF');

    await me.page.goto(`${me.origin}/files/view?id=${png}`);
    await me.page.waitForFunction(() => { const i = document.querySelector('img.zq-viewer-image'); return i && i.complete && i.naturalWidth > 0; });

    await me.page.goto(`${me.origin}/files/view?id=${zip}`);
    await me.page.waitForSelector('a.zq-viewer-download');
    assert.equal(await me.page.textContent('a.zq-viewer-download'), 'Download bundle.zip');
    assert.equal(await me.page.getAttribute('a.zq-viewer-download', 'href'), `/api/files/download/${zip}`);
    assert.deepEqual(downloads, []);

    // A file that cannot be read any more shows the server's message in
    // place of the viewer.
    me.watch.expectFailure(/files\/get\?id=\d+ status 404$/);
    me.watch.expectFailure(/status of 404 .*files\/get\?id=/);
    await me.page.route('**/api/files/get?id=*', (route) => route.fulfill({ status: 404, contentType: 'text/plain', body: '{"error":"File not found"}\n' }));
    await me.page.goto(`${me.origin}/files/view?id=${zip}`);
    await me.page.waitForSelector('.zq-viewer-message');
    assert.equal(await me.page.textContent('.zq-viewer-message'), 'File not found');
  });
});
