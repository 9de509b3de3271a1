// The page shell in Chromium against the real server: sidebars per area,
// delegation mode, the phone layout, the request marker and body mirror,
// the stale-asset reload, the wake watchdog and the dark-mode boot script.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { after, before, describe } from 'node:test';
import { fixture, test, users } from './harness.mjs';

const fx = fixture();
before(fx.setUp);
after(fx.tearDown);

const inbox = (email) => `/mailbox/${email}/inbox`;

// Main-frame loads of a page (the first load included).
function countLoads(page) {
  const counter = { n: 0 };
  page.on('load', () => { counter.n += 1; });
  return counter;
}

async function until(what, fn, timeout = 30000) {
  const end = Date.now() + timeout;
  for (;;) {
    if (await fn()) return;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 100));
  }
}
const pause = (ms) => new Promise((r) => setTimeout(r, ms));

describe('areas', () => {
  const areas = [
    { name: 'mail', url: (u) => inbox(u), view: 'messages', icon: '/static/favicon.svg',
      placeholder: /from:.*label:unread.*is:starred/, sidebar: '#label-tree-nav', tab: 'messages' },
    { name: 'contacts', url: () => '/contacts', view: 'contacts', icon: '/static/contacts-favicon.svg',
      placeholder: 'Search contacts...', sidebar: '#contacts-sidebar-wrap >> text=All Contacts', tab: 'contacts' },
    { name: 'calendar', url: () => '/calendar', view: 'calendar', icon: '/static/calendar-favicon.svg',
      placeholder: 'Search calendar...', sidebar: 'text=Add Event', tab: 'calendar' },
    { name: 'notes', url: () => '/notes', view: 'notes', icon: '/static/notes-favicon.svg',
      placeholder: 'Search notes...', sidebar: 'text=All Notes', tab: 'notes' },
    { name: 'files', url: () => '/files', view: 'files', icon: '/static/files-favicon.svg',
      placeholder: 'Search files...', sidebar: 'text=Directories', tab: 'files' },
    { name: 'chat', url: () => '/chat', view: 'chat', icon: '/static/chat-favicon.svg',
      placeholder: 'Search chat messages...', sidebar: null, tab: 'chat', title: 'Chat \u2014 MailQuill' },
  ];

  test('each area shows its sidebar, icon and search placeholder', async (t) => {
    const { page, origin } = await fx.page(t);
    const me = users()[0].email;
    for (const a of areas) {
      await t.test(a.name, async () => {
        const res = await page.goto(origin + a.url(me));
        assert.equal(res.status(), 200);
        // The chat page's script names its page once the rail is drawn.
        if (a.title) await page.waitForFunction((want) => document.title === want, a.title);
        else assert.equal(await page.title(), 'MailQuill');
        assert.equal(await page.getAttribute('body', 'data-view'), a.view);
        assert.equal(await page.getAttribute('link[rel=icon]', 'href'), a.icon);
        const ph = await page.getAttribute('#search-input', 'placeholder');
        if (a.placeholder instanceof RegExp) assert.match(ph, a.placeholder);
        else assert.equal(ph, a.placeholder);
        if (a.sidebar) {
          assert.ok(await page.isVisible('#sidebar'), 'sidebar visible');
          assert.ok(await page.isVisible(a.sidebar), a.sidebar);
        } else {
          assert.ok(!(await page.isVisible('#sidebar')), 'chat has no sidebar');
        }
        // The switcher names the current area; its menu opens and closes.
        await page.click('#nav-switcher-btn');
        assert.ok(await page.isVisible('#nav-switcher-menu'));
        const current = await page.getAttribute('#nav-switcher-menu .zq-switch-current', 'data-switch-area');
        assert.equal(current, a.view);
        await page.click('main');
        assert.ok(!(await page.isVisible('#nav-switcher-menu')));
        // The phone tab bar is not shown on a wide window.
        assert.ok(!(await page.isVisible('#mobile-tabbar')));
      });
    }
  });

  test('settings of another app hide the sidebar; mail settings show it', async (t) => {
    const { page, origin } = await fx.page(t);
    await page.goto(origin + '/settings/notes');
    assert.ok(!(await page.isVisible('#sidebar')));
    assert.equal(await page.getAttribute('[data-menu=settings]', 'href'), '/settings/notes');
    await page.goto(origin + '/settings');
    assert.ok(await page.isVisible('#label-tree-nav'));
    assert.equal(await page.getAttribute('body', 'data-view'), '');
  });
});

test('delegation mode shows the banner and the reduced menus', async (t) => {
  const [owner, delegate] = users();
  const { page: mine } = await fx.page(t, { who: 1 });  // the delegate signs in once
  const { page: boss } = await fx.page(t, { who: 0 });
  const made = await boss.evaluate(async (email) => {
    const r = await fetch('/api/delegates', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ delegate_email: email, permissions: ['read', 'send'] }),
    });
    return r.status;
  }, delegate.email);
  assert.ok(made === 200 || made === 201, `delegation created (${made})`);

  // The owner's own page: switcher, Settings, Delegates, Admin and Sign out.
  await boss.reload();
  for (const sel of ['#nav-switcher', '[data-menu=settings]', '[data-menu=delegates]', '[data-menu=admin]', '[data-menu=signout]']) {
    assert.equal(await boss.locator(sel).count(), 1, sel);
  }

  const res = await mine.goto(fx.server.origin + inbox(owner.email));
  assert.equal(res.status(), 200);
  const banner = mine.locator('#delegation-banner');
  assert.ok(await banner.isVisible());
  assert.match(await banner.innerText(), new RegExp('Acting on behalf of\\s+' + owner.email.replace(/\./g, '\\.')));
  assert.equal(await banner.locator('strong').innerText(), owner.email);
  assert.equal(await banner.locator('text=Back to my mailbox').getAttribute('href'), inbox(delegate.email));
  assert.equal(await banner.locator('span.rounded-full').count(), 2);  // one chip per permission
  for (const sel of ['#nav-switcher', '[data-menu=settings]', '[data-menu=delegates]', '[data-menu=admin]', '[data-menu=signout]', 'text=Filters']) {
    assert.equal(await mine.locator(sel).count(), 0, sel + ' is absent');
  }
  await mine.click('#user-menu-btn');
  assert.match(await mine.locator('#user-menu').innerText(), /email access only/);
});

test('phone layout: drawer, tab bar and a 99+ badge', async (t) => {
  const me = users()[2];
  const { page, origin, syncsSettled } = await fx.page(t, { who: 2, viewport: { width: 390, height: 844 } });
  // 100 unread messages in the inbox, written straight into the database
  // once the sign-in's synchronisation has ended (its inbox repair drops
  // inbox labels of messages the mail server does not hold).
  await syncsSettled();
  const db = path.join(fx.server.dir, 'mailquill.db');
  const sql = `
    INSERT INTO message_flags (message_id, email, is_read, is_archived)
      WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100)
      SELECT 900000 + i, '${me.email}', 0, 0 FROM n;
    INSERT INTO message_labels (message_id, email, label_id)
      WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100)
      SELECT 900000 + i, '${me.email}', (SELECT id FROM labels WHERE email = '${me.email}' AND slug = 'inbox') FROM n;`;
  execFileSync('sqlite3', ['-cmd', '.timeout 20000', db, sql]);

  await page.goto(origin + inbox(me.email));
  assert.ok(await page.isVisible('#mobile-tabbar'));
  assert.ok(!(await page.isVisible('#nav-switcher')), 'switcher hidden on a phone');
  assert.equal(await page.locator('.zq-tab.active').count(), 1);
  assert.equal(await page.getAttribute('.zq-tab.active', 'data-tab'), 'messages');
  const mailBadge = page.locator('[data-tab-badge=mail]');
  assert.ok(await mailBadge.isVisible());
  assert.equal(await mailBadge.innerText(), '99+');
  assert.ok(!(await page.isVisible('[data-tab-badge=chat]')), 'a badge of 0 is hidden');

  // The drawer slides in over the scrim and closes on a tap on the scrim.
  const sidebarX = () => page.evaluate(() => document.getElementById('sidebar').getBoundingClientRect().right);
  assert.ok((await sidebarX()) <= 0, 'drawer starts off screen');
  await page.click('#sidebar-toggle');
  assert.ok(await page.isVisible('#mobile-scrim'));
  await until('drawer open', async () => (await page.evaluate(() => document.getElementById('sidebar').getBoundingClientRect().left)) >= 0);
  await page.mouse.click(380, 400);  // on the scrim, right of the drawer
  assert.ok(!(await page.isVisible('#mobile-scrim')));
  await until('drawer closed', async () => (await sidebarX()) <= 0);

  // On the files page only the Files tab is active.
  await page.goto(origin + '/files');
  const active = await page.$$eval('.zq-tab.active', (els) => els.map((e) => e.dataset.tab));
  assert.deepEqual(active, ['files']);
});

describe('requests the page makes', () => {
  test('same-origin fetch and htmx requests carry X-ZQ-App, others do not', async (t) => {
    // The page's policy lets no request leave its origin, so requests to
    // other origins are answered below the page's own wrappers, where the
    // headers they were given are recorded.
    const { page, origin } = await fx.page(t, {
      initScripts: [() => {
        const native = window.fetch;
        window.__zqForeign = {};
        window.fetch = function (input, init) {
          const url = String(input instanceof Request ? input.url : input);
          if (!url.includes('elsewhere.test')) return native.call(window, input, init);
          window.__zqForeign[url] = new Headers(init && init.headers).get('X-ZQ-App');
          return Promise.resolve(new Response('ok'));
        };
      }],
    });
    const seen = {};
    await page.route('**/probe/**', (route) => {
      const r = route.request();
      seen[new URL(r.url()).pathname] = r.headers();
      route.fulfill({ status: 200, body: 'ok' });
    });
    await page.evaluate(async (o) => {
      await fetch('/probe/relative');
      await fetch(o + '/probe/absolute');
      await fetch(new Request('/probe/request-object'));
      await fetch('/probe/own-value', { headers: { 'X-ZQ-App': 'mine' } });
      await fetch('http://elsewhere.test/x');
      await fetch('//elsewhere.test/protocol-relative');
      await new Promise((resolve) => {
        document.body.addEventListener('htmx:afterRequest', resolve, { once: true });
        htmx.ajax('POST', '/probe/htmx', { target: '#toast-container', swap: 'none', values: { a: '1' } });
      });
    }, origin);
    for (const p of ['/probe/relative', '/probe/absolute', '/probe/request-object', '/probe/htmx']) {
      assert.equal(seen[p]?.['x-zq-app'], 'client', p);
    }
    assert.equal(seen['/probe/own-value']['x-zq-app'], 'mine');
    assert.deepEqual(await page.evaluate(() => window.__zqForeign), {
      'http://elsewhere.test/x': null,
      '//elsewhere.test/protocol-relative': null,
    });
    // The fragment library's own requests are not mirrored.
    assert.equal(seen['/probe/htmx']['x-zq-body-mirror'], undefined);
  });

  test('the body mirror covers string bodies up to 8192 characters', async (t) => {
    const { page } = await fx.page(t);
    const seen = {};
    await page.route('**/mirror/**', (route) => {
      seen[new URL(route.request().url()).pathname] = route.request().headers()['x-zq-body-mirror'];
      route.fulfill({ status: 200, body: 'ok' });
    });
    await page.evaluate(async () => {
      const post = (p, body, headers) => fetch(p, { method: 'POST', body, headers });
      await post('/mirror/8192', 'a'.repeat(8191) + ' ');
      await post('/mirror/8193', 'a'.repeat(8193));
      await post('/mirror/own', 'x=1', { 'X-ZQ-Body-Mirror': 'kept' });
      await post('/mirror/empty', '');
      await post('/mirror/blob', new Blob(['abc']));
    });
    assert.equal(seen['/mirror/8192'], 'a'.repeat(8191) + '%20');
    assert.equal(seen['/mirror/8193'], undefined);
    assert.equal(seen['/mirror/own'], 'kept');
    assert.equal(seen['/mirror/empty'], undefined);
    assert.equal(seen['/mirror/blob'], undefined);
  });

  test('a changed asset version reloads the page once', async (t) => {
    const { page, origin, watch } = await fx.page(t);
    watch.expectFailure('net::ERR_ABORTED');
    await page.route('**/api/asset-version', (route) =>
      route.fulfill({ status: 200, contentType: 'application/json', body: '{"version":"0000changed00000"}' }));
    const loads = countLoads(page);
    await page.goto(origin + '/contacts');
    await until('the reload', async () => loads.n >= 2, 20000);
    assert.match(await page.evaluate(() => sessionStorage.getItem('zq-asset-kick')), /^stale:[0-9a-f]+->0000changed00000$/);
    // The reloaded page checks again 3 s later and stays.
    await pause(5000);
    assert.equal(loads.n, 2);
  });
});

describe('wake watchdog', () => {
  test('a hanging auth check reloads only after a minute without a good probe, at most three times', async (t) => {
    const { page, origin, watch } = await fx.page(t);
    watch.expectFailure('/api/auth/check');
    watch.expectFailure('net::ERR_ABORTED');
    await page.goto(origin + '/calendar');
    await until('first probe', () => page.evaluate(() => !!sessionStorage.getItem('zq-net-ok')));
    await page.route('**/api/auth/check', () => {});  // never answers
    const loads = countLoads(page);

    // A probe succeeded a moment ago: the server is taken to be down.
    await page.evaluate(() => window.__zqWakeWatchdog.probeNetwork());
    await pause(6000);
    assert.equal(loads.n, 0);

    await page.evaluate(() => sessionStorage.setItem('zq-net-ok', String(Date.now() - 61000)));
    await page.evaluate(() => window.__zqWakeWatchdog.probeNetwork());
    await until('first reload', async () => loads.n >= 1, 15000);
    assert.ok(Number(await page.evaluate(() => sessionStorage.getItem('zq-net-reload-count'))) >= 1);
    // Each reloaded page probes again on load; the third reload is the last.
    await until('three reloads', async () => loads.n >= 3, 40000);
    await pause(7000);
    assert.equal(loads.n, 3);
    assert.equal(await page.evaluate(() => sessionStorage.getItem('zq-net-reload-count')), '3');
  });

  test('style repairs end in a reload, and stop after three', async (t) => {
    const { page, origin, watch } = await fx.page(t, {
      // Evicted styles: the inlined sheet is gone on every load.
      initScripts: [() => document.addEventListener('DOMContentLoaded', () => {
        document.querySelectorAll('style').forEach((s) => s.remove());
      })],
    });
    watch.expectFailure('net::ERR_ABORTED');
    await page.goto(origin + '/notes');
    await page.evaluate(() => {
      sessionStorage.setItem('zq-css-reload-count', '2');
      sessionStorage.setItem('zq-css-reload', String(Date.now() - 20000));
    });
    const loads = countLoads(page);
    assert.equal(await page.evaluate(() => window.__zqWakeWatchdog.applied()), false);
    await page.evaluate(() => window.__zqWakeWatchdog.check());
    await until('the repair reload', async () => loads.n >= 1, 15000);
    assert.equal(await page.evaluate(() => sessionStorage.getItem('zq-css-reload-count')), '3');

    // Three reloads made: the next repair gives up and the page stays.
    await page.evaluate(() => sessionStorage.setItem('zq-css-reload', String(Date.now() - 20000)));
    await page.evaluate(() => window.__zqWakeWatchdog.check());
    await pause(4000);
    assert.equal(loads.n, 1);
    // The watchdog stays idle: a further check starts no probe.
    let probes = 0;
    page.on('request', (r) => { if (r.url().endsWith('/api/auth/check')) probes += 1; });
    await page.evaluate(() => window.__zqWakeWatchdog.check());
    await pause(500);
    assert.equal(probes, 0);
  });

  test('a 30-second timer gap starts a check', async (t) => {
    const { page, origin } = await fx.page(t);
    await page.clock.install();
    await page.goto(origin + '/files');
    let probes = 0;
    page.on('request', (r) => { if (r.url().endsWith('/api/auth/check')) probes += 1; });
    // The probe of the load has finished.
    await until('the probe of the load', () => page.evaluate(() => !!sessionStorage.getItem('zq-net-ok')));
    probes = 0;
    await page.clock.runFor(10000);  // regular ticks: no check
    await pause(500);
    assert.equal(probes, 0);
    await page.clock.fastForward(30000);  // the next tick sees the gap
    await until('a probe', async () => probes >= 1, 10000);
  });
});

test('dark-boot keeps light only for "false"', async (t) => {
  const { page, origin } = await fx.page(t, { signedIn: false });
  await page.route('**/dark-probe', (route) => route.fulfill({
    status: 200,
    contentType: 'text/html',
    body: '<!DOCTYPE html><html><head><script src="/static/js/dark-boot.js"></script></head><body></body></html>',
  }));
  const cases = [[null, true], ['true', true], ['false', false], ['yes', true]];
  for (const [stored, dark] of cases) {
    await page.goto(origin + '/dark-probe');
    await page.evaluate((v) => {
      if (v === null) localStorage.removeItem('mailquill-dark-mode');
      else localStorage.setItem('mailquill-dark-mode', v);
    }, stored);
    await page.reload();
    assert.equal(await page.evaluate(() => document.documentElement.classList.contains('dark')), dark, String(stored));
  }
});
