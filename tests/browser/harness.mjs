// The browser test harness: the real mailquill-server on a fresh SQLite file
// in a temporary folder, Debian's Chromium driven by playwright-core (never a
// downloaded browser), and a Dovecot user signed in through the real sign-in
// page. Every page a test opens fails the test on a console error, an
// uncaught page error or a failed request, unless the test declared it with
// expectFailure().
//
// Environment: MQ_SERVER_BIN (set by the CTest target) and the test
// services' MQ_TEST_* values (scripts/test-services.sh).
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import net from 'node:net';
import readline from 'node:readline';
import { test as nodeTest } from 'node:test';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

// The test stand-in of the desktop bridge script (see standin/).
const BRIDGE_STANDIN = readFileSync(
  path.join(path.dirname(fileURLToPath(import.meta.url)), 'standin', 'desktop-bridge.js'), 'utf8');

export const CHROMIUM = '/usr/bin/chromium';

// node:test's `test`, each test bounded by MQ_BROWSER_TEST_TIMEOUT_MS
// (default 300 s): waits Playwright cannot bound itself (an evaluate in a
// stuck page, a clock call) fail with the test's name instead of holding
// the whole file until CTest's limit.
const TEST_TIMEOUT_MS = Number(process.env.MQ_BROWSER_TEST_TIMEOUT_MS || 300000);
export function test(name, opts, fn) {
  if (typeof opts === 'function') [opts, fn] = [{}, opts];
  return nodeTest(name, { timeout: TEST_TIMEOUT_MS, ...opts }, fn);
}
const CHROMIUM_ARGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
  '--disable-component-update', '--no-first-run', '--disable-sync', '--disable-crash-reporter',
  // Nothing but loopback resolves, so nothing can leave the machine.
  '--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1',
];

function need(name) {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set: start scripts/test-services.sh and source .cache/test-services.env`);
  return v;
}

export function users() {
  return [
    { email: need('MQ_TEST_IMAP_USER1'), password: need('MQ_TEST_IMAP_PASS1') },
    { email: need('MQ_TEST_IMAP_USER2'), password: need('MQ_TEST_IMAP_PASS2') },
    { email: need('MQ_TEST_IMAP_USER3'), password: need('MQ_TEST_IMAP_PASS3') },
  ];
}

// Pauses the page clock (installed beforehand) just ahead of the page's own
// time and answers that time: a fixed instant could already lie behind a
// slowly loaded page. Under load more than the margin can pass before the
// pause; the clock then refuses a time behind it and the page's time is
// read again.
export async function pauseClock(page) {
  for (let tries = 0; ; tries++) {
    const at = (await page.evaluate(() => Date.now())) + 100;
    try {
      await page.clock.pauseAt(at);
      return at;
    } catch (e) {
      if (tries >= 20 || !String(e).includes('Cannot fast-forward to the past')) throw e;
    }
  }
}

// Starts the server; resolves to { origin, port, dir, dataDir, stop() }.
// `desktop` gives it a data folder (dataDir) as the desktop program does,
// which holds the desktop mail-server settings.
export async function startServer({ env = {}, desktop = false } = {}) {
  const bin = need('MQ_SERVER_BIN');
  const dir = mkdtempSync(path.join(tmpdir(), 'mq-browser-'));
  const dataDir = desktop ? path.join(dir, 'data') : '';
  if (dataDir) mkdirSync(dataDir);
  const childEnv = {
    PATH: process.env.PATH,
    TZ: process.env.TZ || 'UTC',
    DB_NAME: 'sqlite',
    SQLITE_PATH: path.join(dir, 'mailquill.db'),
    ATTACHMENT_DIR: path.join(dir, 'attachments'),
    SETUP_PATH: path.join(dir, 'setup.json'),
    DBCONFIG_PATH: path.join(dir, 'dbconfig.json'),
    JWT_SECRET: '0123456789abcdef0123456789abcdef-browser',
    IMAP_HOST: need('MQ_TEST_IMAP_HOST'),
    IMAP_PORT: need('MQ_TEST_IMAP_PORT'),
    IMAP_TLS: 'false',
    SSL_CERT_FILE: process.env.MQ_TEST_CA_FILE || '',
    ...env,
  };
  for (const keep of ['ASAN_OPTIONS', 'UBSAN_OPTIONS', 'LSAN_OPTIONS']) {
    if (process.env[keep]) childEnv[keep] = process.env[keep];
  }
  const args = ['--port', '0', ...(dataDir ? ['--data-dir', dataDir] : [])];
  const child = spawn(bin, args, { cwd: dir, env: childEnv, stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const syncLines = (email, what) => stderr.split('\n').filter((l) => l.includes(`[sync] ${email}: ${what}`)).length;
  const lines = readline.createInterface({ input: child.stdout });
  const port = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('server did not start: ' + stderr)), 60000);
    lines.on('line', (line) => {
      const m = /^listening on http:\/\/127\.0\.0\.1:(\d+)/.exec(line);
      if (m) { clearTimeout(timer); resolve(Number(m[1])); }
    });
    child.on('exit', (code) => { clearTimeout(timer); reject(new Error(`server exited (${code}): ${stderr}`)); });
  });
  child.removeAllListeners('exit');
  const exited = new Promise((resolve) => child.on('exit', resolve));
  return {
    port,
    origin: `http://127.0.0.1:${port}`,
    dir,
    dataDir,
    // The server's log so far.
    log: () => stderr,
    // How many full synchronisations of `email` have ended so far.
    syncsCompleted(email) { return syncLines(email, 'full sync complete'); },
    // Waits until more than `after` full synchronisations of `email` have
    // ended (a sign-in starts one in the background, which may not even have
    // connected yet) and every one that has connected has also ended, at
    // most `timeout` ms.
    async syncsSettled(email, { after = 0, timeout = 60000 } = {}) {
      const end = Date.now() + timeout;
      const settled = () => {
        const done = syncLines(email, 'full sync complete');
        return done > after && done >= syncLines(email, 'connected to IMAP');
      };
      while (!settled() && Date.now() < end) await new Promise((r) => setTimeout(r, 100));
    },
    async stop() {
      child.kill('SIGTERM');
      const killer = setTimeout(() => child.kill('SIGKILL'), 30000);
      await exited;
      clearTimeout(killer);
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

export async function launchBrowser() {
  const browser = await chromium.launch({ executablePath: CHROMIUM, args: CHROMIUM_ARGS, headless: true });
  return browser;
}

// Watches a page for console errors, page errors and failed requests.
export function watchPage(page) {
  const problems = [];
  // The sign-in page asks for the desktop mail-server settings, which a
  // server without a data folder answers with 404: no failure.
  const expected = [
    /^request failed: GET \S+\/api\/desktop\/mail-config status 404$/,
    /^console error: Failed to load resource: .*status of 404.*\/api\/desktop\/mail-config\)$/,
  ];
  // Requests the page still had in flight when it navigated away (or closed)
  // are cut off by the browser: that is no failure.
  // A request the old document issues while a navigation is on its way
  // (a background refresh, say) belongs to the old document too.
  let navigations = 0;
  let navPending = false;
  const issuedAt = new WeakMap();
  const state = { closing: false };
  page.on('request', (req) => {
    if (req.isNavigationRequest() && req.frame() === page.mainFrame()) {
      navigations += 1;
      navPending = true;
      issuedAt.set(req, navigations);
      return;
    }
    issuedAt.set(req, navPending ? navigations - 1 : navigations);
  });
  page.on('framenavigated', (frame) => {
    if (frame === page.mainFrame()) navPending = false;
  });
  const allowed = (text) => expected.some((p) => (typeof p === 'string' ? text.includes(p) : p.test(text)));
  page.on('console', (msg) => {
    if (msg.type() === 'error') {
      const loc = msg.location();
      const text = `console error: ${msg.text()} (${loc && loc.url})`;
      if (!allowed(text)) problems.push(text);
    }
  });
  page.on('pageerror', (err) => {
    const text = `page error: ${err.message}`;
    if (!allowed(text)) problems.push(text);
  });
  page.on('requestfailed', (req) => {
    const failure = req.failure();
    const text = `request failed: ${req.method()} ${req.url()} ${failure ? failure.errorText : ''}`;
    if (failure && failure.errorText === 'net::ERR_ABORTED' && (state.closing || navigations > issuedAt.get(req))) return;
    // The browser's own favicon fetch is cut off whenever a navigation
    // overtakes it, also after the navigation's request was counted.
    if (failure && failure.errorText === 'net::ERR_ABORTED' && /favicon\.svg$/.test(new URL(req.url()).pathname)) return;
    // The shell's in-place navigation cuts its liveness probe off once the
    // navigation has settled.
    if (failure && failure.errorText === 'net::ERR_ABORTED' && new URL(req.url()).pathname === '/api/auth/check') return;
    // The asset check a page makes 3 s after its load is cut off the same way.
    if (failure && failure.errorText === 'net::ERR_ABORTED' && new URL(req.url()).pathname === '/api/asset-version') return;
    if (!allowed(text)) problems.push(text);
  });
  page.on('response', (res) => {
    if (res.status() >= 400) {
      const text = `request failed: ${res.request().method()} ${res.url()} status ${res.status()}`;
      if (!allowed(text)) problems.push(text);
    }
  });
  return {
    problems,
    state,
    // A string (substring) or RegExp of a problem the test expects.
    expectFailure(p) { expected.push(p); },
  };
}

// Signs `user` in through the real sign-in page; resolves when the inbox page
// has loaded.
export async function signIn(page, origin, user) {
  await page.goto(`${origin}/login`);
  await page.fill('#email', user.email);
  await page.fill('#password', user.password);
  await Promise.all([
    page.waitForURL(/\/mailbox\//, { timeout: 60000 }),
    page.click('#login-submit'),
  ]);
  await page.waitForLoadState('load');
}

// The fixture of a test file: one server and browser for the file, a fresh
// signed-in page per test. Use as
//   const fx = fixture();  before(fx.setUp); after(fx.tearDown);
//   test('...', async (t) => { const { page, watch } = await fx.page(t); ... });
export function fixture({ env = {}, user = 0, desktop = false } = {}) {
  const fx = {
    server: null,
    browser: null,
    async setUp() {
      fx.server = await startServer({ env, desktop });
      fx.browser = await launchBrowser();
    },
    async tearDown() {
      if (fx.browser) await fx.browser.close();
      if (fx.server) await fx.server.stop();
    },
    // A new context (own cookies and storage) signed in as users()[who].
    // Problems seen on the page fail the test when it ends.
    // `account` ({ email, password }) signs in a Dovecot user other than
    // the three of users(). `clock` installs the page clock at the machine's
    // time before the first page loads (every page of the context then runs
    // on it, at wall speed until a test pauses it). `bridge`: 'emitter' or
    // 'events' serve the stand-in (standin/); otherwise ('' or 'real') the
    // server's own script runs, which stands aside without a runtime.
    async page(t, { who = user, account, viewport, signedIn = true, initScripts = [], bridge = '', clock = false } = {}) {
      const context = await fx.browser.newContext(viewport ? { viewport } : {});
      if (clock) await context.clock.install();
      if (bridge && bridge !== 'real') {
        const body = `window.__zqBridgeMode = ${JSON.stringify(bridge)};\n${BRIDGE_STANDIN}`;
        await context.route(/\/static\/js\/desktop-bridge\.js(\?.*)?$/, (route) =>
          route.fulfill({ status: 200, contentType: 'application/javascript', body }));
      }
      for (const s of initScripts) await context.addInitScript(s);
      const page = await context.newPage();
      const watch = watchPage(page);
      t.after(async () => {
        watch.state.closing = true;
        // A page stuck in a wait can keep the context from closing; the test
        // has failed by then (its bound), and the browser's own close at
        // the end takes what is left.
        await Promise.race([context.close(), new Promise((r) => setTimeout(r, 30000).unref())]);
        if (watch.problems.length) throw new Error('page problems:\n' + watch.problems.join('\n'));
      });
      const me = account || users()[who];
      const email = me.email;
      const mark = fx.server.syncsCompleted(email);
      if (signedIn) await signIn(page, fx.server.origin, me);
      return {
        page, context, watch, origin: fx.server.origin,
        // Waits for the end of the synchronisation this sign-in started.
        syncsSettled: () => fx.server.syncsSettled(email, { after: signedIn ? mark : -1 }),
      };
    },
  };
  return fx;
}

// Reads CRLF lines from a socket and hands out the next line that answers
// a command (`want` picks it: a status line for LMTP, a tagged line for IMAP).
function lineReader(sock, want) {
  let buf = '';
  const waiters = [];
  sock.setEncoding('utf8');
  sock.on('data', (d) => {
    buf += d;
    for (;;) {
      const i = buf.indexOf('\r\n');
      if (i < 0) break;
      const line = buf.slice(0, i);
      buf = buf.slice(i + 2);
      if (waiters.length && want(line, waiters[0])) waiters.shift().resolve(line);
    }
  });
  return (tag) => new Promise((resolve) => waiters.push({ tag, resolve }));
}

async function connected(sock) {
  await new Promise((resolve, reject) => { sock.once('connect', resolve); sock.once('error', reject); });
}

// Delivers raw messages to `rcpt` over LMTP, one transaction each.
export async function deliver(rcpt, messages) {
  const sock = net.connect(Number(need('MQ_TEST_LMTP_PORT')), '127.0.0.1');
  const reply = lineReader(sock, (line) => /^\d{3} /.test(line));
  const cmd = async (text, want) => {
    const r = reply();
    sock.write(text + '\r\n');
    const line = await r;
    assert.ok(line.startsWith(want), `${text.slice(0, 40)} -> ${line}`);
  };
  const greeting = reply();
  await connected(sock);
  assert.ok((await greeting).startsWith('220'));
  await cmd('LHLO test', '250');
  for (const m of messages) {
    await cmd('MAIL FROM:<sender@example.org>', '250');
    await cmd(`RCPT TO:<${rcpt}>`, '250');
    await cmd('DATA', '354');
    const body = m.replace(/\r?\n/g, '\r\n').replace(/^\./gm, '..');
    await cmd(body + '\r\n.', '250');
  }
  await cmd('QUIT', '221');
  sock.end();
}

// Removes every message of `account`'s INBOX on the test Dovecot (plain
// IMAP), so that a test starts from a known mailbox.
export async function emptyInbox(account) {
  const sock = net.connect(Number(need('MQ_TEST_IMAP_PORT')), '127.0.0.1');
  const reply = lineReader(sock, (line, w) => line.startsWith(w.tag + ' '));
  let untagged = [];
  sock.on('data', (d) => { untagged.push(String(d)); });
  const quote = (s) => '"' + s.replace(/["\\]/g, (c) => '\\' + c) + '"';
  let n = 0;
  const cmd = async (text) => {
    const tag = 'a' + (++n);
    untagged = [];
    const r = reply(tag);
    sock.write(`${tag} ${text}\r\n`);
    const line = await r;
    assert.match(line, new RegExp(`^${tag} OK`), `${text.split(' ')[0]} -> ${line}`);
    return untagged.join('');
  };
  await connected(sock);
  await cmd(`LOGIN ${quote(account.email)} ${quote(account.password)}`);
  await cmd('SELECT INBOX');
  const found = await cmd('UID SEARCH ALL');
  const uids = (/\* SEARCH([\d ]*)/.exec(found) || ['', ''])[1].trim();
  if (uids) {
    await cmd(`UID STORE ${uids.split(/\s+/).join(',')} +FLAGS.SILENT (\\Deleted)`);
    await cmd('EXPUNGE');
  }
  await cmd('LOGOUT').catch(() => {});
  sock.end();
}

// Runs IMAP `commands` (without tags) as `account` on the test Dovecot and
// resolves to the untagged answer lines of each, in order. Every command
// must succeed.
export async function imapCommands(account, commands) {
  const sock = net.connect(Number(need('MQ_TEST_IMAP_PORT')), '127.0.0.1');
  const reply = lineReader(sock, (line, w) => line.startsWith(w.tag + ' '));
  let untagged = [];
  sock.on('data', (d) => { untagged.push(String(d)); });
  const quote = (s) => '"' + s.replace(/["\\]/g, (c) => '\\' + c) + '"';
  let n = 0;
  const cmd = async (text) => {
    const tag = 'c' + (++n);
    untagged = [];
    const r = reply(tag);
    sock.write(`${tag} ${text}\r\n`);
    const line = await r;
    assert.match(line, new RegExp(`^${tag} OK`), `${text.split(' ')[0]} -> ${line}`);
    return untagged.join('').split('\r\n').filter((l) => l.startsWith('* '));
  };
  await connected(sock);
  await cmd(`LOGIN ${quote(account.email)} ${quote(account.password)}`);
  const out = [];
  for (const c of commands) out.push(await cmd(c));
  await cmd('LOGOUT').catch(() => {});
  sock.end();
  return out;
}
