// The shell's dialogs and account actions in Chromium against the real
// server, as the dialog test account: the mail label dialog from the tree
// and from the list's label menu, label deletion, the contacts page's
// dialogs, chips and label menu, compose addresses, the switch to a
// delegated mailbox, sign-out and the dark-mode toggle.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { after, before } from 'node:test';
import { fixture, test, users } from './harness.mjs';

function need(name) {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set: start scripts/test-services.sh and source .cache/test-services.env`);
  return v;
}

const dialoger = () => ({ email: need('MQ_TEST_IMAP_DIALOG_USER'), password: need('MQ_TEST_IMAP_DIALOG_PASS') });
const shots = process.env.MQ_SCREENSHOT_DIR || path.join(process.cwd(), '..', '..', 'build', 'screenshots');

const fx = fixture();
before(async () => {
  await fx.setUp();
  mkdirSync(shots, { recursive: true });
});
after(fx.tearDown);

// A JSON request of the page's own session; resolves to { status, body }.
function api(page, url, body) {
  return page.evaluate(async ([u, b]) => {
    const r = await fetch(u, b === undefined ? { method: 'POST' } : {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(b) });
    const text = await r.text();
    let json = null;
    try { json = JSON.parse(text); } catch (e) { /* not JSON */ }
    return { status: r.status, body: json };
  }, [url, body]);
}

const answerOf = (page, pathname, method = 'POST') => page.waitForResponse(
  (r) => r.request().method() === method && new URL(r.url()).pathname === pathname);

test('mail label dialog keeps colour and parent; delete asks first', async (t) => {
  const { page, origin } = await fx.page(t, { account: dialoger() });
  const parent = (await api(page, '/api/labels/create', { name: 'Dlg Parent', color: '#22c55e' })).body.id;
  const child = (await api(page, '/api/labels/create', { name: 'Dlg Child', color: '#8b5cf6', parent_id: parent })).body.id;
  const inbox = `/mailbox/${dialoger().email}/inbox`;
  await page.goto(origin + inbox);

  // From the tree's edit button.
  const edit = `button[aria-label="Edit label"][data-id="${child}"]`;
  await page.hover(`${edit} >> xpath=..`);
  await page.click(edit);
  assert.equal(await page.textContent('#label-modal-title'), 'Edit Label');
  assert.equal(await page.inputValue('#label-color'), '#8b5cf6');
  assert.equal(await page.inputValue('#label-parent'), String(parent));
  const options = await page.$$eval('#label-parent option', (os) => os.map((o) => o.textContent));
  assert.equal(options[0], 'None');
  assert.ok(options.includes('Trash') && options.includes('Dlg Parent') && !options.includes('Dlg Child'), options.join());
  assert.equal(await page.$$eval('#label-swatches button', (bs) => bs.length), 9);
  await page.fill('#label-name', '  Dlg Renamed ');
  const saved = page.waitForRequest((r) => r.method() === 'POST' && r.url().endsWith('/api/labels/update'));
  const reloaded = page.waitForEvent('load');
  await page.click('#label-form button[type=submit]');
  assert.deepEqual(JSON.parse((await saved).postData()), { name: 'Dlg Renamed', color: '#8b5cf6', parent_id: parent, id: child });
  await reloaded;

  // From the list's label menu, which passes only id and name.
  await page.evaluate(([id]) => showLabelContextMenu(new MouseEvent('contextmenu', { clientX: 40, clientY: 40 }), id, 'dlg-child', 'Dlg Renamed'), [child]);
  await page.click('#mailbox-context-menu >> text=Edit label');
  assert.equal(await page.inputValue('#label-color'), '#8b5cf6');
  assert.equal(await page.inputValue('#label-parent'), String(parent));
  await page.click('#label-form button[type=button]');

  // A new label starts grey without a parent.
  await page.evaluate(() => openLabelModal());
  assert.equal(await page.textContent('#label-modal-title'), 'New Label');
  assert.equal(await page.inputValue('#label-color'), '#6b7280');
  assert.equal(await page.inputValue('#label-parent'), '');
  await page.evaluate(() => closeLabelModal());

  await page.evaluate(([id]) => deleteLabel(id, 'Dlg Renamed'), [child]);
  assert.equal(await page.textContent('#confirm-modal-message'), 'Delete label "Dlg Renamed"? Messages will not be deleted.');
  const deleted = answerOf(page, '/api/labels/delete');
  const again = page.waitForEvent('load');
  await page.click('#confirm-modal-ok');
  assert.equal((await deleted).status(), 200);
  await again;
  assert.equal(await page.$(edit), null);
  await api(page, `/api/labels/delete?id=${parent}`);
});

test('contacts page: edit keeps notes, chips toggle, label menu deletes', async (t) => {
  const { page, origin, watch } = await fx.page(t, { account: dialoger() });
  watch.expectFailure(/\/api\/contacts\/create( status 409|\))/);
  const made = [];
  for (const [name, mail] of [['Ann Acme', 'ann@acme.test'], ['Bo Beta', 'bo@beta.test'], ['Cy Corp', 'cy@corp.test']]) {
    made.push((await api(page, '/api/contacts/create', { contact_email: mail, contact_name: name, notes: `note of ${name}\nline two` })).body.id);
  }
  const team = (await api(page, '/api/contacts/labels/create', { name: 'Team' })).body.id;
  const other = (await api(page, '/api/contacts/labels/create', { name: 'Other', color: '#ef4444' })).body.id;
  for (const c of made.slice(0, 2)) await api(page, '/api/contacts/labels/add', { contact_id: c, label_id: team });
  await page.goto(origin + '/contacts');
  await page.waitForSelector('#contacts-table');
  await page.screenshot({ path: path.join(shots, 'contacts-page.png'), fullPage: true });

  // Edit: the notes come from the stored contact and go back unchanged.
  const row = (id) => `tr[data-contact-id="${id}"]`;
  const got = answerOf(page, '/api/contacts/get', 'GET');
  await page.click(`${row(made[1])} .contact-edit`);
  await got;
  assert.equal(await page.textContent('#contact-modal-title'), 'Edit Contact');
  await page.waitForFunction(() => document.getElementById('contact-notes').value !== '');
  await page.fill('#contact-name', 'Bo Renamed');
  const upd = page.waitForRequest((r) => r.url().endsWith('/api/contacts/update'));
  const redrawn = answerOf(page, '/contacts', 'GET');
  await page.click('#contact-save');
  assert.deepEqual(JSON.parse((await upd).postData()), {
    contact_name: 'Bo Renamed', contact_email: 'bo@beta.test', company: '', phone: '', notes: 'note of Bo Beta\nline two', id: made[1] });
  await redrawn;
  await page.waitForSelector(`${row(made[1])} >> text=Bo Renamed`);
  assert.equal(await page.textContent('#contact-modal-title'), 'New Contact');

  // A chip off and on again from the row's label menu.
  const chip = (c, l) => `${row(c)} .contact-label-chip[data-clabel-id="${l}"]`;
  for (const want of [false, true]) {
    await page.click(`${row(made[0])} .contact-label-toggle`);
    const sent = page.waitForRequest((r) => /\/api\/contacts\/labels\/(add|remove)$/.test(r.url()));
    const shown = answerOf(page, '/contacts', 'GET');
    await page.click(`#contact-label-dropdown-${made[0]} button[data-label-name="Team"]`);
    assert.ok((await sent).url().endsWith(want ? '/add' : '/remove'));
    await shown;
    await page.waitForSelector(chip(made[0], team), { state: want ? 'attached' : 'detached' });
  }
  assert.equal(await page.$(chip(made[0], other)), null);

  // The filtered view, then the label deleted from the sidebar's menu.
  await page.goto(origin + '/contacts?label=team');
  assert.equal(await page.$$eval('tr.contact-row', (rs) => rs.length), 2);
  await page.click('#contacts-label-nav [data-clabel-slug="team"]', { button: 'right' });
  const menu = '#contact-label-context-menu';
  assert.deepEqual(await page.$$eval(`${menu} button`, (bs) => bs.map((b) => b.textContent)), ['Delete label (2 contacts)']);
  await page.screenshot({ path: path.join(shots, 'contacts-label-menu.png') });
  await page.click(`${menu} button`);
  assert.equal(await page.textContent('#confirm-modal-message'), 'Delete label "Team"? It will be removed from 2 contacts.');
  const gone = answerOf(page, '/api/contacts/labels/delete');
  await page.click('#confirm-modal-ok');
  assert.equal((await gone).status(), 200);
  await page.waitForURL(origin + '/contacts');
  await page.waitForSelector('#contacts-total >> text=3 contacts');
  await page.waitForFunction(() => !document.querySelector('#contacts-label-nav [data-clabel-slug="team"]'));

  // A row chip's menu offers the removal too.
  await api(page, '/api/contacts/labels/add', { contact_id: made[2], label_id: other });
  await page.reload();
  await page.click(chip(made[2], other), { button: 'right' });
  assert.deepEqual(await page.$$eval(`${menu} button`, (bs) => bs.map((b) => b.textContent)),
    ['Remove from this contact', 'Delete label (1 contact)']);
  const removed = answerOf(page, '/api/contacts/labels/remove');
  await page.click(`${menu} >> text=Remove from this contact`);
  assert.equal((await removed).status(), 200);
  await page.waitForSelector(chip(made[2], other), { state: 'detached' });

  // A new contact label from the dialog, then a new contact.
  await page.evaluate(() => openContactLabelModal());
  await page.fill('#contact-label-name', 'Friends');
  await page.click('.zq-clabel-swatch[data-color="#22c55e"]');
  const made2 = page.waitForRequest((r) => r.url().endsWith('/api/contacts/labels/create'));
  await page.click('#contact-label-form button[type=submit]');
  assert.deepEqual(JSON.parse((await made2).postData()), { name: 'Friends', color: '#22c55e' });
  await page.waitForSelector('#contacts-label-nav [data-clabel-slug="friends"]');

  await page.click('#add-contact-btn');
  await page.fill('#contact-email', 'ann@acme.test');
  const dup = answerOf(page, '/api/contacts/create');
  await page.click('#contact-save');
  assert.equal((await dup).status(), 409);
  await page.waitForSelector('#toast-container >> text=Contact already exists');
});

test('compose addresses, with and without the desktop bridge', async (t) => {
  const { page, origin } = await fx.page(t, { account: dialoger() });
  await page.route('**/compose?**', (route) => route.fulfill({ status: 200, contentType: 'text/html', body: '<p>compose</p>' }));
  const went = page.waitForURL(/\/compose\?/);
  await page.evaluate(() => openCompose(7, undefined, true));
  await went;
  assert.equal(new URL(page.url()).search, '?reply=7&replyall=1');

  await page.goto(origin + '/contacts');
  const opened = await page.evaluate(() => {
    const seen = [];
    window.zqDesktopOpenCompose = (u) => seen.push(u);
    openCompose(7, undefined, true);
    replyToMessage(9);
    openCompose(undefined, 12);
    openCompose();
    return seen;
  });
  assert.deepEqual(opened, ['/compose?reply=7&replyall=1', '/compose?reply=9', '/compose?forward=12', '/compose']);
  assert.equal(new URL(page.url()).pathname, '/contacts');
});

test('switching to a delegated mailbox, sign-out and the dark toggle', async (t) => {
  const me = dialoger();
  const { page, context, origin, watch } = await fx.page(t, { account: me });
  const boss = users()[1];
  const asBoss = await fx.page(t, { who: 1 });
  const granted = await api(asBoss.page, '/api/delegates', { delegate_email: me.email, permissions: ['read'] });
  assert.equal(granted.status, 201, JSON.stringify(granted));

  const popup = context.waitForEvent('page');
  await page.evaluate((e) => switchToDelegatedMailbox(e), boss.email);
  const other = await popup;
  await other.waitForLoadState('domcontentloaded');
  assert.equal(new URL(other.url()).pathname, `/mailbox/${encodeURIComponent(boss.email)}/inbox`);
  await other.close();

  watch.expectFailure(/\/api\/delegates\/switch/);
  const alerted = page.waitForEvent('dialog');
  page.evaluate(() => switchToDelegatedMailbox('nobody@example.test'));
  const dialog = await alerted;
  assert.equal(dialog.message(), 'Failed to switch to delegated mailbox');
  await dialog.dismiss();

  // Dark mode, from dark: class off, "false" stored, both hooks told.
  await page.evaluate(() => {
    document.documentElement.classList.add('dark');
    window.__calls = [];
    window.__zqEmailContrastUpdate = () => window.__calls.push('contrast');
    window.__zqZudirazavThemeSync = (m) => window.__calls.push('sheets:' + m);
  });
  const stored = answerOf(page, '/api/settings');
  await page.click('#dark-mode-btn');
  assert.equal((await stored).status(), 200);
  assert.deepEqual(await page.evaluate(() => [document.documentElement.classList.contains('dark'),
    localStorage.getItem('mailquill-dark-mode'), window.__calls]), [false, 'false', ['contrast', 'sheets:light']]);
  const settings = await page.evaluate(async () => (await fetch('/api/settings')).json());
  assert.equal(settings.dark_mode, false);

  // Sign-out lands on the sign-in page; the old session is dead.
  const cookie = (await context.cookies()).find((c) => c.name === 'authToken');
  assert.ok(cookie);
  await page.click('#user-menu-btn');
  await Promise.all([page.waitForURL(origin + '/login'), page.click('[data-menu="signout"]')]);
  const old = await fetch(origin + '/api/settings', { headers: { Cookie: `authToken=${cookie.value}`, 'Sec-Fetch-Site': 'same-origin' } });
  assert.equal(old.status, 401);
});
