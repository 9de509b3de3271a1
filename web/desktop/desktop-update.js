// The update banner of the suite windows: shows the state of the desktop
// program's update service (event "zq:update:state" and UpdateService.Status)
// in a box in the bottom-right corner and calls the service's methods.
// The download page address is filled in at build time.
(function () {
  'use strict';
  if (window.__zqUpdateBannerInstalled) return;
  window.__zqUpdateBannerInstalled = true;

  var DOWNLOAD_PAGE = '@MQ_DOWNLOAD_PAGE_URL@';
  var BANNER_ID = 'zq-update-banner';

  function only(v) { return Array.isArray(v) && v.length === 1 ? v[0] : v; }

  function unwrap(arg) {
    var v = arg;
    if (v && typeof v === 'object' && !Array.isArray(v) && 'data' in v) v = only(v.data);
    if (typeof v === 'string') {
      try { v = JSON.parse(v); } catch (e) { return null; }
    }
    return v && typeof v === 'object' ? v : null;
  }

  function report(what) {
    return function (e) { console.warn('[update] ' + what + ': ' + (e && e.message ? e.message : e)); };
  }

  // Service methods take no arguments: an explicit empty argument would be
  // passed as one and refused.
  function callService(method) {
    return window.__zq.call('UpdateService', method).then(function (r) {
      var v = unwrap(r);
      if (v && v.error) console.warn('[update] ' + method + ': ' + v.error);
      return v;
    });
  }

  function remove() {
    var el = document.getElementById(BANNER_ID);
    if (el) el.parentNode.removeChild(el);
  }

  function banner() {
    var el = document.getElementById(BANNER_ID);
    if (el) return el;
    el = document.createElement('div');
    el.id = BANNER_ID;
    el.setAttribute('role', 'status');
    el.style.cssText = 'position:fixed;right:16px;bottom:16px;max-width:340px;z-index:2147483000;' +
      'box-sizing:border-box;padding:14px 16px;border-radius:10px;background:#fff;color:#111827;' +
      'min-width:240px;border:1px solid #e5e7eb;box-shadow:0 10px 25px rgba(0,0,0,.18);' +
      'font:14px/1.4 system-ui,-apple-system,"Segoe UI",sans-serif;';
    var title = document.createElement('div');
    title.className = 'zq-update-title';
    title.style.cssText = 'font-weight:600;margin-bottom:4px;';
    var text = document.createElement('div');
    text.className = 'zq-update-text';
    text.style.cssText = 'color:#4b5563;margin-bottom:10px;';
    var buttons = document.createElement('div');
    buttons.className = 'zq-update-buttons';
    buttons.style.cssText = 'display:flex;gap:8px;justify-content:flex-end;flex-wrap:wrap;';
    el.appendChild(title);
    el.appendChild(text);
    el.appendChild(buttons);
    document.body.appendChild(el);
    return el;
  }

  function button(label, primary, onClick) {
    var b = document.createElement('button');
    b.type = 'button';
    b.textContent = label;
    b.className = primary ? 'zq-update-primary' : 'zq-update-secondary';
    b.style.cssText = 'cursor:pointer;border-radius:6px;padding:6px 12px;font:inherit;font-weight:500;' +
      (primary ? 'background:#2563eb;color:#fff;border:1px solid #2563eb;'
        : 'background:#fff;color:#374151;border:1px solid #d1d5db;');
    b.addEventListener('click', onClick);
    return b;
  }

  function show(title, text, buttons) {
    var el = banner();
    el.querySelector('.zq-update-title').textContent = title;
    var t = el.querySelector('.zq-update-text');
    t.textContent = text;
    t.style.marginBottom = buttons.length ? '10px' : '0';
    var row = el.querySelector('.zq-update-buttons');
    while (row.firstChild) row.removeChild(row.firstChild);
    row.style.display = buttons.length ? 'flex' : 'none';
    buttons.forEach(function (b) { row.appendChild(b); });
  }

  function install() {
    callService('InstallUpdate').catch(report('install'));
  }
  function later() {
    return button('Remind me later', false, function () {
      callService('SkipVersion').then(remove, report('skip version'));
    });
  }

  function render(state) {
    if (!state || typeof state !== 'object' || !('status' in state)) return;
    var version = state.version ? String(state.version) : '';
    switch (state.status) {
      case 'available':
        if (state.installable === false) {
          show('MailQuill Suite update available',
            'Version ' + version + ' is available. Download it from ' + DOWNLOAD_PAGE + '.',
            [button('Download page', true, function () { window.__zq.openURL(DOWNLOAD_PAGE); }), later()]);
        } else {
          show('MailQuill Suite update available', 'Version ' + version + ' is ready to install.',
            [button('Install update', true, install), later()]);
        }
        return;
      case 'downloading':
        show('Downloading update…', String(Number(state.progress) || 0) + '%', [button('Hide', false, remove)]);
        return;
      case 'installing':
        show('Installing - apps will restart', 'This may take a minute.', []);
        return;
      case 'ready':
        show('Update downloaded', 'Version ' + version + ' installs on next restart.',
          [button('Install update', true, install), later()]);
        return;
      default:
        remove();
    }
  }

  function start() {
    if (window.ZQ_DESKTOP !== true) return;
    var z = window.__zq;
    if (!z || typeof z.on !== 'function' || typeof z.call !== 'function') return;
    z.on('zq:update:state', function (ev) { render(unwrap(ev)); });
    callService('Status').then(render, report('status'));
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
