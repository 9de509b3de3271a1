// The standalone viewer page (/files/view): opens one file. Documents go to
// the document editor under an edit lease (taken at open, renewed by
// heartbeat, released by a beacon on leaving); sheets mount the
// spreadsheet component (or, on a phone layout, the server's read-only
// preview); other uploads show as an image, a PDF frame or a download
// link. The owner's Share button opens the share dialog.
//
// Also the page function zqViewerOpen(id, name), which the files page uses
// to open a file: in a native window through the desktop bridge, else in a
// new tab.
(function () {
  'use strict';

  var SAVE_DELAY_MS = 600;
  var RENAME_DELAY_MS = 600;
  var SHEET_SAVE_DELAY_MS = 3000;
  var MIN_HEARTBEAT_MS = 5000;

  // ---- rules (pure; node's test runner checks them) -------------------------

  // A phone layout: at most 639 px wide, or at most 1023 px wide and at most
  // 500 px high.
  function isPhoneLayout(width, height) {
    return width <= 639 || (width <= 1023 && height <= 500);
  }

  // The lease renewal interval for the advertised heartbeat.
  function heartbeatInterval(heartbeatMs) {
    var hb = Number(heartbeatMs) || 15000;
    return Math.max(MIN_HEARTBEAT_MS, hb - 2000);
  }

  function localPart(email) {
    var s = String(email || '');
    var at = s.indexOf('@');
    return at > 0 ? s.slice(0, at) : s;
  }

  // The share dialog's check of a typed address: { email } to add (trimmed,
  // lower-cased) or { error } with the notice to show. `draft` entries
  // already present give { email, duplicate: true }.
  function checkShareAddress(raw, own, users, draft) {
    var email = String(raw == null ? '' : raw).trim().toLowerCase();
    if (!/^[^\s@]+@[^\s@]*\.[^\s@]*$/.test(email)) return { error: 'Enter a valid e-mail address' };
    if (email === String(own || '').trim().toLowerCase()) return { error: 'That is your own address' };
    var known = (users || []).some(function (u) { return String(u).toLowerCase() === email; });
    if (!known) return { error: 'No account with that address on this server' };
    var dup = (draft || []).some(function (d) { return String(d.shared_with).toLowerCase() === email; });
    return dup ? { email: email, duplicate: true } : { email: email };
  }

  // The permission line of a file record.
  function permissionText(f) {
    if (!f) return '';
    if (!f.is_owner) {
      return f.can_edit ? 'Shared with you \u00b7 you can edit' : 'Read-only \u00b7 shared by ' + localPart(f.email);
    }
    return f.shared ? 'Shared' : '';
  }

  var rules = {
    isPhoneLayout: isPhoneLayout, heartbeatInterval: heartbeatInterval, localPart: localPart,
    checkShareAddress: checkShareAddress, permissionText: permissionText,
  };
  if (typeof module === 'object' && module.exports) module.exports = rules;
  if (typeof window === 'undefined') return;

  // ---- opening a file from elsewhere ----------------------------------------

  function viewerAddress(id) {
    return '/files/view?id=' + encodeURIComponent(String(id));
  }

  // `win`: a tab the caller opened already (during the user's click), which
  // is pointed at the viewer.
  function zqViewerOpen(id, name, win) {
    var url = viewerAddress(id);
    if (typeof window.zqDesktopOpenViewer === 'function') {
      if (win) win.close();
      window.zqDesktopOpenViewer(id, name, url);
      return;
    }
    if (win && !win.closed) { win.location.href = url; return; }
    window.open(url, '_blank');
  }
  window.zqViewerOpen = zqViewerOpen;

  // ---- the viewer page --------------------------------------------------------

  var $ = function (id) { return document.getElementById(id); };

  function notify(message) {
    if (typeof window.showToast === 'function') window.showToast(message, 'error');
    else window.alert(message);
  }

  function postJSON(url, body, extra) {
    var init = {
      method: 'POST', credentials: 'same-origin',
      headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
    };
    if (extra) Object.keys(extra).forEach(function (k) { init[k] = extra[k]; });
    return fetch(url, init);
  }

  // The error text of a failed answer ({"error"} or the bare text).
  function errorOf(res) {
    return res.text().then(function (t) {
      try {
        var j = JSON.parse(t);
        if (j && typeof j.error === 'string') return j.error;
      } catch (e) { /* bare text */ }
      return String(t || ('HTTP ' + res.status)).trim();
    }, function () { return 'HTTP ' + res.status; });
  }

  function jsonOrError(res) {
    if (res.ok) return res.json();
    return errorOf(res).then(function (msg) { var e = new Error(msg); e.status = res.status; throw e; });
  }

  function readConfig() {
    var node = $('zq-file-config');
    if (!node) return null;
    var cfg = {};
    try { cfg = JSON.parse(node.textContent || '{}') || {}; } catch (e) { cfg = {}; }
    var email = String(cfg.email == null ? '' : cfg.email);
    if (email.length >= 2 && email.charAt(0) === '"' && email.charAt(email.length - 1) === '"') email = email.slice(1, -1);
    return { id: Number(cfg.id) || 0, email: email };
  }

  var V = {
    cfg: null,
    file: null,
    area: null,
    status: null,
    // documents
    editable: false,
    leaseHeld: false,
    leaseLost: false,
    leaseTimer: null,
    saveTimer: null,
    // sheets
    ctrl: null,
    relay: null,
    sheetTimer: null,
    renameTimer: null,
    wasCsv: false,
    knownName: '',
    // share dialog
    draft: [],
    users: [],
  };

  function setStatus(text) { if (V.status) V.status.textContent = text; }

  function showBanner(text) {
    var b = $('fv-banner');
    b.textContent = text;
    b.classList.remove('hidden');
  }

  function showNote(text) {
    var n = $('fv-note');
    n.textContent = text;
    n.classList.remove('hidden');
  }

  function areaMessage(text) {
    V.area.textContent = '';
    var p = document.createElement('p');
    p.className = 'zq-viewer-message m-auto p-6 text-center text-gray-600 dark:text-gray-300';
    p.textContent = text;
    V.area.appendChild(p);
  }

  function isDark() { return document.documentElement.classList.contains('dark'); }

  function nameValue() { return $('fv-name').value.trim(); }

  // ---- documents --------------------------------------------------------------

  // Markup from a body: HTML bodies as stored (the server sanitised them),
  // other text rendered from Markdown. Scriptable parts are removed either
  // way before the markup enters the page.
  function docMarkup(body) {
    var text = String(body || '');
    var html = text;
    if (text && !/<[a-zA-Z][^>]*>/.test(text)) {
      html = window.marked && typeof window.marked.parse === 'function'
        ? window.marked.parse(text) : text.replace(/[&<>]/g, function (c) { return { '&': '&amp;', '<': '&lt;', '>': '&gt;' }[c]; });
    }
    var tpl = document.createElement('template');
    tpl.innerHTML = html;
    var frag = tpl.content;
    Array.prototype.slice.call(frag.querySelectorAll('script,style,iframe,object,embed,link,meta,base,form,img,svg,math'))
      .forEach(function (n) { n.parentNode.removeChild(n); });
    Array.prototype.slice.call(frag.querySelectorAll('*')).forEach(function (n) {
      Array.prototype.slice.call(n.attributes).forEach(function (a) {
        var nm = a.name.toLowerCase();
        if (nm.indexOf('on') === 0) n.removeAttribute(a.name);
        else if ((nm === 'href' || nm === 'src') && !/^(https?:|mailto:|\/|#)/i.test(a.value.trim())) n.removeAttribute(a.name);
      });
    });
    var box = document.createElement('div');
    box.appendChild(frag);
    return box.innerHTML;
  }

  function acquireLease() {
    return fetch('/api/files/lease-acquire?id=' + V.file.id, { method: 'PUT', credentials: 'same-origin' })
      .then(function (res) {
        if (res.ok) return res.json().then(function (j) { return { ok: true, heartbeat: j && j.heartbeat_ms }; });
        return res.text().then(function (t) {
          var holder = '';
          try { var j = JSON.parse(t); holder = (j && j.holder) || ''; } catch (e) { holder = ''; }
          return { ok: false, holder: holder, status: res.status };
        });
      }, function () { return { ok: false, holder: '', status: 0 }; });
  }

  function startHeartbeat(heartbeatMs) {
    clearInterval(V.leaseTimer);
    V.leaseTimer = setInterval(function () {
      if (V.leaseLost) return;
      acquireLease().then(function (r) {
        if (!r.ok && !V.leaseLost) leaseLost(r.holder);
      });
    }, heartbeatInterval(heartbeatMs));
  }

  function leaseLost(holder) {
    V.leaseLost = true;
    clearInterval(V.leaseTimer);
    V.leaseTimer = null;
    clearTimeout(V.saveTimer);
    V.saveTimer = null;
    if (window.zqDocEditor) window.zqDocEditor.setReadOnly(true);
    $('fv-name').readOnly = true;
    showBanner((holder ? localPart(holder) : 'Someone else') + ' is now editing this document. Your last save stands.');
  }

  function scheduleDocSave() {
    if (!V.editable || V.leaseLost) return;
    setStatus('Saving\u2026');
    clearTimeout(V.saveTimer);
    V.saveTimer = setTimeout(saveDoc, SAVE_DELAY_MS);
  }

  function saveDoc() {
    V.saveTimer = null;
    if (V.leaseLost) return;
    var body = { id: V.file.id, name: nameValue(), body: window.zqDocEditor.getHTML() };
    postJSON('/api/files/update', body).then(function (res) {
      if (res.ok) { setStatus('Saved'); return; }
      return res.text().then(function (t) {
        var j = null;
        try { j = JSON.parse(t); } catch (e) { j = null; }
        setStatus('Save failed');
        if (res.status === 409 && j && j.holder) { leaseLost(j.holder); return; }
        notify((j && j.error) || String(t).trim() || 'Save failed');
      });
    }, function () {
      setStatus('Save failed');
      notify('Save failed');
    });
  }

  function openDoc() {
    var f = V.file;
    var lease = f.can_edit ? acquireLease() : Promise.resolve(null);
    return lease.then(function (r) {
      if (r && r.ok) {
        V.leaseHeld = true;
        startHeartbeat(r.heartbeat);
      } else if (r) {
        showBanner('Read-only: ' + (r.holder ? localPart(r.holder) : 'someone else') + ' is editing this document.');
      }
      V.editable = !!(f.can_edit && V.leaseHeld);
      $('fv-name').readOnly = !V.editable;
      // The body as it stands now that the lease is settled.
      return fetch('/api/files/get?id=' + f.id, { credentials: 'same-origin' }).then(jsonOrError).then(function (fresh) {
        V.file = fresh;
        mountDoc(fresh.body);
      }, function () { mountDoc(f.body); });
    });
  }

  function mountDoc(body) {
    V.area.textContent = '';
    window.zqDocEditor.mount(V.area, docMarkup(body), scheduleDocSave, { readOnly: !V.editable, notify: notify });
    setStatus(V.editable ? 'Saved' : '');
  }

  function releaseLease() {
    if (!V.file || V.file.kind !== 'doc' || !V.leaseHeld || V.leaseLost) return;
    V.leaseHeld = false;
    clearInterval(V.leaseTimer);
    var payload = JSON.stringify({ id: V.file.id });
    var sent = false;
    try {
      sent = !!(navigator.sendBeacon && navigator.sendBeacon('/api/files/lease-release', new Blob([payload], { type: 'text/plain' })));
    } catch (e) { sent = false; }
    if (!sent) {
      try {
        fetch('/api/files/lease-release', {
          method: 'POST', credentials: 'same-origin', keepalive: true,
          headers: { 'Content-Type': 'application/json' }, body: payload,
        }).catch(function () {});
      } catch (e) { /* leaving anyway */ }
    }
  }

  // ---- sheets -------------------------------------------------------------------

  function base64Of(bytes) {
    var u8 = new Uint8Array(bytes);
    var s = '';
    for (var i = 0; i < u8.length; i += 0x8000) s += String.fromCharCode.apply(null, u8.subarray(i, i + 0x8000));
    return btoa(s);
  }

  function sheetBody(body) {
    var b = String(body || '');
    if (b.indexOf('xlsx:b64:') === 0) {
      try { return atob(b.slice(9)); } catch (e) { return ''; }
    }
    return b;
  }

  function openSheet() {
    var f = V.file;
    V.knownName = f.name;
    if (isPhoneLayout(window.innerWidth, window.innerHeight)) {
      showNote('Read-only preview. Sheets are edited in the web app on a larger screen.');
      $('fv-name').readOnly = true;
      return fetch('/api/files/preview?id=' + f.id, { credentials: 'same-origin' }).then(function (res) {
        if (!res.ok) return errorOf(res).then(function (m) { areaMessage(m); });
        return res.text().then(function (html) {
          V.area.textContent = '';
          var frame = document.createElement('iframe');
          frame.title = 'Sheet preview';
          frame.setAttribute('sandbox', '');
          frame.className = 'zq-sheet-preview flex-1 w-full border-0 bg-white';
          frame.srcdoc = html;
          V.area.appendChild(frame);
        });
      }, function () { areaMessage('Could not load the file'); });
    }
    V.wasCsv = String(f.body || '').indexOf('xlsx:b64:') !== 0;
    V.area.textContent = '';
    var box = document.createElement('div');
    box.className = 'zq-sheet-host flex-1 min-h-0';
    V.area.appendChild(box);
    V.ctrl = window.__zqZudirazavMount(box, {
      body: sheetBody(f.body),
      name: f.name || 'Sheet',
      editable: !!f.can_edit,
      author: V.cfg.email,
      theme: isDark() ? 'dark' : 'light',
      onDirty: function (dirty) {
        setStatus(dirty ? 'Unsaved changes' : 'Saved');
        if (!dirty || !f.can_edit) return;
        clearTimeout(V.sheetTimer);
        V.sheetTimer = setTimeout(function () { if (V.ctrl) V.ctrl.requestSave(); }, SHEET_SAVE_DELAY_MS);
      },
      onSave: saveSheet,
      onFailed: function (reason) { setStatus('The sheet editor could not start (' + reason + ')'); },
    });
    if (f.can_edit && f.shared && typeof window.__zqZudirazavRelay === 'function') {
      V.relay = window.__zqZudirazavRelay(V.ctrl, f.id, V.cfg.email, {
        onPresence: function (n) {
          var p = $('fv-presence');
          p.textContent = n + ' people editing';
          p.classList.toggle('hidden', !(n > 1));
        },
      });
    }
    return Promise.resolve();
  }

  function saveSheet(bytes) {
    if (!bytes || !V.file.can_edit) return;
    var body = { id: V.file.id, name: nameValue(), body: 'xlsx:b64:' + base64Of(bytes), encoding: 'xlsx' };
    postJSON('/api/files/update', body).then(function (res) {
      if (!res.ok) return errorOf(res).then(function (m) { setStatus('Save failed'); notify(m); });
      setStatus(V.wasCsv ? 'Converted + saved' : 'Saved');
      V.wasCsv = false;
    }, function () { setStatus('Save failed'); notify('Save failed'); });
  }

  function scheduleRename() {
    clearTimeout(V.renameTimer);
    V.renameTimer = setTimeout(function () {
      var name = nameValue();
      if (!name || name === V.knownName) return;
      postJSON('/api/files/rename', { id: V.file.id, name: name }).then(function (res) {
        if (res.ok) { V.knownName = name; return; }
        return errorOf(res).then(notify);
      }, function () { notify('Rename failed'); });
    }, RENAME_DELAY_MS);
  }

  // ---- other uploads ------------------------------------------------------------

  function openOther() {
    var f = V.file;
    var url = '/api/files/download/' + f.id;
    var type = String(f.content_type || '').toLowerCase();
    V.area.textContent = '';
    if (/^image\//.test(type)) {
      var wrap = document.createElement('div');
      wrap.className = 'flex-1 min-h-0 overflow-auto flex items-center justify-center p-4';
      var img = document.createElement('img');
      img.className = 'zq-viewer-image max-w-full max-h-full';
      img.alt = f.name;
      img.src = url;
      wrap.appendChild(img);
      V.area.appendChild(wrap);
      return Promise.resolve();
    }
    if (type === 'application/pdf' || String(f.ext).toLowerCase() === 'pdf') {
      // The download answer is an attachment: shown from its bytes.
      return fetch(url, { credentials: 'same-origin' }).then(function (res) {
        if (!res.ok) return errorOf(res).then(areaMessage);
        return res.arrayBuffer().then(function (buf) {
          var frame = document.createElement('iframe');
          frame.title = f.name;
          frame.className = 'zq-viewer-pdf flex-1 w-full border-0';
          frame.src = URL.createObjectURL(new Blob([buf], { type: 'application/pdf' }));
          V.area.appendChild(frame);
        });
      }, function () { areaMessage('Could not load the file'); });
    }
    var p = document.createElement('p');
    p.className = 'm-auto p-6 text-center';
    var a = document.createElement('a');
    a.className = 'zq-viewer-download text-blue-600 dark:text-blue-400 underline';
    a.href = url;
    a.textContent = 'Download ' + f.name + (f.ext ? '.' + f.ext : '');
    p.appendChild(a);
    V.area.appendChild(p);
    return Promise.resolve();
  }

  // ---- share dialog ---------------------------------------------------------------

  function shareError(text) {
    var e = $('fv-share-error');
    e.textContent = text || '';
    e.classList.toggle('hidden', !text);
  }

  function renderDraft() {
    var list = $('fv-share-list');
    list.textContent = '';
    V.draft.forEach(function (d, i) {
      var li = document.createElement('li');
      li.className = 'zq-share-row flex items-center gap-2';
      li.setAttribute('data-share', d.shared_with);
      var who = document.createElement('span');
      who.className = 'flex-1 truncate';
      who.textContent = d.shared_with;
      var sel = document.createElement('select');
      sel.className = 'px-1 py-0.5 rounded border border-gray-300 dark:border-gray-600 bg-white dark:bg-gray-900 text-sm';
      sel.setAttribute('aria-label', 'Permission for ' + d.shared_with);
      [['view', 'Can view'], ['edit', 'Can edit']].forEach(function (o) {
        var opt = document.createElement('option');
        opt.value = o[0];
        opt.textContent = o[1];
        sel.appendChild(opt);
      });
      sel.value = d.can_edit ? 'edit' : 'view';
      sel.addEventListener('change', function () { V.draft[i].can_edit = sel.value === 'edit'; });
      var rm = document.createElement('button');
      rm.type = 'button';
      rm.className = 'px-2 text-gray-500 hover:text-red-600';
      rm.setAttribute('aria-label', 'Remove ' + d.shared_with);
      rm.textContent = '\u00d7';
      rm.addEventListener('click', function () { V.draft.splice(i, 1); renderDraft(); });
      li.appendChild(who);
      li.appendChild(sel);
      li.appendChild(rm);
      list.appendChild(li);
    });
  }

  function openShare() {
    var dlg = $('fv-share-dialog');
    V.draft = [];
    V.users = [];
    renderDraft();
    shareError('');
    $('fv-share-save').disabled = true;
    dlg.classList.remove('hidden');
    dlg.classList.add('flex');
    fetch('/api/files/shares?id=' + V.file.id, { credentials: 'same-origin' }).then(jsonOrError).then(function (j) {
      V.draft = (j.shares || []).map(function (s) { return { shared_with: String(s.shared_with), can_edit: !!s.can_edit }; });
      V.users = (j.users || []).map(String);
      var dl = $('fv-share-users');
      dl.textContent = '';
      V.users.forEach(function (u) { var o = document.createElement('option'); o.value = u; dl.appendChild(o); });
      $('fv-share-save').disabled = false;
      renderDraft();
      $('fv-share-email').focus();
    }, function () { shareError('Could not load sharing information'); });
  }

  function closeShare() {
    var dlg = $('fv-share-dialog');
    dlg.classList.add('hidden');
    dlg.classList.remove('flex');
  }

  function addShare(e) {
    e.preventDefault();
    var input = $('fv-share-email');
    var r = checkShareAddress(input.value, V.cfg.email, V.users, V.draft);
    if (r.error) { shareError(r.error); return; }
    shareError('');
    if (!r.duplicate) V.draft.push({ shared_with: r.email, can_edit: $('fv-share-perm').value === 'edit' });
    input.value = '';
    renderDraft();
  }

  function saveShares() {
    var draft = V.draft.map(function (d) { return { shared_with: d.shared_with, can_edit: !!d.can_edit }; });
    postJSON('/api/files/set-shares', { id: V.file.id, shares: draft }).then(function (res) {
      if (!res.ok) return errorOf(res).then(shareError);
      V.file.shared = draft.length > 0;
      $('fv-perm').textContent = permissionText(V.file);
      closeShare();
    }, function () { shareError('Could not save the shares'); });
  }

  // ---- theme and chrome -----------------------------------------------------------

  function toggleTheme() {
    var on = document.documentElement.classList.toggle('dark');
    try { localStorage.setItem('mailquill-dark-mode', on ? 'true' : 'false'); } catch (e) { /* private mode */ }
    if (typeof window.__zqZudirazavThemeSync === 'function') window.__zqZudirazavThemeSync(on ? 'dark' : 'light');
    postJSON('/api/settings', { dark_mode: on }).catch(function () {});
  }

  function setUpChrome() {
    // The pages always load the bridge script; in the desktop shell it
    // defines the bridge functions.
    var desktop = !!document.querySelector('script[src*="desktop-bridge.js"]') &&
      ['zqDesktopCloseWindow', 'zqDesktopOpenViewer', 'zqDesktopInitSSE'].some(function (n) {
        return typeof window[n] === 'function';
      });
    var close = $('fv-close');
    var back = $('fv-back');
    if (desktop) {
      close.classList.remove('hidden');
      close.addEventListener('click', function () {
        if (typeof window.zqDesktopCloseWindow === 'function') window.zqDesktopCloseWindow();
      });
      back.addEventListener('click', function (e) {
        e.preventDefault();
        if (typeof window.zqDesktopCloseWindow === 'function') window.zqDesktopCloseWindow();
        else window.history.back();
      });
    }
    $('fv-theme').addEventListener('click', toggleTheme);
    $('fv-share').addEventListener('click', openShare);
    $('fv-share-cancel').addEventListener('click', closeShare);
    $('fv-share-save').addEventListener('click', saveShares);
    $('fv-share-add').addEventListener('submit', addShare);
    $('fv-name').addEventListener('input', function () {
      if (!V.file) return;
      if (V.file.kind === 'doc') scheduleDocSave();
      else if (V.file.kind === 'sheet' && V.ctrl && V.file.can_edit) scheduleRename();
    });
    window.addEventListener('pagehide', function () {
      releaseLease();
      if (V.relay) { V.relay.close(); V.relay = null; }
    });
  }

  function boot() {
    V.cfg = readConfig();
    if (!V.cfg) return;
    V.area = $('file-viewer');
    V.status = $('fv-status');
    setUpChrome();
    if (!V.cfg.id) { areaMessage('File id missing'); return; }
    fetch('/api/files/get?id=' + V.cfg.id, { credentials: 'same-origin' }).then(function (res) {
      if (!res.ok) return errorOf(res).then(areaMessage);
      return res.json().then(function (f) {
        V.file = f;
        var name = $('fv-name');
        name.value = f.name;
        name.readOnly = !f.can_edit;
        $('fv-ext').textContent = String(f.ext || 'file').toUpperCase();
        $('fv-perm').textContent = permissionText(f);
        $('fv-share').classList.toggle('hidden', !f.is_owner);
        if (f.kind === 'doc') return openDoc();
        if (f.kind === 'sheet') return openSheet();
        return openOther();
      });
    }, function () { areaMessage('Could not load the file'); });
  }

  window.__zqViewer = V;
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', boot);
  else boot();
})();
