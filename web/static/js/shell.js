// The shell's main script. Later parts of the shell add to it.
var ZQ_DESKTOP = true;

// Request marker: every same-origin request of an app page carries
// X-ZQ-App: client so that the server keeps the page's long-lived session.
(function () {
  if (window.__zqAppSessionInstalled) return;
  window.__zqAppSessionInstalled = true;
  if (!ZQ_DESKTOP) return;
  var HEADER = 'X-ZQ-App';
  function sameOrigin(url) {
    if (typeof url !== 'string') return false;
    if (url.charAt(0) === '/' && url.charAt(1) !== '/') return true;
    return url === location.origin || url.indexOf(location.origin + '/') === 0;
  }
  var pageFetch = window.fetch;
  if (typeof pageFetch === 'function') {
    window.fetch = function (input, init) {
      var opts = init;
      try {
        var isReq = typeof Request !== 'undefined' && input instanceof Request;
        var url = isReq ? input.url : String(input);
        if (sameOrigin(url)) {
          var h = new Headers(isReq ? input.headers : undefined);
          if (init && init.headers) new Headers(init.headers).forEach(function (v, k) { h.set(k, v); });
          if (!h.has(HEADER)) {
            h.set(HEADER, 'client');
            var copy = {};
            if (init) for (var k in init) copy[k] = init[k];
            copy.headers = h;
            opts = copy;
          }
        }
      } catch (e) {
        opts = init;
      }
      return pageFetch.call(window, input, opts);
    };
  }
  document.addEventListener('htmx:configRequest', function (evt) {
    try {
      var d = evt.detail;
      if (!sameOrigin(d.path)) return;
      for (var k in d.headers) if (k.toLowerCase() === HEADER.toLowerCase()) return;
      d.headers[HEADER] = 'client';
    } catch (e) {}
  });
})();

function zqCloseDrawer() {
  var open = document.querySelectorAll('.sidebar-open');
  for (var i = 0; i < open.length; i++) open[i].classList.remove('sidebar-open');
  var scrim = document.getElementById('mobile-scrim');
  if (scrim) scrim.classList.add('hidden');
}

function toggleSidebar() {
  var sidebar = document.getElementById('sidebar');
  var root = document.getElementById('chat-root');
  if (!zqIsPhoneLayout()) {
    if (document.body.getAttribute('data-view') === 'chat') {
      var pane = document.getElementById('chat-conv-pane');
      if (pane) pane.classList.toggle('hidden');
      return;
    }
    if (sidebar) sidebar.classList.toggle('hidden');
    return;
  }
  var drawer = null;
  if (sidebar && getComputedStyle(sidebar).display !== 'none') {
    drawer = sidebar;
  } else if (root && root.firstElementChild) {
    drawer = root.firstElementChild;
    drawer.classList.remove('hidden');
    drawer.classList.add('zq-drawer');
  }
  if (!drawer) return;
  var opening = !drawer.classList.contains('sidebar-open');
  zqCloseDrawer();
  if (opening) {
    drawer.classList.add('sidebar-open');
    var scrim = document.getElementById('mobile-scrim');
    if (scrim) scrim.classList.remove('hidden');
  }
}

function zqToggleMenu(id, evt) {
  if (evt) evt.stopPropagation();
  var menu = document.getElementById(id);
  if (menu) menu.classList.toggle('hidden');
}
function toggleNavSwitcher(evt) { zqToggleMenu('nav-switcher-menu', evt); }
function toggleUserMenu(evt) { zqToggleMenu('user-menu', evt); }

document.addEventListener('click', function (evt) {
  [['nav-switcher', 'nav-switcher-menu'], ['user-menu-wrap', 'user-menu']].forEach(function (p) {
    var wrap = document.getElementById(p[0]);
    var menu = document.getElementById(p[1]);
    if (menu && wrap && !wrap.contains(evt.target)) menu.classList.add('hidden');
  });
  // A click inside an open drawer closes it; links still navigate.
  var drawer = document.querySelector('.sidebar-open');
  if (drawer && drawer.contains(evt.target)) zqCloseDrawer();
});

// ---------------------------------------------------------------------------
// In-place navigation, search, sort order, scroll and selection keeping,
// infinite scrolling of the message list and the label tree's folding.
// Every function is global and every listener sits on the document, so the
// views swapped into `main-content` keep working.

var __suppressScrollRestore = false;
var __zqNavWatchdog = null;
var __zqNavSeq = 0;
var __zqSavedScroll = null;     // { path, offset }
var __zqSavedSelection = null;  // { key, ids, mode, allIds }

function zqCall(name) {
  var fn = window[name];
  if (typeof fn !== 'function') return undefined;
  return fn.apply(window, Array.prototype.slice.call(arguments, 1));
}

function zqFullLoad(url) {
  window.location.href = url;
}

// The element the message list scrolls in: the list itself when it scrolls,
// else its nearest scrolling ancestor, else the content slot.
function zqListScroller() {
  var el = document.getElementById('message-list');
  for (var n = el; n && n !== document.body; n = n.parentElement) {
    var oy = getComputedStyle(n).overflowY;
    if (oy === 'auto' || oy === 'scroll') return n;
  }
  return document.getElementById('main-content');
}

function zqFetchFragment(url, signal) {
  return fetch(url, { headers: { 'HX-Request': 'true' }, credentials: 'same-origin', signal: signal }).then(function (r) {
    if (!r.ok) throw new Error('fragment ' + url + ': status ' + r.status);
    return r.text();
  });
}

function zqSwapMain(html) {
  var main = document.getElementById('main-content');
  if (!main) return;
  if (window.htmx && typeof htmx.swap === 'function') {
    htmx.swap(main, html, { swapStyle: 'innerHTML' });
  } else {
    main.innerHTML = html;
    main.dispatchEvent(new CustomEvent('htmx:afterSwap', { bubbles: true }));
  }
}

function zqParam(name) {
  return new URLSearchParams(window.location.search).get(name);
}

function zqMeta(name) {
  var m = document.querySelector('meta[name="' + name + '"]');
  return m ? m.getAttribute('content') || '' : null;
}

function htmxNavigate(url) {
  if (!window.htmx) { zqFullLoad(url); return; }
  var seq = ++__zqNavSeq;
  var settled = false;
  var alive = false;
  var probe = typeof AbortController === 'function' ? new AbortController() : null;
  fetch('/api/auth/check', { cache: 'no-store', signal: probe ? probe.signal : undefined })
    .then(function () { alive = true; }, function () {});
  var stopProbe = function () { if (probe) probe.abort(); };

  if (__zqNavWatchdog) clearTimeout(__zqNavWatchdog);
  var timer = setTimeout(function () {
    if (__zqNavWatchdog === timer) __zqNavWatchdog = null;
    if (settled || alive || seq !== __zqNavSeq) return;
    stopProbe();
    try { sessionStorage.setItem('zq-nav-watchdog', String(Date.now())); } catch (e) {}
    zqFullLoad(url);
  }, 1000);
  __zqNavWatchdog = timer;
  var clearMine = function () {
    if (__zqNavWatchdog === timer) { clearTimeout(timer); __zqNavWatchdog = null; }
  };

  var suppressed = window.__suppressScrollRestore === true;
  if (!suppressed && document.getElementById('message-list')) {
    __zqSavedScroll = { path: window.location.pathname, offset: zqListScroller().scrollTop };
  }
  window.__suppressScrollRestore = false;

  // The request time-out of the shell's htmx requests applies here too.
  var ctl = typeof AbortController === 'function' ? new AbortController() : null;
  var limit = (window.htmx && htmx.config && htmx.config.timeout) || 0;
  var expiry = limit > 0 && ctl ? setTimeout(function () { ctl.abort(); }, limit) : null;
  zqFetchFragment(url, ctl ? ctl.signal : undefined).then(function (html) {
    if (expiry) clearTimeout(expiry);
    settled = true;
    stopProbe();
    clearMine();
    // A later navigation has taken over: its answer is the one to show.
    if (seq !== __zqNavSeq) return;
    zqSwapMain(html);
    var main = document.getElementById('main-content');
    if (main) main.scrollTop = 0;
    history.pushState({ zqNav: true }, '', url);
    seedSearchInput();
    if (!suppressed) restoreListScroll();
    applyListSelection();
    zqCall('refreshLabelCounts');
  }, function () {
    if (expiry) clearTimeout(expiry);
    settled = true;
    stopProbe();
    clearMine();
    if (seq !== __zqNavSeq) return;
    zqFullLoad(url);
  });
}

function htmxRefresh() {
  var hasList = !!document.getElementById('message-list');
  var offset = hasList ? zqListScroller().scrollTop : 0;
  return zqFetchFragment(window.location.pathname + window.location.search).then(function (html) {
    zqSwapMain(html);
    if (offset > 0 && document.getElementById('message-list')) zqListScroller().scrollTop = offset;
    applyListSelection();
  }, function () {});
}

window.addEventListener('popstate', function (evt) {
  // htmx keeps its own history entries; every other step is ours.
  if (evt.state && evt.state.htmx) return;
  zqFetchFragment(window.location.pathname + window.location.search).then(function (html) {
    zqSwapMain(html);
    seedSearchInput();
    restoreListScroll();
    applyListSelection();
    zqCall('refreshLabelCounts');
  }, function () {
    zqFullLoad(window.location.href);
  });
});

document.addEventListener('htmx:afterSwap', function () {
  seedSearchInput();
  initInfiniteScroll();
});

// Mail area links (label tree, search shortcuts, saved searches) move in
// place; a modified click keeps the browser's own behaviour.
document.addEventListener('click', function (evt) {
  if (evt.defaultPrevented || evt.button !== 0 || evt.metaKey || evt.ctrlKey || evt.shiftKey || evt.altKey) return;
  var a = evt.target.closest ? evt.target.closest('a.zq-nav') : null;
  if (!a || a.target === '_blank') return;
  var href = a.getAttribute('href');
  if (!href || href.charAt(0) !== '/' || href.charAt(1) === '/') return;
  evt.preventDefault();
  htmxNavigate(href);
});

function seedSearchInput() {
  var input = document.getElementById('search-input');
  if (!input) return;
  input.value = zqParam('q') || '';
  var btn = document.getElementById('search-clear-btn');
  if (btn) btn.classList.toggle('hidden', !input.value);
}

function zqUnder(path, area) {
  return path === area || path.indexOf(area + '/') === 0;
}

function doSearch(event) {
  if (event && event.preventDefault) event.preventDefault();
  var input = document.getElementById('search-input');
  var q = input ? input.value.trim() : '';
  var path = window.location.pathname;
  if (zqUnder(path, '/calendar')) {
    zqCall('calSearch', q);
  } else if (zqUnder(path, '/notes')) {
    var p = new URLSearchParams();
    var label = zqParam('label');
    if (label) p.set('label', label);
    if (q) p.set('q', q);
    var qs = p.toString();
    zqFullLoad('/notes' + (qs ? '?' + qs : ''));
  } else if (zqUnder(path, '/contacts')) {
    htmxNavigate('/contacts' + (q ? '?q=' + encodeURIComponent(q) : ''));
  } else if (zqUnder(path, '/chat')) {
    if (typeof window.chatSearch === 'function') {
      try { window.chatSearch(q); } catch (e) { console.error('[chat] search', e); }
    }
  } else {
    var sort = zqParam('sort');
    var parts = [];
    if (q) parts.push('q=' + encodeURIComponent(q));
    if (sort) parts.push('sort=' + encodeURIComponent(sort));
    htmxNavigate(path + (parts.length ? '?' + parts.join('&') : ''));
  }
}

function clearSearch() {
  var path = window.location.pathname;
  var input = document.getElementById('search-input');
  var btn = document.getElementById('search-clear-btn');
  var emptyField = function () {
    if (input) input.value = '';
    if (btn) btn.classList.add('hidden');
  };
  if (zqUnder(path, '/calendar')) {
    zqCall('calSearch', '');
    emptyField();
  } else if (zqUnder(path, '/chat')) {
    // The chat view is a full shell of its own: never swapped into the slot.
    if (typeof window.chatSearch === 'function') {
      try { window.chatSearch(''); } catch (e) { console.error('[chat] search', e); }
    }
    emptyField();
  } else if (zqUnder(path, '/notes')) {
    var label = zqParam('label');
    zqFullLoad('/notes' + (label ? '?label=' + encodeURIComponent(label) : ''));
  } else if (zqUnder(path, '/contacts')) {
    htmxNavigate('/contacts');
  } else {
    var list = path.replace(/^(\/mailbox\/[^/]+\/[^/]+)\/\d+\/?$/, '$1');
    var sort = zqParam('sort');
    htmxNavigate(list + (sort ? '?sort=' + encodeURIComponent(sort) : ''));
  }
}

function currentListSort() {
  var meta = zqMeta('list-sort');
  if (meta === 'asc' || meta === 'desc') return meta;
  return zqParam('sort') === 'asc' ? 'asc' : 'desc';
}

function toggleSortOrder() {
  var next = currentListSort() === 'asc' ? 'desc' : 'asc';
  fetch('/api/settings', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ sort_order: next }),
  }).catch(function () {});
  var p = new URLSearchParams(window.location.search);
  p.delete('page');
  p.set('sort', next);
  __zqSavedScroll = null;
  __zqSavedSelection = null;
  window.__suppressScrollRestore = true;
  htmxNavigate(window.location.pathname + '?' + p.toString());
}

function restoreListScroll() {
  var saved = __zqSavedScroll;
  if (!document.getElementById('message-list') || !saved || !(saved.offset > 0) ||
      saved.path !== window.location.pathname) return;
  __zqSavedScroll = null;
  var fetches = 0;
  var step = function () {
    var sc = zqListScroller();
    if (!sc) return;
    if (sc.scrollHeight - sc.clientHeight >= saved.offset || fetches >= 41) {
      sc.scrollTop = saved.offset;
      return;
    }
    fetches += 1;
    fetchNextMessagePage(function (appended) {
      if (!appended) { zqListScroller().scrollTop = saved.offset; return; }
      step();
    });
  };
  step();
}

// Page loads run one after another, so two of them never read the same
// page number.
var __zqPageLoads = Promise.resolve();

function fetchNextMessagePage(callback) {
  var done = typeof callback === 'function' ? callback : function () {};
  __zqPageLoads = __zqPageLoads.then(function () {
    return new Promise(function (resolve) {
      zqLoadNextPage(function (appended) {
        resolve();
        done(appended);
      });
    });
  });
}

function zqLoadNextPage(done) {
  var metaPage = zqMeta('current-page');
  var page = 2;
  if (metaPage !== null) {
    var n = parseInt(metaPage, 10);
    page = (isNaN(n) ? 1 : n) + 1;
  }
  var url = window.location.pathname + '?page=' + page;
  var q = zqMeta('search-query');
  if (q) url += '&q=' + encodeURIComponent(q);
  var sort = zqParam('sort');
  var metaSort = zqMeta('list-sort');
  if (sort) url += '&sort=' + encodeURIComponent(sort);
  else if (metaSort && metaSort !== 'desc') url += '&sort=' + encodeURIComponent(metaSort);

  var list = document.getElementById('message-list');
  if (!list) { done(false); return; }
  zqFetchFragment(url).then(function (html) {
    // The view moved on while the page was on its way: it belongs to no list.
    if (document.getElementById('message-list') !== list) { done(false); return; }
    var doc = new DOMParser().parseFromString(html, 'text/html');
    var old = document.getElementById('infinite-scroll-sentinel');
    if (old) {
      if (window.__zqScrollObserver) window.__zqScrollObserver.unobserve(old);
      old.remove();
    }
    var seen = [];
    var found = doc.querySelectorAll('[data-message-id]');
    for (var i = 0; i < found.length; i++) {
      var row = found[i].closest('.swipe-row') || found[i];
      if (seen.indexOf(row) >= 0) continue;
      seen.push(row);
      list.appendChild(document.importNode(row, true));
    }
    if (seen.length) {
      var meta = document.querySelector('meta[name="current-page"]');
      if (!meta) {
        meta = document.createElement('meta');
        meta.setAttribute('name', 'current-page');
        document.head.appendChild(meta);
      }
      meta.setAttribute('content', String(page));
    }
    var next = doc.getElementById('infinite-scroll-sentinel');
    if (next) {
      var copy = document.importNode(next, true);
      delete copy.dataset.observed;
      list.appendChild(copy);
      initInfiniteScroll();
    }
    applyListSelection();
    done(seen.length > 0);
  }, function () {
    done(false);
  });
}

var __zqScrollLoading = false;

function initInfiniteScroll() {
  var sentinel = document.getElementById('infinite-scroll-sentinel');
  if (!sentinel || sentinel.dataset.observed || typeof IntersectionObserver !== 'function') return;
  sentinel.dataset.observed = 'true';
  if (window.__zqScrollObserver) window.__zqScrollObserver.disconnect();
  window.__zqScrollObserver = new IntersectionObserver(function (entries) {
    var visible = entries.some(function (e) { return e.isIntersecting; });
    if (!visible || __zqScrollLoading) return;
    __zqScrollLoading = true;
    fetchNextMessagePage(function () { __zqScrollLoading = false; });
  }, { root: zqListScroller(), threshold: 0.1 });
  window.__zqScrollObserver.observe(sentinel);
}

function zqListKey() {
  return window.location.pathname.split('/').slice(0, 4).join('/') + window.location.search;
}

function syncListSelection() {
  var ids = [];
  var boxes = document.querySelectorAll('.msg-checkbox');
  for (var i = 0; i < boxes.length; i++) {
    if (boxes[i].checked) ids.push(parseInt(boxes[i].value, 10));
  }
  __zqSavedSelection = {
    key: zqListKey(),
    ids: ids,
    mode: !!window.selectAllMode,
    allIds: Array.isArray(window.selectAllIds) ? window.selectAllIds.slice() : [],
  };
}

function applyListSelection() {
  var snap = __zqSavedSelection;
  if (!snap || !document.getElementById('message-list') || snap.key !== zqListKey()) return;
  window.selectAllMode = snap.mode;
  window.selectAllIds = snap.allIds.slice();
  var boxes = document.querySelectorAll('.msg-checkbox');
  var all = boxes.length > 0;
  for (var i = 0; i < boxes.length; i++) {
    // Setting the state fires no change event, so this cannot loop.
    if (snap.ids.indexOf(parseInt(boxes[i].value, 10)) >= 0) boxes[i].checked = true;
    if (!boxes[i].checked) all = false;
  }
  var selectAll = document.getElementById('select-all-checkbox');
  if (selectAll) selectAll.checked = all;
  var hint = document.getElementById('select-all-hint');
  if (hint) {
    if (snap.mode && snap.allIds.length) {
      hint.textContent = 'All ' + snap.allIds.length + ' messages selected. Clear selection';
      hint.classList.remove('hidden');
    } else {
      hint.classList.add('hidden');
    }
  }
  zqCall('updateBulkToolbar');
}

function zqCollapsedLabels() {
  try {
    var v = JSON.parse(localStorage.getItem('collapsedLabels') || '{}');
    return v && typeof v === 'object' && !Array.isArray(v) ? v : null;
  } catch (e) {
    return null;
  }
}

function zqSetLabelArrow(labelId, expanded) {
  var arrow = document.querySelector('[data-node="' + labelId + '"]');
  if (arrow) arrow.style.transform = expanded ? 'rotate(90deg)' : 'rotate(0deg)';
}

function toggleLabelExpand(labelId) {
  var box = document.querySelector('[data-children-of="' + labelId + '"]');
  if (!box) return;
  var collapsed = box.classList.toggle('hidden');
  zqSetLabelArrow(labelId, !collapsed);
  var state = zqCollapsedLabels() || {};
  state[labelId] = collapsed;
  try { localStorage.setItem('collapsedLabels', JSON.stringify(state)); } catch (e) {}
}

// The stored folding is applied once, when the shell loads.
function zqApplyCollapsedLabels() {
  var state = zqCollapsedLabels();
  if (!state) return;
  Object.keys(state).forEach(function (id) {
    if (state[id] === true) {
      var box = document.querySelector('[data-children-of="' + id + '"]');
      if (box) box.classList.add('hidden');
      zqSetLabelArrow(id, false);
    } else if (state[id] === false) {
      zqSetLabelArrow(id, true);
    }
  });
}

function zqShellLoaded() {
  zqApplyCollapsedLabels();
  seedSearchInput();
  initInfiniteScroll();
}
if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', zqShellLoaded);
else zqShellLoaded();

// ---------------------------------------------------------------------------
// Keyboard shortcuts of the mail views, the keyboard help, toasts, the
// confirmation dialog and HTML escaping.

var selectedMessageIndex = -1;

function zqShowDialog(el) {
  if (!el) return;
  el.classList.remove('hidden');
  el.classList.add('flex');
}

function zqHideDialog(el) {
  if (!el) return;
  el.classList.add('hidden');
  el.classList.remove('flex');
}

function zqDialogOpen(id) {
  var el = document.getElementById(id);
  return !!el && !el.classList.contains('hidden');
}

function openShortcutsModal() {
  zqShowDialog(document.getElementById('shortcuts-modal'));
}

function closeShortcutsModal() {
  zqHideDialog(document.getElementById('shortcuts-modal'));
}

function escapeHtml(text) {
  var d = document.createElement('div');
  d.textContent = text === null || text === undefined ? '' : String(text);
  return d.innerHTML;
}

function showToast(message, type) {
  var box = document.getElementById('toast-container');
  if (!box) return;
  var t = document.createElement('div');
  t.className = 'zq-toast px-4 py-2 rounded-lg shadow-lg text-sm text-white ' +
    (type === 'error' ? 'bg-red-600' : 'bg-blue-600');
  t.textContent = message === null || message === undefined ? '' : String(message);
  box.appendChild(t);
  requestAnimationFrame(function () {
    requestAnimationFrame(function () { t.classList.add('toast-visible'); });
  });
  setTimeout(function () {
    t.classList.remove('toast-visible');
    setTimeout(function () { t.remove(); }, 300);
  }, 3000);
}

function showConfirmModal(message, onConfirm) {
  var modal = document.getElementById('confirm-modal');
  if (!modal) return;
  var text = document.getElementById('confirm-modal-message');
  var ok = document.getElementById('confirm-modal-ok');
  var cancel = document.getElementById('confirm-modal-cancel');
  if (text) text.textContent = message === null || message === undefined ? '' : String(message);
  var detach = function () {
    if (ok) ok.onclick = null;
    if (cancel) cancel.onclick = null;
  };
  if (ok) {
    ok.onclick = function () {
      zqHideDialog(modal);
      detach();
      if (typeof onConfirm === 'function') onConfirm();
    };
  }
  if (cancel) {
    cancel.onclick = function () {
      zqHideDialog(modal);
      detach();
    };
  }
  zqShowDialog(modal);
}

function zqMessageRows() {
  return document.querySelectorAll('[data-message-id]');
}

function zqSelectRow(delta) {
  var rows = zqMessageRows();
  if (!rows.length) return;
  var i = selectedMessageIndex < 0 ? 0 : selectedMessageIndex + delta;
  if (i < 0) i = 0;
  if (i > rows.length - 1) i = rows.length - 1;
  selectedMessageIndex = i;
  for (var k = 0; k < rows.length; k++) {
    if (k !== i) rows[k].classList.remove('ring-2', 'ring-blue-500');
  }
  rows[i].classList.add('ring-2', 'ring-blue-500');
  rows[i].scrollIntoView({ block: 'nearest' });
}

function zqSelectedRowId() {
  var rows = zqMessageRows();
  if (selectedMessageIndex < 0 || selectedMessageIndex >= rows.length) return null;
  return rows[selectedMessageIndex].getAttribute('data-message-id');
}

// The message view: its id is the fifth part of the path.
function zqShownMessageId() {
  if (!document.getElementById('msg-back-url')) return null;
  var id = window.location.pathname.split('/')[4];
  return id ? parseInt(id, 10) : null;
}

function zqRowAction(endpoint, id) {
  fetch(endpoint + '?id=' + encodeURIComponent(id), { method: 'POST' })
    .catch(function () {})
    .then(function () { htmxRefresh(); });
}

function zqEditableTarget(el) {
  if (!el) return false;
  var tag = el.tagName;
  return tag === 'INPUT' || tag === 'TEXTAREA' || tag === 'SELECT' || el.isContentEditable;
}

document.addEventListener('keydown', function (e) {
  if (e.metaKey || e.ctrlKey || e.altKey) return;
  if (zqEditableTarget(e.target) || zqEditableTarget(document.activeElement)) return;
  var key = e.key;
  var shownId = zqShownMessageId();
  var inView = shownId !== null;
  var rowId;
  if (key === '/') {
    e.preventDefault();
    var search = document.getElementById('search-input');
    if (search) search.focus();
  } else if (e.shiftKey && (key === 'c' || key === 'C')) {
    e.preventDefault();
    zqCall('openCompose');
  } else if (key === 'j' || key === 'k') {
    e.preventDefault();
    if (inView) {
      var neighbour = document.getElementById(key === 'j' ? 'msg-next-id' : 'msg-prev-id');
      var nid = neighbour ? parseInt(neighbour.value, 10) : 0;
      zqCall('gotoNeighborMessage', nid > 0 ? nid : 0, key === 'j' ? 1 : -1);
    } else {
      zqSelectRow(key === 'j' ? 1 : -1);
    }
  } else if (key === 'Enter') {
    e.preventDefault();
    rowId = inView ? null : zqSelectedRowId();
    if (rowId) htmxNavigate(window.location.pathname.replace(/\/$/, '') + '/' + rowId);
  } else if (key === 'e') {
    e.preventDefault();
    if (inView) zqCall('archiveMsg', shownId);
    else if ((rowId = zqSelectedRowId())) zqRowAction('/api/messages/archive', rowId);
  } else if (key === '#' || key === 'Delete') {
    e.preventDefault();
    if (inView) {
      zqCall('deleteMsg', shownId);
    } else if ((rowId = zqSelectedRowId())) {
      var id = rowId;
      showConfirmModal('Delete this message?', function () { zqRowAction('/api/messages/delete', id); });
    }
  } else if (key === 's') {
    e.preventDefault();
    if (inView) {
      var starEl = null;
      var clickables = document.querySelectorAll('[onclick]');
      for (var i = 0; i < clickables.length; i++) {
        if (clickables[i].getAttribute('onclick').trim().indexOf('toggleStar') === 0) { starEl = clickables[i]; break; }
      }
      zqCall('toggleStar', shownId, starEl || undefined);
    } else if ((rowId = zqSelectedRowId())) {
      zqRowAction('/api/messages/star', rowId);
    }
  } else if (e.shiftKey && (key === 'a' || key === 'A')) {
    if (zqMeta('label-slug') && typeof window.markAllReadShortcut === 'function') {
      e.preventDefault();
      window.markAllReadShortcut();
    }
  } else if (key === 'r') {
    e.preventDefault();
    if (inView) zqCall('openCompose', shownId);
    else if ((rowId = zqSelectedRowId())) zqCall('replyToMessage', parseInt(rowId, 10));
  } else if (key === 'Escape') {
    if (zqDialogOpen('shortcuts-modal')) closeShortcutsModal();
    else if (zqDialogOpen('label-modal')) {
      if (typeof window.closeLabelModal === 'function') window.closeLabelModal();
      else zqHideDialog(document.getElementById('label-modal'));
    } else history.back();
  } else if (key === '?') {
    e.preventDefault();
    openShortcutsModal();
  }
});

// ---------------------------------------------------------------------------
// Live updates: the dispatcher of live events and the client that wires it
// to the desktop bridge, list rows added and removed, label counts, the app
// badges, the polls that back the events up (new messages, live-sync state,
// badges, outbox count), the chat-viewing heartbeat and the chat sound.

var lastRenderedMessageId = 0;
window.__zqSSEBridge = window.__zqSSEBridge || false;
window.__zqChatHbTimer = window.__zqChatHbTimer || null;
window.__zqLabelsFallbackTimer = null;
window.__zqCalTimer = null;
var __zqSoundCache = {};
var ZQ_ROW_CAP = 50;
var ZQ_MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];

function zqGoTo(url) {
  window.location.href = url;
}

function zqMailboxPathParts() {
  var m = /^\/mailbox\/([^/]*)\/?([^/]*)/.exec(window.location.pathname);
  return m ? { email: m[1], slug: m[2] } : null;
}

function zqDecode(s) {
  try { return decodeURIComponent(s); } catch (e) { return s; }
}

function getCurrentAccountEmail() {
  var p = zqMailboxPathParts();
  if (p && p.email) return zqDecode(p.email);
  return typeof window.__mailquillEmail === 'string' ? window.__mailquillEmail : '';
}

function getCurrentMailbox() {
  var p = zqMailboxPathParts();
  return p && p.slug ? zqDecode(p.slug) : 'inbox';
}

function accountParam(url) {
  var email = getCurrentAccountEmail();
  if (!email) return '';
  return (String(url || '').indexOf('?') >= 0 ? '&' : '?') + 'email=' + encodeURIComponent(email);
}

function authExpiredRedirect(res) {
  if (res && res.status === 401) {
    zqGoTo('/login');
    return true;
  }
  return false;
}

// JSON of a poll's answer: null for a failure; a 401 leaves for /login.
function zqFetchJSON(url, init) {
  return fetch(url, init).then(function (r) {
    if (authExpiredRedirect(r) || !r.ok) return null;
    return r.json();
  }).catch(function () { return null; });
}

function zqComputeLastRendered() {
  var max = 0;
  var rows = document.querySelectorAll('[data-message-id]');
  for (var i = 0; i < rows.length; i++) {
    var n = parseInt(rows[i].getAttribute('data-message-id'), 10);
    if (n > max) max = n;
  }
  lastRenderedMessageId = max;
  return max;
}

// --- Rows ------------------------------------------------------------------

function zqHasLabel(msg, slug) {
  var labels = msg && Array.isArray(msg.labels) ? msg.labels : [];
  for (var i = 0; i < labels.length; i++) if (labels[i] && labels[i].slug === slug) return true;
  return false;
}

function zqIsSpamMessage(msg) {
  return !!(msg && msg.isSpam) || zqHasLabel(msg, 'spam');
}

// Whether a new message belongs to the list of the view `slug`.
function zqMessageBelongs(msg, slug) {
  if (slug === 'spam') return zqHasLabel(msg, 'spam');
  if (slug === 'starred') return !!msg.isStarred;
  if (slug === 'all-mail') return true;
  if (slug === 'trash') return zqHasLabel(msg, 'trash');
  return zqHasLabel(msg, slug) && !zqIsSpamMessage(msg) && !msg.isArchived;
}

function zqRowDate(text) {
  if (!text) return '';
  var d = new Date(text);
  if (isNaN(d.getTime())) return '';
  var now = new Date();
  if (d.getFullYear() === now.getFullYear() && d.getMonth() === now.getMonth() && d.getDate() === now.getDate()) {
    var h = d.getHours();
    var m = d.getMinutes();
    return (h % 12 || 12) + ':' + (m < 10 ? '0' : '') + m + ' ' + (h < 12 ? 'AM' : 'PM');
  }
  return ZQ_MONTHS[d.getMonth()] + ' ' + d.getDate();
}

function zqEl(tag, className, text) {
  var el = document.createElement(tag);
  if (className) el.className = className;
  if (text !== undefined) el.textContent = text;
  return el;
}

// The markup of an unread row of the list template; server texts go in as
// text, colours as style properties.
function zqBuildMessageRow(msg) {
  var id = String(Math.floor(Number(msg.id)));
  var sender = msg.fromName || msg.from || msg.fromAddress || '';
  sender = String(sender);
  var wrap = zqEl('div', 'swipe-row relative overflow-hidden');
  wrap.style.touchAction = 'pan-y';
  var panels = [
    ['swipe-action swipe-action-left absolute inset-y-0 left-0 flex items-center pl-4 text-white', '#22c55e', 'archive', 'Archive'],
    ['swipe-action swipe-action-right absolute inset-y-0 right-0 flex items-center justify-end pr-4 text-white', '#ef4444', 'delete', 'Delete'],
  ];
  panels.forEach(function (p) {
    var panel = zqEl('div', p[0]);
    panel.style.width = '40%';
    panel.style.background = p[1];
    panel.style.visibility = 'hidden';
    var hint = zqEl('span', 'swipe-hint-label', p[3]);
    hint.setAttribute('data-hint', p[2]);
    panel.appendChild(hint);
    wrap.appendChild(panel);
  });
  var row = zqEl('div', 'swipe-content group relative flex items-center gap-3 px-4 py-2 bg-white dark:bg-gray-900 hover:bg-gray-50 dark:hover:bg-gray-800 cursor-pointer font-semibold');
  row.setAttribute('data-message-id', id);
  row.setAttribute('data-is-read', 'false');
  var box = zqEl('input', 'msg-checkbox rounded');
  box.type = 'checkbox';
  box.value = id;
  box.setAttribute('onclick', 'event.stopPropagation()');
  box.setAttribute('onchange', 'onCheckboxChange()');
  row.appendChild(box);
  var star = zqEl('button', 'star-btn text-lg leading-none', '☆');
  star.type = 'button';
  star.setAttribute('onclick', 'event.stopPropagation(); toggleStar(' + id + ', this)');
  row.appendChild(star);
  row.appendChild(zqEl('div', 'flex-shrink-0 w-8 h-8 rounded-full bg-blue-500 text-white text-xs flex items-center justify-center',
    sender.slice(0, 2).toUpperCase()));
  var body = zqEl('div', 'min-w-0 flex-1');
  var top = zqEl('div', 'flex items-center gap-2');
  var who = zqEl('span', 'truncate text-sm');
  if (zqIsSpamMessage(msg)) {
    var sign = zqEl('span', 'text-red-600', '⚠');
    sign.title = 'Spam';
    who.appendChild(sign);
    who.appendChild(document.createTextNode(' '));
  }
  who.appendChild(document.createTextNode(sender));
  top.appendChild(who);
  top.appendChild(zqEl('span', 'ml-auto flex-shrink-0 text-xs text-gray-500', zqRowDate(msg.internalDate)));
  body.appendChild(top);
  var bottom = zqEl('div', 'flex items-center gap-2');
  bottom.appendChild(zqEl('span', 'truncate text-sm', msg.subject ? String(msg.subject) : '(no subject)'));
  (Array.isArray(msg.labels) ? msg.labels : []).forEach(function (l) {
    if (!l) return;
    var color = l.color ? String(l.color) : '#6b7280';
    var chip = zqEl('span', 'label-chip text-xs px-1.5 rounded', l.name === undefined || l.name === null ? '' : String(l.name));
    chip.style.color = color;
    chip.style.backgroundColor = color + '20';
    bottom.appendChild(chip);
  });
  body.appendChild(bottom);
  row.appendChild(body);
  wrap.appendChild(row);
  return wrap;
}

// The list's message rows (their swipe blocks), in document order.
function zqListRows(list) {
  var out = [];
  for (var c = list.firstElementChild; c; c = c.nextElementSibling) {
    if (c.classList.contains('swipe-row') || c.hasAttribute('data-message-id')) out.push(c);
  }
  return out;
}

function zqRemoveEmptyStates() {
  var empties = document.querySelectorAll('[data-empty-state]');
  for (var i = 0; i < empties.length; i++) empties[i].remove();
}

function prependMessageRow(msg) {
  var list = document.getElementById('message-list');
  if (!list || !msg) return;
  var id = Math.floor(Number(msg.id));
  if (!(id > 0) || list.querySelector('[data-message-id="' + id + '"]')) return;
  zqRemoveEmptyStates();
  var wrap = zqBuildMessageRow(msg);
  var newestFirst = currentListSort() === 'desc';
  var sentinel = document.getElementById('infinite-scroll-sentinel');
  if (newestFirst) list.insertBefore(wrap, list.firstChild);
  else if (sentinel && sentinel.parentNode === list) list.insertBefore(wrap, sentinel);
  else list.appendChild(wrap);
  // Only message rows count: the sentinel and the empty state stay.
  var rows = zqListRows(list);
  while (rows.length > ZQ_ROW_CAP) {
    (newestFirst ? rows.pop() : rows.shift()).remove();
  }
  if (id > lastRenderedMessageId) lastRenderedMessageId = id;
}

function zqEmptyState(inbox) {
  var box = zqEl('div', 'flex flex-col items-center justify-center py-16 text-center text-gray-500 dark:text-gray-400');
  box.setAttribute('data-empty-state', '');
  var ring = zqEl('div', 'w-12 h-12 mb-3 rounded-full bg-green-100 text-green-600 flex items-center justify-center');
  ring.innerHTML = '<svg class="w-6 h-6" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2"><path d="M5 13l4 4L19 7"/></svg>';
  box.appendChild(ring);
  box.appendChild(zqEl('div', 'text-lg font-medium', inbox ? 'Inbox Zero — great job!' : 'Nothing here yet'));
  box.appendChild(zqEl('div', 'text-sm mt-1', inbox ? "You're all caught up. Enjoy the peace and quiet." : 'This folder is empty. Nice and tidy.'));
  return box;
}

// Rows leave the inbox on every removing action and the starred view on
// archive and spam; other views keep theirs.
function zqRemoveRows(action, ids) {
  var view = getCurrentMailbox();
  if (!(view === 'inbox' || (view === 'starred' && (action === 'archive' || action === 'spam')))) return;
  var list = document.getElementById('message-list');
  if (!list) return;
  ids.forEach(function (raw) {
    var id = Math.floor(Number(raw));
    if (!(id > 0)) return;
    var row = list.querySelector('[data-message-id="' + id + '"]');
    if (row) (row.closest('.swipe-row') || row).remove();
  });
  var left = list.querySelectorAll('[data-message-id]').length;
  if (!left && !document.querySelector('[data-empty-state]')) {
    list.parentNode.insertBefore(zqEmptyState(view === 'inbox'), list.nextSibling);
  }
  var label = document.getElementById('message-count-label');
  if (label) label.textContent = left + (left === 1 ? ' message' : ' messages');
}

// --- Label counts and badges ---------------------------------------------

function refreshLabelCounts() {
  var contacts = document.getElementById('contacts-sidebar-wrap');
  if (contacts) {
    fetch('/api/contacts/sidebar').then(function (r) { return r.ok ? r.text() : null; })
      .then(function (html) { if (html !== null) contacts.innerHTML = html; }, function () {});
  }
  var tree = document.getElementById('label-tree-nav');
  if (!tree) return;
  var current = zqMailboxPathParts() ? getCurrentMailbox() : '';
  var treeUrl = '/api/sidebar/tree?current=' + encodeURIComponent(current);
  treeUrl += accountParam(treeUrl);
  fetch(treeUrl).then(function (r) { return r.ok ? r.text() : null; })
    .then(function (html) { if (html !== null) zqSwapLabelTree(tree, html); }, function () {});
  zqFetchJSON('/api/labels' + accountParam('/api/labels')).then(function (j) {
    if (j && Array.isArray(j.labels)) window.__mailquillLabels = j.labels;
  });
  zqFetchJSON('/api/labels/counts' + accountParam('/api/labels/counts')).then(function (j) {
    if (!j) return;
    [['shortcut-unread-count', j.total_unread], ['shortcut-read-count', j.total_read]].forEach(function (p) {
      var chip = document.getElementById(p[0]);
      if (!chip) return;
      var n = Number(p[1]) || 0;
      chip.textContent = String(n);
      chip.classList.toggle('hidden', n < 1);
    });
  });
}

// The tree fragment ends with the "+ Create label" button that the shell
// already shows after the tree block: that copy is left out.
function zqSwapLabelTree(tree, html) {
  var tpl = document.createElement('template');
  tpl.innerHTML = html;
  var extra = tpl.content.lastElementChild;
  var own = tree.nextElementSibling;
  if (extra && own && extra.tagName === 'BUTTON' && own.tagName === 'BUTTON' &&
      extra.getAttribute('onclick') === own.getAttribute('onclick')) extra.remove();
  tree.replaceChildren(tpl.content);
}

var ZQ_SWITCH_PREFIX = { mail: '/mailbox/', chat: '/chat', cal: '/calendar' };

function zqBadgeText(n) {
  if (typeof n !== 'number' || isNaN(n) || n < 1) return '';
  return n > 99 ? '99+' : String(Math.floor(n));
}

function zqSetTabBadge(kind, n) {
  var text = zqBadgeText(n);
  var tabs = document.querySelectorAll('[data-tab-badge="' + kind + '"]');
  for (var i = 0; i < tabs.length; i++) {
    tabs[i].textContent = text;
    tabs[i].classList.toggle('hidden', !text);
  }
  var sw = document.querySelector('[data-switch-badge="' + kind + '"]');
  if (!text) {
    if (sw) sw.remove();
    return;
  }
  if (sw) {
    sw.textContent = text;
    return;
  }
  var prefix = ZQ_SWITCH_PREFIX[kind];
  if (!prefix) return;
  var entries = document.querySelectorAll('#nav-switcher-menu a');
  for (var k = 0; k < entries.length; k++) {
    if ((entries[k].getAttribute('href') || '').indexOf(prefix) !== 0) continue;
    var badge = zqEl('span', 'zq-switch-badge' + (kind === 'cal' ? ' cal' : ''), text);
    badge.setAttribute('data-switch-badge', kind);
    entries[k].appendChild(badge);
    return;
  }
}

function zqRefreshTabBadges() {
  var own = zqFetchJSON('/api/counts' + accountParam('/api/counts')).then(function (j) {
    if (!j) return;
    zqSetTabBadge('mail', j.mail_unread);
    zqSetTabBadge('cal', j.cal_today);
  });
  // Chat belongs to the signed-in user, never to a delegated mailbox.
  var chat = zqFetchJSON('/api/counts').then(function (j) {
    if (j) zqSetTabBadge('chat', j.chat_unread);
  });
  return Promise.all([own, chat]);
}

function zqBumpTabBadge(kind, delta) {
  var tab = document.querySelector('[data-tab-badge="' + kind + '"]');
  var cur = 0;
  if (tab && !tab.classList.contains('hidden')) cur = parseInt(tab.textContent, 10) || 0;
  zqSetTabBadge(kind, cur + (Number(delta) || 0));
}

// --- Polls and the live-sync indicator ------------------------------------

function zqSetSyncIndicator(connected) {
  var dot = document.getElementById('idle-indicator');
  if (!dot) return;
  dot.classList.toggle('bg-green-500', connected);
  dot.classList.toggle('bg-gray-400', !connected);
  dot.title = connected ? 'Real-time sync: Connected' : 'Real-time sync: Disconnected';
}

function zqPollNewMessages() {
  if (!document.getElementById('message-list') || zqParam('q')) return Promise.resolve();
  zqComputeLastRendered();
  var url = '/api/messages/since?mailbox=' + encodeURIComponent(getCurrentMailbox()) + '&afterId=' + lastRenderedMessageId;
  url += accountParam(url);
  return zqFetchJSON(url).then(function (j) {
    var msgs = j && Array.isArray(j.messages) ? j.messages : [];
    var view = getCurrentMailbox();
    var added = 0;
    msgs.forEach(function (m) {
      if (!m || document.querySelector('[data-message-id="' + Math.floor(Number(m.id)) + '"]')) return;
      if (!zqMessageBelongs(m, view)) return;
      prependMessageRow(m);
      added += 1;
    });
    if (added) refreshLabelCounts();
  });
}

function zqPollSyncStatus() {
  return zqFetchJSON('/api/sync/status' + accountParam('/api/sync/status')).then(function (j) {
    if (!j) return;
    zqSetSyncIndicator(j.idleRunning === true || !!(j.realtimeSync && j.realtimeSync.active === true));
  });
}

function loadOutboxCount() {
  var url = '/api/compose/scheduled' + accountParam('/api/compose/scheduled');
  return fetch(url).then(function (r) { return r.ok ? r.json() : null; }).then(function (list) {
    var chip = document.getElementById('outbox-count');
    if (!chip) return;
    var n = Array.isArray(list) ? list.length : 0;
    chip.textContent = n > 0 ? String(n) : '';
    chip.classList.toggle('hidden', n < 1);
  }).catch(function () {});
}

// --- Live-event client and dispatcher ------------------------------------

function zqPostSyncStart() {
  var url = '/api/sync/start' + accountParam('/api/sync/start');
  return fetch(url, { method: 'POST' }).catch(function () {});
}

function zqConnectedStep() {
  zqSetSyncIndicator(true);
  zqPostSyncStart();
  zqComputeLastRendered();
  zqPollNewMessages();
}

// The bridge script loads after this one: look for it every 50 ms, 200
// times at most.
function zqWireBridge() {
  var wire = function () {
    if (window.__zqSSEBridge) return true;
    if (typeof window.zqDesktopInitSSE !== 'function') return false;
    window.zqDesktopInitSSE(zqSSEHandle);
    window.__zqSSEBridge = true;
    return true;
  };
  if (wire()) return;
  var tries = 0;
  var timer = setInterval(function () {
    tries += 1;
    if (wire()) { clearInterval(timer); return; }
    if (tries >= 200) {
      clearInterval(timer);
      console.warn('[zq-desktop] desktop SSE bridge script never loaded');
    }
  }, 50);
}

function zqStartLiveEvents() {
  zqComputeLastRendered();
  zqPostSyncStart();
  zqWireBridge();
  zqConnectedStep();
}

var ZQ_CHAT_TYPES = ['chat_message', 'chat_typing', 'chat_dm_request', 'chat_conversation', 'chat_stream_chunk', 'chat_stream_end', 'chat_read'];
var ZQ_REMOVING_ACTIONS = ['archive', 'delete', 'external_move', 'spam'];

function zqSSEHandle(type, data) {
  var d = data && typeof data === 'object' ? data : {};
  if (type === 'connected') {
    zqConnectedStep();
  } else if (ZQ_CHAT_TYPES.indexOf(type) >= 0) {
    if (type === 'chat_read' && typeof d.unread === 'number') zqSetTabBadge('chat', d.unread);
    if (type !== 'chat_typing' && type !== 'chat_read') zqRefreshTabBadges();
    if (type === 'chat_message') {
      try { if (zqChatSoundWanted(d)) zqPlayChatSound(); } catch (e) {}
    }
    if (typeof window.chatSSE === 'function') {
      try { window.chatSSE(type, d); } catch (e) { console.error('[chat] sse', e); }
    }
  } else if (type === 'labels_changed') {
    if (ZQ_REMOVING_ACTIONS.indexOf(d.action) >= 0 && Array.isArray(d.messageIds) && d.messageIds.length) {
      zqRemoveRows(d.action, d.messageIds);
    }
    if (!d.action && document.getElementById('message-list')) {
      clearTimeout(window.__zqLabelsFallbackTimer);
      window.__zqLabelsFallbackTimer = setTimeout(function () {
        window.__zqLabelsFallbackTimer = null;
        htmxRefresh();
      }, 300);
    }
    refreshLabelCounts();
    zqRefreshTabBadges();
  } else if (type === 'sync_progress') {
    refreshLabelCounts();
  } else if (type === 'auth_expired') {
    zqGoTo('/login');
  } else if (type === 'imap_auth_failed') {
    var session = window.__mailquillSessionEmail || window.__mailquillEmail || '';
    if (d.email && session && String(d.email).toLowerCase() !== String(session).toLowerCase()) return;
    zqGoTo('/reauth');
  } else if (type === 'calendar_event_changed') {
    zqRefreshTabBadges();
    if (typeof window.calFetchEvents === 'function') {
      clearTimeout(window.__zqCalTimer);
      window.__zqCalTimer = setTimeout(function () {
        window.__zqCalTimer = null;
        if (typeof window.calFetchEvents === 'function') window.calFetchEvents();
      }, 200);
    }
  } else if (type === 'new_message') {
    zqOnNewMessage(d);
  }
}

function zqOnNewMessage(msg) {
  refreshLabelCounts();
  if (!msg.isRead && !zqIsSpamMessage(msg) && !msg.isArchived && zqHasLabel(msg, 'inbox')) zqBumpTabBadge('mail', 1);
  // A search view is filtered by the server: a row chosen by labels alone
  // must not enter it.
  if (zqParam('q')) return;
  if (!document.getElementById('message-list') || !zqMessageBelongs(msg, getCurrentMailbox())) return;
  zqRemoveEmptyStates();
  prependMessageRow(msg);
}

// --- Chat heartbeat and sound ---------------------------------------------

function zqChatBeat() {
  if (document.hidden) return;
  try {
    if (window.location.pathname.indexOf('/chat') !== 0) {
      localStorage.removeItem('zqChatViewing');
      return;
    }
    var c = window.currentConversationId || 0;
    localStorage.setItem('zqChatViewing', JSON.stringify({ c: c, t: Date.now() }));
  } catch (e) {}
}

function zqChatSoundWanted(d) {
  var me = window.__mailquillEmail || '';
  if (d.sender_email && me && String(d.sender_email).toLowerCase() === String(me).toLowerCase()) return false;
  if (window.__mailquillChatNotifyScope === 'dm' && d.kind !== 'dm') return false;
  var rec = null;
  try { rec = JSON.parse(localStorage.getItem('zqChatViewing') || 'null'); } catch (e) { rec = null; }
  if (rec && typeof rec === 'object' && String(rec.c) === String(d.conversation_id) &&
      Date.now() - Number(rec.t) < 25000) return false;
  return true;
}

function zqPlayChatSound() {
  if (window.__mailquillNotifications === false) return;
  var name = window.__mailquillChatSound || 'ping';
  if (name === 'off') return;
  var audio = __zqSoundCache[name];
  if (!audio) {
    audio = new Audio('/static/sounds/' + encodeURIComponent(name) + '.wav');
    __zqSoundCache[name] = audio;
  }
  try { audio.currentTime = 0; } catch (e) {}
  try {
    var p = audio.play();
    if (p && typeof p.catch === 'function') p.catch(function () {});
  } catch (e) {}
}

function zqRequestNotificationPermission() {
  if (typeof window.zqDesktopRequestNotifications === 'function') {
    return Promise.resolve(window.zqDesktopRequestNotifications());
  }
  return Promise.resolve(true);
}

function zqStartLiveUpdates() {
  if (window.__zqLiveStarted) return;
  window.__zqLiveStarted = true;
  zqRefreshTabBadges();
  setInterval(zqRefreshTabBadges, 60000);
  zqStartLiveEvents();
  zqChatBeat();
  if (!window.__zqChatHbTimer) window.__zqChatHbTimer = setInterval(zqChatBeat, 10000);
  document.addEventListener('visibilitychange', zqChatBeat);
  setInterval(zqPollNewMessages, 30000);
  setInterval(zqPollSyncStatus, 60000);
  loadOutboxCount();
  setInterval(loadOutboxCount, 30000);
}
if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', zqStartLiveUpdates);
else zqStartLiveUpdates();

// ---------------------------------------------------------------------------
// Dialogs and account actions shared by the areas: the compose window, the
// mail label dialog and label deletion, the contact and contact-label
// dialogs with the contacts list's label menus, the switch to a delegated
// mailbox, sign-out and the dark-mode toggle.

var ZQ_LABEL_COLORS = ['#ef4444', '#f97316', '#eab308', '#22c55e', '#06b6d4', '#3b82f6', '#8b5cf6', '#ec4899', '#6b7280'];
var ZQ_CONTACT_LABEL_COLORS = ['#6366f1', '#ef4444', '#f97316', '#eab308', '#22c55e', '#06b6d4', '#ec4899'];

function zqRerenderView() {
  htmxNavigate(window.location.pathname + window.location.search);
}

function zqPostJSON(url, body) {
  return fetch(url, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    credentials: 'same-origin',
    body: body === undefined ? undefined : JSON.stringify(body),
  });
}

// The answer's `error`, or null when the body is not such an object.
function zqAnswerError(r) {
  return r.text().then(function (t) {
    try {
      var v = JSON.parse(t);
      return v && typeof v.error === 'string' && v.error ? v.error : null;
    } catch (e) {
      return null;
    }
  }, function () { return null; });
}

function zqFocusLater(id) {
  setTimeout(function () {
    var el = document.getElementById(id);
    if (el) el.focus();
  }, 50);
}

function zqVal(id) {
  var el = document.getElementById(id);
  return el ? String(el.value || '').trim() : '';
}

// Compose ------------------------------------------------------------------

function openCompose(replyTo, forward, replyAll) {
  var params = [];
  if (replyTo !== undefined && replyTo !== null && replyTo !== '') params.push('reply=' + encodeURIComponent(replyTo));
  if (replyAll) params.push('replyall=1');
  if (forward !== undefined && forward !== null && forward !== '') params.push('forward=' + encodeURIComponent(forward));
  var url = '/compose' + (params.length ? '?' + params.join('&') : '');
  if (typeof window.zqDesktopOpenCompose === 'function') {
    window.zqDesktopOpenCompose(url);
    return;
  }
  zqFullLoad(url);
}

function replyToMessage(id) {
  openCompose(id);
}

// Mail label dialog --------------------------------------------------------

function zqLabelParentId(label) {
  var p = label ? label.parent_id : null;
  if (p && typeof p === 'object') return p.Valid === true && Number(p.Int64) > 0 ? Number(p.Int64) : 0;
  if (typeof p === 'number' && p > 0) return p;
  return 0;
}

function zqPickLabelColor(color) {
  var input = document.getElementById('label-color');
  if (input) input.value = color;
}

function openLabelModal(id, name, color, parentId) {
  var modal = document.getElementById('label-modal');
  if (!modal) return;
  var all = Array.isArray(window.__mailquillLabels) ? window.__mailquillLabels : [];
  var editing = id !== undefined && id !== null && id !== '' && Number(id) > 0;
  var numId = editing ? Number(id) : 0;
  var stored = null;
  for (var i = 0; editing && i < all.length; i++) if (Number(all[i].id) === numId) stored = all[i];
  if (editing && !color && stored) color = stored.color;
  var parent = Number(parentId) > 0 ? Number(parentId) : 0;
  if (editing && !parent && stored) parent = zqLabelParentId(stored);
  document.getElementById('label-id').value = editing ? String(numId) : '';
  document.getElementById('label-name').value = name || '';
  document.getElementById('label-color').value = color || '#6b7280';
  document.getElementById('label-modal-title').textContent = editing ? 'Edit Label' : 'New Label';
  var select = document.getElementById('label-parent');
  select.innerHTML = '';
  var none = document.createElement('option');
  none.value = '';
  none.textContent = 'None';
  select.appendChild(none);
  for (var k = 0; k < all.length; k++) {
    if (editing && Number(all[k].id) === numId) continue;
    var opt = document.createElement('option');
    opt.value = String(all[k].id);
    opt.textContent = all[k].name;
    if (Number(all[k].id) === parent) opt.selected = true;
    select.appendChild(opt);
  }
  zqShowDialog(modal);
  document.getElementById('label-name').focus();
}

function closeLabelModal() {
  zqHideDialog(document.getElementById('label-modal'));
}

function saveLabel(event) {
  if (event) event.preventDefault();
  var id = zqVal('label-id');
  var parent = zqVal('label-parent');
  var body = {
    name: zqVal('label-name'),
    color: document.getElementById('label-color').value,
    parent_id: parent ? parseInt(parent, 10) : null,
  };
  if (id) body.id = parseInt(id, 10);
  zqPostJSON(id ? '/api/labels/update' : '/api/labels/create', body).then(function (r) {
    if (!r.ok) { alert('Failed to save label'); return; }
    closeLabelModal();
    window.location.reload();
  }, function () { alert('Failed to save label'); });
}

function deleteLabel(id, name) {
  showConfirmModal('Delete label "' + name + '"? Messages will not be deleted.', function () {
    fetch('/api/labels/delete?id=' + encodeURIComponent(id), { method: 'POST', credentials: 'same-origin' }).then(function (r) {
      if (r.ok) { window.location.reload(); return; }
      return zqAnswerError(r).then(function (msg) { alert(msg || 'Failed to delete label'); });
    }, function (e) {
      alert('Failed to delete label: ' + (e && e.message ? e.message : String(e)));
    });
  });
}

// Contact dialog -----------------------------------------------------------

var __zqEditingContact = null;  // the id the dialog saves to, null for a new contact

function openAddContact() {
  zqShowDialog(document.getElementById('contact-modal'));
  zqFocusLater('contact-email');
}

function zqResetContactDialog() {
  __zqEditingContact = null;
  var title = document.getElementById('contact-modal-title');
  if (title) title.textContent = 'New Contact';
}

function closeAddContact() {
  zqHideDialog(document.getElementById('contact-modal'));
  var form = document.getElementById('contact-form');
  if (form) form.reset();
  zqResetContactDialog();
}

function zqContactFields() {
  return {
    contact_name: zqVal('contact-name'),
    contact_email: zqVal('contact-email'),
    company: zqVal('contact-company'),
    phone: zqVal('contact-phone'),
    notes: zqVal('contact-notes'),
  };
}

function submitAddContact(event) {
  if (event) event.preventDefault();
  var body = zqContactFields();
  if (__zqEditingContact !== null) {
    body.id = __zqEditingContact;
    zqPostJSON('/api/contacts/update', body).then(function (r) {
      if (r.ok) { closeAddContact(); zqRerenderView(); return; }
      return zqAnswerError(r).then(function (msg) { alert(msg || 'Failed to update contact'); });
    }, function () { alert('Failed to update contact'); });
    return;
  }
  zqPostJSON('/api/contacts/create', body).then(function (r) {
    if (r.ok) { closeAddContact(); zqRerenderView(); return; }
    return zqAnswerError(r).then(function (msg) { showToast(msg || 'Failed to add contact', 'error'); });
  }, function () { showToast('Failed to add contact', 'error'); });
}

function editContact(id, name, email, company, phone) {
  var set = function (fid, v) { var el = document.getElementById(fid); if (el) el.value = v || ''; };
  set('contact-name', name);
  set('contact-email', email);
  set('contact-company', company);
  set('contact-phone', phone);
  set('contact-notes', '');
  __zqEditingContact = Number(id);
  document.getElementById('contact-modal-title').textContent = 'Edit Contact';
  fetch('/api/contacts/get?id=' + encodeURIComponent(id), { credentials: 'same-origin' })
    .then(function (r) { return r.ok ? r.json() : null; })
    .then(function (c) { if (c && typeof c.notes === 'string') set('contact-notes', c.notes); }, function () {});
  zqShowDialog(document.getElementById('contact-modal'));
  zqFocusLater('contact-name');
}

function deleteContact(id) {
  showConfirmModal('Delete this contact?', function () {
    fetch('/api/contacts/delete?id=' + encodeURIComponent(id), { method: 'POST', credentials: 'same-origin' }).then(function (r) {
      if (!r.ok) { alert('Failed to delete contact'); return; }
      zqRerenderView();
    }, function () { alert('Failed to delete contact'); });
  });
}

// Contact label dialog -----------------------------------------------------

function zqPickContactLabelColor(el) {
  var color = el && el.dataset ? el.dataset.color : el;
  var input = document.getElementById('contact-label-color');
  if (input) input.value = color;
  var swatches = document.querySelectorAll('.zq-clabel-swatch');
  for (var i = 0; i < swatches.length; i++) {
    var on = swatches[i].dataset.color === color;
    swatches[i].style.borderColor = on ? '#3b82f6' : 'transparent';
  }
}

function openContactLabelModal() {
  zqPickContactLabelColor(ZQ_CONTACT_LABEL_COLORS[0]);
  zqShowDialog(document.getElementById('contact-label-modal'));
  zqFocusLater('contact-label-name');
}

function closeContactLabelModal() {
  zqHideDialog(document.getElementById('contact-label-modal'));
  var form = document.getElementById('contact-label-form');
  if (form) form.reset();
}

// The contact-label sidebar, re-read after its labels or counts changed.
function zqRefreshContactsSidebar() {
  zqRefreshContactsSidebarFor(zqParam('label'));
}

function zqContactsChanged() {
  zqRerenderView();
  zqRefreshContactsSidebar();
}

function submitContactLabel(event) {
  if (event) event.preventDefault();
  var body = { name: zqVal('contact-label-name'), color: zqVal('contact-label-color') || ZQ_CONTACT_LABEL_COLORS[0] };
  zqPostJSON('/api/contacts/labels/create', body).then(function (r) {
    if (r.ok) { closeContactLabelModal(); zqContactsChanged(); return; }
    return zqAnswerError(r).then(function (msg) { showToast(msg || 'Failed to create label', 'error'); });
  }, function () { showToast('Failed to create label', 'error'); });
}

// Contact label actions on the contacts list -------------------------------

function toggleContactLabel(contactId, labelId, el) {
  var row = document.querySelector('tr[data-contact-id="' + Number(contactId) + '"]');
  var name = el ? (el.getAttribute('data-label-name') || el.textContent.trim()) : '';
  var has = false;
  if (row) {
    var chips = row.querySelectorAll('.contact-label-chip');
    for (var i = 0; i < chips.length; i++) if (chips[i].textContent.trim() === name) has = true;
  }
  zqPostJSON(has ? '/api/contacts/labels/remove' : '/api/contacts/labels/add',
             { contact_id: parseInt(contactId, 10), label_id: parseInt(labelId, 10) }).then(function (r) {
    if (!r.ok) { alert('Failed to update label'); return; }
    zqContactsChanged();
  }, function () { alert('Failed to update label'); });
}

function zqContactDropdowns() {
  return document.querySelectorAll('[id^="contact-label-dropdown-"]');
}

function toggleContactLabelDropdown(contactId) {
  var id = 'contact-label-dropdown-' + contactId;
  var list = zqContactDropdowns();
  for (var i = 0; i < list.length; i++) if (list[i].id !== id) list[i].classList.add('hidden');
  var menu = document.getElementById(id);
  if (menu) menu.classList.toggle('hidden');
}

document.addEventListener('click', function (evt) {
  var t = evt.target;
  if (t && t.closest && (t.closest('[id^="contact-label-dropdown-"]') || t.closest('[onclick*="toggleContactLabelDropdown"]'))) return;
  var list = zqContactDropdowns();
  for (var i = 0; i < list.length; i++) list[i].classList.add('hidden');
});

// The right-click menu of a contact label (sidebar entry or row chip).
function zqCloseContactLabelMenu() {
  var menu = document.getElementById('contact-label-context-menu');
  if (menu) menu.remove();
}

function zqContactLabelMenuEntry(menu, text, action, danger) {
  var b = document.createElement('button');
  b.type = 'button';
  b.className = 'w-full text-left px-3 py-1.5 text-sm hover:bg-gray-100 dark:hover:bg-gray-700' + (danger ? ' text-red-600' : '');
  b.textContent = text;
  b.addEventListener('click', function () { zqCloseContactLabelMenu(); action(); });
  menu.appendChild(b);
}

function zqDeleteContactLabel(id, name, slug, count) {
  var msg = 'Delete label "' + name + '"?';
  if (count > 0) msg += ' It will be removed from ' + count + ' contact' + (count !== 1 ? 's' : '') + '.';
  showConfirmModal(msg, function () {
    fetch('/api/contacts/labels/delete?id=' + encodeURIComponent(id), { method: 'POST', credentials: 'same-origin' }).then(function (r) {
      if (!r.ok) { alert('Failed to delete label'); return; }
      if (slug && zqParam('label') === slug) {
        htmxNavigate('/contacts');
        zqRefreshContactsSidebarFor('');
      } else {
        zqContactsChanged();
      }
    }, function () { alert('Failed to delete label'); });
  });
}

function zqRefreshContactsSidebarFor(label) {
  var wrap = document.getElementById('contacts-sidebar-wrap');
  if (!wrap) return;
  fetch('/api/contacts/sidebar' + (label ? '?label=' + encodeURIComponent(label) : ''), { credentials: 'same-origin' })
    .then(function (r) { return r.ok ? r.text() : null; })
    .then(function (html) { if (html !== null) wrap.innerHTML = html; }, function () {});
}

document.addEventListener('contextmenu', function (evt) {
  var el = evt.target && evt.target.closest ? evt.target.closest('[data-clabel-id]') : null;
  if (!el) return;
  evt.preventDefault();
  zqCloseContactLabelMenu();
  var id = parseInt(el.getAttribute('data-clabel-id'), 10);
  var name = el.getAttribute('data-clabel-name') || '';
  var slug = el.getAttribute('data-clabel-slug') || '';
  var contactId = el.getAttribute('data-contact-id');
  var count = parseInt(el.getAttribute('data-clabel-count') || '', 10);
  if (!(count >= 0)) {
    // A row chip carries no count: take it from the sidebar's entry.
    var side = document.querySelector('#contacts-label-nav [data-clabel-id="' + id + '"]');
    count = side ? parseInt(side.getAttribute('data-clabel-count') || '0', 10) || 0 : 0;
  }
  var menu = document.createElement('div');
  menu.id = 'contact-label-context-menu';
  menu.className = 'fixed z-[65] w-56 rounded-lg border border-gray-200 dark:border-gray-700 bg-white dark:bg-gray-800 shadow-lg py-1';
  if (contactId) {
    zqContactLabelMenuEntry(menu, 'Remove from this contact', function () {
      zqPostJSON('/api/contacts/labels/remove', { contact_id: parseInt(contactId, 10), label_id: id }).then(function (r) {
        if (!r.ok) { alert('Failed to remove label'); return; }
        zqContactsChanged();
      }, function () { alert('Failed to remove label'); });
    });
  }
  var text = 'Delete label' + (count > 0 ? ' (' + count + ' contact' + (count !== 1 ? 's' : '') + ')' : '');
  zqContactLabelMenuEntry(menu, text, function () { zqDeleteContactLabel(id, name, slug, count); }, true);
  var x = Math.max(0, Math.min(evt.clientX, window.innerWidth - 230));
  var y = Math.max(0, Math.min(evt.clientY, window.innerHeight - 120));
  menu.style.left = x + 'px';
  menu.style.top = y + 'px';
  document.body.appendChild(menu);
});

document.addEventListener('click', function (evt) {
  var menu = document.getElementById('contact-label-context-menu');
  if (menu && !menu.contains(evt.target)) zqCloseContactLabelMenu();
});
window.addEventListener('blur', zqCloseContactLabelMenu);

// Account actions ----------------------------------------------------------

function switchToDelegatedMailbox(email) {
  var menu = document.getElementById('user-menu');
  if (menu) menu.classList.add('hidden');
  zqPostJSON('/api/delegates/switch', { target_email: email }).then(function (r) {
    if (!r.ok) { alert('Failed to switch to delegated mailbox'); return; }
    window.open('/mailbox/' + encodeURIComponent(email) + '/inbox', '_blank');
  }, function () { alert('Failed to switch to delegated mailbox'); });
}

function handleLogout() {
  var done = function () { window.location.href = '/login'; };
  fetch('/api/auth/logout', { method: 'POST', credentials: 'same-origin' }).then(done, done);
}

function toggleDarkMode() {
  var on = document.documentElement.classList.toggle('dark');
  try { localStorage.setItem('mailquill-dark-mode', on ? 'true' : 'false'); } catch (e) {}
  if (typeof window.__zqEmailContrastUpdate === 'function') window.__zqEmailContrastUpdate();
  if (typeof window.__zqZudirazavThemeSync === 'function') window.__zqZudirazavThemeSync(on ? 'dark' : 'light');
  zqPostJSON('/api/settings', { dark_mode: on }).catch(function () {});
}
