#include "webview/runtime.h"

namespace mq::webview::runtime {

namespace {

constexpr const char* kScript = R"JS((function () {
  'use strict';
  if (window.__zq) return;
  const handler = window.webkit && window.webkit.messageHandlers &&
      window.webkit.messageHandlers.zq;
  const post = (m) => { if (handler) handler.postMessage(JSON.stringify(m)); };
  const pending = new Map();
  const listeners = new Map();
  let next = 1;
  const activeClass = 'file-drop-target-active';
  const clearActive = (keep) => {
    document.querySelectorAll('.' + activeClass).forEach((e) => {
      if (e !== keep) e.classList.remove(activeClass);
    });
  };
  const zq = {
    call(service, method, args) {
      return new Promise((resolve, reject) => {
        const id = next++;
        pending.set(id, { resolve, reject });
        post({ kind: 'call', id, service: String(service), method: String(method),
               args: args === undefined ? [] : args });
      });
    },
    on(name, cb) {
      let list = listeners.get(name);
      if (!list) listeners.set(name, list = []);
      list.push(cb);
      return () => { const i = list.indexOf(cb); if (i >= 0) list.splice(i, 1); };
    },
    openURL(url) { post({ kind: 'open', url: String(url) }); },
    _settle(id, ok, value) {
      const p = pending.get(id);
      if (!p) return;
      pending.delete(id);
      if (ok) p.resolve(value); else p.reject(new Error(value));
    },
    _emit(ev) {
      (listeners.get(ev.name) || []).slice().forEach((cb) => {
        try { cb(ev); } catch (e) { console.error(e); }
      });
    },
    _dropHover(x, y) {
      const el = document.elementFromPoint(x, y);
      const t = el ? el.closest('[data-file-drop-target]') : null;
      clearActive(t);
      if (t) t.classList.add(activeClass);
      return t ? (t.id || t.getAttribute('data-file-drop-target') || '') : '';
    },
    _dropLeave() { clearActive(null); },
  };
  Object.defineProperty(window, '__zq', { value: Object.freeze(zq), enumerable: false });

  // Request bodies that hold a Blob (a File, or FormData with one) are sent
  // as the bytes they stand for: the program's scheme cannot read Blob
  // bodies. Beacons, which the engine refuses on this scheme, go out as
  // keep-alive POSTs.
  const holdsBlob = (b) => b instanceof Blob ||
      (b instanceof FormData && Array.from(b.values()).some((v) => v instanceof Blob));
  const crlf = (t) => String(t).replace(/\r\n|\r|\n/g, '\r\n');
  const fieldName = (t) => crlf(t).replace(/\r/g, '%0D').replace(/\n/g, '%0A').replace(/"/g, '%22');
  // The bytes of a body and its type, as the engine would have sent them.
  const asBytes = async (body) => {
    if (body instanceof Blob) return { buf: await body.arrayBuffer(), type: body.type || null };
    const boundary = '----zqFormBoundary' + Array.from(crypto.getRandomValues(new Uint8Array(12)),
        (b) => b.toString(16).padStart(2, '0')).join('');
    const enc = new TextEncoder();
    const parts = [];
    for (const [name, value] of body.entries()) {
      let head = '--' + boundary + '\r\nContent-Disposition: form-data; name="' + fieldName(name) + '"';
      if (value instanceof Blob) {
        const file = value.name !== undefined ? value.name : 'blob';
        head += '; filename="' + fieldName(file) + '"\r\nContent-Type: ' +
            (value.type || 'application/octet-stream') + '\r\n\r\n';
        parts.push(enc.encode(head), new Uint8Array(await value.arrayBuffer()), enc.encode('\r\n'));
      } else {
        parts.push(enc.encode(head + '\r\n\r\n' + crlf(value) + '\r\n'));
      }
    }
    parts.push(enc.encode('--' + boundary + '--\r\n'));
    const size = parts.reduce((n, p) => n + p.length, 0);
    const buf = new Uint8Array(size);
    let at = 0;
    for (const p of parts) { buf.set(p, at); at += p.length; }
    return { buf: buf.buffer, type: 'multipart/form-data; boundary=' + boundary };
  };
  const plainFetch = window.fetch;
  window.fetch = function (input, init) {
    if (init && init.body && holdsBlob(init.body)) {
      return asBytes(init.body).then(({ buf, type }) => {
        const headers = new Headers(init.headers || (input instanceof Request ? input.headers : undefined));
        if (type && !headers.has('Content-Type')) headers.set('Content-Type', type);
        return plainFetch.call(window, input, Object.assign({}, init, { body: buf, headers }));
      });
    }
    if (input instanceof Request && !(init && 'body' in init) && input.method !== 'GET' && input.method !== 'HEAD') {
      return input.clone().arrayBuffer().then((buf) => plainFetch.call(window, input.url, {
        method: input.method, headers: input.headers, body: buf, credentials: input.credentials,
        cache: input.cache, redirect: input.redirect, signal: (init && init.signal) || input.signal,
      }));
    }
    return plainFetch.apply(this, arguments);
  };
  const xhr = XMLHttpRequest.prototype;
  const plainSend = xhr.send;
  const plainSetHeader = xhr.setRequestHeader;
  xhr.setRequestHeader = function (name, value) {
    if (String(name).toLowerCase() === 'content-type') this.__zqTyped = true;
    return plainSetHeader.call(this, name, value);
  };
  xhr.send = function (body) {
    if (body && holdsBlob(body)) {
      asBytes(body).then(({ buf, type }) => {
        if (type && !this.__zqTyped) plainSetHeader.call(this, 'Content-Type', type);
        plainSend.call(this, buf);
      });
      return;
    }
    return plainSend.apply(this, arguments);
  };
  navigator.sendBeacon = function (url, data) {
    const init = { method: 'POST', keepalive: true, credentials: 'include' };
    if (data !== undefined && data !== null) init.body = data;
    window.fetch(String(new URL(url, location.href)), init).catch(() => {});
    return true;
  };
  // A form that posts files would navigate with a Blob body: it is sent
  // through fetch and its answer shown instead.
  const postFiles = (form) => {
    const method = (form.getAttribute('method') || 'get').toLowerCase();
    if (method !== 'post' || form.enctype !== 'multipart/form-data') return false;
    const data = new FormData(form);
    if (!holdsBlob(data)) return false;
    window.fetch(form.action, { method: 'POST', body: data, credentials: 'include' }).then((r) => r.text())
      .then((html) => { document.open(); document.write(html); document.close(); });
    return true;
  };
  document.addEventListener('submit', (e) => {
    if (!e.defaultPrevented && postFiles(e.target)) e.preventDefault();
  });
  const plainSubmit = HTMLFormElement.prototype.submit;
  HTMLFormElement.prototype.submit = function () {
    if (!postFiles(this)) plainSubmit.call(this);
  };
  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', () => post({ kind: 'ready' }), { once: true });
  } else {
    post({ kind: 'ready' });
  }
})();
)JS";

}  // namespace

const std::string& Script() {
  static const std::string script(kScript);
  return script;
}

std::string SettleCall(int64_t id, bool ok, const json::Value& value) {
  return "window.__zq&&window.__zq._settle(" + std::to_string(id) + "," + (ok ? "true" : "false") + "," +
         json::dump(value) + ");";
}

std::string EmitEvent(std::string_view name, const json::Value& args) {
  json::Value ev = json::Value::object();
  ev["name"] = std::string(name);
  ev["data"] = args.is_array() ? args : json::Value::array({args});
  return "window.__zq&&window.__zq._emit(" + json::dump(ev) + ");";
}

}  // namespace mq::webview::runtime
