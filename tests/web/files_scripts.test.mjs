// The rules of the files page, the file viewer and the document editor
// (web/static/js/files.js, file-viewer.js, doc-editor.js) under node: the
// size text of a card, the folder tree, the link rule, the phone-layout
// rule, the lease heartbeat and the share dialog's address check.
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { describe, test } from 'node:test';

const require = createRequire(import.meta.url);
const files = require('../../web/static/js/files.js');
const viewer = require('../../web/static/js/file-viewer.js');
const editor = require('../../web/static/js/doc-editor.js');

describe('files page', () => {
  test('size text', () => {
    const cases = [
      [0, ''], [undefined, ''], [1, '1 B'], [1023, '1023 B'], [1024, '1.0 KB'], [1536, '1.5 KB'],
      [1048575, '1024.0 KB'], [1048576, '1.0 MB'], [104857600, '100.0 MB'],
    ];
    for (const [n, want] of cases) assert.equal(files.sizeText(n), want, String(n));
  });

  test('conversion is offered for md, txt, docx, csv and xlsx uploads only', () => {
    const cases = [
      [{ kind: 'file', ext: 'csv' }, 'sheet'], [{ kind: 'file', ext: 'XLSX' }, 'sheet'],
      [{ kind: 'file', ext: 'md' }, 'doc'], [{ kind: 'file', ext: 'txt' }, 'doc'], [{ kind: 'file', ext: 'docx' }, 'doc'],
      [{ kind: 'file', ext: 'pdf' }, ''], [{ kind: 'file', ext: '' }, ''],
      [{ kind: 'doc', ext: 'zqdoc' }, ''], [{ kind: 'sheet', ext: 'csv' }, ''],
    ];
    for (const [f, want] of cases) assert.equal(files.conversionKind(f), want, JSON.stringify(f));
  });

  test('tree: orphans and cycles become roots, children sorted, path from the top', () => {
    const folders = [
      { id: 1, name: 'b-root', parent_id: 0 },
      { id: 2, name: 'Zeta', parent_id: 1 },
      { id: 3, name: 'alpha', parent_id: 1 },
      { id: 4, name: 'orphan', parent_id: 99 },
      { id: 5, name: 'A-root', parent_id: 0 },
      { id: 6, name: 'cyc1', parent_id: 7 },
      { id: 7, name: 'cyc2', parent_id: 6 },
      { id: 8, name: 'self', parent_id: 8 },
    ];
    const t = files.buildTree(folders);
    const names = (list) => list.map((f) => f.name);
    assert.deepEqual(names(t.roots), ['A-root', 'b-root', 'orphan', 'self', 'cyc1']);
    assert.deepEqual(names(t.children(1)), ['alpha', 'Zeta']);
    assert.deepEqual(names(t.children(6)), ['cyc2']);
    assert.deepEqual(names(t.children(7)), []);
    // Every folder shows exactly once.
    const seen = [];
    const walk = (f) => { seen.push(f.id); t.children(f.id).forEach(walk); };
    t.roots.forEach(walk);
    assert.deepEqual(seen.sort((a, b) => a - b), [1, 2, 3, 4, 5, 6, 7, 8]);
    assert.deepEqual(names(files.pathTo(t, 3)), ['b-root', 'alpha']);
    assert.deepEqual(files.pathTo(t, 0), []);
    assert.deepEqual(names(files.pathTo(t, 7)), ['cyc1', 'cyc2']);
    assert.deepEqual(files.buildTree(null).roots, []);
  });
});

describe('document editor', () => {
  test('link rule', () => {
    const cases = [
      ['example.org', 'https://example.org'],
      ['  example.org/a?b=1  ', 'https://example.org/a?b=1'],
      ['http://example.org', 'http://example.org'],
      ['HTTPS://Example.org', 'HTTPS://Example.org'],
      ['mailto:bob@example.org', 'mailto:bob@example.org'],
      ['MailTo:bob@example.org', 'MailTo:bob@example.org'],
      ['/files/view?id=3', '/files/view?id=3'],
      ['javascript:alert(1)', 'https://javascript:alert(1)'],
      ['ftp://example.org', 'https://ftp://example.org'],
      ['httpx://example.org', 'https://httpx://example.org'],
      ['', null],
      ['   ', null],
    ];
    for (const [raw, want] of cases) assert.equal(editor.normalizeLink(raw), want, JSON.stringify(raw));
  });
});

describe('file viewer', () => {
  test('phone layout', () => {
    const cases = [
      [390, 844, true], [639, 2000, true], [640, 900, false], [1023, 500, true], [1023, 501, false],
      [1024, 400, false], [800, 480, true], [1280, 800, false],
    ];
    for (const [w, h, want] of cases) assert.equal(viewer.isPhoneLayout(w, h), want, `${w}x${h}`);
  });

  test('lease heartbeat interval', () => {
    assert.equal(viewer.heartbeatInterval(15000), 13000);
    assert.equal(viewer.heartbeatInterval(6000), 5000);
    assert.equal(viewer.heartbeatInterval(undefined), 13000);
  });

  test('permission line', () => {
    const cases = [
      [{ is_owner: false, can_edit: true, email: 'carol@example.org' }, 'Shared with you \u00b7 you can edit'],
      [{ is_owner: false, can_edit: false, email: 'carol@example.org' }, 'Read-only \u00b7 shared by carol'],
      [{ is_owner: true, shared: true }, 'Shared'],
      [{ is_owner: true, shared: false }, ''],
    ];
    for (const [f, want] of cases) assert.equal(viewer.permissionText(f), want, JSON.stringify(f));
  });

  test('share dialog: the address form', () => {
    const own = 'Alice@Example.org';
    const users = ['bob@example.org', 'carol@example.org', 'd@x.y'];
    const draft = [{ shared_with: 'carol@example.org', can_edit: false }];
    const cases = [
      [' Bob@Example.Org ', { email: 'bob@example.org' }],
      ['carol@example.org', { email: 'carol@example.org', duplicate: true }],
      ['d@x.y', { email: 'd@x.y' }],
      ['alice@example.org', { error: 'That is your own address' }],
      ['eve@example.org', { error: 'No account with that address on this server' }],
      ['bob', { error: 'Enter a valid e-mail address' }],
      ['bob@localhost', { error: 'Enter a valid e-mail address' }],
      ['bob@@example.org', { error: 'Enter a valid e-mail address' }],
      ['bo b@example.org', { error: 'Enter a valid e-mail address' }],
      ['@example.org', { error: 'Enter a valid e-mail address' }],
      ['', { error: 'Enter a valid e-mail address' }],
    ];
    for (const [raw, want] of cases) assert.deepEqual(viewer.checkShareAddress(raw, own, users, draft), want, JSON.stringify(raw));
  });
});
