// The message list's behaviour: selection and bulk actions, the label menus,
// the sidebar's context menus, saved searches, the mark-all-read shortcut and
// swipe gestures on rows. Every function is global and every listener sits on
// the document, so the list keeps working after htmx swaps a new one in.
// Names, answers and error texts are always inserted as text.

var selectAllMode = false;
var selectAllIds = [];

function zqmbCall(name) {
  var fn = window[name];
  if (typeof fn !== 'function') return undefined;
  return fn.apply(window, Array.prototype.slice.call(arguments, 1));
}

function zqmbMeta(name) {
  var m = document.querySelector('meta[name="' + name + '"]');
  return m ? m.getAttribute('content') || '' : null;
}

function zqmbToast(message, kind) {
  if (typeof window.showToast === 'function') window.showToast(message, kind);
}

function zqmbPostJSON(url, body) {
  return fetch(url, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    credentials: 'same-origin',
    body: JSON.stringify(body),
  });
}

// Reads the whole answer (an unread body is cut off by the browser) and
// resolves to its text on success; rejects with an Error carrying the
// answer's `error` (else its text, else its status) otherwise.
function zqmbExpectOK(res) {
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

function zqmbSelectedIds() {
  if (selectAllMode && selectAllIds.length) return selectAllIds.slice();
  var ids = [];
  var boxes = document.querySelectorAll('.msg-checkbox');
  for (var i = 0; i < boxes.length; i++) {
    if (!boxes[i].checked) continue;
    var id = parseInt(boxes[i].value, 10);
    if (!isNaN(id)) ids.push(id);
  }
  return ids;
}

function zqmbHideHint() {
  var hint = document.getElementById('select-all-hint');
  if (hint) hint.classList.add('hidden');
}

function zqmbLeaveSelectAll() {
  selectAllMode = false;
  selectAllIds = [];
}

function zqmbSyncSelection() {
  zqmbCall('syncListSelection');
  updateBulkToolbar();
}

// ---------------------------------------------------------------------------
// Rows and selection

function onMessageRowClick(event, id) {
  var t = event && event.target;
  if (t && t.closest && t.closest('input, button')) return;
  var base = window.location.pathname.split('/').slice(0, 4).join('/');
  var url = base + '/' + id + window.location.search;
  if (typeof window.htmxNavigate === 'function') window.htmxNavigate(url);
  else window.location.href = url;
}

function onCheckboxChange() {
  zqmbLeaveSelectAll();
  zqmbHideHint();
  var boxes = document.querySelectorAll('.msg-checkbox');
  var all = boxes.length > 0;
  for (var i = 0; i < boxes.length; i++) if (!boxes[i].checked) { all = false; break; }
  var master = document.getElementById('select-all-checkbox');
  if (master) master.checked = all;
  zqmbSyncSelection();
}

function toggleSelectAll(master) {
  var checked = !!(master && master.checked);
  var boxes = document.querySelectorAll('.msg-checkbox');
  for (var i = 0; i < boxes.length; i++) boxes[i].checked = checked;
  zqmbLeaveSelectAll();
  var hint = document.getElementById('select-all-hint');
  if (hint) {
    var label = document.getElementById('message-count-label');
    var m = label ? /\d+/.exec(label.textContent.replace(/,/g, '')) : null;
    var total = m ? parseInt(m[0], 10) : 0;
    // A search view counts its hits, while selecting everything takes the
    // whole label: no offer there.
    var searching = !!zqmbMeta('search-query');
    if (checked && boxes.length > 0 && total > boxes.length && !searching) {
      hint.textContent = 'Select all ' + total + ' messages';
      hint.classList.remove('hidden');
    } else {
      hint.classList.add('hidden');
    }
  }
  zqmbSyncSelection();
}

function selectAllMessages() {
  // The hint reads "... Clear selection" once everything is selected.
  if (selectAllMode) { clearSelection(); return; }
  var slug = zqmbMeta('label-slug') || 'inbox';
  fetch('/api/messages/all-ids?label=' + encodeURIComponent(slug), { credentials: 'same-origin' })
    .then(zqmbExpectOK)
    .then(function (text) { return JSON.parse(text); })
    .then(function (j) {
      var ids = j && Array.isArray(j.ids) ? j.ids : [];
      selectAllMode = true;
      selectAllIds = ids.slice();
      var boxes = document.querySelectorAll('.msg-checkbox');
      for (var i = 0; i < boxes.length; i++) boxes[i].checked = true;
      var master = document.getElementById('select-all-checkbox');
      if (master) master.checked = true;
      var hint = document.getElementById('select-all-hint');
      if (hint) {
        hint.textContent = 'All ' + ids.length + ' messages selected. Clear selection';
        hint.classList.remove('hidden');
      }
      zqmbSyncSelection();
    })
    .catch(function (e) { console.error('[mailbox] select all:', e && e.message); });
}

function updateBulkToolbar() {
  var count = zqmbSelectedIds().length;
  var bar = document.getElementById('bulk-toolbar');
  if (bar) bar.classList.toggle('hidden', count === 0);
  var label = document.getElementById('selected-count');
  if (label) label.textContent = count + ' selected';
  populateLabelDropdowns();
}

function clearSelection() {
  var boxes = document.querySelectorAll('.msg-checkbox');
  for (var i = 0; i < boxes.length; i++) boxes[i].checked = false;
  var master = document.getElementById('select-all-checkbox');
  if (master) master.checked = false;
  zqmbLeaveSelectAll();
  zqmbHideHint();
  zqmbSyncSelection();
}

// ---------------------------------------------------------------------------
// Bulk actions

function zqmbRefresh() {
  return zqmbCall('htmxRefresh');
}

function zqmbBulk(path, extra, opts) {
  var ids = zqmbSelectedIds();
  if (!ids.length) return Promise.resolve();
  var body = { message_ids: ids };
  for (var k in extra) body[k] = extra[k];
  return zqmbPostJSON(path, body).then(zqmbExpectOK).then(function () {
    // The moved rows leave the view: nothing of them stays selected.
    if (opts && opts.clear) clearSelection();
  }).catch(function (e) {
    // The answer's own message ("Failed to archive: ...").
    zqmbToast(e && e.message ? e.message : 'Request failed', 'error');
  }).then(zqmbRefresh);
}

function bulkArchive() { return zqmbBulk('/api/messages/bulk/archive', {}, { clear: true }); }
function bulkDelete() { return zqmbBulk('/api/messages/bulk/delete', {}, { clear: true }); }
function bulkMarkRead(isRead) { return zqmbBulk('/api/messages/bulk/read', { is_read: !!isRead }); }
function bulkAddLabel(labelId) { return zqmbBulk('/api/messages/bulk/add-label', { label_id: Number(labelId) }); }
function bulkRemoveLabel(labelId) { return zqmbBulk('/api/messages/bulk/remove-label', { label_id: Number(labelId) }); }

function zqmbNotSpam(ids, clearAfter) {
  if (!ids.length) return Promise.resolve();
  return zqmbPostJSON('/api/messages/bulk/not-spam', { message_ids: ids }).then(zqmbExpectOK).then(function () {
    if (clearAfter) clearSelection();
  }, function () {
    alert('Not Spam failed');
  }).then(zqmbRefresh);
}

function bulkNotSpam() { return zqmbNotSpam(zqmbSelectedIds(), true); }
function bulkNotSpamOne(id) { return zqmbNotSpam([Number(id)], false); }

// ---------------------------------------------------------------------------
// Label menus

function zqmbUserLabels() {
  var all = Array.isArray(window.__mailquillLabels) ? window.__mailquillLabels : [];
  return all.filter(function (l) { return l && !l.is_system; });
}

// One menu entry: a colour dot and the name, indented by its depth. The
// colour goes through the style property, so a value that is no colour is
// dropped by the browser and the default shows.
function zqmbLabelButton(label, onPick) {
  var btn = document.createElement('button');
  btn.type = 'button';
  btn.className = 'flex items-center gap-2 w-full text-left text-sm px-1 py-0.5 rounded hover:bg-gray-100 dark:hover:bg-gray-700';
  btn.setAttribute('data-label-id', String(label.id));
  var depth = Number(label.depth);
  if (label.depth !== undefined && label.depth !== null && isFinite(depth)) {
    btn.style.paddingLeft = (12 + 16 * depth) + 'px';
  }
  var dot = document.createElement('span');
  dot.className = 'inline-block w-2.5 h-2.5 rounded-full flex-shrink-0';
  if (typeof label.color === 'string' && label.color) dot.style.backgroundColor = label.color;
  if (!dot.style.backgroundColor) dot.style.backgroundColor = '#6b7280';
  var name = document.createElement('span');
  name.className = 'truncate';
  name.textContent = label.name === undefined || label.name === null ? '' : String(label.name);
  btn.appendChild(dot);
  btn.appendChild(name);
  btn.addEventListener('click', function (e) {
    e.stopPropagation();
    onPick(label.id);
  });
  return btn;
}

function zqmbFillLabelList(list, emptyText, onPick) {
  if (!list) return;
  list.textContent = '';
  var labels = zqmbUserLabels();
  if (!labels.length) {
    var none = document.createElement('div');
    none.className = 'px-1 text-sm text-gray-400';
    none.textContent = emptyText;
    list.appendChild(none);
    return;
  }
  labels.forEach(function (l) { list.appendChild(zqmbLabelButton(l, onPick)); });
}

function populateLabelDropdowns() {
  zqmbFillLabelList(document.getElementById('label-dropdown-list'), 'No labels', bulkAddLabel);
  zqmbFillLabelList(document.getElementById('label-dropdown-remove-list'), 'No labels', bulkRemoveLabel);
}

function toggleLabelDropdown() {
  var menu = document.getElementById('label-dropdown');
  if (!menu) return;
  if (menu.classList.contains('hidden')) populateLabelDropdowns();
  menu.classList.toggle('hidden');
}

function populateDetailLabelList() {
  zqmbFillLabelList(document.getElementById('detail-add-label-list'), 'No labels available', detailAddLabel);
}

function toggleDetailLabelDropdown() {
  var menu = document.getElementById('detail-label-dropdown');
  if (!menu) return;
  var opening = menu.classList.contains('hidden');
  menu.classList.toggle('hidden');
  if (opening) populateDetailLabelList();
}

function zqmbShownMessageId() {
  var parts = window.location.pathname.replace(/\/+$/, '').split('/');
  var last = parts[parts.length - 1];
  if (!/^\d+$/.test(last)) return null;
  var id = parseInt(last, 10);
  return id > 0 ? id : null;
}

function zqmbDetailLabel(path, labelId) {
  var id = zqmbShownMessageId();
  if (id === null) return Promise.resolve();
  var menu = document.getElementById('detail-label-dropdown');
  if (menu) menu.classList.add('hidden');
  // The query stays: the view's neighbours come from the same search.
  var here = window.location.pathname + window.location.search;
  return zqmbPostJSON(path, { message_ids: [id], label_id: Number(labelId) })
    .then(zqmbExpectOK)
    .then(function () {
      return fetch(here, { headers: { 'HX-Request': 'true' }, credentials: 'same-origin', cache: 'no-store' });
    })
    .then(zqmbExpectOK)
    .then(function (html) {
      // The user moved on meanwhile: leave the new view alone.
      if (window.location.pathname + window.location.search !== here) return;
      zqmbSwapMain(html);
      zqmbCall('refreshLabelCounts');
    })
    .catch(function (e) { console.error('[mailbox] ' + path + ':', e && e.message); });
}

function detailAddLabel(labelId) { return zqmbDetailLabel('/api/messages/bulk/add-label', labelId); }
function detailRemoveLabel(labelId) { return zqmbDetailLabel('/api/messages/bulk/remove-label', labelId); }

function zqmbSwapMain(html) {
  var main = document.getElementById('main-content');
  if (!main) return;
  if (window.htmx && typeof htmx.swap === 'function') {
    htmx.swap(main, html, { swapStyle: 'innerHTML' });
  } else {
    main.innerHTML = html;
    main.dispatchEvent(new CustomEvent('htmx:afterSwap', { bubbles: true }));
  }
}

function toggleStar(id, element) {
  return fetch('/api/messages/star?id=' + encodeURIComponent(id), { method: 'POST', credentials: 'same-origin' })
    .then(zqmbExpectOK)
    .then(function (glyph) { if (element) element.textContent = glyph; })
    .catch(function (e) { console.error('[mailbox] star:', e && e.message); });
}

// ---------------------------------------------------------------------------
// Sidebar context menus and mailbox-wide actions

var ZQMB_MENU_SIZE = 200;

function closeMailboxContextMenu() {
  var menu = document.getElementById('mailbox-context-menu');
  if (menu) menu.remove();
}

function zqmbMenuEntry(menu, text, action, danger) {
  var btn = document.createElement('button');
  btn.type = 'button';
  btn.className = 'block w-full text-left px-3 py-1.5 hover:bg-gray-100 dark:hover:bg-gray-700' +
    (danger ? ' text-red-600' : '');
  btn.textContent = text;
  btn.addEventListener('click', function (e) {
    e.stopPropagation();
    closeMailboxContextMenu();
    action();
  });
  menu.appendChild(btn);
}

function zqmbFindLabel(id) {
  var all = Array.isArray(window.__mailquillLabels) ? window.__mailquillLabels : [];
  for (var i = 0; i < all.length; i++) if (all[i] && Number(all[i].id) === Number(id)) return all[i];
  return null;
}

function showLabelContextMenu(event, labelId, slug, name) {
  if (event && event.preventDefault) event.preventDefault();
  if (event && event.stopPropagation) event.stopPropagation();
  closeMailboxContextMenu();
  var menu = document.createElement('div');
  menu.id = 'mailbox-context-menu';
  menu.className = 'fixed z-50 min-w-[12rem] rounded-lg border border-gray-200 dark:border-gray-700 bg-white dark:bg-gray-800 shadow-lg py-1 text-sm';
  menu.setAttribute('role', 'menu');
  zqmbMenuEntry(menu, 'Mark all as read', function () { markAllReadInMailbox(slug); });
  if (slug === 'spam') zqmbMenuEntry(menu, 'Move all to trash', moveSpamToTrash);
  if (slug === 'trash') {
    // Emptying deletes for good: ask first.
    zqmbMenuEntry(menu, 'Empty trash', function () {
      if (typeof window.showConfirmModal === 'function') {
        window.showConfirmModal('Permanently delete every message in the trash?', emptyTrash);
      }
    }, true);
  }
  var label = labelId > 0 ? zqmbFindLabel(labelId) : null;
  if (label && !label.is_system) {
    zqmbMenuEntry(menu, 'Edit label', function () { zqmbCall('openLabelModal', labelId, name); });
    zqmbMenuEntry(menu, 'Delete label', function () { zqmbCall('deleteLabel', labelId, name); }, true);
  }
  var x = event && typeof event.clientX === 'number' ? event.clientX : 0;
  var y = event && typeof event.clientY === 'number' ? event.clientY : 0;
  x = Math.max(0, Math.min(x, window.innerWidth - ZQMB_MENU_SIZE));
  y = Math.max(0, Math.min(y, window.innerHeight - ZQMB_MENU_SIZE));
  menu.style.left = x + 'px';
  menu.style.top = y + 'px';
  document.body.appendChild(menu);
}

function showMailboxContextMenu(event, slug, name) {
  showLabelContextMenu(event, 0, slug, name);
}

document.addEventListener('click', function (evt) {
  var menu = document.getElementById('mailbox-context-menu');
  if (menu && !menu.contains(evt.target)) closeMailboxContextMenu();
});

// A mailbox-wide request; a failure is told in an alert.
function zqmbMailboxOp(url) {
  return fetch(url, { method: 'POST', credentials: 'same-origin' })
    .then(zqmbExpectOK)
    .then(function () {
      zqmbCall('refreshLabelCounts');
      return zqmbRefresh();
    })
    .catch(function (e) { alert('Failed: ' + (e && e.message)); });
}

function markAllReadInMailbox(slug) {
  return zqmbMailboxOp('/api/mailbox/mark-all-read?label=' + encodeURIComponent(slug) + '&read=true');
}

function moveSpamToTrash() { return zqmbMailboxOp('/api/mailbox/spam-to-trash'); }
function emptyTrash() { return zqmbMailboxOp('/api/mailbox/empty-trash'); }

function markAllReadShortcut() {
  var slug = zqmbMeta('label-slug');
  if (!slug) return Promise.resolve();
  return fetch('/api/mailbox/mark-all-read?label=' + encodeURIComponent(slug) + '&read=true',
    { method: 'POST', credentials: 'same-origin' })
    .then(zqmbExpectOK)
    .then(function () {
      zqmbToast('Marked all messages as read');
      zqmbCall('refreshLabelCounts');
      return zqmbRefresh();
    })
    .catch(function () { zqmbToast('Failed to mark all as read', 'error'); });
}

// ---------------------------------------------------------------------------
// Saved searches

// The sidebar's saved searches live outside the main content: take them from
// a fresh copy of the page.
function zqmbReloadSavedSearches() {
  var box = document.getElementById('search-shortcuts');
  if (!box) return Promise.resolve();
  return fetch(window.location.pathname + window.location.search, { credentials: 'same-origin', cache: 'no-store' })
    .then(zqmbExpectOK)
    .then(function (html) {
      var doc = new DOMParser().parseFromString(html, 'text/html');
      var fresh = doc.getElementById('search-shortcuts');
      var now = document.getElementById('search-shortcuts');
      if (fresh && now) now.replaceWith(document.importNode(fresh, true));
    })
    .catch(function (e) { console.error('[mailbox] saved searches:', e && e.message); });
}

function deleteSavedSearch(id) {
  return fetch('/api/saved-searches/delete?id=' + encodeURIComponent(id), { method: 'DELETE', credentials: 'same-origin' })
    .then(zqmbExpectOK)
    .then(function () { return Promise.all([zqmbReloadSavedSearches(), zqmbRefresh()]); })
    .catch(function (e) { alert('Failed: ' + (e && e.message)); });
}

function saveCurrentSearch() {
  var input = document.getElementById('search-input');
  var query = input ? input.value.trim() : '';
  if (!query) { alert('Enter a search query first'); return Promise.resolve(); }
  var name = prompt('Name this search:');
  if (name === null || !name.trim()) return Promise.resolve();
  return zqmbPostJSON('/api/saved-searches/create', { name: name.trim(), query: query })
    .then(zqmbExpectOK)
    .then(function () { return Promise.all([zqmbReloadSavedSearches(), zqmbRefresh()]); })
    .catch(function (e) { alert('Failed: ' + (e && e.message)); });
}

// The save button shows while the view is a search.
function zqmbUpdateSaveButton() {
  var btn = document.getElementById('search-save-btn');
  if (btn) btn.classList.toggle('hidden', !zqmbMeta('search-query'));
}

document.addEventListener('click', function (evt) {
  var btn = evt.target && evt.target.closest ? evt.target.closest('#search-save-btn') : null;
  if (!btn) return;
  evt.preventDefault();
  saveCurrentSearch();
});

document.addEventListener('htmx:afterSwap', zqmbUpdateSaveButton);
window.addEventListener('popstate', function () { setTimeout(zqmbUpdateSaveButton, 0); });

// ---------------------------------------------------------------------------
// Swipe gestures on rows: right archives, left deletes. Touch and pen only;
// a mouse click opens the message.

var ZQ_SWIPE_COMMIT = 70;
var ZQ_SWIPE_MAX_DRIFT = 50;
var ZQ_SWIPE_SNAP_MS = 200;
var ZQ_SWIPE_OPEN = 24;
var ZQ_SWIPE_AXIS = 8;
var ZQ_SWIPE_FREE = 0.4;
var ZQ_SWIPE_FADE_MS = 180;
var ZQ_SWIPE_COLLAPSE_DELAY_MS = 60;

var __zqSwipeOpenRow = null;
var __zqSwipeSwallowClick = false;
var __zqSwipe = null;  // { row, content, x, y, pointerId, axis, dir, moved, travel, offset }

function zqSwipeParts(row) {
  return {
    content: row.querySelector('.swipe-content'),
    archive: row.querySelector('.swipe-action-left'),
    remove: row.querySelector('.swipe-action-right'),
  };
}

function zqSwipeHideStrips(row) {
  var p = zqSwipeParts(row);
  [p.archive, p.remove].forEach(function (s) {
    if (!s) return;
    s.style.visibility = 'hidden';
    s.style.width = '40%';
    var hint = s.querySelector('.swipe-hint-label');
    if (hint) hint.style.opacity = '';
  });
}

// Puts a row back in place with the snap-back animation.
function zqSwipeClose(row) {
  if (!row) return;
  if (__zqSwipeOpenRow === row) __zqSwipeOpenRow = null;
  var content = zqSwipeParts(row).content;
  if (!content) return;
  content.style.transition = 'transform ' + ZQ_SWIPE_SNAP_MS + 'ms ease';
  content.style.transform = 'translateX(0px)';
  setTimeout(function () {
    if (content.style.transform === 'translateX(0px)') {
      zqSwipeHideStrips(row);
      content.style.transition = '';
      content.style.transform = '';
    }
  }, ZQ_SWIPE_SNAP_MS);
}

function zqSwipeRestore(row) {
  var content = zqSwipeParts(row).content;
  ['transition', 'opacity', 'height', 'margin', 'borderWidth', 'overflow'].forEach(function (k) { row.style[k] = ''; });
  if (content) {
    content.style.transition = '';
    content.style.transform = '';
  }
  zqSwipeHideStrips(row);
}

function zqSwipeCommit(row, dir, offset) {
  var p = zqSwipeParts(row);
  var id = p.content ? parseInt(p.content.getAttribute('data-message-id'), 10) : NaN;
  if (isNaN(id)) { zqSwipeClose(row); return Promise.resolve(); }
  var archive = dir === 'right';
  var width = row.getBoundingClientRect().width;
  var sign = archive ? 1 : -1;
  p.content.style.transition = 'transform ' + ZQ_SWIPE_FADE_MS + 'ms ease-out';
  p.content.style.transform = 'translateX(' + sign * (offset + width / 4) + 'px)';
  row.style.height = row.getBoundingClientRect().height + 'px';
  row.style.overflow = 'hidden';
  void row.offsetHeight;
  var collapse = ZQ_SWIPE_FADE_MS + 'ms ease ' + ZQ_SWIPE_COLLAPSE_DELAY_MS + 'ms';
  row.style.transition = 'opacity ' + ZQ_SWIPE_FADE_MS + 'ms ease-out, height ' + collapse +
    ', margin ' + collapse + ', border-width ' + collapse;
  row.style.opacity = '0';
  row.style.height = '0px';
  row.style.margin = '0px';
  row.style.borderWidth = '0px';
  var url = archive ? '/api/messages/bulk/archive' : '/api/messages/bulk/delete';
  return zqmbPostJSON(url, { message_ids: [id] }).then(zqmbExpectOK).then(function () {
    zqmbToast(archive ? 'Archived' : 'Deleted');
    return zqmbRefresh();
  }).catch(function () {
    zqSwipeRestore(row);
    zqmbToast(archive ? 'Archive failed' : 'Delete failed', 'error');
  });
}

document.addEventListener('pointerdown', function (e) {
  // A click follows only its own gesture.
  __zqSwipeSwallowClick = false;
  if (e.pointerType === 'mouse' || __zqSwipe) return;
  var row = e.target && e.target.closest ? e.target.closest('.swipe-row') : null;
  if (!row) return;
  var content = zqSwipeParts(row).content;
  if (!content) return;
  content.style.transition = 'none';
  __zqSwipe = { row: row, content: content, x: e.clientX, y: e.clientY, pointerId: e.pointerId,
    axis: null, dir: null, moved: false, travel: 0, offset: 0 };
});

document.addEventListener('pointermove', function (e) {
  var g = __zqSwipe;
  if (!g || e.pointerId !== g.pointerId) return;
  if (!document.contains(g.row)) { __zqSwipe = null; return; }
  var dx = e.clientX - g.x;
  var dy = e.clientY - g.y;
  if (!g.axis) {
    if (Math.abs(dx) < ZQ_SWIPE_AXIS && Math.abs(dy) < ZQ_SWIPE_AXIS) return;
    g.moved = true;
    if (Math.abs(dx) > Math.abs(dy)) {
      g.axis = 'x';
      g.dir = dx > 0 ? 'right' : 'left';
      var p = zqSwipeParts(g.row);
      var shown = g.dir === 'right' ? p.archive : p.remove;
      var other = g.dir === 'right' ? p.remove : p.archive;
      if (other) other.style.visibility = 'hidden';
      if (shown) { shown.style.visibility = 'visible'; shown.style.width = '100%'; }
    } else {
      g.axis = 'y';
    }
  }
  if (g.axis !== 'x') return;
  if (e.cancelable) e.preventDefault();
  var travel = Math.max(0, g.dir === 'right' ? dx : -dx);
  g.travel = travel;
  var width = g.row.getBoundingClientRect().width || 1;
  var free = width * ZQ_SWIPE_FREE;
  var offset = travel <= free ? travel : free + (travel - free) / 3;
  g.offset = offset;
  g.content.style.transform = 'translateX(' + (g.dir === 'right' ? offset : -offset) + 'px)';
  var strip = g.dir === 'right' ? zqSwipeParts(g.row).archive : zqSwipeParts(g.row).remove;
  var hint = strip ? strip.querySelector('.swipe-hint-label') : null;
  if (hint) hint.style.opacity = String(Math.min(1, travel / ZQ_SWIPE_COMMIT));
  if (travel >= ZQ_SWIPE_OPEN && __zqSwipeOpenRow !== g.row) {
    var before = __zqSwipeOpenRow;
    __zqSwipeOpenRow = g.row;
    if (before) zqSwipeClose(before);
  }
}, { passive: false });

// Scrolling stays still while a row moves sideways.
document.addEventListener('touchmove', function (e) {
  if (__zqSwipe && __zqSwipe.axis === 'x' && e.cancelable) e.preventDefault();
}, { passive: false });

document.addEventListener('pointerup', function (e) {
  var g = __zqSwipe;
  if (!g || e.pointerId !== g.pointerId) return;
  __zqSwipe = null;
  if (g.moved || __zqSwipeOpenRow) __zqSwipeSwallowClick = true;
  if (g.axis !== 'x') {
    g.content.style.transition = '';
    return;
  }
  if (g.travel >= ZQ_SWIPE_COMMIT && Math.abs(e.clientY - g.y) <= ZQ_SWIPE_MAX_DRIFT) {
    if (__zqSwipeOpenRow === g.row) __zqSwipeOpenRow = null;
    zqSwipeCommit(g.row, g.dir, g.offset);
    return;
  }
  // Snaps back; the row stays the open one, so the next tap only closes it.
  var content = g.content;
  content.style.transition = 'transform ' + ZQ_SWIPE_SNAP_MS + 'ms ease';
  content.style.transform = 'translateX(0px)';
  setTimeout(function () {
    if (__zqSwipe && __zqSwipe.row === g.row) return;
    if (content.style.transform === 'translateX(0px)') {
      zqSwipeHideStrips(g.row);
      content.style.transition = '';
      content.style.transform = '';
    }
  }, ZQ_SWIPE_SNAP_MS);
});

document.addEventListener('pointercancel', function (e) {
  var g = __zqSwipe;
  if (!g || e.pointerId !== g.pointerId) return;
  __zqSwipe = null;
  zqSwipeClose(g.row);
});

// Escape closes an open row before the shell's own Escape handling.
document.addEventListener('keydown', function (e) {
  if (e.key !== 'Escape' || !__zqSwipeOpenRow) return;
  e.stopPropagation();
  zqSwipeClose(__zqSwipeOpenRow);
}, true);

document.addEventListener('click', function (e) {
  if (!__zqSwipeSwallowClick) return;
  var row = e.target && e.target.closest ? e.target.closest('.swipe-row') : null;
  __zqSwipeSwallowClick = false;
  if (!row) return;
  e.preventDefault();
  e.stopPropagation();
}, true);

document.addEventListener('click', function (e) {
  if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.ctrlKey || e.shiftKey || e.altKey) return;
  var row = e.target && e.target.closest ? e.target.closest('.swipe-row') : null;
  if (!row) return;
  if (e.target.closest('input, button, a')) return;
  if (__zqSwipeOpenRow) {
    zqSwipeClose(__zqSwipeOpenRow);
    return;
  }
  var content = zqSwipeParts(row).content;
  var id = content ? parseInt(content.getAttribute('data-message-id'), 10) : NaN;
  if (!isNaN(id)) onMessageRowClick(e, id);
});

// ---------------------------------------------------------------------------
// At load

function zqmbLoaded() {
  var input = document.getElementById('search-input');
  if (input) {
    input.value = new URLSearchParams(window.location.search).get('q') || '';
    var clear = document.getElementById('search-clear-btn');
    if (clear) clear.classList.toggle('hidden', !input.value);
  }
  zqmbUpdateSaveButton();
  // Rows move sideways under a finger; the page still scrolls vertically.
  if (!document.getElementById('zq-swipe-style')) {
    var st = document.createElement('style');
    st.id = 'zq-swipe-style';
    st.textContent = '.swipe-row .swipe-content { touch-action: pan-y; }';
    document.head.appendChild(st);
  }
}
if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', zqmbLoaded);
else zqmbLoaded();
