// The "Message Filters" page in Chromium against the real server, signed in
// as a Dovecot user with three messages in the inbox: the form's checks and
// their order, a new label made before the filter that names it, the
// description of grouped conditions, Has Attachment left at Yes, a name
// that is markup shown as text, the switch, editing, deletion through the
// shell's confirmation, and the run over the inbox. A screenshot with three
// filters goes to the build's test output.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { after, before } from 'node:test';
import { deliver, emptyInbox, fixture, test } from './harness.mjs';

function need(name) {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set: start scripts/test-services.sh and source .cache/test-services.env`);
  return v;
}

const account = () => ({ email: need('MQ_TEST_IMAP_FILTER_USER'), password: need('MQ_TEST_IMAP_FILTER_PASS') });
const shots = process.env.MQ_SCREENSHOT_DIR || path.join(process.cwd(), '..', '..', 'build', 'screenshots');
const MARKUP = '<img src=x onerror=alert(1)>';

function message(i, from) {
  return `From: ${from}
To: ${account().email}
Subject: Filter test ${i}
Date: Mon, 05 Jan 2026 0${i}:00:00 +0000
Message-ID: <filters-${i}@example.org>
MIME-Version: 1.0
Content-Type: text/plain; charset=utf-8

Body ${i}.
`;
}

const fx = fixture();
before(async () => {
  await emptyInbox(account());
  await deliver(account().email, [
    message(1, 'Alpha <alpha@example.org>'),
    message(2, 'News <news@example.org>'),
    message(3, 'Carol <carol@example.org>'),
  ]);
  await fx.setUp();
  mkdirSync(shots, { recursive: true });
});
after(fx.tearDown);

async function until(what, fn, timeout = 20000) {
  const end = Date.now() + timeout;
  for (;;) {
    if (await fn()) return;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 50));
  }
}

test('filters page', async (t) => {
  const { page, origin, syncsSettled } = await fx.page(t, { account: account() });
  await syncsSettled();
  // A read of the page's own API from inside the page (its cookie, same origin).
  const api = (url) => page.evaluate(async (u) => (await fetch(u, { credentials: 'same-origin' })).json(), url);
  const made = await page.request.post(origin + '/api/labels/create', {
    data: { name: 'Work', color: '#111111' },
    headers: { 'Sec-Fetch-Site': 'same-origin' },
  });
  assert.equal(made.status(), 200);
  const child = await page.request.post(origin + '/api/labels/create', {
    data: { name: 'Work/Urgent', parent_id: (await made.json()).id },
    headers: { 'Sec-Fetch-Site': 'same-origin' },
  });
  assert.equal(child.status(), 200);

  // Every alert, in order; each is accepted.
  const alerts = [];
  page.on('dialog', (d) => {
    alerts.push(d.message());
    d.accept();
  });
  const lastAlert = async (want) => {
    await until(`alert "${want}"`, () => alerts.length && alerts[alerts.length - 1] === want);
  };
  const rows = () => page.$$eval('#filters-list .filter-row', (rs) => rs.map((r) => ({
    name: r.querySelector('.filter-name').textContent,
    status: r.querySelector('.filter-status').textContent,
    text: r.querySelector('.filter-description').textContent,
  })));

  const res = await page.goto(origin + '/filters');
  assert.equal(res.status(), 200);
  assert.equal((await page.textContent('#filters-page h1')).trim(), 'Message Filters');
  await page.waitForSelector('.filters-empty');
  assert.equal((await page.textContent('.filters-empty')).trim(), 'No filters yet. Create one above.');

  await t.test('the form checks its fields in order', async () => {
    await page.click('#filters-new');
    assert.equal((await page.textContent('#filters-new')).trim(), 'Cancel');
    assert.equal(await page.getAttribute('#filter-name', 'placeholder'), 'Filter name (e.g. Work emails)');
    const steps = [
      [async () => {}, 'Please enter a filter name'],
      [async () => {
        await page.fill('#filter-name', '   ');
      }, 'Please enter a filter name'],
      [async () => {
        await page.fill('#filter-name', 'Checks');
        await page.click('#filter-conditions .filter-remove');
      }, 'Add at least one condition'],
      [async () => {
        await page.click('#filter-add-condition');
        await page.click('#filter-actions .filter-remove');
      }, 'Add at least one action'],
      [async () => {
        await page.click('#filter-add-action');
        await page.fill('#filter-conditions .filter-value', '  ');
      }, 'Condition 1 is missing a value'],
      [async () => {
        await page.fill('#filter-conditions .filter-value', 'someone');
        await page.selectOption('#filter-actions .filter-label', '__new__');
      }, 'Action 1: enter a name for the new label'],
      [async () => {
        await page.selectOption('#filter-actions .filter-label', '');
      }, 'Action 1: select or create a label'],
    ];
    for (const [prepare, want] of steps) {
      await prepare();
      await page.click('#filter-save');
      await lastAlert(want);
    }
    assert.equal(alerts.length, steps.length);
    await page.click('#filters-new');
    assert.ok(await page.isHidden('#filter-form'));
    assert.equal((await page.textContent('#filters-new')).trim(), 'New Filter');
  });

  await t.test('a new label is made first and the filter saved active', async () => {
    await page.click('#filters-new');
    await page.fill('#filter-name', 'Newsletters');
    await page.fill('#filter-conditions .filter-value', 'news');
    await page.selectOption('#filter-actions .filter-label', '__new__');
    assert.ok(await page.isVisible('#filter-actions .filter-new-label'));
    await page.fill('#filter-actions .filter-new-label', 'Updates');
    await page.click('#filter-save');
    await until('the first row', async () => (await rows()).length === 1);
    assert.ok(await page.isHidden('#filter-form'));
    const label = (await api('/api/labels')).labels.find((l) => l.name === 'Updates');
    assert.ok(label, 'label Updates made');
    assert.equal(label.color, '#6b7280');
    const [f] = await api('/api/filters');
    assert.equal(f.is_active, true);
    assert.deepEqual(f.actions, [{ type: 'label', value: 'Updates' }]);
    assert.deepEqual(await rows(), [{
      name: 'Newsletters', status: 'Active', text: 'If From contains "news" → Apply label: Updates',
    }]);
  });

  await t.test('conditions of one field are alternatives in the description', async () => {
    await page.click('#filters-new');
    await page.fill('#filter-name', 'Work mail');
    await page.fill('#filter-conditions .filter-condition:nth-child(1) .filter-value', 'a');
    await page.click('#filter-add-condition');
    await page.fill('#filter-conditions .filter-condition:nth-child(2) .filter-value', 'b');
    await page.click('#filter-add-condition');
    await page.selectOption('#filter-conditions .filter-condition:nth-child(3) .filter-field', 'subject');
    await page.fill('#filter-conditions .filter-condition:nth-child(3) .filter-value', 'x');
    // The label tree offers the user's labels, not the system ones.
    const offered = await page.$$eval('#filter-actions .filter-label option', (os) => os.map((o) => o.textContent));
    assert.equal(offered[0], '— Select label —');
    assert.equal(offered[offered.length - 1], '+ Add new label...');
    assert.ok(offered.includes('Work') && offered.includes('Updates'), offered.join(', '));
    // A child under its parent, indented, without the parent's name.
    assert.equal(offered[offered.indexOf('Work') + 1], '\u00a0\u00a0\u21b3 Urgent');
    for (const system of ['Inbox', 'Sent', 'Drafts', 'Spam', 'Trash', 'Starred']) {
      assert.ok(!offered.includes(system), `${system} offered: ${offered.join(', ')}`);
    }
    await page.selectOption('#filter-actions .filter-label', 'Work');
    await page.click('#filter-save');
    await until('the second row', async () => (await rows()).length === 2);
    assert.equal((await rows())[1].text,
      'If (From contains "a" OR From contains "b") AND Subject contains "x" → Apply label: Work');
  });

  await t.test('Has Attachment left at Yes, and a name that is markup', async () => {
    await page.click('#filters-new');
    await page.fill('#filter-name', MARKUP);
    await page.selectOption('#filter-conditions .filter-field', 'has_attachment');
    assert.ok(await page.isHidden('#filter-conditions .filter-operator'));
    assert.ok(await page.isHidden('#filter-conditions .filter-value'));
    assert.ok(await page.isVisible('#filter-conditions .filter-yesno'));
    await page.selectOption('#filter-actions .filter-action-type', 'mark_read');
    await page.click('#filter-save');
    await until('the third row', async () => (await rows()).length === 3);
    const f = (await api('/api/filters'))[2];
    assert.equal(f.name, MARKUP);
    assert.deepEqual(f.conditions, [{ field: 'has_attachment', operator: 'equals', value: 'true' }]);
    const third = (await rows())[2];
    assert.equal(third.name, MARKUP);
    assert.equal(third.text, 'If Has Attachment equals Yes → Mark as read');
    assert.equal(await page.$('#filters-list img'), null);
    await page.screenshot({ path: path.join(shots, 'filters-three.png'), fullPage: true });
  });

  await t.test('the switch, editing and deletion', async () => {
    await page.click('#filters-list .filter-row:nth-child(1) .filter-toggle');
    await until('the first filter disabled', async () => (await rows())[0].status === 'Disabled');
    assert.equal((await api('/api/filters'))[0].is_active, false);

    await page.click('#filters-list .filter-row:nth-child(1) .filter-edit');
    await page.waitForSelector('#filter-form:not(.hidden)');
    assert.equal((await page.textContent('#filter-save')).trim(), 'Save Changes');
    assert.equal(await page.inputValue('#filter-name'), 'Newsletters');
    assert.equal(await page.inputValue('#filter-actions .filter-label'), 'Updates');
    await page.fill('#filter-name', 'News and updates');
    await page.click('#filter-save');
    await until('the edited row', async () => (await rows())[0].name === 'News and updates');
    assert.equal((await rows())[0].status, 'Active');
    assert.equal((await api('/api/filters')).length, 3);

    await page.click('#filters-list .filter-row:nth-child(2) .filter-delete');
    await page.waitForSelector('#confirm-modal-message');
    await until('the confirmation', async () =>
      (await page.textContent('#confirm-modal-message')).trim() === 'Delete this filter?');
    await page.click('#confirm-modal-ok');
    await until('two rows', async () => (await rows()).length === 2);
    assert.deepEqual((await api('/api/filters')).map((f) => f.name), ['News and updates', MARKUP]);
  });

  await t.test('Run on Inbox reports what it processed', async () => {
    await page.click('#filters-run');
    await lastAlert('Processed 3 message(s), 3 matched filter(s)');
    assert.equal((await page.textContent('#filters-run')).trim(), 'Run on Inbox');
    assert.equal(await page.isDisabled('#filters-run'), false);
    // The news letter got the label made on the page.
    const updates = (await api('/api/labels')).labels.find((l) => l.name === 'Updates');
    const list = await api(`/api/messages/all-ids?label=${updates.slug}`);
    assert.equal(list.total, 1);
  });

  await t.test('a filter naming a system label edits without making a label', async () => {
    const made = await page.evaluate(async () => (await fetch('/api/filters/create', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({
        name: 'Spam rule', is_active: true,
        conditions: [{ field: 'from', operator: 'contains', value: 'junk' }],
        actions: [{ type: 'label', value: 'spam' }],
      }),
    })).status);
    assert.equal(made, 201);
    const before = (await api('/api/labels')).labels.length;
    await page.reload();
    await until('three rows', async () => (await rows()).length === 3);
    await page.click('#filters-list .filter-row:nth-child(3) .filter-edit');
    await page.waitForSelector('#filter-form:not(.hidden)');
    assert.equal(await page.inputValue('#filter-actions .filter-label'), 'spam');
    assert.ok(await page.isHidden('#filter-actions .filter-new-label'));
    await page.click('#filter-save');
    await until('the form closed', () => page.isHidden('#filter-form'));
    assert.deepEqual((await api('/api/filters'))[2].actions, [{ type: 'label', value: 'spam' }]);
    assert.equal((await api('/api/labels')).labels.length, before);
  });
});
