// The notes page editor in Chromium against the real server: opening
// groups, the save loop (a fixed clock where time matters), stored escapes,
// readers, hostile stored bodies, pasted images, dropped files, labels,
// history, sharing and the phone layout. Request bodies are captured from
// the page; stored rows are read with sqlite3. Screenshots go to
// MQ_SCREENSHOT_DIR (default build/screenshots).
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { after, before } from 'node:test';
import { fixture, pauseClock, test, users } from './harness.mjs';

const fx = fixture();
before(fx.setUp);
after(fx.tearDown);

const shots = process.env.MQ_SCREENSHOT_DIR || path.join(process.cwd(), '..', '..', 'build', 'screenshots');
mkdirSync(shots, { recursive: true });

function sql(query) {
  const db = path.join(fx.server.dir, 'mailquill.db');
  return execFileSync('sqlite3', ['-cmd', '.timeout 20000', db, query], { encoding: 'utf8' }).replace(/\n$/, '');
}
const q = (s) => `'${String(s).replaceAll("'", "''")}'`;

// A JSON request from the signed-in page; resolves to the reply's JSON.
async function api(page, url, body) {
  return page.evaluate(async ([u, b]) => {
    const init = b === undefined ? {} : { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(b) };
    const res = await fetch(u, init);
    const text = await res.text();
    if (!res.ok) throw new Error(`${u}: ${res.status} ${text}`);
    return JSON.parse(text);
  }, [url, body]);
}
const createNote = async (page, body, extra = {}) =>
  (await api(page, '/api/notes/create', { title: extra.title || 'T', body, kind: extra.kind || 'note', label_ids: [] })).id;

// The bodies of the page's note saves, in order.
function captureUpdates(page) {
  const sent = [];
  page.on('request', (r) => {
    if (new URL(r.url()).pathname === '/api/notes/update') sent.push(r.postDataJSON());
  });
  return sent;
}

async function until(fn, what, ms = 10000) {
  const end = Date.now() + ms;
  for (;;) {
    if (await fn()) return;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 25));
  }
}

async function openPage(page, origin, id) {
  await page.goto(`${origin}/notes${id ? '?id=' + id : ''}`);
  await page.waitForFunction(() => window.__zqNotesEditor !== undefined);
}

test('a click on a list item opens its group at that line; Escape renders it', async (t) => {
  const { page, origin } = await fx.page(t);
  const id = await createNote(page, 'intro\n- one\n- two\n- three\nend');
  await openPage(page, origin, id);
  await page.locator('#notes-editor li', { hasText: 'two' }).click();
  const block = page.locator('#notes-open-block');
  assert.equal(await block.inputValue(), '- one\n- two\n- three');
  const caret = await block.evaluate((e) => [e.selectionStart, e.selectionEnd]);
  assert.deepEqual(caret, ['- one\n- two'.length, '- one\n- two'.length]);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'notes-open-block');
  await page.screenshot({ path: path.join(shots, 'notes-editor.png') });
  await page.keyboard.press('Escape');
  assert.equal(await block.count(), 0);
  assert.equal(await page.locator('#notes-editor li').count(), 3);

  // Enter at the end of an item continues the list; Enter on the empty item
  // ends it, and the rendered blocks follow.
  await page.locator('#notes-editor li', { hasText: 'three' }).click();
  await page.keyboard.press('Enter');
  assert.equal(await block.inputValue(), '- one\n- two\n- three\n- ');
  await page.keyboard.press('Enter');
  assert.equal(await page.evaluate(() => window.__zqNotesEditor.state.lines.join('|')), 'intro|- one|- two|- three||end');
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('#notes-editor li').count(), 3);

  // Arrow keys leave the block at its edges; Backspace at the start of a
  // line joins it to the line above; the filler adds a last line.
  const caretOf = () => block.evaluate((e) => [e.value, e.selectionStart]);
  await page.locator('#notes-editor .zq-note-block', { hasText: 'intro' }).click();
  await page.keyboard.press('ArrowDown');
  assert.deepEqual(await caretOf(), ['- one\n- two\n- three', 0]);
  await page.keyboard.press('ArrowUp');
  assert.deepEqual(await caretOf(), ['intro', 5]);
  await page.locator('#notes-editor .zq-note-block', { hasText: 'end' }).click();
  await page.keyboard.press('Home');
  await page.keyboard.press('Backspace');
  assert.deepEqual(await caretOf(), ['end', 0]);
  assert.equal(await page.evaluate(() => window.__zqNotesEditor.state.lines.join('|')), 'intro|- one|- two|- three|end');
  await page.keyboard.press('Backspace');
  assert.deepEqual(await caretOf(), ['- one\n- two\n- threeend', '- one\n- two\n- three'.length]);
  await page.keyboard.press('Enter');
  assert.equal(await page.evaluate(() => window.__zqNotesEditor.state.lines.join('|')), 'intro|- one|- two|- three|- end');
  await page.click('#notes-filler');
  assert.deepEqual(await caretOf(), ['', 0]);
  assert.equal(await page.evaluate(() => window.__zqNotesEditor.state.lines.length), 6);
  await page.keyboard.press('Backspace');
  assert.deepEqual(await caretOf(), ['- one\n- two\n- three\n- end', '- one\n- two\n- three\n- end'.length]);
});

test('the title: Enter commits without trailing line feeds, Escape discards, leaving the page sends the change', async (t) => {
  const { page, origin, watch } = await fx.page(t);
  // The save sent on leaving outlives the page, which reports it cut off.
  watch.expectFailure('/api/notes/update net::ERR_ABORTED');
  const id = await createNote(page, 'body', { title: 'Old & title' });
  const sent = captureUpdates(page);
  await openPage(page, origin, id);
  assert.equal(await page.textContent('#notes-title-view'), 'Old & title');
  await page.click('#notes-title-view');
  await page.keyboard.type(' more');
  await page.keyboard.press('Escape');
  assert.equal(await page.textContent('#notes-title-view'), 'Old & title');
  await page.click('#notes-title-view');
  // Waited for from before the save goes out: its answer may come at once.
  const titleSaved = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/notes/update');
  await page.keyboard.type(' *new*');
  await page.keyboard.press('Shift+Enter');
  await page.keyboard.press('Enter');
  assert.equal(await page.innerHTML('#notes-title-view'), 'Old &amp; title <em>new</em>');
  await until(() => sent.length === 1, 'the title save');
  assert.equal(sent[0].title, 'Old & title *new*');
  await titleSaved;
  assert.equal(sql(`SELECT title FROM notes WHERE id = ${id}`), 'Old &amp; title *new*');

  // A change still waiting for its 800 ms goes out when the page is left.
  await page.locator('#notes-editor .zq-note-block', { hasText: 'body' }).click();
  await page.keyboard.type(' kept');
  await page.goto(origin + '/settings');
  await until(() => sql(`SELECT body FROM notes WHERE id = ${id}`) === 'body kept', 'the save on leaving');
  assert.equal(sent.length, 2);

  // A new note is created empty, so that the server names it.
  await openPage(page, origin, id);
  const created = page.waitForRequest((r) => new URL(r.url()).pathname === '/api/notes/create');
  await page.click('#sidebar button[onclick*="notesNew"]');
  assert.deepEqual((await created).postDataJSON(), { title: '', body: '', kind: 'note', label_ids: [] });
  await until(async () => (await page.textContent('#notes-title-view')) === 'Untitled note', 'the new note');
  const newId = Number(new URL(page.url()).searchParams.get('id'));
  assert.notEqual(newId, id);
  assert.equal(await page.locator(`#notes-list [data-note-id="${newId}"]`).count(), 1);
});

test('the save loop: one update 800 ms after the last key, sessions, retry and switching notes', async (t) => {
  const { page, origin, watch } = await fx.page(t);
  // The page clock starts at the machine's time (a jump would wake the
  // page's watchdog) and pauses just ahead of the loaded page's own time.
  const t0 = new Date();
  const a = await createNote(page, 'first line');
  const b = await createNote(page, 'other note');
  const sent = captureUpdates(page);
  await page.clock.install({ time: t0 });
  await openPage(page, origin, a);
  await pauseClock(page);

  await page.locator('#notes-editor .zq-note-block', { hasText: 'first line' }).click();
  await page.keyboard.type(' more');
  await page.clock.runFor(790);
  assert.equal(sent.length, 0, 'nothing before 800 ms have passed');
  await page.clock.runFor(20);
  await until(() => sent.length === 1, 'the first save');
  assert.deepEqual(Object.keys(sent[0]).sort(), ['body', 'id', 'session', 'title']);
  assert.equal(sent[0].id, a);
  assert.equal(sent[0].body, 'first line more');
  await until(async () => (await page.textContent('#notes-status')) === 'Saved', 'Saved');

  // Sixteen minutes later: a new stretch with a new session.
  await page.clock.runFor(16 * 60_000);
  await page.keyboard.type('!');
  await page.clock.runFor(810);
  await until(() => sent.length === 2, 'the second save');
  assert.notEqual(sent[1].session, sent[0].session);
  assert.match(sent[1].session, /^s[0-9a-z]+$/);
  await until(async () => (await page.textContent('#notes-status')) === 'Saved', 'Saved');
  assert.equal(sql(`SELECT COUNT(*) FROM note_versions WHERE note_id = ${a} AND session <> ''`), '2');
  assert.equal(sql(`SELECT COUNT(DISTINCT session) FROM note_versions WHERE note_id = ${a}`), '3');

  // A request that does not reach the server is sent again 3 s later.
  watch.expectFailure('/api/notes/update');
  let dropped = 0;
  await page.route('**/api/notes/update', (route) => {
    if (dropped++ === 0) return route.abort('failed');
    return route.continue();
  });
  await page.keyboard.type('?');
  await page.clock.runFor(810);
  await until(() => sent.length === 3, 'the dropped save');
  await until(async () => (await page.textContent('#notes-status')) === 'Save failed', 'Save failed');
  await page.clock.runFor(2900);
  assert.equal(sent.length, 3);
  await page.clock.runFor(200);
  await until(() => sent.length === 4, 'the retry');
  assert.equal(sent[3].body, 'first line more!?');
  await until(async () => (await page.textContent('#notes-status')) === 'Saved', 'Saved after the retry');
  await page.unroute('**/api/notes/update');

  // Opening another note sends the pending change first.
  await page.keyboard.type('#');
  assert.equal(sent.length, 4);
  await page.locator(`[data-note-id="${b}"]`).click();
  await until(() => sent.length === 5, 'the save before switching');
  assert.equal(sent[4].id, a);
  assert.equal(sent[4].body, 'first line more!?#');
  await until(() => sql(`SELECT body FROM notes WHERE id = ${a}`) === 'first line more!?#', 'the stored body');
  assert.match(page.url(), new RegExp(`/notes\\?id=${b}$`));
});

test('stored escapes: quotes and code render as typed and an unchanged save adds no version', async (t) => {
  const { page, origin } = await fx.page(t);
  const body = '> quoted\na < b & c\n```\n<div>\n```';
  const id = await createNote(page, body);
  assert.equal(sql(`SELECT body FROM notes WHERE id = ${id}`), '&gt; quoted\na &lt; b &amp; c\n```\n&lt;div&gt;\n```');
  const sent = captureUpdates(page);
  await openPage(page, origin, id);
  assert.equal(await page.locator('#notes-editor blockquote').innerText(), 'quoted');
  assert.equal(await page.locator('#notes-editor .zq-note-block', { hasText: 'a <' }).innerText(), 'a < b & c');
  assert.equal(await page.locator('#notes-editor pre code').innerText(), '<div>\n');
  assert.equal(await page.locator('#notes-editor pre div').count(), 0);
  assert.equal(await page.evaluate(() => window.__zqNotesEditor.state.lines.join('\n')), body);

  // Typing and taking it back saves the same text: nothing new is stored.
  await page.locator('#notes-editor .zq-note-block', { hasText: 'a <' }).click();
  await page.keyboard.type('x');
  await page.keyboard.press('Backspace');
  await page.keyboard.press('Escape');
  await until(() => sent.length === 1, 'the save');
  assert.equal(sent[0].body, body);
  await until(async () => (await page.textContent('#notes-status')) === 'Saved', 'Saved');
  assert.equal(sql(`SELECT COUNT(*) FROM note_versions WHERE note_id = ${id}`), '1');
  assert.equal(sql(`SELECT body FROM notes WHERE id = ${id}`), '&gt; quoted\na &lt; b &amp; c\n```\n&lt;div&gt;\n```');
});

test('readers: a read-only share opens nothing and sends nothing; an editable share saves', async (t) => {
  const owner = await fx.page(t);
  const ro = await createNote(owner.page, 'read me', { title: 'Read only' });
  const rw = await createNote(owner.page, 'edit me', { title: 'Editable' });
  const bob = users()[1].email;
  await api(owner.page, '/api/notes/set-shares', { id: ro, shares: [{ shared_with: bob, can_edit: false }] });
  await api(owner.page, '/api/notes/set-shares', { id: rw, shares: [{ shared_with: bob, can_edit: true }] });

  const { page, origin } = await fx.page(t, { who: 1 });
  const sent = captureUpdates(page);
  await openPage(page, origin, ro);
  const name = users()[0].email.split('@')[0];
  await until(async () => (await page.textContent('#notes-banner')).includes('only read'), 'the banner');
  assert.match(await page.textContent('#notes-banner'), new RegExp(`Shared by ${name}`));
  await page.locator('#notes-editor .zq-note-block', { hasText: 'read me' }).click();
  await page.locator('#notes-title-view').click();
  assert.equal(await page.locator('#notes-open-block').count(), 0);
  assert.equal(await page.locator('#notes-title-input').count(), 0);
  assert.equal(await page.textContent('#notes-status'), 'Read-only');
  assert.equal(await page.locator('#notes-share').count(), 0);
  assert.equal(await page.locator('#notes-history').count(), 1);
  await page.screenshot({ path: path.join(shots, 'notes-reader.png') });

  await page.locator(`[data-note-id="${rw}"]`).click();
  await until(async () => (await page.textContent('#notes-banner')).includes('can edit'), 'the editor banner');
  assert.equal(sent.length, 0);
  await page.locator('#notes-editor .zq-note-block', { hasText: 'edit me' }).click();
  const saved = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/notes/update');
  await page.keyboard.type(' too');
  const res = await saved;
  assert.equal(res.status(), 200);
  assert.equal(sent.length, 1);
  assert.equal(sql(`SELECT body FROM notes WHERE id = ${rw}`), 'edit me too');
});

test('a stored body with an event handler and a javascript: link runs nothing', async (t) => {
  const { page, origin, watch } = await fx.page(t);
  const me = users()[0].email;
  const evil = '<img src=x onerror="window.__pwned=1">\n[click](javascript:window.__pwned=2)\n<a href="jAvAscript:window.__pwned=3">x</a><svg onload="window.__pwned=4"></svg>';
  sql(`INSERT INTO notes (email, title, body, kind) VALUES (${q(me)}, ${q('<b onmouseover=alert(1)>t</b>')}, ${q(evil)}, 'note')`);
  const id = Number(sql('SELECT MAX(id) FROM notes'));
  // The image's relative address stays (the note policy allows it) and
  // answers 404.
  watch.expectFailure(/\/x( status 404|\))/);
  await openPage(page, origin, id);
  assert.equal(await page.locator('#notes-editor img[src="x"]').count(), 1);
  for (const a of await page.locator('#notes-editor a').all()) await a.click({ modifiers: ['Control'] }).catch(() => {});
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.equal(await page.locator('#notes-editor [onerror], #notes-editor [onload], #notes-title [onmouseover]').count(), 0);
  assert.equal(await page.locator('#notes-editor a[href^="javascript" i]').count(), 0);
  assert.equal(await page.locator('#notes-editor svg').count(), 0);
});

test('pasted images, dropped files and dragged rows', async (t) => {
  const { page, origin } = await fx.page(t);
  const id = await createNote(page, 'above\nbelow');
  await openPage(page, origin, id);
  await page.click('#notes-new-folder');
  await page.keyboard.type('Inbox notes');
  await Promise.all([page.waitForEvent('load'), page.keyboard.press('Enter')]);
  await page.waitForFunction(() => window.__zqNotesEditor !== undefined);
  const folder = Number(sql(`SELECT id FROM note_folders WHERE name = 'Inbox notes'`));
  assert.equal(await page.locator(`[data-folder-id="${folder}"]`).innerText(), 'Inbox notes');
  const sent = captureUpdates(page);
  await page.locator('#notes-editor .zq-note-block', { hasText: 'above' }).click();
  await page.evaluate(() => {
    const png = Uint8Array.from(atob('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg=='), (c) => c.charCodeAt(0));
    const dt = new DataTransfer();
    dt.items.add(new File([png], 'shot (1).png', { type: 'image/png' }));
    document.getElementById('notes-open-block').dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
  });
  await until(() => sent.length >= 1, 'the save after the paste');
  const imageId = sql(`SELECT MAX(id) FROM note_images`);
  assert.equal(sent[sent.length - 1].body, `above\n![shot 1.png](/api/notes/image/${imageId})\nbelow`);
  await until(async () => (await page.locator('#notes-editor img').count()) === 1, 'the rendered image');
  await page.keyboard.press('Escape');

  // A CSV and a PDF dropped onto a folder row: the CSV becomes a sheet in
  // that folder, the PDF's error is listed.
  const reload = page.waitForEvent('load');
  await page.evaluate((fid) => {
    const dt = new DataTransfer();
    dt.items.add(new File(['a,b\n"1",2\n'], 'table.csv', { type: 'text/csv' }));
    dt.items.add(new File(['%PDF-1.4'], 'paper.pdf', { type: 'application/pdf' }));
    const row = document.querySelector(`[data-folder-id="${fid}"]`);
    row.dispatchEvent(new DragEvent('dragover', { dataTransfer: dt, bubbles: true, cancelable: true }));
    row.dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
  }, folder);
  await until(async () => (await page.locator('#notes-import-errors li').count()) === 1, 'the import outcome');
  assert.equal(await page.textContent('#notes-import-errors li'), 'paper.pdf: unsupported file type (use .md .txt .docx .csv .xlsx)');
  await reload;
  assert.equal(sql(`SELECT kind || '|' || folder_id || '|' || body FROM notes WHERE title = 'table'`), `sheet|${folder}|a,b\n1,2\n`);

  // A row dragged onto a folder row files the note.
  await page.waitForFunction(() => window.__zqNotesEditor !== undefined);
  await page.evaluate(([nid, fid]) => {
    const dt = new DataTransfer();
    document.querySelector(`[data-note-id="${nid}"]`).dispatchEvent(new DragEvent('dragstart', { dataTransfer: dt, bubbles: true }));
    const row = document.querySelector(`[data-folder-id="${fid}"]`);
    row.dispatchEvent(new DragEvent('dragover', { dataTransfer: dt, bubbles: true, cancelable: true }));
    row.dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
  }, [id, folder]);
  await until(() => sql(`SELECT folder_id FROM notes WHERE id = ${id}`) === String(folder), 'the filed note');
});

test('labels, history restore and the share dialog', async (t) => {
  const { page, origin } = await fx.page(t);
  const label = (await api(page, '/api/notes/labels/create', { name: 'Work', color: '#112233' })).id;
  const id = await createNote(page, 'first text');
  await api(page, '/api/notes/update', { id, title: 'T', body: 'second text', session: 'sx' });
  const sent = captureUpdates(page);
  await openPage(page, origin, id);

  await page.click('#notes-labels');
  await page.check(`#notes-label-menu input[data-label-id="${label}"]`);
  await until(() => sent.length === 1, 'the label save');
  assert.deepEqual(sent[0], { id, label_ids: [label] });
  await until(async () => (await page.locator(`#notes-chips [data-label-id="${label}"]`).count()) === 1, 'the chip');
  assert.equal(sql(`SELECT COUNT(*) FROM note_versions WHERE note_id = ${id}`), '2');
  // The owner's click on a chip takes the label off.
  await page.click(`#notes-chips [data-label-id="${label}"]`);
  await until(() => sent.length === 2, 'the label removal');
  assert.deepEqual(sent[1], { id, label_ids: [] });
  await until(async () => (await page.locator('#notes-chips [data-label-id]').count()) === 0, 'no chip');

  // The share dialog refuses the owner's own address.
  await page.click('#notes-share');
  await page.fill('#notes-share-address', users()[0].email.toUpperCase());
  await page.click('#notes-share-add');
  assert.equal(await page.textContent('#notes-share-error'), 'You cannot share a note with yourself');
  assert.equal(await page.locator('#notes-share-list [data-share]').count(), 0);
  await page.fill('#notes-share-address', users()[2].email);
  await page.click('#notes-share-add');
  await page.click('#notes-share-save');
  await until(async () => (await page.textContent('#notes-share')) === 'Shared', 'the Shared button');
  assert.equal(sql(`SELECT shared_with || '|' || can_edit FROM note_shares WHERE note_id = ${id}`), `${users()[2].email}|0`);

  // History: restoring the first version reloads with its text.
  await page.click('#notes-history');
  const rows = page.locator('#notes-history-list [data-version-id]');
  await until(async () => (await rows.count()) === 2, 'two versions');
  await rows.nth(1).click();
  assert.match(await page.textContent('#notes-history-preview'), /first text/);
  await Promise.all([page.waitForEvent('load'), page.click('#notes-history-restore')]);
  await page.waitForFunction(() => window.__zqNotesEditor !== undefined);
  assert.equal(await page.locator('#notes-editor .zq-note-block').first().innerText(), 'first text');
  assert.match(page.url(), new RegExp(`id=${id}`));

  // A note named by the address but outside the listed search is fetched
  // and added to the list; the address keeps the search.
  await page.goto(`${origin}/notes?q=nothing-matches&id=${id}`);
  await page.waitForFunction(() => window.__zqNotesEditor !== undefined);
  await page.locator(`#notes-list [data-note-id="${id}"]`).waitFor();
  assert.equal(await page.locator('#notes-list [data-note-id]').count(), 1);
  assert.equal(await page.locator('#notes-editor .zq-note-block').first().innerText(), 'first text');
  assert.match(page.url(), new RegExp(`/notes\\?id=${id}&q=nothing-matches$`));

  // Without a note in the address a wide layout opens the first of the list.
  await openPage(page, origin);
  const first = Number(await page.locator('#notes-list [data-note-id]').first().getAttribute('data-note-id'));
  assert.equal(await page.evaluate(() => window.__zqNotesEditor.state.note.id), first);
  assert.match(page.url(), new RegExp(`/notes\\?id=${first}$`));
});

test('sheets without the spreadsheet component: the grid editor saves CSV', async (t) => {
  const { page, origin } = await fx.page(t);
  const id = await createNote(page, 'name,qty\npears,3\n', { kind: 'sheet', title: 'Stock' });
  // The host script answers empty, so the page has no component to mount.
  await page.route(/\/static\/js\/zudirazav-host\.js/, (route) =>
    route.fulfill({ status: 200, contentType: 'text/javascript', body: '' }));
  const sent = captureUpdates(page);
  await openPage(page, origin, id);
  const saved = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/notes/update');
  await page.fill('#notes-grid [data-cell="1:1"]', '4, more');
  await until(() => sent.length === 1, 'the sheet save');
  assert.equal(sent[0].body, 'name,qty\npears,"4, more"\n');
  await saved;
  assert.equal(sql(`SELECT body FROM notes WHERE id = ${id}`), 'name,qty\npears,&#34;4, more&#34;\n');
});

test('phone layout: nothing opens by itself and a sheet shows the preview frame', async (t) => {
  const { page, origin } = await fx.page(t, { viewport: { width: 390, height: 800 } });
  await createNote(page, 'a phone note');
  const sheet = await createNote(page, 'x,y\n1,2\n', { kind: 'sheet', title: 'Phone sheet' });
  await openPage(page, origin);
  assert.equal(await page.isVisible('#notes-list'), true);
  assert.equal(await page.isVisible('#notes-detail'), false);
  assert.equal(await page.evaluate(() => window.__zqNotesEditor.state.note), null);
  await page.screenshot({ path: path.join(shots, 'notes-phone-list.png') });

  await page.locator(`[data-note-id="${sheet}"]`).click();
  const frame = page.locator('#notes-sheet-preview');
  assert.equal(await frame.getAttribute('sandbox'), '');
  assert.equal(await frame.getAttribute('src'), null);
  await until(async () => /<table/.test((await frame.getAttribute('srcdoc')) || ''), 'the preview');
  await page.frameLocator('#notes-sheet-preview').locator('td', { hasText: 'x' }).first().waitFor();
  assert.equal(await page.isVisible('#notes-list'), false);
  await page.screenshot({ path: path.join(shots, 'notes-phone-sheet.png') });
});
