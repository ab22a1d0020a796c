// scanlink ui: the Scanner page (one scanner), the Station page (a job on
// many ports), fed by /api/events, and the History page (the records of
// `scanlink history`). Plain JavaScript, no libraries.
'use strict';

(function () {
  const $ = (id) => document.getElementById(id);

  // ---- Formatting ---------------------------------------------------------

  function fmtBytes(n) {
    if (typeof n !== 'number' || !isFinite(n)) return '–';
    if (n < 1024) return n + ' B';
    if (n < 1024 * 1024) return (n / 1024).toFixed(1) + ' KB';
    return (n / (1024 * 1024)).toFixed(2) + ' MB';
  }
  function fmtRate(r) {
    return typeof r === 'number' && r > 0 ? fmtBytes(Math.round(r)) + '/s' : '';
  }
  function fmtLeft(s) {
    if (typeof s !== 'number' || !isFinite(s) || s < 0) return '';
    s = Math.round(s);
    if (s < 60) return s + ' s left';
    const m = Math.floor(s / 60);
    return m + ' min ' + (s % 60) + ' s left';
  }
  function fmtSeconds(s) {
    return typeof s === 'number' ? s.toFixed(1) + ' s' : '–';
  }
  function pad2(n) { return String(n).padStart(2, '0'); }
  function fmtTime(ms) {
    const d = new Date(ms);
    if (isNaN(d.getTime())) return '–';
    return d.getFullYear() + '-' + pad2(d.getMonth() + 1) + '-' + pad2(d.getDate()) + ' ' +
      pad2(d.getHours()) + ':' + pad2(d.getMinutes()) + ':' + pad2(d.getSeconds());
  }
  function hex32(v) {
    if (typeof v === 'number') return '0x' + (v >>> 0).toString(16).toUpperCase().padStart(8, '0');
    return v == null ? '' : String(v);
  }
  function el(tag, attrs, ...children) {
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
  function baseName(p) {
    const s = String(p || '');
    const i = Math.max(s.lastIndexOf('/'), s.lastIndexOf('\\'));
    return i >= 0 ? s.slice(i + 1) : s;
  }

  // ---- Requests -------------------------------------------------------------

  class ApiError extends Error {
    constructor(message, status) { super(message); this.status = status; }
  }

  // Every request carries the session cookie; every state-changing one the
  // X-Scanlink header. A JSON body is sent for `body`, raw bytes for `raw`.
  async function api(method, path, body, raw) {
    const opts = { method, credentials: 'same-origin', cache: 'no-store', headers: {} };
    if (method !== 'GET') opts.headers['X-Scanlink'] = '1';
    if (raw !== undefined) {
      opts.headers['Content-Type'] = 'application/octet-stream';
      opts.body = raw;
    } else if (body !== undefined) {
      opts.headers['Content-Type'] = 'application/json';
      opts.body = JSON.stringify(body);
    }
    let res;
    try {
      res = await fetch(path, opts);
    } catch (e) {
      throw new ApiError('scanlink ui does not answer: is the program still running?', 0);
    }
    const text = await res.text();
    let data = null;
    try { data = text ? JSON.parse(text) : null; } catch (e) { data = null; }
    if (!res.ok) {
      let msg = data && typeof data.error === 'string' ? data.error : '';
      if (!msg && res.status === 403) msg = 'refused: open the address that scanlink ui printed (with its token) again';
      if (!msg && res.status === 409) msg = 'busy: an operation is already running on this port';
      if (!msg) msg = 'the request failed (HTTP ' + res.status + ')';
      throw new ApiError(msg, res.status);
    }
    return data;
  }

  // ---- Application state ------------------------------------------------------

  const S = {
    state: null,          // /api/state
    locked: false,
    ports: [],            // from the `ports` event
    // Scanner page
    port: null,           // the port connected to
    model: null,
    files: [],
    requesting: false,    // a request of this page is on its way
    ops: new Map(),       // op id -> last op event
    mine: new Set(),      // op ids this page started
    watching: null,       // op id whose progress is shown
    clock: null,          // {device, pc, at}
    // Station page
    jobs: [],
    run: { state: 'idle' },
    tiles: new Map(),     // port -> last tile event
    tileEls: new Map(),   // port -> element
    dirtyTiles: new Set(),
    stopsSent: 0,
    runEvents: 0,         // `run` events seen
  };

  // ---- Throttled drawing: at most every 200 ms whatever the event rate ------

  const dirty = new Set();
  let drawTimer = null;
  function schedule(what) {
    dirty.add(what);
    if (drawTimer === null) drawTimer = setTimeout(flush, 200);
  }
  function flush() {
    drawTimer = null;
    const what = new Set(dirty);
    dirty.clear();
    if (what.has('progress')) drawProgress();
    if (what.has('tiles')) drawTiles();
  }

  // ---- Pages and tabs -----------------------------------------------------------

  const PAGES = { scanner: 'Scanner', station: 'Station', history: 'History' };
  function currentPage() {
    if (S.locked) return 'station';
    const name = location.hash.slice(1);
    return name === 'station' || name === 'history' ? name : 'scanner';
  }
  let shownPage = null;
  function showPage() {
    const page = currentPage();
    for (const name of Object.keys(PAGES)) {
      $('page-' + name).hidden = name !== page;
      const tab = $('tab-' + name);
      if (name === page) tab.setAttribute('aria-current', 'page');
      else tab.removeAttribute('aria-current');
    }
    document.title = PAGES[page] + ' – scanlink';
    // The History page shows the records as they are when it is opened.
    if (page === 'history' && shownPage !== 'history' && S.state !== null) loadHistory();
    shownPage = page;
  }

  function banner(text) {
    const b = $('banner');
    b.textContent = text || '';
    b.hidden = !text;
  }

  // ---- Live updates ------------------------------------------------------------

  let source = null;
  let retryTimer = null;
  function setLink(state, text) {
    $('link-state').dataset.state = state;
    $('link-text').textContent = text;
  }
  function openEvents() {
    if (retryTimer !== null) { clearTimeout(retryTimer); retryTimer = null; }
    if (source) source.close();
    source = new EventSource('/api/events', { withCredentials: true });
    source.onopen = () => {
      setLink('connected', 'connected');
      banner('');
      refreshState();
    };
    source.onerror = () => {
      setLink('disconnected', 'disconnected');
      banner('Disconnected from scanlink ui: trying again. Operations may still be running; their results show once the connection is back.');
      // The browser tries again by itself unless it gave up (CLOSED).
      if (source.readyState === EventSource.CLOSED && retryTimer === null)
        retryTimer = setTimeout(openEvents, 3000);
    };
    const on = (name, fn) => source.addEventListener(name, (ev) => {
      let data;
      try { data = JSON.parse(ev.data); } catch (e) { return; }
      fn(data);
    });
    on('ports', (d) => onPorts(Array.isArray(d.ports) ? d.ports : []));
    on('op', onOp);
    on('tile', onTile);
    on('run', onRun);
  }

  async function refreshState() {
    try {
      const st = await api('GET', '/api/state');
      applyState(st);
    } catch (e) {
      banner(e.message);
    }
  }

  function applyState(st) {
    const first = S.state === null;
    S.state = st || {};
    S.locked = !!S.state.locked;
    $('version').textContent = S.state.version ? 'version ' + S.state.version : '';
    $('tab-scanner').hidden = S.locked;
    $('tab-history').hidden = S.locked;
    $('tabs').hidden = S.locked;
    applyHistoryState(first);
    $('job-choice').hidden = S.locked;
    $('job-locked').hidden = !S.locked;
    const jobs = Array.isArray(S.state.jobs) ? S.state.jobs : [];
    if (S.locked) $('job-locked-name').textContent = jobs[0] || '';
    if (first) {
      const filter = Array.isArray(S.state.ports_filter) ? S.state.ports_filter : [];
      $('run-ports').value = filter.join('\n');
      if (typeof S.state.retries === 'number') $('run-retries').value = String(S.state.retries);
      $('run-ports-hint').textContent = filter.length
        ? (filter.length > 2 ? 'The ' + filter.length + ' ports' : filter.join(' ')) +
          ' given at start. Leave ' + (filter.length === 1 ? 'it' : 'them') + ' for every matching port.'
        : 'No ports were given at start: name the ports or patterns such as /dev/ttyUSB*.';
    }
    if (S.locked && location.hash !== '#station') history.replaceState(null, '', '#station');
    showPage();
    loadJobs();
  }

  // ---- Scanner page: ports -------------------------------------------------------

  function portLabel(p) { return p.shown || baseName(p.port) || p.port; }
  // The short name of a port or tile (its label, or "ttyUSB0 @ 1-1.4") and
  // the whole of it for its title: `shown`, or the port where `shown` is
  // the label itself.
  function shortLabel(p) { return p.short || baseName(p.port) || p.port; }
  function longLabel(p) { return p.shown && p.shown !== shortLabel(p) ? p.shown : p.port; }

  function onPorts(ports) {
    S.ports = ports;
    const body = $('ports-body');
    body.replaceChildren();
    for (const p of ports) {
      const connected = p.port === S.port;
      const name = el('td', null, el('span', { class: 'port-name', text: shortLabel(p), title: longLabel(p) }),
        shortLabel(p) !== p.port ? el('span', { class: 'port-path mono', text: longLabel(p) }) : null);
      let action;
      if (p.console) {
        action = el('span', { class: 'tag console', title: 'The system console: not offered for Connect', text: 'console – not offered' });
      } else {
        action = el('button', {
          type: 'button', class: connected ? 'small secondary' : 'small',
          'data-port': p.port, 'aria-label': 'Connect to ' + portLabel(p),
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
    if (S.port && !ports.some((p) => p.port === S.port)) {
      showMessage('The port ' + S.port + ' is gone: plug the cradle back in, or choose another port.', 'warn');
    }
    updateButtons();
  }

  // ---- Scanner page: operations ------------------------------------------------

  function portBusy() {
    if (S.requesting) return true;
    for (const op of S.ops.values())
      if (op.port === S.port && op.state === 'working') return true;
    return false;
  }

  function updateButtons() {
    const busy = portBusy();
    const on = S.port !== null && S.model !== null;
    // A file that is not held cannot be read or deleted.
    for (const b of document.querySelectorAll('#files-body button'))
      b.disabled = busy || !on || (['read', 'delete'].includes(b.dataset.action) && b.closest('tr').dataset.held !== 'yes');
    for (const b of document.querySelectorAll('#ports-body button')) b.disabled = busy;
    $('refresh-files').disabled = busy || S.port === null;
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
    S.requesting = true;
    updateButtons();
    try {
      return await fn();
    } catch (e) {
      showError(e.message);
      return null;
    } finally {
      S.requesting = false;
      updateButtons();
    }
  }

  // The device's name of a file ("Q580T.DAT").
  function deviceName(f) {
    if (f.device_file) return f.device_file;
    return f.ext && !String(f.name).includes('.') ? f.name + '.' + f.ext : f.name;
  }
  function fileName(index) {
    const f = S.files.find((x) => x.index === index);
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
    S.port = port;
    S.model = null;
    S.files = [];
    S.clock = null;
    drawFiles();
    drawClock();
    onPorts(S.ports);
    $('device-summary').textContent = 'Detecting the scanner on ' + port + '…';
    await request(async () => {
      const d = await api('POST', '/api/scanner/detect', { port });
      if (!d || !d.ok) throw new ApiError((d && d.error) || 'no scanner answered', 200);
      S.model = d.model;
      drawSummary();
      await loadFiles();
      await readClock();
    });
    if (S.model === null) drawSummary();
  }

  function drawSummary() {
    const s = $('device-summary');
    s.replaceChildren();
    if (S.port === null) {
      s.textContent = 'Not connected: choose a port and press Connect.';
    } else if (S.model === null) {
      s.append('No scanner detected on ', el('strong', { text: S.port }), '.');
    } else {
      const p = S.ports.find((x) => x.port === S.port);
      const shown = p ? portLabel(p) : S.port;
      s.append(el('strong', { id: 'device-model', text: S.model }), ' on ',
        el('strong', { text: shown }), shown !== S.port ? ' (' + S.port + ')' : '');
    }
  }

  async function loadFiles() {
    const r = await api('POST', '/api/scanner/files', { port: S.port });
    if (!r || !r.ok) throw new ApiError((r && r.error) || 'the file table could not be read', 200);
    if (r.model) S.model = r.model;
    S.files = Array.isArray(r.files) ? r.files : [];
    drawSummary();
    drawFiles();
  }

  function drawFiles() {
    const body = $('files-body');
    body.replaceChildren();
    $('files-table').hidden = S.files.length === 0;
    for (const f of S.files) {
      const held = f.held
        ? el('td', null, el('span', { class: 'held-yes', text: 'held' + (typeof f.held_size === 'number' ? ', ' + fmtBytes(f.held_size) : '') }),
          el('span', { class: 'head-info', text: [f.head_model ? 'model ' + printable(f.head_model) : '', f.head_checksum != null ? 'checksum ' + hex32(f.head_checksum) : ''].filter(Boolean).join(' · ') }))
        : el('td', null, el('span', { class: 'held-no', text: 'not held' }));
      const name = deviceName(f);
      const actions = el('td', { class: 'actions' },
        el('button', { type: 'button', class: 'small', 'data-action': 'write', 'aria-label': 'Write ' + name, text: 'Write…', onclick: () => openFileDialog('write', f) }),
        el('button', { type: 'button', class: 'small secondary', 'data-action': 'read', 'aria-label': 'Read ' + name, text: 'Read', disabled: !f.held, onclick: () => startRead(f) }),
        el('button', { type: 'button', class: 'small secondary', 'data-action': 'verify', 'aria-label': 'Verify ' + name, title: 'Write a file, read it back and compare', text: 'Verify…', onclick: () => openFileDialog('verify', f) }),
        el('button', { type: 'button', class: 'small danger', 'data-action': 'delete', 'aria-label': 'Delete ' + name, text: 'Delete', disabled: !f.held, onclick: () => confirmDelete(f) }));
      body.append(el('tr', { 'data-index': f.index, 'data-held': f.held ? 'yes' : 'no' },
        el('td', { class: 'num', text: String(f.index) }),
        el('td', { class: 'mono', text: name }),
        el('td', { class: 'num', text: fmtBytes(f.size) }),
        held, actions));
    }
    updateButtons();
  }

  async function startOp(fn) {
    showError('');
    showMessage('');
    const r = await request(fn);
    if (r && typeof r.op === 'number') {
      S.mine.add(r.op);
      S.watching = r.op;
      const seen = S.ops.get(r.op);
      // Its end may have come before this answer: a read is saved now.
      if (seen && seen.kind === 'read' && seen.state === 'done') opEnded(seen);
      schedule('progress');
      updateButtons();
    }
  }

  function startRead(f) {
    startOp(() => api('POST', '/api/scanner/read', { port: S.port, index: f.index }));
  }

  // ---- Dialogs ---------------------------------------------------------------------

  let fileDialogFor = null;
  function openFileDialog(kind, f) {
    fileDialogFor = { kind, file: f, port: S.port };
    const write = kind === 'write';
    const name = deviceName(f);
    $('file-dialog-title').textContent = (write ? 'Write to ' : 'Verify ') + name;
    $('file-dialog-text').textContent = write
      ? 'The file you choose replaces what the scanner holds at index ' + f.index + ' (' + name + ', a region of ' + fmtBytes(f.size) + ').'
      : 'Verify writes the file you choose to ' + name + ' (index ' + f.index + ', a region of ' + fmtBytes(f.size) +
        '), reads it back and compares the two. What the scanner holds there is replaced.';
    $('file-dialog-ok').textContent = write ? 'Write' : 'Write and verify';
    $('file-input').value = '';
    $('file-dialog').returnValue = '';
    $('file-dialog-info').textContent = '';
    $('file-dialog-ok').disabled = true;
    $('file-dialog').showModal();
    $('file-input').focus();
  }
  function onFileChosen() {
    const file = $('file-input').files[0];
    const info = $('file-dialog-info');
    info.dataset.kind = '';
    if (!file || !fileDialogFor) {
      info.textContent = '';
      $('file-dialog-ok').disabled = true;
      return;
    }
    info.textContent = file.name + ': ' + file.size + ' bytes (' + fmtBytes(file.size) + ').';
    if (typeof fileDialogFor.file.size === 'number' && file.size > fileDialogFor.file.size) {
      info.dataset.kind = 'warn';
      info.textContent += ' It is larger than the ' + fmtBytes(fileDialogFor.file.size) + ' region: the scanner is likely to refuse it.';
    }
    $('file-dialog-ok').disabled = false;
  }
  function onFileDialogClose() {
    const d = $('file-dialog');
    const file = $('file-input').files[0];
    const what = fileDialogFor;
    fileDialogFor = null;
    if (d.returnValue !== 'ok' || !file || !what) return;
    d.returnValue = '';
    // The file's name on the PC goes with it, for the history's records.
    const q = '?port=' + encodeURIComponent(what.port) + '&index=' + what.file.index + '&name=' + encodeURIComponent(file.name);
    startOp(() => api('POST', '/api/scanner/' + what.kind + q, undefined, file));
  }

  let confirmFor = null;
  function confirmDelete(f) {
    confirmFor = { file: f, port: S.port };
    const name = deviceName(f);
    $('confirm-title').textContent = 'Delete ' + name + '?';
    $('confirm-text').textContent = name + ' (index ' + f.index + ') is deleted from the scanner on ' + S.port +
      '. It cannot be brought back from the scanner: keep a copy on this PC if you need it.';
    const d = $('confirm-dialog');
    d.returnValue = '';
    d.showModal();
    $('confirm-cancel').focus();
  }
  function onConfirmClose() {
    const d = $('confirm-dialog');
    const what = confirmFor;
    confirmFor = null;
    if (d.returnValue !== 'ok' || !what) return;
    startOp(() => api('POST', '/api/scanner/delete', { port: what.port, index: what.file.index }));
  }

  // ---- Operation events -------------------------------------------------------------

  const kindWords = {
    write: 'Writing', read: 'Reading', verify: 'Verifying', delete: 'Deleting', detect: 'Detecting',
    files: 'Reading the file table', clock: 'Reading the clock', clock_set: 'Setting the clock',
  };

  function onOp(op) {
    if (typeof op.id !== 'number') return;
    const before = S.ops.get(op.id);
    S.ops.set(op.id, op);
    if (op.port === S.port && op.state === 'working' && S.watching !== op.id &&
        (S.watching === null || (S.ops.get(S.watching) || {}).state !== 'working'))
      S.watching = op.id;  // an operation started elsewhere on this port
    if (op.id === S.watching) schedule('progress');
    const ended = op.state === 'done' || op.state === 'failed';
    const wasEnded = before && (before.state === 'done' || before.state === 'failed');
    if (ended && !wasEnded) {
      opEnded(op);
      // Forget old ones.
      if (S.ops.size > 200) for (const id of [...S.ops.keys()].slice(0, 100)) if (id !== S.watching) S.ops.delete(id);
    }
    updateButtons();
  }

  const kindNouns = {
    write: 'Write', read: 'Read', verify: 'Verify', delete: 'Delete', detect: 'Detect',
    files: 'File table', clock: 'Clock', clock_set: 'Clock set',
  };

  function opTitle(op) {
    const k = (op.state === 'working' ? kindWords[op.kind] : kindNouns[op.kind]) || op.kind;
    const hasFile = ['write', 'read', 'verify', 'delete'].includes(op.kind);
    return k + (hasFile && typeof op.index === 'number' ? ' ' + fileName(op.index) : '');
  }

  function drawProgress() {
    const op = S.watching !== null ? S.ops.get(S.watching) : null;
    const bar = $('op-bar');
    bar.dataset.op = S.watching !== null ? String(S.watching) : '';
    if (!op) {
      $('op-label').textContent = S.watching !== null ? 'Starting…' : 'No operation running.';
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
  function setBar(bar, pct) {
    pct = Math.max(0, Math.min(100, Math.round(pct)));
    bar.setAttribute('aria-valuenow', String(pct));
    bar.querySelector('.fill').style.width = pct + '%';
    bar.querySelector('.pct').textContent = pct + '%';
  }

  function opEnded(op) {
    if (op.port !== S.port) return;
    const mine = S.mine.has(op.id);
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

  function download(id, name) {
    const a = el('a', { href: '/api/download/' + id, download: name || '' });
    a.hidden = true;
    document.body.append(a);
    a.click();
    a.remove();
  }

  async function refreshFiles() {
    if (S.port === null) return;
    await request(loadFiles);
  }

  // ---- Clock -------------------------------------------------------------------------

  async function readClock() {
    // The models with a clock, as the server lists them.
    const withClock = S.state && Array.isArray(S.state.has_clock) ? S.state.has_clock : null;
    if (withClock && S.model && !withClock.includes(S.model)) {
      S.clock = { none: 'The ' + S.model + ' has no clock.' };
      drawClock();
      return;
    }
    const r = await api('POST', '/api/scanner/clock', { port: S.port });
    if (r && r.ok && r.clock !== false && r.device_time) {
      S.clock = { device: Date.parse(r.device_time), pc: Date.parse(r.pc_time || new Date().toISOString()), at: performance.now(), none: null };
    } else {
      S.clock = { none: (r && r.error) || 'The ' + (S.model || 'scanner') + ' has no clock.' };
    }
    drawClock();
  }

  function drawClock() {
    const box = $('clock-box');
    box.hidden = S.clock === null;
    if (S.clock === null) return;
    $('clock-yes').hidden = S.clock.none !== null;
    $('clock-no').hidden = S.clock.none === null;
    if (S.clock.none !== null) {
      $('clock-no').textContent = S.clock.none;
      return;
    }
    const gone = performance.now() - S.clock.at;
    $('clock-device').textContent = fmtTime(S.clock.device + gone);
    $('clock-pc').textContent = fmtTime(S.clock.pc + gone);
    const diff = Math.round((S.clock.device - S.clock.pc) / 1000);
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
      const r = await api('POST', '/api/scanner/clock/set', { port: S.port });
      if (!r || !r.ok) throw new ApiError((r && r.error) || 'the clock was not set', 200);
      showMessage('The scanner\'s clock is set to the PC\'s time.');
      await readClock();
    });
  }

  // ---- Station page -------------------------------------------------------------

  let jobsLoading = false;
  async function loadJobs() {
    if (jobsLoading) return;
    jobsLoading = true;
    try {
      const jobs = await api('GET', '/api/jobs');
      S.jobs = Array.isArray(jobs) ? jobs : [];
      const sel = $('job-select');
      const keep = sel.value;
      sel.replaceChildren();
      for (const j of S.jobs) sel.append(el('option', { value: j.name, text: j.name + (j.error ? ' (does not load)' : '') }));
      if (S.jobs.some((j) => j.name === keep)) sel.value = keep;
      if (S.locked && S.jobs.length) sel.value = S.jobs[0].name;
      drawJob();
    } catch (e) {
      stationError(e.message);
    } finally {
      jobsLoading = false;
    }
  }

  function chosenJob() {
    const name = S.locked ? (S.state.jobs || [])[0] : $('job-select').value;
    return S.jobs.find((j) => j.name === name) || (name ? { name, steps: [] } : null);
  }

  function drawJob() {
    const j = chosenJob();
    const body = $('job-steps-body');
    body.replaceChildren();
    const err = $('job-error');
    err.textContent = j && j.error ? j.error : '';
    err.hidden = !(j && j.error);
    if (!j) {
      body.append(el('tr', null, el('td', { colspan: 3, class: 'empty', text: 'No job files in the jobs folder.' })));
    } else {
      for (const st of j.steps || [])
        body.append(el('tr', null, el('td', { text: st.step || '' }), el('td', { class: 'mono', text: st.file || '' }),
          el('td', { class: 'num', text: typeof st.size === 'number' ? fmtBytes(st.size) : '' })));
    }
    drawRunButtons();
  }

  function stationError(text) {
    const b = $('station-error');
    b.textContent = text || '';
    b.hidden = !text;
  }

  function runPorts() {
    const list = $('run-ports').value.split(/\s+/).filter(Boolean);
    const filter = (S.state && S.state.ports_filter) || [];
    // The patterns given at start are sent as none: the server uses them.
    if (list.length === filter.length && list.every((p, i) => p === filter[i])) return [];
    return list;
  }

  async function startRun(ev) {
    ev.preventDefault();
    const j = chosenJob();
    if (!j) return;
    stationError('');
    const retries = parseInt($('run-retries').value, 10);
    $('run-start').disabled = true;
    const seen = S.runEvents;
    try {
      await api('POST', '/api/station/start', {
        job: j.name, ports: runPorts(), watch: $('run-watch').checked, retries: isNaN(retries) ? 0 : Math.max(0, retries),
      });
      S.stopsSent = 0;
      // Running until the server's own word on it comes.
      if (S.runEvents === seen) onRun({ state: 'running', job: j.name, watch: $('run-watch').checked }, true);
    } catch (e) {
      stationError(e.message);
    } finally {
      drawRunButtons();
    }
  }

  async function stopRun() {
    stationError('');
    try {
      await api('POST', '/api/station/stop', {});
      S.stopsSent += 1;
    } catch (e) {
      stationError(e.message);
    }
    drawRunButtons();
  }

  async function dryRun() {
    const j = chosenJob();
    if (!j) return;
    stationError('');
    const out = $('dry-out');
    out.replaceChildren(el('p', { class: 'hint', text: 'Asking the scanners…' }));
    $('dry-box').hidden = false;
    $('run-dry').disabled = true;
    try {
      const r = await api('POST', '/api/jobs/dry-run', { job: j.name, ports: runPorts() });
      drawDryRun(r);
    } catch (e) {
      out.replaceChildren(el('div', { class: 'error-box small', role: 'alert', text: e.message }));
    } finally {
      drawRunButtons();
    }
  }

  // The dry run's results, each as `run --dry-run --json` writes it.
  function drawDryRun(r) {
    const out = $('dry-out');
    out.replaceChildren();
    let list = Array.isArray(r) ? r : r && Array.isArray(r.results) ? r.results : r ? [r] : [];
    if (r && !Array.isArray(r) && r.summary && typeof r.summary === 'object') list = list.concat([r.summary]);
    let any = false;
    for (const x of list) {
      if (!x || typeof x !== 'object') continue;
      if (x.summary === true) {
        out.append(el('p', { text: (x.succeeded ?? 0) + ' of ' + (x.scanners ?? 0) + ' scanners checked' + (x.ok ? '.' : ': some would fail.') }));
        continue;
      }
      any = true;
      const div = el('div', { class: 'dry-port' });
      const who = x.name || x.port || '?';
      const head = el('p', null, el('strong', { text: who }), ' (' + (x.model || '–') + ')');
      div.append(head);
      if (x.ok === false) div.append(el('p', { class: 'result-failed', text: '✖ ' + (x.error || 'would fail') }));
      const plan = x.plan;
      if (plan) {
        const ul = el('ul');
        ul.append(el('li', { text: 'program on the scanner: ' + (plan.program == null ? 'none' : plan.program) }));
        for (const w of plan.writes || [])
          ul.append(el('li', { text: 'would write ' + w.file + ' (' + w.bytes + ' bytes) to ' + w.device_file +
            ' (index ' + w.index + ', region ' + w.region + ' bytes)' + (w.sha256 ? (w.pinned ? ', SHA-256 pinned and matching' : '') : '') }));
        if (plan.clock != null) ul.append(el('li', { text: 'would set the clock' }));
        if (plan.verify) ul.append(el('li', { text: 'would read every file back and compare' }));
        div.append(ul);
      }
      out.append(div);
    }
    if (!any && !out.childElementCount) out.append(el('p', { class: 'empty', text: 'No scanners answered on these ports.' }));
  }

  const runWords = {
    idle: 'Idle.',
    running: 'Running',
    stopping: 'Stopping: the steps in progress finish, nothing new starts.',
    stopping_now: 'Stopping now.',
    ended: 'The run has ended.',
  };

  function onRun(r, local) {
    if (!local) S.runEvents += 1;
    const prev = S.run.state;
    S.run = r || { state: 'idle' };
    const st = S.run.state;
    if (st === 'running' && prev !== 'running' && prev !== 'stopping' && prev !== 'stopping_now') {
      // A new run: fresh tiles, no old summary.
      S.tiles.clear();
      S.tileEls.clear();
      $('tiles').replaceChildren();
      $('summary-box').hidden = true;
      S.stopsSent = 0;
    }
    if (st === 'idle' || st === 'ended') S.stopsSent = 0;
    let text = runWords[st] || st;
    if (st === 'running') text = 'Running ' + (S.run.job || '') + (S.run.watch ? ' (watching the cradles until stopped)' : '') + '.';
    $('run-state').textContent = text;
    $('run-state').dataset.state = st;
    if (st === 'ended' && Array.isArray(S.run.summary)) {
      const n = drawSummaryTable(S.run.summary);
      const rs = $('run-state');
      rs.replaceChildren('The run has ended: ' + n.good + ' of ' + n.total + ' scanners succeeded. ',
        el('a', { href: '#summary-title', onclick: (e) => { e.preventDefault(); $('summary-box').scrollIntoView(); $('summary-download').focus(); }, text: 'Summary' }));
    }
    drawRunButtons();
  }

  function drawRunButtons() {
    const st = S.run.state;
    const going = st === 'running' || st === 'stopping' || st === 'stopping_now';
    const j = chosenJob();
    $('run-start').disabled = going || !j || !!j.error;
    $('run-dry').disabled = going || !j || !!j.error;
    $('job-select').disabled = going;
    $('run-ports').disabled = going;
    $('run-retries').disabled = going;
    $('run-watch').disabled = going;
    const stop = $('run-stop');
    stop.disabled = !going || st === 'stopping_now';
    stop.textContent = st === 'stopping' || st === 'stopping_now' || S.stopsSent > 0 ? 'Stop now' : 'Stop';
  }

  // ---- Tiles ------------------------------------------------------------------------

  const tileWords = {
    waiting: ['◷', 'Waiting'],
    working: ['▶', 'Working'],
    passed: ['✔', 'Passed'],
    failed: ['✖', 'Failed'],
    lost: ['⚠', 'Left without its files'],
  };

  function onTile(t) {
    if (!t || !t.port) return;
    S.tiles.set(t.port, t);
    S.dirtyTiles.add(t.port);
    schedule('tiles');
  }

  // A name short enough for a tile's heading: a path's last part, or the
  // end of a long name (where cradles' names differ).
  function shortName(name) {
    if (name.length <= 24) return name;
    if (name.includes('/') || name.includes('\\')) return baseName(name);
    return '…' + name.slice(-23);
  }

  function tileId(port) { return 'tile-' + port.replace(/[^A-Za-z0-9_-]/g, '_'); }

  function makeTile(port) {
    const id = tileId(port);
    const li = el('li', { class: 'tile', id, 'data-port': port, 'aria-labelledby': id + '-name' },
      el('h3', { id: id + '-name', class: 'tile-name' }),
      el('p', { class: 'tile-port mono', text: port }),
      el('p', { class: 'state' }),
      el('dl', { class: 'facts' },
        el('div', null, el('dt', { text: 'Model' }), el('dd', { class: 'f-model' })),
        el('div', null, el('dt', { text: 'Try' }), el('dd', { class: 'f-try' })),
        el('div', null, el('dt', { text: 'Rate' }), el('dd', { class: 'f-rate' })),
        el('div', { class: 'wide' }, el('dt', { text: 'Step' }), el('dd', { class: 'f-step' }))),
      el('p', { class: 'tile-error' }),
      el('div', { class: 'bar', role: 'progressbar', 'aria-valuemin': '0', 'aria-valuemax': '100', 'aria-label': 'Progress' },
        el('div', { class: 'fill' }), el('span', { class: 'pct' })));
    return li;
  }

  function drawTiles() {
    const list = $('tiles');
    let added = false;
    for (const port of S.dirtyTiles) {
      const t = S.tiles.get(port);
      if (!t) continue;
      let li = S.tileEls.get(port);
      if (!li) {
        li = makeTile(port);
        S.tileEls.set(port, li);
        added = true;
      }
      const state = tileWords[t.state] ? t.state : 'waiting';
      const [icon, word] = tileWords[state];
      li.dataset.state = state;
      const heading = li.querySelector('.tile-name');
      heading.textContent = shortName(shortLabel(t));
      heading.title = longLabel(t);
      // The whole name (or the port) in small print under the short one.
      const small = longLabel(t) !== heading.textContent ? longLabel(t) : '';
      // (Written right to left so that a cut keeps the end; the marks keep the text itself in order.)
      li.querySelector('.tile-port').textContent = small ? '\u200e' + small + '\u200e' : '';
      li.querySelector('.tile-port').title = small;
      li.querySelector('.tile-port').hidden = !small;
      li.querySelector('.state').textContent = icon + ' ' + word;
      li.querySelector('.f-model').textContent = t.model || '–';
      li.querySelector('.f-step').textContent = t.step || '–';
      li.querySelector('.f-try').textContent = typeof t.try === 'number' && t.try > 0 ? String(t.try) : '–';
      li.querySelector('.f-rate').textContent = state === 'working' ? fmtRate(t.rate) || '–' : '–';
      let pct = typeof t.pct === 'number' ? t.pct : 0;
      if (state === 'passed') pct = 100;
      setBar(li.querySelector('.bar'), pct);
      li.querySelector('.tile-error').textContent = t.error || '';
    }
    S.dirtyTiles.clear();
    if (added) {
      // Tiles in the order of their names.
      const sorted = [...S.tileEls.entries()].sort((a, b) => {
        const na = shortLabel(S.tiles.get(a[0]) || { port: a[0] });
        const nb = shortLabel(S.tiles.get(b[0]) || { port: b[0] });
        return na.localeCompare(nb, undefined, { numeric: true });
      });
      list.replaceChildren(...sorted.map((e) => e[1]));
    }
    $('tiles-empty').hidden = S.tileEls.size > 0;
  }

  // ---- Summary ---------------------------------------------------------------------

  function resultOf(r) {
    const lost = Array.isArray(r.steps) && r.steps.some((s) => s && s.device_file_lost);
    if (r.ok) return ['result-ok', r.dry_run ? '✔ checked' : '✔ passed'];
    if (lost) return ['result-lost', '⚠ left without its files'];
    return ['result-failed', '✖ failed'];
  }

  function drawSummaryTable(list) {
    const rows = list.filter((r) => r && typeof r === 'object' && r.summary !== true);
    const total = list.find((r) => r && r.summary === true);
    rows.sort((a, b) => String(a.name || a.port).localeCompare(String(b.name || b.port), undefined, { numeric: true }));
    const body = $('summary-body');
    body.replaceChildren();
    let good = 0;
    for (const r of rows) {
      const [cls, word] = resultOf(r);
      if (r.ok) good += 1;
      body.append(el('tr', { 'data-port': r.port || '' },
        el('td', null, el('span', { class: 'port-name', text: r.name || baseName(r.port) }),
          r.name && r.name !== r.port ? el('span', { class: 'port-path mono', text: r.port }) : null),
        el('td', { text: r.model || '–' }),
        el('td', { class: cls, text: word }),
        el('td', { class: 'num', text: fmtSeconds(r.seconds) }),
        el('td', { text: r.error || '' })));
    }
    $('summary-count').textContent = good + ' of ' + rows.length + ' scanners succeeded' +
      (total && typeof total.seconds === 'number' ? ' in ' + fmtSeconds(total.seconds) : '') + '.';
    $('summary-box').hidden = false;
    return { good, total: rows.length };
  }

  // ---- History page ---------------------------------------------------------------

  // The form's filters as the query of /api/history and /api/history.csv:
  // the names of `scanlink history`'s options, empty ones left out.
  function historyQuery() {
    const q = new URLSearchParams();
    for (const name of ['since', 'until', 'port', 'model', 'file', 'sha256', 'limit']) {
      const v = $('h-' + name).value.trim();
      if (v !== '') q.set(name, v);
    }
    if ($('h-failed').checked) q.set('failed', '1');
    return q.toString();
  }
  function updateCsvLink() {
    const q = historyQuery();
    $('history-csv').href = '/api/history.csv' + (q ? '?' + q : '');
  }

  function historyOn() {
    return !(S.state && S.state.history && S.state.history.on === false);
  }

  function applyHistoryState(first) {
    const h = (S.state && S.state.history) || {};
    const on = historyOn();
    $('history-off').hidden = on;
    $('history-form').hidden = !on;
    $('history-table').closest('section').hidden = !on;
    $('history-where').textContent = on && h.where ? 'The history is kept in ' + h.where + '.' : '';
    if (first) {
      const models = Array.isArray(S.state.models) ? S.state.models : [];
      const select = $('h-model');
      for (const m of models) select.append(el('option', { value: m, text: m }));
      updateCsvLink();
      if (currentPage() === 'history') loadHistory();
    }
  }

  // The record's time as `scanlink history` shows it: the station's own
  // clock, with its offset from UTC.
  function stationTime(r) {
    const ms = Date.parse(r.time_utc);
    if (isNaN(ms)) return String(r.time_utc || '');
    const off = typeof r.utc_offset_min === 'number' ? r.utc_offset_min : 0;
    const d = new Date(ms + off * 60000);
    const a = Math.abs(off);
    return d.getUTCFullYear() + '-' + pad2(d.getUTCMonth() + 1) + '-' + pad2(d.getUTCDate()) + ' ' +
      pad2(d.getUTCHours()) + ':' + pad2(d.getUTCMinutes()) + ':' + pad2(d.getUTCSeconds()) + ' ' +
      (off < 0 ? '-' : '+') + pad2(Math.floor(a / 60)) + ':' + pad2(a % 60);
  }

  function historyRow(r) {
    const operation = r.command + (r.step ? ': ' + r.step : '');
    const device = (typeof r.file_index === 'number' ? '#' + r.file_index + ' ' : '') + (r.device_file || '');
    const reads = r.command === 'read' || r.command === 'snapshot';
    const error = !r.ok && r.error ? (typeof r.error_code === 'number' ? '[' + r.error_code + '] ' : '') + r.error : '';
    const portTitle = [r.port, r.port_by_path, r.port_by_id].filter((p) => p).join('\n');
    const sha = r.pc_sha256 || '';
    return el('tr', { class: r.ok ? '' : 'failed', 'data-uuid': r.uuid },
      el('td', { class: 'nowrap', text: stationTime(r) }),
      el('td', { text: r.station || '' }),
      el('td', { text: r.operator || '' }),
      el('td', { text: operation }),
      el('td', { class: 'mono nowrap', title: portTitle || null, text: baseName(r.port) }),
      el('td', { text: r.model || '' }),
      el('td', { class: 'nowrap', text: device }),
      el('td', { class: 'pc-file', title: r.pc_file ? (reads ? 'read into ' : 'sent from ') + r.pc_file : null,
        text: r.pc_file || '' }),
      el('td', { class: 'num', title: typeof r.pc_size === 'number' ? r.pc_size + ' bytes' : null,
        text: typeof r.pc_size === 'number' ? fmtBytes(r.pc_size) : '' }),
      el('td', { class: 'mono sha', title: sha || null, text: sha.slice(0, 12) }),
      el('td', { class: 'result ' + (r.ok ? 'result-ok' : 'result-failed'), title: error || null },
        r.ok ? '✔ ok' : '✖ failed', error ? el('span', { class: 'result-error', text: error }) : null),
      el('td', { class: 'num', text: String(r.tries) }),
      el('td', { class: 'num', text: fmtSeconds(r.seconds) }),
      el('td', { class: r.device_file_lost ? 'result-lost' : '', text: r.device_file_lost ? '⚠ yes' : '' }));
  }

  let historyAsked = 0;
  async function loadHistory(ev) {
    if (ev) ev.preventDefault();
    updateCsvLink();
    if (!historyOn()) return;
    const asked = ++historyAsked;
    const box = $('history-error');
    $('history-show').disabled = true;
    $('history-count').textContent = 'Reading the history…';
    try {
      const q = historyQuery();
      const data = await api('GET', '/api/history' + (q ? '?' + q : ''));
      if (asked !== historyAsked) return;
      const records = data && Array.isArray(data.records) ? data.records : [];
      box.hidden = true;
      $('history-body').replaceChildren(...records.map(historyRow));
      const limit = parseInt($('h-limit').value, 10);
      $('history-count').textContent = records.length === 0 ? 'No records match.'
        : records.length + (records.length === 1 ? ' record' : ' records') + ', newest first' +
          (limit > 0 && records.length === limit ? ' (the newest ' + limit + ': raise the limit for more)' : '') + '.';
    } catch (e) {
      if (asked !== historyAsked) return;
      box.textContent = e.message;
      box.hidden = false;
      $('history-body').replaceChildren();
      $('history-count').textContent = 'No records shown.';
    } finally {
      if (asked === historyAsked) $('history-show').disabled = false;
    }
  }

  // ---- Start --------------------------------------------------------------------------

  function init() {
    window.addEventListener('hashchange', showPage);
    $('refresh-files').addEventListener('click', () => { showError(''); refreshFiles(); });
    $('clock-read').addEventListener('click', () => { showError(''); request(readClock); });
    $('clock-set').addEventListener('click', setClock);
    $('file-input').addEventListener('change', onFileChosen);
    $('file-input').addEventListener('input', onFileChosen);
    $('file-dialog').addEventListener('close', onFileDialogClose);
    $('file-dialog-cancel').addEventListener('click', () => $('file-dialog').close('cancel'));
    $('confirm-dialog').addEventListener('close', onConfirmClose);
    $('job-select').addEventListener('change', () => { $('dry-box').hidden = true; drawJob(); });
    $('run-form').addEventListener('submit', startRun);
    $('run-stop').addEventListener('click', stopRun);
    $('run-dry').addEventListener('click', dryRun);
    $('history-form').addEventListener('submit', loadHistory);
    $('history-form').addEventListener('input', updateCsvLink);
    $('history-form').addEventListener('change', updateCsvLink);
    setInterval(() => { if (S.clock && S.clock.none === null && !$('page-scanner').hidden) drawClock(); }, 1000);
    showPage();
    drawSummary();
    drawRunButtons();
    openEvents();
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', init);
  else init();
})();
