// Sign-in page: posts the address and password as JSON and goes on to the
// requested page, the start route a suite window injected, or the inbox.
// On a desktop install whose mail servers are not set yet it shows the
// mail-server form in place of the sign-in card first.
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

  // ---- desktop mail-server settings ----

  var setup = document.getElementById('mail-setup-form');
  if (!setup) return;
  var setupError = document.getElementById('mail-setup-error');
  var setupSubmit = document.getElementById('mail-setup-submit');

  function showCard(which) {
    form.hidden = which !== 'login';
    setup.hidden = which !== 'setup';
  }

  function showSetupError(text) {
    setupError.textContent = text;
    setupError.classList.remove('hidden');
  }

  function portValue(id) {
    var n = parseInt(document.getElementById(id).value, 10);
    return isNaN(n) ? 0 : n;
  }

  // A server without a desktop data folder answers 404: nothing changes.
  fetch('/api/desktop/mail-config', { credentials: 'same-origin' }).then(function (res) {
    if (!res.ok) return null;
    return res.json();
  }).then(function (data) {
    if (data && data.configured === false) showCard('setup');
  }).catch(function () {});

  setup.addEventListener('submit', function (ev) {
    ev.preventDefault();
    setupError.classList.add('hidden');
    var body = {
      imapHost: document.getElementById('setup-imap-host').value.trim(),
      imapPort: portValue('setup-imap-port'),
      imapTls: document.getElementById('setup-imap-tls').checked,
      smtpHost: document.getElementById('setup-smtp-host').value.trim(),
      smtpPort: portValue('setup-smtp-port'),
      smtpTls: document.getElementById('setup-smtp-tls').checked
    };
    setupSubmit.disabled = true;
    fetch('/api/desktop/mail-config', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      credentials: 'same-origin',
      body: JSON.stringify(body)
    }).then(function (res) {
      return res.json().catch(function () { return {}; }).then(function (data) {
        setupSubmit.disabled = false;
        if (res.ok && data && data.success) {
          showCard('login');
          document.getElementById('email').focus();
          return;
        }
        showSetupError((data && data.error) || 'Could not save the server settings');
      });
    }).catch(function () {
      setupSubmit.disabled = false;
      showSetupError('Could not reach the server');
    });
  });
})();
