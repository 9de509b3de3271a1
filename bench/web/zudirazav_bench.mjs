// The spreadsheet component with a 20,000 x 10 workbook in headless
// Chromium (Debian's, through playwright-core): from the host's mount to a
// drawn grid, and one save request answered with XLSX bytes. The bundle
// and the host script are served from the source tree by a loopback server
// here, so no mailquill-server is needed. Each repetition mounts afresh;
// the median and the spread are reported.
//
// With MQ_SERVER_BIN set (a Release mailquill-server; the test services
// running and their environment sourced) it also times the whole save of
// that workbook as a sheet on the notes page: from the page's save request
// to the server's answer to the update (the component's bytes, Base64,
// the transfer, and the server's checking and storing), with the server's
// part (request sent to answer received, as the page's resource timing
// sees it) beside it.
//
//   node bench/web/zudirazav_bench.mjs [repetitions]
//
// Run it pinned and niced like the other benchmarks
// (nice -n 5 taskset -c 2-7 node ...).
import { readFileSync } from 'node:fs';
import http from 'node:http';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.join(here, '..', '..');
const require = createRequire(import.meta.url);
const Z = require(path.join(root, 'web', 'static', 'vendor', 'zudirazav', 'zudirazav.js'));
const reps = Number(process.argv[2] || 5);
const ROWS = 20000;
const COLS = 10;

// Numbers, texts and a header row, as a ledger export looks.
const wb = Z.workbookFromCsv('', 'Data');
for (let c = 0; c < COLS; c++) Z.setCell(wb.sheets[0], 0, c, { t: 's', v: 'Column ' + Z.colName(c) });
for (let r = 1; r < ROWS; r++) {
  for (let c = 0; c < COLS; c++) Z.setCell(wb.sheets[0], r, c, c % 3 === 0 ? { t: 's', v: `item ${r}-${c}` } : { t: 'n', v: r * 10 + c + 0.25 });
}
const xlsx = Buffer.from(Z.writeXlsx(wb));

const files = {
  '/host': ['text/html', '<!doctype html><title>bench</title><div id="box" style="width:1200px;height:800px"></div><script src="/static/js/zudirazav-host.js"></script>'],
  '/static/js/zudirazav-host.js': ['text/javascript', readFileSync(path.join(root, 'web', 'static', 'js', 'zudirazav-host.js'))],
  '/zudirazav/index.html': ['text/html', readFileSync(path.join(root, 'web', 'static', 'vendor', 'zudirazav', 'index.html'))],
  '/zudirazav/zudirazav.js': ['text/javascript', readFileSync(path.join(root, 'web', 'static', 'vendor', 'zudirazav', 'zudirazav.js'))],
  '/book.xlsx': ['application/octet-stream', xlsx],
};
const server = http.createServer((req, res) => {
  const f = files[new URL(req.url, 'http://x').pathname];
  if (!f) { res.writeHead(404); res.end(); return; }
  res.writeHead(200, { 'Content-Type': f[0] });
  res.end(f[1]);
});
await new Promise((r) => server.listen(0, '127.0.0.1', r));
const origin = `http://127.0.0.1:${server.address().port}`;

const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };
const fmt = (xs) => `median ${median(xs).toFixed(0)} ms (min ${Math.min(...xs).toFixed(0)}, max ${Math.max(...xs).toFixed(0)})`;

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium', headless: true,
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1'],
});
const page = await (await browser.newContext({ viewport: { width: 1280, height: 900 } })).newPage();
await page.goto(origin + '/host');
await page.evaluate(async () => {
  const buf = await fetch('/book.xlsx').then((r) => r.arrayBuffer());
  const u8 = new Uint8Array(buf);
  let s = '';
  for (let i = 0; i < u8.length; i += 0x8000) s += String.fromCharCode.apply(null, u8.subarray(i, i + 0x8000));
  window.body = s;
});

const open = [];
const save = [];
for (let i = 0; i < reps; i++) {
  const ms = await page.evaluate(() => new Promise((resolve) => {
    const box = document.getElementById('box');
    const t0 = performance.now();
    window.ctrl = window.__zqZudirazavMount(box, { body: window.body, name: 'Book', editable: true, onFailed: (e) => resolve(-1) });
    const frame = box.querySelector('iframe');
    const poll = () => {
      const d = frame.contentDocument;
      if (d && d.querySelector('[data-cell="J2"]')) {
        requestAnimationFrame(() => resolve(performance.now() - t0));
        return;
      }
      setTimeout(poll, 5);
    };
    poll();
  }));
  if (ms < 0) throw new Error('the workbook did not open');
  open.push(ms);
  save.push(await page.evaluate(async () => {
    const t0 = performance.now();
    const b = await window.ctrl.requestSave();
    if (!b || b.byteLength < 1000) throw new Error('no bytes');
    const ms = performance.now() - t0;
    window.ctrl.destroy();
    return ms;
  }));
}
console.log(`workbook ${ROWS} x ${COLS}, ${(xlsx.length / 1e6).toFixed(1)} MB`);
console.log(`open to a drawn grid: ${fmt(open)}   (goal < 2000 ms)`);
console.log(`save request to bytes: ${fmt(save)}   (goal < 1000 ms)`);
await browser.close();
server.close();

if (process.env.MQ_SERVER_BIN) {
  const { startServer, launchBrowser, signIn, users } = await import(path.join(root, 'tests', 'browser', 'harness.mjs'));
  const mq = await startServer();
  const b = await launchBrowser();
  try {
    const ctx = await b.newContext({ viewport: { width: 1280, height: 900 } });
    // The wake watchdog would take a busy machine's long main-thread work
    // for a frozen window and reload the page mid-run.
    await ctx.addInitScript(() => { window.__zqWakeWatchdog = true; });
    const p = await ctx.newPage();
    await signIn(p, mq.origin, users()[0]);
    await p.goto(`${mq.origin}/notes`);
    const id = await p.evaluate(async (b64) => {
      const res = await fetch('/api/notes/create', { method: 'POST', headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ title: 'Book', body: '', kind: 'sheet', label_ids: [] }) });
      const note = await res.json();
      const up = await fetch('/api/notes/update', { method: 'POST', headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ id: note.id, body: 'xlsx:b64:' + b64, encoding: 'xlsx', session: 'bench' }) });
      if (!up.ok) throw new Error('update ' + up.status);
      return note.id;
    }, xlsx.toString('base64'));
    await p.goto(`${mq.origin}/notes?id=${id}`);
    const frame = await (await p.waitForSelector('#notes-sheet-editor iframe')).contentFrame();
    await frame.waitForSelector('[data-cell="J2"]', { timeout: 60000 });
    const whole = [];
    const server = [];
    const bytesIn = [];
    const sending = [];
    for (let i = 0; i < reps; i++) {
      const [ms, srv, inPage, queued] = await p.evaluate(async () => {
        performance.clearResourceTimings();
        const s = window.__zqNotesEditor.state.sheet;
        const t0 = performance.now();
        await s.ctrl.requestSave();
        const bytesMs = performance.now() - t0;
        await s.inflight;
        const ms = performance.now() - t0;
        const e = performance.getEntriesByType('resource').filter((r) => r.name.endsWith('/api/notes/update')).pop();
        if (!e || document.getElementById('notes-status').textContent !== 'Saved') throw new Error('not saved');
        return [ms, e.responseStart - e.requestStart, bytesMs, e.requestStart - e.startTime];
      });
      whole.push(ms);
      server.push(srv);
      bytesIn.push(inPage);
      sending.push(queued);
    }
    console.log(`notes page save, request to stored: ${fmt(whole)}   (goal < 1000 ms)`);
    console.log(`  the component's bytes in the page: ${fmt(bytesIn)}`);
    console.log(`  fetch called to request sent: ${fmt(sending)}`);
    console.log(`  request sent to answer (the server): ${fmt(server)}`);
  } finally {
    await b.close();
    await mq.stop();
  }
}
