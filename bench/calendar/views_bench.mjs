// The calendar page's views in Chromium against the real server: with 1,250
// events in the page's window (written straight into the SQLite file, spread
// over the current month and a week on each side, a fiftieth of them all-day),
// the time of one full redraw of the month, the week and the day view,
// layout included (paint not). Target: under 50 ms per redraw.
//
// Run (test services started, their environment sourced):
//   MQ_SERVER_BIN=build/release/mailquill-server node bench/calendar/views_bench.mjs
// or `ninja -C <build> calendar_views_bench_js`. The timings are taken inside
// the page (performance.now()), so the driver's round trips do not count.
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const { startServer, launchBrowser, signIn, users } = await import(path.join(here, '..', '..', 'tests', 'browser', 'harness.mjs'));

const EVENTS = 1250;
const ROUNDS = Number(process.env.MQ_BENCH_ROUNDS || 40);

function pct(xs, p) {
  const s = xs.slice().sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))];
}
const fmt = (xs) => `median ${pct(xs, 50).toFixed(1)} ms, p95 ${pct(xs, 95).toFixed(1)} ms, max ${Math.max(...xs).toFixed(1)} ms (n=${xs.length})`;

const server = await startServer();
const browser = await launchBrowser();
try {
  const context = await browser.newContext({ viewport: { width: 1400, height: 900 } });
  const page = await context.newPage();
  const me = users()[0];
  await signIn(page, server.origin, me);
  const cal = await page.evaluate(async () => {
    const r = await fetch('/calendar/create', { method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ name: 'Bench', color: '#22c55e' }) });
    return (await r.json()).id;
  });
  // The window: the first of this month minus 7 days for 44 days; events
  // between 07:00 and 20:00 UTC.
  const now = new Date();
  const from = Date.UTC(now.getUTCFullYear(), now.getUTCMonth(), 1) / 1000 - 7 * 86400;
  const rows = [];
  for (let n = 0; n < EVENTS; n++) {
    const day = n % 44;
    const start = from + day * 86400 + 7 * 3600 + (n * 1800) % (13 * 3600);
    const iso = (s) => new Date(s * 1000).toISOString().replace(/\.\d+Z$/, 'Z');
    rows.push(`(${cal}, 'Meeting ${n}', 'Agenda', 'Room 4', '${iso(start)}', '${iso(start + 3600)}', ${n % 50 === 0 ? 1 : 0}, '', '${me.email}')`);
  }
  execFileSync('sqlite3', ['-cmd', '.timeout 20000', path.join(server.dir, 'mailquill.db')], {
    input: 'INSERT INTO calendar_events (calendar_id, title, description, location, start_at, end_at, is_all_day, ' +
      'recurrence_rule, created_by) VALUES ' + rows.join(',') + ';',
  });

  await page.goto(server.origin + '/calendar');
  await page.waitForSelector('#cal-grid .cal-cell, #cal-grid .cal-day-col');
  const loaded = await page.evaluate(() => calState.events.length);
  console.log(`events in the page: ${loaded}`);
  for (const view of ['month', 'week', 'day']) {
    await page.evaluate((v) => calSetView(v), view);
    const times = await page.evaluate((rounds) => {
      const out = [];
      for (let i = 0; i < rounds; i++) {
        const t0 = performance.now();
        calRender();
        void document.getElementById('cal-grid').offsetHeight;  // layout
        out.push(performance.now() - t0);
      }
      return out;
    }, ROUNDS);
    console.log(`${view} redraw: ${fmt(times)}`);
  }
  await page.evaluate(() => calSetView('month'));
} finally {
  await browser.close();
  await server.stop();
}
