// The board page. Everything that comes from the image or the world is put in with
// textContent or text nodes, never as markup.
'use strict';

const query = new URLSearchParams(location.search);
const token = query.get('token') || '';
// The device's offset from UTC, where the URL names it (run.sh adds it from the build's
// settings): "UTC+10:00", "UTC-3:30".
const deviceZone = /^UTC[+-]\d{1,2}:\d{2}$/.test(query.get('zone') || '') ? query.get('zone') : '';
const $ = (id) => document.getElementById(id);

// ---- the console: bytes as characters U+0000..U+00FF, one per byte

const consoleBox = $('console');
const kMaxLines = 5000;
let line = null;
let pendingBreak = '';  // the CR or LF that began the last line break

function hex(code) {
  return '\\x' + code.toString(16).toUpperCase().padStart(2, '0');
}

function newLine() {
  line = document.createElement('div');
  line.className = 'line';
  consoleBox.appendChild(line);
  while (consoleBox.childElementCount > kMaxLines) consoleBox.firstElementChild.remove();
}

function clearConsole() {
  consoleBox.replaceChildren();
  line = null;
  pendingBreak = '';
}

// CR LF, LF CR, a lone CR and a lone LF each end a line, as a terminal shows them; a
// tab stays a tab; every other control byte and every byte above 0x7E shows as \xNN.
function appendConsole(text) {
  const atEnd = consoleBox.scrollTop + consoleBox.clientHeight >= consoleBox.scrollHeight - 4;
  let plain = '';
  const flush = () => {
    if (!plain) return;
    if (!line) newLine();
    line.appendChild(document.createTextNode(plain));
    plain = '';
  };
  for (const ch of text) {
    const code = ch.charCodeAt(0);
    if (ch === '\n' || ch === '\r') {
      if (pendingBreak && pendingBreak !== ch) {
        pendingBreak = '';
        continue;
      }
      flush();
      if (!line) newLine();
      newLine();
      pendingBreak = ch;
      continue;
    }
    pendingBreak = '';
    if (code === 9 || (code >= 0x20 && code < 0x7f)) {
      plain += ch;
      continue;
    }
    flush();
    if (!line) newLine();
    const esc = document.createElement('span');
    esc.className = 'esc';
    esc.textContent = hex(code);
    line.appendChild(esc);
  }
  flush();
  if (atEnd) consoleBox.scrollTop = consoleBox.scrollHeight;
}

// ---- the phone

const messagesBox = $('messages');
let messageCount = 0;

// Text from a peer, with control and direction-changing characters made visible.
function visible(text) {
  return String(text).replace(/[\u0000-\u0009\u000b-\u001f\u007f-\u009f\u200b-\u200f\u202a-\u202e\u2066-\u2069]/g,
    (c) => {
      const code = c.codePointAt(0);
      return code < 0x100 ? hex(code) : '\\u{' + code.toString(16).toUpperCase() + '}';
    });
}

// The gateway's receipt time in UTC, named as such: neither the device's zone nor the
// browser's (that one is in the title).
function when(iso) {
  const d = new Date(iso);
  if (Number.isNaN(d.getTime())) return visible(iso);
  return d.toLocaleString('en-GB', { timeZone: 'UTC', month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit',
    second: '2-digit', hourCycle: 'h23' }) + ' UTC';
}

function whenHere(iso) {
  const d = new Date(iso);
  if (Number.isNaN(d.getTime())) return visible(iso);
  return d.toLocaleString([], { timeZoneName: 'short' }) + ' in this browser\'s time zone';
}

function clearMessages() {
  messagesBox.replaceChildren();
  const empty = document.createElement('p');
  empty.className = 'empty';
  empty.textContent = 'No SMS yet.';
  messagesBox.appendChild(empty);
  messageCount = 0;
  $('sms-count').textContent = '';
}

function addMessage(m) {
  if (messageCount === 0) messagesBox.replaceChildren();
  messageCount += 1;
  const box = document.createElement('div');
  box.className = 'sms';
  box.dataset.seq = String(m.seq);
  const head = document.createElement('div');
  head.className = 'sms-head';
  const to = document.createElement('span');
  to.className = 'sms-to';
  to.textContent = 'to ' + visible(m.to);
  const at = document.createElement('time');
  at.className = 'sms-time';
  at.dateTime = String(m.received_at);
  at.title = whenHere(m.received_at);
  at.textContent = when(m.received_at);
  head.append(to, at);
  const body = document.createElement('div');
  body.className = 'sms-body';
  body.textContent = visible(m.body);
  box.append(head, body);
  messagesBox.appendChild(box);
  messagesBox.scrollTop = messagesBox.scrollHeight;
  $('sms-count').textContent = messageCount + ' received';
}

// ---- the run's state and the world's switches

function setText(id, text, cls) {
  const el = $(id);
  el.textContent = text || '\u2013';
  el.className = cls || '';
}

function fillSelect(select, names, current) {
  if (select.dataset.names !== names.join(',')) {
    select.replaceChildren(...names.map((n) => {
      const o = document.createElement('option');
      o.value = n;
      o.textContent = n;
      return o;
    }));
    select.dataset.names = names.join(',');
  }
  if (document.activeElement !== select) select.value = current;
}

function showState(s) {
  const r = s.run;
  let phase = r.phase;
  if (r.phase === 'running') phase = 'running: ' + r.step + (r.time_retries ? ' (' + r.time_retries + ' retries)' : '');
  if (r.phase === 'idle') phase = 'idle, ' + r.runs + (r.runs === 1 ? ' run' : ' runs');
  setText('st-phase', phase, r.phase === 'running' ? 'good' : '');
  setText('st-connection', r.connection, r.connection.startsWith('joined') ? 'good' : '');
  setText('st-time', r.time);
  setText('st-token', r.token, r.token.startsWith('received') ? 'good' : (r.token && r.token !== 'requested' ? 'bad' : ''));
  const sms = (r.sms || '') + (s.messages ? (r.sms ? '; ' : '') + s.messages + ' accepted by the gateway' : '');
  setText('st-sms', sms, r.sms === 'posted' ? 'good' : (r.sms ? 'bad' : ''));
  setText('st-error', r.last_error, r.last_error ? 'bad' : '');

  const sw = s.switches;
  const aps = $('aps');
  aps.replaceChildren(...sw.access_points.map((ap) => {
    const b = document.createElement('button');
    b.type = 'button';
    b.dataset.ssid = ap.ssid;
    b.dataset.up = String(ap.up);
    b.className = ap.up ? 'on' : 'off';
    b.textContent = visible(ap.ssid) + (ap.up ? ': up' : ': down');
    b.title = ap.up ? 'take the access point away' : 'bring the access point back';
    b.addEventListener('click', () => send('/api/ap', { ssid: ap.ssid, up: !ap.up }, 'world-note'));
    return b;
  }));
  fillSelect($('ntp'), sw.ntp_modes, sw.ntp);
  fillSelect($('gateway'), sw.gateway_modes, sw.gateway);
  $('bytes-row').hidden = $('gateway').value !== 'token-huge';
}

// ---- requests

async function post(path, body) {
  const r = await fetch(path, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'X-Board-Token': token },
    body: JSON.stringify(body),
  });
  let answer = {};
  try {
    answer = await r.json();
  } catch (e) {
    answer = {};
  }
  if (!r.ok) throw new Error(answer.error || 'HTTP ' + r.status);
  return answer;
}

async function send(path, body, noteId) {
  const note = $(noteId);
  try {
    const a = await post(path, body);
    note.className = 'note';
    note.textContent = a.said || '';
    return a;
  } catch (e) {
    note.className = 'note bad';
    note.textContent = e.message;
    return null;
  }
}

function intOf(id, fallback) {
  const v = Number.parseInt($(id).value, 10);
  return Number.isFinite(v) ? v : fallback;
}

async function press(button, el) {
  el.classList.add('down');
  const edges = intOf('edges', 1);
  const spacing = intOf('spacing', 0);
  const a = await send('/api/press', { button, edges, spacing_ms: spacing }, 'press-note');
  el.classList.remove('down');
  if (a) {
    $('press-note').textContent = button + ' pressed, ' + a.edges + (a.edges === 1 ? ' edge' : ' edges') +
      (a.edges > 1 ? ', ' + a.spacing_ms + ' ms apart' : '');
  }
}

for (const b of document.querySelectorAll('.cap')) b.addEventListener('click', () => press(b.dataset.button, b));
$('ntp').addEventListener('change', (e) => send('/api/ntp', { mode: e.target.value }, 'world-note'));
$('gateway').addEventListener('change', (e) => {
  const mode = e.target.value;
  $('bytes-row').hidden = mode !== 'token-huge';
  const body = mode === 'token-huge' ? { mode, bytes: intOf('gateway-bytes', 40000) } : { mode };
  send('/api/gateway', body, 'world-note');
});

// ---- the event stream

function connect() {
  const link = $('link');
  const events = new EventSource('/api/events?token=' + encodeURIComponent(token));
  events.addEventListener('open', () => {
    link.textContent = 'live';
    link.className = 'link live';
  });
  events.addEventListener('error', () => {
    link.textContent = 'world not reachable; retrying';
    link.className = 'link down';
  });
  events.addEventListener('hello', () => {
    clearConsole();
    clearMessages();
  });
  events.addEventListener('console-reset', clearConsole);
  events.addEventListener('console-dropped', (e) => appendConsole('[' + e.data + ' earlier bytes not kept]\n'));
  events.addEventListener('console', (e) => appendConsole(JSON.parse(e.data).text));
  events.addEventListener('messages-reset', clearMessages);
  events.addEventListener('message', (e) => addMessage(JSON.parse(e.data)));
  events.addEventListener('state', (e) => showState(JSON.parse(e.data)));
}

$('st-zone').textContent = deviceZone ? '(device, ' + deviceZone + ')' : '(device\'s local time)';

if (token) {
  connect();
} else {
  $('no-token').hidden = false;
  $('link').textContent = 'no token';
}
