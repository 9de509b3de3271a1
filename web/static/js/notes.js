// The notes page script: starts from window.__zqNotes, __zqNoteLabels and
// __zqNoteFolders (null when empty) and talks to /api/notes/*. The line
// editing rules live in notes-core.js (window.ZqNotesCore); this file wires
// them to the page: the folder and note lists, the line editor with its
// rendered blocks, the title, the save loop, the toolbar and its dialogs,
// dropped files, pasted images and the sheets.
(function () {
  'use strict';
  var C = window.ZqNotesCore;
  var app = document.getElementById('notes-app');
  if (!C || !app) return;

  var SAVE_DELAY_MS = 800;
  var RETRY_DELAY_MS = 3000;
  var SHEET_SAVE_DELAY_MS = 3000;
  var VERSIONS_SHOWN = 100;

  // ---- page data ------------------------------------------------------------

  function decodeNote(n) {
    n.title = C.decodeStored(n.title);
    if (!(n.kind === 'sheet' && String(n.body || '').indexOf('xlsx:b64:') === 0)) n.body = C.decodeStored(n.body);
    return n;
  }
  var notes = (window.__zqNotes || []).map(function (n) { return decodeNote(Object.assign({}, n)); });
  var noteLabels = window.__zqNoteLabels || [];
  var folders = window.__zqNoteFolders || [];
  var me = '';
  try {
    var meEl = document.getElementById('zq-user-email');
    me = String(JSON.parse(meEl ? meEl.textContent : '""') || '');
  } catch (e) { me = ''; }

  var params = new URLSearchParams(location.search);
  var viewFolder = parseInt(params.get('folder') || '0', 10) || 0;

  // ---- small helpers --------------------------------------------------------

  function el(tag, cls, text) {
    var e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined && text !== null) e.textContent = text;
    return e;
  }
  function toast(msg, type) {
    if (typeof window.showToast === 'function') window.showToast(msg, type);
  }
  function confirmThen(msg, fn) {
    if (typeof window.showConfirmModal === 'function' && document.getElementById('confirm-modal')) window.showConfirmModal(msg, fn);
    else if (window.confirm(msg)) fn();
  }
  function isPhone() {
    if (typeof window.zqIsPhoneLayout === 'function') return !!window.zqIsPhoneLayout();
    return window.matchMedia('(max-width: 639px)').matches;
  }
  function postJSON(url, body, extra) {
    var init = { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body), credentials: 'same-origin' };
    if (extra) for (var k in extra) init[k] = extra[k];
    return fetch(url, init);
  }
  // The reply's JSON, or a rejection carrying the server's error text.
  function jsonOf(res) {
    return res.text().then(function (t) {
      var j = null;
      try { j = t ? JSON.parse(t) : null; } catch (e) { j = null; }
      if (!res.ok) throw new Error((j && j.error) || t || ('HTTP ' + res.status));
      return j || {};
    });
  }
  function showModal(m) {
    if (typeof window.zqShowDialog === 'function') window.zqShowDialog(m);
    else { m.classList.remove('hidden'); m.classList.add('flex'); }
  }
  function hideModal(m) {
    if (typeof window.zqHideDialog === 'function') window.zqHideDialog(m);
    else { m.classList.add('hidden'); m.classList.remove('flex'); }
  }
  function modal(id, title) {
    var m = el('div', 'hidden fixed inset-0 z-50 items-center justify-center bg-black/40');
    m.id = id;
    var box = el('div', 'zq-dialog bg-white dark:bg-gray-800 rounded-lg shadow-xl p-5 w-full max-w-2xl max-h-[85vh] flex flex-col gap-3');
    var head = el('div', 'flex items-center justify-between');
    head.appendChild(el('h2', 'font-semibold', title));
    var x = el('button', 'text-gray-500 hover:text-gray-800 dark:hover:text-gray-200 px-2', '\u00d7');
    x.type = 'button';
    x.setAttribute('aria-label', 'Close');
    x.addEventListener('click', function () { hideModal(m); });
    head.appendChild(x);
    box.appendChild(head);
    var body = el('div', 'flex-1 min-h-0 overflow-auto');
    box.appendChild(body);
    m.appendChild(box);
    m.addEventListener('mousedown', function (e) { if (e.target === m) hideModal(m); });
    m.addEventListener('keydown', function (e) { if (e.key === 'Escape') { e.stopPropagation(); hideModal(m); } });
    app.appendChild(m);
    return { root: m, body: body };
  }

  // ---- Markdown rendering and the allow-list ---------------------------------

  var MARKED_OPTS = { gfm: true, breaks: true, async: false };

  function cleanInto(node) {
    var kids = Array.prototype.slice.call(node.childNodes);
    for (var i = 0; i < kids.length; i++) {
      var c = kids[i];
      if (c.nodeType === 8) { c.remove(); continue; }
      if (c.nodeType !== 1) continue;
      var tag = c.localName;
      var rule = C.elementRule(tag);
      if (rule === 'drop') { c.remove(); continue; }
      if (rule === 'keep') {
        var attrs = Array.prototype.slice.call(c.attributes);
        for (var a = 0; a < attrs.length; a++) {
          if (!C.attrAllowed(tag, attrs[a].name, attrs[a].value)) c.removeAttribute(attrs[a].name);
        }
        if (C.droppedWhenBare(tag) && c.attributes.length === 0) rule = 'unwrap';
      }
      cleanInto(c.content || c);
      if (rule === 'unwrap') {
        var inner = c.content || c;
        while (inner.firstChild) node.insertBefore(inner.firstChild, c);
        c.remove();
      }
    }
  }
  // Markdown (or, `inline`, one line of it) as a cleaned fragment.
  function renderMarkdown(text, inline) {
    var html = '';
    if (text !== '' && window.marked) html = inline ? window.marked.parseInline(text, MARKED_OPTS) : window.marked.parse(text, MARKED_OPTS);
    else if (text !== '') html = text.replace(/[&<>]/g, function (ch) { return { '&': '&amp;', '<': '&lt;', '>': '&gt;' }[ch]; });
    var t = document.createElement('template');
    t.innerHTML = html;
    cleanInto(t.content);
    return t.content;
  }

  // ---- layout ---------------------------------------------------------------

  app.innerHTML = '';
  app.classList.add('min-h-0');
  var shell = el('div', 'flex flex-1 min-h-0 h-full');
  app.appendChild(shell);
  var listPane = el('aside', 'w-full sm:w-80 shrink-0 border-r border-gray-200 dark:border-gray-700 flex flex-col min-h-0');
  listPane.id = 'notes-list-pane';
  shell.appendChild(listPane);
  var folderBox = el('div', 'p-2 border-b border-gray-200 dark:border-gray-700 text-sm flex flex-col gap-0.5');
  folderBox.id = 'notes-folders';
  listPane.appendChild(folderBox);
  var listHead = el('div', 'flex items-center gap-2 px-3 py-2 border-b border-gray-200 dark:border-gray-700');
  listHead.appendChild(el('span', 'font-semibold flex-1', 'Notes'));
  var newSheetBtn = el('button', 'text-sm text-blue-600 dark:text-blue-400 hover:underline', 'New sheet');
  newSheetBtn.type = 'button';
  newSheetBtn.id = 'notes-new-sheet';
  listHead.appendChild(newSheetBtn);
  listPane.appendChild(listHead);
  var importErrors = el('ul', 'hidden mx-2 my-1 p-2 rounded bg-red-50 dark:bg-red-900/30 text-xs text-red-700 dark:text-red-300');
  importErrors.id = 'notes-import-errors';
  listPane.appendChild(importErrors);
  var listEl = el('div', 'flex-1 min-h-0 overflow-y-auto');
  listEl.id = 'notes-list';
  listPane.appendChild(listEl);

  var detail = el('section', 'hidden sm:flex flex-1 flex-col min-w-0 min-h-0');
  detail.id = 'notes-detail';
  shell.appendChild(detail);
  var toolbar = el('div', 'flex flex-wrap items-center gap-2 px-3 py-2 border-b border-gray-200 dark:border-gray-700 text-sm');
  toolbar.id = 'notes-toolbar';
  detail.appendChild(toolbar);
  var banner = el('div', 'hidden px-3 py-1.5 text-sm bg-amber-50 dark:bg-amber-900/30 text-amber-800 dark:text-amber-200');
  banner.id = 'notes-banner';
  detail.appendChild(banner);
  var chips = el('div', 'flex flex-wrap gap-1 px-4 pt-2');
  chips.id = 'notes-chips';
  detail.appendChild(chips);
  var scroller = el('div', 'flex-1 min-h-0 overflow-y-auto px-4 sm:px-8 py-4');
  scroller.id = 'notes-scroll';
  detail.appendChild(scroller);
  var titleEl = el('div', 'mb-3');
  titleEl.id = 'notes-title';
  scroller.appendChild(titleEl);
  var editor = el('div', 'zq-note-editor prose dark:prose-invert max-w-none');
  editor.id = 'notes-editor';
  scroller.appendChild(editor);
  var sheetBox = el('div', 'hidden flex-1 min-h-0');
  sheetBox.id = 'notes-sheet';
  scroller.appendChild(sheetBox);
  var emptyEl = el('div', 'hidden p-8 text-center text-gray-500', 'No note selected');
  emptyEl.id = 'notes-empty';
  scroller.appendChild(emptyEl);

  var style = document.createElement('style');
  style.textContent =
    // Blocks out of view are neither laid out nor painted: a key in a long
    // note lays out what is on screen.
    '.zq-note-block{min-height:1.5em;cursor:text;white-space:normal;content-visibility:auto;contain-intrinsic-size:auto 1.5em}' +
    '.zq-note-block>:first-child{margin-top:0}.zq-note-block>:last-child{margin-bottom:0}' +
    '.zq-note-block ul{list-style:disc;padding-left:1.5em}.zq-note-block ol{list-style:decimal;padding-left:1.5em}' +
    '.zq-note-block blockquote{border-left:3px solid #9ca3af;padding-left:.75em;color:#6b7280}' +
    '.zq-note-block pre{background:rgba(127,127,127,.12);padding:.5em;border-radius:4px;overflow-x:auto}' +
    '.zq-note-block code{font-family:ui-monospace,monospace;font-size:.9em}' +
    '.zq-note-block table{border-collapse:collapse}.zq-note-block td,.zq-note-block th{border:1px solid #d1d5db;padding:2px 6px}' +
    '.zq-note-block h1{font-size:1.6em;font-weight:700}.zq-note-block h2{font-size:1.35em;font-weight:700}' +
    '.zq-note-block h3{font-size:1.15em;font-weight:600}.zq-note-block a{color:#2563eb;text-decoration:underline}' +
    '.zq-note-block img{max-width:100%}' +
    '.zq-note-open{display:block;width:100%;resize:none;overflow:hidden;field-sizing:content;font-family:ui-monospace,monospace;' +
    'font-size:.95em;line-height:1.5;background:rgba(59,130,246,.06);border:0;outline:1px solid rgba(59,130,246,.4);' +
    'border-radius:3px;padding:0 2px;color:inherit}' +
    '.zq-note-pending{white-space:pre-wrap}' +
    '.zq-note-filler{min-height:4em;cursor:text}' +
    '.zq-drop-target{outline:2px dashed #3b82f6;outline-offset:-2px}';
  app.appendChild(style);

  // ---- state ----------------------------------------------------------------

  var st = {
    note: null,
    title: '',
    lines: [''],
    open: null,          // the line holding the caret, null = all rendered
    range: null,         // { start, end } of the open block
    canEdit: false,
    session: '',
    lastEdit: null,
    dirty: false,
    timer: null,
    retry: null,
    inflight: null,
    again: false,
    sheet: null,         // { records } for the grid editor, { ctrl } for the component
  };
  var blocks = [];       // rendered blocks in order (the open block's place holds the field)
  var ta = el('textarea', 'zq-note-open');
  ta.id = 'notes-open-block';
  ta.spellcheck = true;
  ta.rows = 1;
  var filler = el('div', 'zq-note-filler');
  filler.id = 'notes-filler';
  var rendering = false;
  var renderGen = 0;

  var statusEl = el('span', 'text-xs text-gray-500 min-w-[5rem]');
  statusEl.id = 'notes-status';
  function setStatus(text) { statusEl.textContent = text; }

  // ---- the block editor -----------------------------------------------------

  // The open block grows with its text (by CSS where the browser can).
  var cssSized = !!(window.CSS && CSS.supports && CSS.supports('field-sizing', 'content'));
  function autosize() {
    if (cssSized) return;
    ta.style.height = 'auto';
    ta.style.height = ta.scrollHeight + 'px';
  }

  // A rendered block of a group. Far from the open line and the top of the
  // note it starts as its plain text and is rendered a moment later, in
  // slices between other work, so that a long note opens at once.
  var EAGER_LINES = 150;
  var pending = [];
  var draining = false;

  function newBlock(kind, text, eager) {
    var b = el('div', 'zq-note-block');
    b._key = kind + '\u0000' + text;
    b._kind = kind;
    b._text = text;
    if (eager) fillBlock(b);
    else {
      b._pending = true;
      b.classList.add('zq-note-pending');
      b.textContent = text;
      pending.push(b);
      if (!draining) { draining = true; setTimeout(drainBlocks, 0); }
    }
    return b;
  }

  function fillBlock(b) {
    b._pending = false;
    b.classList.remove('zq-note-pending');
    b.textContent = '';
    b.appendChild(renderMarkdown(b._text, false));
    if (b._kind !== 'list' && b._kind !== 'quote') return;
    var own = b._text.split('\n');
    var items = C.itemLines(own, { kind: b._kind, start: 0, end: own.length - 1 });
    var tagged = [];
    for (var i = 0; i < b.children.length; i++) {
      var top = b.children[i];
      if (b._kind === 'list' && (top.localName === 'ul' || top.localName === 'ol')) {
        for (var j = 0; j < top.children.length; j++) if (top.children[j].localName === 'li') tagged.push(top.children[j]);
      } else if (b._kind === 'quote' && top.localName === 'blockquote') {
        for (var q = 0; q < top.children.length; q++) tagged.push(top.children[q]);
      }
    }
    for (var k = 0; k < tagged.length && k < items.length; k++) tagged[k].setAttribute('data-line-offset', String(items[k]));
  }

  function drainBlocks() {
    var t0 = performance.now();
    while (pending.length && performance.now() - t0 < 8) {
      var b = pending.shift();
      if (b._pending && b.parentNode === editor) fillBlock(b);
    }
    if (pending.length) setTimeout(drainBlocks, 0);
    else draining = false;
  }

  // Rebuilds the blocks from the lines. Blocks whose kind and text did not
  // change are kept as they are (only their line numbers move), so a key in
  // a long note costs the changed groups, not the note. `caret` is the
  // caret's column on the open line (-1: its end).
  function render(caret) {
    rendering = true;
    var top = scroller.scrollTop;
    var hadFocus = document.activeElement === ta;
    var lines = st.lines;
    var gs = C.groups(lines);
    var openIdx = st.open === null ? -1 : C.groupIndexOf(gs, st.open);
    var prevRange = ta.parentNode === editor ? st.range : null;
    var pool = new Map();
    for (var i = 0; i < blocks.length; i++) {
      var ob = blocks[i];
      if (ob === ta) continue;
      var arr = pool.get(ob._key);
      if (arr) arr.push(ob); else pool.set(ob._key, [ob]);
    }
    var next = new Array(gs.length);
    for (var gi = 0; gi < gs.length; gi++) {
      var g = gs[gi];
      if (gi === openIdx) {
        next[gi] = ta;
        continue;
      }
      var text = g.start === g.end ? lines[g.start] : lines.slice(g.start, g.end + 1).join('\n');
      var key = g.kind + '\u0000' + text;
      var reuse = pool.get(key);
      var b = reuse && reuse.length ? reuse.shift()
        : newBlock(g.kind, text, g.start < EAGER_LINES || (st.open !== null && Math.abs(g.start - st.open) < EAGER_LINES));
      b._start = g.start;
      b._end = g.end;
      next[gi] = b;
    }
    // Take out what is no longer shown (and the open field when it moves to
    // another group), then insert what is new: blocks that stay are not
    // touched.
    var gen = ++renderGen;
    for (var m = 0; m < next.length; m++) next[m]._gen = gen;
    var moveField = openIdx < 0 || !prevRange || prevRange.start !== gs[openIdx].start;
    for (var c = editor.firstChild; c;) {
      var after = c.nextSibling;
      if (c !== filler && (c._gen !== gen || (c === ta && moveField))) editor.removeChild(c);
      c = after;
    }
    var cur = editor.firstChild;
    for (var n = 0; n < next.length; n++) {
      var want = next[n];
      if (cur === want) { cur = cur.nextSibling; continue; }
      editor.insertBefore(want, cur);
    }
    if (filler.parentNode !== editor || filler.previousSibling !== (next.length ? next[next.length - 1] : null)) editor.insertBefore(filler, cur);
    while (filler.nextSibling) editor.removeChild(filler.nextSibling);
    blocks = next;
    if (openIdx >= 0) {
      var og = gs[openIdx];
      st.range = { start: og.start, end: og.end };
      ta.value = lines.slice(og.start, og.end + 1).join('\n');
      autosize();
      var off = C.blockOffset(lines, og, st.open, caret === undefined ? -1 : caret);
      ta.focus({ preventScroll: true });
      ta.setSelectionRange(off, off);
    } else {
      st.range = null;
      if (hadFocus) ta.blur();
    }
    scroller.scrollTop = top;
    if (openIdx >= 0) {
      var r = ta.getBoundingClientRect();
      var v = scroller.getBoundingClientRect();
      if (r.bottom < v.top || r.top > v.bottom) ta.scrollIntoView({ block: 'nearest' });
    }
    rendering = false;
  }

  function openLine(line, caret) {
    if (!st.canEdit) { setStatus('Read-only'); return; }
    st.open = Math.max(0, Math.min(line, st.lines.length - 1));
    render(caret);
  }

  function closeBlock() {
    if (st.open === null) return;
    st.open = null;
    render();
    saveNow();
  }

  // The caret's line and column in the open block.
  function caretPos() {
    var pos = ta.selectionStart;
    var before = ta.value.slice(0, pos);
    var nl = before.lastIndexOf('\n');
    var line = st.range.start + (before.match(/\n/g) || []).length;
    return { line: line, col: pos - nl - 1 };
  }

  editor.addEventListener('mousedown', function (e) {
    if (e.button !== 0 || e.target === ta) return;
    if (!st.note) return;
    if (e.target.closest && e.target.closest('a[href]') && (e.ctrlKey || e.metaKey)) return;
    var b = e.target.closest ? e.target.closest('.zq-note-block, .zq-note-filler') : null;
    if (!b || b.parentNode !== editor) return;
    if (!st.canEdit) { setStatus('Read-only'); return; }
    e.preventDefault();
    if (b === filler) {
      var last = st.lines[st.lines.length - 1];
      if (!/^\s*$/.test(last)) { st.lines = st.lines.concat(['']); changed(); }
      openLine(st.lines.length - 1, -1);
      return;
    }
    var item = e.target.closest('[data-line-offset]');
    var line = item && b.contains(item) ? b._start + parseInt(item.getAttribute('data-line-offset'), 10) : b._end;
    openLine(line, -1);
  });
  editor.addEventListener('click', function (e) {
    // Links in rendered blocks open only with Ctrl or Cmd held.
    var a = e.target.closest ? e.target.closest('a[href]') : null;
    if (a && st.canEdit && !(e.ctrlKey || e.metaKey)) e.preventDefault();
  });

  ta.addEventListener('keydown', function (e) {
    if (e.isComposing || e.altKey || e.ctrlKey || e.metaKey || st.open === null) return;
    var k = e.key;
    if (k !== 'ArrowUp' && k !== 'ArrowDown' && k !== 'Enter' && k !== 'Tab' && k !== 'Backspace' && k !== 'Escape') return;
    if (k !== 'Escape' && ta.selectionStart !== ta.selectionEnd) return;
    var p = caretPos();
    var r = C.applyKey({ lines: st.lines, open: p.line, caret: p.col }, k, e.shiftKey);
    if (!r) return;
    e.preventDefault();
    e.stopPropagation();
    if (r.lines !== st.lines) { st.lines = r.lines; changed(); }
    if (r.open === null) { closeBlock(); return; }
    st.open = r.open;
    render(r.caret);
  });

  ta.addEventListener('input', function () {
    if (!st.range) return;
    var before = st.lines.length;
    st.lines = C.replaceBlock(st.lines, st.range.start, st.range.end, ta.value);
    st.range.end += st.lines.length - before;
    st.open = caretPos().line;
    autosize();
    changed();
  });

  ta.addEventListener('blur', function () {
    if (rendering) return;
    setTimeout(function () {
      if (rendering || document.activeElement === ta || st.open === null) return;
      if (!document.hasFocus()) return;
      closeBlock();
    }, 0);
  });

  ta.addEventListener('paste', function (e) {
    var items = e.clipboardData ? Array.prototype.slice.call(e.clipboardData.items || []) : [];
    var files = [];
    for (var i = 0; i < items.length; i++) {
      if (items[i].kind === 'file' && /^image\//.test(items[i].type)) {
        var f = items[i].getAsFile();
        if (f) files.push(f);
      }
    }
    if (files.length) {
      e.preventDefault();
      pasteImages(files);
      return;
    }
    var text = e.clipboardData ? e.clipboardData.getData('text/plain') : '';
    if (text === '') return;
    e.preventDefault();
    ta.setRangeText(text.replace(/\r\n?/g, '\n').replace(/\u00a0/g, ' '), ta.selectionStart, ta.selectionEnd, 'end');
    ta.dispatchEvent(new Event('input'));
  });

  // Uploads pasted images one after the other; each becomes an image line
  // after the open group (or the note's end).
  function pasteImages(files) {
    var note = st.note;
    var at = st.range ? st.range.end + 1 : st.lines.length;
    var chain = Promise.resolve();
    files.forEach(function (f) {
      chain = chain.then(function () {
        var fd = new FormData();
        fd.append('file', f, f.name || 'pasted.png');
        return fetch('/api/notes/image', { method: 'POST', body: fd, credentials: 'same-origin' })
          .then(jsonOf)
          .then(function (j) {
            if (st.note !== note) return;
            var lines = st.lines.slice();
            lines.splice(at, 0, C.imageLine(f.name, j.url));
            at += 1;
            st.lines = lines;
            changed();
            render(-1);
            saveNow();
          })
          .catch(function () { setStatus('Image upload failed'); });
      });
    });
    return chain;
  }

  // ---- saving ---------------------------------------------------------------

  function bodyText() {
    if (st.sheet && st.sheet.records) return C.writeCsv(st.sheet.records);
    return st.lines.join('\n');
  }

  // One edit: a new session after 15 minutes without edits, and a save
  // 800 ms after the last change.
  function changed() {
    if (!st.note || !st.canEdit) return;
    var now = Date.now();
    if (C.sessionExpired(st.lastEdit, now)) st.session = C.newSession(now, Math.random);
    st.lastEdit = now;
    st.dirty = true;
    clearTimeout(st.timer);
    st.timer = setTimeout(function () { saveNow(); }, SAVE_DELAY_MS);
  }

  function send(payload, keepalive) {
    var body = JSON.stringify(payload);
    var init = { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: body, credentials: 'same-origin' };
    // keepalive requests are capped at 64 KiB by the browser.
    if (keepalive && body.length < 60000) init.keepalive = true;
    return fetch('/api/notes/update', init);
  }

  // Sends the pending changes now. A request that did not reach the server
  // is sent again 3 seconds later; an answer with an error is not.
  function saveNow(opts) {
    // keepalive: the page is going away; now: the note is being left. Both
    // send at once, also while an earlier save is still under way.
    var keepalive = !!(opts && opts.keepalive);
    var now = keepalive || !!(opts && opts.now);
    clearTimeout(st.timer);
    st.timer = null;
    if (!st.dirty || !st.note || !st.canEdit) return st.inflight || Promise.resolve();
    if (st.inflight && !now) { st.again = true; return st.inflight; }
    clearTimeout(st.retry);
    var note = st.note;
    var payload = { id: note.id, title: st.title, body: bodyText(), session: st.session };
    st.dirty = false;
    setStatus('Saving\u2026');
    var p = send(payload, keepalive).then(function (res) {
      return jsonOf(res).then(function () {
        note.title = payload.title;
        note.body = payload.body;
        note.updated_at = new Date().toISOString();
        if (st.note === note) setStatus(st.dirty ? 'Saving\u2026' : 'Saved');
        updateRow(note);
      }, function (err) {
        if (st.note === note) setStatus(res.status === 403 ? 'Read-only' : 'Save failed');
        toast(err.message, 'error');
      });
    }, function () {
      // Not sent: try again, with whatever the note holds by then.
      if (st.note === note) {
        st.dirty = true;
        setStatus('Save failed');
        st.retry = setTimeout(function () { saveNow(); }, RETRY_DELAY_MS);
      } else {
        setTimeout(function () { send(payload, false).catch(function () {}); }, RETRY_DELAY_MS);
      }
    });
    st.inflight = p;
    p.then(function () {
      if (st.inflight === p) st.inflight = null;
      if (st.again) { st.again = false; if (st.dirty && !st.timer) saveNow(); }
    });
    return p;
  }

  window.addEventListener('pagehide', function () { if (st.dirty) saveNow({ keepalive: true }); });
  window.addEventListener('beforeunload', function () { if (st.dirty) saveNow({ keepalive: true }); });

  // ---- title ----------------------------------------------------------------

  function renderTitle() {
    titleEl.innerHTML = '';
    var h = el('h1', 'text-2xl font-bold break-words cursor-text');
    h.id = 'notes-title-view';
    if (st.title) h.appendChild(renderMarkdown(st.title, true));
    else { h.textContent = st.note && st.note.kind === 'sheet' ? 'Untitled sheet' : 'Untitled'; h.classList.add('text-gray-400'); }
    h.addEventListener('mousedown', function (e) {
      if (!st.canEdit) { setStatus('Read-only'); return; }
      e.preventDefault();
      editTitle();
    });
    titleEl.appendChild(h);
  }

  function editTitle() {
    if (st.open !== null) closeBlock();
    titleEl.innerHTML = '';
    var t = el('textarea', 'w-full text-2xl font-bold bg-transparent resize-none overflow-hidden outline-none border-b border-blue-400');
    t.id = 'notes-title-input';
    t.rows = 1;
    t.value = st.title;
    var done = false;
    var size = function () { t.style.height = 'auto'; t.style.height = t.scrollHeight + 'px'; };
    var finish = function (commit) {
      if (done) return;
      done = true;
      if (commit) {
        var v = t.value.replace(/\n+$/, '');
        if (v !== st.title) { st.title = v; changed(); }
      }
      renderTitle();
    };
    t.addEventListener('input', size);
    t.addEventListener('keydown', function (e) {
      if (e.key === 'Enter' && !e.shiftKey) { e.preventDefault(); finish(true); }
      else if (e.key === 'Escape') { e.preventDefault(); e.stopPropagation(); finish(false); }
    });
    t.addEventListener('blur', function () { finish(true); });
    titleEl.appendChild(t);
    size();
    t.focus();
    t.setSelectionRange(t.value.length, t.value.length);
  }

  // ---- folders and the note list ---------------------------------------------

  function folderRow(id, name, count) {
    var r = el('div', 'group flex items-center gap-2 px-2 py-1 rounded cursor-pointer hover:bg-gray-100 dark:hover:bg-gray-800' +
      (id === viewFolder ? ' bg-blue-50 dark:bg-gray-800 font-medium' : ''));
    r.setAttribute('data-folder-id', String(id));
    var label = el('span', 'flex-1 truncate', name);
    r.appendChild(label);
    if (count > 0) r.appendChild(el('span', 'text-xs text-gray-500', String(count)));
    r.addEventListener('click', function () { go(id ? '/notes?folder=' + id : '/notes'); });
    if (id) {
      label.addEventListener('dblclick', function (e) { e.stopPropagation(); renameFolder(id, name); });
      var del = el('button', 'hidden group-hover:inline text-gray-400 hover:text-red-600 px-1', '\u00d7');
      del.type = 'button';
      del.title = 'Delete folder';
      del.addEventListener('click', function (e) {
        e.stopPropagation();
        confirmThen('Delete the folder "' + name + '"? Notes inside move to All Notes.', function () {
          postJSON('/api/notes/folders/delete', { id: id }).then(jsonOf).then(function () {
            go(id === viewFolder ? '/notes' : location.pathname + location.search);
          }, function (err) { toast(err.message, 'error'); });
        });
      });
      r.appendChild(del);
    }
    r.addEventListener('dragover', function (e) {
      if (!dragKind(e)) return;
      e.preventDefault();
      e.stopPropagation();
      r.classList.add('zq-drop-target');
    });
    r.addEventListener('dragleave', function () { r.classList.remove('zq-drop-target'); });
    r.addEventListener('drop', function (e) {
      r.classList.remove('zq-drop-target');
      var kind = dragKind(e);
      if (!kind) return;
      e.preventDefault();
      e.stopPropagation();
      if (kind === 'files') importFiles(e.dataTransfer.files, id);
      else fileNote(parseInt(e.dataTransfer.getData('application/x-zq-note'), 10), id);
    });
    return r;
  }

  function renderFolders() {
    folderBox.innerHTML = '';
    folderBox.appendChild(folderRow(0, 'All Notes', 0));
    folders.slice().sort(function (a, b) { return a.name < b.name ? -1 : a.name > b.name ? 1 : 0; }).forEach(function (f) {
      folderBox.appendChild(folderRow(f.id, f.name, f.note_count || 0));
    });
    var add = el('button', 'text-left px-2 py-1 text-blue-600 dark:text-blue-400 hover:underline', '+ Folder');
    add.type = 'button';
    add.id = 'notes-new-folder';
    add.addEventListener('click', function () { folderNameInput('', function (name) {
      postJSON('/api/notes/folders/create', { name: name }).then(jsonOf).then(function () { go(location.pathname + location.search); },
        function (err) { toast(err.message, 'error'); });
    }, add); });
    folderBox.appendChild(add);
  }

  function folderNameInput(value, onName, anchor) {
    var input = el('input', 'mx-2 px-2 py-1 rounded border border-gray-300 dark:border-gray-600 bg-transparent text-sm');
    input.value = value;
    input.placeholder = 'Folder name';
    anchor.parentNode.insertBefore(input, anchor);
    input.focus();
    var done = false;
    var finish = function (ok) {
      if (done) return;
      done = true;
      var name = input.value.trim();
      input.remove();
      if (ok && name && name !== value) onName(name);
    };
    input.addEventListener('keydown', function (e) {
      if (e.key === 'Enter') { e.preventDefault(); finish(true); }
      else if (e.key === 'Escape') { e.preventDefault(); finish(false); }
    });
    input.addEventListener('blur', function () { finish(false); });
  }

  function renameFolder(id, name) {
    var row = folderBox.querySelector('[data-folder-id="' + id + '"]');
    if (!row) return;
    folderNameInput(name, function (nn) {
      postJSON('/api/notes/folders/rename', { id: id, name: nn }).then(jsonOf).then(function () { go(location.pathname + location.search); },
        function (err) { toast(err.message, 'error'); });
    }, row);
  }

  function dragKind(e) {
    var types = e.dataTransfer ? Array.prototype.slice.call(e.dataTransfer.types || []) : [];
    if (types.indexOf('application/x-zq-note') >= 0) return 'note';
    if (types.indexOf('Files') >= 0) return 'files';
    return '';
  }

  function fileNote(noteId, folderId) {
    if (!noteId) return;
    saveNow();
    postJSON('/api/notes/set-folder', { note_id: noteId, folder_id: folderId }).then(jsonOf).then(function () {
      toast(folderId ? 'Moved to folder' : 'Moved to All Notes');
      var n = findNote(noteId);
      var was = n ? n.folder_id || 0 : 0;
      if (n) n.folder_id = folderId;
      folders.forEach(function (f) {
        if (f.id === was && was !== folderId) f.note_count = Math.max(0, (f.note_count || 0) - 1);
        if (f.id === folderId && was !== folderId) f.note_count = (f.note_count || 0) + 1;
      });
      renderFolders();
    }, function (err) { toast(err.message, 'error'); });
  }

  function labelChip(l, onClick) {
    var c = el('span', 'inline-flex items-center gap-1 px-1.5 py-0.5 rounded-full text-xs text-white');
    c.style.backgroundColor = l.color || '#6366f1';
    c.textContent = l.name;
    c.setAttribute('data-label-id', String(l.id));
    if (onClick) { c.classList.add('cursor-pointer'); c.title = 'Remove label'; c.addEventListener('click', onClick); }
    return c;
  }

  function rowFor(n) {
    var r = el('div', 'px-3 py-2 border-b border-gray-100 dark:border-gray-800 cursor-pointer hover:bg-gray-50 dark:hover:bg-gray-800');
    r.setAttribute('data-note-id', String(n.id));
    r.draggable = true;
    fillRow(r, n);
    r.addEventListener('click', function () { openNote(n.id); });
    r.addEventListener('dragstart', function (e) {
      e.dataTransfer.setData('application/x-zq-note', String(n.id));
      e.dataTransfer.effectAllowed = 'move';
    });
    return r;
  }

  function fillRow(r, n) {
    r.innerHTML = '';
    var t = C.rowTexts(n);
    var top = el('div', 'flex items-baseline gap-2');
    top.appendChild(el('span', 'notes-row-title flex-1 truncate font-medium', t.title));
    top.appendChild(el('span', 'text-xs text-gray-500 shrink-0', C.whenText(n.updated_at, new Date())));
    r.appendChild(top);
    if (t.preview) r.appendChild(el('div', 'notes-row-preview text-xs text-gray-500 truncate', t.preview));
    var meta = el('div', 'flex flex-wrap gap-1 mt-1');
    (n.labels || []).forEach(function (l) { meta.appendChild(labelChip(l)); });
    if (!ownerIs(n)) meta.appendChild(el('span', 'px-1.5 py-0.5 rounded-full text-xs bg-gray-200 dark:bg-gray-700', 'shared by ' + C.namePart(n.owner_email || n.email)));
    else if (n.shared) meta.appendChild(el('span', 'px-1.5 py-0.5 rounded-full text-xs bg-gray-200 dark:bg-gray-700', 'shared'));
    if (meta.childNodes.length) r.appendChild(meta);
    if (st.note && st.note.id === n.id) r.classList.add('bg-blue-50', 'dark:bg-gray-800');
    else r.classList.remove('bg-blue-50', 'dark:bg-gray-800');
  }

  function ownerIs(n) {
    if (n.is_owner) return true;
    return !!me && String(n.email || '').toLowerCase() === me.toLowerCase();
  }

  function renderList() {
    listEl.innerHTML = '';
    if (!notes.length) listEl.appendChild(el('div', 'p-4 text-sm text-gray-500', 'No notes yet'));
    notes.forEach(function (n) { listEl.appendChild(rowFor(n)); });
  }

  function updateRow(n) {
    var r = listEl.querySelector('[data-note-id="' + n.id + '"]');
    if (r) fillRow(r, n);
  }

  function findNote(id) {
    for (var i = 0; i < notes.length; i++) if (notes[i].id === id) return notes[i];
    return null;
  }

  // Dropped files go to the folder being viewed (folder rows take their own).
  listPane.addEventListener('dragover', function (e) {
    if (dragKind(e) !== 'files') return;
    e.preventDefault();
    listPane.classList.add('zq-drop-target');
  });
  listPane.addEventListener('dragleave', function (e) {
    if (!listPane.contains(e.relatedTarget)) listPane.classList.remove('zq-drop-target');
  });
  listPane.addEventListener('drop', function (e) {
    listPane.classList.remove('zq-drop-target');
    if (dragKind(e) !== 'files') return;
    e.preventDefault();
    importFiles(e.dataTransfer.files, viewFolder);
  });

  function importFiles(fileList, folderId) {
    var files = Array.prototype.slice.call(fileList || []);
    if (!files.length) return;
    var fd = new FormData();
    files.forEach(function (f) { fd.append('files', f, f.name); });
    if (folderId) fd.append('folder_id', String(folderId));
    saveNow();
    fetch('/api/notes/import', { method: 'POST', body: fd, credentials: 'same-origin' }).then(jsonOf).then(function (j) {
      var outs = j.outcomes || [];
      var ok = 0;
      importErrors.innerHTML = '';
      outs.forEach(function (o) {
        if (o.kind === 'error') importErrors.appendChild(el('li', '', o.filename + ': ' + o.error));
        else ok++;
      });
      var bad = outs.length - ok;
      importErrors.classList.toggle('hidden', bad === 0);
      if (bad) toast(bad === 1 ? importErrors.textContent : bad + ' files could not be imported', 'error');
      if (ok) {
        toast('Imported ' + ok + (ok === 1 ? ' file' : ' files') + (bad ? ', ' + bad + ' failed' : ''));
        setTimeout(function () { go(location.pathname + location.search); }, 600);
      }
    }, function (err) { toast(err.message, 'error'); });
  }

  function go(url) {
    Promise.resolve(saveNow({ now: true })).then(function () { location.href = url; });
  }

  // ---- toolbar, labels, history and sharing ----------------------------------

  function tbButton(id, text, onClick) {
    var b = el('button', 'px-2 py-1 rounded border border-gray-300 dark:border-gray-600 hover:bg-gray-100 dark:hover:bg-gray-700', text);
    b.type = 'button';
    b.id = id;
    b.addEventListener('click', onClick);
    return b;
  }

  function renderToolbar() {
    toolbar.innerHTML = '';
    var back = tbButton('notes-back', '\u2190', function () { showList(); });
    back.classList.add('sm:hidden');
    back.setAttribute('aria-label', 'Back to the list');
    toolbar.appendChild(back);
    toolbar.appendChild(statusEl);
    toolbar.appendChild(el('span', 'flex-1'));
    var n = st.note;
    banner.classList.add('hidden');
    if (!n) return;
    if (ownerIs(n)) {
      toolbar.appendChild(tbButton('notes-share', n.shared ? 'Shared' : 'Share', openShare));
      toolbar.appendChild(tbButton('notes-labels', 'Labels', toggleLabelMenu));
      toolbar.appendChild(tbButton('notes-history', 'History', openHistory));
      toolbar.appendChild(tbButton('notes-delete', 'Delete', function () {
        confirmThen('Delete this note?', function () {
          fetch('/api/notes/delete?id=' + n.id, { method: 'POST', credentials: 'same-origin' }).then(jsonOf).then(function () {
            st.dirty = false;
            location.href = '/notes';
          }, function (err) { toast(err.message, 'error'); });
        });
      }));
    } else {
      toolbar.appendChild(tbButton('notes-history', 'History', openHistory));
      banner.textContent = 'Shared by ' + C.namePart(n.owner_email || n.email) + (st.canEdit ? ' \u2014 you can edit this note' : ' \u2014 you can only read this note');
      banner.classList.remove('hidden');
    }
  }

  function renderChips() {
    chips.innerHTML = '';
    var n = st.note;
    if (!n) return;
    var own = ownerIs(n);
    (n.labels || []).forEach(function (l) {
      chips.appendChild(labelChip(l, own ? function () {
        sendLabels((n.labels || []).filter(function (x) { return x.id !== l.id; }).map(function (x) { return x.id; }));
      } : null));
    });
  }

  // Label changes send only the labels: no version is added.
  function sendLabels(ids) {
    var n = st.note;
    return postJSON('/api/notes/update', { id: n.id, label_ids: ids }).then(jsonOf).then(function () {
      n.labels = noteLabels.filter(function (l) { return ids.indexOf(l.id) >= 0; });
      if (st.note === n) renderChips();
      updateRow(n);
    }, function (err) { toast(err.message, 'error'); });
  }

  var labelMenu = el('div', 'hidden absolute right-3 mt-1 z-40 w-56 rounded-lg shadow bg-white dark:bg-gray-800 border border-gray-200 dark:border-gray-700 p-2 text-sm');
  labelMenu.id = 'notes-label-menu';
  detail.style.position = 'relative';
  detail.appendChild(labelMenu);
  function toggleLabelMenu() {
    if (!labelMenu.classList.contains('hidden')) { labelMenu.classList.add('hidden'); return; }
    var n = st.note;
    labelMenu.innerHTML = '';
    labelMenu.style.top = (toolbar.offsetTop + toolbar.offsetHeight) + 'px';
    if (!noteLabels.length) labelMenu.appendChild(el('div', 'text-gray-500 px-1', 'No labels yet'));
    noteLabels.forEach(function (l) {
      var row = el('label', 'flex items-center gap-2 px-1 py-1 rounded hover:bg-gray-100 dark:hover:bg-gray-700 cursor-pointer');
      var cb = el('input');
      cb.type = 'checkbox';
      cb.setAttribute('data-label-id', String(l.id));
      cb.checked = (n.labels || []).some(function (x) { return x.id === l.id; });
      cb.addEventListener('change', function () {
        var ids = (n.labels || []).map(function (x) { return x.id; }).filter(function (id) { return id !== l.id; });
        if (cb.checked) ids.push(l.id);
        sendLabels(ids);
      });
      var dot = el('span', 'w-2.5 h-2.5 rounded-full');
      dot.style.backgroundColor = l.color || '#6366f1';
      row.appendChild(cb);
      row.appendChild(dot);
      row.appendChild(el('span', 'truncate', l.name));
      labelMenu.appendChild(row);
    });
    var create = el('button', 'mt-1 px-1 text-blue-600 dark:text-blue-400 hover:underline', '+ Create label');
    create.type = 'button';
    create.addEventListener('click', function () { labelMenu.classList.add('hidden'); openLabelCreate(); });
    labelMenu.appendChild(create);
    labelMenu.classList.remove('hidden');
  }
  document.addEventListener('mousedown', function (e) {
    if (!labelMenu.classList.contains('hidden') && !labelMenu.contains(e.target) && e.target.id !== 'notes-labels') labelMenu.classList.add('hidden');
  });

  var labelDlg = null;
  function openLabelCreate() {
    if (!labelDlg) {
      labelDlg = modal('notes-label-modal', 'Create label');
      var form = el('form', 'flex flex-col gap-2');
      var name = el('input', 'px-2 py-1 rounded border border-gray-300 dark:border-gray-600 bg-transparent');
      name.id = 'notes-label-name';
      name.placeholder = 'Label name';
      var color = el('input', 'w-16 h-8');
      color.type = 'color';
      color.value = '#6366f1';
      color.id = 'notes-label-color';
      var ok = el('button', 'self-end px-3 py-1.5 rounded bg-blue-600 text-white', 'Create');
      ok.type = 'submit';
      form.appendChild(name);
      form.appendChild(color);
      form.appendChild(ok);
      form.addEventListener('submit', function (e) {
        e.preventDefault();
        if (!name.value.trim()) return;
        postJSON('/api/notes/labels/create', { name: name.value.trim(), color: color.value }).then(jsonOf).then(function () {
          go(location.pathname + location.search);
        }, function (err) { toast(err.message, 'error'); });
      });
      labelDlg.body.appendChild(form);
    }
    showModal(labelDlg.root);
    document.getElementById('notes-label-name').focus();
  }
  window.notesOpenLabelModal = openLabelCreate;

  var historyDlg = null;
  function previewInto(box, v, kind) {
    box.innerHTML = '';
    var body = String(v.body || '');
    if (kind === 'sheet') {
      if (body.indexOf('xlsx:b64:') === 0) { box.appendChild(el('div', 'text-sm text-gray-500', 'Workbook version')); return; }
      var table = el('table', 'text-sm border-collapse');
      C.parseCsv(C.decodeStored(body)).slice(0, 200).forEach(function (rec) {
        var tr = el('tr');
        rec.forEach(function (f) { tr.appendChild(el('td', 'border border-gray-300 dark:border-gray-600 px-2 py-0.5', f)); });
        table.appendChild(tr);
      });
      box.appendChild(table);
      return;
    }
    var h = el('h3', 'font-semibold mb-2');
    h.appendChild(renderMarkdown(C.decodeStored(v.title), true));
    box.appendChild(h);
    var b = el('div', 'zq-note-block');
    b.appendChild(renderMarkdown(C.decodeStored(body), false));
    box.appendChild(b);
  }
  function openHistory() {
    var n = st.note;
    if (!historyDlg) historyDlg = modal('notes-history-modal', 'Version history');
    var body = historyDlg.body;
    body.innerHTML = '';
    body.appendChild(el('div', 'text-sm text-gray-500', 'Loading\u2026'));
    showModal(historyDlg.root);
    Promise.resolve(saveNow()).then(function () {
      return fetch('/api/notes/versions?id=' + n.id, { credentials: 'same-origin' });
    }).then(jsonOf).then(function (j) {
      var versions = (j.versions || []).slice(0, VERSIONS_SHOWN);
      body.innerHTML = '';
      var wrap = el('div', 'flex gap-3 min-h-[16rem]');
      var list = el('div', 'w-48 shrink-0 flex flex-col gap-1 text-sm overflow-y-auto');
      list.id = 'notes-history-list';
      var side = el('div', 'flex-1 min-w-0 flex flex-col gap-2');
      var preview = el('div', 'flex-1 overflow-auto border border-gray-200 dark:border-gray-700 rounded p-2');
      preview.id = 'notes-history-preview';
      var restore = el('button', 'self-end px-3 py-1.5 rounded bg-blue-600 text-white hidden', 'Restore this version');
      restore.type = 'button';
      restore.id = 'notes-history-restore';
      side.appendChild(preview);
      side.appendChild(restore);
      wrap.appendChild(list);
      wrap.appendChild(side);
      body.appendChild(wrap);
      if (!versions.length) list.appendChild(el('div', 'text-gray-500', 'No versions'));
      var chosen = null;
      versions.forEach(function (v, i) {
        var d = new Date(v.created_at);
        var row = el('button', 'text-left px-2 py-1 rounded hover:bg-gray-100 dark:hover:bg-gray-700');
        row.type = 'button';
        row.setAttribute('data-version-id', String(v.id));
        row.appendChild(el('div', '', isNaN(d.getTime()) ? v.created_at : d.toLocaleString()));
        if (v.session === 'restore') row.appendChild(el('div', 'text-xs text-amber-600', 'Restore'));
        if (i === 0) row.appendChild(el('div', 'text-xs text-gray-500', 'Current'));
        row.addEventListener('click', function () {
          chosen = v;
          Array.prototype.forEach.call(list.children, function (c) { c.classList.remove('bg-blue-50', 'dark:bg-gray-700'); });
          row.classList.add('bg-blue-50', 'dark:bg-gray-700');
          previewInto(preview, v, n.kind);
          restore.classList.toggle('hidden', !st.canEdit);
        });
        list.appendChild(row);
      });
      restore.addEventListener('click', function () {
        if (!chosen) return;
        postJSON('/api/notes/restore-version', { note_id: n.id, version_id: chosen.id }).then(jsonOf).then(function () {
          st.dirty = false;
          location.reload();
        }, function (err) { toast(err.message, 'error'); });
      });
    }, function (err) {
      body.innerHTML = '';
      body.appendChild(el('div', 'text-sm text-red-600', err.message));
    });
  }

  var shareDlg = null;
  function openShare() {
    var n = st.note;
    if (!shareDlg) shareDlg = modal('notes-share-modal', 'Share note');
    var body = shareDlg.body;
    body.innerHTML = '';
    showModal(shareDlg.root);
    fetch('/api/notes/shares?id=' + n.id, { credentials: 'same-origin' }).then(jsonOf).then(function (j) {
      var shares = (j.shares || []).map(function (s) { return { shared_with: s.shared_with, can_edit: !!s.can_edit }; });
      var users = j.users || [];
      var everyone = shares.filter(function (s) { return s.shared_with === '*'; })[0] || null;
      var people = shares.filter(function (s) { return s.shared_with !== '*'; });
      var form = el('div', 'flex flex-col gap-3 text-sm');
      var evRow = el('label', 'flex items-center gap-2');
      evRow.appendChild(el('span', 'w-24', 'Everyone'));
      var ev = el('select', 'px-2 py-1 rounded border border-gray-300 dark:border-gray-600 bg-transparent');
      ev.id = 'notes-share-everyone';
      [['', 'Not shared'], ['read', 'Can view'], ['edit', 'Can edit']].forEach(function (o) {
        var opt = el('option', '', o[1]);
        opt.value = o[0];
        ev.appendChild(opt);
      });
      ev.value = everyone ? (everyone.can_edit ? 'edit' : 'read') : '';
      evRow.appendChild(ev);
      form.appendChild(evRow);
      var list = el('div', 'flex flex-col gap-1');
      list.id = 'notes-share-list';
      form.appendChild(list);
      var drawPeople = function () {
        list.innerHTML = '';
        people.forEach(function (s, i) {
          var row = el('div', 'flex items-center gap-2');
          row.setAttribute('data-share', s.shared_with);
          row.appendChild(el('span', 'flex-1 truncate', s.shared_with));
          var lab = el('label', 'flex items-center gap-1');
          var cb = el('input');
          cb.type = 'checkbox';
          cb.checked = s.can_edit;
          cb.addEventListener('change', function () { s.can_edit = cb.checked; });
          lab.appendChild(cb);
          lab.appendChild(el('span', '', 'can edit'));
          row.appendChild(lab);
          var rm = el('button', 'text-gray-400 hover:text-red-600 px-1', '\u00d7');
          rm.type = 'button';
          rm.addEventListener('click', function () { people.splice(i, 1); drawPeople(); });
          row.appendChild(rm);
          list.appendChild(row);
        });
      };
      drawPeople();
      var addRow = el('div', 'flex items-center gap-2');
      var input = el('input', 'flex-1 px-2 py-1 rounded border border-gray-300 dark:border-gray-600 bg-transparent');
      input.id = 'notes-share-address';
      input.placeholder = 'name@example.org';
      input.setAttribute('list', 'notes-share-users');
      var dl = el('datalist');
      dl.id = 'notes-share-users';
      users.forEach(function (u) { var o = el('option'); o.value = u; dl.appendChild(o); });
      var addEdit = el('input');
      addEdit.type = 'checkbox';
      addEdit.id = 'notes-share-can-edit';
      var add = el('button', 'px-2 py-1 rounded border border-gray-300 dark:border-gray-600', 'Add');
      add.type = 'button';
      add.id = 'notes-share-add';
      addRow.appendChild(input);
      addRow.appendChild(dl);
      addRow.appendChild(addEdit);
      addRow.appendChild(el('span', '', 'can edit'));
      addRow.appendChild(add);
      form.appendChild(addRow);
      var err = el('div', 'text-red-600 hidden');
      err.id = 'notes-share-error';
      form.appendChild(err);
      var fail = function (msg) { err.textContent = msg; err.classList.remove('hidden'); };
      add.addEventListener('click', function () {
        var a = input.value.trim().toLowerCase();
        err.classList.add('hidden');
        if (!a) return;
        var owner = String(n.email || me).toLowerCase();
        if (a === owner || a === me.toLowerCase()) { fail('You cannot share a note with yourself'); return; }
        if (a === '*' || a.indexOf('@') < 0) { fail('Enter an e-mail address'); return; }
        if (people.some(function (s) { return s.shared_with === a; })) { fail('Already shared with ' + a); return; }
        people.push({ shared_with: a, can_edit: addEdit.checked });
        input.value = '';
        drawPeople();
      });
      var save = el('button', 'self-end px-3 py-1.5 rounded bg-blue-600 text-white', 'Save');
      save.type = 'button';
      save.id = 'notes-share-save';
      save.addEventListener('click', function () {
        var out = people.slice();
        if (ev.value) out.unshift({ shared_with: '*', can_edit: ev.value === 'edit' });
        postJSON('/api/notes/set-shares', { id: n.id, shares: out }).then(jsonOf).then(function () {
          n.shared = out.length > 0;
          hideModal(shareDlg.root);
          renderToolbar();
          updateRow(n);
          toast(n.shared ? 'Sharing saved' : 'Sharing removed');
        }, function (e) { fail(e.message); });
      });
      form.appendChild(save);
      body.appendChild(form);
    }, function (e) { body.appendChild(el('div', 'text-sm text-red-600', e.message)); });
  }

  // ---- sheets ---------------------------------------------------------------

  function bytesToB64(bytes) {
    var u8 = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
    if (typeof u8.toBase64 === 'function') return u8.toBase64();
    var s = '';
    for (var i = 0; i < u8.length; i += 0x8000) s += String.fromCharCode.apply(null, u8.subarray(i, i + 0x8000));
    return btoa(s);
  }

  // A sheet open in the component: st.sheet = { ctrl, note, holder, canEdit,
  // session, lastEdit, dirty, timer, pending, inflight }. The component reports unsaved changes; 3
  // seconds later the page asks it for the workbook, and every workbook it
  // hands over (asked for, or saved by the user inside it) is stored. One
  // store runs at a time per sheet; bytes that arrive meanwhile replace
  // each other and go next, so an older workbook never lands last.
  function storeWorkbook(s, bytes) {
    s.pending = bytes;
    if (s.inflight) return s.inflight;
    var n = s.note;
    var next = function () {
      var b = s.pending;
      s.pending = null;
      if (!b) return null;
      var now = Date.now();
      if (C.sessionExpired(s.lastEdit, now)) s.session = C.newSession(now, Math.random);
      s.lastEdit = now;
      var payload = { id: n.id, body: 'xlsx:b64:' + bytesToB64(b), encoding: 'xlsx', session: s.session };
      if (st.note === n) setStatus('Saving\u2026');
      // Base64 needs no JSON escapes: the request text is put together
      // around it instead of scanning megabytes again.
      var text = '{"id":' + JSON.stringify(payload.id) + ',"body":"' + payload.body + '","encoding":"xlsx","session":' + JSON.stringify(payload.session) + '}';
      return fetch('/api/notes/update', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: text, credentials: 'same-origin' }).then(function (res) {
        return jsonOf(res).then(function () {
          n.body = payload.body;
          n.updated_at = new Date().toISOString();
          if (st.note === n) setStatus(s.pending ? 'Saving\u2026' : 'Saved');
          updateRow(n);
        }, function (err) {
          if (st.note === n) setStatus(res.status === 403 ? 'Read-only' : 'Save failed');
          toast(err.message, 'error');
        });
      }, function () {
        // Not sent: the same workbook goes again 3 seconds later, unless a
        // newer one is waiting by then.
        if (st.note === n) setStatus('Save failed');
        return new Promise(function (resolve) { setTimeout(resolve, RETRY_DELAY_MS); }).then(function () {
          if (!s.pending) s.pending = b;
        });
      }).then(next);
    };
    s.inflight = Promise.resolve().then(next).then(function () { s.inflight = null; });
    return s.inflight;
  }

  // Asks the component for its workbook now; the answer reaches onSave.
  function requestSheetSave(s) {
    clearTimeout(s.timer);
    s.timer = null;
    if (!s.dirty || !s.canEdit) return Promise.resolve(null);
    return s.ctrl.requestSave();
  }

  // Leaves the component's sheet: unsaved changes are fetched first, with
  // the frame hidden but still loaded; then the frame goes.
  function closeSheet(s) {
    if (!s || !s.ctrl) return;
    clearTimeout(s.timer);
    s.holder.classList.add('hidden');
    s.holder.removeAttribute('id');
    s.holder.setAttribute('data-closing', '');
    requestSheetSave(s).then(function () { return s.inflight; }).then(function () {
      s.ctrl.destroy();
      if (s.holder.parentNode) s.holder.parentNode.removeChild(s.holder);
    });
  }

  // Empties the sheet area, except frames of sheets still handing over
  // their last workbook.
  function clearSheetBox() {
    Array.prototype.slice.call(sheetBox.children).forEach(function (c) {
      if (!c.hasAttribute('data-closing')) sheetBox.removeChild(c);
    });
  }

  function showPreviewFrame(n) {
    var frame = el('iframe', 'w-full h-[70vh] border border-gray-200 dark:border-gray-700 rounded bg-white');
    frame.id = 'notes-sheet-preview';
    frame.setAttribute('sandbox', '');
    frame.title = 'Sheet preview';
    sheetBox.appendChild(frame);
    fetch('/api/notes/sheet-preview?id=' + n.id, { credentials: 'same-origin' }).then(function (res) { return res.text(); }).then(function (html) {
      if (st.note === n) frame.srcdoc = html;
    }, function () { if (st.note === n) frame.srcdoc = '<p>Sheet preview unavailable</p>'; });
  }

  function openSheet(n) {
    if (st.sheet && st.sheet.ctrl) closeSheet(st.sheet);
    st.sheet = null;
    clearSheetBox();
    sheetBox.classList.remove('hidden');
    editor.classList.add('hidden');
    var raw = String(n.body || '');
    var xlsx = raw.indexOf('xlsx:b64:') === 0;
    if (isPhone()) { showPreviewFrame(n); return; }
    if (typeof window.__zqZudirazavMount === 'function') {
      var holder = el('div', 'w-full h-[70vh] border border-gray-200 dark:border-gray-700 rounded overflow-hidden');
      holder.id = 'notes-sheet-editor';
      sheetBox.appendChild(holder);
      var s = { ctrl: null, note: n, holder: holder, canEdit: st.canEdit, session: st.session, lastEdit: st.lastEdit,
        dirty: false, timer: null, pending: null, inflight: null };
      s.ctrl = window.__zqZudirazavMount(holder, {
        body: xlsx ? atob(raw.slice(9)) : raw,
        name: st.title || 'Sheet',
        editable: st.canEdit,
        author: me,
        theme: document.documentElement.classList.contains('dark') ? 'dark' : 'light',
        onDirty: function (dirty) {
          s.dirty = !!dirty;
          clearTimeout(s.timer);
          s.timer = null;
          if (!dirty || !s.canEdit) return;
          s.timer = setTimeout(function () { requestSheetSave(s); }, SHEET_SAVE_DELAY_MS);
        },
        // Every workbook the component hands over: asked for, or saved by
        // the user inside it.
        onSave: function (b) {
          clearTimeout(s.timer);
          s.timer = null;
          if (b && s.canEdit) storeWorkbook(s, b);
        },
        onFailed: function () { if (st.note === n) toast('The spreadsheet could not start', 'error'); },
      });
      st.sheet = s;
      return;
    }
    if (xlsx) { showPreviewFrame(n); return; }
    gridEditor(n, raw);
  }

  // The grid editor: the sheet's CSV as a table of fields, saved as CSV.
  function gridEditor(n, csv) {
    var records = C.parseCsv(csv);
    var cols = 1;
    records.forEach(function (r) { cols = Math.max(cols, r.length); });
    if (!records.length) records.push(['']);
    records = records.map(function (r) { while (r.length < cols) r.push(''); return r; });
    st.sheet = { records: records };
    var wrap = el('div', 'flex flex-col gap-2');
    var table = el('table', 'border-collapse text-sm');
    table.id = 'notes-grid';
    var draw = function () {
      table.innerHTML = '';
      records.forEach(function (rec, ri) {
        var tr = el('tr');
        rec.forEach(function (val, ci) {
          var td = el('td', 'border border-gray-300 dark:border-gray-600 p-0');
          var input = el('input', 'w-32 px-1 py-0.5 bg-transparent outline-none focus:bg-blue-50 dark:focus:bg-gray-700');
          input.value = val;
          input.readOnly = !st.canEdit;
          input.setAttribute('data-cell', ri + ':' + ci);
          input.addEventListener('input', function () { records[ri][ci] = input.value; changed(); });
          input.addEventListener('keydown', function (e) {
            if (e.key !== 'Enter') return;
            e.preventDefault();
            var below = table.querySelector('[data-cell="' + (ri + 1) + ':' + ci + '"]');
            if (below) below.focus();
          });
          td.appendChild(input);
          tr.appendChild(td);
        });
        table.appendChild(tr);
      });
    };
    draw();
    wrap.appendChild(table);
    if (st.canEdit) {
      var bar = el('div', 'flex gap-2 text-sm');
      var addRow = tbButton('notes-grid-add-row', '+ Row', function () {
        records.push(new Array(records[0].length).fill(''));
        draw();
        changed();
      });
      var addCol = tbButton('notes-grid-add-col', '+ Column', function () {
        records.forEach(function (r) { r.push(''); });
        draw();
        changed();
      });
      bar.appendChild(addRow);
      bar.appendChild(addCol);
      wrap.appendChild(bar);
    }
    sheetBox.appendChild(wrap);
  }

  // ---- opening notes --------------------------------------------------------

  function showList() {
    if (!isPhone()) return;
    detail.classList.add('hidden');
    listPane.classList.remove('hidden');
  }
  function showDetail() {
    detail.classList.remove('hidden');
    detail.classList.add('flex');
    if (isPhone()) listPane.classList.add('hidden');
  }

  function replaceAddress(id) {
    var q = new URLSearchParams();
    q.set('id', String(id));
    ['label', 'q', 'folder'].forEach(function (k) { var v = params.get(k); if (v) q.set(k, v); });
    history.replaceState(history.state, '', '/notes?' + q.toString());
  }

  function openNote(id) {
    var n = findNote(id);
    if (!n) return;
    if (st.note === n) { showDetail(); return; }
    if (st.note) saveNow({ now: true });
    if (st.sheet && st.sheet.ctrl) closeSheet(st.sheet);
    var prev = st.note;
    st.note = n;
    st.title = n.title || '';
    st.lines = C.splitLines(n.body);
    st.open = null;
    st.range = null;
    st.dirty = false;
    st.sheet = null;
    clearTimeout(st.timer);
    clearTimeout(st.retry);
    st.session = C.newSession(Date.now(), Math.random);
    st.lastEdit = Date.now();
    st.canEdit = ownerIs(n) || !!n.can_edit;
    replaceAddress(n.id);
    if (prev) updateRow(prev);
    updateRow(n);
    showDetail();
    emptyEl.classList.add('hidden');
    labelMenu.classList.add('hidden');
    setStatus(st.canEdit ? '' : 'Read-only');
    renderToolbar();
    renderChips();
    renderTitle();
    for (var i = 0; i < blocks.length; i++) if (blocks[i] !== ta) blocks[i].remove();
    blocks = [];
    pending = [];
    if (n.kind === 'sheet') {
      openSheet(n);
    } else {
      sheetBox.classList.add('hidden');
      clearSheetBox();
      editor.classList.remove('hidden');
      scroller.scrollTop = 0;
      render();
    }
    // The list tells only owners' rights; other readers learn theirs (and
    // the owner) from the note itself.
    if (!ownerIs(n) && !n.__checked) {
      fetch('/api/notes/get?id=' + n.id, { credentials: 'same-origin' }).then(jsonOf).then(function (full) {
        n.__checked = true;
        n.can_edit = !!full.can_edit;
        n.owner_email = full.owner_email || n.owner_email;
        if (st.note !== n) return;
        st.canEdit = n.can_edit;
        setStatus(st.canEdit ? '' : 'Read-only');
        renderToolbar();
        // A component already mounted with these rights stays.
        if (n.kind === 'sheet' && !(st.sheet && st.sheet.ctrl && st.sheet.canEdit === st.canEdit)) openSheet(n);
      }, function () {});
    }
  }

  function fetchAndOpen(id) {
    return fetch('/api/notes/get?id=' + id, { credentials: 'same-origin' }).then(jsonOf).then(function (full) {
      var n = decodeNote(full);
      n.__checked = true;
      if (!findNote(n.id)) notes.unshift(n);
      renderList();
      openNote(n.id);
    });
  }

  function createNote(kind) {
    var q = viewFolder ? '?folder_id=' + viewFolder : '';
    Promise.resolve(saveNow()).then(function () {
      return postJSON('/api/notes/create' + q, { title: '', body: '', kind: kind, label_ids: [] });
    }).then(jsonOf).then(function (j) {
      return fetchAndOpen(j.id);
    }).catch(function (err) { toast(err.message, 'error'); });
  }
  window.notesNew = function () { createNote('note'); };
  newSheetBtn.addEventListener('click', function () { createNote('sheet'); });

  // ---- start ----------------------------------------------------------------

  renderFolders();
  renderList();
  renderToolbar();
  var wanted = parseInt(params.get('id') || '0', 10) || 0;
  if (wanted && findNote(wanted)) openNote(wanted);
  else if (wanted) fetchAndOpen(wanted).catch(function () { toast('Note not found', 'error'); });
  else if (!isPhone() && notes.length) openNote(notes[0].id);
  else emptyEl.classList.remove('hidden');

  // Hooks for the browser tests and the benchmark.
  window.__zqNotesEditor = {
    state: st,
    render: render,
    openLine: openLine,
    saveNow: saveNow,
    // Blocks still waiting to be rendered.
    pendingBlocks: function () { return pending.length; },
  };
})();
