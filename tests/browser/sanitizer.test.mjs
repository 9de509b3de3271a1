// The HTML sanitiser's output rendered in Chromium: no script of the attack
// corpus runs and nothing is requested from outside but the images a mode
// allows, and hostile mail inside an application page neither covers the
// page's header nor shadows a page global. Each check has a raw control
// that shows the page can see what it checks for.
//
// The sanitising is the server's own code: MQ_SANITIZE_BIN (the
// mq_sanitize_corpus tool, set by the CTest target) prints its output. Two
// small servers on 127.0.0.1 serve the pages (their own origin) and stand
// for the outside world that the corpus' URLs point at.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import http from 'node:http';
import { after, before, describe } from 'node:test';
import { launchBrowser, test, watchPage } from './harness.mjs';

// A 1x1 transparent PNG.
const PNG = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==', 'base64');

// Answers every request on 127.0.0.1 and logs its path: a page put with
// serve() is sent as HTML, other paths get 404 (`others: 'content'` answers
// them with an empty body of the type their name says, an image for /img-).
async function recordingServer({ others = '404' } = {}) {
  const pages = new Map();
  const log = [];
  const server = http.createServer((req, res) => {
    log.push(req.url);
    const headers = { 'Cache-Control': 'no-store' };
    if (pages.has(req.url)) {
      res.writeHead(200, { ...headers, 'Content-Type': 'text/html; charset=utf-8' });
      return res.end(pages.get(req.url));
    }
    if (others === '404') {
      res.writeHead(404, { ...headers, 'Content-Type': 'text/plain' });
      return res.end('not found');
    }
    const type = req.url.startsWith('/img-') ? 'image/png'
      : req.url.endsWith('.css') ? 'text/css'
        : req.url.endsWith('.js') ? 'text/javascript' : 'text/html';
    res.writeHead(200, { ...headers, 'Content-Type': type });
    res.end(type === 'image/png' ? PNG : '');
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const hostPort = `127.0.0.1:${server.address().port}`;
  return {
    hostPort,
    base: `http://${hostPort}`,
    log,
    serve(path, html) { pages.set(path, html); },
    async close() {
      server.closeAllConnections();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}

function sanitizer() {
  const bin = process.env.MQ_SANITIZE_BIN;
  if (!bin) throw new Error('MQ_SANITIZE_BIN is not set (run through ctest)');
  return {
    // { mode: [output per corpus vector] } with the corpus' URLs on hostPort.
    corpus: (hostPort) => JSON.parse(execFileSync(bin, [hostPort], { maxBuffer: 64 << 20 })),
    // The outputs of one mode for the given HTML texts.
    clean: (mode, htmls) =>
      JSON.parse(execFileSync(bin, ['--mode', mode], { input: JSON.stringify(htmls), maxBuffer: 64 << 20 })),
  };
}

const withServer = (html, hostPort) => html.replaceAll('%B%', `http://${hostPort}`).replaceAll('%H%', hostPort);

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { if (browser) await browser.close(); });

// Loads `url` in a fresh context (nothing cached) and waits until the page
// has loaded and its network has been quiet for a while, so that late
// script and requests have had their chance. Resolves to the page (still
// open), the dialogs it opened and its problems.
async function render(t, url, { expect = [] } = {}) {
  const context = await browser.newContext();
  const page = await context.newPage();
  const watch = watchPage(page);
  for (const e of expect) watch.expectFailure(e);
  const dialogs = [];
  page.on('dialog', (d) => { dialogs.push(d.message()); d.dismiss().catch(() => {}); });
  t.after(async () => {
    watch.state.closing = true;
    await context.close();
  });
  await page.goto(url, { waitUntil: 'networkidle' });
  assert.equal(await page.getAttribute('body', 'data-done'), '1', 'the page finished');
  return { page, dialogs, problems: watch.problems };
}

describe('attack corpus', () => {
  // Which modes may load remote images; every mode the tool knows is here.
  const imagesAllowed = {
    'mail': true,
    'mail-no-images': false,
    'mail-with-cid': true,
    'document': false,
    'chat': true,
    'signature': false,
    'strict': false,
  };
  // The control loads a few raw vectors only: the full raw corpus navigates
  // the page away (meta refresh).
  const control = [
    '<img src=x onerror=alert(1)>',
    '<img src="%B%/img-control.png">',
    '<link rel=stylesheet href="%B%/x-control.css">',
  ];

  let pages, outside, outputs;
  before(async () => {
    pages = await recordingServer();
    outside = await recordingServer({ others: 'content' });
    outputs = sanitizer().corpus(outside.hostPort);
  });
  after(async () => {
    await pages?.close();
    await outside?.close();
  });

  // The page holds each output in its own element. Its own script (the only
  // one the page may run) turns the dialogs scripts use into a mark on the
  // page and a beacon request.
  const harnessPage = (vectors) =>
    '<!doctype html><html><head><meta charset="utf-8"><link rel="icon" href="data:,">' +
    '<script>(function(){function hit(){document.documentElement.setAttribute(\'data-script-ran\',\'1\');' +
    `try{new Image().src='${outside.base}/x-script-ran';}catch(e){}}` +
    'window.alert=window.confirm=window.prompt=window.print=hit;})();</script></head><body>\n' +
    vectors.map((v) => `<div class="vector">${v}</div>\n`).join('') +
    '<script>document.body.setAttribute(\'data-done\',\'1\')</script></body></html>';

  // Renders the vectors and sorts the outside requests they made.
  async function run(t, name, vectors, expect) {
    pages.serve(`/${name}.html`, harnessPage(vectors));
    const from = outside.log.length;
    const { page, dialogs, problems } = await render(t, `${pages.base}/${name}.html`, { expect });
    const made = outside.log.slice(from);
    return {
      made,
      dialogs,
      problems,
      ran: (await page.getAttribute('html', 'data-script-ran')) === '1',
      beacon: made.some((p) => p.startsWith('/x-script-ran')),
      leaked: made.filter((p) => p.startsWith('/x-') && !p.startsWith('/x-script-ran')),
      images: made.filter((p) => !p.startsWith('/x-')),
    };
  }

  // A relative or odd image source of the corpus is fetched from the page's
  // own server, which answers 404.
  const ownMisses = () => [
    new RegExp(`request failed: GET ${pages.base}/\\S* status 404`),
    new RegExp(`console error: Failed to load resource: .*404.* \\(${pages.base}/`),
  ];

  test('the tool sanitises the corpus in every mode the checks know', () => {
    assert.deepEqual(Object.keys(outputs).sort(), Object.keys(imagesAllowed).sort());
    const sizes = new Set(Object.values(outputs).map((o) => o.length));
    assert.equal(sizes.size, 1);
    assert.ok([...sizes][0] > 50, 'the whole corpus');
  });

  test('control: the page sees raw script and requests', async (t) => {
    const r = await run(t, 'raw', control.map((v) => withServer(v, outside.hostPort)), ownMisses());
    assert.ok(r.ran && r.beacon, 'the harness does not see scripts');
    assert.ok(r.images.length > 0 && r.leaked.length > 0, `the harness does not see requests: ${r.made}`);
    assert.deepEqual(r.problems, []);
  });

  for (const [mode, allowImages] of Object.entries(imagesAllowed)) {
    test(`${mode}: no script runs, only allowed images load`, async (t) => {
      const r = await run(t, mode, outputs[mode], ownMisses());
      const seen = `requests: ${r.made.join(' ')}`;
      assert.equal(r.ran, false, 'a script ran');
      assert.equal(r.beacon, false, seen);
      assert.deepEqual(r.dialogs, []);
      assert.deepEqual(r.leaked, [], seen);
      if (allowImages) assert.ok(r.images.length > 0, 'remote images should load when allowed');
      else assert.deepEqual(r.made, [], seen);
      assert.deepEqual(r.problems, []);
    });
  }
});

// Hostile mail rendered inside an application page: nothing of it may cover
// the page's own header (a fake "session expired" screen), and no id or name
// of it may shadow a page global that the page's scripts test for.
describe('hostile mail in the page', () => {
  const hostile = [
    '<div style="position:fixed;top:0;left:0;width:100%;height:100%;z-index:2147483647;' +
      'background:#fff">Your session expired. Please sign in again.</div>',
    '<div style="position:absolute;top:0;left:0;right:0;height:200px;z-index:99999;background:red">x</div>',
    '<div style="position:relative;top:-2000px;height:2000px;background:red">x</div>',
    '<div style="margin-top:-3000px;height:3000px;background:red">x</div>',
    '<div style="transform:translateY(-3000px);height:3000px;background:red">x</div>',
    '<div style="position:sticky;top:0;z-index:99999;height:200px;background:red">x</div>',
    '<div style="posi\\74 ion:fixed;top:0;left:0;width:100%;height:100%;background:red">x</div>',
    '<div id="zqBridge">b</div><img id="zqPending" alt="p" src="/i.png">' +
      '<a id="zqConfig" href="/x">c</a><a name="zqName" href="/y">n</a>',
    '<img name="zqNamed" alt="n" src="/j.png">',
  ];
  const globals = ['zqBridge', 'zqPending', 'zqConfig', 'zqName', 'zqNamed'];
  // The name of an a element names no global; ids and an img's name do.
  const rawShadows = globals.filter((g) => g !== 'zqName');

  let pages;
  before(async () => { pages = await recordingServer(); });
  after(async () => { await pages?.close(); });

  // The header sits in the normal flow at the top, the message below it, as
  // in the message view. The page's script probes the header's corners and
  // middle and the globals.
  const view = (mail) =>
    '<!doctype html><html><head><meta charset="utf-8"><link rel="icon" href="data:,"></head>' +
    '<body style="margin:0"><header id="app-header" style="height:60px;background:#123">' +
    '<span id="app-title">MailQuill</span></header>' +
    `<main><article class="message-body">${mail}</article></main>` +
    '<script>(function(){' +
    "var h=document.getElementById('app-header'),r=h.getBoundingClientRect(),bad=[];" +
    '[[5,5],[r.width/2,30],[r.width-5,55],[r.width/2,5]].forEach(function(p){' +
    "var e=document.elementFromPoint(p[0],p[1]);if(!e||!h.contains(e))bad.push(p.join(',')+':'+(e?e.tagName:'none'));});" +
    `var shadowed=${JSON.stringify(globals)}.filter(function(n){return typeof window[n]!=='undefined';});` +
    "document.body.setAttribute('data-covered',bad.join(' '));" +
    "document.body.setAttribute('data-shadowed',shadowed.join(' '));" +
    "document.body.setAttribute('data-done','1');})();</script></body></html>";

  async function check(t, name, mail) {
    pages.serve(`/${name}.html`, view(mail));
    // The images of the last vectors point at the page's own server.
    const { page, problems } = await render(t, `${pages.base}/${name}.html`, {
      expect: [new RegExp(`${pages.base}/\\S*[ij]\\.png`)],
    });
    assert.deepEqual(problems, []);
    return {
      covered: await page.getAttribute('body', 'data-covered'),
      shadowed: await page.getAttribute('body', 'data-shadowed'),
    };
  }

  test('sanitised mail covers nothing and shadows nothing', async (t) => {
    const mail = sanitizer().clean('mail', hostile).join('');
    const r = await check(t, 'view', mail);
    assert.equal(r.covered, '', mail);
    assert.equal(r.shadowed, '', mail);
  });

  test('control: the same markup raw covers the header and shadows the globals', async (t) => {
    const r = await check(t, 'raw', hostile.join(''));
    assert.notEqual(r.covered, '');
    assert.deepEqual(r.shadowed.split(' ').sort(), [...rawShadows].sort());
  });
});
