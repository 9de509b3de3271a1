// Keeps the text of message HTML readable against the page theme. Mail is
// written for a white page: in the dark theme its dark text colours vanish,
// in the light theme white text without a background does. Each element of
// an `email-body` block is measured (computed text colour against the
// background that really lies behind it) and only colours with too little
// contrast are rewritten, keeping their hue, as important inline styles. The
// inline values from before are kept in `data-zq-contrast-orig`, so every
// change can be undone; a processed block carries `data-zq-contrast-applied`.
(function () {
  'use strict';
  if (window.__zqEmailContrastInstalled) return;
  window.__zqEmailContrastInstalled = true;

  var DARK_BACKDROP = { r: 17, g: 24, b: 39, a: 1 };
  var LIGHT_BACKDROP = { r: 255, g: 255, b: 255, a: 1 };
  var SKIP_TAGS = { SCRIPT: 1, STYLE: 1, META: 1, LINK: 1, TITLE: 1, script: 1, style: 1, meta: 1, link: 1, title: 1 };
  var TEXT_FILL = '-webkit-text-fill-color';

  function isDark() {
    return document.documentElement.classList.contains('dark');
  }

  // rgb()/rgba() with commas, spaces or a slash between the numbers; anything
  // else is no colour. Computed colours repeat a lot: parsed ones are kept
  // (the results are shared and never changed).
  var parsedColors = new Map();
  function parseColor(s) {
    if (typeof s !== 'string') return null;
    var known = parsedColors.get(s);
    if (known !== undefined) return known;
    var c = parseColorText(s);
    if (parsedColors.size > 4096) parsedColors.clear();
    parsedColors.set(s, c);
    return c;
  }

  function parseColorText(s) {
    var m = /^\s*rgba?\(([^)]*)\)\s*$/i.exec(s);
    if (!m) return null;
    var parts = m[1].split(/[\s,\/]+/).filter(function (p) { return p !== ''; });
    if (parts.length < 3) return null;
    var n = [];
    for (var i = 0; i < parts.length && i < 4; i++) {
      var v = parseFloat(parts[i]);
      if (isNaN(v)) return null;
      if (/%$/.test(parts[i])) v = i < 3 ? v * 2.55 : v / 100;
      n.push(v);
    }
    return { r: n[0], g: n[1], b: n[2], a: n.length > 3 ? n[3] : 1 };
  }

  function channel(c) {
    var s = c / 255;
    return s <= 0.03928 ? s / 12.92 : Math.pow((s + 0.055) / 1.055, 2.4);
  }

  // Whole channel values are looked up.
  var CHANNEL = [];
  for (var v = 0; v < 256; v++) CHANNEL.push(channel(v));
  function lin(c) {
    return c >= 0 && c <= 255 && c === (c | 0) ? CHANNEL[c] : channel(c);
  }

  function luminance(c) {
    return 0.2126 * lin(c.r) + 0.7152 * lin(c.g) + 0.0722 * lin(c.b);
  }

  function contrast(l1, l2) {
    var hi = Math.max(l1, l2);
    var lo = Math.min(l1, l2);
    return (hi + 0.05) / (lo + 0.05);
  }

  function composite(fg, bg) {
    var a = fg.a;
    return {
      r: fg.r * a + bg.r * (1 - a),
      g: fg.g * a + bg.g * (1 - a),
      b: fg.b * a + bg.b * (1 - a),
      a: 1,
    };
  }

  function rgbToHsl(c) {
    var r = c.r / 255, g = c.g / 255, b = c.b / 255;
    var max = Math.max(r, g, b), min = Math.min(r, g, b);
    var l = (max + min) / 2;
    var h = 0, s = 0;
    if (max !== min) {
      var d = max - min;
      s = l > 0.5 ? d / (2 - max - min) : d / (max + min);
      if (max === r) h = (g - b) / d + (g < b ? 6 : 0);
      else if (max === g) h = (b - r) / d + 2;
      else h = (r - g) / d + 4;
      h /= 6;
    }
    return { h: h, s: s, l: l };
  }

  function hueToRgb(p, q, t) {
    if (t < 0) t += 1;
    if (t > 1) t -= 1;
    if (t < 1 / 6) return p + (q - p) * 6 * t;
    if (t < 1 / 2) return q;
    if (t < 2 / 3) return p + (q - p) * (2 / 3 - t) * 6;
    return p;
  }

  function hslToRgb(h, s, l) {
    var r, g, b;
    if (s === 0) {
      r = g = b = l;
    } else {
      var q = l < 0.5 ? l * (1 + s) : l + s - l * s;
      var p = 2 * l - q;
      r = hueToRgb(p, q, h + 1 / 3);
      g = hueToRgb(p, q, h);
      b = hueToRgb(p, q, h - 1 / 3);
    }
    return { r: Math.round(r * 255), g: Math.round(g * 255), b: Math.round(b * 255), a: 1 };
  }

  function cssColor(c) {
    return 'rgb(' + Math.round(c.r) + ', ' + Math.round(c.g) + ', ' + Math.round(c.b) + ')';
  }

  // The colour nearest to `color` in lightness (same hue) whose contrast
  // against a background of luminance `bgLum` reaches `target`. Mail repeats
  // its few colours: answers are kept.
  var readableKept = new Map();
  function readable(color, bgLum, target) {
    var key = color.r + ',' + color.g + ',' + color.b + '|' + bgLum + '|' + target;
    var known = readableKept.get(key);
    if (known) return known;
    var found = readableSearch(color, bgLum, target);
    if (readableKept.size > 4096) readableKept.clear();
    readableKept.set(key, found);
    return found;
  }

  function readableSearch(color, bgLum, target) {
    var hsl = rgbToHsl(color);
    var ends = [
      { s: hsl.s, l: 0.95 }, { s: hsl.s, l: 0.05 },
      { s: 0, l: 0.95 }, { s: 0, l: 0.05 },
    ];
    var chosen = null;
    var best = null;
    var bestRatio = -1;
    for (var i = 0; i < ends.length; i++) {
      var ratio = contrast(luminance(hslToRgb(hsl.h, ends[i].s, ends[i].l)), bgLum);
      if (ratio >= target) { chosen = ends[i]; break; }
      if (ratio > bestRatio) { bestRatio = ratio; best = ends[i]; }
    }
    if (!chosen) return hslToRgb(hsl.h, best.s, best.l);
    var lo = hsl.l;
    var hi = chosen.l;
    for (var k = 0; k < 16; k++) {
      var mid = (lo + hi) / 2;
      if (contrast(luminance(hslToRgb(hsl.h, chosen.s, mid)), bgLum) >= target) hi = mid;
      else lo = mid;
    }
    return hslToRgb(hsl.h, chosen.s, hi);
  }

  // The background behind an element: { c: opaque colour, chrome: whether it
  // is the page's own backdrop rather than one the message sets }.
  function effectiveBackground(el, block, backdrop, memo, cs) {
    var known = memo.get(el);
    if (known) return known;
    var own = parseColor((cs || getComputedStyle(el)).backgroundColor);
    var parent = el.parentElement;
    var res;
    if (el === block || !parent) {
      if (own && own.a > 0) res = { c: composite(own, backdrop), chrome: own.a < 1 };
      else res = { c: backdrop, chrome: true };
    } else if (own && own.a >= 1) {
      res = { c: own, chrome: false };
    } else {
      var under = effectiveBackground(parent, block, backdrop, memo);
      res = own && own.a > 0 ? { c: composite(own, under.c), chrome: under.chrome } : under;
    }
    memo.set(el, res);
    return res;
  }

  function readOrig(el) {
    var raw = el.getAttribute('data-zq-contrast-orig');
    if (!raw) return {};
    try {
      var v = JSON.parse(raw);
      return v && typeof v === 'object' ? v : {};
    } catch (e) {
      return {};
    }
  }

  // Whether any readable style sheet sets the text-fill colour (or `color:
  // unset`, which leaves an earlier text-fill in force).
  function sheetsUseTextFill() {
    var sheets = document.styleSheets;
    for (var i = 0; i < sheets.length; i++) {
      var rules;
      try {
        rules = sheets[i].cssRules;
      } catch (e) {
        continue;
      }
      if (!rules) continue;
      for (var j = 0; j < rules.length; j++) {
        var rule = rules[j];
        if (rule.style) {
          if (rule.style.getPropertyValue(TEXT_FILL) || rule.style.getPropertyValue('color') === 'unset') return true;
        } else if (rule.cssRules) {
          for (var k = 0; k < rule.cssRules.length; k++) {
            var inner = rule.cssRules[k];
            if (inner.style && inner.style.getPropertyValue(TEXT_FILL)) return true;
          }
        }
      }
    }
    return false;
  }

  function differs(a, b) {
    return Math.abs(a.r - b.r) > 1 || Math.abs(a.g - b.g) > 1 || Math.abs(a.b - b.b) > 1 ||
      Math.abs(a.a - b.a) > 0.01;
  }

  // The decision for one element, from its computed style as it is now (its
  // ancestors' changes already applied). Returns the change to make, or null.
  // Every skip below leaves the element as it is, so their order does not
  // change the outcome; the background comes first because text on the
  // message's own opaque background is never changed: such an element, and
  // everything inside it, needs no further look.
  function decide(el, block, ctx) {
    var cs = getComputedStyle(el);
    var bg = effectiveBackground(el, block, ctx.backdrop, ctx.memo, cs);
    if (!bg.chrome) {
      ctx.ownBackground.add(el);
      return null;
    }
    var colorText = cs.color;
    var parentRep = ctx.replaced.get(el.parentElement);
    if (parentRep !== undefined && colorText === parentRep) {
      var ownBg = parseColor(cs.backgroundColor);
      if (!ownBg || ownBg.a === 0) return null;
    }
    var fg = parseColor(colorText);
    if (!fg || fg.a === 0) return null;
    var seen = fg.a < 1 ? composite(fg, bg.c) : fg;
    var bgLum = luminance(bg.c);
    if (contrast(luminance(seen), bgLum) >= ctx.threshold) return null;
    var fill = parseColor(cs.getPropertyValue(TEXT_FILL));
    return {
      el: el,
      rep: cssColor(readable(seen, bgLum, ctx.threshold + 0.15)),
      fill: !!fill && (differs(fill, fg) || ctx.textFillInSheets),
    };
  }

  function apply(change) {
    var el = change.el;
    var orig = readOrig(el);
    if (!('c' in orig)) {
      orig.c = el.style.getPropertyValue('color');
      orig.cp = el.style.getPropertyPriority('color');
    }
    if (change.fill && !('t' in orig)) {
      orig.t = el.style.getPropertyValue(TEXT_FILL);
      orig.tp = el.style.getPropertyPriority(TEXT_FILL);
    }
    el.setAttribute('data-zq-contrast-orig', JSON.stringify(orig));
    el.style.setProperty('color', change.rep, 'important');
    if (change.fill) el.style.setProperty(TEXT_FILL, change.rep, 'important');
  }

  // One pass over a block not yet processed; returns how many elements
  // changed. Elements are decided in document order, each from its computed
  // style after its ancestors' changes. Only ancestors pass colours on, so
  // the pass runs in rounds: an element whose parent changes (or waits) in a
  // round waits for the next one, and the round's changes are written
  // together, so the browser recomputes styles once a round instead of once
  // an element. The outcome is that of writing every change at once.
  function processBlock(block, dark, textFillInSheets) {
    if (block.getAttribute('data-zq-contrast-applied') === '1') return 0;
    block.setAttribute('data-zq-contrast-applied', '1');
    var ctx = {
      threshold: dark ? 4.5 : 2.0,
      backdrop: dark ? DARK_BACKDROP : LIGHT_BACKDROP,
      textFillInSheets: textFillInSheets,
      memo: new Map(),
      replaced: new Map(),
      // Elements on the message's own opaque background (inherited by all
      // their descendants).
      ownBackground: new Set(),
    };
    var changed = 0;
    var todo = block.querySelectorAll('*');
    while (todo.length) {
      var waiting = [];
      var held = new Set();
      var changes = [];
      for (var i = 0; i < todo.length; i++) {
        var el = todo[i];
        if (held.has(el.parentElement)) {
          held.add(el);
          waiting.push(el);
          continue;
        }
        if (ctx.ownBackground.has(el.parentElement)) {
          ctx.ownBackground.add(el);
          continue;
        }
        if (SKIP_TAGS[el.tagName] === 1) continue;
        var change = decide(el, block, ctx);
        if (!change) continue;
        changes.push(change);
        ctx.replaced.set(el, change.rep);
        held.add(el);
      }
      changes.forEach(apply);
      changed += changes.length;
      todo = waiting;
    }
    if (changed) {
      console.debug('[email-contrast] adjusted ' + changed + ' low-contrast element(s) for ' +
        (dark ? 'dark' : 'light') + ' mode');
    }
    return changed;
  }

  function putBack(el, prop, value, priority) {
    if (value) el.style.setProperty(prop, value, priority || '');
    else el.style.removeProperty(prop);
  }

  function restoreBlock(block) {
    if (block.getAttribute('data-zq-contrast-applied') !== '1') return;
    var saved = block.querySelectorAll('[data-zq-contrast-orig]');
    for (var i = 0; i < saved.length; i++) {
      var el = saved[i];
      var orig = readOrig(el);
      putBack(el, 'color', orig.c, orig.cp);
      if ('t' in orig) putBack(el, TEXT_FILL, orig.t, orig.tp);
      el.removeAttribute('data-zq-contrast-orig');
    }
    block.removeAttribute('data-zq-contrast-applied');
  }

  function runAll() {
    var blocks = document.querySelectorAll('.email-body');
    var todo = [];
    for (var i = 0; i < blocks.length; i++) {
      if (blocks[i].getAttribute('data-zq-contrast-applied') !== '1') todo.push(blocks[i]);
    }
    if (!todo.length) return;
    var dark = isDark();
    var textFill = sheetsUseTextFill();
    todo.forEach(function (b) { processBlock(b, dark, textFill); });
  }

  var scheduled = false;
  function schedule() {
    if (scheduled) return;
    scheduled = true;
    requestAnimationFrame(function () {
      scheduled = false;
      runAll();
    });
  }

  window.__zqEmailContrastUpdate = function () {
    var blocks = document.querySelectorAll('.email-body');
    for (var i = 0; i < blocks.length; i++) restoreBlock(blocks[i]);
    runAll();
  };

  function start() {
    runAll();
    if (typeof MutationObserver === 'function') {
      new MutationObserver(schedule).observe(document.body, { childList: true, subtree: true });
    }
  }
  if (document.body) start();
  else document.addEventListener('DOMContentLoaded', start);
})();
