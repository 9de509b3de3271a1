// The notes editor's pure functions under node's test runner.
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { describe, test } from 'node:test';

const require = createRequire(import.meta.url);
const core = require('../../web/static/js/notes-core.js');

// Groups written as "kind start-end".
const groupsOf = (body) => core.groups(core.splitLines(body)).map((g) => `${g.kind} ${g.start}-${g.end}`);

describe('groups', () => {
  const cases = [
    ['empty body', '', ['single 0-0']],
    ['singles', 'a\n\nb', ['single 0-0', 'single 1-1', 'single 2-2']],
    ['closed fence', 'x\n```js\n- not a list\n```\ny', ['single 0-0', 'fence 1-3', 'single 4-4']],
    ['unclosed fence runs to the end', '```\na\n\n> b', ['fence 0-3']],
    ['tilde fence closed by blanks around', '  ~~~\nz\n ~~~  \nq', ['fence 0-2', 'single 3-3']],
    ['fence inside needs its own line', '```\n``` not closing\n```', ['fence 0-2']],
    ['list with indented continuation', '- a\n  more\n  - nested\n1. b\n\n- c', ['list 0-3', 'single 4-4', 'list 5-5']],
    ['list ends at a plain line', '* a\n+ b\ntext', ['list 0-1', 'single 2-2']],
    ['a dash without a blank is no list', '-a\n-b', ['single 0-0', 'single 1-1']],
    ['quote', '> a\n> b\nc\n>d', ['quote 0-1', 'single 2-2', 'quote 3-3']],
    ['table', '| a | b |\n|---|---|\n| 1 | 2 |\nafter', ['table 0-2', 'single 3-3']],
    ['indented quote marker is a single', ' > a', ['single 0-0']],
  ];
  for (const [name, body, want] of cases) {
    test(name, () => assert.deepEqual(groupsOf(body), want));
  }

  test('group lookup and item lines', () => {
    const lines = core.splitLines('intro\n- one\n  cont\n  - nested\n- two\n- three\n> q1\n> q2');
    const gs = core.groups(lines);
    assert.equal(core.groupIndexOf(gs, 0), 0);
    assert.equal(core.groupIndexOf(gs, 3), 1);
    assert.equal(core.groupIndexOf(gs, 7), 2);
    assert.equal(core.groupIndexOf(gs, 8), -1);
    assert.deepEqual(core.itemLines(lines, gs[1]), [1, 4, 5]);
    assert.deepEqual(core.itemLines(lines, gs[2]), [6, 7]);
    assert.deepEqual(core.itemLines(lines, gs[0]), []);
  });
});

describe('caret targets', () => {
  const lines = ['x', '- ab', '- cde', 'y'];
  const g = { kind: 'list', start: 1, end: 2 };
  test('offsets in the open block', () => {
    assert.equal(core.blockOffset(lines, g, 1, -1), 4);   // end of the first line
    assert.equal(core.blockOffset(lines, g, 2, 0), 5);    // start of the second
    assert.equal(core.blockOffset(lines, g, 2, -1), 10);  // end of the second
    assert.equal(core.blockOffset(lines, g, -1, 0), 10);  // end of the block
    assert.equal(core.blockOffset(lines, g, 2, 99), 10);
  });
  test('offsets back to line and column', () => {
    assert.deepEqual(core.caretAt(lines, g, 0), { line: 1, col: 0 });
    assert.deepEqual(core.caretAt(lines, g, 4), { line: 1, col: 4 });
    assert.deepEqual(core.caretAt(lines, g, 5), { line: 2, col: 0 });
    assert.deepEqual(core.caretAt(lines, g, 7), { line: 2, col: 2 });
    assert.deepEqual(core.caretAt(lines, g, 50), { line: 2, col: 5 });
  });
});

describe('key table', () => {
  // [name, lines, open line, caret, key, shift, want lines, want open, want caret]; a
  // want of null means the key is left to the text field.
  const cases = [
    ['up on the block\'s first line opens the previous line at its end', ['ab', '- x', '- y'], 1, 1, 'ArrowUp', false, ['ab', '- x', '- y'], 0, 2],
    ['up inside a block moves normally', ['ab', '- x', '- y'], 2, 1, 'ArrowUp', false, null],
    ['up on the first line of the note', ['ab', 'c'], 0, 1, 'ArrowUp', false, null],
    ['down on the block\'s last line opens the next line at its start', ['- x', '- y', 'tail'], 1, 0, 'ArrowDown', false, ['- x', '- y', 'tail'], 2, 0],
    ['down inside a block moves normally', ['- x', '- y', 'tail'], 0, 0, 'ArrowDown', false, null],
    ['down on the last line', ['a', 'b'], 1, 0, 'ArrowDown', false, null],
    ['enter in a fence is a line feed inside', ['```', 'ab', '```'], 1, 1, 'Enter', false, ['```', 'a', 'b', '```'], 2, 0],
    ['enter at the end of a bullet with text', ['- milk'], 0, 6, 'Enter', false, ['- milk', '- '], 1, 2],
    ['enter on an empty bullet ends the list', ['- milk', '- '], 1, 2, 'Enter', false, ['- milk', ''], 1, 0],
    ['a numbered marker is repeated unchanged', ['  3. third'], 0, 10, 'Enter', false, ['  3. third', '  3. '], 1, 5],
    ['enter inside an item moves the rest to a new item', ['* ab cd'], 0, 4, 'Enter', false, ['* ab', '* cd'], 1, 2],
    ['enter in the second item of a list', ['- a', '- b', 'z'], 1, 3, 'Enter', false, ['- a', '- b', '- ', 'z'], 2, 2],
    ['enter in a plain line splits it', ['hello world'], 0, 5, 'Enter', false, ['hello', ' world'], 1, 0],
    ['enter at the end of a plain line', ['x', 'y'], 0, 1, 'Enter', false, ['x', '', 'y'], 1, 0],
    ['shift enter is left to the field', ['- a'], 0, 3, 'Enter', true, null],
    ['tab inserts two blanks', ['ab'], 0, 1, 'Tab', false, ['a  b'], 0, 3],
    ['backspace in the only empty line changes nothing', [''], 0, 0, 'Backspace', false, [''], 0, 0],
    ['backspace in an empty line opens the previous one at its end', ['abc', '', 'd'], 1, 0, 'Backspace', false, ['abc', 'd'], 0, 3],
    ['backspace in an empty first line', ['', 'd'], 0, 0, 'Backspace', false, ['d'], 0, 0],
    ['backspace at the start joins to the previous line', ['abc', 'def'], 1, 0, 'Backspace', false, ['abcdef'], 0, 3],
    ['backspace at the start of the note', ['abc', 'def'], 0, 0, 'Backspace', false, null],
    ['backspace inside a line is left to the field', ['abc'], 0, 2, 'Backspace', false, null],
    ['backspace at a line start inside a block is left to the field', ['```', 'a', '```'], 1, 0, 'Backspace', false, null],
    ['escape closes the block', ['a'], 0, 1, 'Escape', false, ['a'], null, 0],
    ['other keys are left to the field', ['a'], 0, 1, 'x', false, null],
  ];
  for (const [name, lines, open, caret, key, shift, wantLines, wantOpen, wantCaret] of cases) {
    test(name, () => {
      const before = lines.slice();
      const got = core.applyKey({ lines, open, caret }, key, shift);
      assert.deepEqual(lines, before, 'the lines are not changed in place');
      if (wantLines === null) return assert.equal(got, null);
      assert.deepEqual(got, { lines: wantLines, open: wantOpen, caret: wantCaret });
    });
  }

  test('the open block written back into the lines', () => {
    assert.deepEqual(core.replaceBlock(['a', '- b', '- c', 'd'], 1, 2, '- b\u00a0x\n- c\n- e'), ['a', '- b x', '- c', '- e', 'd']);
    assert.deepEqual(core.replaceBlock(['only'], 0, 0, ''), ['']);
  });
});

describe('stored text', () => {
  test('the five escapes are decoded once', () => {
    assert.equal(core.decodeStored('&gt; q &amp;lt; &lt;div&gt; &#39;&#34; &nbsp;'), '> q &lt; <div> \'" &nbsp;');
    assert.equal(core.decodeStored(null), '');
    assert.deepEqual(core.splitLines(''), ['']);
  });
  test('image lines', () => {
    assert.equal(core.imageLine('shot (1) [a].png', '/api/notes/image/7'), '![shot 1 a.png](/api/notes/image/7)');
    assert.equal(core.imageLine('', '/api/notes/image/8'), '![image](/api/notes/image/8)');
    assert.equal(core.imageLine('[]()', '/u'), '![image](/u)');
  });
});

describe('list rows', () => {
  const cases = [
    ['title stripped, body as preview', { kind: 'note', title: '**Plan** for _today_', body: '# Heading\n- [ ] buy [milk](http://x)' }, 'Plan for today', 'Heading buy milk'],
    ['first body line as title', { kind: 'note', title: '', body: '\n## Groceries\n> eggs\n`code`' }, 'Groceries', 'eggs code'],
    ['nothing at all', { kind: 'note', title: '', body: '' }, 'Untitled', ''],
    ['sheet with rows', { kind: 'sheet', title: '', body: 'a,b\n1,2\n' }, 'Untitled sheet', '2 rows'],
    ['empty sheet', { kind: 'sheet', title: 'Budget', body: '' }, 'Budget', '0 rows'],
  ];
  for (const [name, note, title, preview] of cases) {
    test(name, () => assert.deepEqual(core.rowTexts(note), { title, preview }));
  }
  test('the preview is cut to 90 characters', () => {
    const r = core.rowTexts({ kind: 'note', title: 't', body: 'word '.repeat(40) });
    assert.equal(r.preview.length, 90);
  });
  test('time of the last change', () => {
    const now = new Date(2026, 11, 18, 15, 0);
    assert.equal(core.whenText(new Date(2026, 11, 18, 9, 5), now), '09:05');
    assert.equal(core.whenText(new Date(2026, 2, 4, 9, 5), now), 'Mar 4');
    assert.equal(core.whenText('not a date', now), '');
    assert.equal(core.namePart('ann.lee@example.org'), 'ann.lee');
  });
});

describe('editing sessions', () => {
  test('the session id', () => {
    const seq = [0, 0.5, 0.999, 0.1];
    const id = core.newSession(1766016000123, () => seq.shift());
    assert.equal(id, 's' + (1766016000123).toString(36) + '0iz3');
    assert.match(core.newSession(Date.now(), Math.random), /^s[0-9a-z]{8,}[0-9a-z]{4}$/);
  });
  test('fifteen idle minutes start a new one', () => {
    const t = 1_000_000_000;
    assert.equal(core.sessionExpired(null, t), true);
    assert.equal(core.sessionExpired(t, t + 15 * 60 * 1000), false);
    assert.equal(core.sessionExpired(t, t + 15 * 60 * 1000 + 1), true);
  });
});

describe('CSV', () => {
  const cases = [
    ['plain', 'a,b\n1,2\n', [['a', 'b'], ['1', '2']], 'a,b\n1,2\n'],
    ['CR LF, empty lines, ragged rows', 'a,b\r\n\r\n1\r\n', [['a', 'b'], ['1']], 'a,b\n1\n'],
    ['quotes kept only where needed', '"x","y,z","say ""hi""", lead,\\.\n', [['x', 'y,z', 'say "hi"', ' lead', '\\.']], 'x,"y,z","say ""hi"""," lead","\\."\n'],
    ['lenient quotes', 'a"b,"c"d"\n', [['a"b', 'c"d']], '"a""b","c""d"\n'],
    ['line feed in a quoted field', '"l1\nl2",e\n', [['l1\nl2', 'e']], '"l1\nl2",e\n'],
    ['no trailing line end', 'a', [['a']], 'a\n'],
    ['nothing', '', [], ''],
  ];
  for (const [name, text, records, written] of cases) {
    test(name, () => {
      assert.deepEqual(core.parseCsv(text), records);
      assert.equal(core.writeCsv(records), written);
      assert.deepEqual(core.parseCsv(written), records);
    });
  }
});

describe('allow-list', () => {
  test('elements', () => {
    for (const t of ['p', 'TABLE', 'input', 'a', 'img', 'code']) assert.equal(core.elementRule(t), 'keep', t);
    for (const t of ['script', 'style', 'iframe', 'object', 'title']) assert.equal(core.elementRule(t), 'drop', t);
    for (const t of ['svg', 'form', 'button', 'video', 'math']) assert.equal(core.elementRule(t), 'unwrap', t);
  });
  const attrs = [
    ['a', 'href', 'https://example.org/x', true],
    ['a', 'href', '/notes?id=1', true],
    ['a', 'href', 'mailto:a@b', true],
    ['a', 'href', 'javascript:alert(1)', false],
    ['a', 'href', ' JaVa\tScript:alert(1)', false],
    ['a', 'href', '\u0001javascript:x', false],
    ['a', 'href', 'data:text/html,x', false],
    ['img', 'src', '/api/notes/image/3', true],
    ['img', 'src', 'x', true],
    ['img', 'onerror', 'alert(1)', false],
    ['img', 'alt', 'my picture_1', true],
    ['img', 'alt', 'a"b', false],
    ['img', 'width', '120', true],
    ['img', 'width', '50%', false],
    ['input', 'type', 'checkbox', true],
    ['input', 'type', 'text', false],
    ['input', 'checked', '', true],
    ['code', 'class', 'language-js', true],
    ['strong', 'class', 'x', false],
    ['p', 'style', 'color:red', false],
    ['a', 'src', '/x', false],
  ];
  for (const [tag, name, value, want] of attrs) {
    test(`${tag} ${name}=${JSON.stringify(value)}`, () => assert.equal(core.attrAllowed(tag, name, value), want));
  }
  test('bare elements', () => {
    assert.equal(core.droppedWhenBare('a'), true);
    assert.equal(core.droppedWhenBare('img'), true);
    assert.equal(core.droppedWhenBare('span'), false);
  });
});
