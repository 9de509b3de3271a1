// The "Message Filters" page: the list of the account's filters with their
// switch, edit and delete, the form that creates or edits one, and the run
// over the inbox. Every server text goes into the page as text.
(function () {
  'use strict';

  var FIELDS = [
    ['from', 'From'], ['to', 'To'], ['subject', 'Subject'], ['body', 'Body'], ['has_attachment', 'Has Attachment'],
  ];
  var OPERATORS = [
    ['contains', 'contains'], ['not_contains', 'does not contain'], ['equals', 'equals'],
    ['starts_with', 'starts with'], ['ends_with', 'ends with'],
  ];
  var ACTIONS = [
    ['label', 'Apply label'], ['mark_read', 'Mark as read'], ['mark_starred', 'Star'],
    ['move_to_trash', 'Move to trash'], ['archive', 'Archive (skip inbox)'],
  ];
  var NEW_LABEL = '__new__';
  var NEW_LABEL_COLOR = '#6b7280';

  var labels = [];
  var editingId = null;

  function $(id) { return document.getElementById(id); }

  // The API address for the mailbox the page shows: a delegate's page names
  // the delegator's mailbox, as the shell's own requests do.
  function api(url) {
    var email = window.__mailquillEmail;
    var own = window.__mailquillSessionEmail;
    if (!email || !own || email === own) return url;
    return url + (url.indexOf('?') < 0 ? '?' : '&') + 'email=' + encodeURIComponent(email);
  }

  function labelOf(table, key) {
    for (var i = 0; i < table.length; i++) {
      if (table[i][0] === key) return table[i][1];
    }
    return key === undefined || key === null ? '' : String(key);
  }

  function el(tag, cls, text) {
    var e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  }

  function select(options, value, cls) {
    var s = el('select', cls || 'px-2 py-1 text-sm rounded border border-gray-300 dark:border-gray-600 bg-white dark:bg-gray-900');
    options.forEach(function (o) {
      var opt = el('option', '', o[1]);
      opt.value = o[0];
      s.appendChild(opt);
    });
    if (value !== undefined) s.value = value;
    return s;
  }

  function asList(v) {
    if (typeof v === 'string') {
      try { v = JSON.parse(v); } catch (e) { return []; }
    }
    return Array.isArray(v) ? v : [];
  }

  // The message of a failed answer: its JSON error, else its text.
  function failureText(res) {
    return res.text().then(function (t) {
      try {
        var j = JSON.parse(t);
        if (j && j.error) return String(j.error);
      } catch (e) { /* plain text */ }
      return (t || res.statusText || String(res.status)).trim();
    });
  }

  function sendJSON(method, url, body) {
    return fetch(api(url), {
      method: method,
      headers: { 'Content-Type': 'application/json' },
      credentials: 'same-origin',
      body: body === undefined ? undefined : JSON.stringify(body),
    });
  }

  // ------------------------------------------------------------ labels

  function parentOf(l) {
    var p = l.parent_id;
    if (p && typeof p === 'object') return p.Valid && p.Int64 > 0 ? p.Int64 : 0;
    return typeof p === 'number' && p > 0 ? p : 0;
  }

  // The non-system labels as [fullName, shown text] in tree order.
  function labelTreeOptions() {
    var own = labels.filter(function (l) { return !l.is_system; });
    var byId = {};
    own.forEach(function (l) { byId[l.id] = l; });
    var children = {};
    var roots = [];
    own.forEach(function (l) {
      var p = parentOf(l);
      if (p && byId[p] && p !== l.id) (children[p] = children[p] || []).push(l);
      else roots.push(l);
    });
    var out = [];
    var seen = {};
    function walk(l, depth, parentName) {
      if (seen[l.id]) return;
      seen[l.id] = true;
      var shown = l.name;
      if (parentName && shown.indexOf(parentName + '/') === 0) shown = shown.slice(parentName.length + 1);
      var indent = depth > 0 ? new Array(depth + 1).join('\u00a0\u00a0') + '\u21b3 ' : '';
      out.push([l.name, indent + shown]);
      (children[l.id] || []).forEach(function (c) { walk(c, depth + 1, l.name); });
    }
    roots.forEach(function (l) { walk(l, 0, ''); });
    return out;
  }

  function loadLabels() {
    return fetch(api('/api/labels'), { credentials: 'same-origin' })
      .then(function (res) { return res.ok ? res.json() : { labels: [] }; })
      .then(function (data) { labels = (data && data.labels) || []; })
      .catch(function () { labels = []; });
  }

  // ------------------------------------------------------------ form rows

  function addCondition(c) {
    c = c || { field: 'from', operator: 'contains', value: '' };
    var row = el('div', 'filter-condition flex items-center gap-2');
    var field = select(FIELDS, c.field || 'from');
    field.className += ' filter-field';
    var op = select(OPERATORS, c.operator || 'contains');
    op.className += ' filter-operator';
    var value = el('input', 'filter-value flex-1 px-2 py-1 text-sm rounded border border-gray-300 dark:border-gray-600 bg-white dark:bg-gray-900');
    value.type = 'text';
    value.value = c.value === undefined || c.value === null ? '' : String(c.value);
    var yesNo = select([['true', 'Yes'], ['false', 'No']], String(c.value).toLowerCase() === 'false' ? 'false' : 'true');
    yesNo.className += ' filter-yesno';
    var remove = el('button', 'filter-remove px-2 text-gray-500 hover:text-red-600', '\u00d7');
    remove.type = 'button';
    remove.addEventListener('click', function () { row.remove(); });
    function shape() {
      var att = field.value === 'has_attachment';
      op.classList.toggle('hidden', att);
      value.classList.toggle('hidden', att);
      yesNo.classList.toggle('hidden', !att);
    }
    field.addEventListener('change', shape);
    row.appendChild(field);
    row.appendChild(op);
    row.appendChild(value);
    row.appendChild(yesNo);
    row.appendChild(remove);
    shape();
    $('filter-conditions').appendChild(row);
  }

  function addAction(a) {
    a = a || { type: 'label', value: '' };
    var row = el('div', 'filter-action flex items-center gap-2');
    var type = select(ACTIONS, a.type || 'label');
    type.className += ' filter-action-type';
    var tree = labelTreeOptions();
    var choice = select([['', '\u2014 Select label \u2014']].concat(tree, [[NEW_LABEL, '+ Add new label...']]));
    choice.className += ' filter-label';
    var newName = el('input', 'filter-new-label hidden px-2 py-1 text-sm rounded border border-gray-300 dark:border-gray-600 bg-white dark:bg-gray-900');
    newName.type = 'text';
    newName.placeholder = 'New label name';
    var wanted = a.value === undefined || a.value === null ? '' : String(a.value);
    if (a.type === 'label' && wanted) {
      var known = tree.some(function (o) { return o[0] === wanted; });
      // A system label named by a filter (the spam feedback's "spam" and
      // "inbox") is offered as it is, never made again.
      var system = labels.filter(function (l) {
        return l.is_system && (l.name === wanted || l.slug === String(wanted).toLowerCase());
      })[0];
      if (known) {
        choice.value = wanted;
      } else if (system) {
        var opt = el('option', '', system.name);
        opt.value = wanted;
        choice.insertBefore(opt, choice.lastChild);
        choice.value = wanted;
      } else {
        choice.value = NEW_LABEL;
        newName.value = wanted;
      }
    }
    var remove = el('button', 'filter-remove px-2 text-gray-500 hover:text-red-600', '\u00d7');
    remove.type = 'button';
    remove.addEventListener('click', function () { row.remove(); });
    function shape() {
      var isLabel = type.value === 'label';
      choice.classList.toggle('hidden', !isLabel);
      newName.classList.toggle('hidden', !isLabel || choice.value !== NEW_LABEL);
    }
    type.addEventListener('change', shape);
    choice.addEventListener('change', shape);
    row.appendChild(type);
    row.appendChild(choice);
    row.appendChild(newName);
    row.appendChild(remove);
    shape();
    $('filter-actions').appendChild(row);
  }

  function resetForm() {
    editingId = null;
    $('filter-name').value = '';
    $('filter-conditions').textContent = '';
    $('filter-actions').textContent = '';
    addCondition();
    addAction();
    $('filter-save').textContent = 'Create Filter';
  }

  function openForm() {
    $('filter-form').classList.remove('hidden');
    $('filters-new').textContent = 'Cancel';
  }

  function closeForm() {
    resetForm();
    $('filter-form').classList.add('hidden');
    $('filters-new').textContent = 'New Filter';
  }

  // ------------------------------------------------------------ saving

  function readForm() {
    var conditions = [];
    document.querySelectorAll('#filter-conditions .filter-condition').forEach(function (row) {
      var field = row.querySelector('.filter-field').value;
      if (field === 'has_attachment') {
        conditions.push({ field: field, operator: 'equals', value: row.querySelector('.filter-yesno').value });
      } else {
        conditions.push({
          field: field,
          operator: row.querySelector('.filter-operator').value,
          value: row.querySelector('.filter-value').value,
        });
      }
    });
    var actions = [];
    document.querySelectorAll('#filter-actions .filter-action').forEach(function (row) {
      var type = row.querySelector('.filter-action-type').value;
      if (type !== 'label') {
        actions.push({ type: type, value: '' });
        return;
      }
      var choice = row.querySelector('.filter-label').value;
      if (choice === NEW_LABEL) {
        actions.push({ type: type, value: row.querySelector('.filter-new-label').value.trim(), isNew: true });
      } else {
        actions.push({ type: type, value: choice });
      }
    });
    return { name: $('filter-name').value.trim(), conditions: conditions, actions: actions };
  }

  function problemOf(f) {
    if (!f.name) return 'Please enter a filter name';
    if (!f.conditions.length) return 'Add at least one condition';
    if (!f.actions.length) return 'Add at least one action';
    for (var i = 0; i < f.conditions.length; i++) {
      var c = f.conditions[i];
      if (c.field !== 'has_attachment' && !String(c.value).trim()) return 'Condition ' + (i + 1) + ' is missing a value';
    }
    for (var k = 0; k < f.actions.length; k++) {
      var a = f.actions[k];
      if (a.type !== 'label') continue;
      if (a.isNew && !a.value) return 'Action ' + (k + 1) + ': enter a name for the new label';
      if (!a.isNew && !a.value) return 'Action ' + (k + 1) + ': select or create a label';
    }
    return '';
  }

  // Creates the new labels one after another; resolves false after a
  // failure (already alerted).
  function createLabels(names) {
    var chain = Promise.resolve(true);
    names.forEach(function (name) {
      chain = chain.then(function (okSoFar) {
        if (!okSoFar) return false;
        return sendJSON('POST', '/api/labels/create', { name: name, color: NEW_LABEL_COLOR })
          .then(function (res) {
            if (res.ok) return true;
            return failureText(res).then(function (msg) {
              alert('Failed to create label "' + name + '": ' + msg);
              return false;
            });
          })
          .catch(function (e) {
            alert('Failed to create label "' + name + '": ' + (e && e.message ? e.message : e));
            return false;
          });
      });
    });
    return chain;
  }

  function save() {
    var f = readForm();
    var problem = problemOf(f);
    if (problem) {
      alert(problem);
      return;
    }
    var fresh = [];
    f.actions.forEach(function (a) {
      if (a.isNew && fresh.indexOf(a.value) < 0) fresh.push(a.value);
    });
    var ready = fresh.length
      ? createLabels(fresh).then(function (ok) { return ok ? loadLabels().then(function () { return true; }) : false; })
      : Promise.resolve(true);
    ready.then(function (ok) {
      if (!ok) return;
      var body = {
        name: f.name,
        conditions: f.conditions,
        actions: f.actions.map(function (a) { return { type: a.type, value: a.value }; }),
        is_active: true,
      };
      var editing = editingId !== null;
      var failure = editing ? 'Failed to update filter' : 'Failed to create filter';
      var req = editing
        ? sendJSON('PUT', '/api/filters/update?id=' + encodeURIComponent(editingId), body)
        : sendJSON('POST', '/api/filters/create', body);
      req.then(function (res) {
        if (!res.ok) {
          alert(failure);
          return;
        }
        closeForm();
        loadFilters();
      }).catch(function () { alert(failure); });
    });
  }

  // ------------------------------------------------------------ the list

  function describe(f) {
    var order = [];
    var groups = {};
    asList(f.conditions).forEach(function (c) {
      if (!c || typeof c !== 'object') return;
      var field = c.field === undefined || c.field === null ? '' : String(c.field);
      var text;
      if (field === 'has_attachment') {
        text = labelOf(FIELDS, field) + ' ' + labelOf(OPERATORS, c.operator) + ' ' +
          (String(c.value).toLowerCase() === 'true' ? 'Yes' : 'No');
      } else {
        text = labelOf(FIELDS, field) + ' ' + labelOf(OPERATORS, c.operator) + ' "' +
          (c.value === undefined || c.value === null ? '' : String(c.value)) + '"';
      }
      if (!groups[field]) {
        groups[field] = [];
        order.push(field);
      }
      groups[field].push(text);
    });
    var conds = order.map(function (field) {
      var g = groups[field];
      return g.length > 1 ? '(' + g.join(' OR ') + ')' : g[0];
    }).join(' AND ');
    var acts = asList(f.actions).map(function (a) {
      if (!a || typeof a !== 'object') return '';
      var v = a.value === undefined || a.value === null ? '' : String(a.value);
      return labelOf(ACTIONS, a.type) + (v ? ': ' + v : '');
    }).join(', ');
    return 'If ' + conds + ' \u2192 ' + acts;
  }

  function renderList(filters) {
    var list = $('filters-list');
    list.textContent = '';
    if (!filters || !filters.length) {
      list.appendChild(el('p', 'filters-empty text-sm text-gray-500 dark:text-gray-400', 'No filters yet. Create one above.'));
      return;
    }
    filters.forEach(function (f) {
      var row = el('div', 'filter-row flex items-center gap-3 p-3 rounded-lg border border-gray-200 dark:border-gray-700');
      row.setAttribute('data-filter-id', String(f.id));
      var main = el('div', 'flex-1 min-w-0');
      var head = el('div', 'flex items-center gap-2');
      head.appendChild(el('span', 'filter-name font-medium text-gray-900 dark:text-gray-100', f.name));
      head.appendChild(el('span', 'filter-status text-xs px-1.5 rounded ' +
        (f.is_active ? 'bg-green-100 text-green-800 dark:bg-green-900 dark:text-green-200' : 'bg-gray-200 text-gray-700 dark:bg-gray-700 dark:text-gray-300'),
        f.is_active ? 'Active' : 'Disabled'));
      main.appendChild(head);
      main.appendChild(el('div', 'filter-description text-sm text-gray-600 dark:text-gray-400 truncate', describe(f)));
      row.appendChild(main);

      var toggle = el('input', 'filter-toggle');
      toggle.type = 'checkbox';
      toggle.checked = !!f.is_active;
      toggle.title = f.is_active ? 'Disable' : 'Enable';
      toggle.addEventListener('change', function () {
        sendJSON('PUT', '/api/filters/update?id=' + encodeURIComponent(f.id), { is_active: !f.is_active })
          .then(function (res) {
            if (!res.ok) alert('Failed to toggle filter');
            loadFilters();
          })
          .catch(function () {
            alert('Failed to toggle filter');
            loadFilters();
          });
      });
      row.appendChild(toggle);

      var del = el('button', 'filter-delete text-sm text-red-600 hover:underline', 'Delete');
      del.type = 'button';
      del.addEventListener('click', function () {
        showConfirmModal('Delete this filter?', function () {
          fetch(api('/api/filters/delete?id=' + encodeURIComponent(f.id)), { method: 'DELETE', credentials: 'same-origin' })
            .then(function (res) {
              if (!res.ok) alert('Failed to delete filter');
              loadFilters();
            })
            .catch(function () { alert('Failed to delete filter'); });
        });
      });
      row.appendChild(del);

      var edit = el('button', 'filter-edit text-sm text-blue-600 dark:text-blue-400 hover:underline', 'Edit');
      edit.type = 'button';
      edit.addEventListener('click', function () { editFilter(f.id); });
      row.appendChild(edit);
      list.appendChild(row);
    });
  }

  function loadFilters() {
    return fetch(api('/api/filters'), { credentials: 'same-origin' })
      .then(function (res) {
        if (!res.ok) throw new Error(String(res.status));
        return res.json();
      })
      .then(renderList)
      .catch(function () {
        var list = $('filters-list');
        list.textContent = '';
        list.appendChild(el('p', 'filters-error text-sm text-red-600', 'Error loading filters'));
      });
  }

  function editFilter(id) {
    fetch(api('/api/filters'), { credentials: 'same-origin' })
      .then(function (res) {
        if (!res.ok) return failureText(res).then(function (msg) { throw new Error(msg); });
        return res.json();
      })
      .then(function (filters) {
        var f = (filters || []).filter(function (x) { return x.id === id; })[0];
        if (!f) {
          alert('Filter not found');
          return;
        }
        resetForm();
        editingId = f.id;
        $('filter-name').value = f.name || '';
        $('filter-conditions').textContent = '';
        $('filter-actions').textContent = '';
        asList(f.conditions).forEach(function (c) { if (c && typeof c === 'object') addCondition(c); });
        asList(f.actions).forEach(function (a) { if (a && typeof a === 'object') addAction(a); });
        $('filter-save').textContent = 'Save Changes';
        openForm();
      })
      .catch(function (e) { alert('Failed to load filter: ' + (e && e.message ? e.message : e)); });
  }

  function runOnInbox() {
    var btn = $('filters-run');
    var text = btn.textContent;
    btn.disabled = true;
    btn.textContent = 'Running...';
    function restore() {
      btn.disabled = false;
      btn.textContent = text;
    }
    fetch(api('/api/filters/run-on-inbox'), { method: 'POST', credentials: 'same-origin' })
      .then(function (res) { return res.json(); })
      .then(function (data) {
        restore();
        if (data && data.error) {
          alert(String(data.error));
          return;
        }
        var msg = 'Processed ' + data.processed + ' message(s)';
        if (data.matched !== undefined) msg += ', ' + data.matched + ' matched filter(s)';
        alert(msg);
        if (typeof window.refreshLabelCounts === 'function') window.refreshLabelCounts();
      })
      .catch(function (e) {
        restore();
        alert('Failed to run filters: ' + (e && e.message ? e.message : e));
      });
  }

  function start() {
    if (!$('filters-page')) return;
    $('filters-new').addEventListener('click', function () {
      if ($('filter-form').classList.contains('hidden')) {
        resetForm();
        openForm();
      } else {
        closeForm();
      }
    });
    $('filter-cancel').addEventListener('click', closeForm);
    $('filter-add-condition').addEventListener('click', function () { addCondition(); });
    $('filter-add-action').addEventListener('click', function () { addAction(); });
    $('filter-save').addEventListener('click', save);
    $('filters-run').addEventListener('click', runOnInbox);
    loadLabels().then(function () {
      resetForm();
      return loadFilters();
    });
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
