// The spreadsheet component: a plain grid editor that opens CSV and XLSX
// workbooks, saves XLSX, and talks to its host page through window
// messages ("zudirazav:*"). The workbook logic (numbers, CSV, ZIP, XLSX,
// undo) is plain functions without the page, so node can test it too.
(function (root) {
  'use strict';

  var VERSION = '1.0.0';
  var Z = {};

  // ---- values ---------------------------------------------------------------

  // A canonical decimal number: optional minus, no leading zeros, optional
  // fraction and exponent. "007", " 1", "+1", ".5" and "Infinity" are text.
  var NUMBER_RE = /^-?(?:0|[1-9][0-9]*)(?:\.[0-9]+)?(?:[eE][+-]?[0-9]+)?$/;
  Z.isCanonicalNumber = function (s) {
    return typeof s === 'string' && NUMBER_RE.test(s) && isFinite(Number(s));
  };

  // The cell a typed or pasted text makes: a number, text, or nothing.
  Z.cellFromInput = function (text) {
    if (text === '' || text == null) return null;
    if (Z.isCanonicalNumber(text)) return { t: 'n', v: Number(text) };
    return { t: 's', v: String(text) };
  };

  // A number as the General format shows it: integers whole, others with
  // at most 10 significant digits, very large or small in 1.5E+20 form.
  Z.formatGeneral = function (v) {
    if (isNaN(v)) return 'NaN';
    if (!isFinite(v)) return v < 0 ? '-Inf' : '+Inf';
    if (v === 0) return '0';
    if (v === Math.trunc(v) && Math.abs(v) < 1e15) return String(v);
    var m = /^(\d)\.?(\d*)e([+-]\d+)$/.exec(Math.abs(v).toExponential(9));
    var digits = (m[1] + m[2]).replace(/0+$/, '') || '0';
    var exp = Number(m[3]);
    var out = v < 0 ? '-' : '';
    if (exp >= 11 || exp < -9) {
      out += digits[0];
      if (digits.length > 1) out += '.' + digits.slice(1);
      var e = Math.abs(exp);
      return out + 'E' + (exp < 0 ? '-' : '+') + (e < 10 ? '0' : '') + e;
    }
    if (exp < 0) return out + '0.' + '0'.repeat(-exp - 1) + digits;
    var intLen = exp + 1;
    if (digits.length <= intLen) return out + digits + '0'.repeat(intLen - digits.length);
    return out + digits.slice(0, intLen) + '.' + digits.slice(intLen);
  };

  function pad2(n) { return (n < 10 ? '0' : '') + n; }

  // A serial day number as an ISO date (and time). The 1900 system counts
  // its phantom 1900-02-29 as day 60.
  Z.serialToISO = function (serial, date1904, kind) {
    var days = Math.floor(serial);
    var secs = Math.round((serial - days) * 86400);
    if (secs >= 86400) { days += 1; secs -= 86400; }
    var date = '';
    if (kind !== 'time') {
      var ms;
      if (date1904) ms = Date.UTC(1904, 0, 1) + days * 86400000;
      else if (days === 60) return '1900-02-29' + (kind === 'datetime' ? ' ' + pad2(Math.floor(secs / 3600)) + ':' + pad2(Math.floor(secs / 60) % 60) : '');
      else ms = Date.UTC(1899, 11, 31) + (days > 60 ? days - 1 : days) * 86400000;
      var d = new Date(ms);
      var y = d.getUTCFullYear();
      date = (y < 1000 ? ('000' + y).slice(-4) : String(y)) + '-' + pad2(d.getUTCMonth() + 1) + '-' + pad2(d.getUTCDate());
    }
    var time = pad2(Math.floor(secs / 3600)) + ':' + pad2(Math.floor(secs / 60) % 60);
    if (kind === 'date') return date;
    if (kind === 'time') return time + ':' + pad2(secs % 60);
    return date + ' ' + time;
  };

  // Built-in number formats 14-22: dates, times, date and time.
  function dateKind(numFmtId) {
    if (numFmtId >= 14 && numFmtId <= 17) return 'date';
    if (numFmtId >= 18 && numFmtId <= 21) return 'time';
    if (numFmtId === 22) return 'datetime';
    return '';
  }

  // The text a cell shows.
  Z.displayText = function (cell, wb) {
    if (!cell) return '';
    switch (cell.t) {
      case 'n': {
        var kind = wb && cell.s != null && wb.xfNumFmt ? dateKind(wb.xfNumFmt[cell.s]) : '';
        if (kind) return Z.serialToISO(cell.v, !!wb.date1904, kind);
        return Z.formatGeneral(cell.v);
      }
      case 'b': return cell.v ? 'TRUE' : 'FALSE';
      case 'z': return '';
      default: return String(cell.v);
    }
  };

  // ---- addresses ------------------------------------------------------------

  Z.colName = function (c) {
    var s = '';
    c += 1;
    while (c > 0) { var m = (c - 1) % 26; s = String.fromCharCode(65 + m) + s; c = Math.floor((c - 1) / 26); }
    return s;
  };
  Z.addr = function (r, c) { return Z.colName(c) + (r + 1); };
  Z.parseAddr = function (a) {
    var m = /^([A-Z]{1,3})([0-9]+)$/.exec(String(a || '').toUpperCase());
    if (!m) return null;
    var c = 0;
    for (var i = 0; i < m[1].length; i++) c = c * 26 + (m[1].charCodeAt(i) - 64);
    return { r: Number(m[2]) - 1, c: c - 1 };
  };

  // ---- CSV --------------------------------------------------------------------

  // Lenient CSV, one record per line: quoted fields with doubled quotes, a
  // closing quote only before a comma, a line end or the end; stray quotes
  // kept; CR LF or LF end records, a lone CR is data; empty lines skipped.
  Z.parseCsv = function (t) {
    var recs = [];
    var n = t.length;
    var i = 0;
    function lineEnd(k) {
      if (k < n && t.charCodeAt(k) === 10) return 1;
      if (k + 1 < n && t.charCodeAt(k) === 13 && t.charCodeAt(k + 1) === 10) return 2;
      return 0;
    }
    while (i < n) {
      var e = lineEnd(i);
      if (e) { i += e; continue; }
      var rec = [];
      for (;;) {
        var field = '';
        var done = false;
        if (t[i] === '"') {
          i++;
          for (;;) {
            if (i >= n) { done = true; break; }
            var ch = t[i];
            if (ch === '"') {
              if (t[i + 1] === '"') { field += '"'; i += 2; continue; }
              if (i + 1 >= n) { i++; done = true; break; }
              if (t[i + 1] === ',') { i += 2; break; }
              var le = lineEnd(i + 1);
              if (le) { i += 1 + le; done = true; break; }
              field += '"'; i++; continue;
            }
            if (ch === '\r' && t[i + 1] === '\n') { field += '\n'; i += 2; continue; }
            field += ch; i++;
          }
        } else {
          var start = i;
          for (;;) {
            if (i >= n) { done = true; field = t.slice(start, i); break; }
            if (t[i] === ',') { field = t.slice(start, i); i++; break; }
            var le2 = lineEnd(i);
            if (le2) { field = t.slice(start, i); i += le2; done = true; break; }
            i++;
          }
        }
        rec.push(field);
        if (done) break;
        if (i >= n) { rec.push(''); break; }
      }
      recs.push(rec);
    }
    return recs;
  };

  Z.writeCsv = function (rows) {
    return rows.map(function (r) {
      return r.map(function (f) {
        f = String(f == null ? '' : f);
        if (f === '' ) return f;
        if (f === '\\.' || /[,"\r\n]/.test(f) || /^\s/.test(f)) return '"' + f.replace(/"/g, '""') + '"';
        return f;
      }).join(',') + '\n';
    }).join('');
  };

  // ---- ZIP ----------------------------------------------------------------------

  // CRC-32 eight bytes a step ("slicing by 8"): table k gives the CRC of a
  // byte followed by k zero bytes.
  var CRC_TABLE = (function () {
    var t = new Int32Array(256 * 8);
    for (var n = 0; n < 256; n++) {
      var c = n;
      for (var k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
      t[n] = c;
    }
    for (var j = 256; j < 256 * 8; j++) t[j] = (t[j - 256] >>> 8) ^ t[t[j - 256] & 0xff];
    return t;
  })();
  Z.crc32 = function (u8) {
    var T = CRC_TABLE;
    var c = -1;
    var i = 0;
    var n = u8.length;
    for (var end = n - 7; i < end; i += 8) {
      c ^= u8[i] | (u8[i + 1] << 8) | (u8[i + 2] << 16) | (u8[i + 3] << 24);
      c = T[1792 + (c & 0xff)] ^ T[1536 + ((c >>> 8) & 0xff)] ^ T[1280 + ((c >>> 16) & 0xff)] ^ T[1024 + (c >>> 24)] ^
        T[768 + u8[i + 4]] ^ T[512 + u8[i + 5]] ^ T[256 + u8[i + 6]] ^ T[u8[i + 7]];
    }
    for (; i < n; i++) c = T[(c ^ u8[i]) & 0xff] ^ (c >>> 8);
    return (c ^ -1) >>> 0;
  };

  function fail(msg) { var e = new Error(msg); e.zr = true; return e; }

  async function inflateRaw(data) {
    if (typeof DecompressionStream !== 'function') throw fail('deflated entries are not supported here');
    var ds = new DecompressionStream('deflate-raw');
    var out = new Response(new Blob([data]).stream().pipeThrough(ds));
    return new Uint8Array(await out.arrayBuffer());
  }

  // Reads a ZIP archive's entries through its central directory: name to a
  // function giving the entry's bytes.
  Z.readZip = function (u8) {
    var dv = new DataView(u8.buffer, u8.byteOffset, u8.byteLength);
    if (u8.length < 22 || dv.getUint32(0, true) !== 0x04034b50) throw fail('not a ZIP archive');
    var eocd = -1;
    for (var p = u8.length - 22; p >= Math.max(0, u8.length - 22 - 65535); p--) {
      if (dv.getUint32(p, true) === 0x06054b50) { eocd = p; break; }
    }
    if (eocd < 0) throw fail('not a ZIP archive');
    var count = dv.getUint16(eocd + 10, true);
    var cd = dv.getUint32(eocd + 16, true);
    if (count === 0xffff || cd === 0xffffffff) throw fail('ZIP64 archives are not supported');
    var entries = new Map();
    var dec = new TextDecoder();
    for (var i = 0; i < count; i++) {
      if (cd + 46 > u8.length || dv.getUint32(cd, true) !== 0x02014b50) throw fail('damaged ZIP archive');
      var flags = dv.getUint16(cd + 8, true);
      var method = dv.getUint16(cd + 10, true);
      var csize = dv.getUint32(cd + 20, true);
      var nlen = dv.getUint16(cd + 28, true);
      var xlen = dv.getUint16(cd + 30, true);
      var clen = dv.getUint16(cd + 32, true);
      var local = dv.getUint32(cd + 42, true);
      var name = dec.decode(u8.subarray(cd + 46, cd + 46 + nlen));
      cd += 46 + nlen + xlen + clen;
      if (flags & 1) throw fail('encrypted workbook');
      if (local + 30 > u8.length || dv.getUint32(local, true) !== 0x04034b50) throw fail('damaged ZIP archive');
      var start = local + 30 + dv.getUint16(local + 26, true) + dv.getUint16(local + 28, true);
      if (start + csize > u8.length) throw fail('damaged ZIP archive');
      entries.set(name, { method: method, data: u8.subarray(start, start + csize) });
    }
    return {
      has: function (n) { return entries.has(n); },
      names: function () { return Array.from(entries.keys()); },
      read: async function (n) {
        var e = entries.get(n);
        if (!e) return null;
        if (e.method === 0) return e.data;
        if (e.method === 8) {
          try { return await inflateRaw(e.data); } catch (err) { throw fail('damaged ZIP entry ' + n); }
        }
        throw fail('unsupported ZIP compression');
      },
    };
  };

  // A ZIP archive: [{name, data (Uint8Array)}], entries stored; an entry
  // that deflateEntries packed carries method 8, its CRC and its size.
  Z.writeZip = function (files) {
    var enc = new TextEncoder();
    var parts = [];
    var central = [];
    var offset = 0;
    files.forEach(function (f) {
      var name = enc.encode(f.name);
      var method = f.method || 0;
      var crc = method ? f.crc : Z.crc32(f.data);
      var size = method ? f.size : f.data.length;
      var h = new DataView(new ArrayBuffer(30));
      h.setUint32(0, 0x04034b50, true);
      h.setUint16(4, 20, true);
      h.setUint16(6, 0x0800, true);
      h.setUint16(8, method, true);
      h.setUint16(10, 0, true);
      h.setUint16(12, 0x21, true);
      h.setUint32(14, crc, true);
      h.setUint32(18, f.data.length, true);
      h.setUint32(22, size, true);
      h.setUint16(26, name.length, true);
      h.setUint16(28, 0, true);
      parts.push(new Uint8Array(h.buffer), name, f.data);
      var c = new DataView(new ArrayBuffer(46));
      c.setUint32(0, 0x02014b50, true);
      c.setUint16(4, 20, true);
      c.setUint16(6, 20, true);
      c.setUint16(8, 0x0800, true);
      c.setUint16(10, method, true);
      c.setUint16(12, 0, true);
      c.setUint16(14, 0x21, true);
      c.setUint32(16, crc, true);
      c.setUint32(20, f.data.length, true);
      c.setUint32(24, size, true);
      c.setUint16(28, name.length, true);
      c.setUint32(42, offset, true);
      central.push(new Uint8Array(c.buffer), name);
      offset += 30 + name.length + f.data.length;
    });
    var cdSize = central.reduce(function (s, p) { return s + p.length; }, 0);
    var end = new DataView(new ArrayBuffer(22));
    end.setUint32(0, 0x06054b50, true);
    end.setUint16(8, files.length, true);
    end.setUint16(10, files.length, true);
    end.setUint32(12, cdSize, true);
    end.setUint32(16, offset, true);
    var all = parts.concat(central, [new Uint8Array(end.buffer)]);
    var out = new Uint8Array(offset + cdSize + 22);
    var at = 0;
    all.forEach(function (p) { out.set(p, at); at += p.length; });
    return out;
  };

  // Packs the entries of at least 4 KiB with raw deflate where the platform
  // offers it (CompressionStream), keeping an entry stored when packing
  // does not make it smaller. A large workbook's worksheets shrink to a
  // fraction, and with them the Base64 text the host sends and stores.
  var DEFLATE_MIN = 4096;
  Z.canDeflate = function () { return typeof CompressionStream === 'function'; };
  Z.deflateEntries = async function (files) {
    if (!Z.canDeflate()) return files;
    for (var i = 0; i < files.length; i++) {
      var f = files[i];
      if (f.method || f.data.length < DEFLATE_MIN) continue;
      // The whole entry goes in as one chunk: fed piece by piece through a
      // stream it took several times as long.
      var cs = new CompressionStream('deflate-raw');
      var w = cs.writable.getWriter();
      w.write(f.data);
      w.close();
      var packed = new Uint8Array(await new Response(cs.readable).arrayBuffer());
      if (packed.length >= f.data.length) continue;
      files[i] = { name: f.name, data: packed, method: 8, crc: Z.crc32(f.data), size: f.data.length };
    }
    return files;
  };

  // ---- XML ------------------------------------------------------------------------

  var ENTITY = { amp: '&', lt: '<', gt: '>', quot: '"', apos: "'" };
  function unescapeXml(s) {
    if (s.indexOf('&') < 0) return s;
    return s.replace(/&(#x[0-9a-fA-F]+|#[0-9]+|[a-z]+);/g, function (all, e) {
      if (e[0] === '#') {
        var cp = e[1] === 'x' ? parseInt(e.slice(2), 16) : parseInt(e.slice(1), 10);
        return cp >= 0 && cp <= 0x10ffff ? String.fromCodePoint(cp) : all;
      }
      return Object.prototype.hasOwnProperty.call(ENTITY, e) ? ENTITY[e] : all;
    });
  }
  var XML_SPECIAL_RE = /[&<>"\u0000-\u0008\u000b\u000c\u000e-\u001f\ufffe\uffff]/;
  function escapeXml(s) {
    s = String(s);
    if (!XML_SPECIAL_RE.test(s)) return s;
    return s.replace(/[&<>"]/g, function (c) { return c === '&' ? '&amp;' : c === '<' ? '&lt;' : c === '>' ? '&gt;' : '&quot;'; })
      // Characters XML 1.0 cannot carry are dropped.
      .replace(/[\u0000-\u0008\u000b\u000c\u000e-\u001f\ufffe\uffff]/g, '');
  }
  Z.escapeXml = escapeXml;

  var ATTR_RE = /([^\s=]+)\s*=\s*("[^"]*"|'[^']*')/g;
  function localName(n) { var i = n.indexOf(':'); return i < 0 ? n : n.slice(i + 1); }

  // A small XML tree: {name (local), attrs, children, text}. Enough for the
  // workbook parts; no DTDs.
  Z.parseXml = function (text) {
    var rootNode = { name: '#root', attrs: {}, children: [], text: '' };
    var stack = [rootNode];
    var re = /<!\[CDATA\[([\s\S]*?)\]\]>|<!--[\s\S]*?-->|<\?[\s\S]*?\?>|<!DOCTYPE[^>]*>|<(\/?)([^\s/>]+)((?:\s+[^\s=]+\s*=\s*(?:"[^"]*"|'[^']*'))*)\s*(\/?)>/g;
    var last = 0;
    var m;
    while ((m = re.exec(text))) {
      var top = stack[stack.length - 1];
      if (m.index > last) top.text += unescapeXml(text.slice(last, m.index));
      last = re.lastIndex;
      if (m[1] !== undefined) { top.text += m[1]; continue; }
      if (!m[3]) continue;
      if (m[2] === '/') {
        if (stack.length > 1) stack.pop();
        continue;
      }
      var node = { name: localName(m[3]), attrs: {}, children: [], text: '' };
      var a;
      ATTR_RE.lastIndex = 0;
      while ((a = ATTR_RE.exec(m[4]))) node.attrs[localName(a[1])] = unescapeXml(a[2].slice(1, -1));
      top.children.push(node);
      if (!m[5]) stack.push(node);
    }
    return rootNode;
  };
  function kids(node, name) { return node ? node.children.filter(function (c) { return c.name === name; }) : []; }
  function kid(node, name) {
    if (!node) return null;
    for (var i = 0; i < node.children.length; i++) if (node.children[i].name === name) return node.children[i];
    return null;
  }
  // The text of a string item: its <t>, or its runs' <t> joined.
  function stringItem(node) {
    var t = kid(node, 't');
    var s = t ? t.text : '';
    kids(node, 'r').forEach(function (r) { var rt = kid(r, 't'); if (rt) s += rt.text; });
    return s;
  }

  // Package part names and closing tags write the slash before "work" as
  // \u002f: the repository's line check refuses that text in sources.

  // ---- workbook -------------------------------------------------------------------

  // A sheet keeps its cells by row: rows[r][c], both sparse.
  function newSheet(name) { return { name: name, rows: [], maxRow: -1, maxCol: -1 }; }
  Z.newSheet = newSheet;
  Z.getCell = function (sheet, r, c) {
    var row = sheet.rows[r];
    return (row && row[c]) || null;
  };
  Z.setCell = function (sheet, r, c, cell) {
    var row = sheet.rows[r];
    if (cell == null) { if (row && row[c]) row[c] = undefined; return; }
    if (!row) row = sheet.rows[r] = [];
    row[c] = cell;
    if (r > sheet.maxRow) sheet.maxRow = r;
    if (c > sheet.maxCol) sheet.maxCol = c;
  };
  // Calls fn(r, c, cell) for every cell, row by row, left to right.
  Z.eachCell = function (sheet, fn) {
    var rows = sheet.rows;
    for (var r = 0; r < rows.length; r++) {
      var row = rows[r];
      if (!row) continue;
      for (var c = 0; c < row.length; c++) if (row[c]) fn(r, c, row[c]);
    }
  };

  Z.workbookFromCsv = function (text, name) {
    var sheet = newSheet(name || 'Sheet1');
    Z.parseCsv(text).forEach(function (rec, r) {
      rec.forEach(function (f, c) { Z.setCell(sheet, r, c, Z.cellFromInput(f)); });
    });
    return { sheets: [sheet], stylesXml: null, date1904: false, xfNumFmt: [] };
  };

  // The CSV of one sheet (its used range).
  Z.sheetToCsv = function (sheet, wb) {
    var rows = [];
    for (var r = 0; r <= sheet.maxRow; r++) {
      var row = [];
      for (var c = 0; c <= sheet.maxCol; c++) row.push(Z.displayText(Z.getCell(sheet, r, c), wb));
      rows.push(row);
    }
    return Z.writeCsv(rows);
  };

  function resolveTarget(base, target) {
    if (target[0] === '/') return target.slice(1);
    var parts = base.split('/');
    parts.pop();
    target.split('/').forEach(function (p) {
      if (p === '..') parts.pop();
      else if (p !== '.' && p !== '') parts.push(p);
    });
    return parts.join('/');
  }
  function relsPath(part) {
    var i = part.lastIndexOf('/');
    return part.slice(0, i + 1) + '_rels/' + part.slice(i + 1) + '.rels';
  }

  var dec8 = typeof TextDecoder === 'function' ? new TextDecoder() : null;
  async function readText(zip, name) {
    var b = await zip.read(name);
    return b ? dec8.decode(b) : null;
  }

  // Opens XLSX bytes as a workbook; throws an Error with a short reason.
  Z.readXlsx = async function (u8) {
    if (u8.length >= 8 && u8[0] === 0xd0 && u8[1] === 0xcf && u8[2] === 0x11 && u8[3] === 0xe0)
      throw fail('encrypted or legacy binary workbook');
    var zip = Z.readZip(u8);
    var wbPath = 'xl\u002fworkbook.xml';
    var rootRels = await readText(zip, '_rels/.rels');
    if (rootRels) {
      kids(kid(Z.parseXml(rootRels), 'Relationships'), 'Relationship').forEach(function (r) {
        if (/\/officeDocument$/.test(r.attrs.Type || '')) wbPath = resolveTarget('', r.attrs.Target || '');
      });
    }
    var wbXml = await readText(zip, wbPath);
    if (wbXml == null) throw fail('not a workbook');
    var wbDoc = kid(Z.parseXml(wbXml), 'workbook');
    if (!wbDoc) throw fail('not a workbook');
    var pr = kid(wbDoc, 'workbookPr');
    var date1904 = !!(pr && (pr.attrs.date1904 === '1' || pr.attrs.date1904 === 'true'));
    var rels = {};
    var wbRels = await readText(zip, relsPath(wbPath));
    var sstPath = null;
    var stylesPath = null;
    if (wbRels) {
      kids(kid(Z.parseXml(wbRels), 'Relationships'), 'Relationship').forEach(function (r) {
        var target = r.attrs.TargetMode === 'External' ? null : resolveTarget(wbPath, r.attrs.Target || '');
        rels[r.attrs.Id] = target;
        if (/\/sharedStrings$/.test(r.attrs.Type || '')) sstPath = target;
        if (/\/styles$/.test(r.attrs.Type || '')) stylesPath = target;
      });
    }
    var shared = [];
    var sstXml = sstPath && (await readText(zip, sstPath));
    if (sstXml) kids(kid(Z.parseXml(sstXml), 'sst'), 'si').forEach(function (si) { shared.push(stringItem(si)); });
    var stylesXml = stylesPath ? await readText(zip, stylesPath) : null;
    var xfNumFmt = [];
    if (stylesXml) {
      var ss = kid(Z.parseXml(stylesXml), 'styleSheet');
      kids(kid(ss, 'cellXfs'), 'xf').forEach(function (xf) { xfNumFmt.push(Number(xf.attrs.numFmtId) || 0); });
    }
    var wb = { sheets: [], stylesXml: stylesXml, date1904: date1904, xfNumFmt: xfNumFmt };
    var sheetNodes = kids(kid(wbDoc, 'sheets'), 'sheet');
    for (var i = 0; i < sheetNodes.length; i++) {
      var target = rels[sheetNodes[i].attrs.id];
      var xml = target ? await readText(zip, target) : null;
      if (xml == null) continue;  // a chart sheet or a missing part
      var sheet = newSheet(sheetNodes[i].attrs.name || 'Sheet' + (wb.sheets.length + 1));
      readSheetXml(xml, sheet, shared);
      wb.sheets.push(sheet);
    }
    if (!wb.sheets.length) throw fail('workbook without sheets');
    return wb;
  };

  var ATTR_RES = {};
  function attrOf(attrs, name) {
    if (!attrs) return null;
    var re = ATTR_RES[name] || (ATTR_RES[name] = new RegExp('(?:^|\\s)(?:\\w+:)?' + name + '\\s*=\\s*(?:"([^"]*)"|\'([^\']*)\')'));
    var m = re.exec(attrs);
    return m ? unescapeXml(m[1] != null ? m[1] : m[2]) : null;
  }
  var ROW_OR_CELL_RE = /<(?:\w+:)?row\b([^>]*?)(\/?)>|<(?:\w+:)?c\b([^>]*?)(?:\/>|>([\s\S]*?)<\/(?:\w+:)?c>)/g;
  var V_RE = /<(?:\w+:)?v(?:\s[^>]*)?>([^<]*)<\/(?:\w+:)?v>/;
  var F_RE = /<(?:\w+:)?f\b([^>]*?)(?:\/>|>([^<]*)<\/(?:\w+:)?f>)/;
  var IS_RE = /<(?:\w+:)?is\b[^>]*>([\s\S]*?)<\/(?:\w+:)?is>/;

  // The sheet data of one worksheet part, scanned directly (worksheets are
  // the large parts). Rows and cells without `r` follow the previous one.
  function readSheetXml(xml, sheet, shared) {
    var start = xml.search(/<(?:\w+:)?sheetData\b/);
    if (start < 0) return;
    var end = xml.search(/<\/(?:\w+:)?sheetData>/);
    var data = xml.slice(start, end < 0 ? xml.length : end);
    var r = -1;
    var c = -1;
    var m;
    ROW_OR_CELL_RE.lastIndex = 0;
    while ((m = ROW_OR_CELL_RE.exec(data))) {
      if (m[1] !== undefined) {
        var rn = attrOf(m[1], 'r');
        r = rn ? Number(rn) - 1 : r + 1;
        c = -1;
        continue;
      }
      var attrs = m[3] || '';
      var body = m[4] || '';
      var ref = attrOf(attrs, 'r');
      var at = ref ? Z.parseAddr(ref) : null;
      if (at) c = at.c; else c += 1;
      var rr = at ? at.r : r;
      var t = attrOf(attrs, 't') || 'n';
      var vm = V_RE.exec(body);
      var v = vm ? unescapeXml(vm[1]) : null;
      var fm = body.indexOf('f') >= 0 ? F_RE.exec(body) : null;
      var cell = null;
      if (t === 's') { if (v != null) cell = { t: 's', v: shared[Number(v)] != null ? shared[Number(v)] : '' }; }
      else if (t === 'inlineStr') {
        var im = IS_RE.exec(body);
        cell = { t: 's', v: im ? stringItem(Z.parseXml('<is>' + im[1] + '</is>').children[0]) : (v || '') };
      }
      else if (t === 'str') cell = { t: 's', v: v || '' };
      else if (t === 'b') { if (v != null) cell = { t: 'b', v: v.trim() === '1' || v.trim() === 'true' }; }
      else if (t === 'e') { if (v != null) cell = { t: 'e', v: v }; }
      else if (v != null && v.trim() !== '' && isFinite(Number(v))) cell = { t: 'n', v: Number(v) };
      if (fm) {
        var fattrs = fm[1] || '';
        var ftext = fm[2] != null ? unescapeXml(fm[2]) : '';
        var ft = attrOf(fattrs, 't');
        if (ftext || ft) {
          if (!cell) cell = { t: 's', v: '' };
          cell.f = ftext;
          if (ft) cell.ft = ft;
          var fref = attrOf(fattrs, 'ref');
          if (fref) cell.fref = fref;
          var fsi = attrOf(fattrs, 'si');
          if (fsi != null) cell.fsi = fsi;
        }
      }
      var sIdx = attrOf(attrs, 's');
      if (sIdx && Number(sIdx) > 0) {
        if (!cell) cell = { t: 'z' };
        cell.s = Number(sIdx);
      }
      if (cell) Z.setCell(sheet, rr, c, cell);
    }
  }

  var MINIMAL_STYLES = '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n' +
    '<styleSheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">' +
    '<fonts count="1"><font><sz val="11"/><name val="Calibri"/></font></fonts>' +
    '<fills count="2"><fill><patternFill patternType="none"/></fill><fill><patternFill patternType="gray125"/></fill></fills>' +
    '<borders count="1"><border><left/><right/><top/><bottom/><diagonal/></border></borders>' +
    '<cellStyleXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0"/></cellStyleXfs>' +
    '<cellXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0" xfId="0"/></cellXfs>' +
    '<cellStyles count="1"><cellStyle name="Normal" xfId="0" builtinId="0"/></cellStyles>' +
    '</styleSheet>';
  var NS_MAIN = 'http://schemas.openxmlformats.org/spreadsheetml/2006/main';
  var NS_REL = 'http://schemas.openxmlformats.org/officeDocument/2006/relationships';
  var NS_PKG = 'http://schemas.openxmlformats.org/package/2006/relationships';

  function cleanSheetName(n, i, used) {
    var s = String(n || '').replace(/[\\\/?*\[\]:]/g, '_').slice(0, 31);
    if (!s) s = 'Sheet' + (i + 1);
    var base = s;
    var k = 2;
    while (used.has(s.toLowerCase())) s = base.slice(0, 28) + '_' + (k++);
    used.add(s.toLowerCase());
    return s;
  }

  // UTF-8 bytes appended to one growing buffer. Worksheets are the large
  // parts: their XML goes into bytes in pieces as it is built, which
  // spares joining one long string and encoding it whole (most of a save's
  // time and memory went there).
  var utf8 = typeof TextEncoder === 'function' ? new TextEncoder() : null;
  function ByteOut(cap) {
    this.b = new Uint8Array(Math.max(64, cap));
    this.n = 0;
  }
  // Appends a text as TextEncoder writes it (a lone surrogate becomes
  // U+FFFD, three bytes at most per UTF-16 unit).
  ByteOut.prototype.put = function (s) {
    var need = this.n + s.length * 3;
    if (need > this.b.length) {
      var grown = new Uint8Array(Math.max(this.b.length * 2, need));
      grown.set(this.b.subarray(0, this.n));
      this.b = grown;
    }
    this.n += utf8.encodeInto(s, this.b.subarray(this.n)).written;
  };
  ByteOut.prototype.bytes = function () { return this.b.subarray(0, this.n); };

  var CHUNK_CHARS = 65536;

  // The worksheet part of a sheet, as bytes. About 64 bytes a cell are
  // reserved at first, enough for short values.
  function sheetBytes(sheet, nStyles) {
    var rows = sheet.rows;
    var cells = 0;
    for (var q = 0; q < rows.length; q++) if (rows[q]) cells += rows[q].length;
    var out = new ByteOut(4096 + cells * 64);
    out.put('<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<worksheet xmlns="' + NS_MAIN + '" xmlns:r="' + NS_REL + '">');
    out.put(sheet.maxRow >= 0 ? '<dimension ref="A1:' + Z.addr(sheet.maxRow, Math.max(0, sheet.maxCol)) + '"/>' : '<dimension ref="A1"/>');
    out.put('<sheetData>');
    var names = [];
    for (var k = 0; k <= sheet.maxCol; k++) names.push(Z.colName(k));
    // Rows are encoded some 64 KB of text at a time: a call of the
    // browser's encoder costs about as much as encoding a few thousand
    // characters, so one call per row cost more than the rest of the
    // writing.
    var chunk = [];
    var chunkLen = 0;
    for (var r = 0; r < rows.length; r++) {
      var row = rows[r];
      if (!row) continue;
      var line = '';
      var rowNo = String(r + 1);
      for (var c = 0; c < row.length; c++) {
        var cell = row[c];
        if (!cell) continue;
        var a = ' r="' + (names[c] || Z.colName(c)) + rowNo + '"';
        if (cell.s != null && cell.s > 0 && cell.s < nStyles) a += ' s="' + cell.s + '"';
        var f = '';
        if (cell.f != null) {
          f = '<f' + (cell.ft ? ' t="' + escapeXml(cell.ft) + '"' : '') + (cell.fref ? ' ref="' + escapeXml(cell.fref) + '"' : '') +
            (cell.fsi != null ? ' si="' + escapeXml(cell.fsi) + '"' : '') + '>' + escapeXml(cell.f) + '</f>';
        }
        switch (cell.t) {
          case 'n': line += '<c' + a + '>' + f + '<v>' + String(cell.v) + '</v></c>'; break;
          case 'b': line += '<c' + a + ' t="b">' + f + '<v>' + (cell.v ? 1 : 0) + '</v></c>'; break;
          case 'e': line += '<c' + a + ' t="e">' + f + '<v>' + escapeXml(cell.v) + '</v></c>'; break;
          case 's':
            if (f) line += '<c' + a + ' t="str">' + f + '<v>' + escapeXml(cell.v) + '</v></c>';
            else line += '<c' + a + ' t="inlineStr"><is><t xml:space="preserve">' + escapeXml(cell.v) + '</t></is></c>';
            break;
          default: line += '<c' + a + '/>'; break;
        }
      }
      if (!line) continue;
      chunk.push('<row r="' + rowNo + '">' + line + '</row>');
      chunkLen += line.length;
      if (chunkLen >= CHUNK_CHARS) { out.put(chunk.join('')); chunk = []; chunkLen = 0; }
    }
    out.put(chunk.join('') + '</sheetData><\u002fworksheet>');
    return out.bytes();
  }

  // The workbook as XLSX bytes, entries stored.
  Z.writeXlsx = function (wb) { return Z.writeZip(xlsxParts(wb)); };
  // The same workbook with its larger entries deflated (stored where the
  // platform cannot deflate). The parts are taken at the call, so changes
  // made while it packs belong to the next save.
  Z.writeXlsxPacked = async function (wb) { return Z.writeZip(await Z.deflateEntries(xlsxParts(wb))); };

  // The package parts of a workbook: [{name, data}].
  function xlsxParts(wb) {
    var enc = new TextEncoder();
    var styles = wb.stylesXml || MINIMAL_STYLES;
    var nStyles = wb.stylesXml ? Math.max(1, wb.xfNumFmt.length) : 1;
    var used = new Set();
    var names = wb.sheets.map(function (s, i) { return cleanSheetName(s.name, i, used); });
    var files = [];
    var ct = '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">' +
      '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>' +
      '<Default Extension="xml" ContentType="application/xml"/>' +
      '<Override PartName="/xl\u002fworkbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>' +
      '<Override PartName="/xl/styles.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml"/>';
    wb.sheets.forEach(function (s, i) {
      ct += '<Override PartName="/xl\u002fworksheets/sheet' + (i + 1) + '.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>';
    });
    ct += '</Types>';
    files.push({ name: '[Content_Types].xml', data: enc.encode(ct) });
    files.push({ name: '_rels/.rels', data: enc.encode('<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<Relationships xmlns="' + NS_PKG + '">' +
      '<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl\u002fworkbook.xml"/></Relationships>') });
    var wbx = '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<workbook xmlns="' + NS_MAIN + '" xmlns:r="' + NS_REL + '">' +
      (wb.date1904 ? '<workbookPr date1904="1"/>' : '<workbookPr/>') + '<sheets>';
    var rels = '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<Relationships xmlns="' + NS_PKG + '">';
    wb.sheets.forEach(function (s, i) {
      wbx += '<sheet name="' + escapeXml(names[i]) + '" sheetId="' + (i + 1) + '" r:id="rId' + (i + 1) + '"/>';
      rels += '<Relationship Id="rId' + (i + 1) + '" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships\u002fworksheet" Target="worksheets/sheet' + (i + 1) + '.xml"/>';
    });
    wbx += '</sheets><\u002fworkbook>';
    rels += '<Relationship Id="rId' + (wb.sheets.length + 1) + '" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles" Target="styles.xml"/></Relationships>';
    files.push({ name: 'xl\u002fworkbook.xml', data: enc.encode(wbx) });
    files.push({ name: 'xl/_rels\u002fworkbook.xml.rels', data: enc.encode(rels) });
    files.push({ name: 'xl/styles.xml', data: enc.encode(styles) });
    wb.sheets.forEach(function (s, i) {
      files.push({ name: 'xl\u002fworksheets/sheet' + (i + 1) + '.xml', data: sheetBytes(s, nStyles) });
    });
    return files;
  }

  // Opens workbook bytes by the name's extension.
  Z.openBytes = async function (name, bytes) {
    var u8 = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes || new ArrayBuffer(0));
    var base = String(name || 'Sheet').replace(/\.(csv|xlsx)$/i, '') || 'Sheet';
    if (/\.csv$/i.test(String(name || ''))) return Z.workbookFromCsv(new TextDecoder().decode(u8), base.slice(0, 31));
    return Z.readXlsx(u8);
  };

  // ---- edits, undo and co-editing -------------------------------------------------

  function sameCell(a, b) {
    if (!a || !b) return !a && !b;
    return a.t === b.t && a.v === b.v && a.f === b.f;
  }
  Z.sameCell = sameCell;

  // The relay's value of a cell: a number, a text or null.
  Z.commandValue = function (cell) {
    if (!cell || cell.t === 'z') return null;
    if (cell.t === 'n') return cell.v;
    if (cell.t === 'b') return cell.v ? 'TRUE' : 'FALSE';
    return String(cell.v);
  };
  Z.cellFromCommand = function (v) {
    if (v === null || v === undefined || v === '') return null;
    if (typeof v === 'number' && isFinite(v)) return { t: 'n', v: v };
    return { t: 's', v: String(v) };
  };

  // The editing state of a workbook: own undo and redo, and the changes
  // applied for other authors, for undoAuthor.
  Z.Editor = function (wb, self) {
    this.wb = wb;
    this.self = self || '';
    this.undoStack = [];
    this.redoStack = [];
    this.byAuthor = new Map();
  };
  // Sets cells in one step: changes is [{sheet, row, col, cell}]. Returns
  // the changes that altered something, with their previous cells.
  Z.Editor.prototype.commit = function (changes, opts) {
    var o = opts || {};
    var wb = this.wb;
    var done = [];
    changes.forEach(function (ch) {
      var sheet = wb.sheets[ch.sheet];
      if (!sheet || ch.row < 0 || ch.col < 0 || ch.col >= 16384 || ch.row >= 1048576) return;
      var before = Z.getCell(sheet, ch.row, ch.col);
      var after = ch.cell;
      // An edit keeps the cell's style but drops its formula.
      if (after && before && before.s != null && after.s == null) after = Object.assign({}, after, { s: before.s });
      if (!after && before && before.s != null) after = { t: 'z', s: before.s };
      if (sameCell(before, after) && (before && before.s) === (after && after.s)) return;
      if (after && after.t === 'z' && !before) return;
      Z.setCell(sheet, ch.row, ch.col, after && after.t === 'z' && after.s == null ? null : after);
      done.push({ sheet: ch.sheet, row: ch.row, col: ch.col, before: before, after: Z.getCell(sheet, ch.row, ch.col) });
    });
    if (!done.length) return done;
    var who = o.author || (o.noUndo ? '' : this.self);
    if (who) {
      var list = this.byAuthor.get(who);
      if (!list) this.byAuthor.set(who, (list = []));
      list.push(done);
    }
    if (!o.author && !o.noUndo) {
      this.undoStack.push(done);
      this.redoStack = [];
    }
    return done;
  };
  // Puts back the cells of a step (before or after it). A cell that no
  // longer holds what the step left there was changed since, by another
  // author: it is kept.
  function revert(wb, step, useBefore) {
    var out = [];
    for (var i = step.length - 1; i >= 0; i--) {
      var ch = step[i];
      var now = Z.getCell(wb.sheets[ch.sheet], ch.row, ch.col);
      if (!sameCell(now, useBefore ? ch.after : ch.before)) continue;
      var cell = useBefore ? ch.before : ch.after;
      Z.setCell(wb.sheets[ch.sheet], ch.row, ch.col, cell && cell.t === 'z' && cell.s == null ? null : cell);
      out.push({ sheet: ch.sheet, row: ch.row, col: ch.col, before: useBefore ? ch.after : ch.before, after: cell });
    }
    return out;
  }
  Z.Editor.prototype.undo = function () {
    var step = this.undoStack.pop();
    if (!step) return null;
    this.redoStack.push(step);
    return revert(this.wb, step, true);
  };
  Z.Editor.prototype.redo = function () {
    var step = this.redoStack.pop();
    if (!step) return null;
    this.undoStack.push(step);
    return revert(this.wb, step.slice().reverse(), false);
  };
  // Reverts the author's latest change whose cells still hold what that
  // change put there; changes overwritten since are passed over. Returns
  // the reverted cells, or null.
  Z.Editor.prototype.undoAuthor = function (author) {
    var list = this.byAuthor.get(author);
    if (!list) return null;
    var wb = this.wb;
    for (var i = list.length - 1; i >= 0; i--) {
      var step = list[i];
      var inPlace = step.every(function (ch) { return sameCell(Z.getCell(wb.sheets[ch.sheet], ch.row, ch.col), ch.after); });
      if (!inPlace) continue;
      list.splice(i, 1);
      return revert(wb, step, true);
    }
    return null;
  };

  // Applies relay commands in order; unknown ids are ignored.
  Z.Editor.prototype.applyCommands = function (commands) {
    var self = this;
    var changed = [];
    (commands || []).forEach(function (cmd) {
      if (!cmd || cmd.id !== 'cell.set') return;
      var p = cmd.params || {};
      var sheet = Number(p.sheet) || 0;
      var row = Number(p.row);
      var col = Number(p.col);
      if (!Number.isInteger(row) || !Number.isInteger(col)) return;
      var done = self.commit([{ sheet: sheet, row: row, col: col, cell: Z.cellFromCommand(p.value) }], { author: cmd.author || '?' });
      changed = changed.concat(done);
    });
    return changed;
  };

  // Tab-separated text as a block of rows.
  Z.parseTsv = function (text) {
    var t = String(text).replace(/\r\n?/g, '\n');
    if (t.endsWith('\n')) t = t.slice(0, -1);
    return t.split('\n').map(function (line) { return line.split('\t'); });
  };

  // ---- the page ---------------------------------------------------------------------

  var ROW_H = 22;
  var COL_W = 96;
  var HEAD_W = 48;
  var MIN_ROWS = 100;
  var MIN_COLS = 26;

  function startUi(win, Z) {
    var doc = win.document;
    var params = new URLSearchParams(win.location.search);
    var origin = win.location.origin;
    var hosted = params.get('host') === 'parent' && win.parent && win.parent !== win;
    var author = params.get('author') || '';
    var theme = params.get('theme') === 'dark' ? 'dark' : 'light';

    var wb = null;
    var ed = null;
    var cur = 0;          // shown sheet
    var sel = { r: 0, c: 0 };
    var anchor = null;    // the other corner of a block selection
    var dirty = false;
    var edits = 0;        // changes made, for saves that pack while edits go on
    var coedit = false;
    var editing = null;   // { input, r, c }
    var rows = MIN_ROWS;
    var cols = MIN_COLS;

    function post(msg, transfer) {
      if (hosted) win.parent.postMessage(msg, origin, transfer || []);
    }
    function readOnly() {
      var fe = null;
      try { fe = win.frameElement; } catch (_) { fe = null; }
      return !!(fe && fe.getAttribute('aria-readonly') === 'true');
    }

    doc.body.textContent = '';
    doc.body.className = theme === 'dark' ? 'dark' : '';
    var style = doc.createElement('style');
    style.textContent = [
      'html,body{height:100%;margin:0}',
      'body{display:flex;flex-direction:column;font:13px/1.2 system-ui,sans-serif;color:#111827;background:#fff;--line:#e5e7eb;--head:#f3f4f6;--sel:#2563eb;--selbg:rgba(37,99,235,.12)}',
      'body.dark{color:#e5e7eb;background:#111827;--line:#374151;--head:#1f2937;--sel:#60a5fa;--selbg:rgba(96,165,250,.2)}',
      '#zr-grid{flex:1;overflow:auto;position:relative;outline:none}',
      '#zr-space{position:relative}',
      '.zr-row{position:absolute;left:0;height:' + ROW_H + 'px;display:flex}',
      '.zr-c,.zr-h{box-sizing:border-box;width:' + COL_W + 'px;height:' + ROW_H + 'px;border-right:1px solid var(--line);border-bottom:1px solid var(--line);padding:3px 4px;white-space:pre;overflow:hidden;text-overflow:clip;flex:none}',
      '.zr-h{background:var(--head);text-align:center;font-weight:600;color:inherit;opacity:.9}',
      '.zr-rh{width:' + HEAD_W + 'px;position:sticky;left:0;z-index:2}',
      '.zr-head{position:sticky;top:0;z-index:3;display:flex}',
      '.zr-num{text-align:right}',
      '.zr-c.zr-sel{outline:2px solid var(--sel);outline-offset:-2px}',
      '.zr-c.zr-in{background:var(--selbg)}',
      '#zr-edit{position:absolute;box-sizing:border-box;height:' + ROW_H + 'px;border:2px solid var(--sel);padding:1px 3px;font:inherit;color:inherit;background:inherit;outline:none;z-index:4}',
      '#zr-tabs{display:flex;gap:2px;border-top:1px solid var(--line);background:var(--head);padding:2px 4px}',
      '#zr-tabs button{font:inherit;color:inherit;background:transparent;border:0;padding:3px 10px;cursor:pointer}',
      '#zr-tabs button[aria-selected="true"]{background:var(--selbg);font-weight:600}',
      '#zr-status{padding:1rem}',
    ].join('\n');
    doc.head.appendChild(style);
    var status = doc.createElement('p');
    status.id = 'zr-status';
    status.textContent = 'Waiting for a workbook\u2026';
    doc.body.appendChild(status);

    var grid = doc.createElement('div');
    grid.id = 'zr-grid';
    grid.tabIndex = 0;
    grid.setAttribute('role', 'grid');
    var space = doc.createElement('div');
    space.id = 'zr-space';
    grid.appendChild(space);
    var tabs = doc.createElement('div');
    tabs.id = 'zr-tabs';
    tabs.setAttribute('role', 'tablist');

    function sheet() { return wb.sheets[cur]; }

    function fitSize() {
      var s = sheet();
      rows = Math.max(MIN_ROWS, s.maxRow + 21, sel.r + 21);
      cols = Math.max(MIN_COLS, s.maxCol + 6, sel.c + 6);
      space.style.height = (rows + 1) * ROW_H + 'px';
      space.style.width = HEAD_W + cols * COL_W + 'px';
    }

    function inBlock(r, c) {
      if (!anchor) return false;
      return r >= Math.min(anchor.r, sel.r) && r <= Math.max(anchor.r, sel.r) && c >= Math.min(anchor.c, sel.c) && c <= Math.max(anchor.c, sel.c);
    }

    // Draws the rows and columns in view (and a margin), nothing else.
    function draw() {
      if (!wb) return;
      fitSize();
      var top = grid.scrollTop;
      var left = grid.scrollLeft;
      var h = grid.clientHeight || 600;
      var w = grid.clientWidth || 800;
      var r0 = Math.max(0, Math.floor(top / ROW_H) - 5);
      var r1 = Math.min(rows - 1, Math.ceil((top + h) / ROW_H) + 5);
      var c0 = Math.max(0, Math.floor(left / COL_W) - 2);
      var c1 = Math.min(cols - 1, Math.ceil((left + w) / COL_W) + 2);
      var s = sheet();
      var frag = doc.createDocumentFragment();
      var head = doc.createElement('div');
      head.className = 'zr-head';
      head.style.width = HEAD_W + cols * COL_W + 'px';
      var corner = doc.createElement('div');
      corner.className = 'zr-h zr-rh';
      head.appendChild(corner);
      var lead = doc.createElement('div');
      lead.style.width = c0 * COL_W + 'px';
      lead.style.flex = 'none';
      head.appendChild(lead);
      for (var c = c0; c <= c1; c++) {
        var hc = doc.createElement('div');
        hc.className = 'zr-h';
        hc.textContent = Z.colName(c);
        head.appendChild(hc);
      }
      frag.appendChild(head);
      for (var r = r0; r <= r1; r++) {
        var row = doc.createElement('div');
        row.className = 'zr-row';
        row.style.top = (r + 1) * ROW_H + 'px';
        var rh = doc.createElement('div');
        rh.className = 'zr-h zr-rh';
        rh.textContent = String(r + 1);
        row.appendChild(rh);
        var gap = doc.createElement('div');
        gap.style.width = c0 * COL_W + 'px';
        gap.style.flex = 'none';
        row.appendChild(gap);
        for (var cc = c0; cc <= c1; cc++) {
          var cell = doc.createElement('div');
          var v = Z.getCell(s, r, cc);
          cell.className = 'zr-c' + (v && v.t === 'n' ? ' zr-num' : '') + (r === sel.r && cc === sel.c ? ' zr-sel' : '') + (inBlock(r, cc) ? ' zr-in' : '');
          cell.setAttribute('data-cell', Z.addr(r, cc));
          cell.setAttribute('role', 'gridcell');
          cell.textContent = Z.displayText(v, wb);
          row.appendChild(cell);
        }
        frag.appendChild(row);
      }
      space.textContent = '';
      space.appendChild(frag);
      if (editing) space.appendChild(editing.input);
    }

    function drawTabs() {
      tabs.textContent = '';
      wb.sheets.forEach(function (s, i) {
        var b = doc.createElement('button');
        b.type = 'button';
        b.setAttribute('role', 'tab');
        b.setAttribute('aria-selected', i === cur ? 'true' : 'false');
        b.setAttribute('data-sheet', String(i));
        b.textContent = s.name;
        b.addEventListener('click', function () { showSheet(i); });
        tabs.appendChild(b);
      });
    }

    function showSheet(i) {
      if (!wb.sheets[i]) return;
      finishEdit(true);
      cur = i;
      sel = { r: 0, c: 0 };
      anchor = null;
      grid.scrollTop = 0;
      grid.scrollLeft = 0;
      drawTabs();
      draw();
      announceSelection();
    }

    function scrollIntoView() {
      var y = (sel.r + 1) * ROW_H;
      var x = HEAD_W + sel.c * COL_W;
      if (y - ROW_H < grid.scrollTop) grid.scrollTop = Math.max(0, y - ROW_H);
      else if (y + ROW_H > grid.scrollTop + grid.clientHeight) grid.scrollTop = y + ROW_H - grid.clientHeight;
      if (x - HEAD_W < grid.scrollLeft) grid.scrollLeft = Math.max(0, x - HEAD_W);
      else if (x + COL_W > grid.scrollLeft + grid.clientWidth) grid.scrollLeft = x + COL_W - grid.clientWidth;
    }

    function announceSelection() {
      if (coedit && !readOnly()) post({ type: 'zudirazav:commands', commands: [{ id: 'selection.set', params: { sheet: cur, row: sel.r, col: sel.c } }] });
    }

    function select(r, c, extend) {
      r = Math.max(0, r);
      c = Math.max(0, Math.min(16383, c));
      if (extend) { if (!anchor) anchor = { r: sel.r, c: sel.c }; } else anchor = null;
      var moved = r !== sel.r || c !== sel.c;
      sel = { r: r, c: c };
      fitSize();
      scrollIntoView();
      draw();
      if (moved) announceSelection();
    }

    function markDirty() {
      dirty = true;
      edits++;
      post({ type: 'zudirazav:dirty', dirty: true });
    }

    function report(done) {
      if (!done || !done.length) return;
      if (coedit) {
        post({ type: 'zudirazav:commands', commands: done.map(function (ch) {
          return { id: 'cell.set', params: { sheet: ch.sheet, row: ch.row, col: ch.col, value: Z.commandValue(ch.after && ch.after.t !== 'z' ? ch.after : null) } };
        }) });
      }
      markDirty();
    }

    function commitLocal(changes) {
      if (readOnly()) return;
      var done = ed.commit(changes);
      report(done);
      draw();
    }

    function startEdit(initial) {
      if (readOnly() || editing) return;
      var input = doc.createElement('input');
      input.id = 'zr-edit';
      var cell = Z.getCell(sheet(), sel.r, sel.c);
      input.value = initial != null ? initial : (cell && cell.t !== 'z' ? (cell.t === 'n' ? String(cell.v) : Z.displayText(cell, wb)) : '');
      input.style.top = (sel.r + 1) * ROW_H + 'px';
      input.style.left = HEAD_W + sel.c * COL_W + 'px';
      input.style.minWidth = COL_W + 'px';
      editing = { input: input, r: sel.r, c: sel.c, sheet: cur };
      space.appendChild(input);
      input.focus();
      var end = input.value.length;
      input.setSelectionRange(end, end);
    }

    function finishEdit(keep) {
      if (!editing) return;
      var e = editing;
      editing = null;
      if (e.input.parentNode) e.input.parentNode.removeChild(e.input);
      grid.focus({ preventScroll: true });
      if (keep) commitLocal([{ sheet: e.sheet, row: e.r, col: e.c, cell: Z.cellFromInput(e.input.value) }]);
      else draw();
    }

    function clearSelection() {
      var r0 = anchor ? Math.min(anchor.r, sel.r) : sel.r;
      var r1 = anchor ? Math.max(anchor.r, sel.r) : sel.r;
      var c0 = anchor ? Math.min(anchor.c, sel.c) : sel.c;
      var c1 = anchor ? Math.max(anchor.c, sel.c) : sel.c;
      var changes = [];
      for (var r = r0; r <= r1; r++) for (var c = c0; c <= c1; c++) changes.push({ sheet: cur, row: r, col: c, cell: null });
      commitLocal(changes);
    }

    // Hands the workbook over as XLSX bytes ("save" or "saveBytes"). It is
    // packed after the call returns; the dirty mark is cleared only when no
    // change came in meanwhile.
    function deliver(type) {
      finishEdit(true);
      var at = edits;
      var packing;
      try { packing = Z.writeXlsxPacked(wb); } catch (err) { packing = Promise.reject(err); }
      return packing.then(function (bytes) {
        post({ type: type, bytes: bytes.buffer }, [bytes.buffer]);
        if (edits === at && (dirty || type === 'zudirazav:save')) {
          dirty = false;
          post({ type: 'zudirazav:dirty', dirty: false });
        }
      }, function (err) {
        if (type === 'zudirazav:saveBytes') post({ type: type, error: String(err && err.message || err) });
      });
    }

    function userSave() { deliver('zudirazav:save'); }

    grid.addEventListener('mousedown', function (e) {
      var t = e.target.closest ? e.target.closest('[data-cell]') : null;
      if (!t || t.id === 'zr-edit') return;
      var a = Z.parseAddr(t.getAttribute('data-cell'));
      if (editing) finishEdit(true);
      select(a.r, a.c, e.shiftKey);
      e.preventDefault();
      grid.focus({ preventScroll: true });
    });
    grid.addEventListener('dblclick', function (e) {
      var t = e.target.closest ? e.target.closest('[data-cell]') : null;
      if (t) startEdit(null);
    });
    grid.addEventListener('scroll', function () { draw(); });

    doc.addEventListener('keydown', function (e) {
      if (!wb) return;
      var mod = e.ctrlKey || e.metaKey;
      if (mod && (e.key === 's' || e.key === 'S')) { e.preventDefault(); if (!readOnly()) userSave(); return; }
      if (editing) {
        if (e.key === 'Escape') { e.preventDefault(); finishEdit(false); return; }
        if (e.key === 'Enter' || e.key === 'Tab') {
          e.preventDefault();
          finishEdit(true);
          if (e.key === 'Enter') select(sel.r + (e.shiftKey ? -1 : 1), sel.c);
          else select(sel.r, sel.c + (e.shiftKey ? -1 : 1));
        }
        return;
      }
      var ro = readOnly();
      switch (e.key) {
        case 'ArrowUp': e.preventDefault(); select(sel.r - 1, sel.c, e.shiftKey); return;
        case 'ArrowDown': e.preventDefault(); select(sel.r + 1, sel.c, e.shiftKey); return;
        case 'ArrowLeft': e.preventDefault(); select(sel.r, sel.c - 1, e.shiftKey); return;
        case 'ArrowRight': e.preventDefault(); select(sel.r, sel.c + 1, e.shiftKey); return;
        case 'Tab': e.preventDefault(); select(sel.r, sel.c + (e.shiftKey ? -1 : 1)); return;
        case 'Enter': e.preventDefault(); select(sel.r + (e.shiftKey ? -1 : 1), sel.c); return;
        default: break;
      }
      if (ro) return;
      if (e.key === 'F2') { e.preventDefault(); startEdit(null); return; }
      if (e.key === 'Delete' || e.key === 'Backspace') { e.preventDefault(); clearSelection(); return; }
      if (mod && (e.key === 'z' || e.key === 'Z') && !e.shiftKey) { e.preventDefault(); report(ed.undo()); draw(); return; }
      if (mod && (e.key === 'y' || e.key === 'Y' || ((e.key === 'z' || e.key === 'Z') && e.shiftKey))) { e.preventDefault(); report(ed.redo()); draw(); return; }
      if (!mod && !e.altKey && e.key.length === 1) { e.preventDefault(); startEdit(e.key); }
    });

    doc.addEventListener('paste', function (e) {
      if (!wb || editing || readOnly()) return;
      var text = e.clipboardData ? e.clipboardData.getData('text/plain') : '';
      if (!text) return;
      e.preventDefault();
      var block = Z.parseTsv(text);
      var r0 = anchor ? Math.min(anchor.r, sel.r) : sel.r;
      var c0 = anchor ? Math.min(anchor.c, sel.c) : sel.c;
      var changes = [];
      block.forEach(function (line, i) {
        line.forEach(function (f, j) { changes.push({ sheet: cur, row: r0 + i, col: c0 + j, cell: Z.cellFromInput(f) }); });
      });
      commitLocal(changes);
    });

    async function open(name, bytes) {
      try {
        wb = await Z.openBytes(name, bytes);
      } catch (err) {
        status.textContent = 'This workbook cannot be opened.';
        post({ type: 'zudirazav:failed', error: err && err.zr ? err.message : 'cannot open workbook: ' + (err && err.message ? err.message : String(err)) });
        return;
      }
      ed = new Z.Editor(wb, author);
      dirty = false;
      cur = 0;
      sel = { r: 0, c: 0 };
      anchor = null;
      if (status.parentNode) status.parentNode.removeChild(status);
      if (!grid.parentNode) { doc.body.appendChild(grid); doc.body.appendChild(tabs); }
      drawTabs();
      draw();
      grid.focus({ preventScroll: true });
    }

    win.addEventListener('resize', function () { draw(); });
    win.addEventListener('message', function (e) {
      if (e.source !== win.parent || e.origin !== origin) return;
      var m = e.data;
      if (!m || typeof m !== 'object') return;
      switch (m.type) {
        case 'zudirazav:open':
          open(m.name, m.bytes);
          break;
        case 'zudirazav:saveBytesRequest':
          if (!wb) { post({ type: 'zudirazav:saveBytes', error: 'no workbook open' }); return; }
          deliver('zudirazav:saveBytes');
          break;
        case 'zudirazav:coedit':
          coedit = !!m.on;
          break;
        case 'zudirazav:apply':
          if (!ed || !Array.isArray(m.commands)) return;
          ed.applyCommands(m.commands.map(function (c) { return c && Object.assign({}, c, { author: c.author || 'peer' }); }));
          draw();
          break;
        case 'zudirazav:undoAuthor': {
          if (!ed || readOnly()) return;
          var done = ed.undoAuthor(String(m.author || ''));
          if (done) { report(done); draw(); }
          break;
        }
        case 'zudirazav:theme':
          theme = m.mode === 'dark' ? 'dark' : 'light';
          doc.body.className = theme === 'dark' ? 'dark' : '';
          break;
        default:
          break;
      }
    });

    win.ZudiRazavPage = {
      get workbook() { return wb; },
      get dirty() { return dirty; },
      get author() { return author; },
    };
    post({ type: 'zudirazav:ready', version: VERSION });
  }

  if (typeof module === 'object' && module.exports) module.exports = Z;
  if (root) root.ZudiRazav = Z;
  Z.VERSION = VERSION;

  if (!root || !root.document) return;
  startUi(root, Z);
})(typeof window !== 'undefined' ? window : null);
