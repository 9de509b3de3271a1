// The spreadsheet host bridge (js/zudirazav-host.js) and our own component
// in Chromium against the real server: the message protocol against a
// small stand-in component, then the real component's grid, saving through
// the files API (judged by the server's sheet preview), and co-editing of a
// shared sheet by two accounts through the relay.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe } from 'node:test';
import { createRequire } from 'node:module';
import { fixture, test, users } from './harness.mjs';

const Z = createRequire(import.meta.url)('../../web/static/vendor/zudirazav/zudirazav.js');

const here = path.dirname(fileURLToPath(import.meta.url));
const testdata = path.join(here, '..', 'sheets', 'testdata');

const fx = fixture();
before(fx.setUp);
after(fx.tearDown);

async function api(page, url, body) {
  return page.evaluate(async ([u, b]) => {
    const init = b === undefined ? {} : { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(b) };
    const res = await fetch(u, init);
    const text = await res.text();
    return { status: res.status, text };
  }, [url, body]);
}

async function createSheet(page, name, body) {
  const r = await api(page, '/api/files/create', { name, kind: 'sheet', body });
  assert.equal(r.status, 200, r.text);
  return JSON.parse(r.text).id;
}

// A page that carries the host script: the file viewer page of a sheet.
async function hostPage(t, { who = 0, id } = {}) {
  const p = await fx.page(t, { who });
  const fileId = id || (await createSheet(p.page, 'Host', 'a,b\n'));
  await p.page.goto(`${p.origin}/files/view?id=${fileId}`);
  await p.page.waitForFunction(() => typeof window.__zqZudirazavMount === 'function');
  return { ...p, fileId };
}

// Mounts a component in a fresh box; the page records every callback in
// window.events. Resolves when the frame element exists.
async function mount(page, opts) {
  await page.evaluate((o) => {
    window.events = [];
    const box = document.createElement('div');
    box.id = 'zr-box';
    box.style.cssText = 'width:900px;height:500px';
    document.body.appendChild(box);
    const rec = (kind) => (v) => {
      let val = v;
      if (v instanceof ArrayBuffer) val = { bytes: Array.from(new Uint8Array(v)) };
      window.events.push([kind, val]);
    };
    window.ctrl = window.__zqZudirazavMount(box, {
      ...o, onDirty: rec('dirty'), onSave: rec('save'), onCommands: rec('commands'), onFailed: rec('failed'),
    });
  }, opts);
}

const events = (page, kind) => page.evaluate((k) => window.events.filter((e) => e[0] === k).map((e) => e[1]), kind);
const waitEvent = (page, kind, n = 1) =>
  page.waitForFunction(([k, c]) => window.events.filter((e) => e[0] === k).length >= c, [kind, n]);

// Replaces the served bundle by files of the test's own (the working
// folder's bundle wins over the compiled one).
function standIn(t, files) {
  const bundle = path.join(fx.server.dir, 'web', 'static', 'vendor', 'zudirazav');
  mkdirSync(bundle, { recursive: true });
  for (const [name, text] of Object.entries(files)) writeFileSync(path.join(bundle, name), text);
  t.after(() => rmSync(path.join(fx.server.dir, 'web'), { recursive: true, force: true }));
}

// A stand-in component: reports ready, records what it receives in
// window.got and answers a save request as window.answer says.
const STAND_IN = {
  'index.html': '<!doctype html><title>stand-in</title><p>stand-in</p><script src="s.js"></script>',
  's.js': `
    window.got = [];
    window.answer = 'bytes';
    addEventListener('message', (e) => {
      if (e.source !== parent) return;
      const m = e.data;
      window.got.push({ type: m.type, name: m.name, mode: m.mode, on: m.on, author: m.author,
        commands: m.commands, bytes: m.bytes ? Array.from(new Uint8Array(m.bytes)) : undefined });
      if (m.type === 'zudirazav:saveBytesRequest') {
        if (window.answer === 'bytes') parent.postMessage({ type: 'zudirazav:saveBytes', bytes: new Uint8Array([80, 75, 1]).buffer }, location.origin);
        if (window.answer === 'error') parent.postMessage({ type: 'zudirazav:saveBytes', error: 'nope' }, location.origin);
      }
    });
    parent.postMessage({ type: 'zudirazav:ready', version: 'stand-in' }, location.origin);
  `,
};

const frameOf = async (page) => (await page.$('#zr-box iframe')).contentFrame();

describe('host bridge with a stand-in component', () => {
  test('opens the body as CSV or XLSX by its form', async (t) => {
    standIn(t, STAND_IN);
    const { page } = await hostPage(t);
    const cases = [
      ['', 'Book.csv'],
      ['x;y', 'Book.csv'],
      ['one\ntwo', 'Book.csv'],
      ['PK\u0003\u0004,\n', 'Book.xlsx'],
      ['no separators', 'Book.xlsx'],
      ['a,\u0000', 'Book.xlsx'],
      ['PK', 'Book.xlsx'],
    ];
    for (const [body, name] of cases) {
      await mount(page, { body, name: 'Book', editable: true, author: 'me@example.org', theme: 'light' });
      const frame = await frameOf(page);
      await frame.waitForFunction(() => window.got && window.got.length > 0);
      const got = await frame.evaluate(() => window.got[0]);
      assert.equal(got.type, 'zudirazav:open');
      assert.equal(got.name, name, JSON.stringify(body));
      assert.deepEqual(got.bytes, Array.from(body, (c) => c.charCodeAt(0) & 0xff));
      const el = await page.$('#zr-box iframe');
      assert.equal(await el.getAttribute('title'), 'Sheet editor');
      assert.equal(await el.getAttribute('src'), '/zudirazav/index.html?host=parent&author=me%40example.org&theme=light');
      await page.evaluate(() => { window.ctrl.destroy(); document.getElementById('zr-box').remove(); });
    }
    // The default name, and a read-only frame marked so.
    await mount(page, { body: 'a,b', editable: false });
    const frame = await frameOf(page);
    await frame.waitForFunction(() => window.got && window.got.length > 0);
    assert.equal(await frame.evaluate(() => window.got[0].name), 'Sheet.csv');
    assert.equal(await page.getAttribute('#zr-box iframe', 'aria-readonly'), 'true');
    assert.equal(await page.getAttribute('#zr-box iframe', 'src'), '/zudirazav/index.html?host=parent');
  });

  test('save requests: bytes, an error, no answer', async (t) => {
    standIn(t, STAND_IN);
    const { page } = await hostPage(t);
    await page.clock.install();
    // Paused, the page clock moves only by runFor, whatever the machine's load.
    await page.clock.pauseAt(Date.now() + 2000);
    await mount(page, { body: 'a,b', editable: true });
    const frame = await frameOf(page);
    await frame.waitForFunction(() => window.got && window.got.length > 0);
    assert.deepEqual(await page.evaluate(() => window.ctrl.requestSave().then((b) => b && Array.from(new Uint8Array(b)))), [80, 75, 1]);
    assert.deepEqual(await events(page, 'save'), [{ bytes: [80, 75, 1] }]);
    await frame.evaluate(() => { window.answer = 'error'; });
    assert.equal(await page.evaluate(() => window.ctrl.requestSave()), null);
    await frame.evaluate(() => { window.answer = 'none'; });
    await page.evaluate(() => { window.pending = 'waiting'; window.ctrl.requestSave().then((b) => { window.pending = b; }); });
    await frame.waitForFunction(() => window.got.filter((m) => m.type === 'zudirazav:saveBytesRequest').length === 3);
    await page.clock.runFor(9900);
    assert.equal(await page.evaluate(() => window.pending), 'waiting');
    await page.clock.runFor(200);
    await page.waitForFunction(() => window.pending !== 'waiting');
    assert.equal(await page.evaluate(() => window.pending), null);
    assert.equal((await events(page, 'save')).length, 1);
  });

  test('a silent component times out after 30 seconds of the page clock', async (t) => {
    standIn(t, { 'index.html': '<!doctype html><title>silent</title><p>silent</p>' });
    const { page } = await hostPage(t);
    await page.clock.install();
    // Paused, the page clock moves only by runFor, whatever the machine's load.
    await page.clock.pauseAt(Date.now() + 2000);
    await mount(page, { body: 'a,b', editable: true });
    await (await frameOf(page)).waitForSelector('text=silent');
    await page.clock.runFor(29000);
    assert.deepEqual(await events(page, 'failed'), []);
    await page.clock.runFor(1500);
    await waitEvent(page, 'failed');
    assert.deepEqual(await events(page, 'failed'), ['timeout']);
  });

  test('only the own frame of the own origin is heard', async (t) => {
    standIn(t, STAND_IN);
    const { page } = await hostPage(t);
    await mount(page, { body: 'a,b', editable: true });
    const frame = await frameOf(page);
    await frame.waitForFunction(() => window.got && window.got.length > 0);
    await page.evaluate(async () => {
      const arrived = (n) => new Promise((resolve) => {
        let seen = 0;
        const l = (e) => { if (e.data && e.data.probe && ++seen === n) { removeEventListener('message', l); resolve(); } };
        addEventListener('message', l);
      });
      const done = arrived(3);
      // Another frame of this origin, a frame of an opaque origin, the page itself.
      const other = document.createElement('iframe');
      other.srcdoc = '<script>parent.postMessage({type:"zudirazav:dirty",dirty:true,probe:1},"*")<\/script>';
      document.body.appendChild(other);
      const opaque = document.createElement('iframe');
      opaque.setAttribute('sandbox', 'allow-scripts');
      opaque.srcdoc = '<script>parent.postMessage({type:"zudirazav:failed",error:"x",probe:1},"*")<\/script>';
      document.body.appendChild(opaque);
      window.postMessage({ type: 'zudirazav:save', bytes: new ArrayBuffer(2), probe: 1 }, location.origin);
      await done;
    });
    // The component's own message still arrives, after the others.
    await frame.evaluate(() => parent.postMessage({ type: 'zudirazav:dirty', dirty: true }, location.origin));
    await waitEvent(page, 'dirty');
    assert.deepEqual(await events(page, 'dirty'), [true]);
    assert.deepEqual(await events(page, 'failed'), []);
    assert.deepEqual(await events(page, 'save'), []);
  });

  test('theme sync posts the mode, then sets the address 350 ms later; destroy removes the frame', async (t) => {
    standIn(t, STAND_IN);
    const { page } = await hostPage(t);
    await page.clock.install();
    // Paused, the page clock moves only by runFor, whatever the machine's load.
    await page.clock.pauseAt(Date.now() + 2000);
    await mount(page, { body: 'a,b', editable: true, theme: 'light' });
    const frame = await frameOf(page);
    await frame.waitForFunction(() => window.got && window.got.length > 0);
    // A save before the theme change: the reloaded component opens those bytes.
    await page.evaluate(() => window.ctrl.requestSave());
    await page.evaluate(() => window.__zqZudirazavThemeSync('dark'));
    await frame.waitForFunction(() => window.got.some((m) => m.type === 'zudirazav:theme'));
    assert.equal(await frame.evaluate(() => window.got.find((m) => m.type === 'zudirazav:theme').mode), 'dark');
    await page.clock.runFor(300);
    assert.match(await page.getAttribute('#zr-box iframe', 'src'), /theme=light$/);
    await page.clock.runFor(100);
    assert.match(await page.getAttribute('#zr-box iframe', 'src'), /theme=dark$/);
    // The reloaded component is opened again, and its page has loaded.
    await frame.waitForFunction(() => location.search.endsWith('theme=dark') && window.got && window.got.some((m) => m.type === 'zudirazav:open'));
    assert.deepEqual(await frame.evaluate(() => window.got.filter((m) => m.type === 'zudirazav:open').map((m) => [m.name, m.bytes])),
      [['Sheet.xlsx', [80, 75, 1]]]);
    await page.waitForFunction(() => {
      const w = document.querySelector('#zr-box iframe').contentWindow;
      return w.location.search.endsWith('theme=dark') && w.document.readyState === 'complete';
    });
    await page.evaluate(() => window.ctrl.destroy());
    assert.equal(await page.$('#zr-box iframe'), null);
  });

  test('relay calls reach the component', async (t) => {
    standIn(t, STAND_IN);
    const { page } = await hostPage(t);
    await mount(page, { body: 'a,b', editable: true });
    const frame = await frameOf(page);
    await frame.waitForFunction(() => window.got && window.got.length > 0);
    await page.evaluate(() => {
      window.ctrl.coedit(true);
      window.ctrl.apply('me@x', [{ seq: 4, id: 'cell.set', params: { sheet: 0, row: 1, col: 1, value: 3 } }]);
      window.ctrl.undoAuthor('bob@x');
    });
    await frame.waitForFunction(() => window.got.length >= 4);
    const got = await frame.evaluate(() => window.got.slice(1));
    assert.deepEqual(got.map((m) => [m.type, m.on, m.author]),
      [['zudirazav:coedit', true, undefined], ['zudirazav:apply', undefined, 'me@x'], ['zudirazav:undoAuthor', undefined, 'bob@x']]);
    assert.equal(got[1].commands[0].params.value, 3);
  });
});

// ---- the real component -------------------------------------------------------

const cellText = (frame, a) => frame.textContent(`[data-cell="${a}"]`);

async function mountReal(page, body, { editable = true, author = users()[0].email } = {}) {
  await mount(page, { body, name: 'Book', editable, author, theme: 'light' });
  const frame = await frameOf(page);
  await frame.waitForSelector('[data-cell="A1"]');
  return frame;
}

function previewCells(html) {
  return [...html.matchAll(/<td[^>]*>([\s\S]*?)<\/td>/g)].map((m) => m[1]).filter((s) => s !== '' && !s.includes('empty sheet'));
}

describe('our component', () => {
  test('CSV body, typing, save as XLSX, preview and reopen', async (t) => {
    const { page, fileId } = await hostPage(t);
    const frame = await mountReal(page, 'name,qty\nbolt,2\n');
    assert.equal(await cellText(frame, 'B2'), '2');
    await frame.click('[data-cell="C3"]');
    const dirty = waitEvent(page, 'dirty');
    await page.keyboard.type('hello');
    await page.keyboard.press('Enter');
    await dirty;
    assert.equal(await cellText(frame, 'C3'), 'hello');
    // Escape cancels, Delete clears, Ctrl+Z and Ctrl+Y.
    await frame.click('[data-cell="A1"]');
    await page.keyboard.type('zzz');
    await page.keyboard.press('Escape');
    assert.equal(await cellText(frame, 'A1'), 'name');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('Delete');
    assert.equal(await cellText(frame, 'A2'), '');
    await page.keyboard.press('Control+z');
    assert.equal(await cellText(frame, 'A2'), 'bolt');
    await page.keyboard.press('Control+y');
    assert.equal(await cellText(frame, 'A2'), '');
    await page.keyboard.press('Control+z');

    const bytes = await page.evaluate(() => window.ctrl.requestSave().then((b) => Array.from(new Uint8Array(b))));
    const b64 = Buffer.from(bytes).toString('base64');
    const up = await api(page, '/api/files/update', { id: fileId, body: 'xlsx:b64:' + b64, encoding: 'xlsx' });
    assert.equal(up.status, 200, up.text);
    const preview = await api(page, `/api/files/preview?id=${fileId}`);
    assert.deepEqual(previewCells(preview.text), ['name', 'qty', 'bolt', '2', 'hello']);

    // The saved bytes open to the same grid.
    await page.evaluate(() => { window.ctrl.destroy(); document.getElementById('zr-box').remove(); });
    const again = await mountReal(page, Buffer.from(bytes).toString('latin1'));
    assert.deepEqual(await Promise.all(['A1', 'B1', 'A2', 'B2', 'C3'].map((a) => cellText(again, a))), ['name', 'qty', 'bolt', '2', 'hello']);
    // MQ_SCREENSHOT_DIR keeps pictures of the grid in both themes for a look.
    const shots = process.env.MQ_SCREENSHOT_DIR;
    if (shots) {
      await page.screenshot({ path: path.join(shots, 'zudirazav-light.png') });
      await page.evaluate(() => window.__zqZudirazavThemeSync('dark'));
      await again.waitForFunction(() => document.body.className === 'dark');
      await page.screenshot({ path: path.join(shots, 'zudirazav-dark.png') });
      // The frame then reloads with the dark theme in its address.
      await page.waitForFunction(() => /theme=dark/.test(document.querySelector('#zr-box iframe').getAttribute('src')));
      await (await frameOf(page)).waitForSelector('[data-cell="A1"]');
    }
  });

  test('office-suite workbooks show what the preview shows; a save keeps sheets, formula and style', async (t) => {
    const { page } = await hostPage(t);
    for (const [file, cells] of [
      ['budget.xlsx', { A1: 'Item', C2: '1234.5', E3: '1000000', A3: 'Café ☕', G2: 'has, comma', C3: '-7.25', E4: '3.14159' }],
      ['ledger.xlsx', { A1: 'Day', F2: '#VALUE!', C3: 'Rent', E3: '1' }],
    ]) {
      const body = readFileSync(path.join(testdata, file)).toString('latin1');
      const frame = await mountReal(page, body);
      for (const [a, text] of Object.entries(cells)) assert.equal(await cellText(frame, a), text, `${file} ${a}`);
      await page.evaluate(() => { window.ctrl.destroy(); document.getElementById('zr-box').remove(); });
    }

    // A two-sheet workbook with a formula and a dated cell, written by the
    // component's own writer, edited and saved.
    const wb = Z.workbookFromCsv('x\n', 'Main');
    wb.stylesXml = '<styleSheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><cellXfs count="2"><xf numFmtId="0"/><xf numFmtId="14"/></cellXfs></styleSheet>';
    wb.xfNumFmt = [0, 14];
    Z.setCell(wb.sheets[0], 1, 0, { t: 'n', v: 45000, s: 1 });
    Z.setCell(wb.sheets[0], 2, 0, { t: 'n', v: 4, f: 'A4*2' });
    const second = Z.newSheet('Second');
    Z.setCell(second, 0, 0, { t: 's', v: 'other' });
    wb.sheets.push(second);
    const src = Z.writeXlsx(wb);
    const frame = await mountReal(page, Buffer.from(src).toString('latin1'));
    assert.equal(await cellText(frame, 'A2'), '2023-03-15');
    assert.equal(await cellText(frame, 'A3'), '4');
    await frame.click('[data-cell="B1"]');
    await page.keyboard.type('7');
    await page.keyboard.press('Enter');
    const out = await page.evaluate(() => window.ctrl.requestSave().then((b) => Array.from(new Uint8Array(b))));
    const py = 'import sys, zipfile, io\nz = zipfile.ZipFile(io.BytesIO(sys.stdin.buffer.read()))\nassert z.testzip() is None\n' +
      'w = z.read("xl\u002fworkbook.xml").decode()\ns = z.read("xl\u002fworksheets/sheet1.xml").decode()\n' +
      'print("Main" in w and "Second" in w, "<f>A4*2</f>" in s, \'r="A2" s="1"\' in s, "numFmtId=\\"14\\"" in z.read("xl/styles.xml").decode())\n';
    const r = spawnSync('python3', ['-c', py], { input: Buffer.from(out) });
    assert.equal(r.status, 0, r.stderr.toString());
    assert.equal(r.stdout.toString().trim(), 'True True True True');
  });

  test('a corrupt archive fails; a read-only frame takes no typing and sends nothing', async (t) => {
    const { page } = await hostPage(t);
    await mount(page, { body: 'PK\u0003\u0004garbage', name: 'Bad', editable: true });
    await waitEvent(page, 'failed');
    assert.match((await events(page, 'failed'))[0], /ZIP/);
    await page.evaluate(() => { window.ctrl.destroy(); document.getElementById('zr-box').remove(); });

    const frame = await mountReal(page, 'a,b\n', { editable: false });
    await page.evaluate(() => window.ctrl.coedit(true));
    await frame.click('[data-cell="A1"]');
    await page.keyboard.type('x');
    await page.keyboard.press('Enter');
    await page.keyboard.press('Delete');
    await page.keyboard.press('Control+s');
    assert.equal(await cellText(frame, 'A1'), 'a');
    // A round trip through the component orders the check after the keys.
    await page.evaluate(() => window.ctrl.requestSave());
    assert.deepEqual(await events(page, 'dirty'), []);
    assert.deepEqual(await events(page, 'commands'), []);
  });
});

describe('co-editing a shared sheet', () => {
  test('two accounts see each other\'s cells, presence comes and goes, the stream resumes at its cursor', async (t) => {
    // The second account signs in first: shares go to known accounts.
    const b = await hostPage(t, { who: 1 });
    const a = await hostPage(t, { who: 0 });
    // Closing a relay ends its stream request.
    for (const p of [a, b]) p.watch.expectFailure(/^request failed: GET \S+\/api\/files\/relay\/stream\S* net::ERR_ABORTED$/);
    const id = a.fileId;
    const share = await api(a.page, '/api/files/set-shares', { id, shares: [{ shared_with: users()[1].email, can_edit: true }] });
    assert.equal(share.status, 200, share.text);
    await b.page.goto(`${b.origin}/files/view?id=${id}`);
    await b.page.waitForFunction(() => typeof window.__zqZudirazavMount === 'function');

    const start = async (p, who) => {
      const frame = await mountReal(p.page, 'a,b\n', { author: users()[who].email });
      await p.page.evaluate(([fid, email]) => {
        window.presence = [];
        window.relay = window.__zqZudirazavRelay(window.ctrl, fid, email, { onPresence: (n) => window.presence.push(n) });
      }, [id, users()[who].email]);
      return frame;
    };
    const fa = await start(a, 0);
    await a.page.waitForFunction(() => window.presence.length > 0);
    const fb = await start(b, 1);
    await a.page.waitForFunction(() => window.presence.at(-1) === 2);
    await b.page.waitForFunction(() => window.presence.at(-1) === 2);

    await fa.click('[data-cell="C3"]');
    await a.page.keyboard.type('from a');
    await a.page.keyboard.press('Enter');
    await fb.waitForFunction(() => document.querySelector('[data-cell="C3"]').textContent === 'from a', null, { timeout: 1000 });
    await fb.click('[data-cell="B2"]');
    await b.page.keyboard.type('42');
    await b.page.keyboard.press('Tab');
    await fa.waitForFunction(() => document.querySelector('[data-cell="B2"]').textContent === '42', null, { timeout: 1000 });

    // The log holds the cell commands, no selections.
    const db = path.join(fx.server.dir, 'mailquill.db');
    const q = spawnSync('python3', ['-c',
      'import sqlite3,sys; c=sqlite3.connect(sys.argv[1]); print("\\n".join("%s|%s|%s" % r for r in c.execute("select seq, command, author from sheet_ops where file_id=? order by seq", (int(sys.argv[2]),))))', db, String(id)]);
    assert.equal(q.status, 0, q.stderr.toString());
    assert.deepEqual(q.stdout.toString().trim().split('\n'), [`1|cell.set|${users()[0].email}`, `2|cell.set|${users()[1].email}`]);

    // Presence drops to one when the other page closes its relay.
    await b.page.evaluate(() => window.relay.close());
    await a.page.waitForFunction(() => window.presence.at(-1) === 1);

    // A stream that ends opens again with the highest number seen: the
    // first stream here is answered by interception with hello alone and
    // then cut off; the command sent meanwhile arrives through the catch-up.
    await a.page.evaluate(() => window.relay.close());
    const streams = [];
    await a.page.route('**/api/files/relay/stream*', async (route) => {
      streams.push(route.request().url());
      if (streams.length > 1) return route.continue();
      const sent = await api(b.page, '/api/files/relay', { id, commands: [{ seq: 0, id: 'cell.set', params: { sheet: 0, row: 3, col: 3, value: 'gap' } }] });
      assert.equal(JSON.parse(sent.text).acked, 3);
      return route.fulfill({ status: 200, headers: { 'Content-Type': 'text/event-stream' },
        body: 'event: relay\ndata: {"kind":"hello","peers":["x"],"lastSeq":2}\n\n' });
    });
    await a.page.evaluate(([fid, email]) => {
      window.relay = window.__zqZudirazavRelay(window.ctrl, fid, email, { onPresence: () => {} });
    }, [id, users()[0].email]);
    await fa.waitForFunction(() => document.querySelector('[data-cell="D4"]').textContent === 'gap');
    assert.equal(streams.length, 2);
    assert.doesNotMatch(streams[0], /after=/);
    assert.match(streams[1], /after=2$/);
    await a.page.evaluate(() => window.relay.close());
  });
});
