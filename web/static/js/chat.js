// The chat page: the conversation rail, the message pane, the thread pane,
// live events handed over by the shell (chatSSE), the composers with their
// uploads, the modals (new channel, new direct message, members, leave),
// administrators' direct-message approvals, search and catch-up. Every text
// from the server goes into the page as text; only a message's body_html,
// which the server sanitised, is inserted as markup.
(function () {
  'use strict';
  var C = window.ZqChatCore;
  if (!C || !document.getElementById('chat-root')) return;
  var T = C.TIMINGS;

  var S = {
    me: String(window.__mailquillEmail || ''),
    isAdmin: window.__mailquillIsAdmin === true,
    convs: [],
    uploadTypes: '',
    openId: 0,
    messages: [],
    threadRoot: 0,
    threadMsgs: [],
    threadUnread: {},
    drafts: {},
    typing: {},
    search: '',
    hits: null,
    remembered: {},
    unknownTried: {},
  };

  var el = function (id) { return document.getElementById(id); };
  var storeKey = function (part) {
    var who = String(window.__mailquillSessionEmail || window.__mailquillEmail || '').toLowerCase();
    return 'chatUi:' + who + ':' + part;
  };
  function store(part, v) { try { localStorage.setItem(storeKey(part), String(v)); } catch (e) {} }
  function unstore(part) { try { localStorage.removeItem(storeKey(part)); } catch (e) {} }
  function stored(part) { try { return localStorage.getItem(storeKey(part)); } catch (e) { return null; } }

  function notice(text, kind) {
    if (typeof window.showToast === 'function') window.showToast(text, kind || 'error');
  }

  function show(node, display) {
    if (!node) return;
    node.classList.remove('hidden');
    if (display) node.classList.add(display);
  }
  function hide(node, display) {
    if (!node) return;
    node.classList.add('hidden');
    if (display) node.classList.remove(display);
  }

  function make(tag, cls, text) {
    var n = document.createElement(tag);
    if (cls) n.className = cls;
    if (text !== undefined && text !== null) n.textContent = String(text);
    return n;
  }

  // JSON requests; a failure rejects with the reply's error text.
  function api(url, body) {
    var opts = body === undefined ? {} : {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
    };
    return fetch(url, opts).then(function (r) {
      return r.json().catch(function () { return {}; }).then(function (j) {
        if (!r.ok) throw new Error((j && typeof j.error === 'string' && j.error) || 'Request failed');
        return j || {};
      });
    });
  }
  function failed(e) { notice(e && e.message ? e.message : 'Request failed'); }

  function openConv() { return C.findConv(S.convs, S.openId); }
  function isDM(conv) { return conv && conv.kind === 'dm'; }

  // ---- rail -----------------------------------------------------------------

  function sectionOpen(key) { return stored('sec:' + key) !== '0'; }

  function hitConvIds() {
    var ids = {};
    (S.hits || []).forEach(function (m) { ids[m.conversation_id] = true; });
    return ids;
  }

  function renderRail() {
    var rail = el('chat-rail');
    if (!rail) return;
    var q = S.search;
    var hits = S.hits ? hitConvIds() : null;
    var keep = q ? function (c) { return C.railMatches(c, S.me, q) || !!(hits && hits[c.id]); } : null;
    rail.textContent = '';
    C.railSections(S.convs, S.me, keep).forEach(function (sec) {
      var open = sectionOpen(sec.key);
      var box = make('div', 'chat-section mb-2');
      box.setAttribute('data-section', sec.key);
      var head = make('button', 'chat-section-head w-full flex items-center justify-between px-3 py-1 text-xs font-semibold uppercase text-gray-500 dark:text-gray-400 hover:text-gray-800');
      head.type = 'button';
      head.appendChild(make('span', '', (open ? '\u25be ' : '\u25b8 ') + sec.title + ' (' + sec.items.length + ')'));
      if (!open && sec.unread > 0) head.appendChild(make('span', 'chat-section-unread rounded-full bg-blue-600 text-white px-1.5 text-xs', sec.unread));
      head.addEventListener('click', function () {
        store('sec:' + sec.key, open ? '0' : '1');
        renderRail();
      });
      box.appendChild(head);
      if (open) {
        sec.items.forEach(function (c) {
          var row = make('button', 'chat-conv-row w-full flex items-center justify-between gap-2 px-3 py-1 text-left hover:bg-gray-100 dark:hover:bg-gray-700' +
            (c.id === S.openId ? ' bg-blue-50 dark:bg-gray-700 font-semibold' : ''));
          row.type = 'button';
          row.setAttribute('data-conv-id', String(c.id));
          var prefix = c.kind === 'dm' ? '' : (c.is_private ? '\uD83D\uDD12 ' : '# ');
          row.appendChild(make('span', 'chat-conv-label truncate', prefix + C.convLabel(c, S.me)));
          if (c.unread > 0) row.appendChild(make('span', 'chat-conv-unread rounded-full bg-blue-600 text-white px-1.5 text-xs', c.unread));
          row.addEventListener('click', function () { openConversation(c.id); });
          box.appendChild(row);
        });
      }
      rail.appendChild(box);
    });
    document.title = C.docTitle(C.totalUnread(S.convs));
  }

  // ---- boot -------------------------------------------------------------------

  var bootTimer = null;
  function boot() {
    return api('/api/chat/bootstrap').then(function (j) {
      if (j.email) S.me = String(j.email);
      S.convs = Array.isArray(j.conversations) ? j.conversations : [];
      S.uploadTypes = typeof j.upload_types === 'string' ? j.upload_types : '';
      renderRail();
      return j;
    });
  }
  function bootSoon() {
    clearTimeout(bootTimer);
    bootTimer = setTimeout(function () {
      bootTimer = null;
      boot().catch(failed);
    }, T.BOOT_DEBOUNCE_MS);
  }

  // ---- header and gating ----------------------------------------------------

  function renderHeader() {
    var conv = openConv();
    var header = el('chat-header');
    if (!conv) {
      hide(header, 'flex');
      hide(el('chat-composer'), 'flex');
      hide(el('chat-gate-note'));
      hide(el('chat-messages'));
      show(el('chat-empty'), 'flex');
      return;
    }
    show(header, 'flex');
    hide(el('chat-empty'), 'flex');
    show(el('chat-messages'));
    var prefix = isDM(conv) ? '' : (conv.is_private ? '\uD83D\uDD12 ' : '#');
    el('chat-title').textContent = prefix + C.convLabel(conv, S.me);
    el('chat-topic').textContent = conv.topic || '';
    (conv.can_manage_members && !isDM(conv) ? show : hide)(el('chat-members-btn'));
    (conv.is_member && !isDM(conv) ? show : hide)(el('chat-leave-btn'));
    var g = C.gating(conv, S.isAdmin);
    if (g.root) {
      show(el('chat-composer'), 'flex');
      hide(el('chat-gate-note'));
    } else {
      hide(el('chat-composer'), 'flex');
      el('chat-gate-note').textContent = g.note;
      show(el('chat-gate-note'));
    }
    (g.thread ? show : hide)(el('chat-thread-composer'), 'flex');
  }

  // ---- messages ---------------------------------------------------------------

  function pad(n) { return (n < 10 ? '0' : '') + n; }
  var MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];
  function timeText(iso) {
    var d = new Date(iso);
    if (isNaN(d.getTime())) return '';
    var now = new Date();
    var clock = pad(d.getHours()) + ':' + pad(d.getMinutes());
    if (d.toDateString() === now.toDateString()) return clock;
    return MONTHS[d.getMonth()] + ' ' + d.getDate() + ' ' + clock;
  }

  // A bot's current name from the conversation's participants.
  function botName(convId, email) {
    var conv = C.findConv(S.convs, convId);
    var parts = conv && Array.isArray(conv.participants) ? conv.participants : [];
    for (var i = 0; i < parts.length; i++) {
      if (parts[i].email === email && parts[i].display_name) return String(parts[i].display_name);
    }
    return '';
  }

  function senderName(m) {
    return (m.sender_kind === 'bot' && botName(m.conversation_id, m.sender_email)) || C.addressName(m.sender_email);
  }

  // The fallback for a message without HTML: built from text nodes.
  function fallbackBody(md, box) {
    C.mdSegments(md).forEach(function (s) {
      if (s.t === 'br') box.appendChild(document.createElement('br'));
      else if (s.t === 'text') box.appendChild(document.createTextNode(s.text));
      else if (s.t === 'code') box.appendChild(make('code', 'px-1 rounded bg-gray-100 dark:bg-gray-800', s.text));
      else if (s.t === 'b') box.appendChild(make('strong', '', s.text));
      else if (s.t === 'i') box.appendChild(make('em', '', s.text));
      else if (s.t === 'link') {
        var a = make('a', 'text-blue-600 underline', s.text);
        a.href = s.href;
        a.target = '_blank';
        a.rel = 'noopener noreferrer';
        box.appendChild(a);
      }
    });
  }

  function messageNode(m, opts) {
    var node = make('div', 'chat-msg group px-2 py-2 rounded hover:bg-gray-50 dark:hover:bg-gray-800 cursor-pointer');
    node.setAttribute('data-msg-id', String(m.id));
    var head = make('div', 'flex items-baseline gap-2 text-sm');
    head.appendChild(make('span', 'chat-sender font-semibold', senderName(m)));
    if (m.sender_kind === 'bot') head.appendChild(make('span', 'chat-bot-marker rounded bg-purple-100 text-purple-700 px-1 text-xs', 'BOT'));
    head.appendChild(make('span', 'chat-time text-xs text-gray-500 dark:text-gray-400', timeText(m.created_at)));
    node.appendChild(head);
    if (m.deleted_at) {
      node.appendChild(make('div', 'chat-deleted text-sm italic text-gray-500', 'This message was deleted.'));
    } else {
      var body = make('div', 'chat-body text-sm break-words [&_a]:text-blue-600 [&_a]:underline [&_img]:max-w-xs [&_img]:rounded');
      if (m.body_html && String(m.body_html).trim()) body.innerHTML = m.body_html;
      else fallbackBody(m.body_md, body);
      node.appendChild(body);
      if (m.edited_at) node.appendChild(make('span', 'chat-edited text-xs text-gray-500', '(edited)'));
    }
    if (opts && opts.root) {
      var foot = make('div', 'chat-thread-info mt-1 text-xs');
      var unread = Number(S.threadUnread[m.id]) || 0;
      if (opts.inThreadMatch) foot.appendChild(make('span', 'chat-thread-match mr-2 text-amber-700', 'match in thread'));
      if (unread > 0) {
        foot.appendChild(make('span', 'chat-thread-unread font-bold text-blue-700', unread + (unread === 1 ? ' new reply' : ' new replies')));
      } else if (m.reply_count > 0) {
        foot.appendChild(make('span', 'chat-reply-count text-blue-600', m.reply_count + (m.reply_count === 1 ? ' reply' : ' replies')));
      } else {
        var b = make('button', 'chat-reply-btn hidden group-hover:inline text-blue-600 hover:underline', 'Reply in thread');
        b.type = 'button';
        b.addEventListener('click', function (e) { e.stopPropagation(); openThread(m.id); });
        foot.appendChild(b);
      }
      node.appendChild(foot);
    }
    return node;
  }

  function hitIds() {
    var ids = {}, roots = {};
    (S.hits || []).forEach(function (m) {
      ids[m.id] = true;
      if (m.thread_root_id) roots[m.thread_root_id] = true;
    });
    return { ids: ids, roots: roots };
  }

  function ensureMessageBoxes() {
    var pane = el('chat-messages');
    if (!el('chat-drafts-top')) {
      pane.textContent = '';
      pane.appendChild(make('div', 'chat-drafts')).id = 'chat-drafts-top';
      pane.appendChild(make('div', 'chat-list')).id = 'chat-list';
      pane.appendChild(make('div', 'chat-drafts')).id = 'chat-drafts-bottom';
    }
    return pane;
  }

  // Draws the roots. mode: "switch" lands on the newest message, "keep"
  // holds the first visible message in place, "bottom" sticks to the end
  // of a direct message when the reader was near it.
  function renderMessages(mode) {
    var conv = openConv();
    if (!conv) return;
    var pane = ensureMessageBoxes();
    var list = el('chat-list');
    var anchor = null, anchorTop = 0;
    var nearBottom = pane.scrollHeight - pane.scrollTop - pane.clientHeight <= T.STICK_PX;
    if (mode === 'keep' || mode === 'bottom') {
      var rows = list.children;
      for (var i = 0; i < rows.length; i++) {
        if (rows[i].offsetTop + rows[i].offsetHeight > pane.scrollTop) {
          anchor = rows[i].getAttribute('data-msg-id');
          anchorTop = rows[i].offsetTop - pane.scrollTop;
          break;
        }
      }
    }
    list.textContent = '';
    var h = S.hits ? hitIds() : null;
    S.messages.forEach(function (m) {
      var inThread = !!(h && h.roots[m.id]);
      if (h && !h.ids[m.id] && !inThread) return;
      list.appendChild(messageNode(m, { root: true, inThreadMatch: inThread && !h.ids[m.id] }));
    });
    renderDrafts();
    highlight(list);
    if (mode === 'switch') {
      pane.scrollTop = isDM(conv) ? pane.scrollHeight : 0;
    } else if (mode === 'bottom' && isDM(conv) && nearBottom) {
      pane.scrollTop = pane.scrollHeight;
    } else if (anchor) {
      var again = list.querySelector('[data-msg-id="' + anchor + '"]');
      if (again) pane.scrollTop = again.offsetTop - anchorTop;
    }
  }

  function renderThread() {
    var box = el('chat-thread-messages');
    if (!box) return;
    box.textContent = '';
    var h = S.hits ? hitIds() : null;
    S.threadMsgs.forEach(function (m, i) {
      if (h && i > 0 && !h.ids[m.id]) return;
      var node = messageNode(m, {});
      node.classList.remove('cursor-pointer');
      if (i === 0 && S.threadMsgs.length > 1) node.classList.add('border-b', 'border-gray-200', 'dark:border-gray-700');
      box.appendChild(node);
    });
    var drafts = make('div', 'chat-drafts');
    drafts.id = 'chat-drafts-thread';
    box.appendChild(drafts);
    renderDrafts();
    highlight(box);
  }

  function highestRootId() {
    var best = 0;
    S.messages.forEach(function (m) { if (m.id > best) best = m.id; });
    return best;
  }

  function setRowUnread(convId, n) {
    var conv = C.findConv(S.convs, convId);
    if (!conv) return;
    conv.unread = Math.max(0, Number(n) || 0);
    renderRail();
  }

  function markRead(body) {
    return api('/api/chat/read', body).then(function (j) {
      if (typeof j.conv_unread === 'number') setRowUnread(body.conversation_id, j.conv_unread);
      return j;
    });
  }

  function markRootsRead() {
    var conv = openConv();
    var top = highestRootId();
    if (!conv || !top) return;
    setRowUnread(conv.id, C.threadUnreadSum(S.threadUnread));
    markRead({ conversation_id: conv.id, msg_id: top }).catch(failed);
  }

  function loadMessages(mode) {
    var id = S.openId;
    return api('/api/chat/messages?conversation_id=' + id).then(function (j) {
      if (id !== S.openId) return;
      S.messages = Array.isArray(j.messages) ? j.messages : [];
      S.threadUnread = j.thread_unread && typeof j.thread_unread === 'object' ? j.thread_unread : {};
      var conv = openConv();
      if (conv && !conv.is_member) {
        conv.is_member = true;
        if (!conv.my_role) conv.my_role = 'member';
        renderHeader();
      }
      renderMessages(mode);
      markRootsRead();
    });
  }

  function openConversation(id, opts) {
    opts = opts || {};
    id = Number(id) || 0;
    var conv = C.findConv(S.convs, id);
    if (!conv) {
      if (S.unknownTried[id]) return Promise.resolve();
      S.unknownTried[id] = true;
      return boot().then(function () {
        if (C.findConv(S.convs, id)) return openConversation(id, opts);
      }).catch(failed);
    }
    if (S.openId && S.openId !== id) S.remembered[S.openId] = S.threadRoot;
    var reopen = opts.thread || (S.openId !== id ? S.remembered[id] : 0) || 0;
    S.openId = id;
    window.currentConversationId = id;
    store('lastConv', id);
    unstore('threadRoot');
    closeThreadPane();
    S.messages = [];
    S.threadUnread = {};
    S.typing = {};
    renderTyping();
    var pane = el('chat-messages');
    if (pane) pane.textContent = '';
    renderHeader();
    renderRail();
    reportViewing();
    if (typeof window.zqCloseDrawer === 'function') window.zqCloseDrawer();
    return loadMessages('switch').then(function () {
      if (reopen && S.openId === id) return openThread(reopen);
    }).catch(failed);
  }

  function closeConversation() {
    S.openId = 0;
    window.currentConversationId = 0;
    S.messages = [];
    closeThreadPane();
    var pane = el('chat-messages');
    if (pane) pane.textContent = '';
    renderHeader();
    renderRail();
  }

  // ---- threads ----------------------------------------------------------------

  function threadPaneWidth() {
    return C.clampThreadWidth(Number(stored('threadWidth')) || T.THREAD_DEFAULT_PX, window.innerWidth);
  }

  function closeThreadPane() {
    S.threadRoot = 0;
    S.threadMsgs = [];
    hide(el('chat-thread-pane'), 'flex');
    hide(el('chat-thread-handle'));
  }

  function markThreadRead(root) {
    var conv = openConv();
    if (!conv) return Promise.resolve();
    var last = S.threadMsgs.length ? S.threadMsgs[S.threadMsgs.length - 1].id : root;
    delete S.threadUnread[root];
    return markRead({ conversation_id: conv.id, msg_id: root, thread_root_id: root, thread_msg_id: last });
  }

  function loadThread(root) {
    var convId = S.openId;
    return api('/api/chat/messages?conversation_id=' + convId + '&thread_id=' + root).then(function (j) {
      if (convId !== S.openId || root !== S.threadRoot) return false;
      S.threadMsgs = Array.isArray(j.messages) ? j.messages : [];
      renderThread();
      return true;
    });
  }

  function openThread(root) {
    root = Number(root) || 0;
    if (!root || !S.openId) return Promise.resolve();
    S.threadRoot = root;
    store('threadRoot', root);
    var pane = el('chat-thread-pane');
    pane.style.width = threadPaneWidth() + 'px';
    show(pane, 'flex');
    show(el('chat-thread-handle'));
    el('chat-thread-messages').textContent = '';
    return loadThread(root).then(function (ok) {
      if (!ok) return;
      return markThreadRead(root).then(function () { renderMessages('keep'); });
    }).catch(failed);
  }

  function closeThread() {
    closeThreadPane();
    unstore('threadRoot');
    if (S.openId) loadMessages('keep').catch(failed);
  }

  // ---- live events --------------------------------------------------------------

  function seenIds() {
    var seen = {};
    S.messages.forEach(function (m) { seen[m.id] = true; });
    S.threadMsgs.forEach(function (m) { seen[m.id] = true; });
    return seen;
  }

  function rootOf(id) {
    for (var i = 0; i < S.messages.length; i++) if (S.messages[i].id === id) return S.messages[i];
    return null;
  }

  // A reply moves its root to the top of a channel and takes the event's
  // reply count.
  function bumpRoot(rootId, replyCount) {
    var r = rootOf(rootId);
    if (!r) return;
    if (typeof replyCount === 'number') r.reply_count = replyCount;
    var conv = openConv();
    if (conv && !isDM(conv)) {
      S.messages.splice(S.messages.indexOf(r), 1);
      S.messages.unshift(r);
    }
  }

  // Places a message of the open conversation (a live one or a send's
  // reply); false when it was already shown.
  function place(m, replyCount) {
    var conv = openConv();
    if (!conv || m.conversation_id !== conv.id) return false;
    var root = Number(m.thread_root_id) || 0;
    if (root === 0) {
      if (!C.addUnique(S.messages, m, isDM(conv) ? 'end' : 'start')) return false;
      renderMessages(isDM(conv) ? 'bottom' : 'keep');
      return true;
    }
    var added = false;
    if (root === S.threadRoot) {
      added = C.addUnique(S.threadMsgs, m, 'end');
      if (added) {
        renderThread();
        var box = el('chat-thread-messages');
        box.scrollTop = box.scrollHeight;
      }
    }
    // A send's reply carries no count: the thread pane knows it.
    if (typeof replyCount !== 'number' && added) replyCount = Math.max(0, S.threadMsgs.length - 1);
    bumpRoot(root, replyCount);
    renderMessages('keep');
    return added;
  }

  function onChatMessage(d) {
    var eff = C.messageEffect({
      convs: S.convs, openId: S.openId, threadRoot: S.threadRoot, seen: seenIds(), threadUnread: S.threadUnread,
    }, d, S.me);
    if (eff.reload) return bootSoon();
    if (eff.duplicate) return;
    var m = d.message;
    if (eff.place) {
      place(m, typeof d.reply_count === 'number' ? d.reply_count : undefined);
      // A stored bot message replaces its draft preview.
      if (m.sender_kind === 'bot') dropDraftsOf(m.sender_email, m.conversation_id, Number(m.thread_root_id) || 0);
    }
    if (eff.markRead) {
      var body = eff.markRead;
      if (body.thread_root_id) delete S.threadUnread[body.thread_root_id];
      markRead(body).catch(failed);
    }
    renderRail();
  }

  function onChatRead(d) {
    var state = { convs: S.convs, openId: S.openId, threadUnread: S.threadUnread };
    if (!C.readEffect(state, d)) return;
    S.threadUnread = state.threadUnread;
    renderRail();
    if (S.openId === Number(d.conversation_id)) renderMessages('keep');
  }

  function onConversation(d) {
    if (!d || d.action !== 'members_changed') return;
    var id = S.openId;
    boot().then(function () {
      if (!id) return;
      var conv = C.findConv(S.convs, id);
      if (!conv || (conv.kind !== 'dm' && conv.is_private && !conv.is_member)) {
        closeConversation();
        unstore('lastConv');
        unstore('threadRoot');
        notice('You are no longer a member of this channel.');
        return;
      }
      renderHeader();
      if (!el('chat-modal-members').classList.contains('hidden') && Number(d.conversation_id) === id) loadMembers();
    }).catch(failed);
  }

  function renderTyping() {
    var line = el('chat-typing');
    if (!line) return;
    var parts = [];
    Object.keys(S.typing).forEach(function (k) { parts.push(S.typing[k].text); });
    line.textContent = parts.join(', ');
  }

  function onTyping(d) {
    if (!d || Number(d.conversation_id) !== S.openId || !d.email) return;
    var key = String(d.email);
    var prev = S.typing[key];
    if (prev) clearTimeout(prev.timer);
    S.typing[key] = {
      text: C.typingText(d.email, d.status ? String(d.status) : ''),
      timer: setTimeout(function () {
        delete S.typing[key];
        renderTyping();
      }, T.TYPING_CLEAR_MS),
    };
    renderTyping();
  }

  function renderDrafts() {
    var conv = openConv();
    var top = el('chat-drafts-top'), bottom = el('chat-drafts-bottom'), thread = el('chat-drafts-thread');
    [top, bottom, thread].forEach(function (b) { if (b) b.textContent = ''; });
    if (!conv) return;
    Object.keys(S.drafts).forEach(function (k) {
      var d = S.drafts[k];
      if (d.conv !== conv.id) return;
      var target = null;
      if (d.root && d.root === S.threadRoot) target = thread;
      else if (!d.root) target = isDM(conv) ? bottom : top;
      if (!target) return;
      var node = make('div', 'chat-draft px-2 py-2 rounded border border-dashed border-purple-300 my-1');
      node.setAttribute('data-draft', k);
      var head = make('div', 'flex items-baseline gap-2 text-sm');
      head.appendChild(make('span', 'font-semibold', C.addressName(d.email)));
      head.appendChild(make('span', 'chat-bot-marker rounded bg-purple-100 text-purple-700 px-1 text-xs', 'BOT'));
      head.appendChild(make('span', 'text-xs italic text-gray-500', 'is writing\u2026'));
      node.appendChild(head);
      if (d.status) node.appendChild(make('div', 'chat-draft-status text-xs text-gray-500', d.status));
      node.appendChild(make('div', 'chat-draft-text text-sm whitespace-pre-wrap break-words', d.text));
      target.appendChild(node);
    });
  }

  function onStreamChunk(d) {
    if (!d || !d.email || !d.draft_id) return;
    S.drafts[C.draftKey(d.email, d.draft_id)] = {
      email: String(d.email), conv: Number(d.conversation_id) || 0, root: Number(d.thread_root_id) || 0,
      text: String(d.text || ''), status: d.status ? String(d.status) : '',
    };
    renderDrafts();
  }

  function onStreamEnd(d) {
    if (!d) return;
    delete S.drafts[C.draftKey(d.email, d.draft_id)];
    renderDrafts();
  }

  function dropDraftsOf(email, convId, root) {
    var changed = false;
    Object.keys(S.drafts).forEach(function (k) {
      var d = S.drafts[k];
      if (d.email === email && d.conv === convId && d.root === root) {
        delete S.drafts[k];
        changed = true;
      }
    });
    if (changed) renderDrafts();
  }

  window.chatSSE = function (type, d) {
    d = d && typeof d === 'object' ? d : {};
    if (type === 'chat_message') onChatMessage(d);
    else if (type === 'chat_read') onChatRead(d);
    else if (type === 'chat_conversation') onConversation(d);
    else if (type === 'chat_typing') onTyping(d);
    else if (type === 'chat_stream_chunk') onStreamChunk(d);
    else if (type === 'chat_stream_end') onStreamEnd(d);
  };

  // ---- composers ------------------------------------------------------------------

  var touch = (window.matchMedia && window.matchMedia('(pointer: coarse)').matches) || false;

  function grow(area) {
    area.style.height = 'auto';
    area.style.height = Math.min(area.scrollHeight, T.COMPOSER_MAX_PX) + 'px';
  }

  function send(area, threadRoot) {
    var text = area.value.trim();
    var conv = openConv();
    if (!text || !conv) return;
    var body = { conversation_id: conv.id, body_md: text };
    if (threadRoot) body.thread_root_id = threadRoot;
    area.value = '';
    grow(area);
    api('/api/chat/messages/send', body).then(function (m) {
      if (m && m.id) {
        var c = C.findConv(S.convs, m.conversation_id);
        if (c && (Number(c.last_msg_id) || 0) < m.id) c.last_msg_id = m.id;
        place(m);
        if (threadRoot === 0 && isDM(conv)) el('chat-messages').scrollTop = el('chat-messages').scrollHeight;
        renderRail();
      }
    }).catch(function (e) {
      if (!area.value) area.value = text;
      failed(e);
    });
  }

  var lastTyping = 0;
  function typed() {
    var now = Date.now();
    if (!S.openId || now - lastTyping < T.TYPING_SEND_MS) return;
    lastTyping = now;
    api('/api/chat/typing', { conversation_id: S.openId }).catch(function () {});
  }

  function insertToken(area, id) {
    var v = area.value;
    if (v && v.charAt(v.length - 1) !== '\n') v += '\n';
    area.value = v + '[attachment:' + id + ']\n';
    grow(area);
    area.focus();
  }

  function uploadFiles(area, files) {
    Array.prototype.forEach.call(files, function (f) {
      if (!C.extensionAllowed(f.name, S.uploadTypes)) {
        notice('"' + (f.name || 'file') + '" is not an allowed file type.');
        return;
      }
      var form = new FormData();
      form.append('file', f, f.name);
      fetch('/api/chat/upload', { method: 'POST', body: form }).then(function (r) {
        return r.json().catch(function () { return {}; }).then(function (j) {
          if (!r.ok || !j.id) throw new Error((j && j.error) || 'Upload failed');
          insertToken(area, j.id);
        });
      }).catch(failed);
    });
  }

  function wireComposer(area, button, threadSide) {
    if (!area) return;
    area.addEventListener('keydown', function (e) {
      if (e.key === 'Enter' && !e.shiftKey && !e.isComposing && !touch) {
        e.preventDefault();
        send(area, threadSide ? S.threadRoot : 0);
        return;
      }
      if (!threadSide) typed();
    });
    area.addEventListener('input', function () { grow(area); });
    area.addEventListener('paste', function (e) {
      var files = e.clipboardData && e.clipboardData.files;
      if (files && files.length) {
        e.preventDefault();
        uploadFiles(area, files);
      }
    });
    area.addEventListener('dragover', function (e) { e.preventDefault(); });
    area.addEventListener('drop', function (e) {
      var files = e.dataTransfer && e.dataTransfer.files;
      if (files && files.length) {
        e.preventDefault();
        uploadFiles(area, files);
      }
    });
    if (button) button.addEventListener('click', function () { send(area, threadSide ? S.threadRoot : 0); });
  }

  // The desktop shell uploads natively dropped files itself and reports
  // them ("zq:chat:uploaded": files and the composer that took the drop).
  function desktopUploaded(payload) {
    var p = payload;
    if (typeof p === 'string') { try { p = JSON.parse(p); } catch (e) { return; } }
    if (!p || !Array.isArray(p.files)) return;
    var area = p.composer === 'thread' ? el('chat-thread-input') : el('chat-input');
    p.files.forEach(function (f) { if (f && f.id) insertToken(area, Number(f.id)); });
  }
  window.chatDesktopUploaded = desktopUploaded;
  window.addEventListener('zq:chat:uploaded', function (e) { desktopUploaded(e.detail); });

  // ---- attachments ----------------------------------------------------------------

  function downloadName(disposition, fallback) {
    var m = /filename\*=UTF-8''([^;]+)/i.exec(disposition || '');
    if (m) { try { return decodeURIComponent(m[1]); } catch (e) {} }
    m = /filename="?([^";]+)"?/i.exec(disposition || '');
    return m ? m[1] : fallback;
  }

  document.addEventListener('click', function (e) {
    var a = e.target && e.target.closest ? e.target.closest('#chat-root a[href^="/api/chat/attachments/"]') : null;
    if (!a) return;
    e.preventDefault();
    var href = a.getAttribute('href');
    fetch(href + (href.indexOf('?') >= 0 ? '&' : '?') + 'download=1').then(function (r) {
      if (!r.ok) throw new Error('Download failed');
      var name = downloadName(r.headers.get('Content-Disposition'), a.textContent || 'attachment');
      return r.blob().then(function (b) {
        var url = URL.createObjectURL(b);
        var link = make('a');
        link.href = url;
        link.download = name;
        document.body.appendChild(link);
        link.click();
        link.remove();
        setTimeout(function () { URL.revokeObjectURL(url); }, 1000);
      });
    }).catch(failed);
  });

  // ---- modals -----------------------------------------------------------------------

  function openModal(id) { if (typeof window.zqShowDialog === 'function') window.zqShowDialog(el(id)); else show(el(id), 'flex'); }
  function closeModal(id) { if (typeof window.zqHideDialog === 'function') window.zqHideDialog(el(id)); else hide(el(id), 'flex'); }

  function createChannel() {
    var name = el('chat-channel-name').value.trim();
    if (!name) { notice('A channel needs a name.'); return; }
    var body = { name: name, topic: el('chat-channel-topic').value.trim(), is_private: el('chat-channel-private').checked };
    api('/api/chat/channels/create', body).then(function (j) {
      closeModal('chat-modal-channel');
      if (j.id) store('lastConv', j.id);
      return restart();
    }).catch(failed);
  }

  var dmTimer = null;
  function loadDMUsers() {
    var q = el('chat-dm-query').value.trim();
    api('/api/chat/dm/users?q=' + encodeURIComponent(q)).then(function (j) {
      var list = el('chat-dm-users');
      list.textContent = '';
      (Array.isArray(j.users) ? j.users : []).forEach(function (u) {
        var li = make('li', 'chat-dm-user px-2 py-1 rounded cursor-pointer hover:bg-gray-100 dark:hover:bg-gray-700');
        li.appendChild(make('span', 'font-medium', u.display_name || u.email));
        if (u.display_name) li.appendChild(make('span', 'ml-2 text-xs text-gray-500', u.email));
        li.addEventListener('click', function () { requestDM(u.email); });
        list.appendChild(li);
      });
    }).catch(failed);
  }
  function requestDM(target) {
    target = String(target || '').trim();
    if (!target) { notice('Enter an address.'); return; }
    api('/api/chat/dm/request', { target: target }).then(function (j) {
      closeModal('chat-modal-dm');
      var id = Number(j.conversation_id) || 0;
      return restart().then(function () {
        if (id) setTimeout(function () { openConversation(id); }, T.DM_OPEN_DELAY_MS);
      });
    }).catch(failed);
  }

  function roleSelect(current, onChange) {
    var sel = make('select', 'chat-role-select rounded border border-gray-300 dark:border-gray-600 bg-white dark:bg-gray-900 px-1 text-xs');
    ['admin', 'member', 'reply', 'view'].forEach(function (r) {
      var o = make('option', '', r);
      o.value = r;
      if (r === current) o.selected = true;
      sel.appendChild(o);
    });
    sel.addEventListener('change', function () { onChange(sel.value); });
    return sel;
  }

  function loadMembers() {
    var conv = openConv();
    if (!conv) return Promise.resolve();
    var id = conv.id;
    return api('/api/chat/members?conversation_id=' + id).then(function (j) {
      var list = el('chat-members-list');
      list.textContent = '';
      (Array.isArray(j.members) ? j.members : []).forEach(function (m) {
        var li = make('li', 'chat-member flex items-center justify-between gap-2 py-2');
        li.setAttribute('data-email', m.email);
        var who = make('div', 'min-w-0');
        var shown = m.kind === 'bot' ? botName(id, m.email) || m.display_name : m.display_name;
        var name = make('div', 'flex items-center gap-2 min-w-0 font-medium');
        name.appendChild(make('span', 'chat-member-name truncate', shown || C.addressName(m.email)));
        if (m.is_owner) name.appendChild(make('span', 'chat-owner shrink-0 rounded bg-amber-100 text-amber-800 px-1 text-xs', 'owner'));
        if (m.kind === 'bot') name.appendChild(make('span', 'chat-bot-marker shrink-0 rounded bg-purple-100 text-purple-700 px-1 text-xs', 'BOT'));
        if (m.role === 'admin' || m.role === 'reply' || m.role === 'view') name.appendChild(make('span', 'chat-role shrink-0 rounded bg-gray-100 dark:bg-gray-700 px-1 text-xs', m.role));
        who.appendChild(name);
        who.appendChild(make('div', 'text-xs text-gray-500 truncate', m.email));
        li.appendChild(who);
        var tools = make('div', 'flex items-center gap-2 shrink-0');
        if (j.can_manage && m.can_change_role) {
          tools.appendChild(roleSelect(m.role, function (role) {
            api('/api/chat/channels/set-role', { conversation_id: id, target: m.email, role: role }).then(function () {
              if (String(m.email).toLowerCase() === S.me.toLowerCase()) boot().then(renderHeader);
              return loadMembers();
            }).catch(failed);
          }));
        }
        if (j.can_manage && m.can_remove && String(m.email).toLowerCase() !== S.me.toLowerCase()) {
          var rm = make('button', 'chat-member-remove px-2 py-0.5 rounded border text-xs text-red-600', 'Remove');
          rm.type = 'button';
          rm.addEventListener('click', function () {
            api('/api/chat/channels/remove', { conversation_id: id, target: m.email }).then(loadMembers).catch(failed);
          });
          tools.appendChild(rm);
        }
        li.appendChild(tools);
        list.appendChild(li);
      });
      if (!j.can_manage) { hide(el('chat-members-add'), 'flex'); return; }
      show(el('chat-members-add'), 'flex');
      return api('/api/chat/invite-users?conversation_id=' + id).then(function (u) {
        var sel = el('chat-members-candidate');
        sel.textContent = '';
        (Array.isArray(u.users) ? u.users : []).forEach(function (p) {
          var o = make('option', '', p.display_name ? p.display_name + ' <' + p.email + '>' : p.email);
          o.value = p.email;
          sel.appendChild(o);
        });
      });
    }).catch(failed);
  }

  function addMember() {
    var conv = openConv();
    var who = el('chat-members-candidate').value;
    if (!conv || !who) return;
    api('/api/chat/channels/invite', { conversation_id: conv.id, emails: [who], role: el('chat-members-role').value })
      .then(loadMembers).catch(failed);
  }

  function leave() {
    var conv = openConv();
    if (!conv) return;
    api('/api/chat/channels/leave', { conversation_id: conv.id }).then(function () {
      closeModal('chat-modal-leave');
      unstore('lastConv');
      unstore('threadRoot');
      closeConversation();
      return restart();
    }).catch(failed);
  }

  // ---- direct-message approvals (administrators) ---------------------------------

  function loadDMRules() {
    if (!S.isAdmin) return Promise.resolve();
    return api('/api/chat/dm/rules?status=requested').then(function (j) {
      var box = el('chat-dm-requests');
      var rules = Array.isArray(j.rules) ? j.rules : [];
      box.textContent = '';
      if (!rules.length) { hide(box); return; }
      box.appendChild(make('div', 'text-xs font-semibold uppercase text-gray-500 mb-1', 'DM requests'));
      rules.forEach(function (r) {
        var row = make('div', 'chat-dm-rule flex items-center justify-between gap-1 py-1');
        row.appendChild(make('span', 'truncate text-xs', r.user_a + ' \u2194 ' + r.user_b));
        var tools = make('span', 'flex gap-1 shrink-0');
        [['Approve', 'approved'], ['Deny', 'revoked']].forEach(function (p) {
          var b = make('button', 'px-1.5 rounded border text-xs', p[0]);
          b.type = 'button';
          b.addEventListener('click', function () {
            api('/api/chat/dm/decide', { rule_id: r.id, action: p[1] }).then(loadDMRules).catch(failed);
          });
          tools.appendChild(b);
        });
        row.appendChild(tools);
        box.appendChild(row);
      });
      show(box);
    }).catch(failed);
  }

  // ---- search ---------------------------------------------------------------------

  // Wraps every occurrence of the search text in the text nodes under
  // `root`; markup is never rebuilt from the query or the message.
  function highlight(root) {
    var q = S.hits ? S.search : '';
    if (!q || !root) return;
    var walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
    var nodes = [];
    while (walker.nextNode()) {
      var n = walker.currentNode;
      if (n.parentNode && n.parentNode.closest && n.parentNode.closest('.chat-body, .chat-draft-text')) nodes.push(n);
    }
    nodes.forEach(function (n) {
      var text = n.nodeValue;
      var offs = C.matchOffsets(text, q);
      if (!offs.length) return;
      var frag = document.createDocumentFragment();
      var last = 0;
      offs.forEach(function (o) {
        if (o > last) frag.appendChild(document.createTextNode(text.slice(last, o)));
        frag.appendChild(make('mark', 'chat-hit bg-yellow-200 dark:bg-yellow-700', text.slice(o, o + q.length)));
        last = o + q.length;
      });
      if (last < text.length) frag.appendChild(document.createTextNode(text.slice(last)));
      n.parentNode.replaceChild(frag, n);
    });
  }

  var searchTimer = null;
  var searchSeq = 0;
  window.chatSearch = function (q) {
    S.search = String(q || '').trim();
    clearTimeout(searchTimer);
    var seq = ++searchSeq;
    if (!S.search) {
      S.hits = null;
      renderRail();
      if (S.openId) renderMessages('keep');
      if (S.threadRoot) renderThread();
      return;
    }
    renderRail();
    searchTimer = setTimeout(function () {
      api('/api/chat/search?q=' + encodeURIComponent(S.search)).then(function (j) {
        if (seq !== searchSeq) return;
        S.hits = Array.isArray(j.results) ? j.results : [];
        renderRail();
        if (S.openId) renderMessages('keep');
        if (S.threadRoot) renderThread();
      }).catch(failed);
    }, T.SEARCH_DEBOUNCE_MS);
  };

  // ---- catch-up and the desktop ---------------------------------------------------

  function idsOf(list) { return list.map(function (m) { return m.id; }).join(','); }

  function catchUp() {
    var id = S.openId;
    if (!id) return Promise.resolve();
    var before = idsOf(S.messages) + '|' + JSON.stringify(S.threadUnread);
    var p = api('/api/chat/messages?conversation_id=' + id).then(function (j) {
      if (id !== S.openId) return;
      var msgs = Array.isArray(j.messages) ? j.messages : [];
      var tu = j.thread_unread && typeof j.thread_unread === 'object' ? j.thread_unread : {};
      if (idsOf(msgs) + '|' + JSON.stringify(tu) === before) return;
      S.messages = msgs;
      S.threadUnread = tu;
      renderMessages('keep');
    });
    var root = S.threadRoot;
    if (root) {
      var was = idsOf(S.threadMsgs);
      p = p.then(function () {
        return loadThread(root).then(function (ok) {
          if (ok && idsOf(S.threadMsgs) !== was) return markThreadRead(root);
        });
      });
    }
    return p.catch(function () {});
  }

  var returnTimer = null;
  function returnCatchUp(delay) {
    if (!S.openId) return;
    clearTimeout(returnTimer);
    returnTimer = setTimeout(function () {
      returnTimer = null;
      catchUp();
      bootSoon();
    }, delay);
  }

  function reportViewing() {
    if (typeof ZQ_DESKTOP === 'undefined' || !ZQ_DESKTOP) return;
    if (typeof window.zqDesktopSetChatViewing !== 'function' || !S.openId) return;
    try { window.zqDesktopSetChatViewing(S.openId); } catch (e) {}
  }

  // ---- thread pane width ---------------------------------------------------------

  function wireHandle() {
    var handle = el('chat-thread-handle');
    var pane = el('chat-thread-pane');
    if (!handle || !pane) return;
    handle.addEventListener('mousedown', function (e) {
      e.preventDefault();
      var startX = e.clientX, startW = pane.offsetWidth;
      var move = function (ev) {
        pane.style.width = C.clampThreadWidth(startW + (startX - ev.clientX), window.innerWidth) + 'px';
      };
      var up = function () {
        document.removeEventListener('mousemove', move);
        document.removeEventListener('mouseup', up);
        store('threadWidth', pane.offsetWidth);
      };
      document.addEventListener('mousemove', move);
      document.addEventListener('mouseup', up);
    });
    handle.addEventListener('dblclick', function () {
      unstore('threadWidth');
      pane.style.width = C.clampThreadWidth(T.THREAD_DEFAULT_PX, window.innerWidth) + 'px';
    });
  }

  // ---- wiring and boot ---------------------------------------------------------------

  function restart() {
    return boot().then(function () {
      var last = Number(stored('lastConv')) || 0;
      var thread = Number(stored('threadRoot')) || 0;
      if (last && C.findConv(S.convs, last)) return openConversation(last, { thread: thread });
    });
  }

  function start() {
    wireComposer(el('chat-input'), el('chat-send'), false);
    wireComposer(el('chat-thread-input'), el('chat-thread-send'), true);
    wireHandle();
    el('chat-thread-close').addEventListener('click', closeThread);
    el('chat-messages').addEventListener('click', function (e) {
      var t = e.target;
      if (!t || !t.closest) return;
      if (t.closest('a, button, img, input, textarea, select, video, audio')) return;
      var sel = window.getSelection ? String(window.getSelection()) : '';
      if (sel) return;
      var row = t.closest('#chat-list .chat-msg');
      if (row) openThread(Number(row.getAttribute('data-msg-id')));
    });
    el('chat-new-channel-btn').addEventListener('click', function () {
      el('chat-channel-name').value = '';
      el('chat-channel-topic').value = '';
      el('chat-channel-private').checked = false;
      openModal('chat-modal-channel');
      el('chat-channel-name').focus();
    });
    el('chat-channel-cancel').addEventListener('click', function () { closeModal('chat-modal-channel'); });
    el('chat-channel-create').addEventListener('click', createChannel);
    el('chat-new-dm-btn').addEventListener('click', function () {
      el('chat-dm-query').value = '';
      openModal('chat-modal-dm');
      loadDMUsers();
      el('chat-dm-query').focus();
    });
    el('chat-dm-query').addEventListener('input', function () {
      clearTimeout(dmTimer);
      dmTimer = setTimeout(loadDMUsers, T.DM_USERS_DEBOUNCE_MS);
    });
    el('chat-dm-cancel').addEventListener('click', function () { closeModal('chat-modal-dm'); });
    el('chat-dm-request').addEventListener('click', function () { requestDM(el('chat-dm-query').value); });
    el('chat-members-btn').addEventListener('click', function () {
      el('chat-members-list').textContent = '';
      openModal('chat-modal-members');
      loadMembers();
    });
    el('chat-members-close').addEventListener('click', function () { closeModal('chat-modal-members'); });
    el('chat-members-add-btn').addEventListener('click', addMember);
    el('chat-leave-btn').addEventListener('click', function () {
      var conv = openConv();
      if (!conv) return;
      el('chat-leave-text').textContent = 'Leave #' + C.convLabel(conv, S.me) + '?';
      openModal('chat-modal-leave');
    });
    el('chat-leave-cancel').addEventListener('click', function () { closeModal('chat-modal-leave'); });
    el('chat-leave-ok').addEventListener('click', leave);

    document.addEventListener('visibilitychange', function () {
      if (document.visibilityState === 'visible') returnCatchUp(T.RETURN_CATCHUP_MS);
    });
    window.addEventListener('focus', function () { returnCatchUp(T.RETURN_CATCHUP_MS); });
    window.addEventListener('pageshow', function (e) {
      if (!e.persisted) return;
      returnCatchUp(T.RETURN_CATCHUP_MS);
      setTimeout(function () { returnCatchUp(0); }, T.PAGESHOW_CATCHUP_MS);
    });
    var desktop = typeof window.zqDesktopInitSSE === 'function';
    if (desktop || touch) {
      setInterval(function () { if (!document.hidden) catchUp(); }, T.CATCHUP_MS);
    }
    setInterval(reportViewing, T.VIEWING_MS);

    var params = new URLSearchParams(window.location.search);
    var deepConv = Number(params.get('conv')) || 0;
    var deepThread = Number(params.get('thread')) || 0;
    boot().then(function () {
      if (deepConv) {
        if (window.history && window.history.replaceState) window.history.replaceState(null, '', '/chat');
        if (C.findConv(S.convs, deepConv)) return openConversation(deepConv, { thread: deepThread });
        return;
      }
      var last = Number(stored('lastConv')) || 0;
      var thread = Number(stored('threadRoot')) || 0;
      if (last && C.findConv(S.convs, last)) return openConversation(last, { thread: thread });
    }).catch(failed);
    loadDMRules();
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
