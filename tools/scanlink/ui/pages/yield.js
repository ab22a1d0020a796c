// scanlink ui: the Yield page: `scanlink stats` of the history drawn by the
// page itself as inline SVG (first-pass yield per day, units per cradle
// with their health, the units' times), each with its numbers in a table
// beside it, and the CSV of `scanlink stats --csv` for a grouping.
// Readable without colour: passed units are plain bars, failed ones
// hatched, every bar carries its figure as text.
import { S, currentPage } from './state.js';
import { $, el, api, downloadLink } from './common.js';

// SVG's namespace, as the document's own parser gives it to an <svg>.
const SVG = (() => { const t = document.createElement('template'); t.innerHTML = '<svg></svg>'; return t.content.firstChild.namespaceURI; })();
let asked = 0;          // the latest request; an older answer is dropped

// ---- Figures as text ----------------------------------------------------------

export function pct(part, whole) {
  return whole > 0 ? (100 * part / whole).toFixed(1) + ' %' : '–';
}
function secondsText(s) {
  return Number.isInteger(s) ? String(s) : s.toFixed(1);
}
export function cradleName(g) {
  return g.label || g.cradle || '(none)';
}

// ---- The form ---------------------------------------------------------------

// The form's filters as the query of /api/stats: the names of `scanlink
// stats`'s options, empty ones left out.
function filterQuery() {
  const q = new URLSearchParams();
  for (const name of ['since', 'until', 'station', 'operator', 'port', 'model']) {
    const v = $('y-' + name).value.trim();
    if (v !== '') q.set(name, v);
  }
  return q;
}
function statsPath(route, by) {
  const q = filterQuery();
  if (by) q.set('by', by);
  const text = q.toString();
  return route + (text ? '?' + text : '');
}
function updateCsvLink() {
  $('yield-csv').href = statsPath('/api/stats.csv', $('y-by').value);
}

function historyOn() {
  return !(S.state && S.state.history && S.state.history.on === false);
}

// /api/state has come (`first`: for the first time since the page opened).
export function applyState(first) {
  const on = historyOn();
  $('yield-off').hidden = on;
  $('yield-form').hidden = !on;
  for (const s of document.querySelectorAll('#page-yield .chart-panel')) s.hidden = !on;
  $('tab-yield').hidden = S.locked;
  if (first) {
    const models = Array.isArray(S.state.models) ? S.state.models : [];
    for (const m of models) $('y-model').append(el('option', { value: m, text: m }));
    updateCsvLink();
    if (currentPage() === 'yield') load();
  }
}

// ---- SVG ---------------------------------------------------------------------

function svg(tag, attrs, ...children) {
  const e = document.createElementNS(SVG, tag);
  for (const [k, v] of Object.entries(attrs || {})) if (v != null) e.setAttribute(k, String(v));
  for (const c of children) if (c != null) e.append(c);
  return e;
}
function svgText(x, y, text, attrs) {
  const t = svg('text', Object.assign({ x, y }, attrs || {}));
  t.textContent = text;
  return t;
}

// A chart's frame: its name for a screen reader (the table beside it has
// the numbers), and the hatching of failed units.
function chart(id, width, height, title) {
  const root = svg('svg', { viewBox: '0 0 ' + width + ' ' + height, width, height, role: 'img',
    'aria-labelledby': id + '-svg-title', class: 'chart-svg', preserveAspectRatio: 'xMinYMin meet' });
  const t = svg('title', { id: id + '-svg-title' });
  t.textContent = title;
  root.append(t, svg('defs', null,
    svg('pattern', { id: id + '-hatch', width: 6, height: 6, patternUnits: 'userSpaceOnUse', patternTransform: 'rotate(45)' },
      svg('rect', { width: 6, height: 6, class: 'hatch-ground' }),
      svg('line', { x1: 0, y1: 0, x2: 0, y2: 6, class: 'hatch-line' }))));
  return root;
}

function empty(box, text) {
  box.replaceChildren(el('p', { class: 'empty', text }));
}

// ---- Yield per day ---------------------------------------------------------

function drawDays(groups) {
  const box = $('yd-chart');
  $('yd-body').replaceChildren(...groups.map((g) => el('tr', { 'data-key': g.day },
    el('th', { scope: 'row', class: 'nowrap', text: g.day || '(none)' }),
    el('td', { class: 'num', text: String(g.units) }),
    el('td', { class: 'num', text: String(g.passed) }),
    el('td', { class: 'num', text: String(g.failed) }),
    el('td', { class: 'num', text: String(g.first_pass) }),
    el('td', { class: 'num', text: pct(g.first_pass, g.units) }))));
  if (!groups.length) return empty(box, 'No units.');
  const slot = Math.max(34, Math.min(80, 640 / groups.length));
  const left = 44, top = 22, plot = 180, width = left + slot * groups.length + 10, height = top + plot + 44;
  const root = chart('yd', width, height, 'First-pass yield per day: ' + groups.map((g) =>
    (g.day || '(none)') + ' ' + pct(g.first_pass, g.units)).join(', '));
  for (const v of [0, 50, 100]) {
    const y = top + plot - plot * v / 100;
    root.append(svg('line', { x1: left, x2: width - 6, y1: y, y2: y, class: 'grid-line' }),
      svgText(left - 6, y + 4, v + ' %', { 'text-anchor': 'end', class: 'axis' }));
  }
  groups.forEach((g, i) => {
    const share = g.units > 0 ? g.first_pass / g.units : 0;
    const h = plot * share, x = left + i * slot + slot * 0.15, w = slot * 0.7;
    root.append(svg('rect', { x, y: top + plot - h, width: w, height: h, class: 'chart-bar bar-passed', 'data-key': g.day }),
      svgText(x + w / 2, top + plot - h - 5, pct(g.first_pass, g.units).replace(' ', ''), { 'text-anchor': 'middle', class: 'value' }),
      svgText(x + w / 2, top + plot + 16, (g.day || '').slice(5), { 'text-anchor': 'middle', class: 'axis' }));
  });
  box.replaceChildren(root);
}

// ---- Units per cradle ------------------------------------------------------------

function healthOf(health, g) {
  const list = health && Array.isArray(health.cradles) ? health.cradles : [];
  return list.find((c) => c.station === g.station && c.cradle === g.cradle) || null;
}

function healthWords(h) {
  if (!h) return 'too few units to compare';
  return h.flagged ? '⚠ flagged' : '✔ not flagged';
}

function drawCradles(groups, health) {
  const box = $('yc-chart');
  const flagged = groups.map((g) => healthOf(health, g)).filter((h) => h && h.flagged);
  $('yc-health').replaceChildren(...(flagged.length
    ? flagged.map((h) => el('li', { class: 'health-flagged', text: '⚠ ' + h.text }))
    : [el('li', { text: 'No cradle fails significantly more often than its station\'s others.' })]));
  $('yc-body').replaceChildren(...groups.map((g) => {
    const h = healthOf(health, g);
    return el('tr', { 'data-key': g.station + '|' + g.cradle, class: h && h.flagged ? 'flagged' : '' },
      el('td', { text: g.station || '' }),
      el('th', { scope: 'row', class: 'cradle-name', title: g.label ? g.cradle : null, text: cradleName(g) }),
      el('td', { class: 'num', text: String(g.units) }),
      el('td', { class: 'num', text: String(g.passed) }),
      el('td', { class: 'num', text: String(g.failed) }),
      el('td', { class: 'num', text: pct(g.failed, g.units) }),
      el('td', { class: h && h.flagged ? 'result-failed' : '', text: healthWords(h) }));
  }));
  if (!groups.length) return empty(box, 'No units.');
  const most = Math.max(...groups.map((g) => g.units), 1);
  const names = groups.map((g) => {
    const n = cradleName(g);
    return n.length > 28 ? '…' + n.slice(-27) : n;
  });
  const left = 190, row = 28, top = 6, plot = 300, width = left + plot + 190, height = top + row * groups.length + 6;
  const root = chart('yc', width, height, 'Units per cradle: ' + groups.map((g) => cradleName(g) + ' ' + g.units +
    ' units, ' + g.failed + ' failed').join('; '));
  groups.forEach((g, i) => {
    const h = healthOf(health, g);
    const y = top + i * row, barH = row - 10;
    const wPassed = plot * g.passed / most, wFailed = plot * g.failed / most;
    const mark = h && h.flagged ? '⚠ ' : '';
    root.append(svgText(left - 8, y + barH / 2 + 5, mark + names[i], { 'text-anchor': 'end', class: 'axis' }));
    const bars = svg('g', { class: 'chart-bar' + (h && h.flagged ? ' bar-flagged' : ''), 'data-key': g.station + '|' + g.cradle });
    bars.append(svg('rect', { x: left, y, width: wPassed, height: barH, class: 'bar-passed' }),
      svg('rect', { x: left + wPassed, y, width: wFailed, height: barH, class: 'bar-failed', fill: 'url(#yc-hatch)' }));
    if (h && h.flagged)
      bars.append(svg('rect', { x: left - 2, y: y - 2, width: wPassed + wFailed + 4, height: barH + 4, class: 'flag-outline' }));
    root.append(bars, svgText(left + wPassed + wFailed + 8, y + barH / 2 + 5,
      g.units + ' units, ' + g.failed + ' failed (' + pct(g.failed, g.units) + ')', { class: 'value' }));
  });
  box.replaceChildren(root);
}

// ---- Unit times ------------------------------------------------------------------

function binText(b) {
  return secondsText(b.from_seconds) + '–' + secondsText(b.to_seconds) + ' s';
}

function drawTimes(d) {
  const box = $('yt-chart');
  const bins = d && Array.isArray(d.bins) ? d.bins : [];
  $('yt-body').replaceChildren(...bins.map((b) => el('tr', { 'data-key': String(b.from_seconds) },
    el('th', { scope: 'row', class: 'nowrap', text: binText(b) }),
    el('td', { class: 'num', text: String(b.units) }),
    el('td', { class: 'num', text: String(b.failed) }))));
  if (!bins.length) return empty(box, 'No units.');
  const most = Math.max(...bins.map((b) => b.units), 1);
  const slot = Math.max(30, Math.min(64, 640 / bins.length));
  const left = 40, top = 22, plot = 180, width = left + slot * bins.length + 10, height = top + plot + 44;
  const root = chart('yt', width, height, 'Unit times: ' + bins.map((b) => binText(b) + ' ' + b.units + ' units').join(', '));
  root.append(svg('line', { x1: left, x2: width - 6, y1: top + plot, y2: top + plot, class: 'grid-line' }));
  bins.forEach((b, i) => {
    const x = left + i * slot + 2, w = slot - 4;
    const hPassed = plot * (b.units - b.failed) / most, hFailed = plot * b.failed / most;
    const bars = svg('g', { class: 'chart-bar', 'data-key': String(b.from_seconds) });
    bars.append(svg('rect', { x, y: top + plot - hPassed, width: w, height: hPassed, class: 'bar-passed' }),
      svg('rect', { x, y: top + plot - hPassed - hFailed, width: w, height: hFailed, class: 'bar-failed', fill: 'url(#yt-hatch)' }));
    root.append(bars, svgText(x + w / 2, top + plot - hPassed - hFailed - 5, String(b.units), { 'text-anchor': 'middle', class: 'value' }),
      svgText(x + w / 2, top + plot + 16, secondsText(b.from_seconds), { 'text-anchor': 'middle', class: 'axis' }));
  });
  root.append(svgText(left, top + plot + 36, 'seconds (a bar\'s start)', { class: 'axis' }));
  box.replaceChildren(root);
}

// ---- Reading -----------------------------------------------------------------------

export async function load(ev) {
  if (ev) ev.preventDefault();
  updateCsvLink();
  if (!historyOn()) return;
  const mine = ++asked;
  const box = $('yield-error');
  $('yield-show').disabled = true;
  $('yield-count').textContent = 'Reading the history…';
  try {
    const [days, cradles, times] = await Promise.all([
      api('GET', statsPath('/api/stats', 'day')),
      api('GET', statsPath('/api/stats', 'cradle')),
      api('GET', statsPath('/api/stats/durations')),
    ]);
    if (mine !== asked) return;
    box.hidden = true;
    const dayGroups = Array.isArray(days && days.groups) ? days.groups : [];
    const cradleGroups = Array.isArray(cradles && cradles.groups) ? cradles.groups : [];
    drawDays(dayGroups);
    drawCradles(cradleGroups, cradles && cradles.cradle_health);
    drawTimes(times);
    const units = dayGroups.reduce((n, g) => n + g.units, 0);
    const passed = dayGroups.reduce((n, g) => n + g.passed, 0);
    $('yield-count').textContent = units === 0 ? 'No units match.'
      : units + (units === 1 ? ' unit' : ' units') + ', ' + passed + ' passed, ' + (units - passed) + ' failed, on ' +
        dayGroups.length + (dayGroups.length === 1 ? ' day' : ' days') + ' and ' + cradleGroups.length +
        (cradleGroups.length === 1 ? ' cradle.' : ' cradles.');
  } catch (e) {
    if (mine !== asked) return;
    box.textContent = e.message;
    box.hidden = false;
    for (const id of ['yd', 'yc', 'yt']) {
      $(id + '-chart').replaceChildren();
      $(id + '-body').replaceChildren();
    }
    $('yc-health').replaceChildren();
    $('yield-count').textContent = 'No units shown.';
  } finally {
    if (mine === asked) $('yield-show').disabled = false;
  }
}

export function init() {
  $('yield-form').addEventListener('submit', load);
  $('yield-form').addEventListener('input', updateCsvLink);
  $('yield-form').addEventListener('change', updateCsvLink);
  downloadLink($('yield-csv'), (text) => {
    $('yield-error').textContent = text;
    $('yield-error').hidden = false;
  });
}
