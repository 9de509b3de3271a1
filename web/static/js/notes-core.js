// The notes editor's pure functions: line groups, the key table's line
// edits, caret targets, list-row texts, editing sessions, the CSV rules of
// the grid editor and the rules of the rendered-HTML allow-list. No DOM, no
// clock of its own: the page script (notes.js) passes both in. Loaded by the
// page as window.ZqNotesCore and by node's test runner as a CommonJS module.
(function (root, factory) {
  'use strict';
  var api = factory();
  if (typeof module === 'object' && module && module.exports) module.exports = api;
  else root.ZqNotesCore = api;
})(typeof self !== 'undefined' ? self : this, function () {
  'use strict';

  // ---- stored text ----------------------------------------------------------

  // Stored titles and bodies carry the sanitiser's five escapes; the editor
  // works on the text as typed and the server escapes it again on save, so
  // an unchanged save stores the same bytes. Decoded exactly once.
  var ESCAPES = { '&amp;': '&', '&lt;': '<', '&gt;': '>', '&#39;': "'", '&#34;': '"' };
  function decodeStored(s) {
    if (s === null || s === undefined) return '';
    s = String(s);
    if (s.indexOf('&') < 0) return s;
    return s.replace(/&(?:amp|lt|gt|#39|#34);/g, function (m) { return ESCAPES[m]; });
  }

  // The body as lines; an empty body is one empty line.
  function splitLines(body) {
    return String(body === null || body === undefined ? '' : body).split('\n');
  }

  // ---- groups ---------------------------------------------------------------

  var FENCE_OPEN = /^\s*(```|~~~)/;
  var FENCE_CLOSE = /^\s*(```|~~~)\s*$/;
  var LIST_ITEM = /^(\s*)([-*+]|\d+\.)[ \t]/;

  function isBlank(line) { return /^\s*$/.test(line); }

  // The lines cut into groups { kind, start, end } (end inclusive), top down.
  function groups(lines) {
    var out = [];
    var n = lines.length;
    var i = 0;
    while (i < n) {
      var line = lines[i];
      var end = i;
      var kind;
      if (FENCE_OPEN.test(line)) {
        kind = 'fence';
        end = n - 1;
        for (var j = i + 1; j < n; j++) {
          if (FENCE_CLOSE.test(lines[j])) { end = j; break; }
        }
      } else if (LIST_ITEM.test(line)) {
        kind = 'list';
        while (end + 1 < n) {
          var next = lines[end + 1];
          if (isBlank(next)) break;
          if (!LIST_ITEM.test(next) && !/^\s+\S/.test(next)) break;
          end++;
        }
      } else if (line.charAt(0) === '>') {
        kind = 'quote';
        while (end + 1 < n && lines[end + 1].charAt(0) === '>') end++;
      } else if (line.charAt(0) === '|') {
        kind = 'table';
        while (end + 1 < n && lines[end + 1].charAt(0) === '|') end++;
      } else {
        kind = 'single';
      }
      out.push({ kind: kind, start: i, end: end });
      i = end + 1;
    }
    return out;
  }

  // The index in `gs` of the group holding line `line` (binary search).
  function groupIndexOf(gs, line) {
    var lo = 0;
    var hi = gs.length - 1;
    while (lo <= hi) {
      var mid = (lo + hi) >> 1;
      if (line < gs[mid].start) hi = mid - 1;
      else if (line > gs[mid].end) lo = mid + 1;
      else return mid;
    }
    return -1;
  }

  // The lines of a rendered list group that begin its top-level items, in
  // order (a nested item, indented past its parent's marker, belongs to the
  // item above it); the lines of a quote group each count as one item.
  function itemLines(lines, g) {
    var out = [];
    if (g.kind === 'quote') {
      for (var q = g.start; q <= g.end; q++) out.push(q);
      return out;
    }
    if (g.kind !== 'list') return out;
    var contentAt = -1;
    for (var i = g.start; i <= g.end; i++) {
      var m = LIST_ITEM.exec(lines[i]);
      if (!m) continue;
      if (contentAt < 0 || m[1].length < contentAt) {
        out.push(i);
        contentAt = m[1].length + m[2].length + 1;
      }
    }
    return out;
  }

  // ---- caret targets --------------------------------------------------------

  // The caret's offset in the open block's text (the group's lines joined
  // with line feeds) for column `col` of line `line`; col < 0 is the line's
  // end, line < 0 (or outside the group) the end of the block.
  function blockOffset(lines, g, line, col) {
    var off = 0;
    if (line < g.start || line > g.end) {
      for (var k = g.start; k <= g.end; k++) off += lines[k].length + (k < g.end ? 1 : 0);
      return off;
    }
    for (var i = g.start; i < line; i++) off += lines[i].length + 1;
    var len = lines[line].length;
    return off + (col < 0 || col > len ? len : col);
  }

  // The line and column of an offset in the block's text.
  function caretAt(lines, g, offset) {
    var off = offset;
    for (var i = g.start; i <= g.end; i++) {
      if (off <= lines[i].length || i === g.end) return { line: i, col: Math.min(off, lines[i].length) };
      off -= lines[i].length + 1;
    }
    return { line: g.end, col: lines[g.end].length };
  }

  // ---- the key table --------------------------------------------------------

  // One key in the open block. `s` = { lines, open, caret } with `open` the
  // line holding the caret and `caret` its column; `key` the key's name and
  // `shift` whether Shift is held. Returns the new { lines, open, caret }
  // (open null = every line rendered) when the editor handles the key,
  // null when the key is left to the text field. `lines` is never changed
  // in place.
  function applyKey(s, key, shift) {
    var lines = s.lines;
    var open = s.open;
    var caret = s.caret;
    var line = lines[open];
    var gs = groups(lines);
    var g = gs[groupIndexOf(gs, open)];
    var multi = g.end > g.start;
    var copy;
    switch (key) {
      case 'ArrowUp':
        if (open !== g.start || g.start === 0) return null;
        return { lines: lines, open: g.start - 1, caret: lines[g.start - 1].length };
      case 'ArrowDown':
        if (open !== g.end || g.end === lines.length - 1) return null;
        return { lines: lines, open: g.end + 1, caret: 0 };
      case 'Escape':
        return { lines: lines, open: null, caret: 0 };
      case 'Tab':
        copy = lines.slice();
        copy[open] = line.slice(0, caret) + '  ' + line.slice(caret);
        return { lines: copy, open: open, caret: caret + 2 };
      case 'Enter': {
        if (shift) return null;
        var m = LIST_ITEM.exec(line);
        if (m && line.slice(m[0].length).trim() === '') {
          // An item holding only its marker: the list ends here.
          copy = lines.slice();
          copy[open] = '';
          return { lines: copy, open: open, caret: 0 };
        }
        if (m && caret >= m[0].length) {
          // The same indentation and marker (a number repeated as it is: the
          // renderer numbers the items) on a new line, with the text after
          // the caret when there is any.
          var marker = m[1] + m[2] + ' ';
          copy = lines.slice();
          copy[open] = line.slice(0, caret).replace(/\s+$/, '');
          copy.splice(open + 1, 0, marker + line.slice(caret).replace(/^\s+/, ''));
          return { lines: copy, open: open + 1, caret: marker.length };
        }
        // Any other line (and a line feed inside a multi-line group): split
        // at the caret; the second half holds the caret.
        copy = lines.slice();
        copy.splice(open, 1, line.slice(0, caret), line.slice(caret));
        return { lines: copy, open: open + 1, caret: 0 };
      }
      case 'Backspace': {
        var blockEmpty = !multi && line === '';
        if (blockEmpty) {
          if (lines.length === 1) return { lines: lines, open: open, caret: 0 };
          copy = lines.slice();
          copy.splice(open, 1);
          if (open === 0) return { lines: copy, open: 0, caret: 0 };
          return { lines: copy, open: open - 1, caret: copy[open - 1].length };
        }
        if (caret === 0 && open === g.start && open > 0) {
          copy = lines.slice();
          var prev = copy[open - 1];
          copy.splice(open - 1, 2, prev + line);
          return { lines: copy, open: open - 1, caret: prev.length };
        }
        return null;
      }
      default:
        return null;
    }
  }

  // Writes the open block's text back into the lines: the group that starts
  // at `start` and ends at `end` takes the block's lines (non-breaking
  // spaces become blanks). Returns the new lines.
  function replaceBlock(lines, start, end, text) {
    var repl = String(text).replace(/\u00a0/g, ' ').replace(/\r\n?/g, '\n').split('\n');
    return lines.slice(0, start).concat(repl, lines.slice(end + 1));
  }

  // The image line of a pasted image.
  function imageLine(name, url) {
    var alt = String(name || '').replace(/[[\]()]/g, '');
    if (alt === '') alt = 'image';
    return '![' + alt + '](' + url + ')';
  }

  // ---- list rows -------------------------------------------------------------

  // A line without its Markdown marks.
  function stripMarkdown(s) {
    return String(s || '')
      .replace(/!\[([^\]]*)\]\([^)]*\)/g, '$1')
      .replace(/\[([^\]]*)\]\([^)]*\)/g, '$1')
      .replace(/^\s*(#{1,6}\s+|>\s?|[-*+]\s+\[[ xX]\]\s+|[-*+]\s+|\d+\.\s+)+/gm, '')
      .replace(/^\s*(```|~~~).*$/gm, '')
      .replace(/^\s*\|?[\s:|-]+\|[\s:|-]*$/gm, '')
      .replace(/\|/g, ' ')
      .replace(/(\*\*|__|\*|_|~~|`)/g, '')
      .replace(/<[^>]*>/g, '')
      .replace(/\s+/g, ' ')
      .trim();
  }

  var PREVIEW_MAX = 90;

  // The texts of a note's row: { title, preview } from the decoded note.
  function rowTexts(note) {
    var title = stripMarkdown(note.title);
    var body = String(note.body || '');
    if (note.kind === 'sheet') {
      var rows = 0;
      if (body !== '') {
        rows = body.split('\n').length;
        if (body.charAt(body.length - 1) === '\n') rows -= 1;
      }
      return { title: title || 'Untitled sheet', preview: rows + ' rows' };
    }
    var lines = body.split('\n');
    var rest = lines;
    if (!title) {
      for (var i = 0; i < lines.length; i++) {
        var t = stripMarkdown(lines[i]);
        if (t) { title = t; rest = lines.slice(i + 1); break; }
      }
    }
    var preview = stripMarkdown(rest.join('\n'));
    if (preview.length > PREVIEW_MAX) preview = preview.slice(0, PREVIEW_MAX);
    return { title: title || 'Untitled', preview: preview };
  }

  var MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];

  // The row's time of the last change: "HH:MM" today, "Mon D" otherwise
  // (local time of both dates).
  function whenText(then, now) {
    var d = then instanceof Date ? then : new Date(then);
    if (isNaN(d.getTime())) return '';
    if (d.getFullYear() === now.getFullYear() && d.getMonth() === now.getMonth() && d.getDate() === now.getDate()) {
      return String(d.getHours()).padStart(2, '0') + ':' + String(d.getMinutes()).padStart(2, '0');
    }
    return MONTHS[d.getMonth()] + ' ' + d.getDate();
  }

  // The part of an address before the at sign.
  function namePart(email) {
    var s = String(email || '');
    var at = s.indexOf('@');
    return at < 0 ? s : s.slice(0, at);
  }

  // ---- editing sessions ------------------------------------------------------

  var SESSION_IDLE_MS = 15 * 60 * 1000;

  // "s" + the time in base 36 + four base-36 characters; `random` returns
  // numbers in [0, 1).
  function newSession(nowMs, random) {
    var s = 's' + Math.floor(nowMs).toString(36);
    for (var i = 0; i < 4; i++) s += Math.floor(random() * 36).toString(36);
    return s;
  }

  // Whether an edit at `nowMs` starts a new session after the previous edit.
  function sessionExpired(lastEditMs, nowMs) {
    return lastEditMs === null || lastEditMs === undefined || nowMs - lastEditMs > SESSION_IDLE_MS;
  }

  // ---- CSV (the importers' rules) --------------------------------------------

  // Records of CSV text: comma-separated, any number of fields, lenient
  // quotes, CR LF or LF line ends, empty lines skipped.
  function parseCsv(text) {
    var s = String(text || '');
    var records = [];
    var rec = [];
    var field = '';
    var i = 0;
    var n = s.length;
    var atFieldStart = true;
    var quoted = false;
    function endRecord() {
      if (!(rec.length === 0 && field === '' && !quoted)) { rec.push(field); records.push(rec); }
      rec = []; field = ''; atFieldStart = true; quoted = false;
    }
    while (i < n) {
      var c = s.charAt(i);
      if (atFieldStart && c === '"') {
        quoted = true; atFieldStart = false; i++;
        // Lenient: the field ends at a quote followed by a comma, a line end
        // or the end; other quotes are kept ("" is one quote).
        for (;;) {
          if (i >= n) break;
          var d = s.charAt(i);
          if (d === '"') {
            var e = s.charAt(i + 1);
            if (e === '"') { field += '"'; i += 2; continue; }
            if (i + 1 >= n || e === ',' || e === '\n' || (e === '\r' && s.charAt(i + 2) === '\n')) { i++; break; }
            field += '"'; i++; continue;
          }
          field += d.replace('\r', s.charAt(i + 1) === '\n' ? '' : '\r');
          i++;
        }
        continue;
      }
      if (c === ',') { rec.push(field); field = ''; atFieldStart = true; quoted = false; i++; continue; }
      if (c === '\n' || (c === '\r' && s.charAt(i + 1) === '\n')) {
        endRecord();
        i += c === '\r' ? 2 : 1;
        continue;
      }
      field += c; atFieldStart = false; i++;
    }
    endRecord();
    return records;
  }

  function csvField(f) {
    f = String(f);
    if (/[",\r\n]/.test(f) || /^\s/.test(f) || f === '\\.') return '"' + f.replace(/"/g, '""') + '"';
    return f;
  }

  // CSV text of records: commas, LF after each record, quotes only where needed.
  function writeCsv(records) {
    var out = '';
    for (var r = 0; r < records.length; r++) out += records[r].map(csvField).join(',') + '\n';
    return out;
  }

  // ---- the rendered-HTML allow-list ------------------------------------------

  var ALLOWED = {};
  ('p br hr h1 h2 h3 h4 h5 h6 ul ol li blockquote pre code strong b em i del s u span div table thead tbody ' +
   'tfoot tr td th sup sub dl dt dd a img input').split(' ').forEach(function (t) { ALLOWED[t] = true; });
  var DROPPED = {};
  'frame frameset iframe noembed noframes noscript nostyle object script style title template'.split(' ')
    .forEach(function (t) { DROPPED[t] = true; });
  var CLASS_ON = {};
  ('p div span code pre h1 h2 h3 h4 h5 h6 ul ol li blockquote table thead tbody tfoot tr td th a img')
    .split(' ').forEach(function (t) { CLASS_ON[t] = true; });
  var WORDS = /^[\s\p{L}\p{N}_-]+$/u;

  // Whether an element survives: 'keep', 'drop' (with its content) or
  // 'unwrap' (its content stays).
  function elementRule(tag) {
    tag = String(tag).toLowerCase();
    if (ALLOWED[tag]) return 'keep';
    if (DROPPED[tag]) return 'drop';
    return 'unwrap';
  }

  // Whether a link or image address may stay: relative, or http, https or
  // mailto (the browser's reading: control characters and blanks around it
  // and tabs and line feeds inside it do not count).
  function urlAllowed(url) {
    var u = String(url).replace(/^[\u0000-\u0020]+|[\u0000-\u0020]+$/g, '').replace(/[\t\n\r]/g, '');
    var m = /^([a-zA-Z][a-zA-Z0-9+.-]*):/.exec(u);
    if (!m) return !/^[^/?#]*:/.test(u);
    var scheme = m[1].toLowerCase();
    return scheme === 'http' || scheme === 'https' || scheme === 'mailto';
  }

  // Whether attribute `name` = `value` stays on element `tag`.
  function attrAllowed(tag, name, value) {
    tag = String(tag).toLowerCase();
    name = String(name).toLowerCase();
    value = String(value);
    if (name === 'href') return tag === 'a' && urlAllowed(value);
    if (name === 'src') return tag === 'img' && urlAllowed(value);
    if (name === 'alt') return tag === 'img' && WORDS.test(value);
    if (name === 'width' || name === 'height') return tag === 'img' && /^[0-9]+$/.test(value);
    if (name === 'type') return tag === 'input' && value === 'checkbox';
    if (name === 'checked' || name === 'disabled') return tag === 'input';
    if (name === 'class') return !!CLASS_ON[tag] && WORDS.test(value);
    return false;
  }

  // Elements removed (their text kept) when no attribute of theirs survives.
  function droppedWhenBare(tag) {
    tag = String(tag).toLowerCase();
    return tag === 'a' || tag === 'img' || tag === 'input';
  }

  return {
    decodeStored: decodeStored,
    splitLines: splitLines,
    groups: groups,
    groupIndexOf: groupIndexOf,
    itemLines: itemLines,
    blockOffset: blockOffset,
    caretAt: caretAt,
    applyKey: applyKey,
    replaceBlock: replaceBlock,
    imageLine: imageLine,
    stripMarkdown: stripMarkdown,
    rowTexts: rowTexts,
    whenText: whenText,
    namePart: namePart,
    newSession: newSession,
    sessionExpired: sessionExpired,
    SESSION_IDLE_MS: SESSION_IDLE_MS,
    parseCsv: parseCsv,
    writeCsv: writeCsv,
    elementRule: elementRule,
    urlAllowed: urlAllowed,
    attrAllowed: attrAllowed,
    droppedWhenBare: droppedWhenBare,
  };
});
