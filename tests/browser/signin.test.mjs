// Signing in through the real sign-in page against the real server and
// Dovecot: a refused password, the first account, where the page goes next
// (and where it must not), and the body mirror of the page's fetch calls.
import assert from 'node:assert/strict';
import { after, before } from 'node:test';
import { fixture, test, users } from './harness.mjs';

const fx = fixture();
before(fx.setUp);
after(fx.tearDown);

const inbox = (email) => `/mailbox/${encodeURIComponent(email)}/inbox`;
// A sign-in waits for the mail server, which delays logins from an address
// after failed ones by up to 15 s.
const SIGN_IN_WAIT = 60000;

// Fills the real form and submits it with the page's own button.
async function submit(page, email, password) {
  await page.waitForSelector('#login-form');
  await page.fill('#email', email);
  await page.fill('#password', password);
  await page.click('#login-submit');
}

// Waits until the page shows `path` (path and query) of this server.
async function landsOn(page, path) {
  const origin = new URL(fx.server.origin);
  await page.waitForURL((u) => u.host === origin.host && u.pathname + u.search === path, { timeout: SIGN_IN_WAIT });
  await page.waitForLoadState('load');
}

// Runs first, on the fresh database: the first account is created here.
test('signs in through the login page', async (t) => {
  const [me, other] = users();
  const { page, context, watch, origin } = await fx.page(t, { signedIn: false });
  watch.expectFailure(/request failed: POST \S+\/api\/auth\/login status 401/);
  watch.expectFailure(/console error: Failed to load resource: .*status of 401.*\/api\/auth\/login\)/);

  await t.test('a refused password shows the server\'s message and stays on the page', async () => {
    await page.goto(origin + '/login');
    await submit(page, other.email, 'not-the-password');
    await page.waitForFunction(
      () => document.getElementById('login-error').textContent === 'Invalid credentials', null, { timeout: SIGN_IN_WAIT });
    assert.ok(await page.isVisible('#login-error'));
    assert.equal(new URL(page.url()).pathname, '/login');
  });

  await t.test('the right one lands in the inbox with a session the page cannot read', async () => {
    await submit(page, me.email, me.password);
    await landsOn(page, inbox(me.email));
    assert.equal(await page.getAttribute('body', 'data-view'), 'messages');
    assert.equal(await page.evaluate(() => document.cookie.indexOf('authToken')), -1);
    const cookie = (await context.cookies()).find((c) => c.name === 'authToken');
    assert.ok(cookie && cookie.httpOnly, 'an HttpOnly session cookie');
    // The first account is the administrator. So the refused sign-in before
    // it created no account: another mailbox would have been the first.
    const check = await page.evaluate(() => fetch('/api/auth/check').then((r) => r.json()));
    assert.deepEqual(check, { authenticated: true, email: me.email, isAdmin: true });
  });

  await t.test('"next" is followed when it is a local path', async () => {
    await page.goto(origin + '/login?next=%2Fsettings%2Fnotes%3Fa%3D1');
    await submit(page, me.email, me.password);
    await landsOn(page, '/settings/notes?a=1');
  });

  await t.test('"next" leading off the site is ignored', async () => {
    const evil = [
      '%2F%2Fevil.example%2F', '%2F%5Cevil.example%2F', 'https%3A%2F%2Fevil.example%2F',
      '%2F%09%2Fevil.example%2F', '%2F%0A%2Fevil.example%2F', '%2F%0D%2Fevil.example%2F',
      '%2F%00%2Fevil.example%2F', '%2F%09%5Cevil.example', '%2Fa%5Cb', '%2F%2509%2Fevil.example',
    ];
    for (const next of evil) {
      await page.goto(`${origin}/login?next=${next}`);
      await submit(page, me.email, me.password);
      await landsOn(page, inbox(me.email)).catch((e) => { throw new Error(`${next}: at ${page.url()}: ${e.message}`); });
    }
  });

  await t.test('a page opened without a session comes back after sign-in', async () => {
    // Off the inbox first, so that none of its requests meets the missing session.
    await page.goto(origin + '/login');
    await context.clearCookies();
    await page.goto(origin + '/settings/contacts?x=2');
    assert.equal(new URL(page.url()).pathname, '/login');
    assert.equal(new URL(page.url()).search, '?next=%2Fsettings%2Fcontacts%3Fx%3D2');
    await submit(page, me.email, me.password);
    await landsOn(page, '/settings/contacts?x=2');
  });
});

test('pages mirror short string bodies of their fetch calls into a header', async (t) => {
  const { page, origin } = await fx.page(t);
  await page.goto(origin + '/login');
  assert.equal(await page.evaluate(() => window.__zqBodyMirrorInstalled), true);

  const sent = {};
  page.on('request', (r) => {
    const u = new URL(r.url());
    if (r.method() === 'POST' && u.pathname === '/api/auth/check') sent[u.searchParams.get('case')] = r;
  });
  const answers = await page.evaluate(() => {
    const post = (name, body, headers) =>
      fetch('/api/auth/check?case=' + name, { method: 'POST', body, headers })
        .then((r) => r.json().then((j) => `${r.status} ${j.authenticated}`));
    return Promise.all([
      post('text', 'x=1&y=\u00e4 z'),
      post('long', 'b'.repeat(8193)),
      post('own', 'mine', { 'X-ZQ-Body-Mirror': 'kept' }),
      post('blob', new Blob(['blob'])),
    ]);
  });
  // The server takes each with the session.
  assert.deepEqual(answers, Array(4).fill('200 true'));
  const mirror = async (name) => (await sent[name].allHeaders())['x-zq-body-mirror'];
  assert.equal(await mirror('text'), 'x%3D1%26y%3D%C3%A4%20z');
  assert.equal(await mirror('long'), undefined);
  assert.equal(await mirror('own'), 'kept');
  assert.equal(await mirror('blob'), undefined);
});
