// Wake watchdog: after a machine sleep or a frozen window a page can come
// back with its style sheets evicted or with a request path that never
// completes. This repairs the styles (re-style, re-insert sheets, guarded
// reload) and reloads a page whose requests no longer complete.
(function () {
  if (window.__zqWakeWatchdog) return;

  var RELOAD_COOLDOWN_MS = 15000;
  var MAX_RELOADS = 3;
  var HEARTBEAT_MS = 5000;
  var HEARTBEAT_GAP_MS = 25000;
  var NET_PROBE_MS = 4000;
  var NET_RELOAD_MAX = 3;
  var NET_RELOAD_COOLDOWN_MS = 60000;

  var repairing = false;
  var probing = false;
  var lastTick = Date.now();

  function readNum(key) {
    try {
      var n = parseInt(sessionStorage.getItem(key), 10);
      return isFinite(n) ? n : 0;
    } catch (e) {
      return 0;
    }
  }
  function writeNum(key, n) {
    try { sessionStorage.setItem(key, String(n)); } catch (e) {}
  }

  function probeDisplay(cls, want) {
    var el = document.createElement('div');
    el.className = cls;
    el.style.position = 'absolute';
    el.style.left = '-9999px';
    el.style.top = '-9999px';
    document.body.appendChild(el);
    var ok = getComputedStyle(el).display === want;
    el.parentNode.removeChild(el);
    return ok;
  }

  function applied() {
    if (!document.body) return true;
    try {
      return probeDisplay('flex', 'flex') || probeDisplay('hidden', 'none');
    } catch (e) {
      return true;
    }
  }

  function done() { repairing = false; }

  function restyle() {
    var s = document.createElement('style');
    s.textContent = '/*zq-wake-restyle*/';
    (document.head || document.documentElement).appendChild(s);
    requestAnimationFrame(function () { if (s.parentNode) s.parentNode.removeChild(s); });
  }

  function reinsertSheets() {
    var links = document.querySelectorAll('link[rel="stylesheet"]');
    for (var i = 0; i < links.length; i++) {
      var l = links[i];
      if (l.sheet && !l.disabled) continue;
      var n = document.createElement('link');
      n.rel = 'stylesheet';
      n.href = l.getAttribute('href');
      if (l.media) n.media = l.media;
      l.parentNode.insertBefore(n, l.nextSibling);
    }
  }

  function guardedReload() {
    var last = readNum('zq-css-reload');
    var since = Date.now() - last;
    if (last > 0 && since < RELOAD_COOLDOWN_MS) {
      setTimeout(function () { repairing = false; check(); }, RELOAD_COOLDOWN_MS - since + 500);
      return;
    }
    var count = readNum('zq-css-reload-count');
    if (count >= MAX_RELOADS) return;  // give up: stays marked as repairing
    writeNum('zq-css-reload', Date.now());
    writeNum('zq-css-reload-count', count + 1);
    location.reload();
  }

  function check() {
    if (repairing) return;
    probeNetwork();
    if (applied()) {
      if (readNum('zq-css-reload-count') > 0) writeNum('zq-css-reload-count', 0);
      return;
    }
    repairing = true;
    restyle();
    setTimeout(function () {
      if (applied()) return done();
      reinsertSheets();
      setTimeout(function () {
        if (applied()) return done();
        guardedReload();
      }, 1500);
    }, 350);
  }

  function probeNetwork() {
    if (probing || !document.body) return;
    if (typeof fetch !== 'function' || typeof AbortController === 'undefined') return;
    probing = true;
    var ctrl = new AbortController();
    var timer = setTimeout(function () { ctrl.abort(); }, NET_PROBE_MS);
    fetch('/api/auth/check', { cache: 'no-store', signal: ctrl.signal }).then(function () {
      clearTimeout(timer);
      probing = false;
      writeNum('zq-net-ok', Date.now());
      writeNum('zq-net-reload-count', 0);
    }, function () {
      clearTimeout(timer);
      probing = false;
      if (readNum('zq-net-reload-count') >= NET_RELOAD_MAX) return;
      if (Date.now() - readNum('zq-net-ok') < NET_RELOAD_COOLDOWN_MS) return;
      writeNum('zq-net-reload-count', readNum('zq-net-reload-count') + 1);
      writeNum('zq-net-reload', Date.now());
      location.reload();
    });
  }

  window.__zqWakeWatchdog = { check: check, applied: applied, probeNetwork: probeNetwork };

  setInterval(function () {
    var now = Date.now();
    var gap = now - lastTick;
    lastTick = now;
    if (gap > HEARTBEAT_GAP_MS) check();
  }, HEARTBEAT_MS);
  document.addEventListener('visibilitychange', function () {
    if (document.visibilityState === 'visible') check();
  });
  window.addEventListener('focus', check);
  window.addEventListener('pageshow', function (e) {
    check();
    if (e.persisted) setTimeout(check, 0);
  });
  if (document.readyState === 'complete') check();
  else window.addEventListener('load', check);
})();
