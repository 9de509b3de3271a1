// The calendar page in Chromium against the real server: the browser's zone
// is America/New_York (the server's display zone too, so typed times mean
// the same to both) and its clock sits on the server's current day at
// 15:00 UTC. Checked: the embedded window and the fetches of navigation,
// the cell limits, the colour check, the titles of the three views, the
// week view's heights and current-time line, the event dialog, the view
// mode across reloads, search, the sidebar, the share and settings dialogs,
// calendar creation and deletion. Screenshots of the three views go to the
// build's test output.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { after, before } from 'node:test';
import { fixture, signIn, test, users, watchPage } from './harness.mjs';

const ZONE = 'America/New_York';
const shots = process.env.MQ_SCREENSHOT_DIR || path.join(process.cwd(), '..', '..', 'build', 'screenshots');
const fx = fixture({ env: { DISPLAY_TZ: ZONE } });
before(fx.setUp);
after(fx.tearDown);

const MONTHS = ['January', 'February', 'March', 'April', 'May', 'June', 'July', 'August', 'September', 'October',
  'November', 'December'];
const pad = (n) => String(n).padStart(2, '0');
const ymd = (y, m, d) => {
  const t = new Date(Date.UTC(y, m - 1, d));
  return `${t.getUTCFullYear()}-${pad(t.getUTCMonth() + 1)}-${pad(t.getUTCDate())}`;
};

// The server's current day (its zone is UTC) and the browser's fixed clock.
const nowUTC = new Date();
const Y = nowUTC.getUTCFullYear();
const M = nowUTC.getUTCMonth() + 1;
const D = nowUTC.getUTCDate();
const TODAY = ymd(Y, M, D);
const CLOCK = new Date(`${TODAY}T15:00:00Z`);

// Midnight of a New York date as a UTC instant.
function nyMidnight(y, m, d) {
  for (const h of [4, 5]) {
    const t = new Date(Date.UTC(y, m - 1, d, h));
    const hour = new Intl.DateTimeFormat('en-US', { timeZone: ZONE, hour: 'numeric', hourCycle: 'h23' }).format(t);
    if (Number(hour) === 0) return t;
  }
  throw new Error('no New York midnight');
}

const sqlite = (sql) => execFileSync('sqlite3', ['-cmd', '.timeout 20000', path.join(fx.server.dir, 'mailquill.db'), sql],
  { encoding: 'utf8' }).trim();

const api = (page, url, body) => page.evaluate(async ([u, b]) => {
  const r = await fetch(u, b === undefined ? {} : {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(b),
  });
  return { status: r.status, json: await r.json() };
}, [url, body]);

async function createCalendar(page, name, color) {
  const r = await api(page, '/calendar/create', { name, color });
  assert.equal(r.status, 200, JSON.stringify(r.json));
  return r.json.id;
}

async function createEvent(page, calendarID, title, start, end, extra = {}) {
  const r = await api(page, '/calendar/create-event', {
    calendar_id: calendarID, title, start_at: start, end_at: end, description: '', location: '', is_all_day: false, ...extra,
  });
  assert.equal(r.status, 200, JSON.stringify(r.json));
  return r.json.id;
}

// A signed-in page in the pinned zone with the fixed clock.
async function calendarPage(t, who = 0) {
  const context = await fx.browser.newContext({ timezoneId: ZONE, viewport: { width: 1400, height: 900 } });
  await context.clock.install({ time: CLOCK });
  const page = await context.newPage();
  const watch = watchPage(page);
  const dialogs = [];
  page.on('dialog', async (d) => { dialogs.push(d.message()); await d.accept(); });
  t.after(async () => {
    watch.state.closing = true;
    await context.close();
    if (watch.problems.length) throw new Error('page problems:\n' + watch.problems.join('\n'));
  });
  await signIn(page, fx.server.origin, users()[who]);
  return { page, watch, dialogs };
}

async function openCalendar(page) {
  await page.goto(fx.server.origin + '/calendar');
  await page.waitForSelector('#cal-grid .cal-cell, #cal-grid .cal-day-col');
}

const cellEvents = (page, date) => page.$$eval(`#cal-grid .cal-cell[data-date="${date}"] .cal-event`,
  (els) => els.map((e) => e.getAttribute('title')));

// Seeded once: the other user's calendar shared with the first, the first
// user's calendars and events around the current month.
let seeded = null;
function seed(t) {
  if (!seeded) seeded = seedOnce(t);
  return seeded;
}
async function seedOnce(t) {
  const me = users()[0].email;
  // Both users are known to the server once they have signed in.
  const { page } = await calendarPage(t, 0);
  const { page: other } = await calendarPage(t, 1);
  const team = await createCalendar(other, 'Team', '#8b5cf6');
  assert.equal((await api(other, '/calendar/share', {
    calendar_id: team, shared_with: me, can_read: true, can_create: false, can_update: false, can_delete: false,
  })).status, 200);
  await createEvent(other, team, 'Team standup', `${ymd(Y, M, 12)}T11:00`, `${ymd(Y, M, 12)}T11:30`);

  const work = await createCalendar(page, 'Work', '#22c55e');
  const home = await createCalendar(page, 'Home', '#ef4444');
  const red = await createCalendar(page, 'Painted', '#03a9f4');
  // Written past the colour check of the endpoints; the start-up correction
  // has already run, so the value stands.
  sqlite(`UPDATE calendars SET color = 'red' WHERE id = ${red}`);
  const d10 = ymd(Y, M, 10);
  const d11 = ymd(Y, M, 11);
  for (let i = 1; i <= 4; i++) {
    await createEvent(page, work, `Four ${i}`, `${d10}T08:0${i}`, `${d10}T09:00`, { is_all_day: true });
    await createEvent(page, work, `Busy ${i}`, `${d11}T08:0${i}`, `${d11}T09:00`, { is_all_day: true });
  }
  await createEvent(page, work, 'Busy timed 1', `${d11}T13:00`, `${d11}T14:00`);
  await createEvent(page, home, 'Busy timed 2', `${d11}T15:00`, `${d11}T16:00`, { location: 'Harbour' });
  await createEvent(page, red, 'Painted event', `${ymd(Y, M, 12)}T09:00`, `${ymd(Y, M, 12)}T10:00`,
    { description: 'bring the paint' });
  // Today 22:00 to 07:00 the next morning.
  await createEvent(page, work, 'Night shift', `${TODAY}T22:00`, `${ymd(Y, M, D + 1)}T07:00`);
  // Trailing grid day: inside the first window, outside the month.
  const trailing = ymd(Y, M + 1, 2);
  await createEvent(page, home, 'Next month visit', `${trailing}T12:00`, `${trailing}T13:00`);
  return { team, work, home, red, trailing, d10, d11 };
}

test('month view: the first window, cell limits, colours and navigation', async (t) => {
  mkdirSync(shots, { recursive: true });
  const s = await seed(t);
  const { page } = await calendarPage(t, 0);
  await page.evaluate(() => localStorage.removeItem('cal-view-mode'));
  await openCalendar(page);

  assert.equal(await page.textContent('#cal-title'), `${MONTHS[M - 1]} ${Y}`);
  assert.equal(await page.$$eval('#cal-grid .cal-cell', (c) => c.length), 42);
  assert.deepEqual(await cellEvents(page, s.trailing), ['Next month visit']);
  // Four all-day events: three shown, no extra line.
  assert.deepEqual(await cellEvents(page, s.d10), ['Four 1', 'Four 2', 'Four 3']);
  assert.equal(await page.$(`.cal-cell[data-date="${s.d10}"] .cal-more`), null);
  // Four all-day and two timed: 3 + 2 and one more.
  assert.deepEqual(await cellEvents(page, s.d11), ['Busy 1', 'Busy 2', 'Busy 3', 'Busy timed 1', 'Busy timed 2']);
  assert.equal(await page.textContent(`.cal-cell[data-date="${s.d11}"] .cal-more`), '+1 more');
  // The colour "red" is not drawn as such.
  const painted = await page.$eval('.cal-event[title="Painted event"]', (e) => e.getAttribute('style'));
  assert.match(painted, /#616161/);
  assert.doesNotMatch(painted, /red/);
  // The shared calendar's event is there.
  assert.deepEqual(await cellEvents(page, ymd(Y, M, 12)), ['Painted event', 'Team standup']);
  // Sidebar: own calendars, then the shared one with its owner.
  const sidebar = await page.textContent('#cal-sidebar-list');
  assert.match(sidebar, /My Calendars.*Work.*Home.*Painted.*Shared with me.*Team.*shared by /s);
  assert.equal(await page.$eval('.cal-sidebar-row[data-cal-id="' + s.red + '"] .cal-dot', (e) => e.style.background),
    'rgb(97, 97, 97)');

  // Next and back: only the month's events, the trailing day is empty.
  const month = (r, want) => r.url().includes('/calendar/events?') && new URL(r.url()).searchParams.get('month') === want;
  const nextM = new Date(Date.UTC(Y, M, 1));
  let answered = page.waitForResponse((r) => month(r, String(nextM.getUTCMonth() + 1)));
  await page.click('#cal-next');
  await answered;
  answered = page.waitForResponse((r) => month(r, String(M)));
  await page.click('#cal-prev');
  const back = await answered;
  const q = new URL(back.url()).searchParams;
  assert.equal(q.get('year'), String(Y));
  assert.equal(q.get('view'), null);
  assert.ok(Number(q.get('_t')) > 0);
  await page.waitForFunction((d) => !document.querySelector(`.cal-cell[data-date="${d}"] .cal-event`), s.trailing);
  assert.deepEqual(await cellEvents(page, s.d10), ['Four 1', 'Four 2', 'Four 3']);

  await page.screenshot({ path: path.join(shots, 'calendar-month.png') });
  // Hide Home in this page.
  await page.click(`.cal-sidebar-row[data-cal-id="${s.home}"] .cal-name`);
  assert.deepEqual(await cellEvents(page, s.d11), ['Busy 1', 'Busy 2', 'Busy 3', 'Busy timed 1']);
  assert.equal(await page.$(`.cal-cell[data-date="${s.d11}"] .cal-more`), null);
  assert.match(await page.$eval(`.cal-sidebar-row[data-cal-id="${s.home}"] .cal-name`, (e) => e.className), /line-through/);
  await page.screenshot({ path: path.join(shots, 'calendar-month-hidden.png') });

  // Hidden calendars come back after a reload.
  await openCalendar(page);
  assert.equal((await cellEvents(page, s.d11)).length, 5);

  // Search: title, description, location or calendar name.
  for (const [query, want] of [['painted', ['Painted event']], ['PAINT', ['Painted event']], ['harbour', []],
    ['team', ['Team standup']], ['', ['Painted event', 'Team standup']]]) {
    await page.evaluate((x) => calSearch(x), query);
    assert.deepEqual(await cellEvents(page, ymd(Y, M, 12)), want, query);
  }
  await page.evaluate(() => calSearch('harbour'));
  assert.deepEqual(await cellEvents(page, s.d11), ['Busy timed 2']);
  await page.evaluate(() => calSearch(''));
});

test('week and day views: titles, fetches, heights and the time line', async (t) => {
  await seed(t);
  const { page } = await calendarPage(t, 0);
  await openCalendar(page);
  await page.click('.cal-view-btn[data-view="week"]');
  const sunday = new Date(Date.UTC(Y, M - 1, D - CLOCK.getUTCDay()));
  const saturday = new Date(Date.UTC(Y, M - 1, D - CLOCK.getUTCDay() + 6));
  const short = (d) => `${MONTHS[d.getUTCMonth()].slice(0, 3)} ${d.getUTCDate()}`;
  assert.equal(await page.textContent('#cal-title'), `${short(sunday)} \u2013 ${short(saturday)}, ${saturday.getUTCFullYear()}`);
  const labels = await page.$$eval('.cal-hour-label', (els) => els.map((e) => e.textContent));
  assert.deepEqual(labels, ['12 AM', ...[...Array(11)].map((_, i) => `${i + 1} AM`), '12 PM',
    ...[...Array(11)].map((_, i) => `${i + 1} PM`)]);

  // The overnight event is one hour tall: 4 rem.
  const night = await page.$eval('.cal-event[title="Night shift"]', (e) => [e.style.height, e.closest('.cal-day-col').dataset.date]);
  assert.deepEqual(night, ['4rem', TODAY]);
  // The time line in today's column, moving with the clock.
  const line = () => page.$eval('#cal-now-line', (e) => [e.closest('.cal-day-col').dataset.date, parseFloat(e.style.top)]);
  const [col, top] = await line();
  assert.equal(col, TODAY);
  assert.equal(await page.$eval('#cal-now-line', (e) => getComputedStyle(e).backgroundColor), 'rgb(239, 68, 68)');
  await page.clock.runFor(60000);
  const [, moved] = await line();
  assert.ok(Math.abs(moved - top - 4 / 60) < 1e-3, `${top} -> ${moved}`);
  await page.screenshot({ path: path.join(shots, 'calendar-week.png') });
  await page.$eval('.cal-event[title="Night shift"]', (e) => e.scrollIntoView({ block: 'center' }));
  await page.screenshot({ path: path.join(shots, 'calendar-week-evening.png') });

  // Next week asks with the week's local bounds in UTC.
  let asked = page.waitForResponse((r) => r.url().includes('/calendar/events?'));
  await page.click('#cal-next');
  let q = new URL((await asked).url()).searchParams;
  const nextSun = new Date(sunday.getTime() + 7 * 86400000);
  const start = nyMidnight(nextSun.getUTCFullYear(), nextSun.getUTCMonth() + 1, nextSun.getUTCDate());
  const nextSunAfter = new Date(nextSun.getTime() + 7 * 86400000);
  const end = new Date(nyMidnight(nextSunAfter.getUTCFullYear(), nextSunAfter.getUTCMonth() + 1, nextSunAfter.getUTCDate()) - 1);
  assert.equal(q.get('view'), 'week');
  assert.equal(q.get('start'), start.toISOString());
  assert.equal(q.get('end'), end.toISOString());
  assert.equal(q.get('year'), String(nextSun.getUTCFullYear()));

  // The day view: today's title after Today, then a fetch with start only.
  await page.click('#cal-today');
  await page.click('.cal-view-btn[data-view="day"]');
  const weekday = new Intl.DateTimeFormat('en-US', { weekday: 'long', timeZone: 'UTC' }).format(CLOCK);
  assert.equal(await page.textContent('#cal-title'), `${weekday}, ${MONTHS[M - 1]} ${D}, ${Y}`);
  assert.equal(await page.$$eval('.cal-day-col', (c) => c.length), 1);
  await page.waitForSelector('.cal-event[title="Night shift"]');
  await page.screenshot({ path: path.join(shots, 'calendar-day.png') });
  asked = page.waitForResponse((r) => r.url().includes('/calendar/events?'));
  await page.click('#cal-next');
  q = new URL((await asked).url()).searchParams;
  assert.equal(q.get('view'), 'day');
  assert.equal(q.get('start'), nyMidnight(Y, M, D + 1).toISOString());
  assert.equal(q.get('end'), null);

  // The view mode survives a reload.
  await openCalendar(page);
  assert.equal(await page.$$eval('.cal-day-col', (c) => c.length), 1);
  await page.click('.cal-view-btn[data-view="month"]');
});

test('event dialog: new from a cell or an hour row, all day, save and delete', async (t) => {
  const s = await seed(t);
  const { page } = await calendarPage(t, 0);
  await openCalendar(page);
  await page.click('.cal-view-btn[data-view="month"]');
  const d20 = ymd(Y, M, 20);
  await page.dblclick(`.cal-cell[data-date="${d20}"]`, { position: { x: 60, y: 60 } });
  assert.equal(await page.isVisible('#cal-event-modal'), true);
  assert.equal(await page.inputValue('#cal-event-start'), `${d20}T09:00`);
  assert.equal(await page.inputValue('#cal-event-end'), `${d20}T10:00`);
  assert.equal(await page.isVisible('#cal-event-delete'), false);
  const options = await page.$$eval('#cal-event-calendar option', (o) => o.map((x) => x.textContent));
  assert.ok(options.includes('Team') && options.includes('Work'), options.join());

  // All day: dates, then back to 09:00 and 10:00.
  await page.check('#cal-event-allday');
  assert.equal(await page.getAttribute('#cal-event-start', 'type'), 'date');
  assert.equal(await page.inputValue('#cal-event-start'), d20);
  await page.uncheck('#cal-event-allday');
  assert.equal(await page.getAttribute('#cal-event-end', 'type'), 'datetime-local');
  assert.equal(await page.inputValue('#cal-event-start'), `${d20}T09:00`);
  assert.equal(await page.inputValue('#cal-event-end'), `${d20}T10:00`);

  // An empty title saves nothing; a typed one posts the typed values.
  let posts = 0;
  page.on('request', (r) => { if (r.url().endsWith('/calendar/create-event')) posts += 1; });
  await page.fill('#cal-event-title', '   ');
  await page.click('#cal-event-save');
  await page.fill('#cal-event-title', 'Dentist');
  await page.selectOption('#cal-event-calendar', String(s.work));
  await page.fill('#cal-event-start', `${d20}T11:15`);
  await page.fill('#cal-event-end', `${d20}T12:45`);
  await page.fill('#cal-event-location', 'Main St');
  const posted = page.waitForRequest((r) => r.url().endsWith('/calendar/create-event'));
  const refetched = page.waitForResponse((r) => r.url().includes('/calendar/events?'));
  await page.click('#cal-event-save');
  assert.deepEqual(JSON.parse((await posted).postData()), {
    calendar_id: s.work, title: 'Dentist', description: '', location: 'Main St',
    start_at: `${d20}T11:15`, end_at: `${d20}T12:45`, is_all_day: false,
  });
  await refetched;
  assert.equal(posts, 1);
  await page.waitForSelector(`.cal-cell[data-date="${d20}"] .cal-event[title="Dentist"]`);
  assert.equal(await page.isVisible('#cal-event-modal'), false);

  // Opened on the event, Save makes a second one.
  await page.dblclick(`.cal-cell[data-date="${d20}"] .cal-event[title="Dentist"]`);
  assert.equal(await page.isVisible('#cal-event-delete'), true);
  assert.equal(await page.inputValue('#cal-event-start'), `${d20}T11:15`);
  const again = page.waitForRequest((r) => r.url().endsWith('/calendar/create-event'));
  let fetched = page.waitForResponse((r) => r.url().includes('/calendar/events?'));
  await page.click('#cal-event-save');
  assert.equal('id' in JSON.parse((await again).postData()), false);
  await fetched;
  await page.waitForFunction((d) => document.querySelectorAll(`.cal-cell[data-date="${d}"] .cal-event[title="Dentist"]`).length === 2, d20);

  // Delete one of them.
  await page.dblclick(`.cal-cell[data-date="${d20}"] .cal-event[title="Dentist"] >> nth=0`);
  fetched = page.waitForResponse((r) => r.url().includes('/calendar/events?'));
  await page.click('#cal-event-delete');
  await fetched;
  await page.waitForFunction((d) => document.querySelectorAll(`.cal-cell[data-date="${d}"] .cal-event[title="Dentist"]`).length === 1, d20);

  // An all-day event opens with date inputs.
  await page.dblclick(`.cal-cell[data-date="${s.d10}"] .cal-event[title="Four 1"]`);
  assert.equal(await page.getAttribute('#cal-event-start', 'type'), 'date');
  assert.equal(await page.inputValue('#cal-event-start'), s.d10);
  await page.click('#cal-event-cancel');

  // The 14:00 row of the week view: 14:00 to 15:00 that day.
  await page.click('.cal-view-btn[data-view="week"]');
  await page.dblclick(`.cal-day-col[data-date="${TODAY}"] .cal-hour-row[data-hour="14"]`);
  assert.equal(await page.inputValue('#cal-event-start'), `${TODAY}T14:00`);
  assert.equal(await page.inputValue('#cal-event-end'), `${TODAY}T15:00`);
  await page.click('#cal-event-cancel');
  // The shell's Add Event: the current date and hour (10 AM in New York).
  await page.evaluate(() => calOpenEventModal(null));
  assert.match(await page.inputValue('#cal-event-start'), new RegExp(`^${TODAY}T1[01]:00$`));
  await page.click('#cal-event-cancel');
  await page.click('.cal-view-btn[data-view="month"]');

  // A change announced live refetches: the shell's listener calls
  // calFetchEvents (stood in for here by calling it the same way).
  await createEvent(page, s.work, 'Arrived live', `${ymd(Y, M, 21)}T10:00`, `${ymd(Y, M, 21)}T11:00`);
  fetched = page.waitForResponse((r) => r.url().includes('/calendar/events?'));
  await page.evaluate(() => calFetchEvents());
  await fetched;
  await page.waitForSelector('.cal-event[title="Arrived live"]');
});

test('calendars: sidebar, create, share, settings and delete', async (t) => {
  const s = await seed(t);
  const { page, dialogs, watch } = await calendarPage(t, 0);
  watch.expectFailure(/\/calendar\/create status 409$/);
  watch.expectFailure(/status of 409 \(Conflict\) \(\S+\/calendar\/create\)$/);
  await openCalendar(page);

  // Create: an empty name creates nothing; a duplicate shows its error as text.
  let creates = 0;
  page.on('request', (r) => { if (r.url().endsWith('/calendar/create')) creates += 1; });
  await page.evaluate(() => calOpenCalModal());
  await page.fill('#cal-calendar-name', '  ');
  await page.click('#cal-calendar-create');
  assert.equal(creates, 0);
  for (const round of [1, 2]) {
    await page.evaluate(() => calOpenCalModal());
    await page.fill('#cal-calendar-name', 'a "b"');
    await page.click('#cal-calendar-swatches [data-color="#eab308"]');
    const done = page.waitForResponse((r) => r.url().endsWith('/calendar/create'));
    await page.click('#cal-calendar-create');
    const res = await done;
    if (round === 1) {
      assert.equal(res.status(), 200);
      await page.waitForSelector('#cal-sidebar-list >> text=a "b"');
      const row = await page.$('.cal-sidebar-row:has-text(\'a "b"\') .cal-dot');
      assert.equal(await row.evaluate((e) => e.style.background), 'rgb(234, 179, 8)');
    }
  }
  await page.waitForSelector('#toast-container >> text=Failed to create calendar: You already have a calendar named "a "b""');
  await page.click('#cal-calendar-modal >> text=Cancel');

  // A name with markup is text.
  await page.evaluate(() => calOpenCalModal());
  await page.fill('#cal-calendar-name', '<img src=x onerror=alert(1)>');
  let listed = page.waitForResponse((r) => r.url().includes('/calendar/list'));
  await page.click('#cal-calendar-create');
  await listed;
  await page.waitForSelector('#cal-sidebar-list >> text=<img src=x onerror=alert(1)>');
  assert.equal(await page.$('#cal-sidebar-list img'), null);
  // Embedded in the page by the server, a closing script tag stays text.
  await createCalendar(page, '</script><script>alert(2)</script>', '#03a9f4');
  await openCalendar(page);
  await page.waitForSelector('#cal-sidebar-list >> text=</script><script>alert(2)</script>');
  assert.equal(await page.$('#cal-sidebar-list img'), null);

  // Share dialog on Work.
  const workRow = `.cal-sidebar-row[data-cal-id="${s.work}"]`;
  await page.hover(workRow);
  const usersLoaded = page.waitForResponse((r) => r.url().includes('/calendar/sharable-users'));
  const sharesLoaded = page.waitForResponse((r) => r.url().includes('/calendar/shares?'));
  await page.click(`${workRow} .cal-share-btn`);
  await usersLoaded;
  await sharesLoaded;
  assert.equal(await page.textContent('#cal-share-title'), 'Share: Work');
  await page.waitForSelector('#cal-share-list >> text=Not shared with anyone');
  const other = users()[1].email;
  const opts = await page.$$eval('#cal-share-user option', (o) => o.map((x) => [x.value, x.textContent]));
  assert.equal(opts[0][1], 'Select user...');
  const otherOpt = opts.find(([v]) => v === other);
  assert.ok(otherOpt, JSON.stringify(opts));
  assert.match(otherOpt[1], new RegExp(`^.+ \\(${other.replace(/[.+]/g, '\\$&')}\\)$`));
  await page.click('#cal-share-add');
  assert.deepEqual(dialogs, ['Select a user']);
  await page.selectOption('#cal-share-user', other);
  await page.check('#cal-share-delete');
  await page.check('#cal-share-create');
  let reloaded = page.waitForResponse((r) => r.url().includes('/calendar/shares?'));
  await page.click('#cal-share-add');
  await reloaded;
  await page.waitForSelector(`#cal-share-list >> text=${other} [RCD]`);
  assert.equal(await page.inputValue('#cal-share-user'), '');
  reloaded = page.waitForResponse((r) => r.url().includes('/calendar/shares?'));
  await page.click('#cal-share-list .cal-share-remove');
  await reloaded;
  await page.waitForSelector('#cal-share-list >> text=Not shared with anyone');
  await page.click('#cal-share-modal >> text=Close');

  // Settings of the shared calendar: an override, then Auto.
  const teamRow = `.cal-sidebar-row[data-cal-id="${s.team}"]`;
  assert.equal(await page.$(`${teamRow} .cal-share-btn`), null);
  assert.equal(await page.$(`${teamRow} .cal-delete-btn`), null);
  const setColour = async (color) => {
    await page.hover(teamRow);
    await page.click(`${teamRow} .cal-settings-btn`);
    assert.equal(await page.textContent('#cal-settings-name'), 'Team');
    await page.click(`#cal-settings-swatches [data-color="${color}"]`);
    const saved = page.waitForResponse((r) => r.url().includes('/calendar/list'));
    await page.click('#cal-settings-save');
    await saved;
  };
  await setColour('#ef4444');
  await page.waitForFunction((sel) => document.querySelector(sel + ' .cal-dot').style.background === 'rgb(239, 68, 68)', teamRow);
  await page.hover(teamRow);
  await page.click(`${teamRow} .cal-settings-btn`);
  assert.equal(await page.getAttribute('#cal-settings-swatches [data-color="#ef4444"]', 'class').then((c) => c.includes('cal-swatch-selected')), true);
  await page.click('#cal-settings-modal >> text=Cancel');
  await setColour('');
  await page.waitForFunction((sel) => document.querySelector(sel + ' .cal-dot').style.background === 'rgb(139, 92, 246)', teamRow);
  // Unchecking hides its events.
  await page.waitForSelector('.cal-event[title="Team standup"]');
  await page.hover(teamRow);
  await page.click(`${teamRow} .cal-settings-btn`);
  await page.uncheck('#cal-settings-enabled');
  const fetched = page.waitForResponse((r) => r.url().includes('/calendar/events?'));
  await page.click('#cal-settings-save');
  await fetched;
  await page.waitForSelector('.cal-event[title="Team standup"]', { state: 'detached' });
  assert.equal(await api(page, '/calendar/update-settings', { calendar_id: s.team, color_override: '', is_enabled: true })
    .then((r) => r.status), 200);

  // Delete asks first.
  const quoted = `.cal-sidebar-row:has-text('a "b"')`;
  await page.hover(quoted);
  await page.click(`${quoted} .cal-delete-btn`);
  await page.waitForSelector('#confirm-modal-message >> text=Delete calendar "a "b""? All events will be deleted.');
  listed = page.waitForResponse((r) => r.url().includes('/calendar/list'));
  await page.click('#confirm-modal-ok');
  await listed;
  await page.waitForSelector(quoted, { state: 'detached' });
  assert.deepEqual(dialogs, ['Select a user']);
});

test('a user without calendars', async (t) => {
  const { page } = await calendarPage(t, 2);
  await openCalendar(page);
  assert.match(await page.textContent('#cal-sidebar-list'), /My Calendars\s*No calendars yet/);
  assert.doesNotMatch(await page.textContent('#cal-sidebar-list'), /Shared with me/);
});
