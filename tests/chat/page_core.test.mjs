// The chat page's pure functions under node's test runner: the rail's order,
// message deduplication, the unread arithmetic of live events, the upload
// type check and the fallback Markdown renderer.
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { describe, test } from 'node:test';

const require = createRequire(import.meta.url);
const core = require('../../web/static/js/chat-core.js');

const ME = 'me@example.org';
const dm = (id, other, last, unread = 0) => ({
  id, kind: 'dm', name: '', last_msg_id: last, unread,
  participants: [{ email: ME, kind: 'human' }, ...(other ? [{ email: other, kind: 'human' }] : [])],
});
const channel = (id, name, extra = {}) => ({ id, kind: 'channel', name, topic: '', unread: 0, last_msg_id: 0, ...extra });

describe('rail', () => {
  test('channels by name, direct messages by last message then label, empty sections left out', () => {
    const convs = [
      channel(1, 'zeta'), channel(2, 'Alpha'), channel(3, 'beta', { unread: 2 }),
      dm(4, 'bob@example.org', 10, 1), dm(5, 'amy@example.org', 30), dm(6, 'cat@example.org', 10), dm(7, '', 5),
    ];
    const secs = core.railSections(convs, ME);
    assert.deepEqual(secs.map((s) => [s.key, s.title, s.unread]), [['channels', 'Channels', 2], ['dms', 'Direct messages', 1]]);
    assert.deepEqual(secs[0].items.map((c) => c.name), ['Alpha', 'beta', 'zeta']);
    assert.deepEqual(secs[1].items.map((c) => core.convLabel(c, ME)),
      ['amy@example.org', 'bob@example.org', 'cat@example.org', 'Direct message']);
    assert.deepEqual(core.railSections([channel(1, 'x')], ME).map((s) => s.key), ['channels']);
    assert.deepEqual(core.railSections([], ME), []);
  });

  test('a direct message is labelled by the other participant, whatever the case of my address', () => {
    const c = { kind: 'dm', participants: [{ email: 'ME@example.org' }, { email: 'x@example.org' }] };
    assert.equal(core.convLabel(c, ME), 'x@example.org');
  });

  test('filter by label and topic, title with the total', () => {
    assert.ok(core.railMatches(channel(1, 'General', { topic: 'Weekly Plans' }), ME, 'plans'));
    assert.ok(core.railMatches(dm(2, 'Bob@example.org', 1), ME, 'bob'));
    assert.ok(!core.railMatches(channel(1, 'General'), ME, 'zzz'));
    assert.equal(core.docTitle(0), 'Chat \u2014 MailQuill');
    assert.equal(core.docTitle(3), '(3) Chat \u2014 MailQuill');
    assert.equal(core.totalUnread([channel(1, 'a', { unread: 2 }), dm(2, 'b@x', 1, 3)]), 5);
  });
});

describe('gating', () => {
  const cases = [
    ['member', false, true, true, ''],
    ['owner', false, true, true, ''],
    ['view', false, false, false, 'You have view-only access to this channel.'],
    ['reply', false, false, true, 'You can reply in threads but not post new messages in this channel.'],
    ['', false, false, true, 'You can reply in threads but not post new messages in this channel.'],
    ['view', true, true, true, ''],
  ];
  for (const [role, admin, root, thread, note] of cases) {
    test(`role "${role}"${admin ? ' as administrator' : ''}`, () => {
      assert.deepEqual(core.gating(channel(1, 'c', { my_role: role }), admin), { root, thread, note });
    });
  }
  test('direct messages are never gated', () => {
    assert.equal(core.gating({ kind: 'dm', my_role: 'view' }, false).root, true);
  });
});

describe('upload type check', () => {
  const cases = [
    ['photo.PNG', 'png,jpg', true],
    ['archive.tar.gz', 'gz', true],
    ['archive.tar.gz', 'tar', false],
    ['setup.exe', 'png,jpg,pdf', false],
    ['README', 'png,txt', false],
    ['trailing.', 'png', false],
    ['setup.exe', '*', true],
    ['README', '', true],
    ['notes.md', ' md , txt ', true],
  ];
  for (const [name, types, want] of cases) {
    test(`${name} against "${types}"`, () => assert.equal(core.extensionAllowed(name, types), want));
  }
});

describe('deduplication', () => {
  test('a message is added once, at either end', () => {
    const list = [{ id: 2 }];
    assert.equal(core.addUnique(list, { id: 3 }, 'start'), true);
    assert.equal(core.addUnique(list, { id: 3 }, 'end'), false);
    assert.equal(core.addUnique(list, { id: 1 }, 'end'), true);
    assert.deepEqual(list.map((m) => m.id), [3, 2, 1]);
  });

  test('a live message already on screen changes nothing', () => {
    const convs = [channel(1, 'c', { unread: 0 })];
    const eff = core.messageEffect({ convs, openId: 1, threadRoot: 0, seen: { 9: true }, threadUnread: {} },
      { conversation_id: 1, message: { id: 9, conversation_id: 1, sender_email: 'x@y', thread_root_id: 0 } }, ME);
    assert.equal(eff.duplicate, true);
    assert.equal(convs[0].unread, 0);
  });
});

describe('live message unread arithmetic', () => {
  // [name, open conversation, open thread, message, want: place, conv
  //  unread, thread unread of root 5, read mark]
  const other = 'other@example.org';
  const cases = [
    ['root in another conversation', 2, 0, { id: 20, conversation_id: 1, sender_email: other }, '', 1, undefined, null],
    ['reply in another conversation', 2, 0, { id: 20, conversation_id: 1, sender_email: other, thread_root_id: 5 }, '', 1, undefined, null],
    ['root of the open conversation', 1, 0, { id: 20, conversation_id: 1, sender_email: other }, 'root', 0, undefined,
      { conversation_id: 1, msg_id: 20 }],
    ['reply in the open thread', 1, 5, { id: 20, conversation_id: 1, sender_email: other, thread_root_id: 5 }, 'thread', 0, undefined,
      { conversation_id: 1, msg_id: 5, thread_root_id: 5, thread_msg_id: 20 }],
    ['reply to a closed thread of the open conversation', 1, 0, { id: 20, conversation_id: 1, sender_email: other, thread_root_id: 5 },
      'reply', 1, 1, null],
    ['reply to another thread than the open one', 1, 7, { id: 20, conversation_id: 1, sender_email: other, thread_root_id: 5 },
      'reply', 1, 1, null],
    ['my own root elsewhere', 2, 0, { id: 20, conversation_id: 1, sender_email: 'ME@example.org' }, '', 0, undefined, null],
    ['my own root in the open conversation', 1, 0, { id: 20, conversation_id: 1, sender_email: ME }, 'root', 0, undefined, null],
  ];
  for (const [name, openId, threadRoot, message, place, unread, threadUnread, mark] of cases) {
    test(name, () => {
      const convs = [channel(1, 'c', { last_msg_id: 10 }), channel(2, 'd')];
      const state = { convs, openId, threadRoot, seen: {}, threadUnread: {} };
      const eff = core.messageEffect(state, { conversation_id: 1, message }, ME);
      assert.equal(eff.reload, false);
      assert.equal(eff.place, place);
      assert.equal(convs[0].unread, unread);
      assert.equal(state.threadUnread[5], threadUnread);
      assert.deepEqual(eff.markRead, mark);
      assert.equal(convs[0].last_msg_id, 20);
    });
  }

  test('a message of an unknown conversation asks for a reload and counts nothing', () => {
    const convs = [channel(1, 'c')];
    const eff = core.messageEffect({ convs, openId: 1, threadRoot: 0, seen: {}, threadUnread: {} },
      { conversation_id: 3, message: { id: 4, conversation_id: 3, sender_email: 'x@y' } }, ME);
    assert.equal(eff.reload, true);
    assert.equal(convs[0].unread, 0);
  });
});

describe('read events', () => {
  const cases = [
    ['same total changes nothing', { conversation_id: 1, unread: 5, conv_unread: 0, thread_root_id: 0 }, 1, [3, 2], { 5: 1, 6: 2 }],
    ['another total takes conv_unread and drops one thread', { conversation_id: 1, unread: 3, conv_unread: 1, thread_root_id: 5 }, 1, [1, 2], { 6: 2 }],
    ['no thread named drops them all', { conversation_id: 1, unread: 2, conv_unread: 0, thread_root_id: 0 }, 1, [0, 2], {}],
    ['another conversation keeps the open one\'s threads', { conversation_id: 2, unread: 3, conv_unread: 0, thread_root_id: 0 }, 1, [3, 0], { 5: 1, 6: 2 }],
    ['without a total nothing changes', { conversation_id: 1, conv_unread: 0 }, 1, [3, 2], { 5: 1, 6: 2 }],
  ];
  for (const [name, ev, openId, counts, threads] of cases) {
    test(name, () => {
      const convs = [channel(1, 'a', { unread: 3 }), channel(2, 'b', { unread: 2 })];
      const state = { convs, openId, threadUnread: { 5: 1, 6: 2 } };
      core.readEffect(state, ev);
      assert.deepEqual(convs.map((c) => c.unread), counts);
      assert.deepEqual(state.threadUnread, threads);
    });
  }
  test('thread unread sum', () => assert.equal(core.threadUnreadSum({ 5: 2, 9: 3 }), 5));
});

describe('thread pane width', () => {
  const cases = [[100, 1400, 280], [500, 1400, 500], [1000, 1400, 800], [900, 800, 320], [NaN, 1400, 380]];
  for (const [w, win, want] of cases) {
    test(`${w} in a window of ${win}`, () => assert.equal(core.clampThreadWidth(w, win), want));
  }
});

describe('fallback Markdown', () => {
  const cases = [
    ['raw HTML stays text', '<img src=x onerror=alert(1)>', [{ t: 'text', text: '<img src=x onerror=alert(1)>' }]],
    ['line breaks kept', 'a\nb', [{ t: 'text', text: 'a' }, { t: 'br' }, { t: 'text', text: 'b' }]],
    ['javascript link stays text', '[x](javascript:alert(1))', [{ t: 'text', text: '[x](javascript:alert(1)' }, { t: 'text', text: ')' }]],
    ['http link', '[site](https://example.org/a)', [{ t: 'link', text: 'site', href: 'https://example.org/a' }]],
    ['mailto link', 'mail mailto:a@b.org.', [{ t: 'text', text: 'mail ' }, { t: 'link', text: 'mailto:a@b.org', href: 'mailto:a@b.org' }, { t: 'text', text: '.' }]],
    ['inline forms', '**b** *i* `c`', [{ t: 'b', text: 'b' }, { t: 'text', text: ' ' }, { t: 'i', text: 'i' }, { t: 'text', text: ' ' }, { t: 'code', text: 'c' }]],
  ];
  for (const [name, md, want] of cases) {
    test(name, () => {
      const got = core.mdSegments(md);
      // Adjacent text segments count as one.
      const merged = [];
      for (const s of got) {
        const prev = merged[merged.length - 1];
        if (s.t === 'text' && prev && prev.t === 'text') prev.text += s.text;
        else merged.push({ ...s });
      }
      const wantMerged = [];
      for (const s of want) {
        const prev = wantMerged[wantMerged.length - 1];
        if (s.t === 'text' && prev && prev.t === 'text') prev.text += s.text;
        else wantMerged.push({ ...s });
      }
      assert.deepEqual(merged, wantMerged);
    });
  }
  test('search offsets are case-insensitive and do not overlap', () => {
    assert.deepEqual(core.matchOffsets('A <b> and <B>', '<b>'), [2, 10]);
    assert.deepEqual(core.matchOffsets('aaaa', 'aa'), [0, 2]);
    assert.deepEqual(core.matchOffsets('abc', ''), []);
  });
  test('typing line', () => {
    assert.equal(core.typingText('ann@example.org', ''), 'ann is typing\u2026');
    assert.equal(core.typingText('bot@example.org', 'searching'), 'bot \u00b7 searching');
  });
});
