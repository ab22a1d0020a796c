// scanlink ui: the Station page: a job run on many ports, a tile for each
// (the `tile` events), the run's state and its summary (the `run` events),
// and a dry run. The fields it reads are listed once in API.md ("Station
// page: the fields the page reads").
import { S, schedule } from './state.js';
import { $, el, fmtBytes, fmtRate, fmtSeconds, baseName, shortLabel, longLabel, api, downloadLink, saveDownload } from './common.js';
import * as figures from './station_figures.js';

// The page's own state.
const T = {
  jobs: [],             // /api/jobs
  run: { state: 'idle' },
  tiles: new Map(),     // port -> last tile event
  tileEls: new Map(),   // port -> its elements (makeTile)
  dirtyTiles: new Set(),
  stopsSent: 0,
  runEvents: 0,         // `run` events seen
};

// ---- Settings from the server ------------------------------------------------------

// /api/state has come (`first`: for the first time since the page opened).
export function applyState(first) {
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
    figures.refresh();
  }
}

// ---- Jobs ----------------------------------------------------------------------------

let jobsLoading = false;
export async function loadJobs() {
  if (jobsLoading) return;
  jobsLoading = true;
  try {
    const jobs = await api('GET', '/api/jobs');
    T.jobs = Array.isArray(jobs) ? jobs : [];
    const sel = $('job-select');
    const keep = sel.value;
    sel.replaceChildren();
    for (const j of T.jobs) sel.append(el('option', { value: j.name, text: j.name + (j.error ? ' (does not load)' : '') }));
    if (T.jobs.some((j) => j.name === keep)) sel.value = keep;
    if (S.locked && T.jobs.length) sel.value = T.jobs[0].name;
    drawJob();
  } catch (e) {
    stationError(e.message);
  } finally {
    jobsLoading = false;
  }
}

function chosenJob() {
  const name = S.locked ? (S.state.jobs || [])[0] : $('job-select').value;
  return T.jobs.find((j) => j.name === name) || (name ? { name, steps: [] } : null);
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
    // A read's File is the PC name it is collected into (its template).
    for (const st of j.steps || [])
      body.append(el('tr', null, el('td', { text: st.step || '' }), el('td', { class: 'mono', text: st.file || st.into || '' }),
        el('td', { class: 'num', text: typeof st.size === 'number' ? fmtBytes(st.size) : '' })));
  }
  drawRunButtons();
}

function stationError(text) {
  const b = $('station-error');
  b.textContent = text || '';
  b.hidden = !text;
}

// ---- Starting and stopping -------------------------------------------------------------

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
  const seen = T.runEvents;
  try {
    await api('POST', '/api/station/start', {
      job: j.name, ports: runPorts(), watch: $('run-watch').checked, retries: isNaN(retries) ? 0 : Math.max(0, retries),
    });
    T.stopsSent = 0;
    // Running until the server's own word on it comes.
    if (T.runEvents === seen) onRun({ state: 'running', job: j.name, watch: $('run-watch').checked }, true);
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
    T.stopsSent += 1;
  } catch (e) {
    stationError(e.message);
  }
  drawRunButtons();
}

export function drawRunButtons() {
  const st = T.run.state;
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
  stop.textContent = st === 'stopping' || st === 'stopping_now' || T.stopsSent > 0 ? 'Stop now' : 'Stop';
}

// ---- Dry run -------------------------------------------------------------------------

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
      drawDryReads(ul, plan);
      if (plan.clock != null) ul.append(el('li', { text: 'would set the clock' }));
      if (plan.verify) ul.append(el('li', { text: 'would read every file back and compare' }));
      div.append(ul);
    }
    out.append(div);
  }
  if (!any && !out.childElementCount) out.append(el('p', { class: 'empty', text: 'No scanners answered on these ports.' }));
}

// A collect job's plan: each file it would collect and its PC name (`held`:
// whether the scanner holds it).
function drawDryReads(ul, plan) {
  for (const r of Array.isArray(plan.reads) ? plan.reads : []) {
    if (!r || typeof r !== 'object') continue;
    const what = r.device_file + ' (index ' + r.index + ')';
    if (r.held === false) {
      ul.append(el('li', { class: 'dry-read', text: what + ' is not held: nothing to collect' +
        (r.required ? ' (the job requires it: this scanner would fail)' : '') }));
      continue;
    }
    ul.append(el('li', { class: 'dry-read', text: 'would collect ' + what + ' into ' + r.pc_file +
      (r.held == null ? ', if the scanner holds it' : '') +
      (r.new_only ? ' (not again if unchanged since the last copy)' : '') +
      (r.delete_after ? ', then delete it on the scanner' : '') }));
  }
}

// ---- The run ---------------------------------------------------------------------------

const runWords = {
  idle: 'Idle.',
  running: 'Running',
  stopping: 'Stopping: the steps in progress finish, nothing new starts.',
  stopping_now: 'Stopping now.',
  ended: 'The run has ended.',
};

// A `run` event (`local`: the page's own guess until the server's comes).
export function onRun(r, local) {
  if (!local) T.runEvents += 1;
  const prev = T.run.state;
  T.run = r || { state: 'idle' };
  const st = T.run.state;
  if (st === 'running' && prev !== 'running' && prev !== 'stopping' && prev !== 'stopping_now') {
    // A new run: fresh tiles, no old summary.
    T.tiles.clear();
    T.tileEls.clear();
    $('tiles').replaceChildren();
    drawTileSize();
    $('summary-box').hidden = true;
    T.stopsSent = 0;
    figures.newRun();
  }
  figures.runState(st);
  if (st === 'idle' || st === 'ended') T.stopsSent = 0;
  let text = runWords[st] || st;
  if (st === 'running') text = 'Running ' + (T.run.job || '') + (T.run.watch ? ' (watching the cradles until stopped)' : '') + '.';
  $('run-state').textContent = text;
  $('run-state').dataset.state = st;
  if (st === 'ended' && Array.isArray(T.run.summary)) {
    const n = drawSummaryTable(T.run.summary);
    drawCollected(T.run.collected, T.run.summary);
    const rs = $('run-state');
    rs.replaceChildren('The run has ended: ' + n.good + ' of ' + n.total + ' scanners succeeded. ',
      el('a', { href: '#summary-title', onclick: (e) => { e.preventDefault(); $('summary-box').scrollIntoView(); $('summary-download').focus(); }, text: 'Summary' }));
  }
  drawRunButtons();
}

// ---- Tiles ------------------------------------------------------------------------------

// A tile's `state` (the server's verdict: `lost` when the scanner was left
// without its files) as its icon and words.
const tileWords = {
  waiting: ['◷', 'Waiting'],
  working: ['▶', 'Working'],
  passed: ['✔', 'Passed'],
  failed: ['✖', 'Failed'],
  lost: ['⚠', 'Left without its files'],
};

// A `tile` event.
export function onTile(t) {
  if (!t || !t.port) return;
  T.tiles.set(t.port, t);
  T.dirtyTiles.add(t.port);
  figures.tileState(t);
  // Each tile's figures change a few times a second: with many tiles the
  // page draws less often (32 tiles: twice a second), each drawing taking
  // in every tile's latest.
  schedule('tiles', drawTiles, Math.max(100, Math.min(500, 16 * T.tiles.size)));
}

// A name short enough for a tile's heading: a path's last part, or the
// end of a long name (where cradles' names differ).
function shortName(name) {
  if (name.length <= 24) return name;
  if (name.includes('/') || name.includes('\\')) return baseName(name);
  return '…' + name.slice(-23);
}

function tileId(port) { return 'tile-' + port.replace(/[^A-Za-z0-9_-]/g, '_'); }

// A tile's elements, and what was last written to each: a change of a
// tile writes only what differs (no reads of the layout in between).
function makeTile(port) {
  const id = tileId(port);
  const f = {};
  const dd = (name) => (f[name] = el('dd', { class: 'f-' + name }));
  const li = el('li', { class: 'tile', id, 'data-port': port, 'aria-labelledby': id + '-name', tabindex: '0' },
    f.name = el('h3', { id: id + '-name', class: 'tile-name' }),
    f.port = el('p', { class: 'tile-port mono', text: port }),
    // A badge of the tile's state, no heading (a bold paragraph reads as one).
    f.state = el('div', { class: 'state' }),
    el('dl', { class: 'facts' },
      el('div', null, el('dt', { text: 'Model' }), dd('model')),
      el('div', null, el('dt', { text: 'Try' }), dd('try')),
      el('div', null, el('dt', { text: 'Rate' }), dd('rate')),
      el('div', { class: 'wide' }, el('dt', { text: 'Step' }), dd('step'))),
    f.error = el('p', { class: 'tile-error' }),
    f.bar = el('div', { class: 'bar', role: 'progressbar', 'aria-valuemin': '0', 'aria-valuemax': '100', 'aria-label': 'Progress' },
      f.fill = el('div', { class: 'fill' }), f.pct = el('span', { class: 'pct' })));
  return { li, f, was: new Map() };
}

// Writes `value` as the text (or, with `attr`, the attribute) of the
// tile's element `key`, when it differs from what was written before.
function put(tile, key, value, attr) {
  const k = attr ? key + '@' + attr : key;
  if (tile.was.get(k) === value) return;
  tile.was.set(k, value);
  const node = key === 'li' ? tile.li : tile.f[key];
  if (!attr) {
    // Its one text node changed in place, not replaced.
    const text = node.firstChild;
    if (text && text === node.lastChild && text.nodeType === Node.TEXT_NODE) text.data = value;
    else node.textContent = value;
  } else if (attr === 'hidden') node.hidden = value;
  else if (attr === 'data-state') node.dataset.state = value;
  else if (attr === 'fill') node.style.transform = 'scaleX(' + value / 100 + ')';
  else node.setAttribute(attr, value);
}

function drawTile(tile, t) {
  const state = tileWords[t.state] ? t.state : 'waiting';
  const [icon, word] = tileWords[state];
  put(tile, 'li', state, 'data-state');
  const short = shortName(shortLabel(t));
  const long = longLabel(t);
  put(tile, 'name', short);
  put(tile, 'name', long, 'title');
  // The whole name (or the port) in small print under the short one.
  const small = long !== short ? long : '';
  // (Written right to left so that a cut keeps the end; the marks keep the text itself in order.)
  put(tile, 'port', small ? '\u200e' + small + '\u200e' : '');
  put(tile, 'port', small, 'title');
  put(tile, 'port', !small, 'hidden');
  put(tile, 'state', icon + ' ' + word);
  put(tile, 'model', t.model || '–');
  put(tile, 'step', t.step || '–');
  put(tile, 'try', typeof t.try === 'number' && t.try > 0 ? String(t.try) : '–');
  put(tile, 'rate', state === 'working' ? fmtRate(t.rate) || '–' : '–');
  let pct = typeof t.pct === 'number' ? t.pct : 0;
  if (state === 'passed') pct = 100;
  pct = Math.max(0, Math.min(100, Math.round(pct)));
  put(tile, 'bar', String(pct), 'aria-valuenow');
  put(tile, 'fill', pct, 'fill');
  put(tile, 'pct', pct + '%');
  put(tile, 'error', t.error || '');
  put(tile, 'error', t.error || '', 'title');
}

function drawTiles() {
  const list = $('tiles');
  let added = false;
  for (const port of T.dirtyTiles) {
    const t = T.tiles.get(port);
    if (!t) continue;
    let tile = T.tileEls.get(port);
    if (!tile) {
      tile = makeTile(port);
      T.tileEls.set(port, tile);
      added = true;
    }
    drawTile(tile, t);
    // A collect job's files, drawn again only when they changed.
    const collected = JSON.stringify(t.collected || null);
    if (tile.was.get('collected') !== collected) {
      tile.was.set('collected', collected);
      drawTileCollected(tile.li, t.collected);
    }
    figures.drawTileCradle(tile.li);
  }
  T.dirtyTiles.clear();
  if (added) {
    // Tiles in the order of their names.
    const sorted = [...T.tileEls.entries()].sort((a, b) => {
      const na = shortLabel(T.tiles.get(a[0]) || { port: a[0] });
      const nb = shortLabel(T.tiles.get(b[0]) || { port: b[0] });
      return na.localeCompare(nb, undefined, { numeric: true });
    });
    list.replaceChildren(...sorted.map((e) => e[1].li));
    $('tiles-empty').hidden = T.tileEls.size > 0;
    drawTileSize();
  }
}

// ---- Tile size -----------------------------------------------------------------

// Large tiles (16 fill a full HD screen) or compact ones (32 do); by
// default compact once there are more than 16. The choice is kept in this
// tab's sessionStorage, as the token is (the pages keep nothing in the
// browser's lasting storage): across reloads, not past the tab.
const SIZE_KEY = 'scanlink-tile-size';
const COMPACT_FROM = 17;

function tileSize() {
  const v = $('tiles-size').value;
  return v === 'large' || v === 'compact' ? v : 'auto';
}

function drawTileSize() {
  const size = tileSize();
  const compact = size === 'compact' || (size === 'auto' && T.tileEls.size >= COMPACT_FROM);
  $('tiles').classList.toggle('compact', compact);
}

function initTileSize() {
  const sel = $('tiles-size');
  let kept = null;
  try { kept = sessionStorage.getItem(SIZE_KEY); } catch (e) { kept = null; }
  if (kept === 'large' || kept === 'compact' || kept === 'auto') sel.value = kept;
  sel.addEventListener('change', () => {
    try { sessionStorage.setItem(SIZE_KEY, tileSize()); } catch (e) { /* for this page only */ }
    drawTileSize();
  });
  drawTileSize();
}

// What a collect job's steps said of each device file (the tile's
// `collected`): its PC name and size, and the run's note (skipped as
// unchanged, deleted after collection, not held: nothing to collect).
function drawTileCollected(li, files) {
  let ul = li.querySelector('.tile-files');
  if (!Array.isArray(files) || !files.length) {
    if (ul) ul.remove();
    return;
  }
  if (!ul) {
    ul = el('ul', { class: 'tile-files', 'aria-label': 'Files collected' });
    li.querySelector('.tile-error').before(ul);
  }
  ul.replaceChildren(...files.filter((f) => f && typeof f === 'object').map((f) => {
    const copy = f.pc_file && String(f.step || '').startsWith('read');
    const text = copy
      ? f.device_file + ' → ' + f.pc_file + ' (' + fmtBytes(f.size) + ')' + (f.note ? ': ' + f.note : '')
      : f.device_file + ': ' + (f.note || (f.result === 'ok' ? 'done' : f.result || ''));
    return el('li', { 'data-device-file': f.device_file || '', 'data-step': f.step || '', title: text, text });
  }));
}

// ---- Summary ---------------------------------------------------------------------

// Whether a scanner of the summary was left without its files (a device
// file lost). The tiles carry the server's verdict (state `lost`); a
// result line carries it only in its steps, so it is worked out here, once.
function leftWithoutFiles(r) {
  return Array.isArray(r.steps) && r.steps.some((s) => s && s.device_file_lost);
}

function resultOf(r) {
  if (r.ok) return ['result-ok', r.dry_run ? '✔ checked' : '✔ passed'];
  if (leftWithoutFiles(r)) return ['result-lost', '⚠ left without its files'];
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

// The files the run collected (the summary's `collected`): each PC file
// with its size, SHA-256 (short; whole in its title) and whether it was
// skipped as unchanged or deleted on the scanner after; the zip download
// when any was stored.
function drawCollected(list, results) {
  const files = Array.isArray(list) ? list.filter((c) => c && typeof c === 'object') : [];
  const names = new Map((results || []).filter((r) => r && r.port).map((r) => [r.port, r.name || baseName(r.port)]));
  const body = $('collected-body');
  body.replaceChildren(...files.map((c) => {
    const sha = typeof c.sha256 === 'string' ? c.sha256 : '';
    const note = [c.skipped ? 'skipped as unchanged' : '', c.deleted ? 'deleted after collection' : ''].filter(Boolean).join(', ');
    return el('tr', { 'data-pc-file': c.pc_file || '' },
      el('td', { text: names.get(c.port) || baseName(c.port || '') }),
      el('td', { class: 'mono', text: c.device_file || '' }),
      el('td', { class: 'mono', text: c.pc_file || '' }),
      el('td', { class: 'num', text: fmtBytes(c.size) }),
      el('td', { class: 'mono', title: sha, text: sha ? sha.slice(0, 12) + '…' : '' }),
      el('td', { text: note }));
  }));
  $('collected-box').hidden = !files.length;
  $('collected-download').hidden = !files.some((c) => !c.skipped);
}

async function downloadCollected() {
  stationError('');
  try {
    await saveDownload('POST', '/api/station/collected.zip', 'collected.zip');
  } catch (e) {
    stationError(e.message);
  }
}

// ---- Start --------------------------------------------------------------------------

export function init() {
  $('job-select').addEventListener('change', () => { $('dry-box').hidden = true; drawJob(); });
  $('run-form').addEventListener('submit', startRun);
  $('run-stop').addEventListener('click', stopRun);
  $('run-dry').addEventListener('click', dryRun);
  downloadLink($('summary-download'), stationError);
  initTileSize();
  $('collected-download').addEventListener('click', downloadCollected);
  figures.init();
  drawRunButtons();
}
