// Sheets on the notes page in Chromium against the real server: the page
// mounts the spreadsheet component through the host bridge, stores the
// workbook it hands over as "xlsx:b64:" (3 s after a change, at Ctrl+S
// inside it, and before another note opens), keeps read-only shares
// read-only and follows the shell's dark mode. Request bodies are captured
// from the page; stored rows are read with sqlite3. Screenshots go to
// MQ_SCREENSHOT_DIR (default build/screenshots).
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { after, before } from 'node:test';
import { fixture, pauseClock, test, users } from './harness.mjs';

const Z = createRequire(import.meta.url)('../../web/static/vendor/zudirazav/zudirazav.js');

const fx = fixture();
before(fx.setUp);
after(fx.tearDown);

const shots = process.env.MQ_SCREENSHOT_DIR || path.join(process.cwd(), '..', '..', 'build', 'screenshots');
mkdirSync(shots, { recursive: true });

function sql(query) {
  const db = path.join(fx.server.dir, 'mailquill.db');
  return execFileSync('sqlite3', ['-cmd', '.timeout 20000', db, query], { encoding: 'utf8' }).replace(/\n$/, '');
}

async function api(page, url, body) {
  return page.evaluate(async ([u, b]) => {
    const init = b === undefined ? {} : { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(b) };
    const res = await fetch(u, init);
    const text = await res.text();
    if (!res.ok) throw new Error(`${u}: ${res.status} ${text}`);
    return text;
  }, [url, body]);
}
const createNote = async (page, body, { kind = 'sheet', title = 'T' } = {}) =>
  JSON.parse(await api(page, '/api/notes/create', { title, body, kind, label_ids: [] })).id;

function captureUpdates(page) {
  const sent = [];
  page.on('request', (r) => {
    if (new URL(r.url()).pathname === '/api/notes/update') sent.push(r.postDataJSON());
  });
  return sent;
}

async function until(fn, what, ms = 30000) {
  const end = Date.now() + ms;
  for (;;) {
    if (await fn()) return;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 25));
  }
}

// Opens the notes page at a sheet; resolves to the component's frame once
// its grid is drawn.
async function openSheet(page, origin, id) {
  await page.goto(`${origin}/notes?id=${id}`);
  return sheetFrame(page);
}
async function sheetFrame(page) {
  const el = await page.waitForSelector('#notes-sheet-editor iframe');
  const frame = await el.contentFrame();
  await frame.waitForSelector('[data-cell="A1"]', { timeout: 30000 });
  return frame;
}
const cellText = (frame, a) => frame.textContent(`[data-cell="${a}"]`);
const sheetDirty = (page) => page.evaluate(() => !!(window.__zqNotesEditor.state.sheet && window.__zqNotesEditor.state.sheet.dirty));
const status = (page) => page.textContent('#notes-status');

// The cells of the server's sheet preview, empty ones left out.
function previewCells(html) {
  return [...html.matchAll(/<td[^>]*>([\s\S]*?)<\/td>/g)].map((m) => m[1]).filter((s) => s !== '');
}

async function typeInto(page, frame, cell, text) {
  await frame.click(`[data-cell="${cell}"]`);
  await page.keyboard.type(text);
  await page.keyboard.press('Enter');
}

test('a CSV sheet opens in the component, is stored as XLSX 3 s after a change, once, and reopens to that grid', async (t) => {
  const { page, origin } = await fx.page(t, { clock: true });
  const id = await createNote(page, 'name,qty\nbolt,2\n', { title: 'Parts' });
  const sent = captureUpdates(page);
  const frame = await openSheet(page, origin, id);
  await pauseClock(page);
  assert.equal(await page.isVisible('#notes-editor'), false);
  assert.equal(await page.getAttribute('#notes-sheet-editor iframe', 'aria-readonly'), null);
  assert.equal(await cellText(frame, 'B2'), '2');

  await typeInto(page, frame, 'C3', 'hello');
  await until(() => sheetDirty(page), 'the dirty report');
  await page.clock.runFor(2900);
  assert.equal(sent.length, 0, 'nothing before 3 s have passed');
  await page.clock.runFor(200);
  await until(() => sent.length === 1, 'the sheet save');
  assert.deepEqual(Object.keys(sent[0]).sort(), ['body', 'encoding', 'id', 'session']);
  assert.equal(sent[0].id, id);
  assert.equal(sent[0].encoding, 'xlsx');
  assert.match(sent[0].body, /^xlsx:b64:UEsDB[A-Za-z0-9+/]+=*$/);
  await until(async () => (await status(page)) === 'Saved', 'Saved');
  // The workbook is stored once, not once for the request and again for
  // the bytes it answered.
  assert.equal(sent.length, 1);
  assert.equal(sql(`SELECT body = ${"'" + sent[0].body + "'"} FROM notes WHERE id = ${id}`), '1');
  assert.deepEqual(previewCells(await api(page, `/api/notes/sheet-preview?id=${id}`)), ['name', 'qty', 'bolt', '2', 'hello']);

  // A later visit opens the stored workbook.
  const again = await openSheet(page, origin, id);
  assert.deepEqual(await Promise.all(['A1', 'B1', 'A2', 'B2', 'C3'].map((a) => cellText(again, a))), ['name', 'qty', 'bolt', '2', 'hello']);
  assert.equal(sent.length, 1);
});

test('a workbook saved with deflated entries reads on the server as the same workbook stored', async (t) => {
  const { page } = await fx.page(t);
  // Two sheets, a formula, dates, booleans, errors, texts to escape, and a
  // first sheet large enough that its part is deflated.
  const wb = Z.workbookFromCsv('Item,Qty,When\n', 'Main');
  wb.stylesXml = '<styleSheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><cellXfs count="2"><xf numFmtId="0"/><xf numFmtId="14"/></cellXfs></styleSheet>';
  wb.xfNumFmt = [0, 14];
  for (let r = 1; r < 150; r++) {
    Z.setCell(wb.sheets[0], r, 0, { t: 's', v: r % 7 ? `part <${r}> & co` : 'Café ☕' });
    Z.setCell(wb.sheets[0], r, 1, r % 5 ? { t: 'n', v: r * 1.5 } : { t: 'b', v: r % 2 === 0 });
    Z.setCell(wb.sheets[0], r, 2, { t: 'n', v: 45000 + r, s: 1 });
  }
  Z.setCell(wb.sheets[0], 150, 1, { t: 'n', v: 42, f: 'SUM(B2:B150)' });
  Z.setCell(wb.sheets[0], 151, 1, { t: 'e', v: '#DIV/0!' });
  const second = Z.newSheet('Second');
  Z.setCell(second, 0, 0, { t: 's', v: 'other' });
  wb.sheets.push(second);
  const stored = Buffer.from(Z.writeXlsx(wb));
  const packed = Buffer.from(await Z.writeXlsxPacked(wb));
  assert.ok(packed.length < stored.length / 2);

  const previews = [];
  for (const bytes of [stored, packed]) {
    const id = await createNote(page, '', { title: 'Kept' });
    await api(page, '/api/notes/update', { id, body: 'xlsx:b64:' + bytes.toString('base64'), encoding: 'xlsx', session: 's1' });
    previews.push(await api(page, `/api/notes/sheet-preview?id=${id}`));
  }
  assert.equal(previews[1], previews[0]);
  const cells = previewCells(previews[1]);
  for (const text of ['Item', 'part &lt;8&gt; &amp; co', 'Café ☕', '3', 'TRUE', '03-16-23', '42', '#DIV/0!']) {
    assert.ok(cells.includes(text), text);
  }
});

test('Ctrl+S in the component stores at once; a changed sheet left for another note is stored first', async (t) => {
  const { page, origin } = await fx.page(t, { clock: true });
  const id = await createNote(page, 'a,b\n', { title: 'Quick' });
  const other = await createNote(page, 'just text', { kind: 'note', title: 'Other' });
  const sent = captureUpdates(page);
  const frame = await openSheet(page, origin, id);
  await pauseClock(page);

  await typeInto(page, frame, 'A2', 'x');
  await page.keyboard.press('Control+s');
  await until(() => sent.length === 1, 'the save of Ctrl+S');
  await until(async () => (await status(page)) === 'Saved', 'Saved');
  assert.equal(sent.length, 1);
  assert.deepEqual(previewCells(await api(page, `/api/notes/sheet-preview?id=${id}`)), ['a', 'b', 'x']);

  // The clock stays still: the workbook goes because the sheet is left.
  await typeInto(page, frame, 'B2', '7');
  await until(() => sheetDirty(page), 'the dirty report');
  await page.locator(`[data-note-id="${other}"]`).click();
  await page.locator('#notes-editor .zq-note-block', { hasText: 'just text' }).waitFor();
  await until(() => sent.length === 2, 'the save on leaving');
  assert.equal(sent[1].id, id);
  await until(async () => (await page.locator('#notes-sheet iframe').count()) === 0, 'the left frame to go');
  assert.deepEqual(previewCells(await api(page, `/api/notes/sheet-preview?id=${id}`)), ['a', 'b', 'x', '7']);
  assert.equal(sent.length, 2);
});

test('a read-only shared sheet takes no typing and stores nothing', async (t) => {
  const owner = await fx.page(t);
  const id = await createNote(owner.page, 'k,v\none,1\n', { title: 'Shared sheet' });
  await api(owner.page, '/api/notes/set-shares', { id, shares: [{ shared_with: users()[1].email, can_edit: false }] });

  const { page, origin } = await fx.page(t, { who: 1 });
  const sent = captureUpdates(page);
  await page.goto(`${origin}/notes?id=${id}`);
  await until(async () => (await page.textContent('#notes-banner')).includes('only read'), 'the banner');
  const frame = await sheetFrame(page);
  assert.equal(await page.getAttribute('#notes-sheet-editor iframe', 'aria-readonly'), 'true');
  await frame.click('[data-cell="B2"]');
  await page.keyboard.type('9');
  await page.keyboard.press('Enter');
  await page.keyboard.press('Delete');
  await page.keyboard.press('Control+s');
  assert.equal(await cellText(frame, 'B2'), '1');
  // A workbook handed over anyway (asked for here) is not stored.
  await page.evaluate(() => window.__zqNotesEditor.state.sheet.ctrl.requestSave());
  assert.equal(await sheetDirty(page), false);
  assert.equal(sent.length, 0);
  assert.equal(await status(page), 'Read-only');
});

test('the dark-mode button recolours the sheet and the frame\'s address follows', async (t) => {
  const { page, origin } = await fx.page(t);
  const id = await createNote(page, 'Fruit,Count,Price\napples,12,0.5\npears,3,1.25\nplums,40,0.1\n', { title: 'Market' });
  let frame = await openSheet(page, origin, id);
  // Pages start dark until the user picks light.
  assert.match(await page.getAttribute('#notes-sheet-editor iframe', 'src'), /theme=dark$/);
  assert.equal(await frame.evaluate(() => document.body.className), 'dark');
  await page.screenshot({ path: path.join(shots, 'notes-sheet-dark.png') });

  for (const mode of ['light', 'dark']) {
    const settings = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/settings');
    await page.click('#dark-mode-btn');
    // The running component recolours at once, then reloads with the mode
    // in its address and opens the sheet again.
    await frame.waitForFunction((m) => document.body.className === (m === 'dark' ? 'dark' : ''), mode);
    await settings;
    await until(async () => (await page.getAttribute('#notes-sheet-editor iframe', 'src')).endsWith('theme=' + mode), 'the address');
    frame = await (await page.$('#notes-sheet-editor iframe')).contentFrame();
    await frame.waitForFunction((m) => location.search.endsWith('theme=' + m) &&
      (document.querySelector('[data-cell="B3"]') || {}).textContent === '3', mode);
    if (mode === 'light') await page.screenshot({ path: path.join(shots, 'notes-sheet-light.png') });
  }
});
