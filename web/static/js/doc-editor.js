// The rich-text editor of documents (the file viewer's doc mode): two
// toolbar rows over a page-like editing area. One editor at a time:
//   zqDocEditor.mount(container, html, onChange, { readOnly, notify })
//   zqDocEditor.getHTML()            the editing area's HTML
//   zqDocEditor.setReadOnly(flag)    hides the toolbar, stops editing
//   zqDocEditor.unmount()
// The server sanitises every saved body. Sizes are written as spans with a
// font-size in points, which the document policy keeps (a font element's
// size attribute would be dropped on save).
(function () {
  'use strict';

  var FONTS = ['Arial', 'Verdana', 'Helvetica', 'Times New Roman', 'Georgia', 'Garamond', 'Courier New',
    'Tahoma', 'Trebuchet MS'];
  // The browser's editing sizes 1 to 7 in points.
  var SIZES = [8, 10, 12, 14, 18, 24, 36];
  var BLOCKS = [['p', 'Normal text'], ['h1', 'Heading 1'], ['h2', 'Heading 2'], ['h3', 'Heading 3'],
    ['h4', 'Heading 4'], ['blockquote', 'Quote'], ['pre', 'Code block']];
  var STATES = ['bold', 'italic', 'underline', 'strikeThrough', 'insertUnorderedList', 'insertOrderedList',
    'justifyLeft', 'justifyCenter', 'justifyRight', 'justifyFull'];
  var PASTE_IMAGE_TEXT = 'Pasting images into documents is not supported yet';

  // A link address as stored: trimmed; http:, https: and mailto: (any case)
  // and site-relative addresses kept; anything else gets https:// in front.
  // Null for an empty address.
  function normalizeLink(raw) {
    var s = String(raw == null ? '' : raw).trim();
    if (!s) return null;
    if (/^(https?|mailto):/i.test(s) || s.charAt(0) === '/') return s;
    return 'https://' + s;
  }

  var state = null;

  function el(tag, cls, text) {
    var e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text != null) e.textContent = text;
    return e;
  }

  var BTN = 'zq-doc-btn px-2 py-1 rounded text-sm hover:bg-gray-100 dark:hover:bg-gray-700';
  var SEL = 'zq-doc-select px-1 py-1 rounded border border-gray-300 dark:border-gray-600 bg-white dark:bg-gray-800 text-sm';

  function saveSelection() {
    if (!state) return;
    var sel = window.getSelection();
    if (sel && sel.rangeCount && state.area.contains(sel.getRangeAt(0).commonAncestorContainer)) {
      state.range = sel.getRangeAt(0).cloneRange();
    }
  }

  function restoreSelection() {
    if (!state) return;
    state.area.focus();
    if (!state.range) return;
    var sel = window.getSelection();
    sel.removeAllRanges();
    sel.addRange(state.range);
  }

  function changed() {
    if (!state) return;
    saveSelection();
    refresh();
    if (typeof state.onChange === 'function') state.onChange();
  }

  function exec(cmd, value) {
    if (!state || state.readOnly) return;
    restoreSelection();
    document.execCommand('styleWithCSS', false, true);
    document.execCommand(cmd, false, value === undefined ? null : value);
    changed();
  }

  // The browser writes <font size="n">; each becomes a span with the size
  // in points.
  function applySize(pt) {
    if (!state || state.readOnly) return;
    var n = SIZES.indexOf(pt) + 1;
    if (n < 1) return;
    restoreSelection();
    document.execCommand('styleWithCSS', false, false);
    document.execCommand('fontSize', false, String(n));
    document.execCommand('styleWithCSS', false, true);
    Array.prototype.slice.call(state.area.querySelectorAll('font[size]')).forEach(function (f) {
      var size = SIZES[(parseInt(f.getAttribute('size'), 10) || 3) - 1] || 12;
      var span = document.createElement('span');
      span.style.fontSize = size + 'pt';
      if (f.getAttribute('style')) span.style.cssText += ';' + f.getAttribute('style');
      span.style.fontSize = size + 'pt';
      while (f.firstChild) span.appendChild(f.firstChild);
      f.parentNode.replaceChild(span, f);
    });
    changed();
  }

  function refresh() {
    if (!state) return;
    STATES.forEach(function (cmd) {
      var b = state.toolbar.querySelector('[data-cmd="' + cmd + '"]');
      if (!b) return;
      var on = false;
      try { on = document.queryCommandState(cmd); } catch (e) { on = false; }
      b.setAttribute('aria-pressed', on ? 'true' : 'false');
      b.classList.toggle('bg-blue-100', on);
      b.classList.toggle('dark:bg-gray-600', on);
    });
    var block = '';
    try { block = String(document.queryCommandValue('formatBlock') || '').toLowerCase(); } catch (e) { block = ''; }
    if (!BLOCKS.some(function (b) { return b[0] === block; })) block = 'p';
    state.blockSelect.value = block;
  }

  function button(label, title, onClick, cmd) {
    var b = el('button', BTN, label);
    b.type = 'button';
    b.title = title;
    b.setAttribute('aria-label', title);
    if (cmd) b.setAttribute('data-cmd', cmd);
    // Keep the selection in the editing area.
    b.addEventListener('mousedown', function (e) { e.preventDefault(); });
    b.addEventListener('click', onClick);
    return b;
  }

  function select(options, title, onPick) {
    var s = el('select', SEL);
    s.title = title;
    s.setAttribute('aria-label', title);
    options.forEach(function (o) {
      var opt = el('option', '', o[1]);
      opt.value = o[0];
      s.appendChild(opt);
    });
    s.addEventListener('change', function () { onPick(s.value); });
    return s;
  }

  // The small address dialog of the link button.
  function askLink() {
    if (!state || state.readOnly) return;
    saveSelection();
    var box = el('div', 'zq-doc-link-dialog absolute z-20 mt-1 p-2 rounded shadow-lg border border-gray-200 dark:border-gray-700 bg-white dark:bg-gray-800 flex gap-2 items-center');
    var input = el('input', 'px-2 py-1 rounded border border-gray-300 dark:border-gray-600 bg-white dark:bg-gray-900 text-sm w-64');
    input.type = 'text';
    input.placeholder = 'https://example.org';
    input.setAttribute('aria-label', 'Link address');
    var ok = el('button', 'px-2 py-1 rounded bg-blue-600 text-white text-sm', 'Insert');
    ok.type = 'button';
    var cancel = el('button', 'px-2 py-1 rounded border text-sm', 'Cancel');
    cancel.type = 'button';
    box.appendChild(input);
    box.appendChild(ok);
    box.appendChild(cancel);
    var close = function () { if (box.parentNode) box.parentNode.removeChild(box); };
    var insert = function () {
      var url = normalizeLink(input.value);
      close();
      if (url) exec('createLink', url);
      else restoreSelection();
    };
    ok.addEventListener('click', insert);
    cancel.addEventListener('click', function () { close(); restoreSelection(); });
    input.addEventListener('keydown', function (e) {
      if (e.key === 'Enter') { e.preventDefault(); insert(); }
      if (e.key === 'Escape') { e.preventDefault(); close(); restoreSelection(); }
    });
    state.toolbar.appendChild(box);
    input.focus();
  }

  function buildToolbar() {
    var bar = el('div', 'zq-doc-toolbar relative flex flex-col gap-1 px-2 py-1 border-b border-gray-200 dark:border-gray-700 bg-gray-50 dark:bg-gray-800');
    var row1 = el('div', 'flex flex-wrap items-center gap-1');
    var row2 = el('div', 'flex flex-wrap items-center gap-1');
    bar.appendChild(row1);
    bar.appendChild(row2);

    row1.appendChild(button('\u21B6', 'Undo', function () { exec('undo'); }));
    row1.appendChild(button('\u21B7', 'Redo', function () { exec('redo'); }));
    var fonts = [['', 'Default font']].concat(FONTS.map(function (f) { return [f, f]; }));
    var fontSel = select(fonts, 'Font', function (v) { exec('fontName', v || 'inherit'); });
    row1.appendChild(fontSel);
    var sizeSel = select(SIZES.map(function (s) { return [String(s), s + 'pt']; }), 'Size', function (v) {
      applySize(parseInt(v, 10));
    });
    sizeSel.value = '12';
    sizeSel.setAttribute('data-role', 'size');
    row1.appendChild(sizeSel);
    row1.appendChild(button('B', 'Bold', function () { exec('bold'); }, 'bold'));
    row1.appendChild(button('I', 'Italic', function () { exec('italic'); }, 'italic'));
    row1.appendChild(button('U', 'Underline', function () { exec('underline'); }, 'underline'));
    row1.appendChild(button('S', 'Strikethrough', function () { exec('strikeThrough'); }, 'strikeThrough'));
    var color = el('input', 'w-8 h-7 p-0 border-0 bg-transparent');
    color.type = 'color';
    color.value = '#dc2626';
    color.title = 'Text colour';
    color.setAttribute('aria-label', 'Text colour');
    color.addEventListener('change', function () { exec('foreColor', color.value); });
    row1.appendChild(button('A', 'Apply text colour', function () { exec('foreColor', color.value); }));
    row1.appendChild(color);
    var hl = el('input', 'w-8 h-7 p-0 border-0 bg-transparent');
    hl.type = 'color';
    hl.value = '#fde047';
    hl.title = 'Highlight colour';
    hl.setAttribute('aria-label', 'Highlight colour');
    hl.addEventListener('change', function () { exec('hiliteColor', hl.value); });
    row1.appendChild(button('\u270E', 'Apply highlight', function () { exec('hiliteColor', hl.value); }));
    row1.appendChild(hl);
    row1.appendChild(button('\u2298', 'Clear formatting', function () { exec('removeFormat'); }));

    var blockSel = select(BLOCKS, 'Block', function (v) { exec('formatBlock', '<' + v + '>'); });
    row2.appendChild(blockSel);
    row2.appendChild(button('\u2022', 'Bulleted list', function () { exec('insertUnorderedList'); }, 'insertUnorderedList'));
    row2.appendChild(button('1.', 'Numbered list', function () { exec('insertOrderedList'); }, 'insertOrderedList'));
    row2.appendChild(button('\u2261L', 'Align left', function () { exec('justifyLeft'); }, 'justifyLeft'));
    row2.appendChild(button('\u2261C', 'Align centre', function () { exec('justifyCenter'); }, 'justifyCenter'));
    row2.appendChild(button('\u2261R', 'Align right', function () { exec('justifyRight'); }, 'justifyRight'));
    row2.appendChild(button('\u2261J', 'Justify', function () { exec('justifyFull'); }, 'justifyFull'));
    row2.appendChild(button('Link', 'Insert link', askLink));
    row2.appendChild(button('Unlink', 'Remove link', function () { exec('unlink'); }));
    row2.appendChild(button('\u2015', 'Horizontal line', function () { exec('insertHorizontalRule'); }));
    return { bar: bar, blockSelect: blockSel };
  }

  function onPaste(e) {
    var dt = e.clipboardData;
    if (!dt) return;
    var items = Array.prototype.slice.call(dt.items || []);
    var image = items.some(function (it) { return it.kind === 'file' && /^image\//i.test(it.type); }) ||
      Array.prototype.slice.call(dt.files || []).some(function (f) { return /^image\//i.test(f.type); });
    if (!image) return;
    e.preventDefault();
    if (state && typeof state.notify === 'function') state.notify(PASTE_IMAGE_TEXT, 'error');
  }

  function onSelectionChange() {
    if (!state) return;
    var sel = window.getSelection();
    if (!sel || !sel.rangeCount || !state.area.contains(sel.getRangeAt(0).commonAncestorContainer)) return;
    saveSelection();
    refresh();
  }

  function mount(container, html, onChange, options) {
    unmount();
    var opts = options || {};
    container.textContent = '';
    var root = el('div', 'zq-doc-editor flex flex-col h-full min-h-0');
    var tb = buildToolbar();
    var scroller = el('div', 'flex-1 min-h-0 overflow-y-auto bg-gray-100 dark:bg-gray-950 py-6 px-2');
    var area = el('div', 'zq-doc-area mx-auto bg-white dark:bg-gray-900 shadow rounded p-10 min-h-[60vh] outline-none');
    area.style.maxWidth = '816px';
    area.setAttribute('data-placeholder', 'Start writing…');
    area.setAttribute('role', 'textbox');
    area.setAttribute('aria-multiline', 'true');
    area.setAttribute('aria-label', 'Document');
    area.innerHTML = html || '';
    scroller.appendChild(area);
    root.appendChild(tb.bar);
    root.appendChild(scroller);
    container.appendChild(root);
    state = {
      container: container, root: root, toolbar: tb.bar, blockSelect: tb.blockSelect, area: area,
      onChange: onChange, notify: opts.notify, readOnly: false, range: null,
    };
    area.addEventListener('input', changed);
    area.addEventListener('paste', onPaste);
    area.addEventListener('keyup', onSelectionChange);
    area.addEventListener('mouseup', onSelectionChange);
    document.addEventListener('selectionchange', onSelectionChange);
    setReadOnly(!!opts.readOnly);
    return api;
  }

  function setReadOnly(flag) {
    if (!state) return;
    state.readOnly = !!flag;
    state.area.contentEditable = state.readOnly ? 'false' : 'true';
    state.area.setAttribute('aria-readonly', state.readOnly ? 'true' : 'false');
    state.toolbar.classList.toggle('hidden', state.readOnly);
  }

  function getHTML() {
    return state ? state.area.innerHTML : '';
  }

  function unmount() {
    if (!state) return;
    document.removeEventListener('selectionchange', onSelectionChange);
    if (state.root.parentNode) state.root.parentNode.removeChild(state.root);
    state = null;
  }

  var api = { mount: mount, getHTML: getHTML, setReadOnly: setReadOnly, unmount: unmount, normalizeLink: normalizeLink };

  if (typeof window !== 'undefined') window.zqDocEditor = api;
  if (typeof module === 'object' && module.exports) module.exports = { normalizeLink: normalizeLink };
})();
