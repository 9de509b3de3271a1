// The outbox page in Chromium against the real server, with the SMTP
// recorder as the outgoing server: a waiting and a failed card (the failure
// made by the server's own scheduled-send worker, whose first round comes
// 10 s after start), the count, the badges, the error with its tooltip, the
// reschedule dialog's presets under a fixed browser clock, the past-time
// alert, the delete confirmation and the reload of the outbox, and the empty
// outbox. A screenshot of the two cards goes to the build's test output.
//
// The shell's outbox count next to its sidebar entry comes with the shell's
// polls, which are not built yet; it is not checked here.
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

const shots = process.env.MQ_SCREENSHOT_DIR || path.join(process.cwd(), '..', '..', 'build', 'screenshots');
const fx = fixture({
  env: { SMTP_HOST: '127.0.0.1', SMTP_PORT: need('MQ_TEST_SMTP_PORT'), SMTP_TLS: 'false' },
});
before(fx.setUp);
after(fx.tearDown);

const api = (page, url, body) => page.evaluate(async ([u, b]) => {
  const r = await fetch(u, b === undefined ? {} : {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(b),
  });
  return { status: r.status, json: await r.json() };
}, [url, body]);

test('scheduled mail in the outbox', async (t) => {
  mkdirSync(shots, { recursive: true });
  const me = users()[0].email;
  const { page, origin } = await fx.page(t);
  const outbox = `${origin}/mailbox/${me}/outbox`;

  // One row waiting for 2035, one that the worker sends in a few seconds to
  // a recipient the recorder refuses.
  const waiting = await api(page, '/api/compose/schedule', {
    to: 'ann@rcpt.test, bob@rcpt.test', subject: 'Quarterly numbers', body: 'First line\nSecond line\nThird line',
    schedule_at: '2035-06-07T08:09:00Z',
  });
  assert.equal(waiting.status, 200, JSON.stringify(waiting.json));
  const soon = new Date(Date.now() + 3000).toISOString();
  const doomed = await api(page, '/api/compose/schedule', {
    to: 'refused@rcpt.test', subject: 'Doomed note', body: 'Nobody gets this', schedule_at: soon,
  });
  assert.equal(doomed.status, 200, JSON.stringify(doomed.json));
  let rows;
  for (const end = Date.now() + 60000; ;) {
    rows = (await api(page, '/api/compose/scheduled')).json;
    if (rows.some((r) => r.id === doomed.json.id && r.status === 'failed')) break;
    assert.ok(Date.now() < end, 'the worker did not fail the row: ' + JSON.stringify(rows));
    await page.waitForTimeout(250);
  }
  const error = rows.find((r) => r.id === doomed.json.id).error;
  assert.match(error, /^smtp RCPT TO refused@rcpt\.test failed: 550/);

  await page.goto(outbox);
  assert.equal((await page.textContent('#outbox-count-label')).trim(), '2 scheduled');
  const failedCard = `#outbox-list [data-scheduled-id="${doomed.json.id}"]`;
  const waitingCard = `#outbox-list [data-scheduled-id="${waiting.json.id}"]`;
  const cards = await page.$$eval('#outbox-list [data-scheduled-id]', (cs) => cs.map((c) => c.dataset.scheduledId));
  assert.deepEqual(cards, [String(doomed.json.id), String(waiting.json.id)]);
  assert.equal((await page.textContent(`${failedCard} .outbox-badge`)).trim(), 'Failed');
  assert.equal((await page.textContent(`${waitingCard} .outbox-badge`)).trim(), 'Scheduled');
  assert.equal(await page.getAttribute(`${failedCard} .outbox-error`, 'title'), error);
  assert.ok((await page.textContent(`${failedCard} .outbox-error`)).includes(error));
  assert.equal(await page.$(`${failedCard} .outbox-delete`), null);
  assert.equal((await page.textContent(`${waitingCard} .outbox-to`)).trim(), 'ann@rcpt.test, bob@rcpt.test');
  assert.equal((await page.textContent(`#send-time-${waiting.json.id}`)).trim(), 'Jun 7, 2035 8:09 AM');
  await page.screenshot({ path: path.join(shots, 'outbox.png'), fullPage: true });

  // The presets under a browser clock at 14:35 local time.
  await page.clock.setFixedTime(new Date(2030, 0, 2, 14, 35, 0));
  await page.click(`${waitingCard} .outbox-reschedule`);
  assert.equal(await page.isVisible('#reschedule-modal'), true);
  assert.equal(await page.inputValue('#reschedule-datetime'), '2030-01-02T15:00');
  await page.click('#reschedule-modal >> text=+3 hours');
  assert.equal(await page.inputValue('#reschedule-datetime'), '2030-01-02T17:00');
  await page.click('#reschedule-modal >> text=+1 hour');
  assert.equal(await page.inputValue('#reschedule-datetime'), '2030-01-02T15:00');
  await page.click('#reschedule-modal >> text=Tomorrow');
  assert.equal(await page.inputValue('#reschedule-datetime'), '2030-01-03T14:00');

  // A time in the past is refused in the page.
  await page.fill('#reschedule-datetime', '2030-01-02T14:00');
  const alerted = new Promise((resolve) => page.once('dialog', async (d) => { resolve(d.message()); await d.dismiss(); }));
  await page.click('#reschedule-modal >> text=Save');
  assert.equal(await alerted, 'Please pick a future date and time.');
  assert.equal(await page.isVisible('#reschedule-modal'), true);

  // Saving posts the time in UTC and reloads the outbox at its own address.
  await page.fill('#reschedule-datetime', '2030-01-03T14:00');
  const posted = page.waitForRequest((r) => r.url().endsWith('/api/compose/scheduled/reschedule'));
  const reloaded = page.waitForResponse((r) => r.url() === outbox && r.request().headers()['hx-request'] === 'true');
  await page.click('#reschedule-modal >> text=Save');
  assert.deepEqual(JSON.parse((await posted).postData()),
    { id: waiting.json.id, schedule_at: new Date(2030, 0, 3, 14, 0).toISOString() });
  await reloaded;
  await page.waitForFunction((id) => {
    const el = document.getElementById('send-time-' + id);
    return el && el.textContent.includes('2030');
  }, waiting.json.id);
  assert.equal(await page.isVisible('#reschedule-modal'), false);
  assert.equal(new URL(page.url()).pathname, `/mailbox/${me}/outbox`);

  // Deleting asks first, then the outbox is shown again without the card.
  await page.click(`${waitingCard} .outbox-delete`);
  await page.waitForSelector('#confirm-modal-message >> text=Delete this scheduled email? This cannot be undone.');
  const again = page.waitForResponse((r) => r.url() === outbox && r.request().headers()['hx-request'] === 'true');
  await page.click('#confirm-modal-ok');
  await again;
  await page.waitForSelector(waitingCard, { state: 'detached' });
  assert.equal((await page.textContent('#outbox-count-label')).trim(), '1 scheduled');

  // The failed row can only be given a new time; then nothing is left to
  // fail, and a cancelled row leaves an empty outbox.
  const list = (await api(page, '/api/compose/scheduled')).json;
  assert.deepEqual(list.map((r) => r.id), [doomed.json.id]);
  const moved = await api(page, '/api/compose/scheduled/reschedule', { id: doomed.json.id, schedule_at: '2036-01-01T00:00:00Z' });
  assert.equal(moved.status, 200);
  const cancelled = await page.evaluate(async (id) => (await fetch('/api/compose/scheduled/cancel?id=' + id, { method: 'POST' })).status, doomed.json.id);
  assert.equal(cancelled, 200);
  await page.goto(outbox);
  await page.waitForSelector('#outbox-list >> text=Outbox is empty');
  assert.equal((await page.textContent('#outbox-count-label')).trim(), '0 scheduled');
});
