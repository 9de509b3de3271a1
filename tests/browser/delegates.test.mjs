// The delegates page in Chromium against the real server, with two users of
// one domain and one of another (the test Dovecot signs "carol@other.test"
// in as carol): adding, the server's refusal shown beside the button, both
// lists with their badges, editing, removing, opening a shared mailbox, and
// a failing list.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { after, before } from 'node:test';
import { fixture, test, users } from './harness.mjs';

const fx = fixture();
before(fx.setUp);
after(fx.tearDown);

const shots = process.env.MQ_SCREENSHOT_DIR || path.join(process.cwd(), '..', '..', 'build', 'screenshots');

const badgeState = (page, row) => page.$$eval(`${row} .zq-perm-badge`, (bs) => bs.map((b) => ({
  text: b.textContent, on: b.classList.contains('zq-perm-on'), title: b.getAttribute('title') })));

const descriptions = ['View mailbox contents', 'Mark read/unread, star, labels, delete, archive, spam', 'Compose, reply, forward'];

test('delegating a mailbox from the delegates page', async (t) => {
  mkdirSync(shots, { recursive: true });
  const [alice, bob, carol] = users();
  const other = { email: carol.email.replace(/@.*/, '@other.test'), password: carol.password };
  // Users exist once they have signed in.
  const asBob = await fx.page(t, { who: 1 });
  await fx.page(t, { account: other });
  const { page, origin, watch } = await fx.page(t, { who: 0 });
  watch.expectFailure(/POST .*\/api\/delegates status 400|\/api\/delegates\)$/);

  await page.goto(origin + '/settings/delegates');
  await page.waitForSelector("#delegates-shared >> text=You haven't shared your mailbox with anyone.");
  await page.waitForSelector('#delegates-received >> text=No one has shared their mailbox with you.');
  assert.equal(await page.getAttribute('#delegates-back', 'href'), '/settings');
  assert.equal(await page.isChecked('#delegate-perm-read'), true);

  // Another domain: the server's text beside the button.
  await page.fill('#delegate-email', other.email);
  await page.click('#delegate-add');
  await page.waitForSelector('#delegate-add-error >> text=Delegation only allowed within the same domain');

  // Read and Send for bob.
  const posted = page.waitForRequest((r) => r.method() === 'POST' && r.url().endsWith('/api/delegates'));
  await page.fill('#delegate-email', `  ${bob.email} `);
  await page.check('#delegate-perm-send');
  await page.click('#delegate-add');
  assert.deepEqual(JSON.parse((await posted).postData()), { delegate_email: bob.email, permissions: ['read', 'send'] });
  const row = `#delegates-shared .zq-delegation[data-email="${bob.email}"]`;
  await page.waitForSelector(row);
  assert.equal(await page.inputValue('#delegate-email'), '');
  assert.equal(await page.isChecked('#delegate-perm-send'), false);
  assert.equal(await page.textContent('#delegate-add-error'), '');
  assert.deepEqual(await badgeState(page, row), [
    { text: 'Read', on: true, title: descriptions[0] },
    { text: 'Edit', on: false, title: descriptions[1] },
    { text: 'Send', on: true, title: descriptions[2] },
  ]);

  // Edit: the dialog starts from the current list and saves by PUT.
  await page.click(`${row} .zq-delegation-edit`);
  assert.equal((await page.textContent('#delegate-edit-email')).trim(), bob.email);
  assert.deepEqual(await Promise.all(['read', 'edit', 'send'].map((p) => page.isChecked(`#delegate-edit-${p}`))), [true, false, true]);
  await page.check('#delegate-edit-edit');
  const put = page.waitForRequest((r) => r.method() === 'PUT' && r.url().endsWith('/api/delegates'));
  await page.click('#delegate-edit-save');
  assert.deepEqual(JSON.parse((await put).postData()), { delegate_email: bob.email, permissions: ['read', 'edit', 'send'] });
  assert.equal(await page.isVisible('#delegate-edit-modal'), false);
  await page.waitForSelector(`${row} .zq-perm-badge[data-perm="edit"].zq-perm-on`);
  await page.screenshot({ path: path.join(shots, 'delegates.png'), fullPage: true });

  // Bob sees the mailbox shared with him and opens it acting for alice.
  await asBob.page.goto(origin + '/settings/delegates');
  const theirs = `#delegates-received .zq-delegation[data-email="${alice.email}"]`;
  await asBob.page.waitForSelector(theirs);
  assert.deepEqual((await badgeState(asBob.page, theirs)).map((b) => b.on), [true, true, true]);
  const [opened] = await Promise.all([
    asBob.page.context().waitForEvent('page'),
    asBob.page.click(`${theirs} .zq-delegation-open`),
  ]);
  await opened.waitForLoadState('load');
  assert.equal(new URL(opened.url()).pathname, `/mailbox/${encodeURIComponent(alice.email)}/inbox`);
  assert.match(await opened.textContent('#delegation-banner'), new RegExp(`Acting on behalf of ${alice.email}`));
  await opened.close();

  // Remove asks first.
  await page.click(`${row} .zq-delegation-remove`);
  assert.equal((await page.textContent('#confirm-modal-message')).trim(),
    `Remove delegation for "${bob.email}"? They will lose access to your mailbox.`);
  const del = page.waitForRequest((r) => r.method() === 'DELETE' && r.url().endsWith('/api/delegates'));
  await page.click('#confirm-modal-ok');
  assert.deepEqual(JSON.parse((await del).postData()), { delegate_email: bob.email });
  await page.waitForSelector("#delegates-shared >> text=You haven't shared your mailbox with anyone.");
});

test('a failing list is reported', async (t) => {
  const { page, origin, watch } = await fx.page(t);
  watch.expectFailure(/\/api\/delegates( status 500|\))/);
  await page.route('**/api/delegates', (route) => (route.request().method() === 'GET'
    ? route.fulfill({ status: 500, contentType: 'text/plain; charset=utf-8', body: '{"error":"Failed to load delegations"}\n' })
    : route.continue()));
  await page.goto(origin + '/settings/delegates');
  await page.waitForSelector('#delegates-shared >> text=Failed to load delegations.');
  assert.equal(await page.textContent('#delegates-received'), '');
});
