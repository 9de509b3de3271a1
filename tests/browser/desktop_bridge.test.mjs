// The desktop bridge script in both of its variants (the server's static
// js/desktop-bridge.js, served by the real server, and the suite proxy's
// copy) and the suite's update banner, in Chromium.
//
// The desktop webview runtime (window.__zq) cannot run in Chromium: a stub
// stands in for it, recording every service call and emitting desktop
// events the way the runtime does ({name, data: [args...]}). The suite's
// scripts are cut from web/desktop by the same build script as the program's.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, describe } from 'node:test';
import { fileURLToPath } from 'node:url';
import { fixture, pauseClock, test } from './harness.mjs';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const DOWNLOAD = 'https://mailquill.invalid/download';
const SHOTS = process.env.MQ_SCREENSHOT_DIR || '';

// The suite variant and the banner, built as the program builds them.
function suiteScripts() {
  const dir = mkdtempSync(path.join(tmpdir(), 'mq-desktop-scripts-'));
  try {
    execFileSync('cmake', [
      '-DVARIANT=suite', `-DBRIDGE=${ROOT}/web/desktop/desktop-bridge.js`,
      `-DUPDATE=${ROOT}/web/desktop/desktop-update.js`, `-DDOWNLOAD_URL=${DOWNLOAD}`, `-DOUT_DIR=${dir}`,
      '-P', `${ROOT}/cmake/DesktopScripts.cmake`]);
    return {
      bridge: readFileSync(path.join(dir, 'desktop-bridge.js'), 'utf8'),
      update: readFileSync(path.join(dir, 'desktop-update.js'), 'utf8'),
    };
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

// The runtime stub: answers come from __zqStub.answers["Service.Method"]
// ({ value }, { reject: message } or { pending: true }); unanswered calls
// resolve with null.
function stubRuntime() {
  const stub = { calls: [], answers: {}, opened: [], listeners: {} };
  window.__zqStub = stub;
  stub.emit = (name, ...args) => (stub.listeners[name] || []).slice().forEach((cb) => cb({ name, data: args }));
  const zq = {
    call(service, method, args) {
      stub.calls.push({ service, method, args, argc: arguments.length });
      const a = stub.answers[service + '.' + method];
      if (a && a.reject) return Promise.reject(new Error(a.reject));
      if (a && a.pending) return new Promise(() => {});
      return Promise.resolve(a ? a.value : null);
    },
    on(name, cb) {
      (stub.listeners[name] = stub.listeners[name] || []).push(cb);
      return () => {};
    },
    openURL(url) { stub.opened.push(url); },
  };
  Object.defineProperty(window, '__zq', { value: zq });
}

const fx = fixture();
let scripts;
before(async () => {
  scripts = suiteScripts();
  await fx.setUp();
});
after(fx.tearDown);

// A page of the server's origin carrying one bridge variant ("server": the
// server's static file; "suite": the proxy's copy) and, optionally, the
// update banner. Requests to /__bridge/echo are answered here and recorded.
// `late`: the page loads without the scripts and the test adds them with
// load(), after pausing the page clock.
async function bridgePage(t, { variant = 'suite', runtime = true, clock = false, banner = false, desktop = true,
  head = '', body = '', late = false } = {}) {
  const ctx = await fx.page(t, { signedIn: false, clock, bridge: 'real', initScripts: runtime ? [stubRuntime] : [] });
  const { page, context, origin } = ctx;
  const src = variant === 'server' ? '/static/js/desktop-bridge.js' : '/__bridge/suite-bridge.js';
  const echoed = [];
  await context.route(`${origin}/__bridge/**`, async (route) => {
    const req = route.request();
    const p = new URL(req.url()).pathname;
    if (p === '/__bridge/suite-bridge.js') {
      return route.fulfill({ contentType: 'application/javascript', body: scripts.bridge });
    }
    if (p === '/__bridge/update.js') return route.fulfill({ contentType: 'application/javascript', body: scripts.update });
    if (p.startsWith('/__bridge/echo')) {
      echoed.push({ method: req.method(), path: p, size: (req.postDataBuffer() || Buffer.alloc(0)).length });
      return route.fulfill({ contentType: 'application/json', body: JSON.stringify({ via: 'network' }) });
    }
    const tags = late ? '' : `<script src="${src}"></script>${banner ? '<script src="/__bridge/update.js"></script>' : ''}`;
    return route.fulfill({
      contentType: 'text/html; charset=utf-8',
      body: `<!doctype html><html><head><meta charset="utf-8"><title>bridge</title>
<script>var ZQ_DESKTOP = ${desktop};</script>${head}
${tags}
</head><body style="height:600px">${body}</body></html>`,
    });
  });
  await page.goto(`${origin}/__bridge/page`);
  const calls = () => page.evaluate(() => window.__zqStub.calls.map((c) => [c.service, c.method, c.args]));
  // Pauses the page clock, then loads the bridge: its polls start there.
  const load = async () => {
    await pauseClock(page);
    await page.addScriptTag({ url: src });
  };
  return { ...ctx, echoed, calls, load };
}

describe('variants', () => {
  test('each variant lacks the other\'s functions', async (t) => {
    for (const variant of ['server', 'suite']) {
      const { page } = await bridgePage(t, { variant });
      const seen = await page.evaluate(() => ({
        viewer: typeof window.zqDesktopOpenViewer,
        launch: typeof window.zqSuiteLaunch,
        nativeOpen: /\[native code\]/.test(Function.prototype.toString.call(window.open)),
        sse: typeof window.zqDesktopInitSSE,
        compose: typeof window.zqDesktopOpenCompose,
      }));
      const suite = variant === 'suite';
      assert.deepEqual(seen, {
        viewer: suite ? 'undefined' : 'function',
        launch: suite ? 'function' : 'undefined',
        nativeOpen: !suite,
        sse: 'function',
        compose: 'function',
      }, variant);
    }
  });

  test('in a web browser (no runtime) the server\'s copy stands aside', async (t) => {
    const { page, echoed } = await bridgePage(t, {
      variant: 'server', runtime: false, body: '<a id="out" href="https://example.org/x">out</a>',
    });
    const seen = await page.evaluate(async () => {
      // The page's own handling runs last and keeps the page where it is.
      let prevented = null;
      window.addEventListener('click', (e) => { prevented = e.defaultPrevented; e.preventDefault(); });
      document.getElementById('out').click();
      const r = await fetch('/__bridge/echo/big', { method: 'POST', body: 'w'.repeat(9000) });
      return {
        installed: window.__zqDesktopBridgeInstalled === true,
        compose: typeof window.zqDesktopOpenCompose,
        nativeFetch: /\[native code\]/.test(Function.prototype.toString.call(window.fetch)),
        prevented,
        answer: await r.json(),
      };
    });
    assert.deepEqual(seen, {
      installed: false, compose: 'undefined', nativeFetch: true, prevented: false, answer: { via: 'network' },
    });
    assert.deepEqual(echoed.map((e) => [e.path, e.size]), [['/__bridge/echo/big', 9000]]);
  });

  test('page functions call their services', async (t) => {
    const { page, calls } = await bridgePage(t, { variant: 'server' });
    await page.evaluate(async () => {
      await window.zqDesktopOpenCompose('/compose?to=a%40b.c');
      await window.zqDesktopCloseWindow();
      await window.zqDesktopSetChatViewing(42);
      await window.zqDesktopNotifyNewMail('New mail', 'From Ann', '/mailbox/a@b.c/inbox');
      await window.zqDesktopOpenViewer(7, '', '/files/view?id=7');
      await window.zqDesktopOpenViewer(8, 'Plan.xlsx', '/files/view?id=8');
    });
    assert.deepEqual(await calls(), [
      ['WindowService', 'OpenCompose', ['/compose?to=a%40b.c']],
      ['WindowService', 'CloseCurrent', []],
      ['NotifyService', 'SetChatViewing', [42]],
      ['NotifyService', 'NotifyNewMail', ['New mail', 'From Ann', '/mailbox/a@b.c/inbox']],
      ['WindowService', 'OpenViewer', [7, 'File 7', '/files/view?id=7']],
      ['WindowService', 'OpenViewer', [8, 'Plan.xlsx', '/files/view?id=8']],
    ]);
  });

  test('notification permission answers', async (t) => {
    const { page } = await bridgePage(t);
    const cases = [
      ['RequestAuthorization', { value: true }, 'zqDesktopRequestNotifications', true],
      ['RequestAuthorization', { value: false }, 'zqDesktopRequestNotifications', false],
      ['RequestAuthorization', { reject: 'denied' }, 'zqDesktopRequestNotifications', false],
      ['CheckAuthorization', { value: true }, 'zqDesktopCheckNotifications', true],
      ['CheckAuthorization', { value: false }, 'zqDesktopCheckNotifications', false],
      ['CheckAuthorization', { reject: 'broken' }, 'zqDesktopCheckNotifications', null],
    ];
    for (const [method, answer, fn, want] of cases) {
      const got = await page.evaluate(([m, a, f]) => {
        window.__zqStub.answers['NotifyService.' + m] = a;
        return window[f]();
      }, [method, answer, fn]);
      assert.equal(got, want, `${fn} with ${JSON.stringify(answer)}`);
    }
  });

  test('zqShellPayload unwraps event arguments', async (t) => {
    const { page } = await bridgePage(t);
    const cases = [
      [{ name: 'e', data: ['one'] }, 'one'],
      [{ name: 'e', data: ['a', 'b'] }, ['a', 'b']],
      [{ data: { x: 1 } }, { x: 1 }],
      ['text', 'text'],
      [['x'], ['x']],
      [null, null],
    ];
    for (const [arg, want] of cases) {
      assert.deepEqual(await page.evaluate((a) => window.zqShellPayload(a), arg), want, JSON.stringify(arg));
    }
  });

  test('notification clicks navigate', async (t) => {
    const { page, context, origin } = await bridgePage(t, {
      head: '<script>window.navigated = []; window.htmxNavigate = function (u) { window.navigated.push(u); };</script>',
    });
    await context.route(`${origin}/chat/from-notification`, (route) =>
      route.fulfill({ contentType: 'text/html', body: '<!doctype html><title>chat</title>' }));
    await page.evaluate(() => {
      window.__zqStub.emit('mailquill:notification-click', '/mailbox/a@b.c/inbox');
      window.__zqStub.emit('mailquill:notification-click', 'javascript:alert(1)');
      window.__zqStub.emit('mailquill:notification-click', '//example.org/x');
    });
    assert.deepEqual(await page.evaluate(() => window.navigated), ['/mailbox/a@b.c/inbox']);
    // A chat address is a full navigation.
    const nav = page.waitForURL(`${origin}/chat/from-notification`);
    await page.evaluate(() => window.__zqStub.emit('mailquill:notification-click', '/chat/from-notification'));
    await nav;
  });
});

describe('request bridge', () => {
  const RESPONSE = { status: 201, statusText: '201 Created', bodyText: '{"id":5}', json: { id: 5 } };

  test('string bodies above 8,192 characters go to Post', async (t) => {
    const { page, calls, echoed } = await bridgePage(t);
    await page.evaluate((r) => { window.__zqStub.answers['UploadService.Post'] = { value: r }; }, RESPONSE);
    const small = await page.evaluate(async () => {
      const res = await fetch('/__bridge/echo/small', { method: 'POST', body: 'x'.repeat(8192) });
      return res.json();
    });
    assert.deepEqual(small, { via: 'network' });
    assert.deepEqual(echoed.map((e) => [e.path, e.size]), [['/__bridge/echo/small', 8192]]);

    const big = await page.evaluate(async () => {
      const res = await fetch('/__bridge/echo/big', { method: 'post', body: 'y'.repeat(8193),
        headers: { 'content-type': 'text/csv' } });
      return { ok: res.ok, status: res.status, statusText: res.statusText, url: res.url,
        type: res.headers.get('Content-Type'), text: await res.text(), json: await res.json() };
    });
    assert.deepEqual(big, { ok: true, status: 201, statusText: '201 Created', url: '/__bridge/echo/big',
      type: 'application/json', text: '{"id":5}', json: { id: 5 } });
    const [post] = (await calls()).filter((c) => c[1] === 'Post');
    assert.deepEqual([post[2][0], post[2][1], post[2][2].length], ['/__bridge/echo/big', 'text/csv', 8193]);
    assert.equal(echoed.length, 1, 'the bridged request never reached the network');

    // Default content type; a one-element list answer; no JSON value.
    const plain = await page.evaluate(async () => {
      window.__zqStub.answers['UploadService.Post'] = {
        value: [{ status: 500, statusText: '500 Internal Server Error', bodyText: 'boom', json: null }] };
      const res = await fetch('/__bridge/echo/big', { method: 'POST', body: 'z'.repeat(9000) });
      let err = '';
      try { await res.json(); } catch (e) { err = e.message; }
      return { ok: res.ok, status: res.status, type: res.headers.get('Content-Type'), text: await res.text(), err };
    });
    assert.deepEqual(plain, { ok: false, status: 500, type: 'text/plain', text: 'boom', err: 'Not JSON' });
    const last = (await calls()).filter((c) => c[1] === 'Post').pop();
    assert.equal(last[2][1], 'application/json');
  });

  test('what stays on the real fetch', async (t) => {
    const { page, calls, echoed, origin } = await bridgePage(t);
    const cases = [
      ['malformed answer', { value: { nope: true } }, '/__bridge/echo/malformed', 'POST'],
      ['failed call', { reject: 'service down' }, '/__bridge/echo/failed', 'POST'],
      ['not a POST', { value: RESPONSE }, '/__bridge/echo/put', 'PUT'],
      ['absolute address', { value: RESPONSE }, `${origin}/__bridge/echo/absolute`, 'POST'],
    ];
    for (const [name, answer, url, method] of cases) {
      const got = await page.evaluate(async ([a, u, m]) => {
        window.__zqStub.answers['UploadService.Post'] = a;
        const res = await fetch(u, { method: m, body: 'q'.repeat(9000) });
        return res.json();
      }, [answer, url, method]);
      assert.deepEqual(got, { via: 'network' }, name);
    }
    assert.deepEqual(echoed.map((e) => e.path), ['/__bridge/echo/malformed', '/__bridge/echo/failed',
      '/__bridge/echo/put', '/__bridge/echo/absolute']);
    assert.deepEqual((await calls()).map((c) => c[1]), ['Post', 'Post']);
  });

  test('form data with files goes to Upload', async (t) => {
    const { page, calls, echoed } = await bridgePage(t);
    await page.evaluate((r) => { window.__zqStub.answers['UploadService.Upload'] = { value: r }; }, RESPONSE);
    const res = await page.evaluate(async () => {
      const fd = new FormData();
      fd.append('note', 'first');
      fd.append('note', 'last');
      fd.append('doc', new File(['hello ü'], 'a.txt', { type: 'text/plain' }));
      fd.append('raw', new File([new Uint8Array([0, 255, 1])], '', { type: '' }));
      const r = await fetch('/__bridge/echo/upload', { method: 'POST', body: fd });
      return { status: r.status, json: await r.json() };
    });
    assert.deepEqual(res, { status: 201, json: { id: 5 } });
    const [[, , args]] = await calls();
    assert.deepEqual(args, ['/__bridge/echo/upload', [
      { field: 'doc', name: 'a.txt', type: 'text/plain', dataB64: Buffer.from('hello ü').toString('base64') },
      { field: 'raw', name: 'file', type: 'application/octet-stream', dataB64: 'AP8B' },
    ], { note: 'last' }]);
    assert.equal(echoed.length, 0);

    // Form data without files uses the real fetch.
    const plain = await page.evaluate(async () => {
      const fd = new FormData();
      fd.append('a', 'b');
      return (await fetch('/__bridge/echo/form', { method: 'POST', body: fd })).json();
    });
    assert.deepEqual(plain, { via: 'network' });
    assert.deepEqual(echoed.map((e) => e.path), ['/__bridge/echo/form']);
  });

  test('without the runtime the bridged call falls back after 6 s', async (t) => {
    const { page, echoed, load } = await bridgePage(t, { runtime: false, clock: true, late: true });
    await load();
    await page.evaluate(() => {
      window.done = null;
      fetch('/__bridge/echo/late', { method: 'POST', body: 'w'.repeat(9000) })
        .then((r) => r.json()).then((j) => { window.done = j; });
    });
    await page.clock.runFor(5900);
    assert.equal(echoed.length, 0, 'still waiting for the runtime');
    const sent = page.waitForRequest((r) => r.url().endsWith('/__bridge/echo/late'));
    await page.clock.runFor(200);
    await sent;
    await page.waitForFunction(() => window.done !== null);
    assert.deepEqual(await page.evaluate(() => window.done), { via: 'network' });
    assert.deepEqual(echoed.map((e) => [e.path, e.size]), [['/__bridge/echo/late', 9000]]);
  });
});

describe('links', () => {
  test('clicks on external links leave the window', async (t) => {
    const links = [
      // [href, opened in the browser, compose address, left to the page]
      ['https://example.org/a?b=1', 'https://example.org/a?b=1', null, false],
      ['//example.org/p', 'https://example.org/p', null, false],
      ['mailto:ann@example.org?subject=Hi%20there', null,
        '/compose?mailto=' + encodeURIComponent('mailto:ann@example.org?subject=Hi%20there'), false],
      ['javascript:void(0)', null, null, true],
      ['#top', null, null, true],
      ['?q=1', null, null, true],
      ['/mailbox/x', null, null, true],
    ];
    const body = links.map(([href], i) => `<a id="l${i}" href="${href.replace(/"/g, '&quot;')}"><span>link ${i}</span></a><br>`)
      .join('') + '<a id="pre" href="https://example.org/prevented">prevented</a>';
    const { page, calls } = await bridgePage(t, { variant: 'server', body });
    // The page's own handler (bubbling, after the bridge) keeps the test
    // page where it is and notes what reached it; one link is prevented
    // before the bridge sees it.
    await page.evaluate(() => {
      window.reached = [];
      window.addEventListener('click', (e) => {
        if (e.target.closest('#pre')) e.preventDefault();
      }, true);
      document.addEventListener('click', (e) => {
        const a = e.target.closest('a');
        window.reached.push([a.id, e.defaultPrevented]);
        e.preventDefault();
      });
    });
    for (let i = 0; i < links.length; i++) await page.click(`#l${i} span`);
    await page.click('#pre');
    const opened = await page.evaluate(() => window.__zqStub.opened);
    assert.deepEqual(opened, links.filter((l) => l[1]).map((l) => l[1]));
    assert.deepEqual((await calls()).filter((c) => c[1] === 'OpenCompose').map((c) => c[2][0]),
      links.filter((l) => l[2]).map((l) => l[2]));
    const reached = await page.evaluate(() => window.reached);
    // External links are stopped; internal ones reach the page untouched;
    // an already prevented link is left alone.
    assert.deepEqual(reached, [...links.map((l, i) => [l[3], `l${i}`]).filter(([left]) => left).map(([, id]) => [id, false]),
      ['pre', true]]);
  });
});

describe('live events', () => {
  test('zqDesktopInitSSE filters events', async (t) => {
    const { page } = await bridgePage(t, {
      variant: 'server',
      head: '<script>function getCurrentAccountEmail() { return "Me@Example.org"; }</script>',
    });
    const me = 'me@example.org';
    const cases = [
      // [type, argument, delivered data or undefined]
      ['new_message', { email: 'ME@EXAMPLE.ORG', data: { id: 1 } }, { id: 1 }],
      ['new_message', { email: 'Other@Example.org', data: { id: 2 } }, undefined],
      ['new_message', { data: { id: 3 } }, { id: 3 }],
      ['new_message', '{not json', undefined],
      ['new_message', { email: me }, undefined],
      ['labels_changed', { email: 'other@example.org', data: { l: 1 } }, undefined],
      ['labels_changed', { email: me, data: { l: 2 } }, { l: 2 }],
      ['labels_changed', '{broken', {}],
      ['sync_progress', { email: me }, {}],
      ['calendar_event_changed', { data: { uid: 'u' } }, { uid: 'u' }],
      ['chat_message', { email: 'other@example.org', data: { m: 1 } }, { m: 1 }],
      ['chat_typing', 'nope', undefined],
      ['chat_stream_end', { email: me }, {}],
      ['chat_dm_request', { data: { d: 1 } }, { d: 1 }],
      ['auth_expired', { email: me, data: { why: 'x' } }, {}],
      ['auth_expired', 'garbage', {}],
      ['imap_auth_failed', { email: me, data: { email: me, error: 'bad' } }, { email: me, error: 'bad' }],
      ['imap_auth_failed', { email: me, data: { error: 'bad' } }, {}],
      ['mystery', { data: { x: 1 } }, undefined],
    ];
    const got = await page.evaluate((list) => {
      const out = [];
      window.zqDesktopInitSSE((type, data) => out.push([type, data]));
      list.forEach(([type, arg], i) => {
        out.push(['#', i]);
        const text = typeof arg === 'string' ? arg : JSON.stringify(arg);
        window.__zqStub.emit('zq:sse:' + type, text);
      });
      return out;
    }, cases);
    const want = [];
    cases.forEach(([type, , data], i) => {
      want.push(['#', i]);
      if (data !== undefined) want.push([type, data]);
    });
    assert.deepEqual(got, want);
  });
});

describe('suite windows', () => {
  test('window opening', async (t) => {
    const { page, calls, origin } = await bridgePage(t);
    const results = await page.evaluate(() => [
      window.open('/mailbox/a%40b.c/inbox'),
      window.open('/calendar?view=week'),
    ]);
    assert.deepEqual(results, [null, null]);
    await page.waitForFunction(() => window.__zqStub.calls.length === 2);
    assert.deepEqual(await calls(), [
      ['WindowService', 'OpenInWindow', ['mailbox-a@b.c', 'Mailbox — a@b.c', '/mailbox/a%40b.c/inbox']],
      ['WindowService', 'OpenInWindow', ['window', 'MailQuill', '/calendar?view=week']],
    ]);
    // A failed call navigates the window itself.
    const nav = page.waitForURL(`${origin}/__bridge/opened-here`);
    await page.evaluate(() => {
      window.__zqStub.answers['WindowService.OpenInWindow'] = { reject: 'no window' };
      window.open('/__bridge/opened-here');
    });
    await nav;
  });

  test('zqSuiteLaunch hides the menu, then launches', async (t) => {
    const { page, calls } = await bridgePage(t, {
      body: '<div id="nav-switcher-menu" class="menu">apps</div>',
    });
    for (const [answer, app] of [['ok', 'calendar'], ['self', 'mail'], ['unknown app: files', 'files']]) {
      await page.evaluate(() => document.getElementById('nav-switcher-menu').classList.remove('hidden'));
      const r = await page.evaluate(([a, name]) => {
        window.__zqStub.answers['SuiteService.LaunchApp'] = { value: a };
        return window.zqSuiteLaunch(name);
      }, [answer, app]);
      assert.equal(r, answer);
      assert.ok(await page.evaluate(() => document.getElementById('nav-switcher-menu').classList.contains('hidden')));
    }
    assert.deepEqual(await calls(), [['SuiteService', 'LaunchApp', ['calendar']], ['SuiteService', 'LaunchApp', ['mail']],
      ['SuiteService', 'LaunchApp', ['files']]]);
  });

  test('without the runtime: a console error after 200 polls, failure values', async (t) => {
    const { page, watch, load } = await bridgePage(t, { runtime: false, clock: true, late: true });
    await load();
    const errors = [];
    page.on('console', (m) => { if (m.type() === 'error') errors.push(m.text()); });
    watch.expectFailure(/desktop runtime did not arrive/);
    await page.evaluate(() => {
      window.answers = {};
      window.zqDesktopRequestNotifications().then((v) => { window.answers.request = v; });
      window.zqDesktopCheckNotifications().then((v) => { window.answers.check = v; });
    });
    await page.clock.runFor(50 * 199);
    assert.deepEqual(errors, []);
    assert.deepEqual(await page.evaluate(() => window.answers), {});
    await page.clock.runFor(100);
    await page.waitForFunction(() => 'check' in window.answers && 'request' in window.answers);
    assert.deepEqual(await page.evaluate(() => window.answers), { request: false, check: null });
    assert.equal(errors.length, 1);
    assert.match(errors[0], /desktop runtime did not arrive/);
    // Calls after giving up answer at once.
    assert.equal(await page.evaluate(() => window.zqDesktopRequestNotifications()), false);
  });
});

describe('update banner', () => {
  const banner = (page) => page.evaluate(() => {
    const el = document.getElementById('zq-update-banner');
    if (!el) return null;
    const box = el.getBoundingClientRect();
    return {
      title: el.querySelector('.zq-update-title').textContent,
      text: el.querySelector('.zq-update-text').textContent,
      buttons: [...el.querySelectorAll('button')].map((b) => [b.textContent, b.className]),
      right: Math.round(window.innerWidth - box.right),
      bottom: Math.round(window.innerHeight - box.bottom),
      width: box.width,
    };
  });

  test('each state', async (t) => {
    const { page, calls } = await bridgePage(t, { banner: true });
    await page.waitForFunction(() => window.__zqStub.calls.some((c) => c.method === 'Status'));
    const P = 'zq-update-primary';
    const S = 'zq-update-secondary';
    const states = [
      ['available', { status: 'available', version: '1.6.0', installable: true }, {
        title: 'MailQuill Suite update available', text: 'Version 1.6.0 is ready to install.',
        buttons: [['Install update', P], ['Remind me later', S]] }],
      ['available-download', { status: 'available', version: '1.6.0', installable: false }, {
        title: 'MailQuill Suite update available',
        text: `Version 1.6.0 is available. Download it from ${DOWNLOAD}.`,
        buttons: [['Download page', P], ['Remind me later', S]] }],
      ['downloading', { status: 'downloading', version: '1.6.0', progress: 42 }, {
        title: 'Downloading update…', text: '42%', buttons: [['Hide', S]] }],
      ['downloading-start', { status: 'downloading', version: '1.6.0' }, {
        title: 'Downloading update…', text: '0%', buttons: [['Hide', S]] }],
      ['installing', { status: 'installing' }, {
        title: 'Installing - apps will restart', text: 'This may take a minute.', buttons: [] }],
      ['ready', { status: 'ready', version: '1.6.0' }, {
        title: 'Update downloaded', text: 'Version 1.6.0 installs on next restart.',
        buttons: [['Install update', P], ['Remind me later', S]] }],
      ['markup-as-text', { status: 'ready', version: '<b>2</b>' }, {
        title: 'Update downloaded', text: 'Version <b>2</b> installs on next restart.',
        buttons: [['Install update', P], ['Remind me later', S]] }],
      ['idle', { status: 'idle' }, null],
      ['error', { status: 'error', error: 'x' }, null],
    ];
    for (const [name, state, want] of states) {
      // The service's own form: the event's one argument is the state's JSON text.
      await page.evaluate((s) => window.__zqStub.emit('zq:update:state', JSON.stringify(s)), state);
      const got = await banner(page);
      if (want === null) {
        assert.equal(got, null, name);
        continue;
      }
      const { right, bottom, width, ...shown } = got;
      assert.deepEqual(shown, want, name);
      assert.deepEqual([right, bottom], [16, 16], name);
      assert.ok(width <= 340, name);
      if (SHOTS) await page.screenshot({ path: path.join(SHOTS, `update-banner-${name}.png`) });
    }
    // A state without a status changes nothing.
    await page.evaluate(() => window.__zqStub.emit('zq:update:state', { data: [{ version: '9' }] }));
    assert.equal(await banner(page), null);
    assert.ok((await calls()).every((c) => c[0] === 'UpdateService'));
  });

  test('buttons call the service without arguments', async (t) => {
    const { page } = await bridgePage(t, { banner: true });
    await page.evaluate(() => {
      window.__zqStub.answers['UpdateService.InstallUpdate'] = { value: '{"ok":true}' };
      window.__zqStub.answers['UpdateService.SkipVersion'] = { value: '{"ok":true}' };
      window.__zqStub.emit('zq:update:state', { status: 'available', version: '1.6.0', installable: true });
    });
    await page.click('#zq-update-banner >> text=Install update');
    await page.click('#zq-update-banner >> text=Remind me later');
    await page.waitForSelector('#zq-update-banner', { state: 'detached' });
    await page.evaluate(() => window.__zqStub.emit('zq:update:state', '{"status":"available","version":"1.6.0","installable":false}'));
    await page.click('#zq-update-banner >> text=Download page');
    await page.evaluate(() => window.__zqStub.emit('zq:update:state', '{"status":"downloading","progress":5}'));
    await page.click('#zq-update-banner >> text=Hide');
    await page.waitForSelector('#zq-update-banner', { state: 'detached' });
    const calls = await page.evaluate(() => window.__zqStub.calls.map((c) => [c.method, c.argc]));
    assert.deepEqual(calls, [['Status', 2], ['InstallUpdate', 2], ['SkipVersion', 2]]);
    assert.deepEqual(await page.evaluate(() => window.__zqStub.opened), [DOWNLOAD]);
  });

  test('a state known before the page loaded is shown; a web page gets nothing', async (t) => {
    const state = JSON.stringify({ status: 'ready', version: '1.7.0' });
    const { page } = await bridgePage(t, {
      banner: true,
      head: `<script>window.__zqStub.answers['UpdateService.Status'] = { value: ${JSON.stringify(state)} };</script>`,
    });
    await page.waitForSelector('#zq-update-banner');
    assert.equal((await banner(page)).text, 'Version 1.7.0 installs on next restart.');
    if (SHOTS) await page.screenshot({ path: path.join(SHOTS, 'update-banner-at-load.png') });

    const web = await bridgePage(t, { banner: true, desktop: false });
    await web.page.evaluate(() => window.__zqStub.emit('zq:update:state', '{"status":"ready","version":"1"}'));
    assert.equal(await banner(web.page), null);
    assert.deepEqual(await web.calls(), []);
  });
});
