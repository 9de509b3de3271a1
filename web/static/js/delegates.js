// The delegates page: add a delegate, the mailboxes this account shares and
// the ones shared with it (both from one GET /api/delegates), editing and
// removing a delegation, and opening a mailbox shared with this account.
// Every address and text goes into the page as text.
(function () {
  'use strict';

  var PERMS = [
    ['read', 'Read', 'View mailbox contents'],
    ['edit', 'Edit', 'Mark read/unread, star, labels, delete, archive, spam'],
    ['send', 'Send', 'Compose, reply, forward'],
  ];

  function $(id) { return document.getElementById(id); }

  function send(method, url, body) {
    return fetch(url, {
      method: method,
      credentials: 'same-origin',
      headers: { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
  }

  // The server's error text of a failed answer, or `fallback`.
  function errorOf(r, fallback) {
    return r.json().then(function (j) { return (j && j.error) || fallback; }, function () { return fallback; });
  }

  // A permission list arrives as an array or as JSON text; anything else
  // counts as empty.
  function permsOf(v) {
    if (typeof v === 'string') {
      try { v = JSON.parse(v); } catch (e) { return []; }
    }
    if (!Array.isArray(v)) return [];
    return v.filter(function (p) { return typeof p === 'string'; });
  }

  function el(tag, cls, text) {
    var e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  }

  function badges(perms) {
    var box = el('span', 'zq-delegate-badges flex gap-1');
    PERMS.forEach(function (p) {
      var on = perms.indexOf(p[0]) >= 0;
      var b = el('span', 'zq-perm-badge px-1.5 py-0.5 rounded text-xs ' +
        (on ? 'zq-perm-on bg-blue-100 text-blue-800 dark:bg-blue-900 dark:text-blue-100' : 'bg-gray-100 text-gray-400 dark:bg-gray-800 dark:text-gray-500'), p[1]);
      b.setAttribute('title', p[2]);
      b.setAttribute('data-perm', p[0]);
      box.appendChild(b);
    });
    return box;
  }

  function message(box, text, cls) {
    box.textContent = '';
    box.appendChild(el('p', cls || 'text-gray-500 dark:text-gray-400', text));
  }

  function checked(prefix) {
    return PERMS.map(function (p) { return p[0]; }).filter(function (name) {
      var b = $(prefix + name);
      return b && b.checked;
    });
  }

  function confirmThen(text, run) {
    if (typeof window.showConfirmModal === 'function') window.showConfirmModal(text, run);
    else if (window.confirm(text)) run();
  }

  function removeDelegation(email) {
    confirmThen('Remove delegation for "' + email + '"? They will lose access to your mailbox.', function () {
      send('DELETE', '/api/delegates', { delegate_email: email }).then(function (r) {
        if (!r.ok) throw new Error('status ' + r.status);
        load();
      }).catch(function () { window.alert('Failed to remove delegation'); });
    });
  }

  function openMailbox(email) {
    send('POST', '/api/delegates/switch', { target_email: email }).then(function (r) {
      if (!r.ok) throw new Error('status ' + r.status);
      window.open('/mailbox/' + encodeURIComponent(email) + '/inbox', '_blank');
    }).catch(function () { window.alert('Failed to switch to delegated mailbox'); });
  }

  // The edit dialog.
  var editing = null;
  function openEdit(email, perms) {
    editing = email;
    $('delegate-edit-email').textContent = email;
    PERMS.forEach(function (p) { $('delegate-edit-' + p[0]).checked = perms.indexOf(p[0]) >= 0; });
    $('delegate-edit-modal').classList.remove('hidden');
  }
  function closeEdit() {
    editing = null;
    $('delegate-edit-modal').classList.add('hidden');
  }
  function saveEdit() {
    if (editing === null) return;
    var body = { delegate_email: editing, permissions: checked('delegate-edit-') };
    closeEdit();
    send('PUT', '/api/delegates', body).then(function (r) {
      if (r.ok) return load();
      return errorOf(r, 'Failed to update delegation').then(function (t) { window.alert(t); });
    }, function () { window.alert('Failed to update delegation'); });
  }

  function row(address, perms) {
    var r = el('div', 'zq-delegation flex items-center justify-between gap-3 py-2 border-b border-gray-100 dark:border-gray-700');
    r.setAttribute('data-email', address);
    var left = el('div', 'min-w-0 flex flex-col gap-1');
    left.appendChild(el('span', 'zq-delegation-email font-medium truncate', address));
    left.appendChild(badges(perms));
    r.appendChild(left);
    var actions = el('div', 'flex gap-2 shrink-0');
    r.appendChild(actions);
    return { row: r, actions: actions };
  }

  function button(label, cls, run) {
    var b = el('button', cls + ' px-2 py-1 rounded border text-xs', label);
    b.type = 'button';
    b.addEventListener('click', run);
    return b;
  }

  function render(list) {
    var me = String(window.__mailquillEmail || '');
    var shared = $('delegates-shared');
    var received = $('delegates-received');
    var mine = list.filter(function (d) { return d.delegator_email === me; });
    var theirs = list.filter(function (d) { return d.delegate_email === me; });
    shared.textContent = '';
    if (!mine.length) message(shared, "You haven't shared your mailbox with anyone.");
    mine.forEach(function (d) {
      var perms = permsOf(d.permissions);
      var r = row(d.delegate_email, perms);
      r.actions.appendChild(button('Edit', 'zq-delegation-edit border-gray-300 dark:border-gray-600',
        function () { openEdit(d.delegate_email, perms); }));
      r.actions.appendChild(button('Remove', 'zq-delegation-remove border-red-300 text-red-600',
        function () { removeDelegation(d.delegate_email); }));
      shared.appendChild(r.row);
    });
    received.textContent = '';
    if (!theirs.length) message(received, 'No one has shared their mailbox with you.');
    theirs.forEach(function (d) {
      var r = row(d.delegator_email, permsOf(d.permissions));
      r.actions.appendChild(button('Open mailbox', 'zq-delegation-open border-blue-300 text-blue-600',
        function () { openMailbox(d.delegator_email); }));
      received.appendChild(r.row);
    });
  }

  function load() {
    return fetch('/api/delegates', { credentials: 'same-origin' }).then(function (r) {
      if (!r.ok) throw new Error('status ' + r.status);
      return r.json();
    }).then(function (list) {
      render(Array.isArray(list) ? list : []);
    }).catch(function () {
      message($('delegates-shared'), 'Failed to load delegations.', 'text-red-600');
      $('delegates-received').textContent = '';
    });
  }

  function init() {
    var form = $('delegate-add-form');
    if (!form) return;
    form.addEventListener('submit', function (e) {
      e.preventDefault();
      var field = $('delegate-email');
      var error = $('delegate-add-error');
      error.textContent = '';
      var body = { delegate_email: field.value.trim(), permissions: checked('delegate-perm-') };
      send('POST', '/api/delegates', body).then(function (r) {
        if (!r.ok) return errorOf(r, 'Failed to add delegate').then(function (t) { error.textContent = t; });
        field.value = '';
        $('delegate-perm-edit').checked = false;
        $('delegate-perm-send').checked = false;
        return load();
      }, function () { error.textContent = 'Failed to add delegate'; });
    });
    $('delegate-edit-save').addEventListener('click', saveEdit);
    $('delegate-edit-cancel').addEventListener('click', closeEdit);
    $('delegate-edit-close').addEventListener('click', closeEdit);
    load();
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', init);
  else init();
})();
