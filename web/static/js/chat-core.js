// The chat page's pure parts: the rail's sections and order, labels, the
// title, composer gating, the upload type check, message deduplication, the
// unread arithmetic of live events, the thread pane's width bounds, the
// fallback Markdown renderer (as segments, never markup) and the page's
// timings. No DOM and no clock: the page script (chat.js) passes in what it
// needs. Loaded by the page as window.ZqChatCore and by node's test runner
// as a CommonJS module.
(function (root, factory) {
  'use strict';
  var api = factory();
  if (typeof module === 'object' && module && module.exports) module.exports = api;
  else root.ZqChatCore = api;
})(typeof self !== 'undefined' ? self : this, function () {
  'use strict';

  var TIMINGS = {
    BOOT_DEBOUNCE_MS: 150,   // bootstrap reload after an unknown conversation or a wake-up
    DM_USERS_DEBOUNCE_MS: 180,
    DM_OPEN_DELAY_MS: 300,   // an opened direct message is shown this long after the fresh boot
    SEARCH_DEBOUNCE_MS: 300,
    TYPING_SEND_MS: 2000,    // one typing request at most this often
    TYPING_CLEAR_MS: 3500,
    CATCHUP_MS: 15000,
    RETURN_CATCHUP_MS: 300,
    PAGESHOW_CATCHUP_MS: 800,
    VIEWING_MS: 20000,
    STICK_PX: 120,
    COMPOSER_MAX_PX: 200,
    THREAD_MIN_PX: 280,
    THREAD_DEFAULT_PX: 380,
  };

  var DEFAULT_DM_LABEL = 'Direct message';

  function lower(s) { return String(s === null || s === undefined ? '' : s).toLowerCase(); }

  function addressName(email) {
    var s = String(email || '');
    var at = s.indexOf('@');
    return at > 0 ? s.slice(0, at) : s;
  }

  // A channel's label is its name; a direct message's the address of the
  // first participant other than `me`.
  function convLabel(conv, me) {
    if (!conv) return '';
    if (conv.kind !== 'dm') return String(conv.name || '');
    var parts = Array.isArray(conv.participants) ? conv.participants : [];
    for (var i = 0; i < parts.length; i++) {
      if (parts[i] && parts[i].email && lower(parts[i].email) !== lower(me)) return String(parts[i].email);
    }
    return DEFAULT_DM_LABEL;
  }

  function byName(a, b) {
    var x = lower(a.name), y = lower(b.name);
    if (x < y) return -1;
    if (x > y) return 1;
    return (a.id || 0) - (b.id || 0);
  }

  function unreadSum(list) {
    var n = 0;
    for (var i = 0; i < list.length; i++) n += Math.max(0, Number(list[i].unread) || 0);
    return n;
  }

  // The rail: "Channels" by name, "Direct messages" by last message (highest
  // first) then label; empty sections are left out. `keep(conv)` filters.
  function railSections(convs, me, keep) {
    var channels = [], dms = [];
    (convs || []).forEach(function (c) {
      if (keep && !keep(c)) return;
      if (c.kind === 'dm') dms.push(c);
      else channels.push(c);
    });
    channels.sort(byName);
    dms.sort(function (a, b) {
      var d = (Number(b.last_msg_id) || 0) - (Number(a.last_msg_id) || 0);
      if (d) return d;
      var x = lower(convLabel(a, me)), y = lower(convLabel(b, me));
      return x < y ? -1 : x > y ? 1 : 0;
    });
    var out = [];
    if (channels.length) out.push({ key: 'channels', title: 'Channels', items: channels, unread: unreadSum(channels) });
    if (dms.length) out.push({ key: 'dms', title: 'Direct messages', items: dms, unread: unreadSum(dms) });
    return out;
  }

  function totalUnread(convs) { return unreadSum(convs || []); }

  function docTitle(total) {
    return (total > 0 ? '(' + total + ') ' : '') + 'Chat \u2014 MailQuill';
  }

  // Filters the rail by label and topic, case-insensitive.
  function railMatches(conv, me, q) {
    var needle = lower(q).trim();
    if (!needle) return true;
    return lower(convLabel(conv, me)).indexOf(needle) >= 0 || lower(conv.topic).indexOf(needle) >= 0;
  }

  // Composer gating of channels. Roles that may post roots, and whether the
  // thread composer shows.
  function gating(conv, isAdmin) {
    if (!conv || conv.kind !== 'channel' || isAdmin) return { root: true, thread: true, note: '' };
    var role = conv.my_role || '';
    if (role === 'owner' || role === 'admin' || role === 'member') return { root: true, thread: true, note: '' };
    if (role === 'view') return { root: false, thread: false, note: 'You have view-only access to this channel.' };
    return { root: false, thread: true, note: 'You can reply in threads but not post new messages in this channel.' };
  }

  // The upload type check: any file when the list is "*" or empty,
  // otherwise the lower-case extension after the last dot must be listed.
  function extensionAllowed(filename, types) {
    var list = String(types === null || types === undefined ? '' : types).trim();
    if (list === '' || list === '*') return true;
    var name = String(filename || '');
    var dot = name.lastIndexOf('.');
    if (dot < 0 || dot === name.length - 1) return false;
    var ext = name.slice(dot + 1).toLowerCase();
    return list.split(',').some(function (t) { return t.trim().toLowerCase() === ext; });
  }

  function threadWidthBounds(windowWidth) {
    return { min: TIMINGS.THREAD_MIN_PX, max: Math.max(320, (Number(windowWidth) || 0) - 600) };
  }

  function clampThreadWidth(w, windowWidth) {
    var b = threadWidthBounds(windowWidth);
    var n = Number(w);
    if (!isFinite(n)) n = TIMINGS.THREAD_DEFAULT_PX;
    return Math.round(Math.min(b.max, Math.max(b.min, n)));
  }

  // Adds `msg` to `list` unless a message with its id is there; true when
  // added. `at` is "start" or "end".
  function addUnique(list, msg, at) {
    if (!msg || !msg.id) return false;
    for (var i = 0; i < list.length; i++) if (list[i].id === msg.id) return false;
    if (at === 'start') list.unshift(msg);
    else list.push(msg);
    return true;
  }

  function findConv(convs, id) {
    for (var i = 0; i < (convs || []).length; i++) if (convs[i].id === id) return convs[i];
    return null;
  }

  // What a live chat_message does to the page's state. `state` holds
  // convs, openId (open conversation), threadRoot (open thread root),
  // seen (ids of messages on screen: an object used as a set) and
  // threadUnread ({root id: count} of the open conversation). Changes
  // the unread counts and last_msg_id in place and answers:
  //   reload: the conversation is unknown (bootstrap again);
  //   duplicate: the message is already shown;
  //   place: "thread" (reply in the open thread), "root" (root of the open
  //          conversation), "reply" (reply of the open conversation whose
  //          thread is closed), or "" (another conversation);
  //   markRead: the read mark to send, or null.
  function messageEffect(state, d, me) {
    var out = { reload: false, duplicate: false, place: '', markRead: null };
    var m = d && d.message;
    if (!m || !m.id) return out;
    var convId = Number(d.conversation_id || m.conversation_id) || 0;
    var conv = findConv(state.convs, convId);
    if (!conv) {
      out.reload = true;
      return out;
    }
    if (state.seen && state.seen[m.id]) {
      out.duplicate = true;
      return out;
    }
    var own = lower(m.sender_email) === lower(me);
    var root = Number(m.thread_root_id) || 0;
    if ((Number(conv.last_msg_id) || 0) < m.id) conv.last_msg_id = m.id;
    if (convId === state.openId) {
      if (root === 0) out.place = 'root';
      else if (root === state.threadRoot) out.place = 'thread';
      else out.place = 'reply';
    }
    var onScreen = out.place === 'root' || out.place === 'thread';
    if (!onScreen && !own) {
      conv.unread = (Number(conv.unread) || 0) + 1;
      if (root && convId === state.openId) {
        state.threadUnread = state.threadUnread || {};
        state.threadUnread[root] = (Number(state.threadUnread[root]) || 0) + 1;
      }
    }
    if (onScreen && !own) {
      out.markRead = root === 0
        ? { conversation_id: convId, msg_id: m.id }
        : { conversation_id: convId, msg_id: root, thread_root_id: root, thread_msg_id: m.id };
    }
    return out;
  }

  // What a live chat_read does: when the event's total differs from the
  // page's, the named conversation takes `conv_unread`, and for the open
  // conversation the thread counts of the named root (all, when none is
  // named) are dropped. True when anything changed.
  function readEffect(state, d) {
    if (!d || typeof d.unread !== 'number') return false;
    if (d.unread === totalUnread(state.convs)) return false;
    var conv = findConv(state.convs, Number(d.conversation_id) || 0);
    if (!conv) return false;
    conv.unread = Math.max(0, Number(d.conv_unread) || 0);
    if (conv.id === state.openId) {
      var root = Number(d.thread_root_id) || 0;
      if (root) delete state.threadUnread[root];
      else state.threadUnread = {};
    }
    return true;
  }

  // A conversation's count right after its roots were drawn: the sum of
  // the unread thread replies (the server's `conv_unread` follows).
  function threadUnreadSum(threadUnread) {
    var n = 0;
    for (var k in threadUnread || {}) {
      if (Object.prototype.hasOwnProperty.call(threadUnread, k)) n += Math.max(0, Number(threadUnread[k]) || 0);
    }
    return n;
  }

  function draftKey(botEmail, draftId) { return String(botEmail || '') + '|' + String(draftId || ''); }

  // Links are made only for these schemes.
  function safeHref(url) {
    var u = String(url || '').trim();
    return /^(https?:\/\/|mailto:)/i.test(u) ? u : '';
  }

  // The fallback Markdown renderer for a message without HTML: segments
  // the page turns into nodes. Raw HTML stays text; line breaks are kept;
  // inline code, bold, italics, [text](url) and bare URLs are recognised,
  // links only for http, https and mailto. Segments: {t:"text"|"code"|
  // "b"|"i"|"link"|"br", text, href}.
  function mdSegments(md) {
    var out = [];
    var lines = String(md === null || md === undefined ? '' : md).split(/\r?\n/);
    var inline = /`([^`\n]+)`|\*\*([^*\n]+)\*\*|\*([^*\n]+)\*|_([^_\n]+)_|\[([^\]\n]+)\]\(([^)\s]+)\)|((?:https?:\/\/|mailto:)[^\s<>()]+)/g;
    lines.forEach(function (line, li) {
      if (li > 0) out.push({ t: 'br' });
      var last = 0, m;
      inline.lastIndex = 0;
      while ((m = inline.exec(line)) !== null) {
        if (m.index > last) out.push({ t: 'text', text: line.slice(last, m.index) });
        if (m[1] !== undefined) out.push({ t: 'code', text: m[1] });
        else if (m[2] !== undefined) out.push({ t: 'b', text: m[2] });
        else if (m[3] !== undefined) out.push({ t: 'i', text: m[3] });
        else if (m[4] !== undefined) out.push({ t: 'i', text: m[4] });
        else if (m[5] !== undefined) {
          var href = safeHref(m[6]);
          if (href) out.push({ t: 'link', text: m[5], href: href });
          else out.push({ t: 'text', text: m[0] });
        } else {
          var url = m[7].replace(/[.,;:!?]+$/, '');
          out.push({ t: 'link', text: url, href: url });
          if (url.length < m[7].length) out.push({ t: 'text', text: m[7].slice(url.length) });
        }
        last = inline.lastIndex;
      }
      if (last < line.length) out.push({ t: 'text', text: line.slice(last) });
    });
    return out;
  }

  // Start offsets of every case-insensitive occurrence of `q` in `text`.
  function matchOffsets(text, q) {
    var out = [];
    var hay = lower(text), needle = lower(q);
    if (!needle) return out;
    var i = hay.indexOf(needle);
    while (i >= 0) {
      out.push(i);
      i = hay.indexOf(needle, i + needle.length);
    }
    return out;
  }

  // Typing line: the sender's name part, then " is typing…" or " · " and
  // the status when there is one.
  function typingText(email, status) {
    var name = addressName(email);
    return status ? name + ' \u00b7 ' + status : name + ' is typing\u2026';
  }

  return {
    TIMINGS: TIMINGS,
    addressName: addressName,
    convLabel: convLabel,
    railSections: railSections,
    railMatches: railMatches,
    totalUnread: totalUnread,
    docTitle: docTitle,
    gating: gating,
    extensionAllowed: extensionAllowed,
    threadWidthBounds: threadWidthBounds,
    clampThreadWidth: clampThreadWidth,
    addUnique: addUnique,
    findConv: findConv,
    messageEffect: messageEffect,
    readEffect: readEffect,
    threadUnreadSum: threadUnreadSum,
    draftKey: draftKey,
    safeHref: safeHref,
    mdSegments: mdSegments,
    matchOffsets: matchOffsets,
    typingText: typingText,
  };
});
