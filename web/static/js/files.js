// The files page (the files area of the app shell): the folder tree in the
// sidebar (#files-dir-tree), the breadcrumb and the grid of files of the
// current folder, their menus, drags, drops, uploads and creation. Every
// change reloads the current view from the server.
//
// Page functions: zqFilesInit() (called by the area's template) and the
// sidebar's hooks filesNew(".zqdoc" | ".zqsheet"), filesNewFolder() and
// filesUpload(files).
(function () {
  'use strict';

  var CONVERTIBLE = { md: 'doc', txt: 'doc', docx: 'doc', csv: 'sheet', xlsx: 'sheet' };
  var DRAG_PREFIX = 'zq-file:';

  // ---- rules (pure; node's test runner checks them) -------------------------

  // The size text of a card: "" for 0, "n B" below 1024, kilobytes with one
  // decimal below 1048576, megabytes with one decimal above.
  function sizeText(bytes) {
    var n = Number(bytes) || 0;
    if (n <= 0) return '';
    if (n < 1024) return n + ' B';
    if (n < 1048576) return (n / 1024).toFixed(1) + ' KB';
    return (n / 1048576).toFixed(1) + ' MB';
  }

  // The kind a conversion asks for, or "" when the upload cannot convert.
  function conversionKind(f) {
    if (!f || f.kind !== 'file') return '';
    return CONVERTIBLE[String(f.ext || '').toLowerCase()] || '';
  }

  // The tree of the flat folder list: children by parent id (sorted by
  // name), with every folder whose parent is missing, or that sits in a
  // parent cycle, as a root.
  function buildTree(folders) {
    var byId = {};
    (folders || []).forEach(function (f) { byId[f.id] = f; });
    var kids = {};
    var roots = [];
    (folders || []).forEach(function (f) {
      var p = f.parent_id || 0;
      if (p && byId[p] && p !== f.id) (kids[p] = kids[p] || []).push(f);
      else roots.push(f);
    });
    var byName = function (a, b) {
      var x = String(a.name).toLowerCase();
      var y = String(b.name).toLowerCase();
      return x < y ? -1 : x > y ? 1 : a.id - b.id;
    };
    Object.keys(kids).forEach(function (k) { kids[k].sort(byName); });
    roots.sort(byName);
    // Folders unreachable from the roots sit in a cycle: the first of each
    // becomes a root (its place under its parent is dropped).
    var seen = {};
    var walk = function (f) {
      if (seen[f.id]) return;
      seen[f.id] = true;
      (kids[f.id] || []).forEach(walk);
    };
    roots.forEach(walk);
    (folders || []).slice().sort(byName).forEach(function (f) {
      if (seen[f.id]) return;
      var p = f.parent_id;
      if (kids[p]) kids[p] = kids[p].filter(function (k) { return k.id !== f.id; });
      roots.push(f);
      walk(f);
    });
    return { roots: roots, children: function (id) { return kids[id] || []; }, byId: byId };
  }

  // The folders from the top down to `id` (empty for Home).
  function pathTo(tree, id) {
    var out = [];
    var seen = {};
    var f = tree.byId[id];
    while (f && !seen[f.id]) {
      seen[f.id] = true;
      out.unshift(f);
      f = tree.byId[f.parent_id];
    }
    return out;
  }

  var rules = { sizeText: sizeText, conversionKind: conversionKind, buildTree: buildTree, pathTo: pathTo };
  if (typeof module === 'object' && module.exports) module.exports = rules;
  if (typeof window === 'undefined') return;

  // ---- page state ---------------------------------------------------------------

  var S = {
    folder: 0,
    files: [],
    folders: [],
    tree: buildTree([]),
    expanded: {},
    loadSeq: 0,
    // Views shown so far (a load that another overtook is not shown).
    shown: 0,
  };

  var $ = function (id) { return document.getElementById(id); };

  function el(tag, cls, text) {
    var e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text != null) e.textContent = text;
    return e;
  }

  function toast(message, type) {
    if (typeof window.showToast === 'function') window.showToast(message, type);
    else if (type === 'error') window.alert(message);
  }

  function confirmThen(message, fn) {
    if (typeof window.showConfirmModal === 'function') window.showConfirmModal(message, fn);
    else if (window.confirm(message)) fn();
  }

  function postJSON(url, body) {
    return fetch(url, {
      method: 'POST', credentials: 'same-origin',
      headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
    });
  }

  // Resolves with the JSON answer; rejects with the server's error text.
  function call(url, body) {
    var req = body === undefined ? fetch(url, { credentials: 'same-origin' }) : postJSON(url, body);
    return req.then(function (res) {
      return res.text().then(function (t) {
        var j = null;
        try { j = JSON.parse(t); } catch (e) { j = null; }
        if (res.ok) return j;
        throw new Error((j && j.error) || String(t).trim() || 'Request failed');
      });
    }, function () { throw new Error('Network error'); });
  }

  function failed(err) { toast(err && err.message ? err.message : String(err), 'error'); }

  // ---- loading --------------------------------------------------------------------

  function load() {
    var seq = ++S.loadSeq;
    var url = '/api/files/list' + (S.folder ? '?folder=' + encodeURIComponent(String(S.folder)) : '');
    return call(url).then(function (j) {
      if (seq !== S.loadSeq) return;
      S.files = (j && j.files) || [];
      S.folders = (j && j.folders) || [];
      S.tree = buildTree(S.folders);
      // A current folder that is gone leaves for Home.
      if (S.folder && !S.tree.byId[S.folder]) { S.folder = 0; load(); return; }
      render();
    }, failed);
  }

  function go(folderId) {
    S.folder = folderId || 0;
    return load();
  }

  function render() {
    renderTree();
    renderBreadcrumb();
    renderGrid();
    S.shown += 1;
  }

  // ---- tree -----------------------------------------------------------------------

  function treeRow(f, depth) {
    var id = f ? f.id : 0;
    var kids = f ? S.tree.children(id) : [];
    var row = el('div', 'zq-tree-row group flex items-center gap-1 pr-1 rounded cursor-pointer hover:bg-gray-100 dark:hover:bg-gray-800' +
      (id === S.folder ? ' bg-blue-50 dark:bg-gray-800 font-medium' : ''));
    row.setAttribute('data-folder-id', String(id));
    row.setAttribute('role', 'treeitem');
    row.style.paddingLeft = (0.25 + depth * 0.9) + 'rem';
    if (kids.length) row.setAttribute('aria-expanded', S.expanded[id] ? 'true' : 'false');
    var caret = el('span', 'w-4 text-xs text-gray-500 shrink-0 text-center', kids.length ? (S.expanded[id] ? '\u25BE' : '\u25B8') : '');
    var name = el('span', 'zq-tree-name flex-1 truncate py-1', f ? f.name : 'Home');
    row.appendChild(caret);
    row.appendChild(name);
    var count = f ? (Number(f.file_count) || 0) + (Number(f.note_count) || 0) : 0;
    if (count) row.appendChild(el('span', 'zq-tree-count text-xs text-gray-500', String(count)));
    if (f) {
      var more = el('button', 'zq-tree-menu-btn px-1 text-gray-500 hover:text-gray-900 dark:hover:text-white', '\u22EF');
      more.type = 'button';
      more.setAttribute('aria-label', 'Folder actions');
      more.addEventListener('click', function (e) {
        e.stopPropagation();
        openMenu(e, folderMenu(f));
      });
      row.appendChild(more);
      row.addEventListener('contextmenu', function (e) { e.preventDefault(); openMenu(e, folderMenu(f)); });
    }
    row.addEventListener('click', function () {
      if (kids.length) S.expanded[id] = !S.expanded[id];
      go(id);
    });
    row.addEventListener('dblclick', function (e) {
      e.preventDefault();
      if (!kids.length) return;
      S.expanded[id] = !S.expanded[id];
      renderTree();
    });
    dropTarget(row, function () { return id; }, function (on) {
      row.classList.toggle('ring-2', on);
      row.classList.toggle('ring-blue-500', on);
    });
    return row;
  }

  function renderTree() {
    var box = $('files-dir-tree');
    if (!box) return;
    box.textContent = '';
    box.setAttribute('role', 'tree');
    box.appendChild(treeRow(null, 0));
    var add = function (f, depth) {
      box.appendChild(treeRow(f, depth));
      if (S.expanded[f.id]) S.tree.children(f.id).forEach(function (c) { add(c, depth + 1); });
    };
    S.tree.roots.forEach(function (f) { add(f, 1); });
  }

  function askName(message, current) {
    var v = window.prompt(message, current || '');
    if (v == null) return null;
    v = v.trim();
    if (!v || v === (current || '')) return null;
    return v;
  }

  function newFolder(parentId) {
    var name = askName('Folder name', '');
    if (!name) return;
    call('/api/notes/folders/create', { name: name, parent_id: parentId || 0 }).then(function () {
      if (parentId) S.expanded[parentId] = true;
      load();
    }, failed);
  }

  function folderMenu(f) {
    return [
      ['Open', function () { go(f.id); }],
      ['New subfolder', function () { newFolder(f.id); }],
      ['Rename', function () {
        var name = askName('Rename folder', f.name);
        if (!name) return;
        call('/api/notes/folders/rename', { id: f.id, name: name }).then(load, failed);
      }],
      ['Delete tree', function () {
        confirmThen('Delete the folder "' + f.name + '" and its subfolders? The files inside move to Home; nothing is deleted.', function () {
          var gone = {};
          var mark = function (x) { if (gone[x.id]) return; gone[x.id] = true; S.tree.children(x.id).forEach(mark); };
          mark(f);
          call('/api/notes/folders/delete-tree', { id: f.id }).then(function () {
            if (gone[S.folder]) S.folder = 0;
            load();
          }, failed);
        });
      }, 'danger'],
    ];
  }

  // ---- breadcrumb -----------------------------------------------------------------

  function renderBreadcrumb() {
    var nav = $('files-breadcrumb');
    if (!nav) return;
    nav.textContent = '';
    var crumbs = [{ id: 0, name: 'Home' }].concat(pathTo(S.tree, S.folder));
    crumbs.forEach(function (c, i) {
      if (i) nav.appendChild(el('span', 'text-gray-400', '/'));
      var last = i === crumbs.length - 1;
      var b = el('button', 'zq-crumb px-1 rounded hover:bg-gray-100 dark:hover:bg-gray-800' + (last ? ' font-semibold' : ' text-blue-600 dark:text-blue-400'), c.name);
      b.type = 'button';
      b.setAttribute('data-folder-id', String(c.id));
      if (last) b.setAttribute('aria-current', 'page');
      b.addEventListener('click', function () { go(c.id); });
      nav.appendChild(b);
    });
  }

  // ---- grid -----------------------------------------------------------------------

  // A page-shaped icon in the kind's colour, with a mark for sheets.
  function icon(kind) {
    var NS = 'http://www.w3.org/2000/svg';
    var svg = document.createElementNS(NS, 'svg');
    svg.setAttribute('viewBox', '0 0 24 24');
    svg.setAttribute('fill', 'none');
    svg.setAttribute('stroke', 'currentColor');
    svg.setAttribute('stroke-width', '1.8');
    svg.setAttribute('aria-hidden', 'true');
    svg.setAttribute('class', 'zq-file-icon w-8 h-8 ' +
      (kind === 'doc' ? 'text-blue-600' : kind === 'sheet' ? 'text-green-600' : 'text-gray-500'));
    var paths = ['M6 2h8l4 4v16H6z', 'M14 2v4h4'];
    if (kind === 'doc') paths.push('M9 11h6M9 14h6M9 17h4');
    else if (kind === 'sheet') paths.push('M9 10h6v8H9zM9 14h6M12 10v8');
    paths.forEach(function (d) {
      var p = document.createElementNS(NS, 'path');
      p.setAttribute('d', d);
      svg.appendChild(p);
    });
    return svg;
  }

  function card(f) {
    var a = el('a', 'zq-file-card group relative flex flex-col gap-2 p-3 rounded-lg border border-gray-200 dark:border-gray-700 hover:shadow hover:border-blue-400 bg-white dark:bg-gray-800');
    a.href = '/files/view?id=' + encodeURIComponent(String(f.id));
    a.setAttribute('data-file-id', String(f.id));
    a.draggable = true;
    var top = el('div', 'flex items-start gap-2');
    top.appendChild(icon(f.kind));
    top.appendChild(el('span', 'flex-1'));
    var more = el('button', 'zq-file-menu-btn px-1 rounded text-gray-500 hover:bg-gray-100 dark:hover:bg-gray-700', '\u22EF');
    more.type = 'button';
    more.setAttribute('aria-label', 'File actions');
    more.addEventListener('click', function (e) {
      e.preventDefault();
      e.stopPropagation();
      openMenu(e, fileMenu(f));
    });
    top.appendChild(more);
    a.appendChild(top);
    a.appendChild(el('span', 'zq-file-name text-sm font-medium break-words line-clamp-2', f.name));
    var foot = el('div', 'flex items-center gap-2 text-xs text-gray-500 dark:text-gray-400');
    foot.appendChild(el('span', 'zq-file-badge px-1.5 rounded bg-gray-100 dark:bg-gray-700 font-semibold', f.ext ? String(f.ext).toUpperCase() : 'FILE'));
    foot.appendChild(el('span', 'zq-file-size', sizeText(f.size)));
    if (f.shared || !f.is_owner) foot.appendChild(el('span', 'zq-file-shared', f.is_owner ? 'Shared' : 'Shared with you'));
    a.appendChild(foot);
    a.addEventListener('click', function (e) {
      // Modified clicks and other buttons keep the link's own behaviour.
      if (e.button !== 0 || e.ctrlKey || e.metaKey || e.shiftKey || e.altKey) return;
      e.preventDefault();
      window.zqViewerOpen(f.id, f.name);
    });
    a.addEventListener('contextmenu', function (e) { e.preventDefault(); openMenu(e, fileMenu(f)); });
    a.addEventListener('dragstart', function (e) {
      e.dataTransfer.setData('text/plain', DRAG_PREFIX + f.id);
      e.dataTransfer.effectAllowed = 'move';
    });
    return a;
  }

  function renderGrid() {
    var grid = $('files-grid');
    if (!grid) return;
    grid.textContent = '';
    S.files.forEach(function (f) { grid.appendChild(card(f)); });
    $('files-empty').classList.toggle('hidden', S.files.length > 0);
  }

  function fileMenu(f) {
    var items = [
      ['Download', function () { window.location.href = '/api/files/download/' + encodeURIComponent(String(f.id)); }],
      ['Rename', function () {
        var name = askName('Rename file', f.name);
        if (!name) return;
        call('/api/files/rename', { id: f.id, name: name }).then(load, failed);
      }],
    ];
    var kind = conversionKind(f);
    if (kind) {
      items.push([kind === 'sheet' ? 'Convert to sheet' : 'Convert to document', function () {
        confirmThen('Convert "' + f.name + '" to a ' + (kind === 'sheet' ? 'sheet' : 'document') +
          '? The upload is replaced by the new file.', function () {
          call('/api/files/convert', { id: f.id, kind: kind }).then(load, failed);
        });
      }]);
    }
    items.push(['Delete', function () {
      confirmThen('Delete "' + f.name + '"? This cannot be undone.', function () {
        call('/api/files/delete', { id: f.id }).then(load, failed);
      });
    }, 'danger']);
    return items;
  }

  // ---- menus ----------------------------------------------------------------------

  function closeMenu() {
    var m = $('files-menu');
    if (m) { m.classList.add('hidden'); m.textContent = ''; }
  }

  function openMenu(e, items) {
    var m = $('files-menu');
    if (!m) return;
    m.textContent = '';
    items.forEach(function (it) {
      var b = el('button', 'block w-full text-left px-3 py-1.5 hover:bg-gray-100 dark:hover:bg-gray-700' +
        (it[2] === 'danger' ? ' text-red-600 dark:text-red-400' : ''), it[0]);
      b.type = 'button';
      b.setAttribute('role', 'menuitem');
      b.addEventListener('click', function (ev) {
        ev.preventDefault();
        ev.stopPropagation();
        closeMenu();
        it[1]();
      });
      m.appendChild(b);
    });
    m.classList.remove('hidden');
    var x = e.clientX || 0;
    var y = e.clientY || 0;
    var w = m.offsetWidth || 160;
    var h = m.offsetHeight || 120;
    m.style.left = Math.max(4, Math.min(x, window.innerWidth - w - 4)) + 'px';
    m.style.top = Math.max(4, Math.min(y, window.innerHeight - h - 4)) + 'px';
  }

  // ---- drags, drops and uploads ---------------------------------------------------

  function dragKind(dt) {
    var types = Array.prototype.slice.call((dt && dt.types) || []);
    if (types.indexOf('Files') >= 0) return 'files';
    if (types.indexOf('text/plain') >= 0) return 'card';
    return '';
  }

  // Makes `node` take cards (a move into folderOf()) and desktop files (an
  // upload into folderOf()).
  function dropTarget(node, folderOf, highlight) {
    var depth = 0;
    node.addEventListener('dragenter', function (e) {
      if (!dragKind(e.dataTransfer)) return;
      e.preventDefault();
      depth += 1;
      highlight(true);
    });
    node.addEventListener('dragover', function (e) {
      if (!dragKind(e.dataTransfer)) return;
      e.preventDefault();
      e.dataTransfer.dropEffect = dragKind(e.dataTransfer) === 'files' ? 'copy' : 'move';
    });
    node.addEventListener('dragleave', function () {
      depth = Math.max(0, depth - 1);
      if (!depth) highlight(false);
    });
    node.addEventListener('drop', function (e) {
      depth = 0;
      highlight(false);
      var dt = e.dataTransfer;
      if (!dt) return;
      e.preventDefault();
      e.stopPropagation();
      var target = folderOf();
      if (dt.files && dt.files.length) { upload(dt.files, target); return; }
      var text = dt.getData('text/plain') || '';
      if (text.indexOf(DRAG_PREFIX) !== 0) return;
      var id = parseInt(text.slice(DRAG_PREFIX.length), 10);
      if (id > 0) move(id, target);
    });
  }

  function move(fileId, folderId) {
    var f = S.files.filter(function (x) { return x.id === fileId; })[0];
    if (f && (f.folder_id || 0) === folderId) return;
    call('/api/files/set-folder', { file_id: fileId, folder_id: folderId }).then(function () {
      toast('Moved');
      load();
    }, failed);
  }

  function upload(fileList, folderId) {
    var files = Array.prototype.slice.call(fileList || []);
    if (!files.length) return Promise.resolve();
    var fd = new FormData();
    files.forEach(function (f) { fd.append('files', f, f.name); });
    fd.append('folder_id', String(folderId || 0));
    return fetch('/api/files/upload', { method: 'POST', credentials: 'same-origin', body: fd }).then(function (res) {
      return res.text().then(function (t) {
        var j = null;
        try { j = JSON.parse(t); } catch (e) { j = null; }
        if (!res.ok) { toast((j && j.error) || 'Upload failed', 'error'); return; }
        var outcomes = (j && j.outcomes) || [];
        var bad = outcomes.filter(function (o) { return o && o.error; }).length;
        var good = outcomes.length - bad;
        var msg = 'Uploaded ' + good + ' file' + (good === 1 ? '' : 's') + (bad ? ', ' + bad + ' failed' : '');
        toast(msg, bad ? 'error' : undefined);
        load();
      });
    }, function () { toast('Upload failed', 'error'); });
  }

  // ---- creation -------------------------------------------------------------------

  function create(kind) {
    // A tab opened during the click, pointed at the new file once it exists
    // (a tab opened after the request would count as a pop-up).
    var win = typeof window.zqDesktopOpenViewer === 'function' ? null : window.open('', '_blank');
    return call('/api/files/create', { name: 'Untitled', kind: kind, folder_id: S.folder }).then(function (j) {
      load();
      window.zqViewerOpen(j.id, 'Untitled', win);
    }, function (err) {
      if (win) win.close();
      failed(err);
    });
  }

  // ---- page functions -------------------------------------------------------------

  window.filesNew = function (ext) {
    var menu = $('files-new-menu');
    if (menu) menu.classList.add('hidden');
    if (ext === '.zqdoc') return create('doc');
    if (ext === '.zqsheet') return create('sheet');
    return undefined;
  };

  window.filesNewFolder = function () {
    var menu = $('files-new-menu');
    if (menu) menu.classList.add('hidden');
    newFolder(S.folder);
  };

  window.filesUpload = function (files) {
    var menu = $('files-new-menu');
    if (menu) menu.classList.add('hidden');
    var p = upload(files, S.folder);
    var input = $('files-upload-input');
    if (input) input.value = '';
    return p;
  };

  var documentHooked = false;

  window.zqFilesInit = function () {
    S.folder = 0;
    var zone = $('files-drop-zone');
    if (zone && !zone.hasAttribute('data-drop-ready')) {
      zone.setAttribute('data-drop-ready', '');
      dropTarget(zone, function () { return S.folder; }, function (on) {
        $('files-drop-hint').classList.toggle('hidden', !on);
      });
    }
    if (!documentHooked) {
      documentHooked = true;
      document.addEventListener('click', function (e) {
        var m = $('files-menu');
        if (m && !m.contains(e.target)) closeMenu();
      });
      // Escape with a menu open closes the menu only (the shell's own
      // Escape goes back in history).
      window.addEventListener('keydown', function (e) {
        var m = $('files-menu');
        if (e.key !== 'Escape' || !m || m.classList.contains('hidden')) return;
        e.stopPropagation();
        closeMenu();
      }, true);
    }
    return load();
  };

  window.__zqFiles = S;
  if (window.__zqFilesInitWanted) { window.__zqFilesInitWanted = false; window.zqFilesInit(); }
})();
