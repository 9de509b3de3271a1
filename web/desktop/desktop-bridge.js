// The page side of the desktop services: pages call the desktop program's
// services by name through the webview runtime (window.__zq) and receive its
// desktop events.
//
// This file is the one source of two variants, cut apart at build time by
// cmake/DesktopScripts.cmake: the server's static js/desktop-bridge.js keeps
// the "server" blocks, the suite proxy's copy keeps the "suite" blocks.
// Everything outside a block is shared, so the two cannot drift.
(function () {
  'use strict';
  if (window.__zqDesktopBridgeInstalled) return;
//#if server
  // The server's pages load this copy in web browsers too. The desktop's
  // windows get the runtime at document start, before any page script, so a
  // page without it is in a browser: it keeps its own links, requests,
  // windows and notifications, as if this script were not there.
  if (!(window.__zq && typeof window.__zq.call === 'function')) return;
//#endif
  window.__zqDesktopBridgeInstalled = true;

  // --- the runtime -------------------------------------------------------

  var POLL_MS = 50;
  var POLL_LIMIT = 200;
  var polls = 0;
  var gaveUp = false;
  var poller = null;
  // Callbacks waiting for the runtime: { fn, until } (until: poll count).
  var waiting = [];

  function runtime() {
    var z = window.__zq;
    return z && typeof z.call === 'function' && typeof z.on === 'function' ? z : null;
  }

  function settle() {
    var z = runtime();
    var now = waiting;
    waiting = [];
    now.forEach(function (w) {
      if (z) w.fn(z);
      else if (gaveUp || polls >= w.until) w.fn(null);
      else waiting.push(w);
    });
    if (z || gaveUp || !waiting.length) {
      if (poller) clearInterval(poller);
      poller = null;
    }
  }

  function poll() {
    polls += 1;
    if (!runtime() && polls >= POLL_LIMIT && !gaveUp) {
      gaveUp = true;
      console.error('[desktop] the desktop runtime did not arrive; desktop services are unavailable');
    }
    settle();
  }

  // Calls fn with the runtime as soon as it is there, or with null after
  // `limit` more polls (at most the bridge's own limit).
  function withRuntime(fn, limit) {
    var z = runtime();
    if (z) { fn(z); return; }
    if (gaveUp) { fn(null); return; }
    waiting.push({ fn: fn, until: Math.min(POLL_LIMIT, polls + (limit || POLL_LIMIT)) });
    if (!poller) poller = setInterval(poll, POLL_MS);
  }

  function whenRuntime(limit) {
    return new Promise(function (resolve) { withRuntime(resolve, limit); });
  }

  // A service call; rejects when the runtime never arrives.
  function call(service, method, args) {
    return whenRuntime().then(function (z) {
      if (!z) throw new Error('desktop runtime unavailable');
      return z.call(service, method, args || []);
    });
  }

  function only(v) { return Array.isArray(v) && v.length === 1 ? v[0] : v; }

  function quiet(what) {
    return function (e) { console.warn('[desktop] ' + what + ': ' + (e && e.message ? e.message : e)); };
  }

  // Subscribes to a desktop event once the runtime is there.
  function listen(name, cb) {
    withRuntime(function (z) { if (z) z.on(name, cb); });
  }

  // --- page functions ----------------------------------------------------

  function zqShellPayload(arg) {
    if (arg && typeof arg === 'object' && !Array.isArray(arg) && 'data' in arg) {
      return only(arg.data);
    }
    return arg;
  }
  window.zqShellPayload = zqShellPayload;

  window.zqDesktopOpenCompose = function (url) {
    return call('WindowService', 'OpenCompose', [String(url)]).catch(quiet('open compose'));
  };

  window.zqDesktopCloseWindow = function () {
    return call('WindowService', 'CloseCurrent', []).catch(quiet('close window'));
  };

  window.zqDesktopSetChatViewing = function (id) {
    return call('NotifyService', 'SetChatViewing', [Number(id) || 0]).catch(quiet('chat viewing'));
  };

  window.zqDesktopNotifyNewMail = function (title, body, url) {
    return call('NotifyService', 'NotifyNewMail', [String(title || ''), String(body || ''), String(url || '')])
      .catch(quiet('notify'));
  };

  window.zqDesktopRequestNotifications = function () {
    return call('NotifyService', 'RequestAuthorization', [])
      .then(function (v) { return only(v) === true; }, function () { return false; });
  };

  window.zqDesktopCheckNotifications = function () {
    return call('NotifyService', 'CheckAuthorization', [])
      .then(function (v) { return only(v) === true; }, function () { return null; });
  };

//#if server
  window.zqDesktopOpenViewer = function (id, name, url) {
    var title = name ? String(name) : 'File ' + id;
    return call('WindowService', 'OpenViewer', [Number(id) || 0, title, String(url)]).catch(quiet('open viewer'));
  };
//#endif

//#if suite
  window.zqSuiteLaunch = function (app) {
    var menu = document.getElementById('nav-switcher-menu');
    if (menu) menu.classList.add('hidden');
    return call('SuiteService', 'LaunchApp', [String(app)]).then(function (r) {
      r = only(r);
      if (r !== 'ok' && r !== 'self') console.warn('[suite] launch ' + app + ': ' + r);
      return r;
    }, quiet('launch ' + app));
  };
//#endif

  // --- links to the outside ---------------------------------------------

  // External: protocol-relative, or a scheme other than "javascript:".
  function isExternal(href) {
    if (href.slice(0, 2) === '//') return true;
    if (!/^[A-Za-z][A-Za-z0-9+.\-]*:/.test(href)) return false;
    return !/^javascript:/i.test(href);
  }

  document.addEventListener('click', function (evt) {
    if (evt.defaultPrevented) return;
    var t = evt.target;
    var link = t && typeof t.closest === 'function' ? t.closest('a[href]') : null;
    if (!link) return;
    var href = (link.getAttribute('href') || '').trim();
    if (!isExternal(href)) return;
    evt.preventDefault();
    evt.stopPropagation();
    if (/^mailto:/i.test(href)) {
      window.zqDesktopOpenCompose('/compose?mailto=' + encodeURIComponent(href));
      return;
    }
    var url = href.slice(0, 2) === '//' ? 'https:' + href : href;
    withRuntime(function (z) {
      if (z && typeof z.openURL === 'function') z.openURL(url);
      else console.warn('[desktop] cannot open ' + url + ': no desktop runtime');
    });
  }, true);

  // --- notification clicks ----------------------------------------------

  listen('mailquill:notification-click', function (ev) {
    var to = zqShellPayload(ev);
    if (typeof to !== 'string' || to.charAt(0) !== '/' || to.charAt(1) === '/') return;
    if (to.indexOf('/chat') === 0 || typeof window.htmxNavigate !== 'function') {
      window.location.href = to;
    } else {
      window.htmxNavigate(to);
    }
  });

//#if suite
  // --- window opening ----------------------------------------------------

  var browserOpen = window.open;
  window.open = function (url) {
    if (typeof url !== 'string' || url.charAt(0) !== '/' || url.charAt(1) === '/') {
      return browserOpen.apply(window, arguments);
    }
    var args = arguments;
    var name = 'window';
    var title = 'MailQuill';
    if (url.indexOf('/mailbox/') === 0) {
      var seg = url.slice('/mailbox/'.length).split(/[/?#]/)[0];
      try { seg = decodeURIComponent(seg); } catch (e) { /* kept as it came */ }
      name = 'mailbox-' + seg;
      title = 'Mailbox — ' + seg;
    }
    withRuntime(function (z) {
      if (!z) { browserOpen.apply(window, args); return; }
      z.call('WindowService', 'OpenInWindow', [name, title, url]).catch(function () {
        window.location.href = url;
      });
    }, 40);
    return null;
  };
//#endif

  // --- the request bridge ------------------------------------------------

  var BRIDGE_MIN = 8192;
  var BRIDGE_WAIT_POLLS = 120;  // 6 s

  function appPath(input) {
    return typeof input === 'string' && input.charAt(0) === '/' && input.charAt(1) !== '/' &&
      input.indexOf('://') < 0;
  }

  function contentType(headers) {
    if (!headers) return '';
    if (typeof Headers === 'function' && headers instanceof Headers) return headers.get('Content-Type') || '';
    if (Array.isArray(headers)) {
      for (var i = 0; i < headers.length; i++) {
        if (String(headers[i][0]).toLowerCase() === 'content-type') return String(headers[i][1]);
      }
      return '';
    }
    for (var k in headers) {
      if (k.toLowerCase() === 'content-type') return String(headers[k]);
    }
    return '';
  }

  function base64(buf) {
    var bytes = new Uint8Array(buf);
    var out = '';
    for (var i = 0; i < bytes.length; i += 0x8000) {
      out += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return btoa(out);
  }

  // The service's Response as a fetch answer; null when malformed.
  function fetchAnswer(res, path) {
    res = only(res);
    if (!res || typeof res !== 'object' || typeof res.status !== 'number') return null;
    var text = typeof res.bodyText === 'string' ? res.bodyText : '';
    var hasJSON = res.json !== null && res.json !== undefined;
    var type = hasJSON ? 'application/json' : 'text/plain';
    return {
      ok: res.status >= 200 && res.status <= 299,
      status: res.status,
      statusText: typeof res.statusText === 'string' ? res.statusText : '',
      url: path,
      redirected: false,
      headers: new Headers({ 'Content-Type': type }),
      text: function () { return Promise.resolve(text); },
      json: function () { return hasJSON ? Promise.resolve(res.json) : Promise.reject(new Error('Not JSON')); },
    };
  }

  if (!window.__zqFetchBridged && typeof window.fetch === 'function') {
    window.__zqFetchBridged = true;
    var realFetch = window.fetch;

    var bridged = function (input, init, path, makeCall) {
      return whenRuntime(BRIDGE_WAIT_POLLS).then(function (z) {
        if (!z) return realFetch.call(window, input, init);
        return makeCall(z).then(function (res) {
          var answer = fetchAnswer(res, path);
          return answer || realFetch.call(window, input, init);
        }, function () {
          return realFetch.call(window, input, init);
        });
      });
    };

    window.fetch = function (input, init) {
      var method = init && init.method ? String(init.method).toUpperCase() : 'GET';
      var body = init ? init.body : undefined;
      if (method !== 'POST' || !appPath(input)) return realFetch.call(window, input, init);
      if (typeof body === 'string' && body.length > BRIDGE_MIN) {
        var type = contentType(init.headers) || 'application/json';
        return bridged(input, init, input, function (z) {
          return z.call('UploadService', 'Post', [input, type, body]);
        });
      }
      if (typeof FormData === 'function' && body instanceof FormData) {
        var files = [];
        var fields = {};
        body.forEach(function (value, key) {
          if (typeof Blob === 'function' && value instanceof Blob) files.push([key, value]);
          else fields[key] = String(value);
        });
        if (files.length) {
          return bridged(input, init, input, function (z) {
            return Promise.all(files.map(function (f) {
              return f[1].arrayBuffer().then(function (buf) {
                return {
                  field: f[0],
                  name: f[1].name || 'file',
                  type: f[1].type || 'application/octet-stream',
                  dataB64: base64(buf),
                };
              });
            })).then(function (args) {
              return z.call('UploadService', 'Upload', [input, args, fields]);
            });
          });
        }
      }
      return realFetch.call(window, input, init);
    };
  }

  // --- live events ----------------------------------------------------

  var WITH_ACCOUNT = { new_message: true, labels_changed: true };
  var DATA_OR_EMPTY = ['labels_changed', 'sync_progress', 'calendar_event_changed'];
  var CHAT = ['chat_message', 'chat_typing', 'chat_dm_request', 'chat_conversation', 'chat_stream_chunk',
    'chat_stream_end'];

  function parsePayload(ev) {
    var v = zqShellPayload(ev);
    if (typeof v === 'string') {
      try { v = JSON.parse(v); } catch (e) { return null; }
    }
    return v && typeof v === 'object' && !Array.isArray(v) ? v : null;
  }

  function hasData(p) { return !!p && p.data !== undefined && p.data !== null; }

  // False when the event belongs to an account other than the one shown.
  function forShownAccount(p) {
    var email = p && typeof p.email === 'string' ? p.email : '';
    var shown = '';
    try {
      if (typeof window.getCurrentAccountEmail === 'function') shown = String(window.getCurrentAccountEmail() || '');
    } catch (e) { shown = ''; }
    return !email || !shown || email.toLowerCase() === shown.toLowerCase();
  }

  window.zqDesktopInitSSE = function (handle) {
    if (typeof handle !== 'function') return;
    function on(type, deliver) {
      listen('zq:sse:' + type, function (ev) {
        var p = parsePayload(ev);
        if (WITH_ACCOUNT[type] && p && !forShownAccount(p)) return;
        deliver(p);
      });
    }
    on('new_message', function (p) { if (hasData(p)) handle('new_message', p.data); });
    DATA_OR_EMPTY.forEach(function (type) {
      on(type, function (p) { handle(type, hasData(p) ? p.data : {}); });
    });
    CHAT.forEach(function (type) {
      on(type, function (p) { if (p) handle(type, hasData(p) ? p.data : {}); });
    });
    on('auth_expired', function () { handle('auth_expired', {}); });
    on('imap_auth_failed', function (p) {
      var d = hasData(p) ? p.data : null;
      handle('imap_auth_failed', d && typeof d === 'object' && d.email ? d : {});
    });
  };
})();
