// The settings page's controls in Chromium against the real server: the
// controls of each scope, the one-key saves, chat sound, scope and upload
// types, the notification permission with a stubbed desktop bridge, the
// signature editor, API keys (and a cross-site revoke refused), mailto
// registration with the browser facility stubbed per state, and the helper
// downloads with and without bundles on disk.
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before } from 'node:test';
import { fixture, test, users } from './harness.mjs';

const bundles = mkdtempSync(path.join(tmpdir(), 'mq-helper-'));
const winDir = path.join(bundles, 'windows');
const appDir = path.join(bundles, 'Helper.app');
function makeBundles() {
  mkdirSync(winDir, { recursive: true });
  writeFileSync(path.join(winDir, 'install.bat'), '@echo off\r\n');
  mkdirSync(path.join(appDir, 'Contents', 'MacOS'), { recursive: true });
  writeFileSync(path.join(appDir, 'Contents', 'Info.plist'), '<plist/>');
}

const fx = fixture({ env: { MAILQUILL_MAILTO_HELPER_DIR: winDir, MAILQUILL_MAILTO_HELPER_APP: appDir } });
before(fx.setUp);
after(async () => {
  await fx.tearDown();
  rmSync(bundles, { recursive: true, force: true });
});

const shots = process.env.MQ_SCREENSHOT_DIR || path.join(process.cwd(), '..', '..', 'build', 'screenshots');

// The bodies posted to /api/settings from now on.
function recordSettingsPosts(page) {
  const posts = [];
  page.on('request', (req) => {
    if (req.method() === 'POST' && new URL(req.url()).pathname === '/api/settings') posts.push(JSON.parse(req.postData()));
  });
  return posts;
}

async function waitFor(cond, what) {
  const end = Date.now() + 10000;
  while (!(await cond())) {
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 25));
  }
}

async function readSettings(page) {
  return page.evaluate(() => fetch('/api/settings').then((r) => r.json()));
}

async function saveSettings(page, values) {
  await page.evaluate((v) => fetch('/api/settings', { method: 'POST', body: JSON.stringify(v) }).then((r) => r.text()), values);
}

test('each scope shows only its own controls', async (t) => {
  const { page, origin } = await fx.page(t);
  const all = ['setting-dark-mode', 'setting-notifications', 'setting-calendar-new-tab', 'setting-contacts-new-tab',
    'setting-chat-notify-scope', 'setting-chat-sound', 'setting-chat-upload-types', 'signature-editor',
    'api-key-generate', 'mailto-register', 'settings-shortcuts'];
  const scopes = [
    { url: '/settings', has: ['setting-dark-mode', 'setting-notifications', 'setting-calendar-new-tab',
      'setting-contacts-new-tab', 'signature-editor', 'api-key-generate', 'mailto-register', 'settings-shortcuts'] },
    { url: '/settings/chat', has: ['setting-notifications', 'setting-chat-notify-scope', 'setting-chat-sound',
      'setting-chat-upload-types'] },
    { url: '/settings/calendar', has: ['setting-dark-mode', 'setting-calendar-new-tab'] },
    { url: '/settings/notes', has: ['setting-dark-mode'] },
    { url: '/settings/contacts', has: ['setting-dark-mode', 'setting-contacts-new-tab'] },
  ];
  for (const s of scopes) {
    await page.goto(origin + s.url);
    const present = await page.evaluate((ids) => ids.filter((id) => document.getElementById(id)), all);
    assert.deepEqual(present, s.has, s.url);
  }
  await page.goto(origin + '/settings');
  const rows = await page.$$eval('#settings-shortcuts .zq-shortcut-row span', (els) => els.map((e) => e.textContent));
  assert.ok(rows.includes('Focus search') && rows.includes('This help'));
  assert.ok(!rows.includes('Next/prev in open message') && !rows.includes('Mark all as read'));
  const labels = await page.$eval('#settings-page', (el) => el.textContent);
  assert.match(labels, /Show a notification when new mail or chat messages arrive \(via push\)/);
  await page.goto(origin + '/settings/chat');
  assert.equal((await page.textContent('#setting-chat-upload-types-status')).trim(),
    'Default set: images, PDF, Office docs, text, archives');
  assert.equal(await page.getAttribute('#setting-chat-upload-types', 'placeholder'),
    'pdf,png,jpg — default set if blank; * for all');
});

test('one-key saves, chat sound and chat scope', async (t) => {
  const { page, origin } = await fx.page(t);
  const email = users()[0].email;
  await page.goto(origin + '/settings');
  const posts = recordSettingsPosts(page);
  // Each save rewrites the merged record: overlapping ones would race, so
  // the second box waits for the first save.
  await page.check('#setting-calendar-new-tab');
  await waitFor(async () => (await readSettings(page)).calendar_new_tab === true, 'calendar saved');
  await page.check('#setting-contacts-new-tab');
  await waitFor(async () => (await readSettings(page)).contacts_new_tab === true, 'contacts saved');
  assert.deepEqual(posts, [{ calendar_new_tab: true }, { contacts_new_tab: true }]);
  assert.equal((await readSettings(page)).calendar_new_tab, true);
  await page.reload();
  assert.equal(await page.isChecked('#setting-calendar-new-tab'), true);
  await saveSettings(page, { calendar_new_tab: false, contacts_new_tab: false });

  // The dark-mode switch: the theme changes at once and dark_mode alone is saved.
  posts.length = 0;
  assert.equal(await page.isChecked('#setting-dark-mode'), true);
  await page.uncheck('#setting-dark-mode');
  await waitFor(() => posts.length === 1, 'dark-mode post');
  assert.deepEqual(posts, [{ dark_mode: false }]);
  assert.equal(await page.evaluate(() => document.documentElement.classList.contains('dark')), false);
  await waitFor(async () => (await readSettings(page)).dark_mode === false, 'theme saved');
  await saveSettings(page, { dark_mode: true });

  await page.goto(origin + '/settings/chat');
  posts.length = 0;
  await page.selectOption('#setting-chat-sound', 'ding');
  await page.waitForFunction(() => window.__mailquillChatSound === 'ding');
  assert.deepEqual(posts, [{ chat_sound: 'ding' }]);
  assert.equal((await readSettings(page)).chat_sound, 'ding');

  posts.length = 0;
  assert.equal(await page.inputValue('#setting-chat-notify-scope'), 'all');
  await page.selectOption('#setting-chat-notify-scope', 'dm');
  await waitFor(() => posts.length === 1, 'scope post');
  assert.deepEqual(posts, [{ chat_notify_scope: 'dm' }]);
  assert.equal(await page.evaluate(() => window.__mailquillChatNotifyScope), 'dm');
  assert.equal(await page.evaluate((e) => localStorage.getItem('zqChatNotifyScope:' + e), email), 'dm');
  // The device's choice wins over the account's on the next load.
  await saveSettings(page, { chat_notify_scope: 'all' });
  await page.reload();
  assert.equal(await page.inputValue('#setting-chat-notify-scope'), 'dm');
  await saveSettings(page, { chat_sound: 'ping' });
});

test('chat upload types', async (t) => {
  const { page, origin, watch } = await fx.page(t);
  await page.goto(origin + '/settings/chat');
  const status = '#setting-chat-upload-types-status';
  const cases = [
    { typed: ' .PDF; png, ,x* ', value: 'pdf,png', text: 'Allowed: pdf,png' },
    { typed: ' * ', value: '*', text: 'All file types allowed' },
    { typed: '', value: '', text: 'Default set: images, PDF, Office docs, text, archives' },
  ];
  for (const c of cases) {
    await page.fill('#setting-chat-upload-types', c.typed);
    await page.click('#setting-chat-upload-types-save');
    await page.waitForFunction(([sel, text]) => document.querySelector(sel).textContent === text, [status, c.text]);
    assert.equal(await page.inputValue('#setting-chat-upload-types'), c.value);
    assert.equal((await readSettings(page)).chat_upload_types, c.value);
  }
  watch.expectFailure(/\/api\/settings( net::ERR_FAILED|\))/);
  await page.route('**/api/settings', (route) => route.abort());
  await page.fill('#setting-chat-upload-types', 'zip');
  await page.click('#setting-chat-upload-types-save');
  await page.waitForFunction((sel) => document.querySelector(sel).textContent === 'Save failed — try again', status);
  assert.ok(await page.$eval(status, (el) => el.classList.contains('text-red-600')));
});

test('notification permission refused by the desktop bridge', async (t) => {
  const refuse = () => {
    window.zqDesktopRequestNotifications = () => Promise.resolve(false);
    window.zqDesktopCheckNotifications = () => Promise.resolve(false);
  };
  const { page, origin } = await fx.page(t, { initScripts: [refuse] });
  await saveSettings(page, { notifications_enabled: true });
  await page.goto(origin + '/settings');
  // The check on load found the OS permission missing: dimmed, one note.
  await page.waitForSelector('#notifications-perm-note');
  assert.equal(await page.$$eval('#notifications-perm-note', (n) => n.length), 1);
  assert.equal((await page.textContent('#notifications-perm-note')).trim(),
    'Blocked by your OS — allow notifications for MailQuill in Windows Settings → System → Notifications (or macOS System Settings → Notifications), then toggle off/on.');
  assert.equal(await page.$eval('#setting-notifications', (el) => el.style.opacity), '0.6');

  const posts = recordSettingsPosts(page);
  await page.uncheck('#setting-notifications');
  // The answer unchecks the box again, so a plain click.
  await page.click('#setting-notifications');
  await page.waitForFunction(() => !document.getElementById('setting-notifications').checked);
  await page.waitForSelector('#toast-container >> text=Notifications are off for MailQuill in your OS settings — allow them in System Settings → Notifications → MailQuill, then toggle again');
  await waitFor(() => posts.length === 2, 'two posts');
  assert.deepEqual(posts, [{ notifications_enabled: false }, { notifications_enabled: false }]);
  assert.equal(await page.evaluate(() => window.__mailquillNotifications), false);
  assert.equal((await readSettings(page)).notifications_enabled, false);

  // An account with notifications off gets no note.
  await page.reload();
  await page.waitForLoadState('load');
  assert.equal(await page.$('#notifications-perm-note'), null);
  await saveSettings(page, { notifications_enabled: true });
});

test('signature editor, preview and save', async (t) => {
  mkdirSync(shots, { recursive: true });
  const { page, origin, watch } = await fx.page(t);
  await page.goto(origin + '/settings');
  await page.click('#signature-editor');
  await page.keyboard.type('Alice Example');
  const preview = await page.$eval('#signature-preview', (el) => el.innerHTML);
  assert.match(preview, /font-family: Arial[^"]*font-size: 13px/);
  assert.match(preview, />--<br>Alice Example</);

  // Insert link asks for the address and links the selection.
  await page.evaluate(() => {
    const ed = document.getElementById('signature-editor');
    const r = document.createRange();
    r.selectNodeContents(ed);
    const s = window.getSelection();
    s.removeAllRanges();
    s.addRange(r);
  });
  page.once('dialog', (d) => {
    assert.equal(d.type(), 'prompt');
    assert.equal(d.message(), 'Enter URL:');
    d.accept('https://example.org/me');
  });
  await page.click('#sig-link');
  await page.waitForSelector('#signature-editor a[href="https://example.org/me"]');

  // HTML source and back.
  await page.click('#sig-mode');
  assert.equal((await page.textContent('#sig-mode')).trim(), 'Rich text');
  assert.ok(await page.isVisible('#signature-source'));
  assert.match(await page.inputValue('#signature-source'), /<a href="https:\/\/example.org\/me">Alice Example<\/a>/);
  await page.fill('#signature-source', '<b>Alice</b> Example');
  await page.evaluate(() => document.getElementById('signature-source').dispatchEvent(new Event('input')));
  assert.match(await page.$eval('#signature-preview', (el) => el.innerHTML), /--<br><b>Alice<\/b> Example/);
  await page.click('#sig-mode');
  assert.equal((await page.textContent('#sig-mode')).trim(), 'HTML source');
  assert.equal(await page.$eval('#signature-editor', (el) => el.innerHTML), '<b>Alice</b> Example');

  await page.click('#signature-save');
  await page.waitForSelector('#toast-container >> text=Signature saved');
  assert.equal((await readSettings(page)).signature, '<b>Alice</b> Example');
  await page.reload();
  assert.equal(await page.$eval('#signature-editor', (el) => el.innerHTML), '<b>Alice</b> Example');
  await page.screenshot({ path: path.join(shots, 'settings-mail-controls.png'), fullPage: true });

  // A refused save is reported with the server's text.
  watch.expectFailure(/\/api\/settings( status 500|\))/);
  await page.route('**/api/settings', (route) => route.fulfill({
    status: 500, contentType: 'text/plain; charset=utf-8', body: '{"error":"Failed to update"}\n' }));
  const alerted = new Promise((resolve) => page.once('dialog', (d) => { resolve(d.message()); d.dismiss(); }));
  await page.click('#signature-save');
  assert.equal(await alerted, 'Failed to save signature: Failed to update');
});

test('API keys: created once, listed, revoked; a revoke from another origin is refused', async (t) => {
  const { page, origin, watch } = await fx.page(t);
  await page.goto(origin + '/settings');
  await page.waitForSelector('#api-keys-list >> text=No API keys generated.');
  await page.fill('#api-key-name', 'Calendar sync');
  await page.click('#api-key-generate');
  await page.waitForSelector('#api-key-modal:not(.hidden)');
  const key = (await page.textContent('#api-key-modal-key')).trim();
  assert.ok(key.length > 12);
  assert.equal((await page.textContent('#api-key-modal-endpoint')).trim(), origin + '/api/v1/calendar/events');
  assert.match(await page.textContent('#api-key-modal'), /Save this key now — it won't be shown again\./);
  await page.click('#api-key-modal-done');
  assert.equal(await page.isVisible('#api-key-modal'), false);

  const row = '#api-keys-list .zq-api-key';
  await page.waitForSelector(row);
  assert.equal((await page.textContent(`${row} .zq-api-key-name`)).trim(), 'Calendar sync');
  const meta = await page.textContent(`${row} .zq-api-key-meta`);
  assert.ok(meta.startsWith(key.slice(0, 8)), meta);
  assert.match(meta, /\.\.\. · Created \S+ · Last used Never$/);
  const id = await page.getAttribute(row, 'data-key-id');
  mkdirSync(shots, { recursive: true });
  await page.$eval('[data-section="api-keys"]', (el) => el.scrollIntoView());
  await page.screenshot({ path: path.join(shots, 'settings-mail-keys.png') });

  // A link on a page of another origin (a server of its own on another
  // port) to the revoke address: followed with the session cookie, refused.
  const evilServer = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html' });
    res.end(`<a id="bait" href="${origin}/api/api-keys/revoke?id=${id}">prize</a>`);
  });
  await new Promise((resolve) => evilServer.listen(0, '127.0.0.1', resolve));
  try {
    const evil = await page.context().newPage();
    await evil.goto(`http://127.0.0.1:${evilServer.address().port}/`);
    const [answer] = await Promise.all([evil.waitForNavigation(), evil.click('#bait')]);
    assert.equal(answer.status(), 403);
    assert.equal((await answer.request().allHeaders())['sec-fetch-site'], 'same-site');
    await evil.close();
  } finally {
    await new Promise((resolve) => evilServer.close(resolve));
  }
  await page.reload();
  await page.waitForSelector(row);

  await page.click(`${row} .zq-api-key-revoke`);
  assert.equal((await page.textContent('#confirm-modal-message')).trim(),
    'Revoke this API key? External programs using it will lose access immediately.');
  await page.click('#confirm-modal-ok');
  await page.waitForSelector('#api-keys-list >> text=No API keys generated.');
});

test('mailto registration texts and load hints', async (t) => {
  // The facility's state comes from the page address: none, a recorder, a
  // thrower, or the browser reporting itself as Brave.
  const stub = () => {
    const mode = new URLSearchParams(location.search).get('facility');
    if (mode === 'none') delete Navigator.prototype.registerProtocolHandler;
    if (mode === 'record') {
      Navigator.prototype.registerProtocolHandler = function (scheme, url, name) { window.__registered = [scheme, url, name]; };
    }
    if (mode === 'throw') Navigator.prototype.registerProtocolHandler = function () { throw new Error('refused by test'); };
    if (mode === 'brave') {
      Object.defineProperty(Navigator.prototype, 'userAgent', { get: () => 'Mozilla/5.0 Chrome/120 Brave/120' });
      Navigator.prototype.registerProtocolHandler = function () {};
    }
  };
  const { page, origin } = await fx.page(t, { initScripts: [stub] });
  const hint = async () => (await page.textContent('#mailto-browser-hint')).trim();
  const status = async () => (await page.textContent('#mailto-register-status')).trim();

  await page.goto(origin + '/settings?facility=none');
  assert.equal(await hint(), 'Not supported in this browser — use the macOS helper app below (works with Brave).');
  await page.click('#mailto-register');
  assert.equal(await status(), 'This browser does not support protocol handlers. Use the macOS helper app below.');

  await page.goto(origin + '/settings?facility=brave');
  assert.equal(await hint(), 'Brave does not support in-browser mail handlers — use the macOS helper app below.');

  await page.goto(origin + '/settings?facility=record');
  const plain = await hint();
  assert.ok(!/Brave|Not supported/.test(plain), plain);
  await page.click('#mailto-register');
  assert.equal(await status(), 'Registered! Your browser may ask you to confirm — choose MailQuill as the mail handler.');
  assert.ok(await page.$eval('#mailto-register-status', (el) => el.classList.contains('text-green-600')));
  assert.deepEqual(await page.evaluate(() => window.__registered), ['mailto', origin + '/compose?mailto=%s', 'MailQuill']);

  await page.goto(origin + '/settings?facility=throw');
  await page.click('#mailto-register');
  assert.equal(await status(), 'Registration failed: refused by test — try the macOS helper app below.');
});

test('mailto helper downloads, with and without bundles', async (t) => {
  const { page, origin, watch } = await fx.page(t);
  makeBundles();
  await page.goto(origin + '/settings');
  const status = async () => (await page.textContent('#mailto-helper-status')).trim();
  const helpers = [
    { button: '#mailto-helper-windows', file: 'MailQuill Mailto Helper (Windows).zip',
      text: 'Downloaded — unzip, then run install.bat (no admin needed). mailto: links will open MailQuill.' },
    { button: '#mailto-helper-mac', file: 'MailQuill Mailto Helper (Mac).zip',
      text: 'Downloaded — unzip, move the app to Applications, then set it as your default mail reader (System Settings → General → Default Mail Reader, or run scripts/mailto-helper/install.sh from a checkout).' },
  ];
  for (const h of helpers) {
    const [download] = await Promise.all([page.waitForEvent('download'), page.click(h.button)]);
    assert.equal(download.suggestedFilename(), h.file);
    const bytes = await download.path();
    assert.ok(bytes);
    await page.waitForFunction((text) => document.getElementById('mailto-helper-status').textContent === text, h.text);
  }

  rmSync(winDir, { recursive: true, force: true });
  rmSync(appDir, { recursive: true, force: true });
  watch.expectFailure(/mailto-helper\/download\?os=(windows|macos)( status 404|\))/);
  for (const h of helpers) {
    await page.click(h.button);
    await page.waitForFunction(() => document.getElementById('mailto-helper-status').textContent.startsWith('Failed'));
    assert.equal(await status(), 'Failed: download failed (404)');
  }
});
