// The outbox page: new times and deletion of scheduled e-mails. Loaded by
// the shell on every page; the functions act on the outbox content when it
// is shown.
(function () {
  'use strict';

  // The id of the row being rescheduled; 0 when none.
  var rescheduleId = 0;

  function pad(n) {
    return (n < 10 ? '0' : '') + n;
  }

  // The value form of a datetime-local input: YYYY-MM-DDTHH:MM.
  function toLocalInput(d) {
    return d.getFullYear() + '-' + pad(d.getMonth() + 1) + '-' + pad(d.getDate()) + 'T' +
      pad(d.getHours()) + ':' + pad(d.getMinutes());
  }

  // The present local time plus `hours`, on the hour.
  function hoursFromNow(hours) {
    var d = new Date();
    d.setHours(d.getHours() + hours, 0, 0, 0);
    return d;
  }

  function input() {
    return document.getElementById('reschedule-datetime');
  }

  function reloadOutbox() {
    var m = /^\/mailbox\/([^/]*)/.exec(window.location.pathname);
    var url = '/mailbox/' + (m ? m[1] : '') + '/outbox';
    if (typeof window.htmxNavigate === 'function') window.htmxNavigate(url);
    else window.location.href = url;
  }

  function rescheduleEmail(id) {
    rescheduleId = id;
    var modal = document.getElementById('reschedule-modal');
    if (modal) modal.classList.remove('hidden');
    var el = input();
    if (el) el.value = toLocalInput(hoursFromNow(1));
  }

  function setReschedulePreset(hours) {
    var el = input();
    if (el) el.value = toLocalInput(hoursFromNow(hours));
  }

  function closeRescheduleModal() {
    var modal = document.getElementById('reschedule-modal');
    if (modal) modal.classList.add('hidden');
    rescheduleId = 0;
  }

  function confirmReschedule() {
    var el = input();
    if (!rescheduleId || !el || !el.value) return;
    // A datetime-local value without a zone is read as local time.
    var when = new Date(el.value);
    if (isNaN(when.getTime()) || when.getTime() <= Date.now()) {
      alert('Please pick a future date and time.');
      return;
    }
    fetch('/api/compose/scheduled/reschedule', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      credentials: 'same-origin',
      body: JSON.stringify({ id: rescheduleId, schedule_at: when.toISOString() })
    })
      .then(function (r) { return r.json().catch(function () { return {}; }); })
      .then(function (data) {
        if (data && data.success === true) {
          closeRescheduleModal();
          reloadOutbox();
        } else {
          alert((data && data.error) || 'Failed to reschedule');
        }
      })
      .catch(function (err) { alert('Error: ' + (err && err.message)); });
  }

  function deleteScheduledEmail(id) {
    var run = function () {
      fetch('/api/compose/scheduled/cancel?id=' + encodeURIComponent(id), {
        method: 'POST',
        credentials: 'same-origin'
      })
        .then(function (r) { return r.json().catch(function () { return {}; }); })
        .then(function (data) {
          if (data && data.success === true) reloadOutbox();
          else alert((data && data.error) || 'Failed to delete');
        })
        .catch(function (err) { alert('Error: ' + (err && err.message)); });
    };
    var text = 'Delete this scheduled email? This cannot be undone.';
    if (typeof window.showConfirmModal === 'function') window.showConfirmModal(text, run);
    else if (window.confirm(text)) run();
  }

  window.toLocalInput = toLocalInput;
  window.rescheduleEmail = rescheduleEmail;
  window.setReschedulePreset = setReschedulePreset;
  window.closeRescheduleModal = closeRescheduleModal;
  window.confirmReschedule = confirmReschedule;
  window.deleteScheduledEmail = deleteScheduledEmail;
})();
