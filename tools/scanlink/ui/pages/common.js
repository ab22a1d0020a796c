// scanlink ui: what every page uses: elements, figures and times as text,
// the requests to the server, its live updates, and the two dialogs.

export const $ = (id) => document.getElementById(id);

export function el(tag, attrs, ...children) {
  const e = document.createElement(tag);
  if (attrs) {
    for (const [k, v] of Object.entries(attrs)) {
      if (v == null || v === false) continue;
      if (k === 'class') e.className = v;
      else if (k === 'text') e.textContent = v;
      else if (k.startsWith('on')) e.addEventListener(k.slice(2), v);
      else e.setAttribute(k, v === true ? '' : v);
    }
  }
  for (const c of children) if (c != null) e.append(c);
  return e;
}

// ---- Formatting -------------------------------------------------------------

export function fmtBytes(n) {
  if (typeof n !== 'number' || !isFinite(n)) return '–';
  if (n < 1024) return n + ' B';
  if (n < 1024 * 1024) return (n / 1024).toFixed(1) + ' KB';
  return (n / (1024 * 1024)).toFixed(2) + ' MB';
}
export function fmtRate(r) {
  return typeof r === 'number' && r > 0 ? fmtBytes(Math.round(r)) + '/s' : '';
}
export function fmtLeft(s) {
  if (typeof s !== 'number' || !isFinite(s) || s < 0) return '';
  s = Math.round(s);
  if (s < 60) return s + ' s left';
  const m = Math.floor(s / 60);
  return m + ' min ' + (s % 60) + ' s left';
}
export function fmtSeconds(s) {
  return typeof s === 'number' ? s.toFixed(1) + ' s' : '–';
}
// A 32-bit number as 0x0012ABCD; anything else as its text.
export function hex32(v) {
  if (typeof v === 'number') return '0x' + (v >>> 0).toString(16).toUpperCase().padStart(8, '0');
  return v == null ? '' : String(v);
}

function pad2(n) { return String(n).padStart(2, '0'); }
// "2026-12-15 14:30:05" of a date, read in local time or in UTC.
function dateText(d, utc) {
  const [y, mo, day, h, mi, s] = utc
    ? [d.getUTCFullYear(), d.getUTCMonth(), d.getUTCDate(), d.getUTCHours(), d.getUTCMinutes(), d.getUTCSeconds()]
    : [d.getFullYear(), d.getMonth(), d.getDate(), d.getHours(), d.getMinutes(), d.getSeconds()];
  return y + '-' + pad2(mo + 1) + '-' + pad2(day) + ' ' + pad2(h) + ':' + pad2(mi) + ':' + pad2(s);
}
// A moment (milliseconds since 1970) in this PC's time.
export function fmtTime(ms) {
  const d = new Date(ms);
  if (isNaN(d.getTime())) return '–';
  return dateText(d, false);
}
// A record's time as `scanlink history` shows it: the station's own clock,
// with its offset from UTC ("2026-12-15 14:30:05 +01:00").
export function fmtStationTime(timeUtc, offsetMin) {
  const ms = Date.parse(timeUtc);
  if (isNaN(ms)) return String(timeUtc || '');
  const off = typeof offsetMin === 'number' ? offsetMin : 0;
  const a = Math.abs(off);
  return dateText(new Date(ms + off * 60000), true) + ' ' +
    (off < 0 ? '-' : '+') + pad2(Math.floor(a / 60)) + ':' + pad2(a % 60);
}

export function baseName(p) {
  const s = String(p || '');
  const i = Math.max(s.lastIndexOf('/'), s.lastIndexOf('\\'));
  return i >= 0 ? s.slice(i + 1) : s;
}

// ---- Names of ports ---------------------------------------------------------

// A port (of a `ports` or `tile` event) by its stable name or label.
export function portLabel(p) { return p.shown || baseName(p.port) || p.port; }
// The short name of a port or tile (its label, or "ttyUSB0 @ 1-1.4") and
// the whole of it for its title: `shown`, or the port where `shown` is
// the label itself.
export function shortLabel(p) { return p.short || baseName(p.port) || p.port; }
export function longLabel(p) { return p.shown && p.shown !== shortLabel(p) ? p.shown : p.port; }

// A progress bar (.fill and .pct inside) at `pct` percent.
export function setBar(bar, pct) {
  pct = Math.max(0, Math.min(100, Math.round(pct)));
  bar.setAttribute('aria-valuenow', String(pct));
  bar.querySelector('.fill').style.width = pct + '%';
  bar.querySelector('.pct').textContent = pct + '%';
}

export function banner(text) {
  const b = $('banner');
  b.textContent = text || '';
  b.hidden = !text;
}

// ---- The session token ---------------------------------------------------------

// The token of this tab: handed to the page by the server (a <meta> in the
// page it answers the printed address or the launcher's form with), kept
// in this tab's sessionStorage (per origin and tab: another ui server, or
// another tab, has its own), and sent with every request as
// `Authorization: Bearer`, which no page of another origin can send.
// The address is replaced with one without the token.
const TOKEN_KEY = 'scanlink-token';

function takeToken() {
  const meta = document.querySelector('meta[name="scanlink-token"]');
  if (meta) {
    try { sessionStorage.setItem(TOKEN_KEY, meta.content); } catch (e) { /* kept in memory only */ }
    meta.remove();
  }
  if (meta || location.search) window.history.replaceState(null, '', '/' + location.hash);
  let kept = null;
  try { kept = sessionStorage.getItem(TOKEN_KEY); } catch (e) { kept = null; }
  return kept || (meta ? meta.content : '');
}

const token = takeToken();

// fetch() with the session's token: every request of every page goes
// through here. A request that changes something carries X-Scanlink too.
export function authFetch(path, opts = {}) {
  const headers = Object.assign({}, opts.headers || {});
  if (token) headers['Authorization'] = 'Bearer ' + token;
  if (opts.method && opts.method !== 'GET') headers['X-Scanlink'] = '1';
  return fetch(path, Object.assign({ cache: 'no-store', credentials: 'omit' }, opts, { headers }));
}

// ---- Requests ---------------------------------------------------------------

export class ApiError extends Error {
  constructor(message, status) { super(message); this.status = status; }
}

const REFUSED = 'refused: open the address that scanlink ui printed (with its token) again';

// The message of a failed answer: the server's own, or one of its status.
function failure(res, data) {
  let msg = data && typeof data.error === 'string' ? data.error : '';
  if (!msg && res.status === 403) msg = REFUSED;
  if (!msg && res.status === 409) msg = 'busy: an operation is already running on this port';
  if (!msg) msg = 'the request failed (HTTP ' + res.status + ')';
  return new ApiError(msg, res.status);
}

async function send(method, path, opts) {
  try {
    return await authFetch(path, Object.assign({ method }, opts));
  } catch (e) {
    throw new ApiError('scanlink ui does not answer: is the program still running?', 0);
  }
}

// A request and its JSON answer. A JSON body is sent for `body`, raw bytes
// for `raw`.
export async function api(method, path, body, raw) {
  const opts = { headers: {} };
  if (raw !== undefined) {
    opts.headers['Content-Type'] = 'application/octet-stream';
    opts.body = raw;
  } else if (body !== undefined) {
    opts.headers['Content-Type'] = 'application/json';
    opts.body = JSON.stringify(body);
  }
  const res = await send(method, path, opts);
  const text = await res.text();
  let data = null;
  try { data = text ? JSON.parse(text) : null; } catch (e) { data = null; }
  if (!res.ok) throw failure(res, data);
  return data;
}

// The file name of a Content-Disposition header ("attachment;
// filename="x.bin""); `fallback` without one.
function fileName(disposition, fallback) {
  const m = /filename="([^"]*)"/.exec(disposition || '');
  return (m && m[1]) || fallback || 'download';
}

// A download: fetched with the token (by `method`: a one-shot download is
// a POST), saved by the browser from a Blob under the name the server
// gives. The name saved under.
export async function saveDownload(method, path, fallbackName) {
  const res = await send(method, path, {});
  if (!res.ok) {
    let data = null;
    try { data = JSON.parse(await res.text()); } catch (e) { data = null; }
    throw failure(res, data);
  }
  const blob = await res.blob();
  const name = fileName(res.headers.get('Content-Disposition'), fallbackName);
  const url = URL.createObjectURL(blob);
  const a = el('a', { href: url, download: name });
  a.hidden = true;
  document.body.append(a);
  a.click();
  a.remove();
  // The browser has taken the bytes once the click is handled.
  setTimeout(() => URL.revokeObjectURL(url), 60000);
  return name;
}

// A link (`<a href download>`) whose file is fetched with the token.
export function downloadLink(a, onError) {
  a.addEventListener('click', (ev) => {
    ev.preventDefault();
    saveDownload('GET', a.getAttribute('href'), a.getAttribute('download')).catch((e) => onError(e.message));
  });
}

// ---- Live updates -------------------------------------------------------------

// /api/events, read with fetch() (which sends the token, as an
// EventSource cannot) as the text/event-stream it is; it is opened again
// three seconds (or what a `retry:` line said) after it broke or ended,
// with the last `id:` seen as Last-Event-ID, as an EventSource is.
let retryMs = 3000;
let lastId = '';
let stream = null;      // {abort} of the stream being read
let retryTimer = null;

function setLink(state, text) {
  $('link-state').dataset.state = state;
  $('link-text').textContent = text;
}

// Reads the events of `body` (a ReadableStream) to its end, handing each
// (name, data) to `dispatch`.
async function readEvents(body, dispatch) {
  const reader = body.getReader();
  const decoder = new TextDecoder();
  let buffer = '';
  let name = '';
  let data = [];
  for (;;) {
    const { value, done } = await reader.read();
    if (done) return;
    buffer += decoder.decode(value, { stream: true });
    let nl;
    while ((nl = buffer.search(/\r\n|\r|\n/)) >= 0) {
      const line = buffer.slice(0, nl);
      buffer = buffer.slice(nl + (buffer.startsWith('\r\n', nl) ? 2 : 1));
      if (line === '') {
        if (data.length) dispatch(name || 'message', data.join('\n'));
        name = '';
        data = [];
        continue;
      }
      if (line.startsWith(':')) continue;  // a comment: the connection kept alive
      const colon = line.indexOf(':');
      const field = colon < 0 ? line : line.slice(0, colon);
      let rest = colon < 0 ? '' : line.slice(colon + 1);
      if (rest.startsWith(' ')) rest = rest.slice(1);
      if (field === 'event') name = rest;
      else if (field === 'data') data.push(rest);
      else if (field === 'id' && !rest.includes('\0')) lastId = rest;
      else if (field === 'retry' && /^\d+$/.test(rest)) retryMs = Number(rest);
    }
  }
}

// Opens /api/events: `handlers` maps an event's name to the function that
// takes its data; `onOpen` runs each time the connection is (back) up.
export function openEvents(handlers, onOpen) {
  if (retryTimer !== null) { clearTimeout(retryTimer); retryTimer = null; }
  if (stream) stream.abort();
  const mine = new AbortController();
  stream = mine;
  const dispatch = (name, text) => {
    const fn = handlers[name];
    if (!fn) return;
    let data;
    try { data = JSON.parse(text); } catch (e) { return; }
    fn(data);
  };
  (async () => {
    let refused = false;
    try {
      const headers = { Accept: 'text/event-stream' };
      if (lastId) headers['Last-Event-ID'] = lastId;
      const res = await authFetch('/api/events', { headers, signal: mine.signal });
      if (!res.ok || !res.body) {
        refused = res.status === 403;
        throw new Error('HTTP ' + res.status);
      }
      setLink('connected', 'connected');
      banner('');
      onOpen();
      await readEvents(res.body, dispatch);
    } catch (e) {
      /* said below */
    }
    if (stream !== mine) return;  // closed or opened again meanwhile
    setLink('disconnected', 'disconnected');
    banner(refused ? REFUSED
      : 'Disconnected from scanlink ui: trying again. Operations may still be running; their results show once the connection is back.');
    retryTimer = setTimeout(() => openEvents(handlers, onOpen), retryMs);
  })();
}

// ---- Dialogs ------------------------------------------------------------------

// The file dialog: a file of this PC for a region of `region` bytes.
let fileAsk = null;     // {region, resolve} while the dialog is open

export function askFile({ title, text, ok, region }) {
  if (fileAsk) fileAsk.resolve(null);
  $('file-dialog-title').textContent = title;
  $('file-dialog-text').textContent = text;
  $('file-dialog-ok').textContent = ok;
  $('file-input').value = '';
  $('file-dialog').returnValue = '';
  $('file-dialog-info').textContent = '';
  $('file-dialog-ok').disabled = true;
  const answer = new Promise((resolve) => { fileAsk = { region, resolve }; });
  $('file-dialog').showModal();
  $('file-input').focus();
  return answer;
}

function onFileChosen() {
  const file = $('file-input').files[0];
  const info = $('file-dialog-info');
  info.dataset.kind = '';
  if (!file || !fileAsk) {
    info.textContent = '';
    $('file-dialog-ok').disabled = true;
    return;
  }
  info.textContent = file.name + ': ' + file.size + ' bytes (' + fmtBytes(file.size) + ').';
  if (typeof fileAsk.region === 'number' && file.size > fileAsk.region) {
    info.dataset.kind = 'warn';
    info.textContent += ' It is larger than the ' + fmtBytes(fileAsk.region) + ' region: the scanner is likely to refuse it.';
  }
  $('file-dialog-ok').disabled = false;
}

function onFileDialogClose() {
  const d = $('file-dialog');
  const file = $('file-input').files[0];
  const ask = fileAsk;
  fileAsk = null;
  if (!ask) return;
  const chosen = d.returnValue === 'ok' && file ? file : null;
  d.returnValue = '';
  ask.resolve(chosen);
}

// The confirmation: true when its OK button was pressed. Cancel has the
// focus.
let confirmAsk = null;  // resolve while the dialog is open

export function askConfirm({ title, text }) {
  if (confirmAsk) confirmAsk(false);
  $('confirm-title').textContent = title;
  $('confirm-text').textContent = text;
  const d = $('confirm-dialog');
  d.returnValue = '';
  const answer = new Promise((resolve) => { confirmAsk = resolve; });
  d.showModal();
  $('confirm-cancel').focus();
  return answer;
}

function onConfirmClose() {
  const resolve = confirmAsk;
  confirmAsk = null;
  if (resolve) resolve($('confirm-dialog').returnValue === 'ok');
}

export function initDialogs() {
  $('file-input').addEventListener('change', onFileChosen);
  $('file-input').addEventListener('input', onFileChosen);
  $('file-dialog').addEventListener('close', onFileDialogClose);
  $('file-dialog-cancel').addEventListener('click', () => $('file-dialog').close('cancel'));
  $('confirm-dialog').addEventListener('close', onConfirmClose);
}
