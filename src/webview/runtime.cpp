/*
 * Holds the script that gives a page its window.__zq object, and builds the script texts that call
 * back into it. A page's call gets an id and a pending promise; SettleCall produces the text that
 * settles the promise with that id, and EmitEvent the text that runs the listeners registered
 * under a name.
 */
#include "webview/runtime.h"

namespace mq::webview::runtime {

namespace {

// A second run in the same page returns at once, which keeps pending calls and listeners. _settle
// removes the entry before settling it, so an unknown or repeated id is ignored. _emit walks a
// copy of the list, so a callback may unsubscribe during the event without making the next one be
// skipped.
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

// The leading window.__zq&& makes the text do nothing in a page without the runtime. When ok is
// false, value becomes the message of the Error that rejects the promise.
std::string SettleCall(int64_t id, bool ok, const json::Value& value) {
  return "window.__zq&&window.__zq._settle(" + std::to_string(id) + "," + (ok ? "true" : "false") + "," +
         json::dump(value) + ");";
}

std::string EmitEvent(std::string_view name, const json::Value& args) {
  json::Value ev = json::Value::object();
  ev["name"] = std::string(name);
  // Listeners find an array in data: 5 becomes [5], while [1,2] stays as it is.
  ev["data"] = args.is_array() ? args : json::Value::array({args});
  return "window.__zq&&window.__zq._emit(" + json::dump(ev) + ");";
}

}  // namespace mq::webview::runtime
