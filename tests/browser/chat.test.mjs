// The chat page in Chromium against the real server: two (or three) Dovecot
// users signed in, live events carried from /api/events to the page by the
// desktop bridge's test stand-in. Conversations, messages and bot drafts are
// set up through the chat API of each user's own signed-in session and of a
// bot's API key; read marks are checked in the SQLite file.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe } from 'node:test';
import { fixture, signIn, test, users } from './harness.mjs';

const shots = process.env.MQ_SCREENSHOT_DIR || path.join(process.cwd(), '..', '..', 'build', 'screenshots');
const WAIT = 30000;
const TITLE = 'Chat \u2014 MailQuill';
// A 1x1 PNG.
const PNG = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==', 'base64');

const fx = fixture();
const [A, B, Cu] = users();
// One signed-in session per user for the API calls that set a test up.
const sessions = {};

before(async () => {
  await fx.setUp();
  mkdirSync(shots, { recursive: true });
  // A signs in first and so becomes the administrator.
  for (const u of [A, B, Cu]) {
    const context = await fx.browser.newContext();
    const page = await context.newPage();
    await signIn(page, fx.server.origin, u);
    await page.close();
    sessions[u.email] = context;
  }
});
after(async () => {
  for (const c of Object.values(sessions)) await c.close();
  await fx.tearDown();
});

async function api(user, url, body) {
  const req = sessions[user.email].request;
  const opts = { headers: { 'X-ZQ-App': 'client' } };
  const r = body === undefined
    ? await req.get(fx.server.origin + url, opts)
    : await req.post(fx.server.origin + url, { ...opts, data: body });
  assert.ok(r.ok(), `${url}: ${r.status()} ${await r.text()}`);
  return r.json();
}

async function botAPI(key, url, body) {
  const r = await fetch(fx.server.origin + url, {
    method: 'POST', headers: { 'Content-Type': 'application/json', 'X-API-Key': key }, body: JSON.stringify(body),
  });
  const text = await r.text();
  assert.ok(r.ok, `${url}: ${r.status} ${text}`);
  return JSON.parse(text);
}

let serial = 0;
// A channel created by `owner` with `members` ([user, role]).
async function channel(owner, members = [], { isPrivate = false, name = '' } = {}) {
  serial += 1;
  const j = await api(owner, '/api/chat/channels/create', {
    name: name || `room ${serial} ${Date.now() % 100000}`, topic: '', is_private: isPrivate,
  });
  for (const [u, role] of members) {
    await api(owner, '/api/chat/channels/invite', { conversation_id: j.id, emails: [u.email], role });
  }
  return j.id;
}

const say = (user, conv, body, root = 0) =>
  api(user, '/api/chat/messages/send', { conversation_id: conv, body_md: body, ...(root ? { thread_root_id: root } : {}) });

function sql(query) {
  return execFileSync('sqlite3', [path.join(fx.server.dir, 'mailquill.db'), query], { encoding: 'utf8' }).trim();
}

async function shot(page, name) {
  await page.screenshot({ path: path.join(shots, name + '.png') });
}

// A signed-in /chat page of `user` (index into users()) with the bridge
// stand-in reading the event stream; resolves once the stream is connected
// and the rail is drawn.
async function chatPage(t, who, { url = '/chat', initScripts = [] } = {}) {
  const ctx = await fx.page(t, { who, bridge: 'events', initScripts });
  const boot = ctx.page.waitForResponse((r) => r.url().endsWith('/api/chat/bootstrap'), { timeout: WAIT });
  await ctx.page.goto(ctx.origin + url);
  await boot;
  await ctx.page.waitForFunction(() => window.zqBridgeTest && window.zqBridgeTest.connected, null, { timeout: WAIT });
  return ctx;
}

const row = (page, id) => page.locator(`#chat-rail [data-conv-id="${id}"]`);

async function open(page, id) {
  const loaded = page.waitForResponse((r) => r.url().includes(`/api/chat/messages?conversation_id=${id}`), { timeout: WAIT });
  const read = page.waitForRequest((r) => r.url().endsWith('/api/chat/read'), { timeout: WAIT }).catch(() => null);
  await row(page, id).click();
  await loaded;
  // Wrapped: an async function's returned promise would be waited for.
  return { read };
}

const msg = (page, text) => page.locator('#chat-list .chat-msg', { hasText: text });

describe('chat page', () => {
  test('a message sent with Enter shows once for the sender and live for the other user', async (t) => {
    const general = await channel(A, [[B, 'member']]);
    const other = await channel(A, [[B, 'member']]);
    const a = await chatPage(t, 0);
    const b = await chatPage(t, 1);
    await open(a.page, general);
    await open(b.page, general);
    // The desktop is told which conversation is being read.
    await b.page.waitForFunction((id) => window.zqBridgeTest.calls.some((c) => c[0] === 'zqDesktopSetChatViewing' && c[1] === id),
      general, { timeout: WAIT });

    const text = `hello live ${Date.now()}`;
    const sent = a.page.waitForResponse((r) => r.url().endsWith('/api/chat/messages/send'), { timeout: WAIT });
    await a.page.fill('#chat-input', text);
    await a.page.press('#chat-input', 'Enter');
    const m = await (await sent).json();
    await b.page.locator('#chat-list .chat-msg', { hasText: text }).waitFor({ timeout: WAIT });
    // The sender's own event has come too: still one copy.
    await a.page.waitForFunction((id) => window.zqBridgeTest.seen.some((s) => s[0] === 'chat_message' && s[2].message.id === id),
      m.id, { timeout: WAIT });
    assert.equal(await msg(a.page, text).count(), 1);
    assert.equal(await msg(b.page, text).count(), 1);
    assert.equal(await a.page.inputValue('#chat-input'), '');

    // Shift+Enter starts a new line instead of sending.
    await a.page.fill('#chat-input', 'first');
    await a.page.press('#chat-input', 'Shift+Enter');
    await a.page.keyboard.type('second');
    assert.equal(await a.page.inputValue('#chat-input'), 'first\nsecond');
    await a.page.fill('#chat-input', '');
    // Those key presses told the other page, which clears the line again.
    const typing = `${A.email.split('@')[0]} is typing\u2026`;
    await b.page.locator('#chat-typing', { hasText: typing }).waitFor({ timeout: WAIT });
    await b.page.waitForFunction(() => document.getElementById('chat-typing').textContent === '', null, { timeout: WAIT });

    // The other user in another conversation: that row counts it.
    await open(b.page, other);
    await say(A, general, 'while you were away');
    await row(b.page, general).locator('.chat-conv-unread', { hasText: '1' }).waitFor({ timeout: WAIT });
    await b.page.waitForFunction((want) => document.title === want, `(1) ${TITLE}`, { timeout: WAIT });
  });

  test('opening a channel with unread thread replies moves the mark to the newest root only', async (t) => {
    const conv = await channel(A, [[B, 'member']]);
    const r1 = await say(A, conv, 'root one with a link https://example.org/x');
    await say(A, conv, 'root two');
    await say(A, conv, 'reply one', r1.id);
    await say(A, conv, 'reply two', r1.id);
    const r2 = (await api(A, `/api/chat/messages?conversation_id=${conv}&sort=created`)).messages[1];
    const b = await chatPage(t, 1);
    await row(b.page, conv).locator('.chat-conv-unread').waitFor({ timeout: WAIT });
    const read = await (await open(b.page, conv)).read;
    assert.deepEqual(JSON.parse(read.postData()), { conversation_id: conv, msg_id: r2.id });
    await read.response();
    assert.equal(sql(`SELECT last_read_msg_id FROM chat_participants WHERE conversation_id=${conv} AND email='${B.email}'`),
      String(r2.id));
    // The row keeps the two unread replies; the root shows them in bold.
    await row(b.page, conv).locator('.chat-conv-unread', { hasText: '2' }).waitFor({ timeout: WAIT });
    await msg(b.page, 'root one').locator('.chat-thread-unread', { hasText: '2 new replies' }).waitFor();

    // Neither a link nor a selection opens the thread.
    await b.page.evaluate(() => document.addEventListener('click', (e) => {
      if (e.target.closest('a')) e.preventDefault();
    }, true));
    await msg(b.page, 'root one').locator('a').click();
    await b.page.evaluate(() => {
      const body = [...document.querySelectorAll('#chat-list .chat-msg')].find((n) => n.textContent.includes('root one'))
        .querySelector('.chat-body');
      const range = document.createRange();
      range.selectNodeContents(body);
      getSelection().removeAllRanges();
      getSelection().addRange(range);
      body.dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true }));
      getSelection().removeAllRanges();
    });
    assert.equal(await b.page.locator('#chat-thread-pane').isHidden(), true);

    // A click on the message opens it; the row's count goes.
    const threadRead = b.page.waitForRequest((r) => r.url().endsWith('/api/chat/read'), { timeout: WAIT });
    await msg(b.page, 'root one').locator('.chat-sender').click();
    const body = JSON.parse((await threadRead).postData());
    assert.equal(body.thread_root_id, r1.id);
    await b.page.locator('#chat-thread-messages .chat-msg', { hasText: 'reply two' }).waitFor({ timeout: WAIT });
    await b.page.waitForFunction((id) => !document.querySelector(`#chat-rail [data-conv-id="${id}"] .chat-conv-unread`),
      conv, { timeout: WAIT });
    await msg(b.page, 'root one').locator('.chat-reply-count', { hasText: '2 replies' }).waitFor();
    // A reply arriving in the open thread.
    await say(A, conv, 'a live reply', r1.id);
    await b.page.locator('#chat-thread-messages .chat-msg', { hasText: 'a live reply' }).waitFor({ timeout: WAIT });
    await shot(b.page, 'chat-channel-thread');

    // Away to another conversation and back: the thread opens again.
    const elsewhere = await channel(A, [[B, 'member']]);
    // The invitation's roster event brings it into the rail.
    await row(b.page, elsewhere).waitFor({ timeout: WAIT });
    await open(b.page, elsewhere);
    assert.equal(await b.page.locator('#chat-thread-pane').isHidden(), true);
    await open(b.page, conv);
    await b.page.locator('#chat-thread-messages .chat-msg', { hasText: 'a live reply' }).waitFor({ timeout: WAIT });
  });

  test('a direct message started by the other user joins the rail with its count', async (t) => {
    const b = await chatPage(t, 1);
    await b.page.evaluate(() => { window.__sameDocument = true; });
    const dm = await api(A, '/api/chat/dm/request', { target: B.email });
    await say(A, dm.conversation_id, 'hi there, direct');
    const r = row(b.page, dm.conversation_id);
    await r.locator('.chat-conv-unread', { hasText: '1' }).waitFor({ timeout: WAIT });
    assert.equal(await r.locator('.chat-conv-label').textContent(), A.email);
    assert.equal(await b.page.evaluate(() => window.__sameDocument), true);
    await open(b.page, dm.conversation_id);
    await msg(b.page, 'hi there, direct').waitFor({ timeout: WAIT });
    await b.page.locator('#chat-input').waitFor();
    await shot(b.page, 'chat-dm');
  });

  test('new channel, new direct message and leaving through the modals', async (t) => {
    const a = await chatPage(t, 0);
    const name = `made here ${Date.now() % 100000}`;
    await a.page.click('#chat-new-channel-btn');
    await a.page.fill('#chat-channel-name', name);
    await a.page.fill('#chat-channel-topic', '  our topic  ');
    // Private: once left, the account no longer sees it.
    await a.page.check('#chat-channel-private');
    const created = a.page.waitForResponse((r) => r.url().endsWith('/api/chat/channels/create'), { timeout: WAIT });
    await a.page.click('#chat-channel-create');
    const { id } = await (await created).json();
    await a.page.locator('#chat-title', { hasText: `\uD83D\uDD12 ${name}` }).waitFor({ timeout: WAIT });
    assert.equal(await a.page.locator('#chat-topic').textContent(), 'our topic');
    assert.equal(await a.page.locator('#chat-modal-channel').isHidden(), true);

    await a.page.click('#chat-leave-btn');
    const left = a.page.waitForResponse((r) => r.url().endsWith('/api/chat/channels/leave'), { timeout: WAIT });
    await a.page.click('#chat-leave-ok');
    await left;
    await row(a.page, id).waitFor({ state: 'detached', timeout: WAIT });
    assert.equal(await a.page.locator('#chat-header').isHidden(), true);
    assert.equal(await a.page.evaluate((me) => localStorage.getItem(`chatUi:${me}:lastConv`), A.email.toLowerCase()), null);

    await a.page.click('#chat-new-dm-btn');
    const pick = a.page.locator('#chat-dm-users .chat-dm-user', { hasText: Cu.email });
    await pick.waitFor({ timeout: WAIT });
    await pick.click();
    await a.page.locator('#chat-title', { hasText: Cu.email }).waitFor({ timeout: WAIT });
    await a.page.locator('#chat-composer').waitFor({ state: 'visible' });
  });

  test('composer gating of view and reply members; an administrator with view keeps both', async (t) => {
    const conv = await channel(B, [[Cu, 'view'], [A, 'view']]);
    const root = await say(B, conv, 'announcement');
    const c = await chatPage(t, 2);
    await open(c.page, conv);
    await c.page.locator('#chat-gate-note', { hasText: 'You have view-only access to this channel.' }).waitFor({ timeout: WAIT });
    assert.equal(await c.page.locator('#chat-composer').isHidden(), true);
    await msg(c.page, 'announcement').locator('.chat-sender').click();
    await c.page.locator('#chat-thread-pane').waitFor({ timeout: WAIT });
    assert.equal(await c.page.locator('#chat-thread-composer').isHidden(), true);

    // Made a reply member: the roster event updates the page.
    await api(B, '/api/chat/channels/set-role', { conversation_id: conv, target: Cu.email, role: 'reply' });
    await c.page.locator('#chat-gate-note',
      { hasText: 'You can reply in threads but not post new messages in this channel.' }).waitFor({ timeout: WAIT });
    assert.equal(await c.page.locator('#chat-composer').isHidden(), true);
    await c.page.locator('#chat-thread-composer').waitFor({ state: 'visible', timeout: WAIT });

    const a = await chatPage(t, 0, { url: `/chat?conv=${conv}&thread=${root.id}` });
    await a.page.locator('#chat-thread-messages .chat-msg', { hasText: 'announcement' }).waitFor({ timeout: WAIT });
    await a.page.locator('#chat-composer').waitFor({ state: 'visible' });
    await a.page.locator('#chat-thread-composer').waitFor({ state: 'visible' });
    assert.equal(await a.page.locator('#chat-gate-note').isHidden(), true);
  });

  test('uploads: refused types make no request; pasted and dropped files insert their tokens on their own lines; links download', async (t) => {
    const conv = await channel(A);
    const a = await chatPage(t, 0);
    await open(a.page, conv);
    let uploads = 0;
    a.page.on('request', (r) => { if (r.url().endsWith('/api/chat/upload')) uploads += 1; });
    for (const name of ['setup.exe', 'README']) {
      await a.page.evaluate((n) => {
        const dt = new DataTransfer();
        dt.items.add(new File(['MZ'], n));
        document.getElementById('chat-input').dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
      }, name);
      await a.page.locator('#toast-container', { hasText: `"${name}" is not an allowed file type.` }).waitFor({ timeout: WAIT });
    }
    assert.equal(uploads, 0);

    await a.page.fill('#chat-input', 'look');
    const up = a.page.waitForResponse((r) => r.url().endsWith('/api/chat/upload'), { timeout: WAIT });
    await a.page.evaluate((b64) => {
      const bytes = Uint8Array.from(atob(b64), (ch) => ch.charCodeAt(0));
      const dt = new DataTransfer();
      dt.items.add(new File([bytes], 'image.png', { type: 'image/png' }));
      document.getElementById('chat-input').dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
    }, PNG.toString('base64'));
    const j = await (await up).json();
    await a.page.waitForFunction((id) => document.getElementById('chat-input').value === `look\n[attachment:${id}]\n`, j.id, { timeout: WAIT });
    assert.equal(uploads, 1);

    // A dropped text file goes in as a link; the link downloads under the
    // server's file name.
    const up2 = a.page.waitForResponse((r) => r.url().endsWith('/api/chat/upload'), { timeout: WAIT });
    await a.page.evaluate(() => {
      const dt = new DataTransfer();
      dt.items.add(new File(['plain words\n'], 'notes.txt', { type: 'text/plain' }));
      document.getElementById('chat-input').dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
    });
    const j2 = await (await up2).json();
    await a.page.waitForFunction((id) => document.getElementById('chat-input').value.endsWith(`[attachment:${id}]\n`), j2.id, { timeout: WAIT });
    await a.page.press('#chat-input', 'Enter');
    const sent = msg(a.page, 'look');
    await sent.locator('img.chat-attachment').waitFor({ timeout: WAIT });
    const download = a.page.waitForEvent('download', { timeout: WAIT });
    const fetched = a.page.waitForRequest((r) => r.url().endsWith(`/api/chat/attachments/${j2.id}?download=1`), { timeout: WAIT });
    await sent.locator('a.chat-attachment-link').click();
    await fetched;
    assert.equal((await download).suggestedFilename(), 'notes.txt');
  });

  test('a bot draft grows, is replaced by the stored message on commit and goes on abort', async (t) => {
    const conv = await channel(B, [[A, 'member']]);
    const botName = 'Helper <img src=x onerror="window.__pwned=1">';
    const bot = await api(A, '/api/chat/admin/bots/create', { name: botName, invite_conversation_id: conv });
    const b = await chatPage(t, 1);
    await open(b.page, conv);
    const stream = (body) => botAPI(bot.api_key, '/api/chat/bot/stream', { conversation_id: conv, ...body });
    const draft = b.page.locator('#chat-drafts-top .chat-draft');

    await stream({ event: 'chunk', draft_id: 'd1', seq: 1, text: 'Thinking', status: 'looking <b>up</b>' });
    await draft.locator('.chat-draft-text', { hasText: 'Thinking' }).waitFor({ timeout: WAIT });
    assert.match(await draft.textContent(), /is writing…/);
    assert.equal(await draft.locator('.chat-draft-status').textContent(), 'looking <b>up</b>');
    await stream({ event: 'chunk', draft_id: 'd1', seq: 2, text: 'Thinking about it' });
    await draft.locator('.chat-draft-text', { hasText: 'Thinking about it' }).waitFor({ timeout: WAIT });
    await stream({ event: 'commit', draft_id: 'd1', final_md: 'The **answer**' });
    await msg(b.page, 'The answer').waitFor({ timeout: WAIT });
    await draft.waitFor({ state: 'detached', timeout: WAIT });
    assert.equal(await msg(b.page, 'The answer').locator('.chat-sender').textContent(), botName);
    assert.equal(await msg(b.page, 'The answer').locator('.chat-bot-marker').count(), 1);

    await stream({ event: 'chunk', draft_id: 'd2', seq: 1, text: 'never mind' });
    await draft.waitFor({ timeout: WAIT });
    await stream({ event: 'abort', draft_id: 'd2' });
    await draft.waitFor({ state: 'detached', timeout: WAIT });

    // The owner's members modal: the bot's name as text, role choosers,
    // the add section.
    await b.page.click('#chat-members-btn');
    await b.page.locator('#chat-members-list .chat-member', { hasText: 'Helper <img' }).waitFor({ timeout: WAIT });
    await b.page.locator('#chat-members-list .chat-member', { hasText: A.email }).locator('select').waitFor();
    await b.page.locator('#chat-members-candidate option', { hasText: Cu.email }).waitFor({ state: 'attached', timeout: WAIT });
    await shot(b.page, 'chat-members');
    assert.equal(await b.page.evaluate(() => window.__pwned), undefined);
  });

  test('removed from an open private channel; a deep link opens conversation and thread', async (t) => {
    const conv = await channel(A, [[B, 'member']], { isPrivate: true });
    const root = await say(A, conv, 'private root');
    await say(A, conv, 'private reply', root.id);
    const b = await chatPage(t, 1, { url: `/chat?conv=${conv}&thread=${root.id}` });
    await b.page.locator('#chat-thread-messages .chat-msg', { hasText: 'private reply' }).waitFor({ timeout: WAIT });
    await msg(b.page, 'private root').waitFor();
    assert.equal(new URL(b.page.url()).pathname + new URL(b.page.url()).search, '/chat');

    // The thread pane's width: dragged up to the window width less 600,
    // kept, and back to the default on a double click.
    const width = () => b.page.evaluate(() => document.getElementById('chat-thread-pane').offsetWidth);
    const handle = await b.page.locator('#chat-thread-handle').boundingBox();
    const y = handle.y + handle.height / 2;
    await b.page.mouse.move(handle.x + 1, y);
    await b.page.mouse.down();
    await b.page.mouse.move(handle.x - 900, y, { steps: 4 });
    await b.page.mouse.up();
    const wide = b.page.viewportSize().width - 600;
    assert.equal(await width(), wide);
    assert.equal(await b.page.evaluate((me) => localStorage.getItem(`chatUi:${me}:threadWidth`), B.email.toLowerCase()), String(wide));
    await b.page.locator('#chat-thread-handle').dblclick();
    assert.equal(await width(), 380);

    await api(A, '/api/chat/channels/remove', { conversation_id: conv, target: B.email });
    await b.page.locator('#toast-container', { hasText: 'You are no longer a member of this channel.' }).waitFor({ timeout: WAIT });
    await row(b.page, conv).waitFor({ state: 'detached', timeout: WAIT });
    assert.equal(await b.page.locator('#chat-header').isHidden(), true);
    assert.equal(await b.page.locator('#chat-thread-pane').isHidden(), true);
  });

  test('an administrator sees pending direct-message requests and approves one', async (t) => {
    // A request waiting for a decision, as an approval policy leaves it.
    const [ua, ub] = [B.email, Cu.email].sort();
    sql(`INSERT INTO chat_dm_rules (user_a, user_b, kind, status, requested_by) VALUES ('${ua}', '${ub}', 'internal', 'requested', '${ua}')`);
    const a = await chatPage(t, 0);
    const rule = a.page.locator('#chat-dm-requests .chat-dm-rule', { hasText: `${ua} \u2194 ${ub}` });
    await rule.waitFor({ timeout: WAIT });
    const decided = a.page.waitForResponse((r) => r.url().endsWith('/api/chat/dm/decide'), { timeout: WAIT });
    await rule.getByRole('button', { name: 'Approve' }).click();
    await decided;
    await a.page.locator('#chat-dm-requests').waitFor({ state: 'hidden', timeout: WAIT });
    assert.equal(sql(`SELECT status FROM chat_dm_rules WHERE user_a='${ua}' AND user_b='${ub}'`), 'approved');
  });

  test('returning to the page catches up with a message no event announced', async (t) => {
    const conv = await channel(A, [[B, 'member']]);
    const first = await say(A, conv, 'before the gap');
    const b = await chatPage(t, 1);
    await open(b.page, conv);
    await msg(b.page, 'before the gap').waitFor({ timeout: WAIT });
    // Stored behind the server's back: no live event tells the page.
    const root = sql(`SELECT COALESCE(thread_root_id, 'NULL') FROM chat_messages WHERE id=${first.id}`);
    sql(`INSERT INTO chat_messages (conversation_id, sender_email, body_md, body_html, thread_root_id)
         VALUES (${conv}, '${A.email}', 'missed in the gap', '<p>missed in the gap</p>', ${root})`);
    const caught = b.page.waitForResponse((r) => r.url().includes(`/api/chat/messages?conversation_id=${conv}`), { timeout: WAIT });
    await b.page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await caught;
    await msg(b.page, 'missed in the gap').waitFor({ timeout: WAIT });
    assert.equal(await msg(b.page, 'before the gap').count(), 1);
  });

  test('phone: the rail is a drawer that opening a conversation closes', async (t) => {
    const conv = await channel(A, [[B, 'member']]);
    await say(A, conv, 'for the phone');
    const ctx = await fx.page(t, { who: 1, bridge: 'events', viewport: { width: 390, height: 844 } });
    const boot = ctx.page.waitForResponse((r) => r.url().endsWith('/api/chat/bootstrap'), { timeout: WAIT });
    await ctx.page.goto(ctx.origin + '/chat');
    await boot;
    const page = ctx.page;
    const paneLeft = () => page.evaluate(() => document.getElementById('chat-conv-pane').getBoundingClientRect().right);
    assert.ok(await paneLeft() <= 0);
    await page.click('#sidebar-toggle');
    await page.waitForFunction(() => document.getElementById('chat-conv-pane').getBoundingClientRect().left >= 0);
    await open(page, conv);
    await msg(page, 'for the phone').waitFor({ timeout: WAIT });
    await page.waitForFunction(() => document.getElementById('chat-conv-pane').getBoundingClientRect().right <= 0);
    await shot(page, 'chat-phone');
  });

  test('hostile content shows as text and runs nothing; search highlights text only', async (t) => {
    const conv = await channel(A, [[B, 'member']], { name: 'Evil <img src=x onerror="window.__pwned=2"> room' });
    await say(A, conv, '<img src=x onerror="window.__pwned=3">');
    await say(A, conv, 'use `<b>` for bold');
    const b = await chatPage(t, 1);
    assert.equal(await row(b.page, conv).locator('.chat-conv-label').textContent(),
      '# Evil <img src=x onerror="window.__pwned=2"> room');
    await open(b.page, conv);
    await msg(b.page, '<img src=x onerror="window.__pwned=3">').waitFor({ timeout: WAIT });
    assert.equal(await b.page.locator('#chat-root img').count(), 0);
    assert.equal(await b.page.locator('#chat-title').textContent(), '#Evil <img src=x onerror="window.__pwned=2"> room');

    const searched = b.page.waitForResponse((r) => r.url().includes('/api/chat/search?q='), { timeout: WAIT });
    await b.page.evaluate(() => window.chatSearch('<b>'));
    await searched;
    const mark = b.page.locator('#chat-list mark.chat-hit');
    await mark.first().waitFor({ timeout: WAIT });
    assert.equal(await mark.count(), 1);
    assert.equal(await mark.textContent(), '<b>');
    assert.equal(await b.page.locator('#chat-list b').count(), 0);
    assert.equal(await msg(b.page, 'onerror').count(), 0);
    await b.page.evaluate(() => window.chatSearch(''));
    await msg(b.page, 'onerror').waitFor();
    assert.equal(await b.page.locator('#chat-list mark').count(), 0);
    assert.equal(await b.page.evaluate(() => window.__pwned), undefined);
  });
});
