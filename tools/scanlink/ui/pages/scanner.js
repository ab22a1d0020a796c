// scanlink ui: the Scanner page: the ports, one scanner connected on one
// of them, its files (write, read, verify, delete) and its clock, the
// operations followed through the `op` events.
import { S, schedule } from './state.js';
import {
  $, el, fmtBytes, fmtRate, fmtLeft, fmtTime, hex32, portLabel, shortLabel, longLabel, setBar,
  ApiError, api, saveDownload, askFile, askConfirm,
} from './common.js';

// The page's own state.
const P = {
  port: null,           // the port connected to
  model: null,
  files: [],
  requesting: false,    // a request of this page is on its way
  ops: new Map(),       // op id -> last op event
  mine: new Set(),      // op ids this page started
  watching: null,       // op id whose progress is shown
  clock: null,          // {device, pc, at, none}
};

// ---- Ports ------------------------------------------------------------------

// The list of ports (S.ports, from the latest `ports` event).
export function drawPorts() {
  const ports = S.ports;
  const body = $('ports-body');
  body.replaceChildren();
  for (const p of ports) {
    const connected = p.port === P.port;
    const name = el('td', null, el('span', { class: 'port-name', text: shortLabel(p), title: longLabel(p) }),
      shortLabel(p) !== p.port ? el('span', { class: 'port-path mono', text: longLabel(p) }) : null);
    let action;
    if (p.console) {
      action = el('span', { class: 'tag console', title: 'The system console: not offered for Connect', text: 'console – not offered' });
    } else {
      action = el('button', {
        type: 'button', class: connected ? 'small secondary' : 'small',
        // The accessible name starts with the visible text (speech input
        // users say what they see).
        'data-port': p.port, 'aria-label': (connected ? 'Connect again to ' : 'Connect to ') + portLabel(p),
        text: connected ? 'Connect again' : 'Connect',
        onclick: () => connect(p.port),
      });
    }
    const row = el('tr', { class: (p.console ? 'console ' : '') + (connected ? 'selected' : ''), 'data-port': p.port },
      name,
      el('td', { class: 'mono', text: p.usb_id || '–' }),
      el('td', { class: 'mono', text: p.usb_serial || '–' }),
      el('td', { text: p.description || '–' }),
      el('td', null, connected ? el('span', { class: 'tag connected', text: 'connected' }) : null, ' ', action));
    body.append(row);
  }
  $('ports-empty').hidden = ports.length > 0;
  if (P.port && !ports.some((p) => p.port === P.port)) {
    showMessage('The port ' + P.port + ' is gone: plug the cradle back in, or choose another port.', 'warn');
  }
  updateButtons();
}

// ---- Buttons and messages -------------------------------------------------------

function portBusy() {
  if (P.requesting) return true;
  for (const op of P.ops.values())
    if (op.port === P.port && op.state === 'working') return true;
  return false;
}

function updateButtons() {
  const busy = portBusy();
  const on = P.port !== null && P.model !== null;
  // A file that is not held cannot be read or deleted.
  for (const b of document.querySelectorAll('#files-body button'))
    b.disabled = busy || !on || (['read', 'delete'].includes(b.dataset.action) && b.closest('tr').dataset.held !== 'yes');
  for (const b of document.querySelectorAll('#ports-body button')) b.disabled = busy;
  $('refresh-files').disabled = busy || P.port === null;
  $('clock-set').disabled = busy || !on;
  $('clock-read').disabled = busy || !on;
}

function showError(text) {
  const box = $('scanner-error');
  $('scanner-error-text').textContent = text || '';
  box.hidden = !text;
}
function showMessage(text, kind) {
  const m = $('scanner-message');
  m.textContent = text || '';
  m.dataset.kind = kind || 'ok';
  m.hidden = !text;
}

// Runs a request of the Scanner page with the buttons off; its failure
// (the server's own words) goes into the error box.
async function request(fn) {
  P.requesting = true;
  updateButtons();
  try {
    return await fn();
  } catch (e) {
    showError(e.message);
    return null;
  } finally {
    P.requesting = false;
    updateButtons();
  }
}

// ---- The scanner and its files ------------------------------------------------------

// The device's name of a file ("Q580T.DAT").
function deviceName(f) {
  if (f.device_file) return f.device_file;
  return f.ext && !String(f.name).includes('.') ? f.name + '.' + f.ext : f.name;
}
function fileName(index) {
  const f = P.files.find((x) => x.index === index);
  return f ? deviceName(f) : 'file ' + index;
}
// A head's model text up to its first byte that is not printable text
// (a program's head may hold its own bytes after the model's name).
function printable(text) {
  const m = /^[\x20-\x7e]*/.exec(String(text));
  return m[0].trim() || '(not text)';
}

async function connect(port) {
  showError('');
  showMessage('');
  P.port = port;
  P.model = null;
  P.files = [];
  P.clock = null;
  drawFiles();
  drawClock();
  drawPorts();
  $('device-summary').textContent = 'Detecting the scanner on ' + port + '…';
  await request(async () => {
    const d = await api('POST', '/api/scanner/detect', { port });
    if (!d || !d.ok) throw new ApiError((d && d.error) || 'no scanner answered', 200);
    P.model = d.model;
    drawSummary();
    await loadFiles();
    await readClock();
  });
  if (P.model === null) drawSummary();
}

export function drawSummary() {
  const s = $('device-summary');
  s.replaceChildren();
  if (P.port === null) {
    s.textContent = 'Not connected: choose a port and press Connect.';
  } else if (P.model === null) {
    s.append('No scanner detected on ', el('strong', { text: P.port }), '.');
  } else {
    const p = S.ports.find((x) => x.port === P.port);
    const shown = p ? portLabel(p) : P.port;
    s.append(el('strong', { id: 'device-model', text: P.model }), ' on ',
      el('strong', { text: shown }), shown !== P.port ? ' (' + P.port + ')' : '');
  }
}

async function loadFiles() {
  const r = await api('POST', '/api/scanner/files', { port: P.port });
  if (!r || !r.ok) throw new ApiError((r && r.error) || 'the file table could not be read', 200);
  if (r.model) P.model = r.model;
  P.files = Array.isArray(r.files) ? r.files : [];
  drawSummary();
  drawFiles();
}

async function refreshFiles() {
  if (P.port === null) return;
  await request(loadFiles);
}

function drawFiles() {
  const body = $('files-body');
  body.replaceChildren();
  $('files-table').hidden = P.files.length === 0;
  for (const f of P.files) {
    const held = f.held
      ? el('td', null, el('span', { class: 'held-yes', text: 'held' + (typeof f.held_size === 'number' ? ', ' + fmtBytes(f.held_size) : '') }),
        el('span', { class: 'head-info', text: [f.head_model ? 'model ' + printable(f.head_model) : '', f.head_checksum != null ? 'checksum ' + hex32(f.head_checksum) : ''].filter(Boolean).join(' · ') }))
      : el('td', null, el('span', { class: 'held-no', text: 'not held' }));
    const name = deviceName(f);
    const actions = el('td', { class: 'actions' },
      el('button', { type: 'button', class: 'small', 'data-action': 'write', 'aria-label': 'Write ' + name, text: 'Write…', onclick: () => sendFile('write', f) }),
      el('button', { type: 'button', class: 'small secondary', 'data-action': 'read', 'aria-label': 'Read ' + name, text: 'Read', disabled: !f.held, onclick: () => startRead(f) }),
      el('button', { type: 'button', class: 'small secondary', 'data-action': 'verify', 'aria-label': 'Verify ' + name, title: 'Write a file, read it back and compare', text: 'Verify…', onclick: () => sendFile('verify', f) }),
      el('button', { type: 'button', class: 'small danger', 'data-action': 'delete', 'aria-label': 'Delete ' + name, text: 'Delete', disabled: !f.held, onclick: () => confirmDelete(f) }));
    body.append(el('tr', { 'data-index': f.index, 'data-held': f.held ? 'yes' : 'no' },
      el('td', { class: 'num', text: String(f.index) }),
      el('td', { class: 'mono', text: name }),
      el('td', { class: 'num', text: fmtBytes(f.size) }),
      held, actions));
  }
  updateButtons();
}

// ---- Starting operations -------------------------------------------------------------

async function startOp(fn) {
  showError('');
  showMessage('');
  const r = await request(fn);
  if (r && typeof r.op === 'number') {
    P.mine.add(r.op);
    P.watching = r.op;
    const seen = P.ops.get(r.op);
    // Its end may have come before this answer: a read is saved now.
    if (seen && seen.kind === 'read' && seen.state === 'done') opEnded(seen);
    schedule('progress', drawProgress);
    updateButtons();
  }
}

function startRead(f) {
  startOp(() => api('POST', '/api/scanner/read', { port: P.port, index: f.index }));
}

// Write or verify: a file of this PC chosen in the file dialog, sent with
// its name (for the history's records) to the port connected when the
// dialog opened.
async function sendFile(kind, f) {
  const port = P.port;
  const write = kind === 'write';
  const name = deviceName(f);
  const file = await askFile({
    title: (write ? 'Write to ' : 'Verify ') + name,
    text: write
      ? 'The file you choose replaces what the scanner holds at index ' + f.index + ' (' + name + ', a region of ' + fmtBytes(f.size) + ').'
      : 'Verify writes the file you choose to ' + name + ' (index ' + f.index + ', a region of ' + fmtBytes(f.size) +
        '), reads it back and compares the two. What the scanner holds there is replaced.',
    ok: write ? 'Write' : 'Write and verify',
    region: f.size,
  });
  if (!file) return;
  const q = '?port=' + encodeURIComponent(port) + '&index=' + f.index + '&name=' + encodeURIComponent(file.name);
  startOp(() => api('POST', '/api/scanner/' + kind + q, undefined, file));
}

async function confirmDelete(f) {
  const port = P.port;
  const name = deviceName(f);
  const yes = await askConfirm({
    title: 'Delete ' + name + '?',
    text: name + ' (index ' + f.index + ') is deleted from the scanner on ' + port +
      '. It cannot be brought back from the scanner: keep a copy on this PC if you need it.',
  });
  if (yes) startOp(() => api('POST', '/api/scanner/delete', { port, index: f.index }));
}

// ---- Operation events -------------------------------------------------------------

const kindWords = {
  write: 'Writing', read: 'Reading', verify: 'Verifying', delete: 'Deleting', detect: 'Detecting',
  files: 'Reading the file table', clock: 'Reading the clock', clock_set: 'Setting the clock',
};
const kindNouns = {
  write: 'Write', read: 'Read', verify: 'Verify', delete: 'Delete', detect: 'Detect',
  files: 'File table', clock: 'Clock', clock_set: 'Clock set',
};

// An `op` event.
export function onOp(op) {
  if (typeof op.id !== 'number') return;
  const before = P.ops.get(op.id);
  P.ops.set(op.id, op);
  if (op.port === P.port && op.state === 'working' && P.watching !== op.id &&
      (P.watching === null || (P.ops.get(P.watching) || {}).state !== 'working'))
    P.watching = op.id;  // an operation started elsewhere on this port
  if (op.id === P.watching) schedule('progress', drawProgress);
  const ended = op.state === 'done' || op.state === 'failed';
  const wasEnded = before && (before.state === 'done' || before.state === 'failed');
  if (ended && !wasEnded) {
    opEnded(op);
    // Forget old ones.
    if (P.ops.size > 200) for (const id of [...P.ops.keys()].slice(0, 100)) if (id !== P.watching) P.ops.delete(id);
  }
  updateButtons();
}

function opTitle(op) {
  const k = (op.state === 'working' ? kindWords[op.kind] : kindNouns[op.kind]) || op.kind;
  const hasFile = ['write', 'read', 'verify', 'delete'].includes(op.kind);
  return k + (hasFile && typeof op.index === 'number' ? ' ' + fileName(op.index) : '');
}

function drawProgress() {
  const op = P.watching !== null ? P.ops.get(P.watching) : null;
  const bar = $('op-bar');
  bar.dataset.op = P.watching !== null ? String(P.watching) : '';
  if (!op) {
    $('op-label').textContent = P.watching !== null ? 'Starting…' : 'No operation running.';
    $('op-figures').textContent = '';
    bar.dataset.state = '';
    setBar(bar, 0);
    return;
  }
  let pct = typeof op.pct === 'number' ? op.pct : 0;
  if (op.state === 'done') pct = 100;
  let label = opTitle(op);
  if (op.state === 'done') label += ': done';
  else if (op.state === 'failed') label += ': failed';
  else label += '…';
  $('op-label').textContent = label;
  const figs = [];
  if (typeof op.bytes === 'number' && typeof op.total === 'number' && op.total > 0)
    figs.push(fmtBytes(op.bytes) + ' of ' + fmtBytes(op.total));
  if (op.state === 'working') {
    const r = fmtRate(op.rate);
    if (r) figs.push(r);
    const l = fmtLeft(op.left);
    if (l) figs.push(l);
  }
  $('op-figures').textContent = figs.join(' · ');
  bar.dataset.state = op.state;
  setBar(bar, pct);
}

function opEnded(op) {
  if (op.port !== P.port) return;
  const mine = P.mine.has(op.id);
  const name = typeof op.index === 'number' ? fileName(op.index) : '';
  const res = op.result || {};
  if (op.state === 'failed') {
    showError(op.error || 'the operation failed');
    if (['write', 'delete'].includes(op.kind)) refreshFiles();
    return;
  }
  switch (op.kind) {
    case 'write':
      showMessage('Wrote ' + name + (typeof op.total === 'number' ? ' (' + fmtBytes(op.total) + ')' : '') + '.');
      refreshFiles();
      break;
    case 'delete':
      showMessage('Deleted ' + name + ' from the scanner.');
      refreshFiles();
      break;
    case 'verify':
      if (res.match === true) showMessage('Verified ' + name + ': the scanner holds exactly what the chosen file gives.');
      else if (res.match === false) showError(res.error || name + ' differs from what was written.');
      else showMessage('Verified ' + name + '.');
      refreshFiles();
      break;
    case 'read':
      if (mine) {
        download(op.id, name);
        showMessage('Read ' + name + (typeof op.total === 'number' ? ' (' + fmtBytes(op.total) + ')' : '') + ': the browser saves it as ' + name + '.');
      }
      break;
    default:
      break;
  }
}

// The read file, saved by the browser. Served once, it is taken by a POST
// (with the token), which no other page can make.
function download(id, name) {
  saveDownload('POST', '/api/download/' + id, name).catch((e) => showError(e.message));
}

// ---- Clock -------------------------------------------------------------------------

async function readClock() {
  // The models with a clock, as the server lists them.
  const withClock = S.state && Array.isArray(S.state.has_clock) ? S.state.has_clock : null;
  if (withClock && P.model && !withClock.includes(P.model)) {
    P.clock = { none: 'The ' + P.model + ' has no clock.' };
    drawClock();
    return;
  }
  const r = await api('POST', '/api/scanner/clock', { port: P.port });
  if (r && r.ok && r.clock !== false && r.device_time) {
    P.clock = { device: Date.parse(r.device_time), pc: Date.parse(r.pc_time || new Date().toISOString()), at: performance.now(), none: null };
  } else {
    P.clock = { none: (r && r.error) || 'The ' + (P.model || 'scanner') + ' has no clock.' };
  }
  drawClock();
}

function drawClock() {
  const box = $('clock-box');
  box.hidden = P.clock === null;
  if (P.clock === null) return;
  $('clock-yes').hidden = P.clock.none !== null;
  $('clock-no').hidden = P.clock.none === null;
  if (P.clock.none !== null) {
    $('clock-no').textContent = P.clock.none;
    return;
  }
  const gone = performance.now() - P.clock.at;
  $('clock-device').textContent = fmtTime(P.clock.device + gone);
  $('clock-pc').textContent = fmtTime(P.clock.pc + gone);
  const diff = Math.round((P.clock.device - P.clock.pc) / 1000);
  const a = Math.abs(diff);
  const span = a < 120 ? a + ' s' : a < 7200 ? Math.round(a / 60) + ' min' : a < 172800 ? Math.round(a / 3600) + ' h'
    : Math.round(a / 86400) + ' days';
  // The clocks count whole seconds: a second apart is in step.
  $('clock-diff').textContent = isNaN(diff) ? '–' : a <= 1 ? 'in step' : 'scanner ' + span + (diff < 0 ? ' behind' : ' ahead');
}

async function setClock() {
  showError('');
  showMessage('');
  await request(async () => {
    const r = await api('POST', '/api/scanner/clock/set', { port: P.port });
    if (!r || !r.ok) throw new ApiError((r && r.error) || 'the clock was not set', 200);
    showMessage('The scanner\'s clock is set to the PC\'s time.');
    await readClock();
  });
}

// ---- Start --------------------------------------------------------------------------

export function init() {
  $('refresh-files').addEventListener('click', () => { showError(''); refreshFiles(); });
  $('clock-read').addEventListener('click', () => { showError(''); request(readClock); });
  $('clock-set').addEventListener('click', setClock);
  // The clocks shown tick while the page is in view.
  setInterval(() => { if (P.clock && P.clock.none === null && !$('page-scanner').hidden) drawClock(); }, 1000);
  drawSummary();
}
