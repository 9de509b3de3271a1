// The settings pages in Chromium against the real server: each renders in
// the shell with its title, its sections and (for another app) the back
// link; only the mail settings show the mail sidebar. Screenshots go to the
// build's test output.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { after, before } from 'node:test';
import { fixture, test } from './harness.mjs';

const fx = fixture();
before(fx.setUp);
after(fx.tearDown);

const shots = process.env.MQ_SCREENSHOT_DIR || path.join(process.cwd(), '..', '..', 'build', 'screenshots');

const pages = [
  { url: '/settings', shot: 'settings-mail.png', back: null, sidebar: true,
    headings: ['General', 'Email Signature', 'API Keys', 'Mailto Links', 'Keyboard Shortcuts'] },
  { url: '/settings/chat', shot: 'settings-chat.png', back: { text: '← Back to Chat', href: '/chat' }, sidebar: false,
    headings: ['Notifications', 'Attachments'] },
  { url: '/settings/filters', shot: 'settings-filters.png', back: null, sidebar: true,
    headings: ['General', 'Email Signature', 'API Keys', 'Mailto Links', 'Keyboard Shortcuts'] },
];

test('settings pages render in the shell', async (t) => {
  mkdirSync(shots, { recursive: true });
  const { page, origin } = await fx.page(t);
  for (const p of pages) {
    await t.test(p.url, async () => {
      const res = await page.goto(origin + p.url);
      assert.equal(res.status(), 200);
      // Inside the shell: its top bar and the page's own content.
      assert.ok(await page.isVisible('#search-input'));
      assert.equal((await page.textContent('#settings-title')).trim(), 'Settings');
      const headings = (await page.$$eval('#settings-page h2', (hs) => hs.map((h) => h.textContent.trim())));
      assert.deepEqual(headings, p.headings);
      if (p.back) {
        assert.equal((await page.textContent('#settings-back')).trim(), p.back.text);
        assert.equal(await page.getAttribute('#settings-back', 'href'), p.back.href);
      } else {
        assert.equal(await page.$('#settings-back'), null);
      }
      assert.equal(await page.isVisible('#sidebar'), p.sidebar);
      assert.equal(await page.isVisible('#label-tree-nav'), p.sidebar);
      await page.screenshot({ path: path.join(shots, p.shot) });
    });
  }
  // The back link leads to its app.
  await page.goto(origin + '/settings/chat');
  await Promise.all([page.waitForURL(/\/chat$/), page.click('#settings-back')]);
});
