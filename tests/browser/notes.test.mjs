// The notes page in Chromium against the real server: what the page
// globals carry, and that a stored title holding markup stays data inside
// its script element.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { after, before } from 'node:test';
import { fixture, test, users } from './harness.mjs';

const fx = fixture();
before(fx.setUp);
after(fx.tearDown);

test('a title that closes the script element runs nothing', async (t) => {
  const { page, origin, watch } = await fx.page(t);
  // The page renders the stored body: the image stays, without its
  // handler, and its relative address answers 404.
  watch.expectFailure(/\/x( status 404|\))/);
  const me = users()[0].email;
  const dialogs = [];
  page.on('dialog', async (d) => { dialogs.push(d.message()); await d.dismiss(); });
  // Written past the sanitiser, as older or foreign data could hold it.
  const evil = '</script><img src=x onerror=alert(1)>';
  const db = path.join(fx.server.dir, 'mailquill.db');
  const q = (s) => `'${s.replaceAll("'", "''")}'`;
  execFileSync('sqlite3', ['-cmd', '.timeout 20000', db,
    `INSERT INTO notes (email, title, body, kind) VALUES (${q(me)}, ${q(evil)}, ${q(evil)}, 'note');`]);

  const res = await page.goto(origin + '/notes');
  assert.equal(res.status(), 200);
  const notes = await page.evaluate(() => window.__zqNotes);
  assert.equal(notes.length, 1);
  assert.equal(notes[0].title, evil);
  assert.equal(notes[0].body, evil);
  assert.deepEqual(await page.evaluate(() => window.__zqNoteFolders), null);
  assert.equal(await page.locator('img[onerror]').count(), 0);
  assert.equal(await page.isVisible('text=All Notes'), true);
  await page.waitForLoadState('load');
  assert.deepEqual(dialogs, []);
});
