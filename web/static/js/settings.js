// The settings page: one-key saves of the switches and choices, chat sound,
// scope and upload types, desktop notifications, the signature editor, API
// keys and mailto handling. Each scope's page holds only its own controls;
// every part below starts only when its controls are there.
(function () {
  'use strict';

  var NOTIFY_REFUSED = 'Notifications are off for MailQuill in your OS settings — allow them in System Settings → Notifications → MailQuill, then toggle again';
  var NOTIFY_BLOCKED = 'Blocked by your OS — allow notifications for MailQuill in Windows Settings → System → Notifications (or macOS System Settings → Notifications), then toggle off/on.';
  var DEFAULT_TYPES = 'Default set: images, PDF, Office docs, text, archives';
  var HELPER_NO_FACILITY = 'This browser does not support protocol handlers. Use the macOS helper app below.';

  function $(id) { return document.getElementById(id); }

  function postSettings(values) {
    return fetch('/api/settings', {
      method: 'POST',
      credentials: 'same-origin',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(values),
    });
  }

  function saveOne(key, value) {
    var values = {};
    values[key] = value;
    postSettings(values).catch(function () {});
  }

  function toast(message, type) {
    if (typeof window.showToast === 'function') window.showToast(message, type);
    else window.alert(message);
  }

  function setStatus(el, text, cls) {
    if (!el) return;
    el.textContent = text;
    el.classList.remove('text-red-600', 'text-green-600', 'text-gray-500');
    if (cls) el.classList.add(cls);
  }

  // 1. Switches and checkboxes.
  function initSwitches() {
    var dark = $('setting-dark-mode');
    if (dark) {
      dark.addEventListener('change', function () {
        if (typeof window.toggleDarkMode === 'function') {
          // toggleDarkMode flips the page's state and saves it.
          if (document.documentElement.classList.contains('dark') !== dark.checked) window.toggleDarkMode();
          return;
        }
        document.documentElement.classList.toggle('dark', dark.checked);
        try { localStorage.setItem('mailquill-dark-mode', dark.checked ? 'true' : 'false'); } catch (e) {}
        saveOne('dark_mode', dark.checked);
      });
    }
    [['setting-calendar-new-tab', 'calendar_new_tab'], ['setting-contacts-new-tab', 'contacts_new_tab']].forEach(function (p) {
      var box = $(p[0]);
      if (box) box.addEventListener('change', function () { saveOne(p[1], box.checked); });
    });
  }

  // 2. Chat sound.
  function playSound(name) {
    if (!name || name === 'off') return;
    try {
      var a = new Audio('/static/sounds/' + encodeURIComponent(name) + '.wav');
      var p = a.play();
      if (p && typeof p.catch === 'function') p.catch(function () {});
    } catch (e) {}
  }

  function initChatSound() {
    var sel = $('setting-chat-sound');
    if (!sel) return;
    sel.addEventListener('change', function () {
      var v = sel.value;
      var done = function () { window.__mailquillChatSound = v; };
      postSettings({ chat_sound: v }).then(done, done);
      // Playing inside the click also unlocks later playback.
      playSound(v);
    });
    var preview = $('setting-chat-sound-preview');
    if (preview) preview.addEventListener('click', function () { playSound(sel.value); });
  }

  // 3. Chat notification scope: this device's choice, and the account's
  // default for other devices.
  function initChatScope() {
    var sel = $('setting-chat-notify-scope');
    if (!sel) return;
    sel.value = window.__mailquillChatNotifyScope === 'dm' ? 'dm' : 'all';
    sel.addEventListener('change', function () {
      var v = sel.value === 'dm' ? 'dm' : 'all';
      window.__mailquillChatNotifyScope = v;
      try { localStorage.setItem('zqChatNotifyScope:' + window.__mailquillEmail, v); } catch (e) {}
      saveOne('chat_notify_scope', v);
    });
  }

  // 4. Allowed chat upload types.
  function normalizeUploadTypes(raw) {
    var text = String(raw || '').trim();
    if (text === '*') return '*';
    var seen = {};
    var out = [];
    text.toLowerCase().split(/[,;\s]+/).forEach(function (piece) {
      var p = piece.trim().replace(/^\.+/, '');
      if (!/^[a-z0-9]+$/.test(p) || seen[p]) return;
      seen[p] = true;
      out.push(p);
    });
    return out.join(',');
  }

  function uploadTypesText(v) {
    if (v === '*') return 'All file types allowed';
    if (v) return 'Allowed: ' + v;
    return DEFAULT_TYPES;
  }

  function initUploadTypes() {
    var field = $('setting-chat-upload-types');
    var save = $('setting-chat-upload-types-save');
    var status = $('setting-chat-upload-types-status');
    if (!field || !save) return;
    save.addEventListener('click', function () {
      var v = normalizeUploadTypes(field.value);
      postSettings({ chat_upload_types: v }).then(function () {
        field.value = v;
        setStatus(status, uploadTypesText(v), 'text-gray-500');
        // The chat page, when it is open in this window, takes the new list.
        if (typeof window.zqChatSetUploadTypes === 'function') window.zqChatSetUploadTypes(v);
      }, function () {
        setStatus(status, 'Save failed — try again', 'text-red-600');
      });
    });
  }

  // 5 and 6. Desktop notifications.
  function requestPermission() {
    try {
      if (typeof window.zqRequestNotificationPermission === 'function') {
        return Promise.resolve(window.zqRequestNotificationPermission());
      }
      if (typeof window.zqDesktopRequestNotifications === 'function') {
        return Promise.resolve(window.zqDesktopRequestNotifications());
      }
    } catch (e) {
      return Promise.resolve(false);
    }
    return Promise.resolve(true);
  }

  function initNotifications() {
    var box = $('setting-notifications');
    if (!box) return;
    box.addEventListener('change', function () {
      if (!box.checked) {
        window.__mailquillNotifications = false;
        saveOne('notifications_enabled', false);
        return;
      }
      requestPermission().then(function (granted) { return granted === true; }, function () { return false; })
        .then(function (granted) {
          if (!granted) {
            box.checked = false;
            toast(NOTIFY_REFUSED, 'error');
          }
          window.__mailquillNotifications = granted;
          saveOne('notifications_enabled', granted);
        });
    });
    if (window.__mailquillNotifications && typeof window.zqDesktopCheckNotifications === 'function') {
      Promise.resolve().then(function () { return window.zqDesktopCheckNotifications(); }).then(function (ok) {
        if (ok !== false) return;
        box.style.opacity = '0.6';
        if ($('notifications-perm-note')) return;
        var note = document.createElement('p');
        note.id = 'notifications-perm-note';
        note.className = 'mt-1 text-sm text-amber-600 dark:text-amber-400';
        note.textContent = NOTIFY_BLOCKED;
        var row = box.closest('label') || box;
        row.parentNode.insertBefore(note, row.nextSibling);
      }, function () {});
    }
  }

  // 7. Signature: rich editor or HTML source, with compose's preview.
  function initSignature() {
    var editor = $('signature-editor');
    var source = $('signature-source');
    var preview = $('signature-preview');
    var mode = $('sig-mode');
    var save = $('signature-save');
    if (!editor || !source || !save) return;
    var sourceMode = false;
    editor.innerHTML = typeof window.__mailquillSignature === 'string' ? window.__mailquillSignature : '';
    var html = function () { return sourceMode ? source.value : editor.innerHTML; };
    var render = function () {
      if (!preview) return;
      preview.innerHTML = '<div style="font-family: Arial, sans-serif; font-size: 13px;">--<br>' + html() + '</div>';
    };
    editor.addEventListener('input', render);
    source.addEventListener('input', render);
    render();

    if (mode) {
      mode.addEventListener('click', function () {
        if (!sourceMode) {
          source.value = editor.innerHTML;
          editor.classList.add('hidden');
          source.classList.remove('hidden');
          mode.textContent = 'Rich text';
        } else {
          editor.innerHTML = source.value;
          source.classList.add('hidden');
          editor.classList.remove('hidden');
          mode.textContent = 'HTML source';
        }
        sourceMode = !sourceMode;
        render();
      });
    }
    // The toolbar keeps the editor's selection: its buttons take no focus.
    var command = function (id, run) {
      var b = $(id);
      if (!b) return;
      b.addEventListener('mousedown', function (e) { e.preventDefault(); });
      b.addEventListener('click', function () {
        if (sourceMode) return;
        run();
        render();
      });
    };
    command('sig-bold', function () { document.execCommand('bold'); });
    command('sig-italic', function () { document.execCommand('italic'); });
    command('sig-underline', function () { document.execCommand('underline'); });
    command('sig-link', function () {
      var url = window.prompt('Enter URL:');
      if (url) document.execCommand('createLink', false, url);
    });

    save.addEventListener('click', function () {
      postSettings({ signature: html() }).then(function (r) {
        return r.json().then(function (j) {
          if (!r.ok || (j && j.error)) {
            window.alert('Failed to save signature: ' + ((j && j.error) || 'server error'));
            return;
          }
          toast('Signature saved');
        });
      }).catch(function () {
        window.alert('Failed to save signature: network error');
      });
    });
  }

  // 8. API keys.
  function localDate(t) {
    var d = new Date(t);
    return isNaN(d.getTime()) ? '' : d.toLocaleDateString();
  }

  function lastUsed(v) {
    if (v && typeof v === 'object') v = v.Valid ? v.Time : null;
    if (!v || v === '0001-01-01T00:00:00Z') return 'Never';
    return localDate(v);
  }

  function loadKeys() {
    var list = $('api-keys-list');
    if (!list) return;
    fetch('/api/api-keys/list', { credentials: 'same-origin' }).then(function (r) {
      if (!r.ok) throw new Error('status ' + r.status);
      return r.json();
    }).then(function (j) {
      var keys = (j && j.api_keys) || [];
      list.textContent = '';
      if (!keys.length) {
        var none = document.createElement('p');
        none.className = 'text-gray-500 dark:text-gray-400';
        none.textContent = 'No API keys generated.';
        list.appendChild(none);
        return;
      }
      keys.forEach(function (k) {
        var row = document.createElement('div');
        row.className = 'zq-api-key flex items-center justify-between gap-3 py-2 border-b border-gray-100 dark:border-gray-700';
        row.setAttribute('data-key-id', String(k.id));
        var info = document.createElement('div');
        var name = document.createElement('div');
        name.className = 'font-medium zq-api-key-name';
        name.textContent = k.name;
        var meta = document.createElement('div');
        meta.className = 'text-xs text-gray-500 dark:text-gray-400 zq-api-key-meta';
        meta.textContent = k.key_prefix + '...' + ' · Created ' + localDate(k.created_at) +
          ' · Last used ' + lastUsed(k.last_used_at);
        info.appendChild(name);
        info.appendChild(meta);
        var revoke = document.createElement('button');
        revoke.type = 'button';
        revoke.className = 'zq-api-key-revoke px-2 py-1 rounded border border-red-300 text-red-600 text-xs hover:bg-red-50';
        revoke.textContent = 'Revoke';
        revoke.addEventListener('click', function () { revokeKey(k.id); });
        row.appendChild(info);
        row.appendChild(revoke);
        list.appendChild(row);
      });
    }).catch(function () {
      list.textContent = '';
      var p = document.createElement('p');
      p.className = 'text-red-600';
      p.textContent = 'Failed to load API keys.';
      list.appendChild(p);
    });
  }

  function confirmThen(message, run) {
    if (typeof window.showConfirmModal === 'function') window.showConfirmModal(message, run);
    else if (window.confirm(message)) run();
  }

  function revokeKey(id) {
    confirmThen('Revoke this API key? External programs using it will lose access immediately.', function () {
      fetch('/api/api-keys/revoke?id=' + encodeURIComponent(id), { credentials: 'same-origin' })
        .catch(function () {})
        .then(loadKeys);
    });
  }

  function copyText(text) {
    if (navigator.clipboard && navigator.clipboard.writeText) navigator.clipboard.writeText(text).catch(function () {});
  }

  function initKeys() {
    var gen = $('api-key-generate');
    if (!gen) return;
    var modal = $('api-key-modal');
    var hide = function () { if (modal) modal.classList.add('hidden'); };
    gen.addEventListener('click', function () {
      var field = $('api-key-name');
      var name = (field && field.value.trim()) || 'Default';
      fetch('/api/api-keys/generate', {
        method: 'POST',
        credentials: 'same-origin',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ name: name }),
      }).then(function (r) { return r.json(); }).then(function (j) {
        if (j && j.key && modal) {
          $('api-key-modal-key').textContent = j.key;
          $('api-key-modal-endpoint').textContent = window.location.origin + '/api/v1/calendar/events';
          modal.classList.remove('hidden');
          if (field) field.value = '';
        }
        loadKeys();
      }).catch(function () { loadKeys(); });
    });
    var bind = function (id, run) { var b = $(id); if (b) b.addEventListener('click', run); };
    bind('api-key-copy-key', function () { copyText($('api-key-modal-key').textContent); });
    bind('api-key-copy-endpoint', function () { copyText($('api-key-modal-endpoint').textContent); });
    bind('api-key-modal-done', hide);
    loadKeys();
  }

  // 9. Mailto links.
  function isBrave() {
    return !!navigator.brave || /\bBrave\b/.test(navigator.userAgent || '');
  }

  function initMailto() {
    var hint = $('mailto-browser-hint');
    var status = $('mailto-register-status');
    var hasFacility = typeof navigator.registerProtocolHandler === 'function';
    if (hint) {
      if (!hasFacility) hint.textContent = 'Not supported in this browser — use the macOS helper app below (works with Brave).';
      else if (isBrave()) hint.textContent = 'Brave does not support in-browser mail handlers — use the macOS helper app below.';
    }
    var reg = $('mailto-register');
    if (reg) {
      reg.addEventListener('click', function () {
        if (typeof navigator.registerProtocolHandler !== 'function') {
          setStatus(status, HELPER_NO_FACILITY, 'text-gray-500');
          return;
        }
        try {
          navigator.registerProtocolHandler('mailto', window.location.origin + '/compose?mailto=%s', 'MailQuill');
          setStatus(status, 'Registered! Your browser may ask you to confirm — choose MailQuill as the mail handler.', 'text-green-600');
        } catch (e) {
          setStatus(status, 'Registration failed: ' + (e && e.message) + ' — try the macOS helper app below.', 'text-red-600');
        }
      });
    }
    var helperStatus = $('mailto-helper-status');
    var helpers = [
      ['mailto-helper-windows', 'windows', 'MailQuill Mailto Helper (Windows).zip',
        'Downloaded — unzip, then run install.bat (no admin needed). mailto: links will open MailQuill.'],
      ['mailto-helper-mac', 'macos', 'MailQuill Mailto Helper (Mac).zip',
        'Downloaded — unzip, move the app to Applications, then set it as your default mail reader (System Settings → General → Default Mail Reader, or run scripts/mailto-helper/install.sh from a checkout).'],
    ];
    helpers.forEach(function (h) {
      var b = $(h[0]);
      if (!b) return;
      b.addEventListener('click', function () {
        setStatus(helperStatus, 'Downloading…', 'text-gray-500');
        fetch('/api/mailto-helper/download?os=' + h[1], { credentials: 'same-origin' }).then(function (r) {
          if (!r.ok) throw new Error('download failed (' + r.status + ')');
          return r.blob();
        }).then(function (blob) {
          var url = URL.createObjectURL(blob);
          var a = document.createElement('a');
          a.href = url;
          a.download = h[2];
          document.body.appendChild(a);
          a.click();
          a.remove();
          setTimeout(function () { URL.revokeObjectURL(url); }, 10000);
          setStatus(helperStatus, h[3], 'text-green-600');
        }).catch(function (e) {
          setStatus(helperStatus, 'Failed: ' + (e && e.message), 'text-red-600');
        });
      });
    });
  }

  function init() {
    if (!$('settings-page')) return;
    initSwitches();
    initChatSound();
    initChatScope();
    initUploadTypes();
    initNotifications();
    initSignature();
    initKeys();
    initMailto();
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', init);
  else init();
})();
