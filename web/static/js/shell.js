// The shell's main script. Later parts of the shell add to it.
var ZQ_DESKTOP = true;

// Request marker: every same-origin request of an app page carries
// X-ZQ-App: client so that the server keeps the page's long-lived session.
(function () {
  if (window.__zqAppSessionInstalled) return;
  window.__zqAppSessionInstalled = true;
  if (!ZQ_DESKTOP) return;
  var HEADER = 'X-ZQ-App';
  function sameOrigin(url) {
    if (typeof url !== 'string') return false;
    if (url.charAt(0) === '/' && url.charAt(1) !== '/') return true;
    return url === location.origin || url.indexOf(location.origin + '/') === 0;
  }
  var pageFetch = window.fetch;
  if (typeof pageFetch === 'function') {
    window.fetch = function (input, init) {
      var opts = init;
      try {
        var isReq = typeof Request !== 'undefined' && input instanceof Request;
        var url = isReq ? input.url : String(input);
        if (sameOrigin(url)) {
          var h = new Headers(isReq ? input.headers : undefined);
          if (init && init.headers) new Headers(init.headers).forEach(function (v, k) { h.set(k, v); });
          if (!h.has(HEADER)) {
            h.set(HEADER, 'client');
            var copy = {};
            if (init) for (var k in init) copy[k] = init[k];
            copy.headers = h;
            opts = copy;
          }
        }
      } catch (e) {
        opts = init;
      }
      return pageFetch.call(window, input, opts);
    };
  }
  document.addEventListener('htmx:configRequest', function (evt) {
    try {
      var d = evt.detail;
      if (!sameOrigin(d.path)) return;
      for (var k in d.headers) if (k.toLowerCase() === HEADER.toLowerCase()) return;
      d.headers[HEADER] = 'client';
    } catch (e) {}
  });
})();

function zqCloseDrawer() {
  var open = document.querySelectorAll('.sidebar-open');
  for (var i = 0; i < open.length; i++) open[i].classList.remove('sidebar-open');
  var scrim = document.getElementById('mobile-scrim');
  if (scrim) scrim.classList.add('hidden');
}

function toggleSidebar() {
  var sidebar = document.getElementById('sidebar');
  var root = document.getElementById('chat-root');
  if (!zqIsPhoneLayout()) {
    if (document.body.getAttribute('data-view') === 'chat') {
      var pane = document.getElementById('chat-conv-pane');
      if (pane) pane.classList.toggle('hidden');
      return;
    }
    if (sidebar) sidebar.classList.toggle('hidden');
    return;
  }
  var drawer = null;
  if (sidebar && getComputedStyle(sidebar).display !== 'none') {
    drawer = sidebar;
  } else if (root && root.firstElementChild) {
    drawer = root.firstElementChild;
    drawer.classList.remove('hidden');
    drawer.classList.add('zq-drawer');
  }
  if (!drawer) return;
  var opening = !drawer.classList.contains('sidebar-open');
  zqCloseDrawer();
  if (opening) {
    drawer.classList.add('sidebar-open');
    var scrim = document.getElementById('mobile-scrim');
    if (scrim) scrim.classList.remove('hidden');
  }
}

function zqToggleMenu(id, evt) {
  if (evt) evt.stopPropagation();
  var menu = document.getElementById(id);
  if (menu) menu.classList.toggle('hidden');
}
function toggleNavSwitcher(evt) { zqToggleMenu('nav-switcher-menu', evt); }
function toggleUserMenu(evt) { zqToggleMenu('user-menu', evt); }

document.addEventListener('click', function (evt) {
  [['nav-switcher', 'nav-switcher-menu'], ['user-menu-wrap', 'user-menu']].forEach(function (p) {
    var wrap = document.getElementById(p[0]);
    var menu = document.getElementById(p[1]);
    if (menu && wrap && !wrap.contains(evt.target)) menu.classList.add('hidden');
  });
  // A click inside an open drawer closes it; links still navigate.
  var drawer = document.querySelector('.sidebar-open');
  if (drawer && drawer.contains(evt.target)) zqCloseDrawer();
});
