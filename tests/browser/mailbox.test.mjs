// The mail views in Chromium against the real server: a synced inbox and a
// message, with no console error, and a message whose inline SVG part
// carries a script: shown as an image, its cid link opened, and no script
// of it ever runs. Mail is delivered into the viewer account over LMTP
// before the sign-in; screenshots go to the build's test output.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { after, before } from 'node:test';
import { deliver, launchBrowser, signIn, startServer, test, watchPage } from './harness.mjs';

function need(name) {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set: start scripts/test-services.sh and source .cache/test-services.env`);
  return v;
}

const viewer = () => ({ email: need('MQ_TEST_IMAP_VIEW_USER'), password: need('MQ_TEST_IMAP_VIEW_PASS') });
const shots = process.env.MQ_SCREENSHOT_DIR || path.join(process.cwd(), '..', '..', 'build', 'screenshots');

const stamp = Date.now();
const plain = `From: Alice Example <alice@example.org>
To: viewer@example.test
Subject: Quarterly numbers ${stamp}
Message-ID: <plain-${stamp}@example.org>
MIME-Version: 1.0
Content-Type: text/html; charset=utf-8

<p>Hello viewer, the <b>numbers</b> are in. ${'Padding so the body is not suspect. '.repeat(8)}</p>
`;
const svg = `From: Mallory <mallory@example.org>
To: viewer@example.test
Subject: Picture ${stamp}
Message-ID: <svg-${stamp}@example.org>
MIME-Version: 1.0
Content-Type: multipart/related; boundary="b"

--b
Content-Type: text/html; charset=utf-8

<p>Look: <img src="cid:pic@x" alt="pic"> <a id="open-pic" href="cid:pic@x">open the picture</a> ${'More words here. '.repeat(12)}</p>
--b
Content-Type: image/svg+xml
Content-ID: <pic@x>

<svg xmlns="http://www.w3.org/2000/svg" width="40" height="40"><rect width="40" height="40" fill="red"/><script>window.__svgRan = true; alert('svg script ran'); fetch('/svg-script-ran');</script></svg>
--b--
`;

let server;
let browser;
before(async () => {
  await deliver(viewer().email, [plain, svg]);
  server = await startServer();
  browser = await launchBrowser();
  mkdirSync(shots, { recursive: true });
});
after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
});

async function signedIn(t) {
  const context = await browser.newContext();
  const page = await context.newPage();
  const watch = watchPage(page);
  t.after(async () => {
    watch.state.closing = true;
    await context.close();
    if (watch.problems.length) throw new Error('page problems:\n' + watch.problems.join('\n'));
  });
  const mark = server.syncsCompleted(viewer().email);
  await signIn(page, server.origin, viewer());
  await server.syncsSettled(viewer().email, { after: mark });
  return { page, context, watch };
}

async function rowFor(page, subject) {
  await page.goto(`${server.origin}/mailbox/${viewer().email}/inbox`);
  const row = page.locator('.swipe-content', { hasText: subject });
  await row.first().waitFor();
  return row.first().getAttribute('data-message-id');
}

test('the inbox lists the synced mail and a message opens', async (t) => {
  const { page } = await signedIn(t);
  const id = await rowFor(page, `Quarterly numbers ${stamp}`);
  assert.match(id, /^\d+$/);
  assert.equal(await page.getAttribute(`.swipe-content[data-message-id="${id}"]`, 'data-is-read'), 'false');
  assert.equal(await page.getAttribute('meta[name="label-slug"]', 'content'), 'inbox');
  await page.screenshot({ path: path.join(shots, 'mailbox-inbox.png') });

  const res = await page.goto(`${server.origin}/mailbox/${viewer().email}/inbox/${id}`);
  assert.equal(res.status(), 200);
  assert.equal((await page.textContent('h1')).trim(), `Quarterly numbers ${stamp}`);
  assert.match(await page.textContent('.email-body'), /the numbers are in/);
  assert.equal(await page.inputValue('#msg-back-url'), `/mailbox/${viewer().email}/inbox`);
  await page.screenshot({ path: path.join(shots, 'mailbox-message.png') });

  // Opened means read, in the list too.
  await page.goto(`${server.origin}/mailbox/${viewer().email}/inbox`);
  assert.equal(await page.getAttribute(`.swipe-content[data-message-id="${id}"]`, 'data-is-read'), 'true');
});

test('an inline SVG with a script shows as an image and never runs', async (t) => {
  const { page, context } = await signedIn(t);
  const dialogs = [];
  const watchDialogs = (p) => p.on('dialog', async (d) => { dialogs.push(d.message()); await d.dismiss(); });
  watchDialogs(page);
  context.on('page', watchDialogs);
  const scriptHits = [];
  context.on('request', (r) => { if (r.url().includes('svg-script-ran')) scriptHits.push(r.url()); });

  const id = await rowFor(page, `Picture ${stamp}`);
  await page.goto(`${server.origin}/mailbox/${viewer().email}/inbox/${id}`);
  const img = page.locator('.email-body img');
  const src = await img.getAttribute('src');
  assert.match(src, /^\/api\/attachments\/\d+$/);
  await page.waitForFunction(() => {
    const i = document.querySelector('.email-body img');
    return i && i.complete && i.naturalWidth > 0;
  });
  const href = await page.getAttribute('.email-body a', 'href');
  assert.equal(href, src);

  // The part itself: sandboxed and offered as a download, never a page of ours.
  // (As the page's own link asks for it: a same-origin request.)
  const direct = await page.request.get(server.origin + src, { headers: { 'Sec-Fetch-Site': 'same-origin' } });
  assert.equal(direct.headers()['content-security-policy'], 'sandbox');
  assert.match(direct.headers()['content-disposition'], /^attachment; filename=/);

  // Clicking the link opens it in a new tab; nothing of it runs.
  const popup = context.waitForEvent('page', { timeout: 5000 }).catch(() => null);
  const download = page.waitForEvent('download', { timeout: 5000 }).catch(() => null);
  await page.click('.email-body a');
  const opened = await popup;
  await download;
  if (opened) {
    await opened.waitForLoadState('domcontentloaded').catch(() => {});
    assert.notEqual(await opened.evaluate(() => window.__svgRan).catch(() => undefined), true);
  }
  assert.notEqual(await page.evaluate(() => window.__svgRan), true);
  await page.screenshot({ path: path.join(shots, 'mailbox-svg-message.png') });
  assert.deepEqual(dialogs, []);
  assert.deepEqual(scriptHits, []);
});
