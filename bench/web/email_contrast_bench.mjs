// The message contrast fixer's first dark-theme pass over a 200 KB newsletter
// in headless Chromium (Debian's, through playwright-core), beside one read
// of the computed text and background colours of the same elements (the
// least any pass must do). Each repetition loads the page afresh and lays it
// out before the clock starts; the median and the spread are reported.
//
//   node bench/web/email_contrast_bench.mjs [repetitions]
//
// Run it pinned and niced like the other benchmarks
// (nice -n 5 taskset -c 2-7 node ...).
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
const script = readFileSync(path.join(here, '..', '..', 'web', 'static', 'js', 'email-contrast.js'), 'utf8');
const reps = Number(process.argv[2] || 15);

// A newsletter as senders write them: nested layout tables, a white content
// card, dark text on the page itself (to be rewritten), grey footers, links,
// buttons with their own backgrounds and a hidden preheader.
function newsletter(targetBytes, cards = true) {
  const parts = ['<div style="display:none;color:rgba(0,0,0,0)">Preheader text</div>',
    '<table width="100%" cellpadding="0" cellspacing="0"><tr><td align="center">'];
  let i = 0;
  while (parts.join('').length < targetBytes) {
    i += 1;
    const card = cards && i % 2 === 0;
    parts.push(`<table width="600" cellpadding="0" cellspacing="0" style="${card ? 'background-color:#ffffff;' : ''}margin:0 auto">
<tr><td style="padding:16px 24px;font-family:Arial,sans-serif">
<h2 style="color:#222222;margin:0 0 8px">Section ${i}: what is new this week</h2>
<p style="color:#333333;font-size:14px;line-height:20px">Lorem ipsum dolor sit amet, <a href="#" style="color:#1a0dab">consectetur</a> adipiscing elit,
<span style="color:#555555">sed do eiusmod tempor</span> incididunt ut labore et <b>dolore magna</b> aliqua. <font color="#8b0000">Limited offer</font>.</p>
<table cellpadding="0" cellspacing="0"><tr><td style="background:#0b5cff;border-radius:4px;padding:8px 16px"><a href="#" style="color:#ffffff;text-decoration:none">Read more</a></td>
<td style="padding-left:12px;color:#777777;font-size:12px">${i * 3} min read</td></tr></table>
<ul style="color:#444444"><li>First point <em>with emphasis</em></li><li>Second point</li><li><span style="color:rgba(0,0,0,0.6)">Translucent note</span></li></ul>
</td></tr></table>`);
  }
  parts.push('<p style="color:#999999;font-size:11px">You receive this because you subscribed. <a href="#" style="color:#999999">Unsubscribe</a></p>');
  parts.push('</td></tr></table>');
  return parts.join('\n');
}

const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };
const fmt = (xs) => `median ${median(xs).toFixed(1)} ms (min ${Math.min(...xs).toFixed(1)}, max ${Math.max(...xs).toFixed(1)})`;

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium', headless: true,
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--host-resolver-rules=MAP * ~NOTFOUND'],
});
const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
const page = await context.newPage();

// `cards`: half the sections sit on the sender's white card (as usual);
// without, every text lies on the page's own backdrop (the worst case).
async function measure(label, cards) {
  const body = newsletter(200 * 1024, cards);
  const html = `<!DOCTYPE html><html class="dark"><head></head>
<body style="background: rgb(17, 24, 39); color: rgb(243, 244, 246)"><div class="email-body">${body}</div></body></html>`;
  const pass = [];
  const reads = [];
  let elements = 0;
  let changed = 0;
  for (let r = 0; r < reps; r++) {
    await page.setContent(html);
    const read = await page.evaluate(() => {
      void document.body.offsetHeight;
      const els = document.querySelector('.email-body').getElementsByTagName('*');
      const t0 = performance.now();
      let n = 0;
      for (let i = 0; i < els.length; i++) {
        const cs = getComputedStyle(els[i]);
        n += cs.color.length + cs.backgroundColor.length;
      }
      return { ms: performance.now() - t0, n, count: els.length };
    });
    reads.push(read.ms);
    elements = read.count;

    await page.setContent(html);
    const run = await page.evaluate((src) => {
      // The same window serves every repetition: let the script install again.
      delete window.__zqEmailContrastInstalled;
      void document.body.offsetHeight;
      const t0 = performance.now();
      const s = document.createElement('script');
      s.textContent = src;
      document.body.appendChild(s);
      const ms = performance.now() - t0;
      return { ms, changed: document.querySelectorAll('[data-zq-contrast-orig]').length };
    }, script);
    pass.push(run.ms);
    changed = run.changed;
  }
  console.log(`${label}: ${(body.length / 1024).toFixed(0)} KB, ${elements} elements, ${changed} rewritten, ${reps} repetitions`);
  console.log(`  first dark pass:          ${fmt(pass)}  (target < 50 ms)`);
  console.log(`  computed-style read only: ${fmt(reads)}`);
}

await measure('newsletter', true);
await measure('newsletter without cards', false);
await browser.close();
