// The desktop mail-server settings on the sign-in page, in Chromium against
// the real server given a fresh data folder: the setup form in place of the
// sign-in card, a refused save, the saved file, and a sign-in against the
// test Dovecot at the saved servers (the server starts with an IMAP port
// where nothing listens, so only the saved settings can work).
import assert from 'node:assert/strict';
import { existsSync, readFileSync, statSync } from 'node:fs';
import path from 'node:path';
import { after, before } from 'node:test';
import { fixture, test, users } from './harness.mjs';

const fx = fixture({ desktop: true, env: { IMAP_PORT: '9' } });
before(fx.setUp);
after(fx.tearDown);
const SHOTS = process.env.MQ_SCREENSHOT_DIR || '';

async function shot(page, name) {
  if (SHOTS) await page.screenshot({ path: path.join(SHOTS, name + '.png'), fullPage: true });
}

test('a fresh desktop install asks for its mail servers before sign-in', async (t) => {
  const { page, watch, origin } = await fx.page(t, { signedIn: false });
  const file = path.join(fx.server.dataDir, 'mailserver.json');

  await t.test('the setup form replaces the sign-in card, with its presets', async () => {
    await page.goto(origin + '/login');
    await page.waitForSelector('#mail-setup-form', { state: 'visible' });
    assert.equal(await page.isVisible('#login-form'), false);
    assert.equal(await page.inputValue('#setup-imap-port'), '993');
    assert.equal(await page.inputValue('#setup-smtp-port'), '587');
    assert.equal(await page.isChecked('#setup-imap-tls'), true);
    assert.equal(await page.isChecked('#setup-smtp-tls'), true);
    await shot(page, 'mailsetup-form');
  });

  await t.test('a refused save shows the server\'s error and writes nothing', async () => {
    watch.expectFailure(/request failed: POST \S+\/api\/desktop\/mail-config status 400/);
    watch.expectFailure(/console error: Failed to load resource: .*status of 400.*\/api\/desktop\/mail-config\)/);
    await page.fill('#setup-imap-host', '   ');
    await page.fill('#setup-smtp-host', process.env.MQ_TEST_SMTP_HOST);
    await page.click('#mail-setup-submit');
    await page.waitForFunction(() => document.getElementById('mail-setup-error').textContent !== '');
    assert.equal(await page.textContent('#mail-setup-error'), 'IMAP and SMTP host/port are required');
    assert.equal(await page.isVisible('#login-form'), false);
    assert.equal(existsSync(file), false);
  });

  await t.test('saving writes the file and brings the sign-in card back', async () => {
    const host = process.env.MQ_TEST_IMAP_HOST;
    const imapPort = Number(process.env.MQ_TEST_IMAP_PORT);
    const smtpPort = Number(process.env.MQ_TEST_SMTP_PORT);
    await page.fill('#setup-imap-host', `  ${host} `);
    await page.fill('#setup-imap-port', String(imapPort));
    await page.uncheck('#setup-imap-tls');
    await page.fill('#setup-smtp-host', ` ${process.env.MQ_TEST_SMTP_HOST}`);
    await page.fill('#setup-smtp-port', String(smtpPort));
    await page.click('#mail-setup-submit');
    await page.waitForSelector('#login-form', { state: 'visible' });
    assert.equal(await page.isVisible('#mail-setup-form'), false);
    const want = {
      imapHost: host, imapPort, imapTls: false,
      smtpHost: process.env.MQ_TEST_SMTP_HOST, smtpPort, smtpTls: true,
    };
    assert.equal(readFileSync(file, 'utf8'), JSON.stringify(want, null, 2));
    assert.equal(statSync(file).mode & 0o777, 0o600);
    await shot(page, 'mailsetup-saved');
  });

  await t.test('sign-in reaches the test Dovecot at the saved port', async () => {
    const me = users()[0];
    await page.fill('#email', me.email);
    await page.fill('#password', me.password);
    await Promise.all([
      page.waitForURL(/\/mailbox\//, { timeout: 60000 }),
      page.click('#login-submit'),
    ]);
    await page.waitForLoadState('load');
    await fx.server.syncsSettled(me.email);
  });

  await t.test('once set, the sign-in page shows the sign-in card', async () => {
    await page.context().clearCookies();
    const asked = page.waitForResponse((r) => r.url().endsWith('/api/desktop/mail-config'));
    await page.goto(origin + '/login');
    assert.equal((await (await asked).json()).configured, true);
    await page.waitForSelector('#login-form', { state: 'visible' });
    assert.equal(await page.isVisible('#mail-setup-form'), false);
  });
});
