// The message contrast fixer in Chromium on small fixture pages (no server):
// the replacement colours, what is left alone (the message's own opaque
// backgrounds, readable and transparent text), the text-fill colour, exact
// restoring across theme switches, and one pass per animation frame for
// blocks added later.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe } from 'node:test';
import { launchBrowser, test, watchPage } from './harness.mjs';

const script = path.join(process.cwd(), '..', '..', 'web', 'static', 'js', 'email-contrast.js');

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { if (browser) await browser.close(); });

// A page with `body` inside one message block, in the given theme, with the
// fixer loaded after it as the shell does (unless `load` is false).
// Resolves to { page, debug }.
async function fixturePage(t, { dark, body, head = '', load = true }) {
  const context = await browser.newContext();
  const page = await context.newPage();
  const watch = watchPage(page);
  const debug = [];
  page.on('console', (m) => { if (m.type() === 'debug') debug.push(m.text()); });
  t.after(async () => {
    watch.state.closing = true;
    await context.close();
    if (watch.problems.length) throw new Error('page problems:\n' + watch.problems.join('\n'));
  });
  await page.setContent(`<!DOCTYPE html><html class="${dark ? 'dark' : ''}"><head>${head}</head>
<body style="background: ${dark ? 'rgb(17, 24, 39); color: rgb(243, 244, 246)' : '#fff; color: rgb(17, 24, 39)'}"><div id="app"><div class="email-body">${body}</div></div></body></html>`);
  if (load) await page.addScriptTag({ path: script });
  return { page, debug };
}

const inline = (page, sel, prop = 'color') => page.$eval(sel, (el, p) =>
  [el.style.getPropertyValue(p), el.style.getPropertyPriority(p)], prop);
const computed = (page, sel) => page.$eval(sel, (el) => getComputedStyle(el).color);
const saved = (page, sel) => page.$eval(sel, (el) => el.getAttribute('data-zq-contrast-orig'));

function lum([r, g, b]) {
  const ch = (c) => { const s = c / 255; return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4; };
  return 0.2126 * ch(r) + 0.7152 * ch(g) + 0.0722 * ch(b);
}
const ratio = (a, b) => { const [h, l] = [lum(a), lum(b)].sort((x, y) => y - x); return (h + 0.05) / (l + 0.05); };
const rgb = (s) => s.match(/\d+/g).slice(0, 3).map(Number);

describe('dark theme', () => {
  test('low-contrast text gets the nearest readable colour of its hue; the rest stays', async (t) => {
    const { page, debug } = await fixturePage(t, {
      dark: true,
      body: `<p id="grey" style="color: rgb(51, 51, 51)">grey text <b id="inherits">bold</b></p>
<p id="red" style="color: #8b0000">dark red</p>
<table><tr><td style="background: #ffffff"><span id="cell" style="color: #666666">grey on its own white cell</span></td></tr></table>
<p id="light" style="color: #eeeeee">already readable</p>
<p id="hidden" style="color: rgba(0, 0, 0, 0)">preheader</p>
<div style="background: rgba(255, 255, 255, 0.05)"><span id="veil" style="color: #222">on a faint veil</span></div>
<script>document.title = 'x';</script>`,
    });
    const cases = [
      // [selector, computed colour after the pass, changed]
      ['#grey', 'rgb(131, 131, 131)', true],
      ['#red', 'rgb(255, 35, 35)', true],
      ['#cell', 'rgb(102, 102, 102)', false],
      ['#light', 'rgb(238, 238, 238)', false],
      ['#hidden', 'rgba(0, 0, 0, 0)', false],
    ];
    for (const [sel, want, changed] of cases) {
      assert.equal(await computed(page, sel), want, sel);
      assert.equal((await saved(page, sel)) !== null, changed, `${sel} saved values`);
    }
    assert.deepEqual(await inline(page, '#grey'), ['rgb(131, 131, 131)', 'important']);
    // The child that only inherits the new colour is covered by its parent.
    assert.equal(await computed(page, '#inherits'), 'rgb(131, 131, 131)');
    assert.equal(await saved(page, '#inherits'), null);
    // A translucent background of the message still counts as the page.
    const veil = rgb(await computed(page, '#veil'));
    assert.ok(ratio(veil, [17, 24, 39]) >= 4.5, `veil ${veil}`);
    assert.equal(await page.getAttribute('.email-body', 'data-zq-contrast-applied'), '1');
    assert.deepEqual(debug, ['[email-contrast] adjusted 3 low-contrast element(s) for dark mode']);
  });

  test('a style sheet that sets the text-fill colour gets the replacement there too', async (t) => {
    const { page } = await fixturePage(t, {
      dark: true,
      head: '<style>.fill { -webkit-text-fill-color: #202020; } @media screen { .other { color: inherit; } }</style>',
      body: '<p id="fill" class="fill" style="color: #202020">filled text</p>',
    });
    const [value, prio] = await inline(page, '#fill', '-webkit-text-fill-color');
    assert.equal(prio, 'important');
    assert.equal(value, (await inline(page, '#fill'))[0]);
    assert.ok(ratio(rgb(await page.$eval('#fill', (el) => getComputedStyle(el).webkitTextFillColor)), [17, 24, 39]) >= 4.5);
    assert.deepEqual(JSON.parse(await saved(page, '#fill')), { c: 'rgb(32, 32, 32)', cp: '', t: '', tp: '' });
  });
});

describe('light theme', () => {
  test('white text without a background is darkened; mid-grey stays', async (t) => {
    const { page, debug } = await fixturePage(t, {
      dark: false,
      body: `<p id="white" style="color: #ffffff">white text</p>
<p id="mid" style="color: rgb(128, 128, 128)">mid grey</p>
<div style="background: #000"><span id="onblack" style="color: #fff">white on the message's black</span></div>`,
    });
    const white = rgb(await computed(page, '#white'));
    assert.ok(ratio(white, [255, 255, 255]) >= 2.0 && ratio(white, [255, 255, 255]) < 3, `white became ${white}`);
    assert.equal(white[0], white[1]);
    assert.equal(await computed(page, '#mid'), 'rgb(128, 128, 128)');
    assert.equal(await computed(page, '#onblack'), 'rgb(255, 255, 255)');
    assert.deepEqual(debug, ['[email-contrast] adjusted 1 low-contrast element(s) for light mode']);
  });
});

test('theme switches restore the message\'s own inline colours exactly', async (t) => {
  const { page } = await fixturePage(t, {
    dark: true,
    head: '<style>.sheet { color: #303030; }</style>',
    body: `<p id="imp" style="color: rgb(51, 51, 51) !important">important</p>
<p id="plain" style="color: #333">plain</p>
<p id="sheet" class="sheet">from a sheet</p>`,
  });
  const first = {};
  for (const sel of ['#imp', '#plain', '#sheet']) first[sel] = await inline(page, sel);
  assert.deepEqual(first['#imp'], ['rgb(131, 131, 131)', 'important']);

  const toggle = () => page.evaluate(() => {
    document.documentElement.classList.toggle('dark');
    window.__zqEmailContrastUpdate();
  });
  await toggle();
  assert.deepEqual(await inline(page, '#imp'), ['rgb(51, 51, 51)', 'important']);
  assert.deepEqual(await inline(page, '#plain'), ['rgb(51, 51, 51)', '']);
  assert.deepEqual(await inline(page, '#sheet'), ['', '']);
  for (const sel of ['#imp', '#plain', '#sheet']) assert.equal(await saved(page, sel), null, sel);

  await toggle();
  for (const sel of ['#imp', '#plain', '#sheet']) assert.deepEqual(await inline(page, sel), first[sel], sel);
});

test('blocks added later are processed in one pass on the next frame, once', async (t) => {
  const { page, debug } = await fixturePage(t, { dark: true, body: '<p style="color: #111">first</p>' });
  assert.equal(debug.length, 1);
  const frames = await page.evaluate(() => new Promise((resolve) => {
    const app = document.getElementById('app');
    const ownFrame = window.requestAnimationFrame.bind(window);
    let asked = 0;
    window.requestAnimationFrame = (cb) => { asked += 1; return ownFrame(cb); };
    for (let i = 0; i < 3; i++) {
      const b = document.createElement('div');
      b.className = 'email-body';
      b.innerHTML = `<p class="late" style="color: #222">late ${i}</p>`;
      app.appendChild(b);
      app.appendChild(document.createElement('span'));
    }
    // The observer's records arrive as a microtask; then two frames pass.
    queueMicrotask(() => {
      const n = asked;
      window.requestAnimationFrame = ownFrame;
      ownFrame(() => ownFrame(() => resolve(n)));
    });
  }));
  assert.equal(frames, 1);
  assert.equal(debug.length, 4);
  const late = await page.$$eval('.late', (els) => els.map((e) => getComputedStyle(e).color));
  assert.deepEqual(late, Array(3).fill(late[0]));
  assert.ok(ratio(rgb(late[0]), [17, 24, 39]) >= 4.5);
  // Mutations that bring no new block cause no new evaluation.
  await page.evaluate(() => new Promise((resolve) => {
    document.getElementById('app').appendChild(document.createElement('div'));
    requestAnimationFrame(() => requestAnimationFrame(resolve));
  }));
  assert.equal(debug.length, 4);
});

// The pass decides in rounds (an element waits while its parent changes),
// writes each round at once and passes over everything inside the message's
// own opaque backgrounds. The plain form decides and writes element by
// element in document order, each one looked at; both must leave the same
// styles.
test('deciding in rounds gives what element-by-element writing gives', async (t) => {
  const src = readFileSync(script, 'utf8');
  const swaps = [
    ['if (held.has(el.parentElement)) {', 'if (false) {'],
    ['if (ctx.ownBackground.has(el.parentElement)) {', 'if (false) {'],
    ['        changes.push(change);', '        apply(change);\n        changes.push(change);'],
    ['      changes.forEach(apply);', ''],
  ];
  let plain = src;
  for (const [from, to] of swaps) {
    assert.ok(plain.includes(from), `the plain form needs: ${from}`);
    plain = plain.replace(from, to);
  }
  const section = (i) => `<table style="${i % 3 === 0 ? 'background:#fff' : ''}"><tr><td>
<p style="color:#333">text <span style="color:#333">same colour set again</span> <b>inherits <i>deeper <u style="color:#444">own</u></i></b></p>
<div style="color:#2a2a2a"><div><div style="background:rgba(255,255,255,0.1)"><span>veiled</span> <em style="color:inherit">inherit</em></div></div></div>
<font color="#8b0000">red <span style="color:currentColor">current</span></font>
<p class="fill" style="color:#222">filled <span>child</span></p>
<span style="color:rgba(0,0,0,0.5)">half <b style="color:rgba(0,0,0,0.5)">twice</b></span>
<a href="#" style="color:#1a0dab !important">link</a> <span style="color:#eee">light</span>
</td></tr></table>`;
  const body = Array.from({ length: 12 }, (_, i) => section(i)).join('\n');
  const head = '<style>.fill { -webkit-text-fill-color: #222; }</style>';
  const outcome = async (code, dark) => {
    const { page } = await fixturePage(t, { dark, body, head, load: false });
    await page.addScriptTag({ content: code });
    return page.$$eval('.email-body *', (els) => els.map((e) => [e.getAttribute('style'), e.getAttribute('data-zq-contrast-orig')]));
  };
  for (const dark of [true, false]) {
    const batched = await outcome(src, dark);
    assert.ok(batched.some(([, orig]) => orig !== null), 'something changes');
    assert.deepEqual(batched, await outcome(plain, dark), dark ? 'dark' : 'light');
  }
});
