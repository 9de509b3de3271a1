// The spreadsheet component's smoke-test page in Chromium against the real
// server: the status bar shows what the framed start page reports, and the
// start-up watchdog when it reports nothing.
import assert from 'node:assert/strict';
import { mkdirSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before } from 'node:test';
import { fixture, test } from './harness.mjs';

const fx = fixture();
before(fx.setUp);
after(fx.tearDown);

const status = (page) => page.textContent('#zr-test-status');

test('the bundle reports ready to the page', async (t) => {
  const { page, origin } = await fx.page(t);
  const res = await page.goto(origin + '/zudirazav-test');
  assert.equal(res.status(), 200);
  assert.equal(await page.title(), 'ZudiRazav embed smoke test');
  const src = await page.getAttribute('#zr-test-frame', 'src');
  assert.match(src, /^\/zudirazav\/index\.html\?host=parent&author=[^&]+%40/);
  await page.waitForFunction(() => document.getElementById('zr-test-status').textContent.startsWith('zudirazav:ready'));
  assert.match(await status(page), /^zudirazav:ready — version \d+\.\d+\.\d+$/);
  assert.equal(await page.textContent('#zr-test-dirty'), '');
});

test('a bundle that stays silent times out after 30 seconds of the page clock', async (t) => {
  // The working folder's bundle wins over the compiled one.
  const bundle = path.join(fx.server.dir, 'web', 'static', 'vendor', 'zudirazav');
  mkdirSync(bundle, { recursive: true });
  writeFileSync(path.join(bundle, 'index.html'), '<!doctype html><title>silent</title><p>silent</p>');
  t.after(() => rmSync(path.join(fx.server.dir, 'web'), { recursive: true, force: true }));

  const { page, origin } = await fx.page(t);
  await page.clock.install();
  // Paused, the page clock moves only by runFor, whatever the machine's load.
  await page.clock.pauseAt(Date.now() + 2000);
  await page.goto(origin + '/zudirazav-test');
  await page.frameLocator('#zr-test-frame').locator('text=silent').waitFor();
  assert.equal(await status(page), 'waiting for zudirazav:ready');
  await page.clock.runFor(29000);
  assert.equal(await status(page), 'waiting for zudirazav:ready');
  await page.clock.runFor(1500);
  assert.equal(await status(page), 'timed out waiting for zudirazav:ready');
});

test('a bundle that reports ready and unsaved changes shows both', async (t) => {
  const bundle = path.join(fx.server.dir, 'web', 'static', 'vendor', 'zudirazav');
  mkdirSync(bundle, { recursive: true });
  writeFileSync(path.join(bundle, 'index.html'), '<!doctype html><title>ready</title><script src="ready.js"></script>');
  writeFileSync(path.join(bundle, 'ready.js'),
    "parent.postMessage({ type: 'zudirazav:ready', version: '9.9.9' }, location.origin);\n" +
    "parent.postMessage({ type: 'zudirazav:dirty', dirty: true }, location.origin);\n");
  t.after(() => rmSync(path.join(fx.server.dir, 'web'), { recursive: true, force: true }));

  const { page, origin } = await fx.page(t);
  await page.goto(origin + '/zudirazav-test');
  await page.waitForFunction(() => document.getElementById('zr-test-dirty').textContent !== '');
  assert.equal(await status(page), 'zudirazav:ready — version 9.9.9');
  assert.equal(await page.textContent('#zr-test-dirty'), 'unsaved changes');
});
