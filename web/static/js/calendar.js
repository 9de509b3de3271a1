// The calendar page: month, week and day views of the viewer's own and
// shared calendars, drawn in the browser from the page's embedded JSON and
// the /calendar/ endpoints; the event, calendar, share and settings dialogs;
// the calendar list in the shell's sidebar.
//
// Called from outside: calOpenEventModal (the shell's "Add Event"),
// calOpenCalModal ("+ Create calendar"), calSearch (the shell's search box)
// and calFetchEvents (the shell's live-event listener).
//
// Every text from data goes into markup escaped, and every colour from data
// passes calColor, so nothing the server stores can add markup or script.

var CAL_PALETTE = ['#03a9f4', '#ef4444', '#f97316', '#eab308', '#22c55e', '#8b5cf6', '#ec4899', '#6b7280'];
var CAL_MONTHS = ['January', 'February', 'March', 'April', 'May', 'June', 'July', 'August', 'September',
  'October', 'November', 'December'];
var CAL_MONTHS_SHORT = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];
var CAL_DAYS = ['Sunday', 'Monday', 'Tuesday', 'Wednesday', 'Thursday', 'Friday', 'Saturday'];
var CAL_DAYS_SHORT = ['Sun', 'Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat'];
var CAL_VIEW_KEY = 'cal-view-mode';
var CAL_HOUR_REM = 4;

var calState = {
  date: new Date(),
  view: 'month',
  calendars: [],
  events: [],
  visible: {},
  search: '',
  started: false,
  scrolledFor: '',
  newColor: CAL_PALETTE[0],
  settingsColor: '',
};

// A colour from data, or the neutral grey when it is not "#" and six hex digits.
function calColor(c) {
  return typeof c === 'string' && /^#[0-9a-fA-F]{6}$/.test(c) ? c : '#616161';
}

function calEsc(text) {
  return String(text === null || text === undefined ? '' : text)
    .replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;').replace(/'/g, '&#39;');
}

function calPad(n) { return (n < 10 ? '0' : '') + n; }
function calDayKey(d) { return d.getFullYear() + '-' + calPad(d.getMonth() + 1) + '-' + calPad(d.getDate()); }
function calStartOfDay(d) { return new Date(d.getFullYear(), d.getMonth(), d.getDate()); }
function calAddDays(d, n) { return new Date(d.getFullYear(), d.getMonth(), d.getDate() + n); }
function calWeekStart(d) { return calAddDays(d, -d.getDay()); }
function calInputDate(d) { return calDayKey(d); }
function calInputDateTime(d) { return calDayKey(d) + 'T' + calPad(d.getHours()) + ':' + calPad(d.getMinutes()); }

function calHourLabel(h) {
  if (h === 0) return '12 AM';
  if (h < 12) return h + ' AM';
  if (h === 12) return '12 PM';
  return (h - 12) + ' PM';
}

function calTimeText(d) {
  var h = d.getHours();
  var ap = h < 12 ? 'AM' : 'PM';
  var h12 = h % 12 === 0 ? 12 : h % 12;
  return h12 + ':' + calPad(d.getMinutes()) + ' ' + ap;
}

function calTitle() {
  var d = calState.date;
  if (calState.view === 'week') {
    var s = calWeekStart(d);
    var e = calAddDays(s, 6);
    return CAL_MONTHS_SHORT[s.getMonth()] + ' ' + s.getDate() + ' \u2013 ' + CAL_MONTHS_SHORT[e.getMonth()] + ' ' +
      e.getDate() + ', ' + e.getFullYear();
  }
  if (calState.view === 'day') {
    return CAL_DAYS[d.getDay()] + ', ' + CAL_MONTHS[d.getMonth()] + ' ' + d.getDate() + ', ' + d.getFullYear();
  }
  return CAL_MONTHS[d.getMonth()] + ' ' + d.getFullYear();
}

function calFindCalendar(id) {
  for (var i = 0; i < calState.calendars.length; i++) {
    if (calState.calendars[i].id === id) return calState.calendars[i];
  }
  return null;
}

function calResetVisible() {
  calState.visible = {};
  calState.calendars.forEach(function (c) {
    if (c.is_enabled !== false) calState.visible[c.id] = true;
  });
}

function calMatches(ev, q) {
  if (!q) return true;
  var fields = [ev.title, ev.description, ev.location, ev.calendar_name];
  for (var i = 0; i < fields.length; i++) {
    if (fields[i] && String(fields[i]).toLowerCase().indexOf(q) !== -1) return true;
  }
  return false;
}

// The shown events grouped by the local date of their start, each with its
// parsed times: { 'YYYY-MM-DD': { allDay: [...], timed: [...] } }.
function calGroupEvents() {
  var groups = {};
  var q = calState.search;
  for (var i = 0; i < calState.events.length; i++) {
    var ev = calState.events[i];
    if (!calState.visible[ev.calendar_id]) continue;
    if (!calMatches(ev, q)) continue;
    var start = new Date(ev.start_at);
    if (isNaN(start.getTime())) continue;
    var key = calDayKey(start);
    var g = groups[key] || (groups[key] = { allDay: [], timed: [] });
    var item = { ev: ev, start: start, end: new Date(ev.end_at) };
    if (ev.is_all_day) g.allDay.push(item); else g.timed.push(item);
  }
  return groups;
}

function calEventAttrs(item) {
  return ' data-event-id="' + calEsc(item.ev.id) + '" title="' + calEsc(item.ev.title) + '"';
}

function calAllDayChip(item) {
  var c = calColor(item.ev.calendar_color);
  return '<div class="cal-event cal-allday truncate rounded px-1 text-xs text-white cursor-pointer" style="background:' +
    c + '"' + calEventAttrs(item) + '>' + calEsc(item.ev.title) + '</div>';
}

function calTimedChip(item) {
  var c = calColor(item.ev.calendar_color);
  return '<div class="cal-event cal-timed truncate rounded px-1 text-xs cursor-pointer" style="background:' + c +
    '22;border-left:3px solid ' + c + '"' + calEventAttrs(item) + '>' + calEsc(calTimeText(item.start)) + ' ' +
    calEsc(item.ev.title) + '</div>';
}

function calRenderMonth(grid, groups) {
  var d = calState.date;
  var first = new Date(d.getFullYear(), d.getMonth(), 1);
  var cursor = calWeekStart(first);
  var todayKey = calDayKey(new Date());
  var html = ['<div id="cal-month" class="grid grid-cols-7 h-full min-h-[36rem]" style="grid-template-rows:auto repeat(6,minmax(0,1fr))">'];
  for (var h = 0; h < 7; h++) {
    html.push('<div class="cal-day-header text-center text-xs font-medium text-gray-500 py-1 border-b border-gray-200 dark:border-gray-700">' +
      CAL_DAYS_SHORT[h] + '</div>');
  }
  for (var i = 0; i < 42; i++) {
    var key = calDayKey(cursor);
    var other = cursor.getMonth() !== d.getMonth();
    var isToday = key === todayKey;
    html.push('<div class="cal-cell border-b border-r border-gray-200 dark:border-gray-700 p-1 overflow-hidden flex flex-col gap-0.5' +
      (other ? ' cal-other bg-gray-50 dark:bg-gray-900 text-gray-400' : '') + '" data-date="' + key + '">');
    html.push('<div class="text-xs"><span class="cal-daynum inline-block w-6 h-6 leading-6 text-center rounded-full' +
      (isToday ? ' cal-today bg-blue-600 text-white' : '') + '">' + cursor.getDate() + '</span></div>');
    var g = groups[key];
    if (g) {
      var n = 0;
      for (var a = 0; a < g.allDay.length && a < 3; a++) { html.push(calAllDayChip(g.allDay[a])); n++; }
      for (var t = 0; t < g.timed.length && t < 2; t++) { html.push(calTimedChip(g.timed[t])); n++; }
      var total = g.allDay.length + g.timed.length;
      if (total > 5) html.push('<div class="cal-more text-xs text-gray-500">+' + (total - 5) + ' more</div>');
    }
    html.push('</div>');
    cursor = calAddDays(cursor, 1);
  }
  html.push('</div>');
  grid.innerHTML = html.join('');
}

// Top and height in rem of a timed event: its start's clock time, and the
// clock time of its end (the end's date ignored); one hour when the end's
// clock time is not after the start's.
function calTimedBox(item) {
  var s = item.start.getHours() * 60 + item.start.getMinutes();
  var e = isNaN(item.end.getTime()) ? s : item.end.getHours() * 60 + item.end.getMinutes();
  var minutes = e > s ? e - s : 60;
  return { top: s / 60 * CAL_HOUR_REM, height: minutes / 60 * CAL_HOUR_REM };
}

function calTimedBlock(item) {
  var c = calColor(item.ev.calendar_color);
  var box = calTimedBox(item);
  return '<div class="cal-event cal-timed-block absolute left-0.5 right-0.5 rounded px-1 text-xs overflow-hidden cursor-pointer" style="top:' +
    box.top + 'rem;height:' + box.height + 'rem;background:' + c + '33;border-left:3px solid ' + c + '"' +
    calEventAttrs(item) + '><div class="font-medium truncate">' + calEsc(item.ev.title) + '</div><div class="truncate">' +
    calEsc(calTimeText(item.start)) + '</div></div>';
}

// The hour rows and day columns of the week and day views.
function calRenderTimeGrid(grid, groups, days) {
  var todayKey = calDayKey(new Date());
  var cols = 'grid-template-columns:4rem repeat(' + days.length + ',minmax(0,1fr))';
  var html = ['<div id="cal-timegrid" class="min-w-full">'];
  html.push('<div class="cal-time-header sticky top-0 z-20 grid bg-white dark:bg-gray-800 border-b border-gray-200 dark:border-gray-700" style="' + cols + '">');
  html.push('<div class="text-xs text-gray-500 p-1 self-end">All day</div>');
  days.forEach(function (day) {
    var key = calDayKey(day);
    var g = groups[key];
    html.push('<div class="cal-col-header p-1 border-l border-gray-200 dark:border-gray-700" data-date="' + key + '">');
    html.push('<div class="text-xs text-gray-500">' + CAL_DAYS_SHORT[day.getDay()] + '</div>');
    html.push('<div class="cal-daynum inline-block w-7 h-7 leading-7 text-center rounded-full' +
      (key === todayKey ? ' cal-today bg-blue-600 text-white' : '') + '">' + day.getDate() + '</div>');
    if (g) g.allDay.forEach(function (item) { html.push(calAllDayChip(item)); });
    html.push('</div>');
  });
  html.push('</div>');
  html.push('<div class="cal-time-body grid relative" style="' + cols + '">');
  html.push('<div class="cal-hour-labels">');
  for (var h = 0; h < 24; h++) {
    html.push('<div class="cal-hour-label text-xs text-gray-500 text-right pr-1" style="height:' + CAL_HOUR_REM + 'rem">' + calHourLabel(h) + '</div>');
  }
  html.push('</div>');
  days.forEach(function (day) {
    var key = calDayKey(day);
    html.push('<div class="cal-day-col relative border-l border-gray-200 dark:border-gray-700" data-date="' + key + '">');
    for (var r = 0; r < 24; r++) {
      html.push('<div class="cal-hour-row border-b border-gray-100 dark:border-gray-700" data-hour="' + r + '" style="height:' + CAL_HOUR_REM + 'rem"></div>');
    }
    var g = groups[key];
    if (g) g.timed.forEach(function (item) { html.push(calTimedBlock(item)); });
    html.push('</div>');
  });
  html.push('</div></div>');
  grid.innerHTML = html.join('');
}

// The red line of the current time in today's column of the week or day view.
function calDrawNowLine() {
  var grid = document.getElementById('cal-grid');
  if (!grid) return;
  var old = grid.querySelector('#cal-now-line');
  if (old) old.remove();
  if (calState.view === 'month') return;
  var now = new Date();
  var col = grid.querySelector('.cal-day-col[data-date="' + calDayKey(now) + '"]');
  if (!col) return;
  var top = (now.getHours() * 60 + now.getMinutes()) / 60 * CAL_HOUR_REM;
  var line = document.createElement('div');
  line.id = 'cal-now-line';
  line.className = 'absolute left-0 right-0 z-10 pointer-events-none';
  line.style.top = top + 'rem';
  line.style.height = '2px';
  line.style.background = '#ef4444';
  var dot = document.createElement('div');
  dot.className = 'absolute rounded-full';
  dot.style.cssText = 'left:-5px;top:-4px;width:10px;height:10px;background:#ef4444';
  line.appendChild(dot);
  col.appendChild(line);
  var scrollKey = calState.view + ':' + calDayKey(calState.date);
  if (calState.scrolledFor !== scrollKey) {
    calState.scrolledFor = scrollKey;
    grid.scrollTop = Math.max(0, line.offsetTop - grid.clientHeight / 3);
  }
}

function calRender() {
  var grid = document.getElementById('cal-grid');
  if (!grid) return;
  var title = document.getElementById('cal-title');
  if (title) title.textContent = calTitle();
  document.querySelectorAll('.cal-view-btn').forEach(function (b) {
    var on = b.getAttribute('data-view') === calState.view;
    b.classList.toggle('bg-blue-600', on);
    b.classList.toggle('text-white', on);
    b.classList.toggle('cal-view-active', on);
  });
  var groups = calGroupEvents();
  if (calState.view === 'week') {
    var s = calWeekStart(calState.date);
    var days = [];
    for (var i = 0; i < 7; i++) days.push(calAddDays(s, i));
    calRenderTimeGrid(grid, groups, days);
  } else if (calState.view === 'day') {
    calRenderTimeGrid(grid, groups, [calStartOfDay(calState.date)]);
  } else {
    calRenderMonth(grid, groups);
  }
  calDrawNowLine();
}

function calEventByID(id) {
  for (var i = 0; i < calState.events.length; i++) {
    if (String(calState.events[i].id) === String(id)) return calState.events[i];
  }
  return null;
}

function calOnGridDblClick(e) {
  var evEl = e.target.closest('.cal-event');
  if (evEl) {
    var ev = calEventByID(evEl.getAttribute('data-event-id'));
    if (ev) calOpenEventModal(ev);
    return;
  }
  var row = e.target.closest('.cal-hour-row');
  if (row) {
    var col = row.closest('.cal-day-col');
    var parts = col.getAttribute('data-date').split('-');
    var at = new Date(+parts[0], +parts[1] - 1, +parts[2], +row.getAttribute('data-hour'));
    calOpenEventModal(null, at);
    return;
  }
  var cell = e.target.closest('.cal-cell');
  if (cell) {
    var p = cell.getAttribute('data-date').split('-');
    calOpenEventModal(null, new Date(+p[0], +p[1] - 1, +p[2]));
  }
}

// --- navigation -----------------------------------------------------------

function calToday() {
  calState.date = new Date();
  calFetchEvents();
  calRender();
}

function calMove(dir) {
  var d = calState.date;
  if (calState.view === 'month') calState.date = new Date(d.getFullYear(), d.getMonth() + dir, 1);
  else if (calState.view === 'week') calState.date = calAddDays(d, 7 * dir);
  else calState.date = calAddDays(d, dir);
  calFetchEvents();
  calRender();
}

function calPrev() { calMove(-1); }
function calNext() { calMove(1); }

function calSetView(view) {
  if (view !== 'month' && view !== 'week' && view !== 'day') return;
  calState.view = view;
  try { localStorage.setItem(CAL_VIEW_KEY, view); } catch (e) { /* storage unavailable */ }
  calRender();
}

// --- fetching -------------------------------------------------------------

function calFetchEvents() {
  var d = calState.date;
  var params = new URLSearchParams();
  params.set('year', String(d.getFullYear()));
  params.set('month', String(d.getMonth() + 1));
  params.set('_t', String(Date.now()));
  if (calState.view === 'week') {
    var s = calWeekStart(d);
    var e = calAddDays(s, 6);
    e.setHours(23, 59, 59, 999);
    params.set('view', 'week');
    params.set('start', s.toISOString());
    params.set('end', e.toISOString());
  } else if (calState.view === 'day') {
    params.set('view', 'day');
    params.set('start', calStartOfDay(d).toISOString());
  }
  return fetch('/calendar/events?' + params.toString())
    .then(function (r) { return r.json(); })
    .then(function (data) {
      calState.events = (data && data.events) || [];
      if (data && data.calendars) calState.calendars = data.calendars;
      calRender();
      calRenderSidebar();
    })
    .catch(function (err) { console.log('calendar: fetching events failed', err); });
}

function calFetchCalendars() {
  return fetch('/calendar/list?_t=' + Date.now())
    .then(function (r) { return r.json(); })
    .then(function (data) {
      if (data && data.error) {
        showToast('Failed to load calendars: ' + data.error, 'error');
        return;
      }
      calState.calendars = (data && data.calendars) || [];
      calResetVisible();
      calFetchEvents();
      calRenderSidebar();
    })
    .catch(function (err) { console.log('calendar: fetching calendars failed', err); });
}

function calPost(url, body) {
  return fetch(url, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
  }).then(function (r) {
    return r.json().catch(function () { return {}; }).then(function (data) {
      return { ok: r.ok, data: data || {} };
    });
  });
}

// --- dialogs --------------------------------------------------------------

function calShowModal(id) {
  var el = document.getElementById(id);
  if (!el) return;
  el.classList.remove('hidden');
  el.classList.add('flex');
}

function calCloseModal(id) {
  var el = document.getElementById(id);
  if (!el) return;
  el.classList.add('hidden');
  el.classList.remove('flex');
}

function calSetInputType(type) {
  ['cal-event-start', 'cal-event-end'].forEach(function (id) {
    document.getElementById(id).type = type;
  });
}

function calFillCalendarChoice(selected) {
  var sel = document.getElementById('cal-event-calendar');
  sel.textContent = '';
  calState.calendars.forEach(function (c) {
    var o = document.createElement('option');
    o.value = String(c.id);
    o.textContent = c.name;
    if (selected !== undefined && c.id === selected) o.selected = true;
    sel.appendChild(o);
  });
}

// Opens the event dialog: on an existing event (ev), or new at `at` (the
// current date and hour when absent; midnight becomes 09:00).
function calOpenEventModal(ev, at) {
  var allDay = document.getElementById('cal-event-allday');
  var del = document.getElementById('cal-event-delete');
  if (ev) {
    calFillCalendarChoice(ev.calendar_id);
    allDay.checked = !!ev.is_all_day;
    calSetInputType(ev.is_all_day ? 'date' : 'datetime-local');
    var s = new Date(ev.start_at);
    var e = new Date(ev.end_at);
    document.getElementById('cal-event-id').value = String(ev.id);
    document.getElementById('cal-event-title').value = ev.title || '';
    document.getElementById('cal-event-location').value = ev.location || '';
    document.getElementById('cal-event-description').value = ev.description || '';
    document.getElementById('cal-event-start').value = ev.is_all_day ? calInputDate(s) : calInputDateTime(s);
    document.getElementById('cal-event-end').value = ev.is_all_day ? calInputDate(e) : calInputDateTime(e);
    del.classList.remove('hidden');
  } else {
    calFillCalendarChoice();
    allDay.checked = false;
    calSetInputType('datetime-local');
    var start;
    if (at instanceof Date) {
      start = new Date(at.getTime());
    } else {
      var now = new Date();
      start = new Date(calState.date.getFullYear(), calState.date.getMonth(), calState.date.getDate(), now.getHours());
    }
    start.setMinutes(0, 0, 0);
    if (start.getHours() === 0) start.setHours(9);
    var end = new Date(start.getTime());
    end.setHours(start.getHours() + 1);
    document.getElementById('cal-event-id').value = '';
    document.getElementById('cal-event-title').value = '';
    document.getElementById('cal-event-location').value = '';
    document.getElementById('cal-event-description').value = '';
    document.getElementById('cal-event-start').value = calInputDateTime(start);
    document.getElementById('cal-event-end').value = calInputDateTime(end);
    del.classList.add('hidden');
  }
  calShowModal('cal-event-modal');
  document.getElementById('cal-event-title').focus();
}

function calOnAllDayChange() {
  var on = document.getElementById('cal-event-allday').checked;
  var startEl = document.getElementById('cal-event-start');
  var endEl = document.getElementById('cal-event-end');
  var sDate = (startEl.value || '').slice(0, 10);
  var eDate = (endEl.value || '').slice(0, 10) || sDate;
  calSetInputType(on ? 'date' : 'datetime-local');
  if (on) {
    startEl.value = sDate;
    endEl.value = eDate;
  } else {
    startEl.value = sDate ? sDate + 'T09:00' : '';
    endEl.value = eDate ? eDate + 'T10:00' : '';
  }
}

function calSaveEvent(e) {
  if (e) e.preventDefault();
  var title = document.getElementById('cal-event-title').value;
  if (!title.trim()) return;
  var body = {
    calendar_id: parseInt(document.getElementById('cal-event-calendar').value, 10) || 0,
    title: title,
    description: document.getElementById('cal-event-description').value,
    location: document.getElementById('cal-event-location').value,
    start_at: document.getElementById('cal-event-start').value,
    end_at: document.getElementById('cal-event-end').value,
    is_all_day: document.getElementById('cal-event-allday').checked,
  };
  calPost('/calendar/create-event', body).then(function (r) {
    if (r.ok && r.data.success) {
      calCloseModal('cal-event-modal');
      calFetchEvents();
    } else {
      showToast(r.data.error ? 'Failed to save event: ' + r.data.error : 'Failed to save event', 'error');
    }
  }).catch(function () { showToast('Failed to save event', 'error'); });
}

function calDeleteEvent() {
  var id = document.getElementById('cal-event-id').value;
  if (!id) return;
  fetch('/calendar/delete-event?id=' + encodeURIComponent(id), { method: 'POST' })
    .then(function (r) { return r.json().catch(function () { return {}; }); })
    .then(function (data) {
      if (data && data.success) {
        calCloseModal('cal-event-modal');
        calFetchEvents();
      } else {
        showToast(data && data.error ? 'Failed to delete event: ' + data.error : 'Failed to delete event', 'error');
      }
    });
}

function calSwatches(containerId, colors, selected, onPick, withAuto) {
  var box = document.getElementById(containerId);
  if (!box) return;
  box.textContent = '';
  var add = function (color, title) {
    var b = document.createElement('button');
    b.type = 'button';
    b.className = 'cal-swatch w-7 h-7 rounded-full border-2';
    b.setAttribute('data-color', color);
    b.title = title;
    b.style.background = color ? calColor(color) : 'linear-gradient(135deg,#e5e7eb 50%,#9ca3af 50%)';
    var on = color === selected;
    b.style.borderColor = on ? '#111827' : 'transparent';
    if (on) b.classList.add('cal-swatch-selected');
    b.onclick = function () {
      onPick(color);
      calSwatches(containerId, colors, color, onPick, withAuto);
    };
    box.appendChild(b);
  };
  if (withAuto) add('', "Use owner's color");
  colors.forEach(function (c) { add(c, c); });
}

function calOpenCalModal() {
  calState.newColor = CAL_PALETTE[0];
  calSwatches('cal-calendar-swatches', CAL_PALETTE, calState.newColor, function (c) { calState.newColor = c; }, false);
  calShowModal('cal-calendar-modal');
  document.getElementById('cal-calendar-name').focus();
}

function calCreateCalendar(e) {
  if (e) e.preventDefault();
  var nameEl = document.getElementById('cal-calendar-name');
  var name = nameEl.value.trim();
  if (!name) return;
  calPost('/calendar/create', { name: name, color: calState.newColor }).then(function (r) {
    if (r.ok && r.data.success) {
      calCloseModal('cal-calendar-modal');
      nameEl.value = '';
      calFetchCalendars();
    } else {
      showToast(r.data.error ? 'Failed to create calendar: ' + r.data.error : 'Failed to create calendar', 'error');
    }
  }).catch(function () { showToast('Failed to create calendar', 'error'); });
}

function calDeleteCalendar(id) {
  var cal = calFindCalendar(id);
  if (!cal) return;
  showConfirmModal('Delete calendar "' + cal.name + '"? All events will be deleted.', function () {
    fetch('/calendar/delete?id=' + encodeURIComponent(id), { method: 'POST' })
      .then(function (r) { return r.json().catch(function () { return {}; }); })
      .then(function (data) {
        if (data && data.success) calFetchCalendars();
        else showToast(data && data.error ? 'Failed to delete calendar: ' + data.error : 'Failed to delete calendar', 'error');
      });
  });
}

// --- sharing --------------------------------------------------------------

function calShareRights(s) {
  var r = '';
  if (s.can_read) r += 'R';
  if (s.can_create) r += 'C';
  if (s.can_update) r += 'U';
  if (s.can_delete) r += 'D';
  return '[' + r + ']';
}

function calLoadShares(id) {
  var list = document.getElementById('cal-share-list');
  return fetch('/calendar/shares?id=' + encodeURIComponent(id) + '&_t=' + Date.now())
    .then(function (r) { return r.json(); })
    .then(function (data) {
      var shares = (data && data.shares) || [];
      list.textContent = '';
      if (!shares.length) {
        var empty = document.createElement('div');
        empty.className = 'cal-share-empty text-gray-500';
        empty.textContent = 'Not shared with anyone';
        list.appendChild(empty);
        return;
      }
      shares.forEach(function (s) {
        var row = document.createElement('div');
        row.className = 'cal-share-row flex items-center gap-2';
        var who = document.createElement('span');
        who.className = 'flex-1 truncate';
        who.textContent = s.shared_with_email + ' ' + calShareRights(s);
        var rm = document.createElement('button');
        rm.type = 'button';
        rm.className = 'cal-share-remove text-red-600 hover:underline';
        rm.textContent = 'Remove';
        rm.onclick = function () {
          calPost('/calendar/unshare', { calendar_id: id, shared_with: s.shared_with_email }).then(function () {
            calLoadShares(id);
          });
        };
        row.appendChild(who);
        row.appendChild(rm);
        list.appendChild(row);
      });
    })
    .catch(function (err) { console.log('calendar: loading shares failed', err); });
}

function calOpenShareModal(id) {
  var cal = calFindCalendar(id);
  if (!cal) return;
  document.getElementById('cal-share-title').textContent = 'Share: ' + cal.name;
  document.getElementById('cal-share-calendar-id').value = String(id);
  var sel = document.getElementById('cal-share-user');
  sel.length = 1;
  sel.value = '';
  fetch('/calendar/sharable-users?_t=' + Date.now())
    .then(function (r) { return r.json(); })
    .then(function (data) {
      ((data && data.users) || []).forEach(function (u) {
        var o = document.createElement('option');
        o.value = u.Email;
        o.textContent = u.DisplayName + ' (' + u.Email + ')';
        sel.appendChild(o);
      });
    })
    .catch(function (err) { console.log('calendar: loading users failed', err); });
  calLoadShares(id);
  calShowModal('cal-share-modal');
}

function calAddShare() {
  var id = parseInt(document.getElementById('cal-share-calendar-id').value, 10) || 0;
  var sel = document.getElementById('cal-share-user');
  if (!sel.value) {
    alert('Select a user');
    return;
  }
  calPost('/calendar/share', {
    calendar_id: id,
    shared_with: sel.value,
    can_read: document.getElementById('cal-share-read').checked,
    can_create: document.getElementById('cal-share-create').checked,
    can_update: document.getElementById('cal-share-update').checked,
    can_delete: document.getElementById('cal-share-delete').checked,
  }).then(function (r) {
    if (r.ok && r.data.success) {
      sel.value = '';
      calLoadShares(id);
    } else {
      alert(r.data.error || 'Failed to share');
    }
  }).catch(function () { alert('Failed to share'); });
}

// --- settings -------------------------------------------------------------

function calOpenSettingsModal(id) {
  var cal = calFindCalendar(id);
  if (!cal) return;
  document.getElementById('cal-settings-calendar-id').value = String(id);
  document.getElementById('cal-settings-name').textContent = cal.name;
  document.getElementById('cal-settings-enabled').checked = cal.is_enabled !== false;
  calState.settingsColor = cal.color_override || '';
  calSwatches('cal-settings-swatches', CAL_PALETTE, calState.settingsColor, function (c) { calState.settingsColor = c; }, true);
  calShowModal('cal-settings-modal');
}

function calSaveSettings() {
  var id = parseInt(document.getElementById('cal-settings-calendar-id').value, 10) || 0;
  calPost('/calendar/update-settings', {
    calendar_id: id,
    color_override: calState.settingsColor,
    is_enabled: document.getElementById('cal-settings-enabled').checked,
  }).then(function (r) {
    if (r.ok && r.data.success) {
      calCloseModal('cal-settings-modal');
      calFetchCalendars();
    } else {
      alert(r.data.error || 'Failed to save settings');
    }
  }).catch(function () { alert('Failed to save settings'); });
}

// --- sidebar --------------------------------------------------------------

function calSidebarRow(c) {
  var shown = !!calState.visible[c.id];
  var color = calColor(c.color_override || c.color);
  var own = !c.is_shared;
  var row = '<div class="cal-sidebar-row group flex items-center gap-2 px-2 py-1 rounded hover:bg-gray-100 dark:hover:bg-gray-700 cursor-pointer" data-cal-id="' +
    calEsc(c.id) + '" data-action="toggle">' +
    '<span class="cal-dot inline-block w-3 h-3 rounded-full flex-none" style="background:' + color + (shown ? '' : ';opacity:0.3') + '"></span>' +
    '<span class="cal-name flex-1 truncate' + (shown ? '' : ' line-through text-gray-400') + '">' + calEsc(c.name) + '</span>' +
    '<span class="hidden group-hover:flex gap-1">' +
    '<button type="button" class="cal-settings-btn text-xs text-gray-500 hover:text-gray-900" title="Settings" data-action="settings">&#9881;</button>' +
    (own ? '<button type="button" class="cal-share-btn text-xs text-gray-500 hover:text-gray-900" title="Share" data-action="share">&#8599;</button>' +
      '<button type="button" class="cal-delete-btn text-xs text-red-500 hover:text-red-700" title="Delete" data-action="delete">&#10005;</button>' : '') +
    '</span></div>';
  if (!own) {
    row += '<div class="cal-shared-by pl-7 text-xs text-gray-500 truncate">shared by ' + calEsc(c.owner_name || c.owner_email) + '</div>';
  }
  return row;
}

function calRenderSidebar() {
  var box = document.getElementById('cal-sidebar-list');
  if (!box) return;
  var own = calState.calendars.filter(function (c) { return !c.is_shared; });
  var shared = calState.calendars.filter(function (c) { return c.is_shared; });
  var html = ['<div class="cal-sidebar-heading text-xs font-semibold uppercase text-gray-500 px-2 mt-2">My Calendars</div>'];
  if (!own.length) html.push('<div class="cal-sidebar-empty text-xs text-gray-400 px-2">No calendars yet</div>');
  own.forEach(function (c) { html.push(calSidebarRow(c)); });
  if (shared.length) {
    html.push('<div class="cal-sidebar-heading text-xs font-semibold uppercase text-gray-500 px-2 mt-3">Shared with me</div>');
    shared.forEach(function (c) { html.push(calSidebarRow(c)); });
  }
  box.innerHTML = html.join('');
}

function calOnSidebarClick(e) {
  var target = e.target.closest('[data-action]');
  if (!target) return;
  var row = target.closest('.cal-sidebar-row');
  if (!row) return;
  var id = parseInt(row.getAttribute('data-cal-id'), 10);
  var action = target.getAttribute('data-action');
  e.stopPropagation();
  if (action === 'settings') calOpenSettingsModal(id);
  else if (action === 'share') calOpenShareModal(id);
  else if (action === 'delete') calDeleteCalendar(id);
  else {
    if (calState.visible[id]) delete calState.visible[id];
    else calState.visible[id] = true;
    calRenderSidebar();
    calRender();
  }
}

// --- search ---------------------------------------------------------------

function calSearch(query) {
  calState.search = String(query || '').toLowerCase();
  calRender();
}

// --- start-up -------------------------------------------------------------

function calInit() {
  if (calState.started || !document.getElementById('cal-grid')) return;
  calState.started = true;
  calState.calendars = Array.isArray(window.__calCalendars) ? window.__calCalendars : [];
  calState.events = Array.isArray(window.__calEvents) ? window.__calEvents : [];
  calResetVisible();
  var stored = null;
  try { stored = localStorage.getItem(CAL_VIEW_KEY); } catch (e) { /* storage unavailable */ }
  if (stored === 'month' || stored === 'week' || stored === 'day') calState.view = stored;
  calRenderSidebar();
  var sidebar = document.getElementById('cal-sidebar-list');
  if (sidebar) sidebar.addEventListener('click', calOnSidebarClick);
  document.getElementById('cal-grid').addEventListener('dblclick', calOnGridDblClick);
  document.getElementById('cal-event-allday').addEventListener('change', calOnAllDayChange);
  document.getElementById('cal-event-form').addEventListener('submit', calSaveEvent);
  document.getElementById('cal-calendar-form').addEventListener('submit', calCreateCalendar);
  calSwatches('cal-calendar-swatches', CAL_PALETTE, calState.newColor, function (c) { calState.newColor = c; }, false);
  calRender();
  setInterval(calDrawNowLine, 60000);
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', calInit);
else setTimeout(calInit, 0);
