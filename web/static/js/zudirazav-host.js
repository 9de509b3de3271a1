// Host side of the spreadsheet component: mounts the component's start page
// in a frame of this origin and speaks its window-message protocol, and
// relays the component's edit commands between the open copies of a shared
// sheet (the relay endpoints under /api/files/relay).
//
// Page functions:
//   __zqZudirazavMount(element, options) -> controller
//   __zqZudirazavThemeSync(mode)
//   __zqZudirazavRelay(controller, fileId, email, callbacks) -> { close() }
(function () {
  'use strict';

  var START_TIMEOUT_MS = 30000;
  var SAVE_TIMEOUT_MS = 10000;
  var THEME_RELOAD_MS = 350;
  var RELAY_DELAY_MS = 120;
  var RELAY_BATCH = 50;
  var RELAY_RETRY_MS = 1000;

  var mounted = new Set();

  // A body is opened as CSV when it is empty, or when it holds no NUL, does
  // not look like a ZIP archive and has at least one separator or newline.
  function isCsvBody(body) {
    if (body.length === 0) return true;
    if (body.indexOf('\u0000') >= 0) return false;
    if (body.length > 2 && body.charCodeAt(0) === 0x50 && body.charCodeAt(1) === 0x4b) return false;
    return /[,;\t\r\n]/.test(body);
  }

  function bodyBytes(body) {
    var u8 = new Uint8Array(body.length);
    for (var i = 0; i < body.length; i++) u8[i] = body.charCodeAt(i) & 0xff;
    return u8.buffer;
  }

  function frameAddress(author, theme) {
    var src = '/zudirazav/index.html?host=parent';
    if (author) src += '&author=' + encodeURIComponent(author);
    if (theme) src += '&theme=' + encodeURIComponent(theme);
    return src;
  }

  function call(fn) {
    if (typeof fn !== 'function') return;
    try { fn.apply(null, Array.prototype.slice.call(arguments, 1)); } catch (err) { setTimeout(function () { throw err; }); }
  }

  function mount(element, options) {
    var opts = options || {};
    var body = String(opts.body == null ? '' : opts.body);
    var name = opts.name ? String(opts.name) : 'Sheet';
    var origin = window.location.origin;
    var frame = document.createElement('iframe');
    frame.title = 'Sheet editor';
    frame.style.width = '100%';
    frame.style.height = '100%';
    frame.style.border = '0';
    frame.style.display = 'block';
    if (!opts.editable) frame.setAttribute('aria-readonly', 'true');
    var src = frameAddress(opts.author, opts.theme);
    frame.src = src;

    var ready = false;
    var failed = false;
    var destroyed = false;
    var pendingSaves = [];
    var commandListeners = [];
    var themeTimer = null;
    var latest = null;
    // Co-editing state and other editors' commands that arrive before the
    // component is ready (at mount, or while a theme change reloads it):
    // handed over once it is, since the frame's start page would drop them.
    var coediting = null;
    var heldApplies = [];

    function post(msg) {
      if (destroyed || !frame.contentWindow) return;
      frame.contentWindow.postMessage(msg, origin);
    }

    function fail(reason) {
      if (failed || destroyed) return;
      failed = true;
      clearTimeout(watchdog);
      call(opts.onFailed, reason);
    }

    var watchdog = setTimeout(function () { if (!ready) fail('timeout'); }, START_TIMEOUT_MS);

    function settleSaves(bytes) {
      var waiting = pendingSaves;
      pendingSaves = [];
      waiting.forEach(function (p) { clearTimeout(p.timer); p.resolve(bytes); });
    }

    function onMessage(e) {
      if (e.source !== frame.contentWindow || e.origin !== origin) return;
      var m = e.data;
      if (!m || typeof m !== 'object' || typeof m.type !== 'string') return;
      switch (m.type) {
        case 'zudirazav:ready':
          if (ready || failed) return;
          ready = true;
          clearTimeout(watchdog);
          // After a reload the newest workbook this host has seen saved is
          // opened, not the body the mount began with.
          if (latest) post({ type: 'zudirazav:open', name: name + '.xlsx', bytes: latest.slice(0) });
          else post({ type: 'zudirazav:open', name: name + (isCsvBody(body) ? '.csv' : '.xlsx'), bytes: bodyBytes(body) });
          if (coediting !== null) post({ type: 'zudirazav:coedit', on: coediting });
          heldApplies.splice(0).forEach(post);
          break;
        case 'zudirazav:dirty':
          call(opts.onDirty, !!m.dirty);
          break;
        case 'zudirazav:save':
          if (!m.bytes) return;
          latest = m.bytes.slice(0);
          call(opts.onSave, m.bytes);
          break;
        case 'zudirazav:saveBytes':
          if (!pendingSaves.length) return;
          if (m.error || !m.bytes) { settleSaves(null); return; }
          latest = m.bytes.slice(0);
          settleSaves(m.bytes);
          call(opts.onSave, m.bytes);
          break;
        case 'zudirazav:commands':
          if (!Array.isArray(m.commands) || !m.commands.length) return;
          call(opts.onCommands, m.commands);
          commandListeners.forEach(function (fn) { call(fn, m.commands); });
          break;
        case 'zudirazav:failed':
          fail(m.error ? String(m.error) : 'failed');
          break;
        default:
          break;
      }
    }
    window.addEventListener('message', onMessage);

    element.textContent = '';
    element.appendChild(frame);

    var ctrl = {
      frame: frame,
      // Resolves with the workbook as XLSX bytes, or null when the component
      // answers with an error, without bytes, or not within 10 seconds.
      requestSave: function () {
        return new Promise(function (resolve) {
          if (destroyed) { resolve(null); return; }
          var p = { resolve: resolve, timer: 0 };
          p.timer = setTimeout(function () {
            var i = pendingSaves.indexOf(p);
            if (i >= 0) pendingSaves.splice(i, 1);
            resolve(null);
          }, SAVE_TIMEOUT_MS);
          pendingSaves.push(p);
          post({ type: 'zudirazav:saveBytesRequest' });
        });
      },
      setTheme: function (mode) {
        if (destroyed) return;
        var m = mode === 'dark' ? 'dark' : 'light';
        post({ type: 'zudirazav:theme', mode: m });
        clearTimeout(themeTimer);
        themeTimer = setTimeout(function () {
          if (destroyed) return;
          var url = new URL(frame.getAttribute('src'), window.location.href);
          if (url.searchParams.get('theme') === m) return;
          url.searchParams.set('theme', m);
          // A reload asks the component for a fresh start, watched again.
          ready = false;
          failed = false;
          clearTimeout(watchdog);
          watchdog = setTimeout(function () { if (!ready) fail('timeout'); }, START_TIMEOUT_MS);
          frame.setAttribute('src', url.pathname + url.search);
        }, THEME_RELOAD_MS);
      },
      coedit: function (on) {
        coediting = !!on;
        if (ready) post({ type: 'zudirazav:coedit', on: coediting });
      },
      apply: function (author, commands) {
        if (!Array.isArray(commands) || !commands.length) return;
        var msg = { type: 'zudirazav:apply', author: author, commands: commands };
        if (ready) post(msg);
        else heldApplies.push(msg);
      },
      undoAuthor: function (author) { post({ type: 'zudirazav:undoAuthor', author: author }); },
      onCommands: function (fn) {
        commandListeners.push(fn);
        return function () {
          var i = commandListeners.indexOf(fn);
          if (i >= 0) commandListeners.splice(i, 1);
        };
      },
      destroy: function () {
        if (destroyed) return;
        clearTimeout(watchdog);
        clearTimeout(themeTimer);
        window.removeEventListener('message', onMessage);
        settleSaves(null);
        destroyed = true;
        mounted.delete(ctrl);
        if (frame.parentNode) frame.parentNode.removeChild(frame);
      },
    };
    mounted.add(ctrl);
    return ctrl;
  }

  function themeSync(mode) {
    mounted.forEach(function (ctrl) { ctrl.setTheme(mode); });
  }

  // Keeps one mounted component in step with the other open copies of a
  // shared sheet. The first stream starts at the sheet's newest command
  // (hello's lastSeq); after a drop the stream is opened again with the
  // highest number seen, so the server replays what was missed. Ops at or
  // below that cursor are skipped: a repeat would put back an older value.
  function relay(ctrl, fileId, email, callbacks) {
    var cb = callbacks || {};
    var id = Number(fileId);
    var cursor = 0;
    var haveCursor = false;
    var source = null;
    var retryTimer = null;
    var sendTimer = null;
    var queue = [];
    var sending = false;
    var closed = false;
    var lastPeers = 0;

    ctrl.coedit(true);

    function open() {
      if (closed) return;
      var url = '/api/files/relay/stream?id=' + encodeURIComponent(String(id));
      if (haveCursor) url += '&after=' + cursor;
      var es = new EventSource(url);
      source = es;
      es.addEventListener('relay', function (e) {
        if (source !== es) return;
        var ev;
        try { ev = JSON.parse(e.data); } catch (_) { return; }
        if (!ev || typeof ev !== 'object') return;
        if (ev.kind === 'hello') {
          if (!haveCursor) { cursor = Number(ev.lastSeq) || 0; haveCursor = true; }
        } else if (ev.kind === 'ops') {
          onOps(Array.isArray(ev.ops) ? ev.ops : []);
        } else if (ev.kind === 'presence') {
          var n = Array.isArray(ev.peers) ? ev.peers.length : 0;
          lastPeers = n;
          call(cb.onPresence, n);
        }
      });
      es.onerror = function () {
        if (source !== es) return;
        // The browser's own retry would reuse the first address and lose
        // the cursor: reconnect here instead.
        es.close();
        source = null;
        if (closed) return;
        clearTimeout(retryTimer);
        retryTimer = setTimeout(open, RELAY_RETRY_MS);
      };
    }

    function onOps(ops) {
      var batch = [];
      ops.forEach(function (op) {
        var seq = Number(op && op.seq) || 0;
        if (haveCursor && seq <= cursor) return;
        if (seq > cursor) cursor = seq;
        if (op.author === email) return;
        var params = {};
        if (typeof op.params === 'string') {
          try { params = JSON.parse(op.params); } catch (_) { params = {}; }
        } else if (op.params && typeof op.params === 'object') {
          params = op.params;
        }
        if (!params || typeof params !== 'object') params = {};
        batch.push({ seq: seq, id: String(op.id || ''), params: params, author: op.author });
      });
      haveCursor = true;
      if (batch.length) ctrl.apply(email, batch);
    }

    function schedule() {
      clearTimeout(sendTimer);
      sendTimer = setTimeout(flush, RELAY_DELAY_MS);
    }

    function flush() {
      if (closed || sending || !queue.length) return;
      var commands = queue.splice(0, RELAY_BATCH);
      sending = true;
      fetch('/api/files/relay', {
        method: 'POST',
        credentials: 'same-origin',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ id: id, commands: commands }),
      }).then(function (res) { return res.ok; }, function () { return false; }).then(function () {
        // A lost batch is not sent again: the next whole-workbook save
        // carries those changes.
        sending = false;
        if (queue.length) schedule();
      });
    }

    var stopListening = ctrl.onCommands(function (commands) {
      if (closed) return;
      commands.forEach(function (c) {
        if (!c || !c.id) return;
        queue.push({ seq: 0, id: String(c.id), params: c.params === undefined ? {} : c.params });
      });
      schedule();
    });

    open();

    return {
      get cursor() { return cursor; },
      get peers() { return lastPeers; },
      close: function () {
        if (closed) return;
        closed = true;
        clearTimeout(retryTimer);
        clearTimeout(sendTimer);
        stopListening();
        if (source) source.close();
        source = null;
        ctrl.coedit(false);
      },
    };
  }

  window.__zqZudirazavMount = mount;
  window.__zqZudirazavThemeSync = themeSync;
  window.__zqZudirazavRelay = relay;
})();
