// The shell's live updates in Chromium against the real server, with the
// desktop bridge's test stand-in in place of the desktop process (no desktop
// runs here). End to end, mail delivered over LMTP reaches the open pages
// through the IDLE loop, /api/events and the stand-in. The dispatcher's
// table, the badges, the polls, the chat sound and the missing bridge are
// driven by emitted desktop events and intercepted answers; timers run on
// Playwright's page clock where a test waits for one.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe } from 'node:test';
import { deliver, emptyInbox, fixture, pauseClock, test, watchPage } from './harness.mjs';

function need(name) {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set: start scripts/test-services.sh and source .cache/test-services.env`);
  return v;
}

const live = () => ({ email: need('MQ_TEST_IMAP_LIVE_USER'), password: need('MQ_TEST_IMAP_LIVE_PASS') });
const shots = process.env.MQ_SCREENSHOT_DIR || path.join(process.cwd(), '..', '..', 'build', 'screenshots');
const SEEDED = 3;

function message(subject, { from = 'Sam Sender <sam@example.org>', extra = '', id = subject } = {}) {
  return `From: ${from}
To: ${live().email}
Subject: ${subject}
Date: ${new Date().toUTCString().replace('GMT', '+0000')}
Message-ID: <${id.replace(/\W+/g, '-')}-${Date.now()}@example.org>
${extra}MIME-Version: 1.0
Content-Type: text/plain; charset=utf-8

Body of ${subject}. ${'Ordinary words so that the body is not suspect. '.repeat(4)}
`;
}

const fx = fixture();
before(async () => {
  await emptyInbox(live());
  const seed = [];
  for (let i = 1; i <= SEEDED; i++) seed.push(message(`Seeded ${i}`, { from: `Seed ${i} <seed${i}@example.org>` }));
  await deliver(live().email, seed);
  await fx.setUp();
  mkdirSync(shots, { recursive: true });
});
after(fx.tearDown);

const mailbox = (slug = 'inbox') => `/mailbox/${live().email}/${slug}`;

async function until(what, fn, timeout = 30000) {
  const end = Date.now() + timeout;
  for (;;) {
    if (await fn()) return;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// A signed-in page on a mail view with the bridge stand-in. `clock`
// installs the page clock before the view loads and pauses it once loaded.
async function onView(t, { slug = 'inbox', query = '', bridge = 'emitter', clock = false, initScripts = [] } = {}) {
  const ctx = await fx.page(t, { account: live(), bridge, initScripts });
  await ctx.syncsSettled();
  if (clock) await ctx.page.clock.install();
  await ctx.page.goto(ctx.origin + mailbox(slug) + query);
  await ctx.page.waitForLoadState('load');
  if (clock) await pauseClock(ctx.page);
  return ctx;
}

const rowIds = (page) => page.$$eval('#message-list [data-message-id]', (els) => els.map((e) => Number(e.dataset.messageId)));

// A new_message payload as the new-mail check publishes it.
function newMessage(id, over = {}) {
  return {
    id, subject: `Live ${id}`, from: 'sam@example.org', fromName: 'Sam Sender', email: live().email,
    internalDate: new Date().toISOString(), isRead: false, isStarred: false, hasAttachments: false,
    labels: [{ id: 1, name: 'Inbox', slug: 'inbox', color: '#3b82f6' }], spamScore: 0, isSpam: false, isArchived: false,
    ...over,
  };
}

const emit = (page, type, data, email = live().email) =>
  page.evaluate(([ty, em, d]) => window.zqBridgeTest.emitEvent(ty, em, d), [type, email, data]);

describe('end to end', () => {
  test('delivered mail reaches the open views through the event stream', async (t) => {
    const { page, context, origin } = await onView(t, { bridge: 'events' });
    await page.waitForFunction(() => window.zqBridgeTest && window.zqBridgeTest.connected);
    const spamPage = await context.newPage();
    const spamWatch = watchPage(spamPage);
    const searchPage = await context.newPage();
    const searchWatch = watchPage(searchPage);
    await spamPage.goto(origin + mailbox('spam'));
    await searchPage.goto(origin + mailbox('inbox') + '?q=Seeded');
    for (const p of [spamPage, searchPage]) await p.waitForFunction(() => window.zqBridgeTest && window.zqBridgeTest.connected);
    const searchRows = await rowIds(searchPage);
    const badge = () => page.$eval('[data-tab-badge="mail"]', (b) => (b.classList.contains('hidden') ? 0 : parseInt(b.textContent, 10) || 0));
    await until('the first badge refresh', async () => (await badge()) === SEEDED);

    const run = Date.now().toString(36);
    await deliver(live().email, [message(`Fresh arrival ${run}`)]);
    const top = page.locator('#message-list > .swipe-row').first();
    await until('the new row at the top', async () => (await top.textContent()).includes(`Fresh arrival ${run}`));
    const row = top.locator('.swipe-content');
    assert.match(await row.getAttribute('class'), /font-semibold/);
    assert.equal(await row.getAttribute('data-is-read'), 'false');
    assert.ok((await top.locator('.label-chip').allTextContents()).includes('Inbox'));
    assert.match(await top.locator('.text-xs.text-gray-500').first().textContent(), /^\d{1,2}:\d\d (AM|PM)$/);
    await until('the mail badge one higher', async () => (await badge()) === SEEDED + 1);
    await page.screenshot({ path: path.join(shots, 'live-inbox.png') });

    // The search view saw the event (its counts refresh) but keeps its rows.
    await until('the search page to see the event', () =>
      searchPage.evaluate(() => window.zqBridgeTest.seen.some((s) => s[0] === 'new_message')));
    assert.deepEqual(await rowIds(searchPage), searchRows);

    await deliver(live().email, [message(`Flagged junk ${run}`, { extra: 'X-Spam-Flag: YES\n' })]);
    const junk = spamPage.locator('#message-list > .swipe-row').filter({ hasText: `Flagged junk ${run}` });
    await junk.waitFor();
    assert.equal(await junk.locator('.text-red-600[title^="Spam"]').count(), 1);
    await until('the inbox page to see the spam event', () =>
      page.evaluate(() => window.zqBridgeTest.seen.filter((s) => s[0] === 'new_message').length >= 2));
    assert.ok(!(await page.locator('#message-list').textContent()).includes(`Flagged junk ${run}`));
    assert.deepEqual(await rowIds(searchPage), searchRows);
    // The extra pages close with the context (closing one alone would cut
    // off the requests the browser shares between the pages).
    for (const w of [spamWatch, searchWatch]) {
      assert.deepEqual(w.problems, []);
      w.state.closing = true;
    }
  });
});

// Loads another mail view into the page (in-place navigation may fall
// back to a full load while a burst of refreshes is on its way).
async function switchView(page, url) {
  await page.goto(new URL(url, page.url()).href);
  await page.locator('#message-list').waitFor({ state: 'attached' });
}

// Adds an infinite-scroll sentinel at the end of the list, as a loaded
// second page leaves it.
const addSentinel = (page) => page.evaluate(() => {
  const s = document.createElement('div');
  s.id = 'infinite-scroll-sentinel';
  s.setAttribute('data-sentinel', '');
  document.getElementById('message-list').appendChild(s);
});

describe('emitted events', () => {
  test('removing actions by view, empty states and the count label', async (t) => {
    const { page } = await onView(t);
    await page.locator('#message-list [data-message-id]').first().waitFor();
    const seeded = await rowIds(page);
    assert.ok(seeded.length >= SEEDED);
    const starredId = 9000001;
    const cases = [
      // [view, action, id, removed]
      ['all-mail', 'archive', seeded[0], false],
      ['starred', 'delete', starredId, false],
      ['starred', 'spam', starredId, true],
      ['inbox', 'archive', seeded[0], true],
      ['inbox', 'external_move', seeded[1], true],
    ];
    for (const [view, action, id, removed] of cases) {
      if (!(await page.evaluate(() => location.pathname)).endsWith('/' + view)) {
        await switchView(page, mailbox(view));
        if (view === 'starred') await emit(page, 'new_message', newMessage(starredId, { isStarred: true }));
      }
      assert.ok((await rowIds(page)).includes(id), `${view} shows ${id} before ${action}`);
      await emit(page, 'labels_changed', { action, messageIds: [id], email: live().email });
      assert.equal((await rowIds(page)).includes(id), !removed, `${action} in ${view}`);
      if (view === 'starred' && removed) {
        assert.equal(await page.locator('[data-empty-state] .text-lg').textContent(), 'Nothing here yet');
        assert.equal(await page.locator('[data-empty-state] .text-sm').textContent(), 'This folder is empty. Nice and tidy.');
      }
    }
    const lastId = seeded[seeded.length - 1];
    await emit(page, 'labels_changed', { action: 'delete', messageIds: seeded.slice(2, -1), email: live().email });
    assert.equal(await page.locator('#message-count-label').textContent(), '1 message');
    // An action without ids and an unknown action remove nothing.
    await emit(page, 'labels_changed', { action: 'archive', messageIds: [], email: live().email });
    await emit(page, 'labels_changed', { action: 'mark_read', messageIds: [lastId], email: live().email });
    assert.deepEqual(await rowIds(page), [lastId]);
    await emit(page, 'labels_changed', { action: 'delete', messageIds: [lastId], email: live().email });
    assert.equal(await page.locator('[data-empty-state]').count(), 1);
    assert.equal(await page.locator('[data-empty-state] .text-lg').textContent(), 'Inbox Zero — great job!');
    assert.equal(await page.locator('[data-empty-state] .text-sm').textContent(), "You're all caught up. Enjoy the peace and quiet.");
    assert.equal(await page.locator('#message-count-label').textContent(), '0 messages');
    await page.screenshot({ path: path.join(shots, 'live-inbox-zero.png') });
    // Another account's event never reaches the dispatcher.
    await emit(page, 'new_message', newMessage(9000002), 'someone-else@example.test');
    assert.deepEqual(await rowIds(page), []);
    // A new row replaces the empty state.
    await emit(page, 'new_message', newMessage(9000003));
    assert.deepEqual(await rowIds(page), [9000003]);
    assert.equal(await page.locator('[data-empty-state]').count(), 0);
  });

  test('inserted rows: markup, placement, the cap and duplicates', async (t) => {
    const { page } = await onView(t);
    await page.locator('#message-list [data-message-id]').first().waitFor();
    const seeded = await rowIds(page);
    await emit(page, 'new_message', newMessage(8000001, {
      subject: '<b>bold</b> & co', fromName: '', from: '', fromAddress: '', isSpam: true,
      labels: [{ id: 1, name: 'Inbox', slug: 'inbox', color: '#3b82f6' }],
    }));
    // A spam message belongs to no inbox: the row rule leaves it out.
    assert.deepEqual(await rowIds(page), seeded);
    await page.evaluate((m) => prependMessageRow(m), newMessage(8000001, {
      subject: '<b>bold</b> & co', isSpam: true, internalDate: '2025-03-07T12:00:00Z',
      labels: [{ id: 1, name: 'Inbox', slug: 'inbox', color: '#3b82f6' }, { id: 7, name: '<i>Work</i>', slug: 'work' }],
    }));
    await page.evaluate((m) => prependMessageRow(m), newMessage(8000002, { subject: '', fromName: '', from: 'ab@example.org', internalDate: null }));
    const rows = await page.$$eval('#message-list > .swipe-row', (els) => els.slice(0, 2).map((r) => ({
      id: r.querySelector('.swipe-content').dataset.messageId,
      avatar: r.querySelector('.rounded-full').textContent,
      spam: r.querySelectorAll('[title="Spam"]').length,
      sender: r.querySelector('.truncate.text-sm').textContent,
      date: r.querySelector('.ml-auto').textContent,
      subject: r.querySelectorAll('.truncate.text-sm')[1].textContent,
      bold: r.querySelectorAll('b, i').length,
      chips: [...r.querySelectorAll('.label-chip')].map((c) => [c.textContent, c.style.color, c.style.backgroundColor]),
      hints: [...r.querySelectorAll('[data-hint]')].map((h) => h.dataset.hint),
    })));
    assert.deepEqual(rows[0], {
      id: '8000002', avatar: 'AB', spam: 0, sender: 'ab@example.org', date: '', subject: '(no subject)', bold: 0,
      chips: [['Inbox', 'rgb(59, 130, 246)', 'rgba(59, 130, 246, 0.125)']], hints: ['archive', 'delete'],
    });
    assert.deepEqual(rows[1], {
      id: '8000001', avatar: 'SA', spam: 1, sender: '⚠ Sam Sender', date: 'Mar 7', subject: '<b>bold</b> & co', bold: 0,
      chips: [['Inbox', 'rgb(59, 130, 246)', 'rgba(59, 130, 246, 0.125)'], ['<i>Work</i>', 'rgb(107, 114, 128)', 'rgba(107, 114, 128, 0.125)']],
      hints: ['archive', 'delete'],
    });
    // A shown id is not added twice.
    await emit(page, 'new_message', newMessage(8000002));
    assert.equal(await page.locator('[data-message-id="8000002"]').count(), 1);
    assert.equal(await page.evaluate(() => lastRenderedMessageId), 8000002);

    // Sixty arrivals on a newest-first list: fifty rows, the oldest gone,
    // the sentinel kept.
    await addSentinel(page);
    await page.evaluate((msgs) => msgs.forEach((m) => window.zqBridgeTest.emitEvent('new_message', m.email, m)),
      Array.from({ length: 60 }, (_, i) => newMessage(8100001 + i)));
    const ids = await rowIds(page);
    assert.equal(ids.length, 50);
    assert.equal(ids[0], 8100060);
    assert.equal(ids[49], 8100011);
    assert.equal(await page.locator('#message-list > #infinite-scroll-sentinel:last-child').count(), 1);

    // Oldest first: new rows go before the sentinel, and the cap drops the
    // first rows.
    await switchView(page, mailbox('inbox') + '?sort=asc');
    await addSentinel(page);
    await emit(page, 'new_message', newMessage(8200001));
    const last = await page.$$eval('#message-list > *', (els) => els.slice(-2).map((e) => e.id || e.querySelector('[data-message-id]').dataset.messageId));
    assert.deepEqual(last, ['8200001', 'infinite-scroll-sentinel']);
    await page.evaluate((msgs) => msgs.forEach((m) => window.zqBridgeTest.emitEvent('new_message', m.email, m)),
      Array.from({ length: 60 }, (_, i) => newMessage(8300001 + i)));
    const asc = await rowIds(page);
    assert.equal(asc.length, 50);
    assert.equal(asc[49], 8300060);
    assert.equal(asc[0], 8300011);
  });

  test('bursts, calendar reloads and the moves to sign-in', async (t) => {
    const { page, origin } = await onView(t, { clock: true, initScripts: [() => { window.__zqMoves = []; }] });
    await page.evaluate(() => {
      window.zqGoTo = (u) => window.__zqMoves.push(u);
      window.__zqCal = 0;
      window.calFetchEvents = () => { window.__zqCal += 1; };
    });
    let refreshes = 0;
    page.on('request', (r) => {
      const u = new URL(r.url());
      if (u.pathname === mailbox('inbox') && r.headers()['hx-request'] === 'true') refreshes += 1;
    });
    for (let i = 0; i < 5; i++) {
      await emit(page, 'labels_changed', { email: live().email });
      await page.clock.runFor(50);
    }
    for (let i = 0; i < 3; i++) await emit(page, 'calendar_event_changed', { id: i });
    await page.clock.runFor(199);
    assert.equal(await page.evaluate(() => window.__zqCal), 0);
    const refreshed = page.waitForResponse((r) => new URL(r.url()).pathname === mailbox('inbox') && r.request().headers()['hx-request'] === 'true');
    await page.clock.runFor(100);
    await refreshed;
    assert.equal(await page.evaluate(() => window.__zqCal), 1);
    await page.clock.runFor(2000);
    assert.equal(refreshes, 1);
    assert.equal(await page.evaluate(() => window.__zqCal), 1);

    await emit(page, 'imap_auth_failed', { email: 'delegator@example.test' });
    await emit(page, 'imap_auth_failed', { email: live().email.toUpperCase() });
    await emit(page, 'imap_auth_failed', {});
    await emit(page, 'auth_expired', {});
    assert.deepEqual(await page.evaluate(() => window.__zqMoves), ['/reauth', '/reauth', '/login']);
    assert.ok(origin);
  });
});

describe('badges', () => {
  test('counts per account, caps, bumps and a created switcher badge', async (t) => {
    const { page } = await onView(t);
    const asked = [];
    await page.route('**/api/counts*', (route) => {
      asked.push(new URL(route.request().url()).search);
      route.fulfill({ json: { mail_unread: 150, chat_unread: 4, cal_today: 0 } });
    });
    const delegator = 'boss@example.test';
    await page.evaluate((p) => history.pushState({}, '', p), `/mailbox/${delegator}/inbox`);
    await page.evaluate(() => zqRefreshTabBadges());
    assert.deepEqual(asked.sort(), ['', '?email=' + encodeURIComponent(delegator)]);
    const state = (kind) => page.evaluate((k) => {
      const tab = document.querySelector(`[data-tab-badge="${k}"]`);
      const sw = document.querySelector(`[data-switch-badge="${k}"]`);
      return [tab ? (tab.classList.contains('hidden') ? null : tab.textContent) : 'missing', sw ? sw.textContent : null];
    }, kind);
    assert.deepEqual(await state('mail'), ['99+', '99+']);
    assert.deepEqual(await state('chat'), ['4', '4']);
    assert.deepEqual(await state('cal'), [null, null]);

    const steps = [
      // [call, kind, value, expected [tab, switcher]]
      ['bump', 'mail', 1, ['99+', '99+']],
      ['set', 'mail', 0, [null, null]],
      ['bump', 'mail', 1, ['1', '1']],
      ['set', 'chat', 'x', [null, null]],
      ['set', 'cal', 2, ['2', '2']],
      ['set', 'cal', 99, ['99', '99']],
    ];
    for (const [call, kind, value, want] of steps) {
      await page.evaluate(([c, k, v]) => (c === 'bump' ? zqBumpTabBadge(k, v) : zqSetTabBadge(k, v)), [call, kind, value]);
      assert.deepEqual(await state(kind), want, `${call} ${kind} ${value}`);
    }
    // The calendar badge came back in the switcher entry of the calendar,
    // with its class.
    const created = await page.$eval('[data-switch-badge="cal"]', (b) => [b.className, b.closest('a').getAttribute('href')]);
    assert.equal(created[0], 'zq-switch-badge cal');
    assert.match(created[1], /^\/calendar/);
  });
});

describe('polls', () => {
  test('new rows once, the indicator states, the outbox chip and a 401', async (t) => {
    const { page, origin, watch } = await onView(t);
    await page.locator('#message-list [data-message-id]').first().waitFor();
    const shell = await (await page.request.get(origin + mailbox())).text();
    assert.match(shell, /id="idle-indicator"[^>]*title="Real-time sync: Checking\.\.\."/);
    assert.equal(await page.getAttribute('#idle-indicator', 'title'), 'Real-time sync: Connected');

    // A counts refresh swaps the label tree in without a second create button.
    await page.evaluate(() => document.querySelector('#label-tree-nav > *').setAttribute('data-stale', ''));
    await page.evaluate(() => refreshLabelCounts());
    await page.waitForFunction(() => !document.querySelector('#label-tree-nav [data-stale]') &&
      !!document.querySelector('#label-tree-nav [data-slug="inbox"]'));
    assert.equal(await page.locator('button', { hasText: '+ Create label' }).count(), 1);

    const since = [];
    await page.route('**/api/messages/since*', (route) => {
      since.push(new URL(route.request().url()).searchParams);
      route.fulfill({ json: { messages: [newMessage(7000001), newMessage(7000002, { isArchived: true }), newMessage(7000003, { isStarred: true, labels: [] })], count: 3 } });
    });
    const counted = page.waitForRequest((r) => new URL(r.url()).pathname === '/api/labels/counts');
    await page.evaluate(() => zqPollNewMessages());
    await counted;
    await page.evaluate(() => zqPollNewMessages());
    const ids = await rowIds(page);
    assert.equal(ids.filter((id) => id === 7000001).length, 1);
    assert.ok(!ids.includes(7000002) && !ids.includes(7000003));
    assert.equal(since[0].get('mailbox'), 'inbox');
    assert.equal(since[1].get('afterId'), '7000001');
    assert.equal(since[1].get('email'), live().email);

    const states = [
      [{ idleRunning: false, realtimeSync: { active: false } }, 'Real-time sync: Disconnected', 'bg-gray-400'],
      [{ idleRunning: false, realtimeSync: { active: true } }, 'Real-time sync: Connected', 'bg-green-500'],
      [{ idleRunning: false }, 'Real-time sync: Disconnected', 'bg-gray-400'],
      [{ idleRunning: true }, 'Real-time sync: Connected', 'bg-green-500'],
    ];
    for (const [body, title, dot] of states) {
      await page.route('**/api/sync/status*', (route) => route.fulfill({ json: body }));
      await page.evaluate(() => zqPollSyncStatus());
      assert.equal(await page.getAttribute('#idle-indicator', 'title'), title);
      assert.match(await page.getAttribute('#idle-indicator', 'class'), new RegExp(dot));
      await page.unroute('**/api/sync/status*');
    }

    for (const [body, text, hidden] of [[[{ id: 1 }, { id: 2 }], '2', false], [null, '', true]]) {
      await page.route('**/api/compose/scheduled*', (route) => route.fulfill({ json: body }));
      await page.evaluate(() => loadOutboxCount());
      const chip = await page.$eval('#outbox-count', (c) => [c.textContent, c.classList.contains('hidden')]);
      assert.deepEqual(chip, [text, hidden]);
      await page.unroute('**/api/compose/scheduled*');
    }

    await page.unroute('**/api/messages/since*');
    await page.route('**/api/messages/since*', (route) => route.fulfill({ status: 401, json: { error: 'Unauthorized' } }));
    watch.expectFailure('/api/messages/since');
    await Promise.all([page.waitForURL(/\/login$/), page.evaluate(() => zqPollNewMessages())]);
  });

  test('without a bridge: the console line after about 10 s and the poll keeps the list current', async (t) => {
    const { page } = await onView(t, { bridge: '', clock: true });
    await page.locator('#message-list [data-message-id]').first().waitFor();
    await page.route('**/api/messages/since*', (route) => route.fulfill({ json: { messages: [newMessage(6000001)], count: 1 } }));
    const line = page.waitForEvent('console', (m) => m.text() === '[zq-desktop] desktop SSE bridge script never loaded');
    await page.clock.runFor(9900);
    assert.equal(await page.evaluate(() => window.__zqSSEBridge), false);
    await page.clock.runFor(200);
    await line;
    assert.ok(!(await rowIds(page)).includes(6000001));
    const polled = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/messages/since');
    await page.clock.runFor(20000);
    await polled;
    await page.locator('[data-message-id="6000001"]').waitFor();
  });
});

describe('chat sound', () => {
  // Audio is recorded, never played.
  const recorder = () => {
    window.__zqAudio = { created: [], played: [] };
    window.Audio = function (src) {
      this.src = src;
      this.currentTime = 7;
      window.__zqAudio.created.push(src);
      this.play = () => { window.__zqAudio.played.push([this.src, this.currentTime]); return Promise.resolve(); };
    };
  };

  test('who hears which sound', async (t) => {
    const { page, watch } = await onView(t, { initScripts: [recorder] });
    const me = live().email;
    const cases = [
      // [name, page globals, viewing record age in ms or null, payload, expected sound]
      ['another sender', {}, null, { sender_email: 'bob@example.test', conversation_id: 5, kind: 'channel' }, 'ping'],
      ['own message', {}, null, { sender_email: me.toUpperCase(), conversation_id: 5 }, null],
      ['conversation viewed just now', {}, 1000, { sender_email: 'bob@example.test', conversation_id: 5 }, null],
      ['viewed long ago', {}, 26000, { sender_email: 'bob@example.test', conversation_id: 5 }, 'ping'],
      ['viewing another conversation', {}, 1000, { sender_email: 'bob@example.test', conversation_id: 6 }, 'ping'],
      ['scope dm, channel message', { __mailquillChatNotifyScope: 'dm' }, null, { sender_email: 'bob@example.test', conversation_id: 5, kind: 'channel' }, null],
      ['scope dm, direct message', { __mailquillChatNotifyScope: 'dm' }, null, { sender_email: 'bob@example.test', conversation_id: 5, kind: 'dm' }, 'ping'],
      ['notifications off', { __mailquillNotifications: false }, null, { sender_email: 'bob@example.test', conversation_id: 5 }, null],
      ['sound off', { __mailquillChatSound: 'off' }, null, { sender_email: 'bob@example.test', conversation_id: 5 }, null],
      ['chosen sound', { __mailquillChatSound: 'chime' }, null, { sender_email: 'bob@example.test', conversation_id: 5 }, 'chime'],
      ['cached sound again', { __mailquillChatSound: 'chime' }, null, { sender_email: 'bob@example.test', conversation_id: 5 }, 'chime'],
    ];
    for (const [name, globals, age, payload, want] of cases) {
      const played = await page.evaluate(([g, a, p]) => {
        Object.assign(window, { __mailquillNotifications: true, __mailquillChatSound: 'ping', __mailquillChatNotifyScope: 'all' }, g);
        if (a === null) localStorage.removeItem('zqChatViewing');
        else localStorage.setItem('zqChatViewing', JSON.stringify({ c: 5, t: Date.now() - a }));
        const before = window.__zqAudio.played.length;
        window.zqBridgeTest.emitEvent('chat_message', '', p);
        return window.__zqAudio.played.slice(before);
      }, [globals, age, payload]);
      assert.deepEqual(played, want ? [[`/static/sounds/${want}.wav`, 0]] : [], name);
    }
    assert.deepEqual(await page.evaluate(() => window.__zqAudio.created), ['/static/sounds/ping.wav', '/static/sounds/chime.wav']);

    // A failing chat page handler is logged and the dispatcher goes on.
    watch.expectFailure('[chat] sse');
    const after = await page.evaluate(() => {
      let seen = 0;
      window.chatSSE = () => { seen += 1; throw new Error('chat page broke'); };
      window.zqBridgeTest.emitEvent('chat_typing', '', {});
      // The bridge does not carry chat_read: the dispatcher is called directly.
      zqSSEHandle('chat_read', { unread: 3 });
      return [seen, document.querySelector('[data-tab-badge="chat"]').textContent];
    });
    assert.deepEqual(after, [2, '3']);
    assert.equal(await page.evaluate(() => zqRequestNotificationPermission()), true);
    assert.equal(await page.evaluate(() => {
      window.zqBridgeTest.answers.zqDesktopRequestNotifications = false;
      return zqRequestNotificationPermission();
    }), false);

    // The heartbeat: off the chat page it clears the viewing record, on it
    // it stores the open conversation; a hidden document changes nothing.
    const beat = await page.evaluate(() => {
      const out = [];
      localStorage.setItem('zqChatViewing', JSON.stringify({ c: 5, t: 1 }));
      zqChatBeat();
      out.push(localStorage.getItem('zqChatViewing'));
      const home = location.pathname;
      history.replaceState({}, '', '/chat');
      window.currentConversationId = 12;
      zqChatBeat();
      const rec = JSON.parse(localStorage.getItem('zqChatViewing'));
      out.push(rec.c, Math.abs(Date.now() - rec.t) < 5000);
      history.replaceState({}, '', home);
      return out;
    });
    assert.deepEqual(beat, [null, 12, true]);
  });
});
