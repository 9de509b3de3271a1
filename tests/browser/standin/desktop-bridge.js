// Test stand-in for the desktop bridge script, served by the browser
// harness in place of /static/js/desktop-bridge.js. It behaves like the
// bridge towards the page: zqDesktopInitSSE subscribes to the desktop
// events "zq:sse:" + type and hands type and payload to the page's handler,
// filtered like the real bridge. The desktop events come from a test
// emitter (window.zqBridgeTest.emit) or, in "events" mode, from an
// EventSource on /api/events whose frames are wrapped with the payload's
// `email`, as the desktop process does. The other bridge functions record
// their calls and answer what a test set in zqBridgeTest.answers.
(function () {
  var mode = window.__zqBridgeMode || 'emitter';
  var SUBSCRIBED = ['new_message', 'labels_changed', 'sync_progress', 'calendar_event_changed', 'chat_message',
    'chat_typing', 'chat_dm_request', 'chat_conversation', 'chat_stream_chunk', 'chat_stream_end',
    'auth_expired', 'imap_auth_failed'];
  var listeners = {};
  var test = {
    mode: mode,
    calls: [],
    answers: {
      zqDesktopRequestNotifications: true,
      zqDesktopCheckNotifications: null,
    },
    // Desktop events seen from the stream, in order: [type, email, payload].
    seen: [],
    stream: null,
    // Set once the stream's "connected" frame came.
    connected: false,
    // Raises the desktop event `name` with its one argument (JSON text).
    emit: function (name, text) {
      (listeners[name] || []).slice().forEach(function (fn) { fn(text); });
    },
    // Re-emits a hub event as the desktop process does.
    emitEvent: function (type, email, data) {
      test.emit('zq:sse:' + type, JSON.stringify({ email: email, data: data }));
    },
  };
  window.zqBridgeTest = test;

  function listen(name, fn) {
    (listeners[name] = listeners[name] || []).push(fn);
  }

  function sameAccount(email) {
    if (!email) return true;
    var viewed = typeof window.getCurrentAccountEmail === 'function' ? window.getCurrentAccountEmail() : '';
    return String(email).toLowerCase() === String(viewed).toLowerCase();
  }

  function deliver(handler, type, text) {
    var ev;
    try { ev = JSON.parse(text); } catch (e) { return; }
    if (!ev || typeof ev !== 'object') return;
    var data = ev.data && typeof ev.data === 'object' ? ev.data : null;
    if (type === 'new_message' || type === 'labels_changed') {
      if (!sameAccount(ev.email)) return;
      handler(type, data || {});
    } else if (type === 'auth_expired') {
      handler(type, {});
    } else if (type === 'imap_auth_failed') {
      handler(type, data && data.email ? data : {});
    } else {
      handler(type, data || {});
    }
  }

  function openStream() {
    if (typeof EventSource !== 'function' || test.stream) return;
    var es = new EventSource('/api/events');
    test.stream = es;
    es.addEventListener('connected', function () { test.connected = true; });
    SUBSCRIBED.forEach(function (type) {
      es.addEventListener(type, function (e) {
        var data = {};
        try { data = JSON.parse(e.data); } catch (err) { data = {}; }
        var email = data && typeof data === 'object' && data.email ? data.email : '';
        test.seen.push([type, email, data]);
        test.emit('zq:sse:' + type, JSON.stringify({ email: email, data: data }));
      });
    });
  }

  function record(name, args) {
    test.calls.push([name].concat(Array.prototype.slice.call(args)));
    return test.answers[name];
  }

  window.zqDesktopInitSSE = function (handler) {
    record('zqDesktopInitSSE', []);
    SUBSCRIBED.forEach(function (type) {
      listen('zq:sse:' + type, function (text) { deliver(handler, type, text); });
    });
    if (mode === 'events') openStream();
  };
  window.zqDesktopRequestNotifications = function () {
    return Promise.resolve(record('zqDesktopRequestNotifications', arguments));
  };
  window.zqDesktopCheckNotifications = function () {
    return Promise.resolve(record('zqDesktopCheckNotifications', arguments));
  };
  window.zqDesktopOpenCompose = function () { return record('zqDesktopOpenCompose', arguments); };
  window.zqDesktopCloseWindow = function () { return record('zqDesktopCloseWindow', arguments); };
  window.zqDesktopSetChatViewing = function () { return record('zqDesktopSetChatViewing', arguments); };
})();
