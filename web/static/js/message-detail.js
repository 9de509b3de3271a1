// The message view's behaviour: the toolbar's actions, going back to the
// list and to neighbour messages, the raw headers panel, the spam reasons and
// invitation answers. Every function is global; answers and error texts are
// always inserted as text.

function zqmdCall(name) {
  var fn = window[name];
  if (typeof fn !== 'function') return undefined;
  return fn.apply(window, Array.prototype.slice.call(arguments, 1));
}

function zqmdToast(message, kind) {
  if (typeof window.showToast === 'function') window.showToast(message, kind);
}

function zqmdPost(url) {
  return fetch(url, { method: 'POST', credentials: 'same-origin' });
}

// Reads the whole answer (an unread body is cut off by the browser) and
// resolves to its text on success; rejects with an Error carrying the
// answer's `error` (else its text, else its status) otherwise.
function zqmdExpectOK(res) {
  return res.text().then(function (text) {
    if (res.ok) return text;
    var msg = text || 'status ' + res.status;
    try {
      var j = JSON.parse(text);
      if (j && typeof j.error === 'string') msg = j.error;
    } catch (e) {}
    throw new Error(msg);
  });
}

function zqmdSwapMain(html) {
  var main = document.getElementById('main-content');
  if (!main) return;
  if (window.htmx && typeof htmx.swap === 'function') {
    htmx.swap(main, html, { swapStyle: 'innerHTML' });
  } else {
    main.innerHTML = html;
    main.dispatchEvent(new CustomEvent('htmx:afterSwap', { bubbles: true }));
  }
}

// A message action that leaves the view: back to the list on success, an
// error toast (the answer's message) otherwise.
function zqmdActAndLeave(url) {
  return zqmdPost(url).then(zqmdExpectOK).then(function () {
    return goBackToList();
  }).catch(function (e) {
    zqmdToast(e && e.message ? e.message : 'Request failed', 'error');
  });
}

if (typeof window.toggleStar !== 'function') {
  // The list script defines the same function; this one serves a page
  // without it.
  window.toggleStar = function (id, element) {
    return fetch('/api/messages/star?id=' + encodeURIComponent(id), { method: 'POST', credentials: 'same-origin' })
      .then(zqmdExpectOK)
      .then(function (glyph) { if (element) element.textContent = glyph; })
      .catch(function (e) { console.error('[message] star:', e && e.message); });
  };
}

function archiveMsg(id) { return zqmdActAndLeave('/api/messages/archive?id=' + encodeURIComponent(id)); }
function deleteMsg(id) { return zqmdActAndLeave('/api/messages/delete?id=' + encodeURIComponent(id)); }
function reportSpam(id) { return zqmdActAndLeave('/api/messages/spam?id=' + encodeURIComponent(id)); }
function markNotSpam(id) { return zqmdActAndLeave('/api/messages/ham?id=' + encodeURIComponent(id)); }

// Reloading the view would open the message again, which marks it read: the
// button is turned round in place instead.
function markReadUnread(id, isRead) {
  var nowRead = !isRead;
  return zqmdPost('/api/messages/read?id=' + encodeURIComponent(id) + '&read=' + (nowRead ? 'true' : 'false'))
    .then(zqmdExpectOK)
    .then(function () {
      var btn = document.querySelector('button[onclick^="markReadUnread("]');
      if (!btn) return;
      btn.textContent = nowRead ? 'Mark unread' : 'Mark read';
      btn.setAttribute('onclick', 'markReadUnread(' + Number(id) + ', ' + nowRead + ')');
      zqmdCall('refreshLabelCounts');
    })
    .catch(function (e) { zqmdToast(e && e.message ? e.message : 'Request failed', 'error'); });
}

function toggleSpamReasons() {
  var data = document.getElementById('spam-reasons-data');
  var toggle = document.getElementById('spam-reasons-toggle');
  if (!data) return;
  if (toggle && toggle.dataset.zqLabel === undefined) toggle.dataset.zqLabel = toggle.textContent;
  var showing = !data.classList.contains('hidden');
  if (showing) {
    data.classList.add('hidden');
    data.textContent = '';
    if (toggle) toggle.textContent = toggle.dataset.zqLabel;
    return;
  }
  data.textContent = '';
  var raw = data.getAttribute('data-reasons') || '';
  var reasons;
  try {
    reasons = JSON.parse(raw);
  } catch (e) {
    data.textContent = raw;
    reasons = null;
  }
  if (Array.isArray(reasons) && reasons.length) {
    reasons.forEach(function (r) {
      var line = document.createElement('div');
      line.className = 'text-sm';
      line.textContent = '• ' + (r === null || r === undefined ? '' : String(r));
      data.appendChild(line);
    });
  }
  data.style.flexBasis = '100%';
  data.classList.remove('hidden');
  if (toggle) toggle.textContent = 'Hide details';
}

function replyAll(id) { return zqmdCall('openCompose', id, 0, true); }
function forwardMsg(id) { return zqmdCall('openCompose', 0, id); }

function goBackToList(event) {
  if (event && event.preventDefault) event.preventDefault();
  var field = document.getElementById('msg-back-url');
  var url = field ? field.value : '';
  if (!url) return Promise.resolve();
  return fetch(url, { headers: { 'HX-Request': 'true' }, credentials: 'same-origin', cache: 'no-store' })
    .then(function (res) {
      if (!res.ok) throw new Error('status ' + res.status);
      return res.text();
    })
    .then(function (html) {
      zqmdSwapMain(html);
      history.pushState({ zqNav: true }, '', url);
      zqmdCall('seedSearchInput');
      zqmdCall('restoreListScroll');
      zqmdCall('applyListSelection');
      zqmdCall('refreshLabelCounts');
    }, function () {
      window.location.href = url;
    });
}

function gotoNeighborMessage(id, dir) {
  if ((id === undefined || id === null) && (dir === undefined || dir === null)) return;
  var parts = window.location.pathname.split('/');
  if (parts.length < 5 || !parts[4]) return;
  var target;
  if (dir === -1 || dir === 1) {
    var field = document.getElementById(dir === -1 ? 'msg-prev-id' : 'msg-next-id');
    target = field ? Number(field.value) : NaN;
  } else {
    target = Number(id);
  }
  if (!(target > 0) || Math.floor(target) !== target) return;
  parts[4] = String(target);
  var url = parts.join('/') + window.location.search;
  if (typeof window.htmxNavigate === 'function') window.htmxNavigate(url);
  else window.location.href = url;
}

// The headers panel. Its loaded flag sits on the panel itself, so each shown
// message (a new panel after every swap) loads its own headers once.
function toggleMessageHeaders(id) {
  var box = document.getElementById('msg-headers-container');
  if (!box) return;
  var link = document.querySelector('a[onclick*="toggleMessageHeaders"]');
  var opening = box.classList.contains('hidden') || box.dataset.zqClosing === '1';
  if (box.__zqAnim) { box.__zqAnim.cancel(); box.__zqAnim = null; }
  box.style.overflow = 'hidden';
  if (opening) {
    box.dataset.zqClosing = '';
    box.classList.remove('hidden');
    if (typeof box.animate === 'function') {
      box.__zqAnim = box.animate([{ height: '0px', opacity: 0 }, { height: box.scrollHeight + 'px', opacity: 1 }],
        { duration: 300, easing: 'ease' });
      box.__zqAnim.onfinish = function () { box.__zqAnim = null; box.style.overflow = ''; };
    }
    if (link) link.textContent = 'Hide headers';
    if (box.dataset.zqHeadersLoaded !== String(id)) {
      box.dataset.zqHeadersLoaded = String(id);
      zqmdLoadHeaders(id);
    }
  } else {
    if (link) link.textContent = 'View headers';
    if (typeof box.animate === 'function') {
      box.dataset.zqClosing = '1';
      box.__zqAnim = box.animate([{ height: box.scrollHeight + 'px', opacity: 1 }, { height: '0px', opacity: 0 }],
        { duration: 300, easing: 'ease' });
      box.__zqAnim.onfinish = function () {
        box.__zqAnim = null;
        box.dataset.zqClosing = '';
        box.classList.add('hidden');
        box.style.overflow = '';
      };
    } else {
      box.classList.add('hidden');
    }
  }
}

function zqmdLoadHeaders(id) {
  var pre = document.getElementById('msg-headers-pre');
  if (!pre) return Promise.resolve();
  pre.textContent = 'Loading headers...';
  return fetch('/api/messages/headers?id=' + encodeURIComponent(id), { credentials: 'same-origin' })
    .then(function (res) { return res.text(); })
    .then(function (text) {
      var j = JSON.parse(text);
      // The view moved on to another message meanwhile.
      if (document.getElementById('msg-headers-pre') !== pre) return;
      if (j && j.error) pre.textContent = 'Error: ' + j.error;
      else if (j && j.headers) pre.textContent = String(j.headers);
      else pre.textContent = '(no headers)';
    })
    .catch(function (e) {
      if (document.getElementById('msg-headers-pre') !== pre) return;
      pre.textContent = 'Failed to load headers: ' + (e && e.message);
    });
}

function rsvpInvite(id, action, button) {
  var card = document.getElementById('invite-card');
  var buttons = card ? Array.prototype.slice.call(card.querySelectorAll('button')) : [];
  buttons.forEach(function (b) { b.disabled = true; });
  var kept = null;
  if (button) {
    kept = Array.prototype.slice.call(button.childNodes);
    var spin = document.createElement('span');
    spin.className = 'inline-block w-3 h-3 border-2 border-white border-t-transparent rounded-full animate-spin';
    spin.setAttribute('data-rsvp-spinner', '');
    button.textContent = '';
    button.appendChild(spin);
  }
  var giveBack = function () {
    buttons.forEach(function (b) { b.disabled = false; });
    if (button && kept) {
      button.textContent = '';
      kept.forEach(function (n) { button.appendChild(n); });
    }
  };
  var url = '/api/invites/rsvp?id=' + encodeURIComponent(id) + '&action=' + encodeURIComponent(action);
  return fetch(url, { method: 'POST', credentials: 'same-origin' })
    .then(function (res) { return res.text(); })
    .then(function (text) {
      var j;
      try { j = JSON.parse(text); } catch (e) { j = null; }
      if (!j || typeof j !== 'object') j = { error: 'Bad response' };
      if (j.error) {
        zqmdToast('RSVP failed: ' + j.error, 'error');
        giveBack();
        return;
      }
      if (j.reply_error) {
        zqmdToast('Response recorded — but the reply email to the organizer failed to send: ' + j.reply_error, 'error');
      } else {
        zqmdToast(j.reply_sent === true ? 'Response sent to organizer' : 'Response recorded', 'success');
      }
      var here = window.location.pathname + window.location.search;
      if (window.htmx && typeof htmx.ajax === 'function') {
        htmx.ajax('GET', here, { target: '#main-content', swap: 'innerHTML', headers: { 'HX-Request': 'true' } });
      } else {
        fetch(here, { headers: { 'HX-Request': 'true' }, credentials: 'same-origin' })
          .then(function (r) { return r.text(); })
          .then(zqmdSwapMain, function () {});
      }
    }, function (e) {
      zqmdToast('RSVP failed: ' + (e && e.message), 'error');
      giveBack();
    });
}
