// The compose window: a rich-text message with attachments, sent at once
// (/api/compose) or scheduled (/api/compose/schedule). Replies and forwards
// load the quoted message from /api/messages/get; the To field completes
// addresses from /api/contacts/autocomplete. Configuration comes from the
// page as window.__composeConfig.
(function () {
  'use strict';

  var cfg = window.__composeConfig || {};
  var state = {
    files: [],
    matches: [],
    highlighted: -1,
    acTimer: null,
    busy: false,
    prefilled: false,
  };

  function $(id) { return document.getElementById(id); }

  // Server and user text as markup-safe text.
  function escapeHtml(s) {
    return String(s == null ? '' : s)
      .replace(/&/g, '&amp;')
      .replace(/</g, '&lt;')
      .replace(/>/g, '&gt;')
      .replace(/"/g, '&quot;')
      .replace(/'/g, '&#39;');
  }

  function isDesktop() {
    return window.ZQ_COMPOSE_DESKTOP === true && typeof window.zqDesktopCloseWindow === 'function';
  }

  function applyDarkMode() {
    try {
      var v = localStorage.getItem('mailquill-dark-mode');
      if (v === null || v === 'true') document.documentElement.classList.add('dark');
    } catch (e) {}
  }

  function isNewMessage() { return !cfg.isReply && !cfg.isForward; }

  var QUOTE_STYLE = 'border-left: 3px solid #d1d5db; padding-left: 1rem; color: #6b7280;';

  // ---- errors and the success overlay ----

  function showError(text) {
    $('compose-error-text').textContent = text;
    $('compose-error').classList.remove('hidden');
  }

  function hideError() { $('compose-error').classList.add('hidden'); }

  function showSuccess(title, message) {
    $('success-title').textContent = title;
    $('success-message').textContent = message;
    $('success-overlay').classList.remove('hidden');
  }

  // Closes the window: through the desktop bridge, else by itself, and goes
  // to "/" when the browser keeps it open.
  function closeWindow(checkDelay) {
    if (isDesktop()) {
      window.zqDesktopCloseWindow();
      return;
    }
    try { window.close(); } catch (e) {}
    setTimeout(function () {
      if (!window.closed) window.location.href = '/';
    }, checkDelay);
  }

  window.handleClose = function () { closeWindow(100); };

  // ---- Cc and Bcc ----

  window.showCc = function () {
    $('cc-row').classList.remove('hidden');
    $('add-cc-btn').classList.add('hidden');
    $('compose-cc').focus();
  };

  window.showBcc = function () {
    $('bcc-row').classList.remove('hidden');
    $('add-bcc-btn').classList.add('hidden');
    $('compose-bcc').focus();
  };

  // ---- dates of quoted messages ----

  var MONTHS = ['January', 'February', 'March', 'April', 'May', 'June', 'July', 'August', 'September',
    'October', 'November', 'December'];

  // The text of a date value: a string, or {Time, Valid}; '' for none.
  function dateText(v) {
    if (!v) return '';
    if (typeof v === 'string') return v;
    if (typeof v === 'object' && v.Valid !== false && typeof v.Time === 'string') return v.Time;
    return '';
  }

  // "January 5, 2026 at 3:04 PM" in local time; other text unchanged.
  function formatQuoteDate(text) {
    if (!text) return '';
    var d = new Date(text);
    if (isNaN(d.getTime())) return text;
    var h = d.getHours();
    var ampm = h >= 12 ? 'PM' : 'AM';
    h = h % 12;
    if (h === 0) h = 12;
    var m = d.getMinutes();
    return MONTHS[d.getMonth()] + ' ' + d.getDate() + ', ' + d.getFullYear() + ' at ' + h + ':' +
      (m < 10 ? '0' : '') + m + ' ' + ampm;
  }

  // ---- replies and forwards ----

  function addressOf(entry) {
    if (!entry) return '';
    if (typeof entry === 'string') return entry.trim();
    if (typeof entry === 'object' && typeof entry.address === 'string') return entry.address.trim();
    return '';
  }

  function addressList(v) { return Array.isArray(v) ? v.map(addressOf).filter(Boolean) : []; }

  // The Cc of a reply to all: the message's To and then Cc addresses, each
  // once, without the sender, the reply's To and the own mailbox.
  function replyAllCc(m, replyTo) {
    var skip = {};
    [m.from_address, replyTo, cfg.email].forEach(function (a) {
      if (a) skip[String(a).toLowerCase()] = true;
    });
    var out = [];
    addressList(m.to_address).concat(addressList(m.cc_address)).forEach(function (a) {
      var key = a.toLowerCase();
      if (skip[key]) return;
      skip[key] = true;
      out.push(a);
    });
    return out;
  }

  function caretToStart(editor) {
    editor.focus();
    try {
      var range = document.createRange();
      range.setStart(editor, 0);
      range.collapse(true);
      var sel = window.getSelection();
      sel.removeAllRanges();
      sel.addRange(range);
    } catch (e) {}
  }

  function loadMessage(id, forward) {
    fetch('/api/messages/get?id=' + encodeURIComponent(id), { credentials: 'same-origin' })
      .then(function (r) {
        if (!r.ok) throw new Error('HTTP ' + r.status);
        return r.json();
      })
      .then(function (m) {
        if (!m) return;
        // body_html comes sanitised by the server; text is escaped here.
        var quoted = m.body_html ? m.body_html : '<pre>' + escapeHtml(m.body_text || '') + '</pre>';
        var date = formatQuoteDate(dateText(m.date) || dateText(m.internal_date));
        var from = m.from_address || '';
        var who = m.from_name || from;
        var subject = m.subject || '';
        var editor = $('editor');
        if (forward) {
          $('compose-subject').value = 'Fwd: ' + subject;
          editor.innerHTML = '<p><br></p><p>---------- Forwarded message ----------</p>' +
            '<p>From: ' + escapeHtml(who) + ' &lt;' + escapeHtml(from) + '&gt;<br>' +
            'Date: ' + escapeHtml(date) + '<br>' +
            'Subject: ' + escapeHtml(subject) + '</p>' +
            '<blockquote style="' + QUOTE_STYLE + '">' + quoted + '</blockquote>';
        } else {
          var to = m.reply_to || from;
          $('compose-to').value = to;
          if (cfg.replyAll) {
            var cc = replyAllCc(m, to);
            if (cc.length) {
              $('compose-cc').value = cc.join(', ');
              $('cc-row').classList.remove('hidden');
              $('add-cc-btn').classList.add('hidden');
            }
          }
          $('compose-subject').value = 'Re: ' + subject;
          editor.innerHTML = '<p><br></p><p>On ' + escapeHtml(date) + ', ' + escapeHtml(who) + ' wrote:</p>' +
            '<blockquote style="' + QUOTE_STYLE + '">' + quoted + '</blockquote>';
        }
        caretToStart(editor);
      })
      .catch(function () {});
  }

  // ---- autocomplete ----

  function lastPiece(value) {
    var parts = value.split(',');
    return parts[parts.length - 1].trim();
  }

  function hideDropdown() {
    var dd = $('autocomplete-dropdown');
    dd.classList.add('hidden');
    dd.textContent = '';
    state.matches = [];
    state.highlighted = -1;
  }

  function matchAddress(c) { return c.contact_email || c.email || ''; }
  function matchName(c) { return c.contact_name || c.name || ''; }

  function highlight(i) {
    state.highlighted = i;
    var items = $('autocomplete-dropdown').children;
    for (var k = 0; k < items.length; k++) items[k].classList.toggle('active', k === i);
  }

  function pick(i) {
    var c = state.matches[i];
    if (!c) return;
    var input = $('compose-to');
    var parts = input.value.split(',');
    parts[parts.length - 1] = matchAddress(c);
    input.value = parts.map(function (p) { return p.trim(); }).filter(Boolean).join(', ') + ', ';
    hideDropdown();
    input.focus();
  }

  function showMatches(list) {
    var dd = $('autocomplete-dropdown');
    dd.textContent = '';
    state.matches = list;
    state.highlighted = -1;
    list.forEach(function (c, i) {
      var item = document.createElement('div');
      item.className = 'autocomplete-item px-3 py-2 cursor-pointer text-sm';
      var name = matchName(c);
      var title = document.createElement('div');
      title.className = 'font-medium';
      title.textContent = name || matchAddress(c);
      item.appendChild(title);
      if (name) {
        var sub = document.createElement('div');
        sub.className = 'text-xs text-gray-500 dark:text-gray-400';
        sub.textContent = matchAddress(c);
        item.appendChild(sub);
      }
      item.addEventListener('mousedown', function (e) {
        e.preventDefault();
        pick(i);
      });
      item.addEventListener('mouseenter', function () { highlight(i); });
      dd.appendChild(item);
    });
    dd.classList.remove('hidden');
  }

  function onToInput() {
    clearTimeout(state.acTimer);
    state.acTimer = null;
    var value = $('compose-to').value;
    var q = lastPiece(value);
    if (value.trim().length < 2 || q.length < 2) {
      hideDropdown();
      return;
    }
    state.acTimer = setTimeout(function () {
      state.acTimer = null;
      fetch('/api/contacts/autocomplete?q=' + encodeURIComponent(q), { credentials: 'same-origin' })
        .then(function (r) {
          if (!r.ok) throw new Error('HTTP ' + r.status);
          return r.json();
        })
        .then(function (list) {
          if (!Array.isArray(list) || !list.length) return hideDropdown();
          showMatches(list);
        })
        .catch(hideDropdown);
    }, 300);
  }

  function onToKeydown(e) {
    if (!state.matches.length || $('autocomplete-dropdown').classList.contains('hidden')) return;
    var n = state.matches.length;
    if (e.key === 'ArrowDown') {
      e.preventDefault();
      highlight((state.highlighted + 1) % n);
    } else if (e.key === 'ArrowUp') {
      e.preventDefault();
      highlight(state.highlighted <= 0 ? n - 1 : state.highlighted - 1);
    } else if (e.key === 'Enter' && !e.ctrlKey && !e.metaKey && state.highlighted >= 0) {
      e.preventDefault();
      pick(state.highlighted);
    } else if (e.key === 'Escape') {
      hideDropdown();
    }
  }

  // ---- editing ----

  window.execCmd = function (cmd, value) {
    $('editor').focus();
    document.execCommand(cmd, false, value === undefined ? null : value);
  };

  window.insertLink = function () {
    var url = window.prompt('Enter URL:');
    if (!url) return;
    $('editor').focus();
    document.execCommand('createLink', false, url);
  };

  // ---- attachments ----

  function formatSize(n) {
    if (n < 1024) return n + ' B';
    if (n < 1024 * 1024) return (n / 1024).toFixed(1) + ' KB';
    return (n / (1024 * 1024)).toFixed(1) + ' MB';
  }

  function renderAttachments() {
    var list = $('attachments-list');
    list.textContent = '';
    list.classList.toggle('hidden', state.files.length === 0);
    state.files.forEach(function (f, i) {
      var chip = document.createElement('div');
      chip.className = 'attachment-item flex items-center gap-2 rounded border border-gray-200 px-2 py-1 text-sm dark:border-gray-700';
      var name = document.createElement('span');
      name.className = 'truncate max-w-xs';
      name.textContent = f.name;
      var size = document.createElement('span');
      size.className = 'text-xs text-gray-500 dark:text-gray-400';
      size.textContent = '(' + formatSize(f.size) + ')';
      var remove = document.createElement('button');
      remove.type = 'button';
      remove.className = 'text-gray-400 hover:text-red-600';
      remove.setAttribute('aria-label', 'Remove attachment');
      remove.textContent = '\u00d7';
      remove.addEventListener('click', function () {
        state.files.splice(i, 1);
        renderAttachments();
      });
      chip.appendChild(name);
      chip.appendChild(size);
      chip.appendChild(remove);
      list.appendChild(chip);
    });
  }

  function addFiles(fileList) {
    for (var i = 0; i < fileList.length; i++) state.files.push(fileList[i]);
    renderAttachments();
  }

  var drop = { depth: 0, overlay: null };

  function dropOverlay() {
    if (drop.overlay) return drop.overlay;
    var o = document.createElement('div');
    o.id = 'drop-overlay';
    o.className = 'hidden fixed inset-0 z-40 flex items-center justify-center';
    o.style.pointerEvents = 'none';
    o.style.background = 'rgba(219, 234, 254, 0.6)';
    o.style.border = '3px dashed #3b82f6';
    o.innerHTML = '<div class="flex flex-col items-center text-blue-700">' +
      '<svg class="w-10 h-10 mb-2" fill="none" stroke="currentColor" viewBox="0 0 24 24"><path stroke-linecap="round" ' +
      'stroke-linejoin="round" stroke-width="2" d="M15.172 7l-6.586 6.586a2 2 0 102.828 2.828l6.414-6.586a4 4 0 ' +
      '00-5.656-5.656l-6.415 6.585a6 6 0 108.486 8.486L20.5 13"></path></svg>' +
      '<div class="text-lg font-medium">Drop files to attach</div></div>';
    document.body.appendChild(o);
    drop.overlay = o;
    return o;
  }

  function carriesFiles(e) {
    var types = e.dataTransfer && e.dataTransfer.types;
    if (!types) return false;
    for (var i = 0; i < types.length; i++) if (types[i] === 'Files') return true;
    return false;
  }

  function setupDrop() {
    document.addEventListener('dragenter', function (e) {
      if (!carriesFiles(e)) return;
      e.preventDefault();
      drop.depth++;
      dropOverlay().classList.remove('hidden');
    });
    document.addEventListener('dragover', function (e) {
      if (!carriesFiles(e)) return;
      e.preventDefault();
    });
    document.addEventListener('dragleave', function (e) {
      if (!carriesFiles(e)) return;
      drop.depth = Math.max(0, drop.depth - 1);
      if (drop.depth === 0) dropOverlay().classList.add('hidden');
    });
    document.addEventListener('drop', function (e) {
      if (!carriesFiles(e)) return;
      e.preventDefault();
      drop.depth = 0;
      dropOverlay().classList.add('hidden');
      addFiles(e.dataTransfer.files);
    });
  }

  // ---- sending and scheduling ----

  function normalizeRecipients(value) {
    return value.split(',').map(function (p) { return p.trim(); }).filter(Boolean).join(', ');
  }

  function stripTags(html) { return String(html).replace(/<[^>]*>/g, ''); }

  // The request's fields: the editor's content, with the signature block
  // added to a new message.
  function messageFields() {
    var editor = $('editor');
    var html = editor.innerHTML;
    var text = editor.innerText;
    if (isNewMessage() && cfg.signature) {
      html += '<br><div style="font-family: Arial, sans-serif; font-size: 13px; color: #333;">--<br>' +
        cfg.signature + '</div>';
      text += '\n--\n' + stripTags(cfg.signature);
    }
    return {
      to: normalizeRecipients($('compose-to').value),
      cc: normalizeRecipients($('compose-cc').value),
      bcc: normalizeRecipients($('compose-bcc').value),
      subject: $('compose-subject').value,
      body: text,
      html: html,
    };
  }

  function requestInit(fields) {
    if (!state.files.length) {
      return {
        method: 'POST',
        credentials: 'same-origin',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify(fields),
      };
    }
    var form = new FormData();
    Object.keys(fields).forEach(function (k) { form.append(k, fields[k]); });
    state.files.forEach(function (f) { form.append('files', f, f.name); });
    return { method: 'POST', credentials: 'same-origin', body: form };
  }

  // Posts the message to `url`; `extra` adds fields (schedule_at).
  function submit(url, extra, busyText, failText, onSuccess) {
    if (!$('compose-to').value.trim()) {
      showError('To is required');
      return;
    }
    if (state.busy) return;
    state.busy = true;
    hideError();
    var btn = $('send-btn');
    btn.disabled = true;
    btn.textContent = busyText;
    $('schedule-btn').disabled = true;
    var fields = messageFields();
    Object.keys(extra).forEach(function (k) { fields[k] = extra[k]; });
    var done = function () {
      state.busy = false;
      btn.disabled = false;
      btn.textContent = 'Send';
      $('schedule-btn').disabled = false;
    };
    fetch(url, requestInit(fields))
      .then(function (r) {
        return r.text().then(function (body) {
          var j = null;
          try { j = JSON.parse(body); } catch (e) {}
          if (!r.ok) {
            showError((j && j.error) || failText);
            return;
          }
          onSuccess(j || {});
        });
      })
      .catch(function (err) {
        showError((err && err.message) || 'Connection error. Please try again.');
      })
      .then(done, done);
  }

  window.handleSend = function () {
    submit('/api/compose', {}, 'Sending...', 'Failed to send message', function () {
      showSuccess('Sent!', 'Your email was delivered successfully.');
      if (isDesktop()) {
        setTimeout(function () { window.zqDesktopCloseWindow(); }, 1200);
      } else {
        setTimeout(function () { closeWindow(400); }, 1500);
      }
    });
  };

  function scheduleAt(when) {
    $('schedule-menu').classList.add('hidden');
    submit('/api/compose/schedule', { schedule_at: when.toISOString() }, 'Scheduling...',
      'Failed to schedule message', function (j) {
        var at = new Date(j.scheduled_at);
        var text = isNaN(at.getTime()) ? String(j.scheduled_at || '') : at.toLocaleString('en-US', {
          weekday: 'short', month: 'short', day: 'numeric', hour: 'numeric', minute: '2-digit', hour12: true,
        });
        showSuccess('Scheduled!', 'Your email will be sent ' + text + '.');
        setTimeout(function () { closeWindow(400); }, 2000);
      });
  }

  function localInputValue(d) {
    var p = function (n) { return (n < 10 ? '0' : '') + n; };
    return d.getFullYear() + '-' + p(d.getMonth() + 1) + '-' + p(d.getDate()) + 'T' + p(d.getHours()) + ':' +
      p(d.getMinutes());
  }

  window.toggleScheduleMenu = function () {
    var menu = $('schedule-menu');
    if (menu.classList.contains('hidden')) {
      $('schedule-datetime').value = localInputValue(new Date(Date.now() + 3600 * 1000));
      menu.classList.remove('hidden');
    } else {
      menu.classList.add('hidden');
    }
  };

  window.quickSchedule = function (hours) {
    scheduleAt(new Date(Date.now() + hours * 3600 * 1000));
  };

  window.handleScheduleSend = function () {
    var v = $('schedule-datetime').value;
    if (!v) {
      showError('Please pick a date and time');
      return;
    }
    var when = new Date(v);
    if (isNaN(when.getTime())) {
      showError('Invalid date/time');
      return;
    }
    if (when.getTime() <= Date.now()) {
      showError('Schedule time must be in the future');
      return;
    }
    scheduleAt(when);
  };

  // ---- start ----

  function centreWindow() {
    if (window.opener) return;
    try {
      var w = 1100, h = 750;
      var left = Math.max(0, Math.round((screen.availWidth - w) / 2));
      var top = Math.max(0, Math.round((screen.availHeight - h) / 2));
      window.moveTo(left, top);
      window.resizeTo(w, h);
    } catch (e) {}
  }

  function init() {
    applyDarkMode();

    if (isNewMessage() && cfg.signature) {
      $('signature-content').innerHTML = '<div style="font-family: Arial, sans-serif; font-size: 13px;">--<br>' +
        cfg.signature + '</div>';
      $('signature-preview').classList.remove('hidden');
    }

    if (cfg.prefillBody) {
      $('editor').innerHTML = String(cfg.prefillBody).replace(/\r\n/g, '\n').split('\n').map(escapeHtml).join('<br>');
    }
    var to = $('compose-to').value;
    state.prefilled = !!(cfg.prefillBody || to || $('compose-cc').value || $('compose-bcc').value ||
      $('compose-subject').value);
    if ($('compose-cc').value) $('add-cc-btn').classList.add('hidden');
    if ($('compose-bcc').value) $('add-bcc-btn').classList.add('hidden');

    if (cfg.replyAll) $('cc-row').classList.remove('hidden');

    centreWindow();

    var toInput = $('compose-to');
    toInput.addEventListener('input', onToInput);
    toInput.addEventListener('keydown', onToKeydown);
    toInput.addEventListener('blur', function () { setTimeout(hideDropdown, 200); });

    $('file-input').addEventListener('change', function (e) {
      addFiles(e.target.files);
      e.target.value = '';
    });
    setupDrop();

    document.addEventListener('keydown', function (e) {
      if ((e.ctrlKey || e.metaKey) && e.key === 'Enter') {
        e.preventDefault();
        window.handleSend();
      }
    });
    document.addEventListener('click', function (e) {
      var menu = $('schedule-menu');
      if (menu.classList.contains('hidden')) return;
      if (menu.contains(e.target) || $('schedule-btn').contains(e.target)) return;
      menu.classList.add('hidden');
    });

    if (cfg.replyID) {
      loadMessage(cfg.replyID, !!cfg.isForward);
    } else if (cfg.forwardID) {
      loadMessage(cfg.forwardID, true);
    } else {
      setTimeout(function () {
        if (!state.prefilled || !to) $('compose-to').focus();
        else $('editor').focus();
      }, 100);
    }
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', init);
  else init();
})();
