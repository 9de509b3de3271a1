// The shell's navigation and keyboard in Chromium against the real server:
// 120 messages delivered into a Dovecot INBOX and synced through the
// sign-in. Infinite scrolling, scroll and selection kept across a visit to a
// message, the sort toggle, the dead-click watchdog and its fall-backs,
// search by area, the keyboard shortcuts, label folding, the keyboard help,
// toasts, the confirmation dialog and escaping. Timers of the page (the
// watchdog, toasts) run on Playwright's page clock, never on wall time.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe } from 'node:test';
import { deliver, emptyInbox, fixture, pauseClock, test } from './harness.mjs';

function need(name) {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set: start scripts/test-services.sh and source .cache/test-services.env`);
  return v;
}

const lister = () => ({ email: need('MQ_TEST_IMAP_LIST_USER'), password: need('MQ_TEST_IMAP_LIST_PASS') });
const shots = process.env.MQ_SCREENSHOT_DIR || path.join(process.cwd(), '..', '..', 'build', 'screenshots');
const TOTAL = 120;
const subject = (i) => `Message ${String(i).padStart(3, '0')}`;
// Message-IDs of this run only: copies an earlier run archived keep theirs,
// and the sync would otherwise take them for these messages and file them
// as archived.
const run = Date.now().toString(36);

function message(i) {
  const date = new Date(Date.UTC(2026, 0, 1, 8, 0, 0) + i * 60000).toUTCString().replace('GMT', '+0000');
  return `From: Sender ${i} <sender${i}@example.org>
To: ${lister().email}
Subject: ${subject(i)}
Date: ${date}
Message-ID: <list-${i}-${run}@example.org>
MIME-Version: 1.0
Content-Type: text/plain; charset=utf-8

Body of message ${i}. ${'Some ordinary words so the body is not suspect. '.repeat(4)}
`;
}

const fx = fixture();
before(async () => {
  await emptyInbox(lister());
  const all = [];
  for (let i = 1; i <= TOTAL; i++) all.push(message(i));
  await deliver(lister().email, all);
  await fx.setUp();
  mkdirSync(shots, { recursive: true });
});
after(fx.tearDown);

const inbox = () => `/mailbox/${lister().email}/inbox`;

async function until(what, fn, timeout = 20000) {
  const end = Date.now() + timeout;
  for (;;) {
    if (await fn()) return;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// A signed-in page on the synced inbox. `clock` installs the page clock
// before the inbox loads.
async function onInbox(t, { clock = false, initScripts = [], query = '' } = {}) {
  const ctx = await fx.page(t, { account: lister(), initScripts });
  await ctx.syncsSettled();
  if (clock) await ctx.page.clock.install();
  await ctx.page.goto(ctx.origin + inbox() + query);
  await ctx.page.locator('[data-message-id]').first().waitFor();
  if (clock) await pauseClock(ctx.page);
  return ctx;
}

const rowCount = (page) => page.locator('#message-list [data-message-id]').count();
const scrollTop = (page) => page.evaluate(() => document.getElementById('main-content').scrollTop);
const scrollToEnd = (page) => page.evaluate(() => {
  const m = document.getElementById('main-content');
  m.scrollTop = m.scrollHeight;
});
const pathAndQuery = (page) => {
  const u = new URL(page.url());
  return decodeURIComponent(u.pathname) + u.search;
};

// Scrolls down until every page of the list is there.
async function loadAllPages(page) {
  for (const want of [100, TOTAL]) {
    await scrollToEnd(page);
    await until(`${want} rows`, async () => (await rowCount(page)) === want);
  }
}

// Main-frame loads of the page from now on.
function countLoads(page) {
  const counter = { n: 0 };
  page.on('load', () => { counter.n += 1; });
  return counter;
}

describe('message list', () => {
  test('infinite scroll, the keyboard on appended rows, and scroll and selection kept across a message', async (t) => {
    const { page } = await onInbox(t, {
      // Stand-in of the list script's checkbox hook.
      initScripts: [() => { window.onCheckboxChange = () => syncListSelection(); }],
    });
    const pageFetches = [];
    page.on('request', (r) => { if (/[?&]page=\d/.test(r.url())) pageFetches.push(new URL(r.url()).searchParams.get('page')); });

    await t.test('pages 2 and 3 are appended, then the sentinel is gone', async () => {
      assert.equal(await rowCount(page), 50);
      assert.equal(await page.locator('#infinite-scroll-sentinel').count(), 1);
      await loadAllPages(page);
      assert.deepEqual(pageFetches, ['2', '3']);
      assert.equal(await page.locator('#infinite-scroll-sentinel').count(), 0);
      assert.equal(await page.getAttribute('meta[name="current-page"]', 'content'), '3');
      const ids = await page.$$eval('#message-list [data-message-id]', (els) => els.map((e) => e.dataset.messageId));
      assert.equal(new Set(ids).size, TOTAL);
      // Each appended row keeps its swipe block.
      assert.equal(await page.locator('#message-list > .swipe-row').count(), TOTAL);
    });

    let openedId;
    let offset;
    await t.test('j selects appended rows; Enter opens one', async () => {
      // Rows of the first and of the third page are checked.
      const boxes = page.locator('#message-list .msg-checkbox');
      await boxes.nth(2).check();
      await boxes.nth(104).check();
      await page.evaluate(() => document.activeElement.blur());
      await page.keyboard.press('j');
      assert.equal(await page.evaluate(() => selectedMessageIndex), 0);
      await page.evaluate(() => { selectedMessageIndex = 108; });
      await page.keyboard.press('j');
      const ringed = await page.$$eval('.ring-2.ring-blue-500', (els) => els.map((e) => e.dataset.messageId));
      openedId = await page.locator('#message-list [data-message-id]').nth(109).getAttribute('data-message-id');
      assert.deepEqual(ringed, [openedId]);
      // Scrolled into view, inside the list's viewport.
      const inView = await page.evaluate((id) => {
        const r = document.querySelector(`[data-message-id="${id}"]`).getBoundingClientRect();
        const m = document.getElementById('main-content').getBoundingClientRect();
        return r.top >= m.top && r.bottom <= m.bottom;
      }, openedId);
      assert.ok(inView, 'selected row in view');
      offset = await scrollTop(page);
      assert.ok(offset > 3000, `scrolled far down (${offset})`);
      await page.screenshot({ path: path.join(shots, 'shell-list-keyboard-selection.png') });
      await page.keyboard.press('Enter');
      await page.locator('#msg-back-url').waitFor({ state: 'attached' });
      assert.equal(pathAndQuery(page), `${inbox()}/${openedId}`);
      assert.equal((await page.textContent('h1')).trim(), subject(TOTAL + 1 - 110));
    });

    await t.test('back shows the old offset and the rows checked before', async () => {
      pageFetches.length = 0;
      await page.goBack();
      await page.locator('#message-list').waitFor();
      await until('offset restored', async () => (await scrollTop(page)) === offset);
      assert.deepEqual(pageFetches, ['2', '3']);
      assert.equal(await rowCount(page), TOTAL);
      const checked = await page.$$eval('.msg-checkbox', (els) => els.flatMap((e, i) => (e.checked ? [i] : [])));
      assert.deepEqual(checked, [2, 104]);
    });

    await t.test('a selection of another list is not applied', async () => {
      await page.evaluate((u) => htmxNavigate(u + '?q=' + encodeURIComponent('Message 00')), inbox());
      await until('search list', async () => (await page.getAttribute('meta[name="search-query"]', 'content')) === 'Message 00');
      await page.locator('[data-message-id]').first().waitFor();
      assert.equal(await page.locator('.msg-checkbox:checked').count(), 0);
      assert.equal(await scrollTop(page), 0);
    });
  });

  test('page loads: a failed fetch changes nothing, the restore stops after 41 fetches, a late page is dropped', async (t) => {
    const { page, watch } = await onInbox(t);
    watch.expectFailure(/page=2/);
    const pages = [];
    let fail = true;
    let hold = null;
    // Next pages as the server would send them: here one row each, always
    // with a sentinel, so only the limit ends the restore.
    await page.route((url) => url.searchParams.has('page'), async (route) => {
      const n = Number(new URL(route.request().url()).searchParams.get('page'));
      pages.push(n);
      if (fail) return route.fulfill({ status: 500, body: 'down' });
      if (hold) await hold;
      const id = 990000 + n;
      return route.fulfill({
        status: 200,
        contentType: 'text/html',
        body: `<meta name="current-page" content="${n}"><div id="message-list"><div class="swipe-row"><div class="swipe-content" data-message-id="${id}"><input type="checkbox" class="msg-checkbox" value="${id}"> Row ${n}</div></div></div><div id="infinite-scroll-sentinel"></div>`,
      });
    });
    await scrollToEnd(page);
    await until('the failed load', async () => pages.length === 1);
    await page.evaluate(() => new Promise((r) => fetchNextMessagePage(r)));  // queued behind it
    assert.equal(await rowCount(page), 50);
    assert.equal(await page.locator('#infinite-scroll-sentinel').count(), 1);
    assert.equal(await page.getAttribute('meta[name="current-page"]', 'content'), '1');

    fail = false;
    pages.length = 0;
    await page.evaluate(() => {
      __zqScrollLoading = true;  // as if a scroll load ran: only the restore fetches
      document.getElementById('main-content').scrollTop = 0;
      __zqSavedScroll = { path: location.pathname, offset: 1e7 };
      restoreListScroll();
    });
    await until('the offset applied', () => page.evaluate(() => document.getElementById('main-content').scrollTop > 0));
    assert.deepEqual(pages, Array.from({ length: 41 }, (_, i) => i + 2));
    assert.equal(await page.evaluate(() => __zqSavedScroll), null);
    // At the end of what could be loaded.
    const { top, max } = await page.evaluate(() => {
      const m = document.getElementById('main-content');
      return { top: m.scrollTop, max: m.scrollHeight - m.clientHeight };
    });
    assert.ok(Math.abs(top - max) <= 1, `${top} at the end ${max}`);

    // A page that arrives after the list was drawn anew is dropped.
    let release;
    hold = new Promise((r) => { release = r; });
    pages.length = 0;
    const appended = page.evaluate(() => new Promise((r) => fetchNextMessagePage(r)));
    await until('the held load', async () => pages.length === 1);
    await page.evaluate(() => htmxRefresh());
    assert.equal(await rowCount(page), 50);
    release();
    assert.equal(await appended, false);
    assert.equal(await rowCount(page), 50);
  });

  test('the sort toggle stores the order and starts the list at its top', async (t) => {
    const { page } = await onInbox(t, {
      initScripts: [() => { window.onCheckboxChange = () => syncListSelection(); }],
    });
    const firstSubject = () => page.locator('#message-list [data-message-id]').first().locator('span.truncate.text-sm').nth(1).textContent();
    assert.equal(await firstSubject(), subject(TOTAL));
    await page.locator('.msg-checkbox').first().check();
    await scrollToEnd(page);
    await until('page 2', async () => (await rowCount(page)) === 100);
    assert.ok((await scrollTop(page)) > 0);

    await page.click('#sort-order-btn');
    await until('sorted list', async () => (await page.getAttribute('meta[name="list-sort"]', 'content')) === 'asc');
    assert.equal(pathAndQuery(page), `${inbox()}?sort=asc`);
    const settings = await page.evaluate(() => fetch('/api/settings').then((r) => r.json()));
    assert.equal(settings.sort_order, 'asc');
    assert.equal(await scrollTop(page), 0);
    assert.equal(await page.locator('.msg-checkbox:checked').count(), 0);
    assert.equal(await rowCount(page), 50);
    assert.equal(await firstSubject(), subject(1));

    // Later pages keep the new order.
    const urls = [];
    page.on('request', (r) => { if (r.url().includes('page=')) urls.push(new URL(r.url()).search); });
    await scrollToEnd(page);
    await until('page 2 ascending', async () => (await rowCount(page)) === 100);
    assert.deepEqual(urls, ['?page=2&sort=asc']);
    const subjects = await page.$$eval('#message-list [data-message-id]',
      (els) => els.map((e) => e.querySelectorAll('span.truncate.text-sm')[1].textContent));
    assert.deepEqual(subjects, Array.from({ length: 100 }, (_, i) => subject(i + 1)));
    // The account's order goes back to the default for the other tests.
    await page.evaluate(() => fetch('/api/settings', {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ sort_order: 'desc' }),
    }));
  });
});

describe('dead-click watchdog', () => {
  const isFragment = (req) => req.headers()['hx-request'] === 'true';
  const at = (target) => (url) => decodeURIComponent(url.pathname) + url.search === target;

  test('fragment and probe both hang: a full load after 1 s', async (t) => {
    const { page, watch, origin } = await onInbox(t, { clock: true });
    watch.expectFailure('net::ERR_ABORTED');
    const target = inbox() + '?q=hang';
    await page.route('**/api/auth/check', () => {});  // never answers
    await page.route(at(target), (route) => (isFragment(route.request()) ? undefined : route.continue()));
    const loads = countLoads(page);
    await page.evaluate((u) => htmxNavigate(u), target);
    await page.clock.runFor(999);
    assert.equal(loads.n, 0);
    assert.equal(await page.evaluate(() => sessionStorage.getItem('zq-nav-watchdog')), null);
    const before = await page.evaluate(() => Date.now());
    await page.clock.runFor(1);
    await until('full load', async () => loads.n >= 1);
    assert.equal(pathAndQuery(page), target);
    await page.unrouteAll({ behavior: 'ignoreErrors' });
    const stamp = Number(await page.evaluate(() => sessionStorage.getItem('zq-nav-watchdog')));
    assert.ok(stamp >= before && stamp <= before + 1000, `stamp ${stamp} near ${before}`);
  });

  test('a fragment answered after 3 s while the probe answers is left alone', async (t) => {
    const { page } = await onInbox(t, { clock: true });
    const target = inbox() + '?q=' + encodeURIComponent(subject(7));
    let release;
    const held = new Promise((r) => { release = r; });
    await page.route('**/mailbox/**', async (route) => {
      if (isFragment(route.request()) && route.request().url().includes('q=')) await held;
      await route.continue();
    });
    const probed = page.waitForResponse((r) => r.url().endsWith('/api/auth/check'));
    const loads = countLoads(page);
    await page.evaluate((u) => htmxNavigate(u), target);
    await probed;
    await page.clock.runFor(3000);
    assert.equal(loads.n, 0);
    assert.equal(pathAndQuery(page), inbox());
    release();
    await until('the swap', async () => pathAndQuery(page) === target);
    await page.locator(`text=${subject(7)}`).first().waitFor();
    assert.equal(loads.n, 0);
    assert.equal(await page.evaluate(() => sessionStorage.getItem('zq-nav-watchdog')), null);
  });

  test('a failed fragment becomes a full load', async (t) => {
    const { page, watch } = await onInbox(t);
    watch.expectFailure(/inbox\?q=broken/);
    const target = inbox() + '?q=broken';
    await page.route(at(target), (route) => (isFragment(route.request())
      ? route.fulfill({ status: 500, body: 'no' }) : route.continue()));
    const loads = countLoads(page);
    await page.evaluate((u) => htmxNavigate(u), target);
    await until('full load', async () => loads.n >= 1);
    assert.equal(pathAndQuery(page), target);
  });
});

describe('search', () => {
  test('mail search keeps the sort; clearing from a message returns to its list', async (t) => {
    const { page } = await onInbox(t, { query: '?sort=asc' });
    await page.fill('#search-input', `  ${subject(9)} `);
    await page.press('#search-input', 'Enter');
    await until('search address', async () => pathAndQuery(page) === `${inbox()}?q=${encodeURIComponent(subject(9))}&sort=asc`);
    await until('one row', async () => (await rowCount(page)) === 1);
    assert.ok(await page.isVisible('#search-clear-btn'));
    const id = await page.getAttribute('[data-message-id]', 'data-message-id');

    await page.evaluate((u) => htmxNavigate(u), `${inbox()}/${id}?sort=asc`);
    await page.locator('#msg-back-url').waitFor({ state: 'attached' });
    await page.evaluate(() => clearSearch());
    await until('back on the list', async () => pathAndQuery(page) === `${inbox()}?sort=asc`);
    await page.locator('#message-list').waitFor();
    assert.equal(await page.inputValue('#search-input'), '');
    assert.ok(!(await page.isVisible('#search-clear-btn')));

    // A search shortcut of the sidebar moves in place and fills the field.
    const loads = countLoads(page);
    await page.click('#search-shortcuts >> text=Unread');
    await until('unread list', async () => pathAndQuery(page) === `${inbox()}?q=label%3Ainbox+is%3Aunread`);
    await until('field seeded', async () => (await page.inputValue('#search-input')) === 'label:inbox is:unread');
    assert.ok(await page.isVisible('#search-clear-btn'));
    assert.equal(loads.n, 0);
  });

  // Areas whose search runs in the page: the address stays as it was, with
  // the area's function defined (it gets the text) or not.
  test('chat and calendar: search and clear never navigate', async (t) => {
    const { page, origin } = await fx.page(t, { account: lister() });
    for (const area of [{ path: '/chat', fn: 'chatSearch' }, { path: '/calendar', fn: 'calSearch' }]) {
      await page.goto(origin + area.path);
      const loads = countLoads(page);
      for (const defined of [true, false]) {
        await t.test(`${area.path}, ${area.fn} ${defined ? 'defined' : 'absent'}`, async () => {
          await page.evaluate(({ fn, defined }) => {
            window.__calls = [];
            window[fn] = defined ? (q) => window.__calls.push(q) : undefined;
          }, { fn: area.fn, defined });
          await page.fill('#search-input', ' standup ');
          await page.press('#search-input', 'Enter');
          await page.evaluate(() => clearSearch());
          assert.deepEqual(await page.evaluate(() => window.__calls), defined ? ['standup', ''] : []);
          assert.equal(pathAndQuery(page), area.path);
          assert.equal(await page.inputValue('#search-input'), '');
          assert.ok(!(await page.isVisible('#search-clear-btn')));
          assert.equal(loads.n, 0);
        });
      }
    }
  });

  test('contacts search navigates in place; notes loads the page', async (t) => {
    const { page, origin } = await fx.page(t, { account: lister() });
    await page.goto(origin + '/contacts');
    const loads = countLoads(page);
    await page.fill('#search-input', 'ann lee');
    await page.press('#search-input', 'Enter');
    await until('contacts search', async () => pathAndQuery(page) === '/contacts?q=ann%20lee');
    assert.equal(loads.n, 0);
    await page.goto(origin + '/notes?label=work');
    await page.fill('#search-input', 'plans');
    await Promise.all([page.waitForURL(/\/notes\?label=work&q=plans$/), page.press('#search-input', 'Enter')]);
    await Promise.all([page.waitForURL(/\/notes\?label=work$/), page.evaluate(() => clearSearch())]);
  });
});

describe('keyboard', () => {
  // Later parts of the shell and the list and message scripts define these;
  // a case runs with stand-ins that record their calls and without them.
  const LATER = ['markAllReadShortcut', 'toggleStar', 'gotoNeighborMessage', 'archiveMsg', 'deleteMsg',
    'openCompose', 'replyToMessage'];

  async function keyboardPage(t) {
    const ctx = await onInbox(t);
    const { page } = ctx;
    const posts = [];
    await page.route('**/api/messages/*', (route) => {
      const u = new URL(route.request().url());
      posts.push(u.pathname + u.search);
      return route.fulfill({ status: 200, contentType: 'application/json', body: '{}' });
    });
    const install = async (defined) => page.evaluate(({ names, defined }) => {
      window.__calls = [];
      for (const n of names) {
        if (defined) window[n] = (...args) => { window.__calls.push([n, ...args.map((a) => (a instanceof Element ? a.getAttribute('onclick') : a))]); };
        else window[n] = undefined;
      }
      if (!window.__zqKeyWatch) {
        window.__zqKeyWatch = true;
        window.addEventListener('keydown', (e) => { window.__lastPrevented = e.defaultPrevented; });
      }
    }, { names: LATER, defined });
    return { ...ctx, posts, install };
  }

  const rowIds = (page) => page.$$eval('#message-list [data-message-id]', (els) => els.map((e) => e.dataset.messageId));
  const ringed = (page) => page.$$eval('.ring-2.ring-blue-500', (els) => els.map((e) => e.dataset.messageId));

  // One row per case: where it runs, the keys, and what it must do with the
  // later-issue functions defined (calls) and in any case (check).
  const listCases = [
    { name: '/ focuses the search field', keys: ['/'], prevented: true,
      check: async ({ page }) => assert.equal(await page.evaluate(() => document.activeElement.id), 'search-input') },
    { name: 'plain c does nothing', keys: ['c'], prevented: false, calls: () => [] },
    { name: 'Shift+C composes', keys: ['Shift+C'], prevented: true, calls: () => [['openCompose']] },
    { name: 'j from nothing selects the first row', keys: ['j'], prevented: true,
      check: async ({ page, ids }) => assert.deepEqual(await ringed(page), [ids[0]]) },
    { name: 'k from nothing selects the first row', keys: ['k'], prevented: true,
      check: async ({ page, ids }) => assert.deepEqual(await ringed(page), [ids[0]]) },
    { name: 'j j k and k at the top stay in range', keys: ['j', 'j', 'j', 'k', 'k', 'k'], prevented: true,
      check: async ({ page, ids }) => {
        assert.deepEqual(await ringed(page), [ids[0]]);
        assert.equal(await page.evaluate(() => selectedMessageIndex), 0);
      } },
    { name: 'e archives the selected row and refreshes', keys: ['j', 'j', 'e'], prevented: true,
      posts: ({ ids }) => [`/api/messages/archive?id=${ids[1]}`] },
    { name: 'e with nothing selected does nothing', keys: ['e'], prevented: true, posts: () => [] },
    { name: 's stars the selected row', keys: ['j', 's'], prevented: true, posts: ({ ids }) => [`/api/messages/star?id=${ids[0]}`] },
    { name: '# with nothing selected does nothing', keys: ['#'], prevented: true, posts: () => [],
      check: async ({ page }) => assert.ok(!(await page.isVisible('#confirm-modal'))) },
    { name: '# asks; Cancel deletes nothing', keys: ['j', '#'], prevented: true, posts: () => [],
      check: async ({ page }) => {
        assert.equal(await page.textContent('#confirm-modal-message'), 'Delete this message?');
        await page.click('#confirm-modal-cancel');
        assert.ok(!(await page.isVisible('#confirm-modal')));
      } },
    { name: 'Delete asks; Confirm deletes', keys: ['j', 'Delete'], prevented: true,
      check: async ({ page, posts, ids }) => {
        assert.deepEqual(posts, []);
        await page.click('#confirm-modal-ok');
        await until('delete posted', async () => posts.length === 1);
        assert.deepEqual(posts, [`/api/messages/delete?id=${ids[0]}`]);
      } },
    { name: 'r replies to the selected row', keys: ['j', 'r'], prevented: true,
      calls: ({ ids }) => [['replyToMessage', Number(ids[0])]] },
    { name: 'r with nothing selected does nothing', keys: ['r'], prevented: true, calls: () => [] },
    { name: 'Shift+A marks all read on a label', keys: ['Shift+A'], preventedWhenDefined: true,
      calls: () => [['markAllReadShortcut']] },
    { name: 'Enter with nothing selected does nothing', keys: ['Enter'], prevented: true,
      check: async ({ page }) => assert.equal(pathAndQuery(page), inbox()) },
    { name: 'Enter opens the selected row', keys: ['j', 'Enter'], prevented: true,
      check: async ({ page, ids }) => {
        await until('message view', async () => pathAndQuery(page) === `${inbox()}/${ids[0]}`);
        await page.locator('#msg-back-url').waitFor({ state: 'attached' });
      } },
    { name: '? opens the keyboard help; Escape closes it without going back', keys: ['?'], prevented: true,
      check: async ({ page }) => {
        assert.ok(await page.isVisible('#shortcuts-modal'));
        await page.keyboard.press('Escape');
        assert.ok(!(await page.isVisible('#shortcuts-modal')));
        assert.equal(pathAndQuery(page), inbox());
      } },
    { name: 'typing j in the search field types it', keys: ['j'], focus: '#search-input', prevented: false,
      check: async ({ page }) => {
        assert.equal(await page.inputValue('#search-input'), 'j');
        assert.deepEqual(await ringed(page), []);
      } },
    ...['Control', 'Meta', 'Alt'].map((mod) => ({
      name: `${mod} held does nothing`, keys: [`${mod}+j`, `${mod}+Shift+C`, `${mod}+r`], prevented: false, calls: () => [],
      check: async ({ page }) => assert.deepEqual(await ringed(page), []),
    })),
    { name: 'Enter on a focused button does nothing', keys: ['Enter'], focus: '#sort-order-btn', prevented: true,
      setup: (page) => page.evaluate(() => {
        window.__clicked = false;
        document.getElementById('sort-order-btn').addEventListener('click', () => { window.__clicked = true; });
      }),
      check: async ({ page }) => {
        assert.equal(await page.evaluate(() => window.__clicked), false);
        assert.equal(pathAndQuery(page), inbox());
      } },
  ];

  for (const defined of [true, false]) {
    test(`message list, later functions ${defined ? 'defined' : 'absent'}`, async (t) => {
      const { page, origin, posts, install } = await keyboardPage(t);
      for (const c of listCases) {
        await t.test(c.name, async () => {
          if (pathAndQuery(page) !== inbox()) {
            await page.goto(origin + inbox());
          } else {
            await page.evaluate(() => htmxRefresh());
          }
          await page.locator('#message-list [data-message-id]').first().waitFor();
          await page.evaluate(() => {
            selectedMessageIndex = -1;
            document.getElementById('search-input').value = '';
            if (document.activeElement) document.activeElement.blur();
          });
          await install(defined);
          posts.length = 0;
          const ids = await rowIds(page);
          if (c.setup) await c.setup(page);
          if (c.focus) await page.focus(c.focus);
          for (const k of c.keys) await page.keyboard.press(k);
          const prevented = c.preventedWhenDefined ? defined : c.prevented;
          assert.equal(await page.evaluate(() => window.__lastPrevented), prevented, 'default action suppressed');
          if (c.calls) assert.deepEqual(await page.evaluate(() => window.__calls), defined ? c.calls({ ids }) : []);
          if (c.posts) {
            const want = c.posts({ ids });
            await until('the posts', async () => posts.length >= want.length);
            assert.deepEqual(posts, want);
          }
          if (c.check) await c.check({ page, ids, posts });
        });
      }
    });
  }

  test('message view keys call the message script', async (t) => {
    const { page, origin, posts, install } = await keyboardPage(t);
    const ids = await rowIds(page);
    const shown = Number(ids[5]);
    await page.goto(`${origin}${inbox()}/${shown}`);
    const prev = Number(await page.inputValue('#msg-prev-id'));
    const next = Number(await page.inputValue('#msg-next-id'));
    assert.ok(prev > 0 && next > 0, `neighbours ${prev} ${next}`);
    const star = `toggleStar(${shown}, this)`;
    const cases = [
      { keys: ['j'], calls: [['gotoNeighborMessage', next, 1]] },
      { keys: ['k'], calls: [['gotoNeighborMessage', prev, -1]] },
      { keys: ['e'], calls: [['archiveMsg', shown]] },
      { keys: ['#'], calls: [['deleteMsg', shown]] },
      { keys: ['Delete'], calls: [['deleteMsg', shown]] },
      { keys: ['s'], calls: [['toggleStar', shown, star]] },
      { keys: ['r'], calls: [['openCompose', shown]] },
      { keys: ['Shift+C'], calls: [['openCompose']] },
      { keys: ['Shift+A'], calls: [] },  // no list: nothing to mark
      { keys: ['Enter'], calls: [] },
    ];
    for (const defined of [true, false]) {
      for (const c of cases) {
        await install(defined);
        for (const k of c.keys) await page.keyboard.press(k);
        assert.deepEqual(await page.evaluate(() => window.__calls), defined ? c.calls : [], `${c.keys} ${defined}`);
      }
    }
    assert.deepEqual(posts, []);
    assert.equal(pathAndQuery(page), `${inbox()}/${shown}`);
    assert.ok(!(await page.isVisible('#confirm-modal')));
  });

  test('Escape with no dialog open goes back; Shift+A without a list does nothing', async (t) => {
    const { page, origin } = await fx.page(t, { account: lister() });
    await page.goto(origin + '/contacts');
    await page.evaluate(() => {
      window.__calls = [];
      window.markAllReadShortcut = () => window.__calls.push('markAllReadShortcut');
    });
    await page.keyboard.press('Shift+A');
    assert.deepEqual(await page.evaluate(() => window.__calls), []);
    await page.goto(origin + '/calendar');
    await Promise.all([page.waitForURL(/\/contacts$/), page.keyboard.press('Escape')]);
  });
});

test('label folding: kept across a reload, never re-applied by a swap, corrupt state ignored', async (t) => {
  const { page, origin } = await fx.page(t, { account: lister() });
  const made = await page.evaluate(async () => {
    const create = (body) => fetch('/api/labels/create', {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
    }).then((r) => r.json());
    const parent = await create({ name: 'Projects', color: '#3b82f6' });
    const child = await create({ name: 'Alpha', color: '#10b981', parent_id: parent.id });
    return { parent: parent.id, child: child.id };
  });
  assert.ok(made.parent > 0 && made.child > 0);
  await page.goto(origin + inbox());
  const children = page.locator(`[data-children-of="${made.parent}"]`);
  const arrow = page.locator(`[data-node="${made.parent}"]`);
  const stored = () => page.evaluate(() => localStorage.getItem('collapsedLabels'));
  assert.ok(await children.isVisible());

  await arrow.click();
  assert.ok(!(await children.isVisible()));
  assert.equal(await arrow.evaluate((e) => e.style.transform), 'rotate(0deg)');
  assert.deepEqual(JSON.parse(await stored()), { [made.parent]: true });
  await page.reload();
  assert.ok(!(await children.isVisible()), 'still folded after a reload');

  await arrow.click();
  assert.ok(await children.isVisible());
  assert.equal(await arrow.evaluate((e) => e.style.transform), 'rotate(90deg)');
  assert.deepEqual(JSON.parse(await stored()), { [made.parent]: false });
  await page.reload();
  assert.ok(await children.isVisible());
  assert.equal(await arrow.evaluate((e) => e.style.transform), 'rotate(90deg)');

  // Folded after the load, then the tree is drawn anew by a swap: shown.
  const tree = await page.innerHTML('#label-tree-nav');
  await arrow.click();
  assert.ok(!(await children.isVisible()));
  await page.evaluate((html) => htmx.swap('#label-tree-nav', html, { swapStyle: 'innerHTML' }), tree);
  assert.ok(await children.isVisible(), 'a swap does not fold again');

  await page.evaluate(() => localStorage.setItem('collapsedLabels', '{not json'));
  await page.reload();
  assert.ok(await children.isVisible(), 'corrupt state folds nothing');
  await arrow.click();
  assert.deepEqual(JSON.parse(await stored()), { [made.parent]: true });
});

test('keyboard help, confirmation, escaping and toasts', async (t) => {
  const { page, origin } = await fx.page(t, { account: lister() });
  await page.goto(origin + inbox());

  await t.test('the keyboard help lists its rows in order and closes', async () => {
    await page.evaluate(() => openShortcutsModal());
    assert.ok(await page.isVisible('#shortcuts-modal'));
    assert.equal((await page.textContent('#shortcuts-modal h2')).trim(), 'Keyboard Shortcuts');
    const rows = await page.$$eval('#shortcuts-modal .zq-shortcut-row', (els) => els.map((e) => [e.children[0].textContent, e.children[1].textContent]));
    assert.deepEqual(rows, [
      ['Focus search', '/'], ['Compose', 'c'], ['Next message', 'j'], ['Prev message', 'k'],
      ['Next/prev in open message', 'j / k'], ['Open message', 'Enter'], ['Archive', 'e'], ['Delete', '#'],
      ['Star', 's'], ['Reply', 'r'], ['Mark all as read', 'Shift+A'], ['Back / close', 'Esc'], ['This help', '?'],
    ]);
    await page.screenshot({ path: path.join(shots, 'shell-shortcuts-dialog.png') });
    await page.click('#shortcuts-modal-close');
    assert.ok(!(await page.isVisible('#shortcuts-modal')));
    await page.evaluate(() => openShortcutsModal());
    await page.evaluate(() => closeShortcutsModal());
    assert.ok(!(await page.isVisible('#shortcuts-modal')));
  });

  await t.test('confirmation: a second call replaces message and handlers; Cancel runs nothing', async () => {
    assert.equal((await page.textContent('#confirm-modal-ok')).trim(), 'Confirm');
    // Above the other dialogs, below the toasts.
    const z = await page.evaluate(() => ['label-modal', 'confirm-modal', 'toast-container']
      .map((id) => Number(getComputedStyle(document.getElementById(id)).zIndex)));
    assert.ok(z[0] < z[1] && z[1] < z[2], `z-index ${z}`);
    await page.evaluate(() => {
      window.__ran = [];
      showConfirmModal('First <i>question</i>', () => window.__ran.push('first'));
      showConfirmModal('Second question', () => window.__ran.push('second'));
    });
    assert.equal(await page.textContent('#confirm-modal-message'), 'Second question');
    await page.click('#confirm-modal-ok');
    assert.ok(!(await page.isVisible('#confirm-modal')));
    assert.deepEqual(await page.evaluate(() => window.__ran), ['second']);

    await page.evaluate(() => showConfirmModal('<b>Third</b>', () => window.__ran.push('third')));
    assert.equal(await page.textContent('#confirm-modal-message'), '<b>Third</b>');
    await page.click('#confirm-modal-cancel');
    assert.ok(!(await page.isVisible('#confirm-modal')));
    // The handlers are detached: a stray click runs nothing.
    await page.evaluate(() => document.getElementById('confirm-modal-ok').click());
    assert.deepEqual(await page.evaluate(() => window.__ran), ['second']);
  });

  await t.test('escapeHtml', async () => {
    const got = await page.evaluate(() => [
      escapeHtml('<img src=x onerror="alert(1)"> & \'q\''), escapeHtml(null), escapeHtml(undefined), escapeHtml(42),
    ]);
    assert.deepEqual(got, ['&lt;img src=x onerror="alert(1)"&gt; &amp; \'q\'', '', '', '42']);
  });

  await t.test('a toast slides in and is gone at 3.3 s', async () => {
    await page.clock.install();
    await page.goto(origin + '/contacts');
    await pauseClock(page);
    await page.evaluate(() => { showToast('Saved'); showToast('It <b>failed</b>', 'error'); });
    const toasts = page.locator('#toast-container > div');
    assert.equal(await toasts.count(), 2);
    assert.deepEqual(await toasts.allTextContents(), ['Saved', 'It <b>failed</b>']);
    assert.match(await toasts.nth(0).getAttribute('class'), /bg-blue-600/);
    assert.match(await toasts.nth(1).getAttribute('class'), /bg-red-600/);
    await page.clock.runFor(100);
    assert.equal(await page.locator('#toast-container > .toast-visible').count(), 2);
    await page.clock.runFor(2950);  // 3.05 s: sliding out
    assert.equal(await page.locator('#toast-container > .toast-visible').count(), 0);
    assert.equal(await toasts.count(), 2);
    await page.clock.runFor(250);  // 3.3 s
    assert.equal(await toasts.count(), 0);
    // Without the container nothing happens.
    await page.evaluate(() => { document.getElementById('toast-container').remove(); showToast('nowhere'); });
  });
});
