// Sign-in page: posts the address and password as JSON and goes on to the
// requested page, the start route a suite window injected, or the inbox.
(function () {
  'use strict';
  var form = document.getElementById('login-form');
  if (!form) return;
  var errorBox = document.getElementById('login-error');
  var submit = document.getElementById('login-submit');

  function showError(text) {
    errorBox.textContent = text;
    errorBox.classList.remove('hidden');
  }

  // Only a path on this site: "/x" but never "//host". The browser drops
  // tabs and line breaks from a URL and reads a backslash as a slash, so a
  // value holding a control character or a backslash anywhere, also
  // percent-encoded, is refused ("/\t/evil.example" would leave the site).
  function localPath(value) {
    if (typeof value !== 'string' || value.length < 2) return null;
    if (value.charAt(0) !== '/' || value.charAt(1) === '/') return null;
    if (/[\u0000-\u001f\u007f\\]/.test(value)) return null;
    if (/%(?:[01][0-9a-f]|7f|5c)/i.test(value)) return null;
    return value;
  }

  function destination(email) {
    var next = localPath(new URLSearchParams(window.location.search).get('next'));
    if (next) return next;
    var start = localPath(window.__zqSuiteStartRoute);
    if (start) return start;
    return '/mailbox/' + encodeURIComponent(email) + '/inbox';
  }

  form.addEventListener('submit', function (ev) {
    ev.preventDefault();
    var email = document.getElementById('email').value;
    var password = document.getElementById('password').value;
    if (!email || !password) {
      showError('Email and password required');
      return;
    }
    errorBox.classList.add('hidden');
    submit.disabled = true;
    var headers = { 'Content-Type': 'application/json' };
    if (typeof ZQ_DESKTOP !== 'undefined' && ZQ_DESKTOP) headers['X-ZQ-App'] = 'client';
    fetch('/api/auth/login', {
      method: 'POST',
      headers: headers,
      credentials: 'same-origin',
      body: JSON.stringify({ email: email, password: password })
    }).then(function (res) {
      return res.json().catch(function () { return {}; }).then(function (data) {
        if (res.ok && data && data.success) {
          window.location.assign(destination(data.email || email));
          return;
        }
        showError((data && data.error) || 'Sign-in failed');
        submit.disabled = false;
      });
    }).catch(function () {
      showError('Could not reach the server');
      submit.disabled = false;
    });
  });
})();
