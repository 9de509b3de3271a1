// Site administration page: tabs, the cluster overview, the user list with
// message counts, a user's sync progress and folder tree, resync, the
// mailbox exports, the database settings and switch, and account seeding.
// Every server text goes into the page as text.
(function () {
  'use strict';
  var root = document.getElementById('admin-root');
  if (!root) return;

  var SECTIONS = ['cluster', 'users', 'bots', 'database', 'seed'];
  var PHASES = {
    discovery: 'Discovering folders',
    syncing: 'Syncing',
    cleanup: 'Cleaning up',
    done: 'Complete',
    error: 'Error'
  };

  function el(tag, cls, text) {
    var e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined && text !== null) e.textContent = String(text);
    return e;
  }

  function getJSON(url, opts) {
    return fetch(url, Object.assign({ credentials: 'same-origin' }, opts || {})).then(function (r) {
      return r.text().then(function (body) {
        var data = null;
        try { data = JSON.parse(body); } catch (e) { data = null; }
        if (!r.ok) {
          var msg = data && data.error ? data.error : body || ('HTTP ' + r.status);
          throw new Error(msg);
        }
        return data;
      });
    });
  }

  // ---- tabs ----

  function showSection(name) {
    if (SECTIONS.indexOf(name) < 0) name = 'cluster';
    SECTIONS.forEach(function (s) {
      var sec = document.getElementById('sec-' + s);
      if (sec) sec.hidden = s !== name;
    });
    Array.prototype.forEach.call(document.querySelectorAll('.admin-tab'), function (b) {
      var on = b.getAttribute('data-section') === name;
      b.classList.toggle('border-b-2', on);
      b.classList.toggle('font-semibold', on);
      b.setAttribute('aria-selected', on ? 'true' : 'false');
    });
  }
  Array.prototype.forEach.call(document.querySelectorAll('.admin-tab'), function (b) {
    b.addEventListener('click', function () {
      var name = b.getAttribute('data-section');
      history.replaceState(null, '', '#' + name);
      showSection(name);
    });
  });
  showSection((window.location.hash || '').replace(/^#/, ''));
  window.addEventListener('hashchange', function () {
    showSection((window.location.hash || '').replace(/^#/, ''));
  });

  // ---- cluster ----

  function drawCluster(c) {
    var summary = document.getElementById('cluster-summary');
    var badge = document.getElementById('cluster-badge');
    var warnings = document.getElementById('cluster-warnings');
    var nodes = document.getElementById('cluster-nodes');
    var shards = document.getElementById('cluster-shards');
    badge.textContent = '';
    warnings.textContent = '';
    if (c.mode === 'single') {
      summary.textContent = 'Single-process deployment (role ' + (c.role || 'all') + ').';
      nodes.hidden = true;
      shards.hidden = true;
      return;
    }
    summary.textContent = 'Cluster: ' + (c.shard_count || 0) + ' shards, ' + (c.nodes || []).length + ' nodes.';
    var down = (c.shards || []).some(function (s) { return s.status === 'down'; });
    var text = c.failover ? 'Failover active' : down ? 'Shard down' : 'Healthy';
    badge.appendChild(el('span', 'px-2 py-0.5 rounded text-xs ' +
      (c.failover || down ? 'bg-red-100 text-red-800' : 'bg-green-100 text-green-800'), text));
    (c.warnings || []).forEach(function (w) { warnings.appendChild(el('li', '', w)); });
    var nb = nodes.querySelector('tbody');
    nb.textContent = '';
    (c.nodes || []).forEach(function (n) {
      var tr = el('tr');
      [n.node_id, n.role, n.shard_index + '/' + n.shard_count, n.hostname, n.version, n.age || n.last_seen,
        n.live ? 'yes' : 'no'].forEach(function (v) { tr.appendChild(el('td', 'pr-3', v)); });
      nb.appendChild(tr);
    });
    nodes.hidden = false;
    var sb = shards.querySelector('tbody');
    sb.textContent = '';
    (c.shards || []).forEach(function (s) {
      var tr = el('tr');
      [s.shard, s.users, s.owner_node, s.adopted_by, s.status].forEach(function (v) {
        tr.appendChild(el('td', 'pr-3', v));
      });
      sb.appendChild(tr);
    });
    shards.hidden = false;
  }
  function loadCluster() {
    getJSON('/api/admin/cluster').then(drawCluster).catch(function () {});
  }
  loadCluster();
  setInterval(loadCluster, 5000);

  // ---- users ----

  var users = [];
  try {
    users = JSON.parse(document.getElementById('admin-users-data').textContent) || [];
  } catch (e) { users = []; }
  var table = document.getElementById('admin-users');
  var self = table.getAttribute('data-self');
  var tbody = table.querySelector('tbody');
  var selected = null;
  var progressTimer = null;
  var exportsTimer = null;
  var treeExpanded = true;
  var lastFolders = [];
  var lastLive = null;

  users.forEach(function (u) {
    var tr = el('tr', 'user-row cursor-pointer');
    tr.setAttribute('data-email', u.email);
    tr.appendChild(el('td', 'pr-3', u.email));
    tr.appendChild(el('td', 'pr-3', u.name));
    tr.appendChild(el('td', 'pr-3 text-right msg-count', '\u2026'));
    tr.appendChild(el('td', 'text-center', u.isAdmin ? 'Admin' : ''));
    tr.addEventListener('click', function () { selectUser(u.email); });
    tbody.appendChild(tr);
  });

  getJSON('/api/admin/user-counts').then(function (counts) {
    (counts || []).forEach(function (c) {
      var row = tbody.querySelector('tr[data-email="' + CSS.escape(c.email) + '"]');
      if (row) row.querySelector('.msg-count').textContent = String(c.msgCount);
    });
  }).catch(function () {});

  function selectUser(email) {
    selected = email;
    Array.prototype.forEach.call(tbody.querySelectorAll('tr'), function (tr) {
      var on = tr.getAttribute('data-email') === email;
      tr.style.backgroundColor = on ? 'rgba(37, 99, 235, 0.22)' : '';
      tr.setAttribute('aria-selected', on ? 'true' : 'false');
    });
    document.getElementById('user-detail').hidden = false;
    document.getElementById('detail-email').textContent = email;
    clearTimeout(progressTimer);
    clearTimeout(exportsTimer);
    loadProgress();
    loadExports();
  }

  // ---- progress and folder tree ----

  function loadProgress() {
    var email = selected;
    getJSON('/api/admin/sync-progress?email=' + encodeURIComponent(email)).then(function (data) {
      if (email !== selected) return;
      drawProgress(data.progress);
      lastFolders = data.folders || [];
      lastLive = data.progress && data.progress.active ? data.progress.mailboxes || [] : null;
      drawTree();
      if (data.progress && data.progress.active) progressTimer = setTimeout(loadProgress, 1000);
    }).catch(function () {});
  }

  function drawProgress(p) {
    var box = document.getElementById('detail-progress');
    box.textContent = '';
    if (!p) {
      box.appendChild(el('div', 'text-gray-500', 'No sync since the server started.'));
      return;
    }
    var line = el('div', 'sync-phase font-semibold', PHASES[p.phase] || p.phase);
    box.appendChild(line);
    if (!p.active && p.durationSec) box.appendChild(el('div', '', 'Took ' + Math.round(p.durationSec) + 's'));
    var pct = Math.max(0, Math.min(100, p.pct || 0));
    box.appendChild(el('div', 'sync-counts', (p.syncedMessages || 0) + ' / ' + (p.totalMessages || 0) +
      ' messages (' + pct.toFixed(0) + '%)'));
    if (p.lastError) box.appendChild(el('div', 'text-red-600', p.lastError));
    if (p.active) {
      var cur = (p.mailboxes || []).filter(function (m) { return m.phase === 'syncing'; })[0];
      if (cur) box.appendChild(el('div', 'sync-current', cur.mailbox + ': ' + cur.synced + ' / ' + cur.total));
    }
  }

  function buildTree() {
    var counts = {};
    var live = {};
    lastFolders.forEach(function (f) { counts[f.mailbox] = f.count; });
    (lastLive || []).forEach(function (m) {
      live[m.mailbox] = m;
      if (!(m.mailbox in counts)) counts[m.mailbox] = 0;
    });
    var top = { children: {} };
    Object.keys(counts).forEach(function (name) {
      var parts = name.split('/');
      var node = top;
      var path = [];
      parts.forEach(function (part) {
        path.push(part);
        if (!node.children[part]) node.children[part] = { name: part, full: path.join('/'), children: {}, count: 0, own: 0 };
        node = node.children[part];
        node.count += counts[name];
      });
      node.own = counts[name];
      node.live = live[name];
    });
    return top;
  }

  function sortedChildren(node, topLevel) {
    var list = Object.keys(node.children).map(function (k) { return node.children[k]; });
    list.sort(function (a, b) {
      if (topLevel) {
        var ai = a.name.toUpperCase() === 'INBOX', bi = b.name.toUpperCase() === 'INBOX';
        if (ai !== bi) return ai ? -1 : 1;
        var ac = Object.keys(a.children).length > 0, bc = Object.keys(b.children).length > 0;
        if (ac !== bc) return ac ? -1 : 1;
      }
      return a.name.localeCompare(b.name);
    });
    return list;
  }

  function drawNode(node, topLevel, into) {
    sortedChildren(node, topLevel).forEach(function (c) {
      var li = el('li', 'folder');
      li.setAttribute('data-mailbox', c.full);
      var label = el('span', 'folder-name', c.name);
      li.appendChild(label);
      if (c.live && c.live.total) {
        li.appendChild(el('span', 'ml-2 text-gray-500 folder-count', c.live.synced + '/' + c.live.total));
        var bar = el('span', 'inline-block ml-1 h-1 bg-blue-500 align-middle');
        bar.style.width = Math.round(40 * Math.min(1, c.live.synced / c.live.total)) + 'px';
        li.appendChild(bar);
      } else {
        li.appendChild(el('span', 'ml-2 text-gray-500 folder-count', c.count));
      }
      if (Object.keys(c.children).length) {
        var ul = el('ul', 'pl-4');
        ul.hidden = !treeExpanded;
        label.classList.add('cursor-pointer');
        label.addEventListener('click', function () { ul.hidden = !ul.hidden; });
        drawNode(c, false, ul);
        li.appendChild(ul);
      }
      into.appendChild(li);
    });
  }

  function drawTree() {
    var ul = document.getElementById('detail-tree');
    ul.textContent = '';
    drawNode(buildTree(), true, ul);
  }

  document.getElementById('btn-tree-toggle').addEventListener('click', function () {
    treeExpanded = !treeExpanded;
    this.textContent = treeExpanded ? 'Collapse all' : 'Expand all';
    drawTree();
  });
  document.getElementById('btn-tree-toggle').textContent = 'Collapse all';

  document.getElementById('btn-resync').addEventListener('click', function () {
    if (!selected) return;
    getJSON('/api/admin/resync?email=' + encodeURIComponent(selected), { method: 'POST' }).then(function (r) {
      if (r && r.status === 'already_syncing') return;
      clearTimeout(progressTimer);
      loadProgress();
    }).catch(function (e) { alert('Resync failed: ' + e.message); });
  });

  // ---- exports ----

  function sizeText(n) {
    if (n < 1024) return n + ' B';
    if (n < 1048576) return (n / 1024).toFixed(1) + ' KB';
    return (n / 1048576).toFixed(1) + ' MB';
  }

  function loadExports() {
    var email = selected;
    clearTimeout(exportsTimer);
    getJSON('/api/admin/export-status?email=' + encodeURIComponent(email)).then(function (data) {
      if (email !== selected) return;
      var ul = document.getElementById('detail-exports');
      ul.textContent = '';
      var busy = false;
      (data.exports || []).forEach(function (x) {
        var li = el('li', 'export-row flex gap-3');
        li.appendChild(el('span', '', new Date(x.created_at).toLocaleString()));
        li.appendChild(el('span', '', (x.message_count || 0) + ' messages'));
        var badge;
        if (x.status === 'completed') {
          badge = el('a', 'export-link text-blue-600', sizeText(x.file_size || 0));
          badge.href = '/api/admin/export-download?backupId=' + encodeURIComponent(x.id);
        } else if (x.status === 'running' || x.status === 'pending') {
          busy = true;
          badge = el('span', 'export-building animate-pulse', 'Building\u2026');
        } else if (x.status === 'failed') {
          badge = el('span', 'export-failed text-red-600', 'Failed');
          badge.title = x.error || '';
        } else {
          badge = el('span', '', x.status);
        }
        li.appendChild(badge);
        ul.appendChild(li);
      });
      if (busy) exportsTimer = setTimeout(loadExports, 2000);
    }).catch(function () {});
  }

  document.getElementById('btn-export').addEventListener('click', function () {
    if (!selected) return;
    getJSON('/api/admin/export-mailbox?email=' + encodeURIComponent(selected), { method: 'POST' })
      .then(function () { loadExports(); })
      .catch(function (e) { alert('Export failed to start: ' + e.message); });
  });

  if (self && users.some(function (u) { return u.email === self; })) selectUser(self);

  function postJSON(url, body, headers) {
    return getJSON(url, {
      method: 'POST',
      headers: Object.assign({ 'Content-Type': 'application/json' }, headers || {}),
      body: JSON.stringify(body)
    });
  }

  // ---- database ----

  var dbMessage = document.getElementById('db-message');
  var dbProgress = document.getElementById('db-progress');
  var dbTimer = null;

  function setText(node, text, tone) {
    node.textContent = text;
    node.classList.toggle('text-red-700', tone === 'error');
    node.classList.toggle('text-green-700', tone === 'ok');
  }

  function loadDBConfig() {
    getJSON('/api/admin/db-config').then(function (c) {
      document.getElementById('db-current').textContent = c.host + ':' + c.port + '/' + c.name;
      // An SQLite store has no server to fill in: the fields are for a
      // MariaDB/MySQL target.
      if (c.host === 'sqlite') return;
      [['db-host', c.host], ['db-port', c.port], ['db-name', c.name], ['db-user', c.user]].forEach(function (f) {
        var input = document.getElementById(f[0]);
        if (!input.value && f[1] !== undefined && f[1] !== null && f[1] !== '') input.value = f[1];
      });
    }).catch(function () {});
  }

  // The form as the server takes it; null (and a message) when incomplete.
  function dbForm() {
    var port = parseInt(document.getElementById('db-port').value, 10);
    var f = {
      host: document.getElementById('db-host').value.trim(),
      port: isNaN(port) ? 3306 : port,
      name: document.getElementById('db-name').value.trim(),
      user: document.getElementById('db-user').value.trim(),
      pass: document.getElementById('db-pass').value
    };
    if (!f.host || !f.name || !f.user) {
      setText(dbMessage, 'Host, database and user are required.', 'error');
      return null;
    }
    return f;
  }

  document.getElementById('db-test').addEventListener('click', function () {
    var f = dbForm();
    if (!f) return;
    setText(dbMessage, 'Testing\u2026');
    postJSON('/api/admin/db-config', f).then(function (r) {
      if (r && r.ok) setText(dbMessage, 'Connection succeeded.', 'ok');
      else setText(dbMessage, (r && r.error) || 'connection failed', 'error');
    }).catch(function (e) { setText(dbMessage, e.message || 'connection failed', 'error'); });
  });

  var dialog = document.getElementById('db-switch-dialog');
  var pendingSwitch = null;
  document.getElementById('db-switch').addEventListener('click', function () {
    pendingSwitch = dbForm();
    if (!pendingSwitch) return;
    document.getElementById('db-transfer').checked = true;
    dialog.showModal();
  });
  dialog.addEventListener('close', function () {
    var f = pendingSwitch;
    pendingSwitch = null;
    if (!f || dialog.returnValue !== 'switch') return;
    var transfer = document.getElementById('db-transfer').checked;
    setText(dbMessage, '');
    setText(dbProgress, 'Starting the switch\u2026');
    postJSON('/api/admin/db-config/switch', f, { 'X-Transfer-Data': transfer ? 'true' : 'false' })
      .then(function () { pollMigration(transfer); })
      .catch(function (e) { setText(dbProgress, 'Switch failed to start: ' + e.message, 'error'); });
  });

  function migrationText(s, transfer) {
    var p = s.progress || {};
    if (s.state === 'running') {
      var total = p.tablesTotal || 0;
      var done = p.tablesDone || 0;
      var pct = total > 0 ? Math.round(done / total * 100) : 0;
      var text = 'Switching\u2026 ' + pct + '%';
      if (total > 0) {
        text += ' \u2014 table ' + Math.min(done + 1, total) + ' of ' + total + ': ' + (p.currentTable || '') +
          ' \u2014 ' + (p.rowsCopied || 0) + ' rows copied';
        if (p.tableTotal > 0) text += ' (' + (p.tableRows || 0) + ' of ' + p.tableTotal + ' in this table)';
      }
      return { text: text };
    }
    if (s.state === 'error') {
      return {
        tone: 'error',
        text: 'Switch failed: ' + (p.error || 'see the server logs for the cause') +
          '. The application still uses the previous database.'
      };
    }
    var doneText = 'Switched to ' + s.targetHost + '/' + s.targetName + '.';
    if (transfer) doneText += ' Copied ' + (p.rowsCopied || 0) + ' rows in ' + Math.round(p.durationSec || 0) + 's.';
    return { tone: 'ok', text: doneText + ' Reload any other open tabs.' };
  }

  function pollMigration(transfer) {
    clearTimeout(dbTimer);
    getJSON('/api/admin/db-config/migration-status').then(function (s) {
      if (!s || s.state === 'none' || s.state === 'running') {
        if (s && s.state === 'running') setText(dbProgress, migrationText(s, transfer).text);
        dbTimer = setTimeout(function () { pollMigration(transfer); }, 1000);
        return;
      }
      var m = migrationText(s, transfer);
      setText(dbProgress, m.text, m.tone);
      if (s.state === 'done') loadDBConfig();
    }).catch(function () {
      dbTimer = setTimeout(function () { pollMigration(transfer); }, 1000);
    });
  }

  loadDBConfig();

  // ---- account seeding ----

  var seedStatus = document.getElementById('seed-status');
  var seedExport = document.getElementById('seed-export');
  var seedFile = document.getElementById('seed-file');
  var seedTimer = null;

  function seedSource() {
    return document.getElementById('seed-src-file').checked ? 'file' : 'export';
  }
  Array.prototype.forEach.call(document.querySelectorAll('input[name="seed-source"]'), function (r) {
    r.addEventListener('change', function () {
      seedFile.disabled = seedSource() !== 'file';
      seedExport.disabled = seedSource() !== 'export';
    });
  });

  function loadSeedSources() {
    getJSON('/api/admin/export-status').then(function (data) {
      seedExport.textContent = '';
      var rows = (data.exports || []).filter(function (x) { return x.status === 'completed'; });
      var first = el('option', '', rows.length ? 'Choose an export' : 'No completed exports');
      first.value = '';
      seedExport.appendChild(first);
      rows.forEach(function (x) {
        var o = el('option', '', x.email + ' \u2014 ' + new Date(x.created_at).toLocaleString() + ' \u2014 ' +
          (x.message_count || 0) + ' messages');
        o.value = String(x.id);
        seedExport.appendChild(o);
      });
    }).catch(function () {});
  }

  function pollSeed(target) {
    clearTimeout(seedTimer);
    getJSON('/api/admin/seed-status?email=' + encodeURIComponent(target)).then(function (s) {
      var job = s && s.job;
      if (!job || job.state === 'running') {
        if (job) {
          var pct = job.total > 0 ? Math.round(job.done / job.total * 100) : 0;
          setText(seedStatus, 'Seeding\u2026 ' + job.done + ' / ' + job.total + ' (' + pct + '%)');
        }
        seedTimer = setTimeout(function () { pollSeed(target); }, 1000);
        return;
      }
      if (job.state === 'error') {
        setText(seedStatus, 'Seed failed: ' + (job.error || ''), 'error');
        return;
      }
      var st = job.stats || {};
      setText(seedStatus, 'Done: ' + (st.Messages || 0) + ' messages inserted, ' + (st.Skipped || 0) +
        ' skipped, ' + (st.Labels || 0) + ' labels.', 'ok');
    }).catch(function () {
      seedTimer = setTimeout(function () { pollSeed(target); }, 1000);
    });
  }

  document.getElementById('seed-start').addEventListener('click', function () {
    var target = document.getElementById('seed-target').value.trim().toLowerCase();
    if (!target) return setText(seedStatus, 'Enter the address of the account to seed.', 'error');
    var started;
    if (seedSource() === 'file') {
      var file = seedFile.files && seedFile.files[0];
      if (!file) return setText(seedStatus, 'Choose an export file to upload.', 'error');
      var form = new FormData();
      form.append('file', file);
      setText(seedStatus, 'Uploading\u2026');
      started = getJSON('/api/admin/seed-upload', { method: 'POST', body: form }).then(function (up) {
        return postJSON('/api/admin/seed-account', { sourceFilePath: up.filePath, targetEmail: target });
      });
    } else {
      if (!seedExport.value) return setText(seedStatus, 'Choose an export.', 'error');
      started = postJSON('/api/admin/seed-account', { sourceBackupId: Number(seedExport.value), targetEmail: target });
    }
    var button = this;
    button.disabled = true;
    started.then(function () {
      setText(seedStatus, 'Seeding\u2026');
      pollSeed(target);
    }).catch(function (e) {
      setText(seedStatus, e.message, 'error');
    }).then(function () { button.disabled = false; });
  });

  loadSeedSources();
})();
