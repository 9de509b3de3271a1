// The compose window in Chromium against the real server, with the SMTP
// recorder as the outgoing server: replies and forwards (reply-all Cc,
// hostile names and subjects shown as text, a text-only forward), mailto
// prefill, the signature block, autocomplete timing, the To check, the two
// request forms, Ctrl+Enter, scheduling with a fixed clock and the desktop
// close. Mail is delivered into the account over LMTP before the sign-in;
// screenshots go to the build's test output.
//
// The desktop bridge is not part of these pages yet: the desktop close is
// checked with a stand-in zqDesktopCloseWindow installed before the page's
// scripts. The contacts autocomplete endpoint is answered by the test (its
// requests are counted).
import assert from 'node:assert/strict';
import { mkdirSync, readdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { after, before } from 'node:test';
import { deliver, fixture, pauseClock, test } from './harness.mjs';

function need(name) {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set: start scripts/test-services.sh and source .cache/test-services.env`);
  return v;
}

const drafter = () => ({ email: need('MQ_TEST_IMAP_DRAFT_USER'), password: need('MQ_TEST_IMAP_DRAFT_PASS') });
const shots = process.env.MQ_SCREENSHOT_DIR || path.join(process.cwd(), '..', '..', 'build', 'screenshots');

const fx = fixture({
  env: { SMTP_HOST: '127.0.0.1', SMTP_PORT: need('MQ_TEST_SMTP_PORT'), SMTP_TLS: 'false' },
});

const stamp = Date.now();
const me = () => drafter().email;
const hostile = '<img src=x onerror=window.__ran=1>';

const mails = () => [
  `From: Sender Person <sender@example.org>
To: ${me()}, Other One <one@example.org>, two@example.org
Cc: two@example.org, three@example.org, ${me().toUpperCase()}
Subject: Team plan ${stamp}
Message-ID: <team-${stamp}@example.org>
Date: Tue, 04 Mar 2025 15:07:00 +0000
MIME-Version: 1.0
Content-Type: text/html; charset=utf-8

<p>The <b>plan</b> for everyone. ${'Enough words so the body is kept. '.repeat(8)}</p>
`,
  `From: "${hostile}" <evil@example.org>
To: ${me()}
Subject: Hi ${hostile} ${stamp}
Message-ID: <evil-${stamp}@example.org>
MIME-Version: 1.0
Content-Type: text/html; charset=utf-8

<p>Harmless words. ${'Enough words so the body is kept. '.repeat(8)}</p>
`,
  `From: Plain Writer <plain@example.org>
To: ${me()}
Subject: Plain text ${stamp}
Message-ID: <plain-${stamp}@example.org>
MIME-Version: 1.0
Content-Type: text/plain; charset=utf-8

Line one <not a tag>
  indented line two
`,
];

before(async () => {
  await deliver(me(), mails());
  await fx.setUp();
  mkdirSync(shots, { recursive: true });
});
after(fx.tearDown);

// A signed-in page of the account, its mail synchronised.
async function signedIn(t, opts = {}) {
  const p = await fx.page(t, { account: drafter(), ...opts });
  // The contacts endpoint belongs to another area: no matches unless a test
  // answers otherwise (a later route wins).
  await p.page.route('**/api/contacts/autocomplete**',
    (route) => route.fulfill({ status: 200, contentType: 'application/json', body: '[]' }));
  await p.syncsSettled();
  return p;
}

// The raw message the SMTP recorder accepted with that subject.
async function recorded(subject) {
  const spool = need('MQ_TEST_SMTP_SPOOL');
  const end = Date.now() + 20000;
  while (Date.now() < end) {
    for (const name of readdirSync(spool)) {
      if (!name.endsWith('.json')) continue;
      const eml = readFileSync(path.join(spool, name.replace(/\.json$/, '.eml')), 'latin1');
      if (eml.includes(`Subject: ${subject}`)) return eml;
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`no recorded message "${subject}"`);
}

const ids = {};
async function idOf(page, origin, subject) {
  if (ids[subject]) return ids[subject];
  await page.goto(`${origin}/mailbox/${me()}/inbox`);
  const row = page.locator('.swipe-content', { hasText: subject }).first();
  await row.waitFor();
  ids[subject] = await row.getAttribute('data-message-id');
  return ids[subject];
}

// The JSON or form the next POST to `route` sends, while `action` runs.
async function posted(page, route, action) {
  const [req] = await Promise.all([page.waitForRequest((r) => r.url().endsWith(route) && r.method() === 'POST'), action()]);
  return req;
}

test('reply-all fills Cc with the other recipients once, never the sender or the own address', async (t) => {
  const { page, origin } = await signedIn(t);
  const id = await idOf(page, origin, `Team plan ${stamp}`);
  await page.goto(`${origin}/compose?reply=${id}&replyall=1`);
  await page.waitForFunction(() => document.getElementById('compose-subject').value !== '');
  assert.equal(await page.inputValue('#compose-to'), 'sender@example.org');
  assert.equal(await page.inputValue('#compose-cc'), 'one@example.org, two@example.org, three@example.org');
  assert.ok(await page.isVisible('#cc-row'));
  assert.equal(await page.inputValue('#compose-subject'), `Re: Team plan ${stamp}`);
  assert.equal((await page.textContent('#compose-title')).trim(), 'Reply All');
  assert.equal(await page.title(), 'Reply All — MailQuill');
  const quote = await page.locator('#editor blockquote').innerHTML();
  assert.match(quote, /<b>plan<\/b>/);
  assert.match(await page.locator('#editor').innerText(), /wrote:/);
  // A reply carries no signature preview.
  assert.equal(await page.isVisible('#signature-preview'), false);
  await page.screenshot({ path: path.join(shots, 'compose-reply-all.png') });
});

test('a hostile sender name and subject show as text in a reply and a forward', async (t) => {
  const { page, origin } = await signedIn(t);
  const evil = await idOf(page, origin, `Hi ${hostile} ${stamp}`);
  for (const q of [`reply=${evil}`, `forward=${evil}`]) {
    await page.goto(`${origin}/compose?${q}`);
    await page.waitForFunction(() => document.getElementById('compose-subject').value !== '');
    const text = await page.locator('#editor').innerText();
    assert.ok(text.includes(hostile), `${q}: ${text}`);
    assert.equal(await page.locator('#editor img').count(), 0, q);
    assert.ok((await page.inputValue('#compose-subject')).includes(hostile));
    assert.equal(await page.evaluate(() => window.__ran), undefined, q);
  }
  assert.equal(await page.inputValue('#compose-subject'), `Fwd: Hi ${hostile} ${stamp}`);
  assert.match(await page.locator('#editor').innerText(), /---------- Forwarded message ----------/);
});

test('a text-only forward is quoted in a preformatted block', async (t) => {
  const { page, origin } = await signedIn(t);
  const id = await idOf(page, origin, `Plain text ${stamp}`);
  await page.goto(`${origin}/compose?forward=${id}`);
  await page.waitForFunction(() => document.getElementById('compose-subject').value !== '');
  const pre = page.locator('#editor blockquote pre');
  assert.equal(await pre.count(), 1);
  assert.match(await pre.innerText(), /Line one <not a tag>\n {2}indented line two/);
  assert.equal(await page.inputValue('#compose-to'), '');
  assert.equal(await page.isVisible('#signature-preview'), false);
});

test('a mailto body keeps its lines and shows its markup as text', async (t) => {
  const { page, origin } = await signedIn(t);
  const link = 'mailto:ann@example.org?cc=cc@example.org&subject=Hello&body=' +
    encodeURIComponent('first\n<b>second</b>\r\nthird');
  await page.goto(`${origin}/compose?mailto=${encodeURIComponent(link)}`);
  assert.equal(await page.inputValue('#compose-to'), 'ann@example.org');
  assert.equal(await page.inputValue('#compose-cc'), 'cc@example.org');
  assert.equal(await page.isVisible('#add-cc-btn'), false);
  assert.equal(await page.isVisible('#add-bcc-btn'), true);
  assert.equal(await page.locator('#editor br').count(), 2);
  assert.equal(await page.locator('#editor b').count(), 0);
  assert.equal(await page.locator('#editor').innerText(), 'first\n<b>second</b>\nthird');
  assert.equal((await page.textContent('#compose-title')).trim(), 'New Message');
});

test('a new message carries the signature block; the To check sends nothing', async (t) => {
  const { page, origin } = await signedIn(t);
  await page.goto(`${origin}/settings`);
  const saved = await page.evaluate(async () => {
    const r = await fetch('/api/settings', {
      method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ signature: '<p><b>Drafter</b> <i>Team</i></p><script>window.__sig=1</script>' }),
    });
    return r.status;
  });
  assert.equal(saved, 200);
  let sends = 0;
  page.on('request', (r) => { if (r.url().endsWith('/api/compose')) sends += 1; });

  await page.goto(`${origin}/compose`);
  assert.ok(await page.isVisible('#signature-preview'));
  assert.equal(await page.locator('#signature-content b').innerText(), 'Drafter');
  assert.equal(await page.evaluate(() => window.__sig), undefined);

  // Empty To (Cc alone is not enough).
  await page.click('#add-cc-btn');
  await page.fill('#compose-cc', 'cc@example.org');
  await page.click('#send-btn');
  assert.equal(await page.textContent('#compose-error-text'), 'To is required');
  assert.ok(await page.isVisible('#compose-error'));
  assert.equal(sends, 0);

  await page.fill('#compose-to', ' ann@example.org ,, bob@example.org ');
  await page.fill('#compose-subject', `Signed ${stamp}`);
  await page.click('#editor');
  await page.keyboard.type('Body text');
  const req = await posted(page, '/api/compose', () => page.click('#send-btn'));
  assert.equal(req.headers()['content-type'], 'application/json');
  const body = JSON.parse(req.postData());
  assert.equal(body.to, 'ann@example.org, bob@example.org');
  assert.equal(body.cc, 'cc@example.org');
  assert.match(body.html, /^Body text<br><div style="font-family: Arial, sans-serif; font-size: 13px; color: #333;">--<br><p><b>Drafter<\/b> <i>Team<\/i><\/p><\/div>$/);
  assert.equal(body.body, 'Body text\n--\nDrafter Team');
  await page.waitForSelector('#success-overlay:not(.hidden)');
  assert.equal(await page.textContent('#success-title'), 'Sent!');
  // The browser keeps a window it did not open: the page goes to "/".
  await page.waitForURL((u) => !u.pathname.startsWith('/compose'), { timeout: 10000 });

  // A forward carries no signature.
  const id = await idOf(page, origin, `Plain text ${stamp}`);
  await page.goto(`${origin}/compose?forward=${id}`);
  await page.waitForFunction(() => document.getElementById('compose-subject').value !== '');
  assert.equal(await page.isVisible('#signature-preview'), false);
  await page.fill('#compose-to', 'ann@example.org');
  const fwd = JSON.parse((await posted(page, '/api/compose', () => page.click('#send-btn'))).postData());
  assert.ok(!fwd.html.includes('Drafter') && !fwd.body.includes('Drafter'), fwd.html);
  assert.match(fwd.html, /<blockquote style="[^"]*"><pre>Line one &lt;not a tag&gt;/);
  await page.waitForSelector('#success-overlay:not(.hidden)');
});

test('autocomplete asks once, 300 ms after the second character, and a match is picked', async (t) => {
  const { page, origin } = await signedIn(t, { clock: true });
  const asked = [];
  await page.route('**/api/contacts/autocomplete**', (route) => {
    asked.push(new URL(route.request().url()).searchParams.get('q'));
    route.fulfill({
      status: 200, contentType: 'application/json',
      body: JSON.stringify([{ name: 'Bob <b>Builder</b>', email: 'bob@example.org' }, { email: 'bo@example.org' }]),
    });
  });
  await page.goto(`${origin}/compose`);
  await pauseClock(page);
  await page.fill('#compose-to', 'ann@example.org, ');
  await page.locator('#compose-to').press('b');
  await page.clock.runFor(1000);
  assert.deepEqual(asked, []);
  await page.locator('#compose-to').press('o');
  await page.clock.runFor(299);
  assert.deepEqual(asked, []);
  await page.clock.runFor(1);
  await page.waitForSelector('#autocomplete-dropdown .autocomplete-item');
  assert.deepEqual(asked, ['bo']);
  assert.equal(await page.locator('#autocomplete-dropdown .autocomplete-item').first().locator('div').first().innerText(),
    'Bob <b>Builder</b>');
  await page.locator('#compose-to').press('ArrowDown');
  await page.locator('#compose-to').press('Enter');
  assert.equal(await page.inputValue('#compose-to'), 'ann@example.org, bob@example.org, ');
  assert.equal(await page.isVisible('#autocomplete-dropdown'), false);
  await page.clock.runFor(1000);
  assert.deepEqual(asked, ['bo']);
});

test('a file goes as a multipart form, Ctrl+Enter sends, and the recorder gets it', async (t) => {
  const { page, origin } = await signedIn(t);
  await page.goto(`${origin}/compose`);
  await page.fill('#compose-to', 'ann@example.org');
  await page.fill('#compose-subject', `With file ${stamp}`);
  await page.setInputFiles('#file-input', { name: 'report <1>.txt', mimeType: 'text/plain', buffer: Buffer.from('hello file') });
  assert.match(await page.locator('#attachments-list').innerText(), /report <1>\.txt\s*\(10 B\)/);
  await page.click('#editor');
  const req = await posted(page, '/api/compose', () => page.keyboard.press('Control+Enter'));
  assert.match(req.headers()['content-type'], /^multipart\/form-data; boundary=/);
  const res = await req.response();
  assert.equal(res.status(), 200);
  await page.waitForSelector('#success-overlay:not(.hidden)');
  const eml = await recorded(`With file ${stamp}`);
  assert.match(eml, /filename="?report <1>\.txt"?/);
  assert.match(eml, /aGVsbG8gZmlsZQ==/);  // "hello file"
  assert.match(eml, /^To: ann@example\.org\r$/m);
});

test('a preset schedules and shows the US English short time', async (t) => {
  const { page, origin } = await signedIn(t);
  await page.clock.setFixedTime(new Date('2031-05-06T07:08:00Z'));
  await page.goto(`${origin}/compose`);
  await page.fill('#compose-to', 'ann@example.org');
  await page.click('#schedule-btn');
  assert.equal(await page.inputValue('#schedule-datetime'), '2031-05-06T08:08');
  const req = await posted(page, '/api/compose/schedule', () => page.click('text=In 1 hour'));
  assert.equal(JSON.parse(req.postData()).schedule_at, '2031-05-06T08:08:00.000Z');
  assert.equal((await req.response()).status(), 200);
  await page.waitForSelector('#success-overlay:not(.hidden)');
  assert.equal(await page.textContent('#success-title'), 'Scheduled!');
  assert.equal(await page.textContent('#success-message'), 'Your email will be sent Tue, May 6, 8:08 AM.');
  assert.equal(await page.textContent('#send-btn'), 'Send');
});

test('in the desktop shell the window closes through the bridge 1200 ms after sending', async (t) => {
  const { page, origin } = await signedIn(t, {
    clock: true,
    initScripts: ['window.zqDesktopCloseWindow = function () { window.__closedAt = (window.__closedAt || 0) + 1; };'],
  });
  await page.goto(`${origin}/compose`);
  await pauseClock(page);
  assert.equal(await page.evaluate(() => window.ZQ_COMPOSE_DESKTOP), true);
  await page.fill('#compose-to', 'ann@example.org');
  await page.fill('#compose-subject', `Desktop ${stamp}`);
  const req = await posted(page, '/api/compose', () => page.click('#send-btn'));
  assert.equal((await req.response()).status(), 200);
  await page.waitForSelector('#success-overlay:not(.hidden)');
  await page.clock.runFor(1199);
  assert.equal(await page.evaluate(() => window.__closedAt), undefined);
  await page.clock.runFor(1);
  assert.equal(await page.evaluate(() => window.__closedAt), 1);
  assert.ok(page.url().includes('/compose'));
});

test('in the desktop shell a scheduled message closes the window 2000 ms after the overlay', async (t) => {
  const { page, origin } = await signedIn(t, {
    clock: true,
    initScripts: ['window.zqDesktopCloseWindow = function () { window.__closedAt = (window.__closedAt || 0) + 1; };'],
  });
  await page.goto(`${origin}/compose`);
  const paused = await pauseClock(page);
  await page.fill('#compose-to', 'ann@example.org');
  await page.click('#schedule-btn');
  const sched = await posted(page, '/api/compose/schedule', () => page.click('text=In 3 hours'));
  assert.equal(JSON.parse(sched.postData()).schedule_at, new Date(paused + 3 * 3600 * 1000).toISOString());
  assert.equal((await sched.response()).status(), 200);
  await page.waitForSelector('#success-overlay:not(.hidden)');
  await page.clock.runFor(1999);
  assert.equal(await page.evaluate(() => window.__closedAt), undefined);
  await page.clock.runFor(1);
  assert.equal(await page.evaluate(() => window.__closedAt), 1);
});
