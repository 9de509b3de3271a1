// The smoke-test page of the spreadsheet component (/zudirazav-test): shows
// what the embedded start page reports to its host. The frame gets its
// address only once the listener is in place, so a start page that reports
// at once is never missed.
(function () {
  'use strict';
  var status = document.getElementById('zr-test-status');
  var dirty = document.getElementById('zr-test-dirty');
  var frame = document.getElementById('zr-test-frame');
  var settled = false;
  var watchdog = setTimeout(function () {
    if (!settled) status.textContent = 'timed out waiting for zudirazav:ready';
  }, 30000);

  window.addEventListener('message', function (e) {
    if (e.origin !== window.location.origin) return;
    if (frame && e.source !== frame.contentWindow) return;
    var m = e.data;
    if (!m || typeof m !== 'object') return;
    switch (m.type) {
      case 'zudirazav:ready':
        settled = true;
        clearTimeout(watchdog);
        status.textContent = 'zudirazav:ready — version ' + String(m.version);
        break;
      case 'zudirazav:failed':
        settled = true;
        clearTimeout(watchdog);
        status.textContent = 'zudirazav:failed — ' + String(m.error);
        break;
      case 'zudirazav:dirty':
        dirty.textContent = m.dirty ? 'unsaved changes' : '';
        break;
      default:
        break;
    }
  });
  if (frame && frame.dataset.src) frame.src = frame.dataset.src;
})();
