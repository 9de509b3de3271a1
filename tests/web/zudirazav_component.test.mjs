// The spreadsheet component's workbook logic (web/static/vendor/zudirazav/
// zudirazav.js) under node: the number rule, CSV in and out, XLSX reading
// and writing, ZIP archives that Python's zipfile accepts, and the undo of
// one author's changes.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { createRequire } from 'node:module';
import { crc32 as zlibCrc32, deflateRawSync, inflateRawSync } from 'node:zlib';
import { describe, test } from 'node:test';

const require = createRequire(import.meta.url);
const Z = require('../../web/static/vendor/zudirazav/zudirazav.js');

const enc = new TextEncoder();

// A ZIP archive whose entries are stored or deflated, as office suites
// write them; crc32 comes from the component (checked against zipfile).
function zipOf(files, { deflate = false } = {}) {
  const parts = [];
  const central = [];
  let offset = 0;
  for (const [name, text] of Object.entries(files)) {
    const raw = enc.encode(text);
    const data = deflate ? new Uint8Array(deflateRawSync(raw)) : raw;
    const nm = enc.encode(name);
    const crc = Z.crc32(raw);
    const h = Buffer.alloc(30);
    h.writeUInt32LE(0x04034b50, 0); h.writeUInt16LE(20, 4); h.writeUInt16LE(deflate ? 8 : 0, 8);
    h.writeUInt32LE(crc, 14); h.writeUInt32LE(data.length, 18); h.writeUInt32LE(raw.length, 22); h.writeUInt16LE(nm.length, 26);
    parts.push(h, nm, data);
    const c = Buffer.alloc(46);
    c.writeUInt32LE(0x02014b50, 0); c.writeUInt16LE(20, 4); c.writeUInt16LE(20, 6); c.writeUInt16LE(deflate ? 8 : 0, 10);
    c.writeUInt32LE(crc, 16); c.writeUInt32LE(data.length, 20); c.writeUInt32LE(raw.length, 24); c.writeUInt16LE(nm.length, 28);
    c.writeUInt32LE(offset, 42);
    central.push(c, nm);
    offset += 30 + nm.length + data.length;
  }
  const cd = Buffer.concat(central);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0); end.writeUInt16LE(central.length / 2, 8); end.writeUInt16LE(central.length / 2, 10);
  end.writeUInt32LE(cd.length, 12); end.writeUInt32LE(offset, 16);
  return new Uint8Array(Buffer.concat([...parts, cd, end]));
}

const NS = 'xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"';
const REL = 'http://schemas.openxmlformats.org/officeDocument/2006/relationships';

// A workbook package: sheets is a list of [name, sheetData inner XML]. The
// relationships list the sheets in reverse so that order must come from
// the workbook's sheet list.
function workbook(sheets, { sst = null, styles = null, date1904 = false, deflate = false } = {}) {
  const files = {
    '[Content_Types].xml': '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"/>',
    '_rels/.rels': `<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="${REL}/officeDocument" Target="xl\u002fworkbook.xml"/></Relationships>`,
    'xl\u002fworkbook.xml': `<workbook ${NS}>${date1904 ? '<workbookPr date1904="1"/>' : ''}<sheets>` +
      sheets.map(([n], i) => `<sheet name="${n}" sheetId="${i + 1}" r:id="rIdS${i}"/>`).join('') + '</sheets><\u002fworkbook>',
  };
  let rels = sheets.map((_, i) => `<Relationship Id="rIdS${i}" Type="${REL}\u002fworksheet" Target="worksheets/s${i}.xml"/>`).reverse().join('');
  if (sst) { rels += `<Relationship Id="rIdT" Type="${REL}/sharedStrings" Target="sharedStrings.xml"/>`; files['xl/sharedStrings.xml'] = `<sst ${NS}>${sst}</sst>`; }
  if (styles) { rels += `<Relationship Id="rIdY" Type="${REL}/styles" Target="/xl/styles.xml"/>`; files['xl/styles.xml'] = styles; }
  files['xl/_rels\u002fworkbook.xml.rels'] = `<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">${rels}</Relationships>`;
  sheets.forEach(([, data], i) => { files[`xl\u002fworksheets/s${i}.xml`] = `<worksheet ${NS}><sheetData>${data}</sheetData><\u002fworksheet>`; });
  return zipOf(files, { deflate });
}

const grid = (wb, si = 0) => {
  const s = wb.sheets[si];
  const out = {};
  Z.eachCell(s, (r, c, cell) => { out[Z.addr(r, c)] = Z.displayText(cell, wb); });
  return out;
};

describe('values', () => {
  test('the number rule', () => {
    const cases = [
      ['0', true], ['-0.5', true], ['1e3', true], ['12.75', true], ['-3E-2', true], ['1.5e+20', true],
      ['007', false], [' 1', false], ['1 ', false], ['Infinity', false], ['+1', false], ['.5', false],
      ['1.', false], ['0x10', false], ['1,5', false], ['', false], ['1e999', false], ['NaN', false], ['--1', false],
    ];
    for (const [text, isNum] of cases) assert.equal(Z.isCanonicalNumber(text), isNum, JSON.stringify(text));
    assert.deepEqual(Z.cellFromInput('007'), { t: 's', v: '007' });
    assert.deepEqual(Z.cellFromInput('-0.5'), { t: 'n', v: -0.5 });
    assert.equal(Z.cellFromInput(''), null);
  });

  test('General display matches the preview', () => {
    const cases = [[2, '2'], [0.1 + 0.2, '0.3'], [1234.5678, '1234.5678'], [1 / 3, '0.3333333333'], [-2.5, '-2.5'],
      [1.5e20, '1.5E+20'], [1e-10, '1E-10'], [123456789012, '123456789012'], [99999999999.5, '1E+11'], [0.000123, '0.000123']];
    for (const [v, text] of cases) assert.equal(Z.formatGeneral(v), text, String(v));
  });

  test('built-in date formats show ISO dates in both systems', () => {
    const cases = [
      [45000, false, 'date', '2023-03-15'], [1, false, 'date', '1900-01-01'], [60, false, 'date', '1900-02-29'],
      [61, false, 'date', '1900-03-01'], [0, true, 'date', '1904-01-01'], [43538, true, 'date', '2023-03-15'],
      [45000.75, false, 'datetime', '2023-03-15 18:00'], [0.5, false, 'time', '12:00:00'],
    ];
    for (const [serial, d1904, kind, text] of cases) assert.equal(Z.serialToISO(serial, d1904, kind), text, `${serial} ${kind}`);
  });
});

describe('CSV', () => {
  test('reads like the preview', () => {
    const cases = [
      ['a,b\n1,2\n', [['a', 'b'], ['1', '2']]],
      ['"x,y","say ""hi"""\r\n3', [['x,y', 'say "hi"'], ['3']]],
      ['a\n\n\nb', [['a'], ['b']]],
      ['"two\r\nlines",z', [['two\nlines', 'z']]],
      ['a"b,c', [['a"b', 'c']]],
      ['a,', [['a', '']]],
      ['lone\rcr', [['lone\rcr']]],
      ['"open', [['open']]],
    ];
    for (const [text, want] of cases) assert.deepEqual(Z.parseCsv(text), want, JSON.stringify(text));
  });

  test('writes and reads back', () => {
    const rows = [['plain', 'with,comma', 'q"uote'], [' lead', '\\.', 'multi\nline'], ['', 'x', '']];
    assert.equal(Z.writeCsv([rows[0]]), 'plain,"with,comma","q""uote"\n');
    assert.deepEqual(Z.parseCsv(Z.writeCsv(rows)), rows);
  });

  test('a CSV workbook types its cells', () => {
    const wb = Z.workbookFromCsv('name,qty\nwidget,007\nbolt,2\n', 'S');
    const s = wb.sheets[0];
    assert.deepEqual(Z.getCell(s, 1, 1), { t: 's', v: '007' });
    assert.deepEqual(Z.getCell(s, 2, 1), { t: 'n', v: 2 });
    assert.equal(Z.sheetToCsv(s, wb), 'name,qty\nwidget,007\nbolt,2\n');
  });
});

describe('XLSX', () => {
  const styles = `<styleSheet ${NS}><cellXfs count="3"><xf numFmtId="0"/><xf numFmtId="14"/><xf numFmtId="22"/></cellXfs></styleSheet>`;

  for (const deflate of [false, true]) {
    test(`reads ${deflate ? 'deflated' : 'stored'} entries: strings, runs, booleans, errors, formulas, dates`, async () => {
      const sst = '<si><t>plain</t></si><si><r><rPr><b/></rPr><t>rich </t></r><r><t xml:space="preserve">runs</t></r></si><si><t>a &amp; b</t></si>';
      const data =
        '<row r="1"><c r="A1" t="s"><v>0</v></c><c r="B1" t="s"><v>1</v></c><c r="C1" t="s"><v>2</v></c></row>' +
        '<row r="2"><c r="A2" t="inlineStr"><is><t>inline</t></is></c><c r="B2" t="b"><v>1</v></c><c r="C2" t="e"><v>#DIV/0!</v></c></row>' +
        '<row r="3"><c r="A3"><f>1+1</f><v>2</v></c><c r="B3" t="str"><f>"x"&amp;"y"</f><v>xy</v></c><c r="C3" s="1"><v>45000</v></c><c r="D3" s="2"><v>45000.5</v></c></row>' +
        // Rows and cells without `r` follow the previous one.
        '<row><c><v>7</v></c><c t="inlineStr"><is><r><t>in</t></r><r><t>line runs</t></r></is></c></row>' +
        '<row r="9"><c r="C9"><v>0.25</v></c><c><v>-1</v></c></row>';
      const wb = await Z.readXlsx(workbook([['First', data], ['Second', '<row r="2"><c r="B2"><v>3</v></c></row>']], { sst, styles, deflate }));
      assert.deepEqual(wb.sheets.map((s) => s.name), ['First', 'Second']);
      assert.deepEqual(grid(wb), {
        A1: 'plain', B1: 'rich runs', C1: 'a & b',
        A2: 'inline', B2: 'TRUE', C2: '#DIV/0!',
        A3: '2', B3: 'xy', C3: '2023-03-15', D3: '2023-03-15 12:00',
        A4: '7', B4: 'inline runs',
        C9: '0.25', D9: '-1',
      });
      assert.deepEqual(grid(wb, 1), { B2: '3' });
      assert.equal(Z.getCell(wb.sheets[0], 2, 0).f, '1+1');
    });
  }

  test('the 1904 date system', async () => {
    const wb = await Z.readXlsx(workbook([['S', '<row r="1"><c r="A1" s="1"><v>43538</v></c></row>']], { styles, date1904: true }));
    assert.deepEqual(grid(wb), { A1: '2023-03-15' });
  });

  test('what is not a workbook fails with a reason', async () => {
    const cases = [
      ['empty', new Uint8Array(0), /not a ZIP/],
      ['corrupt PK', enc.encode('PK\u0003\u0004 nothing else here at all, really'), /ZIP/],
      ['legacy binary', new Uint8Array([0xd0, 0xcf, 0x11, 0xe0, 0xa1, 0xb1, 0x1a, 0xe1, 0, 0]), /legacy binary/],
      ['ZIP without workbook', zipOf({ 'a.txt': 'hello' }), /not a workbook/],
    ];
    for (const [label, bytes, re] of cases) await assert.rejects(Z.readXlsx(bytes), re, label);
    const encrypted = zipOf({ 'xl\u002fworkbook.xml': '<workbook/>' });
    encrypted[6] |= 1;
    const cdAt = encrypted.length - 22 - 46 - 'xl\u002fworkbook.xml'.length;
    encrypted[cdAt + 8] |= 1;
    await assert.rejects(Z.readXlsx(encrypted), /encrypted/);
  });

  test('saves sheets, formulas, styles and edits, and reads them back', async () => {
    const src = workbook([
      ['Data', '<row r="1"><c r="A1"><f>SUM(B1:C1)</f><v>5</v></c><c r="B1"><v>2</v></c><c r="C1" t="s"><v>0</v></c></row><row r="2"><c r="A2" s="1"><v>45000</v></c></row>'],
      ['Other <&>', '<row r="1"><c r="A1" t="b"><v>0</v></c><c r="B1" t="e"><v>#N/A</v></c></row>'],
    ], { sst: '<si><t>3</t></si>', styles });
    const wb = await Z.readXlsx(src);
    const ed = new Z.Editor(wb, 'me@example.org');
    ed.commit([{ sheet: 0, row: 1, col: 0, cell: { t: 'n', v: 45001 } }, { sheet: 0, row: 4, col: 3, cell: Z.cellFromInput('=A1') }]);
    const out = Z.writeXlsx(wb);
    const back = await Z.readXlsx(out);
    assert.deepEqual(back.sheets.map((s) => s.name), ['Data', 'Other <&>']);
    assert.deepEqual(grid(back), { A1: '5', B1: '2', C1: '3', A2: '2023-03-16', D5: '=A1' });
    assert.deepEqual(grid(back, 1), { A1: 'FALSE', B1: '#N/A' });
    assert.equal(Z.getCell(back.sheets[0], 0, 0).f, 'SUM(B1:C1)');
    assert.equal(Z.getCell(back.sheets[0], 1, 0).s, 1, 'the edited cell keeps its style');
    assert.equal(back.stylesXml, styles);
    // Without a styles part a minimal one is written and no index points past it.
    const plain = Z.workbookFromCsv('a,1\n', 'S');
    const plainBack = await Z.readXlsx(Z.writeXlsx(plain));
    assert.equal(plainBack.xfNumFmt.length, 1);
    assert.deepEqual(grid(plainBack), { A1: 'a', B1: '1' });
  });

  test("our archives pass Python's zipfile check", () => {
    const wb = Z.workbookFromCsv('x,y\n1,"two words"\nÄ,\u00e9\n', 'S');
    const bytes = Z.writeXlsx(wb);
    const py = 'import sys, zipfile, io\n' +
      'z = zipfile.ZipFile(io.BytesIO(sys.stdin.buffer.read()))\n' +
      'assert z.testzip() is None\n' +
      'assert all(i.compress_type == zipfile.ZIP_STORED for i in z.infolist())\n' +
      'print(",".join(sorted(z.namelist())))\n' +
      'assert "Ä" in z.read("xl\u002fworksheets/sheet1.xml").decode("utf-8")\n';
    const r = spawnSync('python3', ['-c', py], { input: Buffer.from(bytes) });
    assert.equal(r.status, 0, r.stderr.toString());
    assert.equal(r.stdout.toString().trim(),
      '[Content_Types].xml,_rels/.rels,xl/_rels\u002fworkbook.xml.rels,xl/styles.xml,xl\u002fworkbook.xml,xl\u002fworksheets/sheet1.xml');
  });
});

describe('XLSX writing', () => {
  // The stored entries of an archive as name -> bytes, read by hand.
  function entries(u8) {
    const b = Buffer.from(u8);
    const out = {};
    const cd = b.readUInt32LE(b.length - 22 + 16);
    const n = b.readUInt16LE(b.length - 22 + 10);
    for (let i = 0, at = cd; i < n; i++) {
      const method = b.readUInt16LE(at + 10);
      const csize = b.readUInt32LE(at + 20);
      const nlen = b.readUInt16LE(at + 28);
      const name = b.toString('utf8', at + 46, at + 46 + nlen);
      const local = b.readUInt32LE(at + 42);
      const start = local + 30 + b.readUInt16LE(local + 26) + b.readUInt16LE(local + 28);
      const data = b.subarray(start, start + csize);
      out[name] = { method, data: method === 8 ? inflateRawSync(data) : data };
      at += 46 + nlen + b.readUInt16LE(at + 30) + b.readUInt16LE(at + 32);
    }
    return out;
  }
  const sheetPart = (u8, i = 1) => entries(u8)[`xl\u002fworksheets/sheet${i}.xml`].data.toString('utf8');

  test('CRC-32 agrees with zlib at every length around its eight-byte steps', () => {
    assert.equal(Z.crc32(enc.encode('123456789')), 0xcbf43926);
    const bytes = new Uint8Array(70000).map((_, i) => (i * 7919 + (i >> 3)) & 0xff);
    for (const len of [0, 1, 7, 8, 9, 15, 16, 17, 63, 64, 65, 69990]) {
      assert.equal(Z.crc32(bytes.subarray(0, len)), zlibCrc32(bytes.subarray(0, len)), `length ${len}`);
      assert.equal(Z.crc32(bytes.subarray(3, 3 + len)), zlibCrc32(bytes.subarray(3, 3 + len)), `offset 3, length ${len}`);
    }
  });

  test('the worksheet part, cell by cell', () => {
    const wb = Z.workbookFromCsv('', 'S');
    wb.stylesXml = '<styleSheet/>';
    wb.xfNumFmt = [0, 14];
    const cells = [
      [0, 0, { t: 'n', v: -0.5 }], [0, 1, { t: 'n', v: 1e21 }], [0, 2, { t: 'b', v: true }], [0, 3, { t: 'e', v: '#N/A' }],
      [1, 0, { t: 's', v: 'a & <b> "q"' }], [1, 1, { t: 's', v: 'Café ☕ \ud83d\ude00' }], [1, 2, { t: 's', v: 'lone \ud800 x\u0001y' }],
      [2, 0, { t: 'n', v: 4, f: 'A1*2', s: 1 }], [2, 1, { t: 's', v: 'xy', f: '"x"&"y"' }], [2, 2, { t: 'n', v: 1, f: '', ft: 'shared', fsi: '0' }],
      [2, 3, { t: 'z', s: 1 }], [2, 4, { t: 'n', v: 3, s: 7 }],
      [4, 27, { t: 's', v: '' }],
    ];
    for (const [r, c, cell] of cells) Z.setCell(wb.sheets[0], r, c, cell);
    const want = '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<worksheet ' + NS + '><dimension ref="A1:AB5"/><sheetData>' +
      '<row r="1"><c r="A1"><v>-0.5</v></c><c r="B1"><v>1e+21</v></c><c r="C1" t="b"><v>1</v></c><c r="D1" t="e"><v>#N/A</v></c></row>' +
      '<row r="2"><c r="A2" t="inlineStr"><is><t xml:space="preserve">a &amp; &lt;b&gt; &quot;q&quot;</t></is></c>' +
      '<c r="B2" t="inlineStr"><is><t xml:space="preserve">Café ☕ \ud83d\ude00</t></is></c>' +
      '<c r="C2" t="inlineStr"><is><t xml:space="preserve">lone \ufffd xy</t></is></c></row>' +
      '<row r="3"><c r="A3" s="1"><f>A1*2</f><v>4</v></c><c r="B3" t="str"><f>&quot;x&quot;&amp;&quot;y&quot;</f><v>xy</v></c>' +
      '<c r="C3"><f t="shared" si="0"></f><v>1</v></c><c r="D3" s="1"/><c r="E3"><v>3</v></c></row>' +
      '<row r="5"><c r="AB5" t="inlineStr"><is><t xml:space="preserve"></t></is></c></row>' +
      '</sheetData><\u002fworksheet>';
    assert.equal(sheetPart(Z.writeXlsx(wb)), want);
  });

  test('a worksheet larger than one encoding piece comes out whole', () => {
    // Rows of non-ASCII text cross the pieces the writer encodes at a time.
    const wb = Z.workbookFromCsv('', 'S');
    let want = '';
    for (let r = 0; r < 3000; r++) {
      const v = `ü${r}${'x'.repeat(r % 50)}`;
      Z.setCell(wb.sheets[0], r, 0, { t: 's', v });
      want += `<row r="${r + 1}"><c r="A${r + 1}" t="inlineStr"><is><t xml:space="preserve">${v}</t></is></c></row>`;
    }
    const part = sheetPart(Z.writeXlsx(wb));
    assert.ok(part.length > 3 * 65536);
    assert.equal(part.slice(part.indexOf('<sheetData>') + 11, part.indexOf('</sheetData>')), want);
  });

  test('a packed save holds the same parts, large ones deflated, and Python reads it', async () => {
    const wb = Z.workbookFromCsv('x,y\n', 'Main');
    wb.stylesXml = `<styleSheet ${NS}><cellXfs count="2"><xf numFmtId="0"/><xf numFmtId="14"/></cellXfs></styleSheet>`;
    wb.xfNumFmt = [0, 14];
    for (let r = 1; r < 400; r++) Z.setCell(wb.sheets[0], r, 0, { t: 'n', v: 45000 + r, s: 1 });
    const second = Z.newSheet('Second');
    Z.setCell(second, 0, 0, { t: 's', v: 'small' });
    wb.sheets.push(second);
    const stored = Z.writeXlsx(wb);
    const packed = await Z.writeXlsxPacked(wb);
    assert.ok(packed.length < stored.length / 3, `${packed.length} of ${stored.length}`);
    const a = entries(stored);
    const b = entries(packed);
    assert.deepEqual(Object.keys(b), Object.keys(a));
    for (const name of Object.keys(a)) {
      assert.ok(a[name].data.equals(b[name].data), name);
      assert.equal(b[name].method, a[name].data.length >= 4096 ? 8 : 0, name);
    }
    const back = await Z.readXlsx(packed);
    assert.deepEqual(grid(back), grid(await Z.readXlsx(stored)));
    assert.equal(grid(back).A400, '2024-04-17');
    const py = 'import sys, zipfile, io\n' +
      'z = zipfile.ZipFile(io.BytesIO(sys.stdin.buffer.read()))\n' +
      'assert z.testzip() is None\n' +
      'print(",".join("%s:%d" % (i.filename, i.compress_type) for i in z.infolist() if i.compress_type))\n';
    const r = spawnSync('python3', ['-c', py], { input: Buffer.from(packed) });
    assert.equal(r.status, 0, r.stderr.toString());
    assert.equal(r.stdout.toString().trim(), 'xl\u002fworksheets/sheet1.xml:8');
  });
});

describe('editing', () => {
  const fresh = () => {
    const wb = Z.workbookFromCsv('', 'S');
    return { wb, ed: new Z.Editor(wb, 'me@x') };
  };
  const at = (wb, a) => { const p = Z.parseAddr(a); return Z.displayText(Z.getCell(wb.sheets[0], p.r, p.c), wb); };
  const set = (a, value, author) => { const p = Z.parseAddr(a); return { id: 'cell.set', author, params: { sheet: 0, row: p.r, col: p.c, value } }; };

  test('own undo and redo', () => {
    const { wb, ed } = fresh();
    ed.commit([{ sheet: 0, row: 0, col: 0, cell: Z.cellFromInput('1') }]);
    ed.commit([{ sheet: 0, row: 0, col: 0, cell: Z.cellFromInput('2') }]);
    ed.undo();
    assert.equal(at(wb, 'A1'), '1');
    ed.undo();
    assert.equal(at(wb, 'A1'), '');
    assert.equal(ed.undo(), null);
    ed.redo();
    ed.redo();
    assert.equal(at(wb, 'A1'), '2');
    // Applied commands of others are not in the own undo history.
    ed.applyCommands([set('A1', 'theirs', 'bob@x')]);
    ed.undo();
    assert.equal(at(wb, 'A1'), 'theirs');
  });

  test('applied commands: in order, unknown ids ignored, values typed', () => {
    const { wb, ed } = fresh();
    ed.applyCommands([set('B2', 2, 'bob@x'), { id: 'sheet.zoom', params: {} }, set('B2', 3, 'bob@x'), set('C3', 'text', 'bob@x'), set('C3', null, 'bob@x'), set('D4', '7', 'bob@x')]);
    assert.equal(at(wb, 'B2'), '3');
    assert.equal(at(wb, 'C3'), '');
    assert.deepEqual(Z.getCell(wb.sheets[0], 3, 3), { t: 's', v: '7' });
  });

  test('undoAuthor sequences', () => {
    const cases = [
      { name: 'latest change of that author', steps: [['bob', 'A1', 1], ['bob', 'A1', 2]], undo: ['bob'], want: { A1: '1' } },
      { name: 'twice goes back further', steps: [['bob', 'A1', 1], ['bob', 'A1', 2]], undo: ['bob', 'bob'], want: { A1: '' } },
      { name: 'other authors untouched', steps: [['bob', 'A1', 1], ['ann', 'B1', 5]], undo: ['bob'], want: { A1: '', B1: '5' } },
      { name: 'overwritten change passed over', steps: [['bob', 'A1', 1], ['bob', 'B1', 2], ['ann', 'B1', 9]], undo: ['bob'], want: { A1: '', B1: '9' } },
      { name: 'nothing left to undo', steps: [['bob', 'A1', 1], ['ann', 'A1', 2]], undo: ['bob'], want: { A1: '2' } },
      { name: 'own changes by own e-mail', steps: [['me@x', 'A1', 4], ['bob', 'B1', 1]], undo: ['me@x'], want: { A1: '', B1: '1' } },
    ];
    for (const c of cases) {
      const { wb, ed } = fresh();
      for (const [who, a, v] of c.steps) {
        if (who === 'me@x') { const p = Z.parseAddr(a); ed.commit([{ sheet: 0, row: p.r, col: p.c, cell: Z.cellFromCommand(v) }]); }
        else ed.applyCommands([set(a, v, who)]);
      }
      for (const who of c.undo) ed.undoAuthor(who);
      for (const [a, text] of Object.entries(c.want)) assert.equal(at(wb, a), text, `${c.name}: ${a}`);
    }
  });

  test('tab-separated paste blocks', () => {
    assert.deepEqual(Z.parseTsv('a\tb\r\n1\t2\n'), [['a', 'b'], ['1', '2']]);
    assert.deepEqual(Z.parseTsv('x'), [['x']]);
  });
});
