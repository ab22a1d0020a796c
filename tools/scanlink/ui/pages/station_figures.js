// scanlink ui: the Station page's figures: units passed and failed, yield
// and units per hour of this run (from its tiles, as they end) and of today
// (this station's units in the history since midnight, through
// /api/stats), and on each tile its cradle's units today and its health
// badge (the cradle against the station's others over the last 7 days).
import { S } from './state.js';
import { $, el, api } from './common.js';

const FINAL = new Set(['passed', 'failed', 'lost']);
const HEALTH_WINDOW = '7d';

const F = {
  start: null,          // when this page saw the run start (ms), null: not seen
  end: null,            // when it saw it end
  passed: 0,
  failed: 0,            // failed or left without its files
  last: new Map(),      // port -> the state of its latest tile
  cradles: new Map(),   // cradle -> {units, failed} today
  health: new Map(),    // cradle -> its finding over HEALTH_WINDOW (compared ones only)
  timer: null,
  asked: 0,
};

function pct(part, whole) {
  return whole > 0 ? (100 * part / whole).toFixed(1) + ' %' : '–';
}
// Units per hour once a minute has passed (a rate of seconds says nothing).
function perHour(units, ms) {
  return units > 0 && ms >= 60000 ? (units * 3600000 / ms).toFixed(1) : '–';
}
function historyOn() {
  return !(S.state && S.state.history && S.state.history.on === false);
}

// Midnight of today in this browser's time, as `scanlink stats --since` takes it.
export function today() {
  const d = new Date();
  const two = (n) => String(n).padStart(2, '0');
  return d.getFullYear() + '-' + two(d.getMonth() + 1) + '-' + two(d.getDate());
}

function drawRow(id, passed, failed, rate) {
  const row = $(id);
  row.querySelector('.fig-passed').textContent = passed === null ? '–' : String(passed);
  row.querySelector('.fig-failed').textContent = failed === null ? '–' : String(failed);
  row.querySelector('.fig-yield').textContent = passed === null ? '–' : pct(passed, passed + failed);
  row.querySelector('.fig-rate').textContent = rate;
}

function drawRun() {
  const units = F.passed + F.failed;
  const ms = F.start === null ? 0 : (F.end || Date.now()) - F.start;
  drawRow('fig-run', F.passed, F.failed, perHour(units, ms));
}

// A new run: its figures from nothing.
export function newRun() {
  F.start = Date.now();
  F.end = null;
  F.passed = 0;
  F.failed = 0;
  F.last.clear();
  drawRun();
}

// A `run` event's state.
export function runState(state) {
  if (state === 'ended' && F.start !== null && F.end === null) {
    F.end = Date.now();
    refreshSoon(0);
  }
  drawRun();
}

// A `tile` event: a scanner that ends (a watch's tiles end again for each
// scanner put in) counts once.
export function tileState(t) {
  const before = F.last.get(t.port);
  F.last.set(t.port, t.state);
  if (!FINAL.has(t.state) || FINAL.has(before)) return;
  if (t.state === 'passed') F.passed += 1;
  else F.failed += 1;
  drawRun();
  refreshSoon(3000);
}

// ---- Today, from the history ---------------------------------------------------

// The cradle a tile's port is recorded as: its by-path name, else its
// by-id name, else the port (as `scanlink stats` names cradles).
function cradleOf(port) {
  const p = (S.ports || []).find((x) => x.port === port);
  return (p && (p.by_path || p.by_id)) || port;
}

// Writes a tile's cradle line (made here, at the tile's end, when first needed).
export function drawTileCradle(li) {
  if (!historyOn()) return;
  let line = li.querySelector('.tile-cradle');
  if (!line) {
    line = el('p', { class: 'tile-cradle' }, el('span', { class: 'cradle-today' }), ' ', el('span', { class: 'health-badge' }));
    li.append(line);
  }
  const cradle = cradleOf(li.dataset.port);
  const c = F.cradles.get(cradle) || { units: 0, failed: 0 };
  const h = F.health.get(cradle);
  const badge = line.querySelector('.health-badge');
  // Written only where it differs: a tile is drawn again a few times a second.
  put(line.querySelector('.cradle-today'), 'textContent', 'Today: ' + c.units + (c.units === 1 ? ' unit' : ' units') +
    (c.failed ? ', ' + c.failed + ' failed' : ''));
  const health = !h ? 'unknown' : h.flagged ? 'flagged' : 'ok';
  if (badge.dataset.health !== health) badge.dataset.health = health;
  put(badge, 'textContent', !h ? '○ Cradle: too few units' : h.flagged ? '⚠ Cradle flagged' : '✔ Cradle OK');
  put(badge, 'title', h && h.flagged ? h.text : 'Its health over the last 7 days');
}

function put(node, property, value) {
  if (node[property] !== value) node[property] = value;
}

function drawTiles() {
  for (const li of document.querySelectorAll('#tiles li.tile')) drawTileCradle(li);
}

function statsPath(by, since) {
  const q = new URLSearchParams({ by, since });
  if (S.state && S.state.station_name) q.set('station', S.state.station_name);
  return '/api/stats?' + q.toString();
}

// Reads today's figures and the cradles' health.
export async function refresh() {
  if (F.timer !== null) clearTimeout(F.timer);
  F.timer = null;
  if (!historyOn()) {
    drawRow('fig-today', null, null, '–');
    $('figures-note').textContent = 'No history is kept: scanlink ui was started with --no-history.';
    return;
  }
  const mine = ++F.asked;
  try {
    const [hours, cradles, health] = await Promise.all([
      api('GET', statsPath('hour', today())),
      api('GET', statsPath('cradle', today())),
      api('GET', statsPath('cradle', HEALTH_WINDOW)),
    ]);
    if (mine !== F.asked) return;
    const groups = (hours && hours.groups) || [];
    const units = groups.reduce((n, g) => n + g.units, 0);
    const passed = groups.reduce((n, g) => n + g.passed, 0);
    // Units per hour: today's units over the hours that saw units.
    drawRow('fig-today', passed, units - passed, groups.length ? (units / groups.length).toFixed(1) : '–');
    F.cradles = new Map(((cradles && cradles.groups) || []).map((g) => [g.cradle, { units: g.units, failed: g.failed }]));
    const compared = (health && health.cradle_health && health.cradle_health.cradles) || [];
    F.health = new Map(compared.map((c) => [c.cradle, c]));
    const flagged = compared.filter((c) => c.flagged);
    $('figures-health').replaceChildren(...flagged.map((c) => el('li', { class: 'health-flagged', text: '⚠ ' + c.text })));
    $('figures-health').hidden = flagged.length === 0;
    $('figures-note').textContent = 'Today: this station\'s units in the history since midnight; units per hour over ' +
      'the hours that saw units. A tile\'s badge: its cradle against the station\'s others over the last 7 days.';
    drawTiles();
  } catch (e) {
    if (mine !== F.asked) return;
    $('figures-note').textContent = 'Today\'s figures cannot be read: ' + e.message;
  }
}

// At most one read every few seconds while scanners end.
function refreshSoon(ms) {
  if (F.timer !== null && ms > 0) return;
  if (F.timer !== null) clearTimeout(F.timer);
  F.timer = setTimeout(refresh, ms);
}

export function init() {
  drawRun();
  drawRow('fig-today', null, null, '–');
  // This run's units per hour go on as time passes.
  setInterval(() => { if (F.start !== null && F.end === null) drawRun(); }, 10000);
}
