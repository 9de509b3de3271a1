// Notes editor in Chromium against the real server: opening a 2,000-line
// note until its blocks are laid out, and the time from a key in the open
// block of that note to the updated block (layout included, paint not).
// Targets: opening under 150 ms, keys at a p95 under 16 ms.
//
// Run (test services started, their environment sourced):
//   MQ_SERVER_BIN=build/release/mailquill-server node bench/notes/editor_bench.mjs
// or `ninja -C <build> notes_editor_bench_js`. The timings are taken inside
// the page (performance.now()), so the driver's round trips do not count.
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const { startServer, launchBrowser, signIn, users } = await import(path.join(here, '..', '..', 'tests', 'browser', 'harness.mjs'));

const OPENS = Number(process.env.MQ_BENCH_OPENS || 15);
const KEYS = Number(process.env.MQ_BENCH_KEYS || 150);

// A 2,000-line note of the usual mix: headings, paragraphs, lists with
// continuation lines, quotes, fenced code, tables and blank lines.
function bigNote() {
  const out = [];
  let i = 0;
  while (out.length < 2000) {
    i++;
    switch (i % 8) {
      case 0: out.push(`## Section ${i}`); break;
      case 1: out.push(`Paragraph ${i} with **bold**, _italic_, \`code\` and a [link](https://example.org/${i}).`); break;
      case 2: out.push(`- item ${i}`, `  continued ${i}`, `- item ${i} b`, `  - nested ${i}`); break;
      case 3: out.push(`> quoted ${i}`, `> more ${i}`); break;
      case 4: out.push('```js', `const v${i} = ${i} < 2 && "<div>";`, '```'); break;
      case 5: out.push(`| a${i} | b |`, '|---|---|', `| ${i} | x |`); break;
      case 6: out.push(''); break;
      default: out.push(`1. step ${i}`, `2. step ${i} b`); break;
    }
  }
  return out.slice(0, 2000).join('\n');
}

function pct(xs, p) {
  const s = xs.slice().sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))];
}
const fmt = (xs) => `median ${pct(xs, 50).toFixed(1)} ms, p95 ${pct(xs, 95).toFixed(1)} ms, max ${Math.max(...xs).toFixed(1)} ms (n=${xs.length})`;

const server = await startServer();
const browser = await launchBrowser();
try {
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  const page = await context.newPage();
  await signIn(page, server.origin, users()[0]);
  const create = (title, body) => page.evaluate(async ([t, b]) => {
    const res = await fetch('/api/notes/create', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ title: t, body: b, kind: 'note', label_ids: [] }) });
    return (await res.json()).id;
  }, [title, body]);
  const big = await create('Big', bigNote());
  const small = await create('Small', 'a small note');
  await page.goto(`${server.origin}/notes?id=${small}`);
  await page.waitForFunction(() => window.__zqNotesEditor && window.__zqNotesEditor.state.note);

  // Opening: a click on the big note's row until its blocks are laid out;
  // the small note in between.
  // "shown": the click until the first screen is rendered and laid out;
  // "complete": until every block of the note is rendered.
  const opens = [];
  const completes = [];
  for (let i = 0; i < OPENS; i++) {
    const [shown, complete] = await page.evaluate(async (id) => {
      const t0 = performance.now();
      document.querySelector(`[data-note-id="${id}"]`).click();
      document.getElementById('notes-editor').getBoundingClientRect();
      const t1 = performance.now();
      while (window.__zqNotesEditor.pendingBlocks() > 0) await new Promise((r) => setTimeout(r, 1));
      return [t1 - t0, performance.now() - t0];
    }, big);
    opens.push(shown);
    completes.push(complete);
    await page.evaluate((id) => document.querySelector(`[data-note-id="${id}"]`).click(), small);
  }
  const blocks = await page.evaluate((id) => {
    document.querySelector(`[data-note-id="${id}"]`).click();
    return document.querySelectorAll('#notes-editor .zq-note-block').length;
  }, big);

  // Keys: a line in the middle opened; each key timed from the start of its
  // keydown to the end of the editor's handling (its keydown for the keys
  // the editor takes, the input event for typed text) plus a forced layout.
  await page.waitForFunction(() => window.__zqNotesEditor.pendingBlocks() === 0);
  await page.evaluate(() => {
    const ed = window.__zqNotesEditor;
    ed.openLine(1000, -1);
    window.__keyTimes = [];
    let t0 = 0;
    const done = () => {
      document.getElementById('notes-editor').getBoundingClientRect();
      window.__keyTimes.push(performance.now() - t0);
    };
    const ta = document.getElementById('notes-open-block');
    document.addEventListener('keydown', () => { t0 = performance.now(); }, true);
    ta.addEventListener('keydown', (e) => { if (e.defaultPrevented) done(); });
    ta.addEventListener('input', done);
  });
  const take = async (into) => {
    const v = await page.evaluate(() => window.__keyTimes.pop());
    if (v !== undefined) into.push(v);
  };
  const keys = async () => {
    const typing = [];
    const structural = [];
    for (let i = 0; i < KEYS; i++) {
      await page.keyboard.press('x');
      await take(typing);
      if (i % 3 === 0) {
        await page.keyboard.press('Enter');
        await take(structural);
        await page.keyboard.press('Backspace');
        await take(structural);
      }
    }
    return [typing, structural];
  };
  const [typing, structural] = await keys();
  // The same keys in the one-line note: what a key costs the browser anyway.
  await page.evaluate((id) => {
    document.querySelector(`[data-note-id="${id}"]`).click();
    window.__zqNotesEditor.openLine(0, -1);
  }, small);
  const [baseTyping, baseStructural] = await keys();
  // Nothing typed is saved into the benchmark's numbers: the save is a
  // request after 800 ms of quiet.
  const all = typing.concat(structural);
  console.log(`notes editor: ${blocks} blocks in the 2,000-line note`);
  console.log(`open 2,000-line note, first screen: ${fmt(opens)} (target < 150 ms)`);
  console.log(`open 2,000-line note, every block rendered: ${fmt(completes)}`);
  console.log(`key -> block, typing: ${fmt(typing)}`);
  console.log(`key -> block, Enter/Backspace: ${fmt(structural)}`);
  console.log(`key -> block, all: ${fmt(all)} (target p95 < 16 ms)`);
  console.log(`baseline, one-line note: typing ${fmt(baseTyping)}; Enter/Backspace ${fmt(baseStructural)}`);
  await context.close();
} finally {
  await browser.close();
  await server.stop();
}
