// scanlink ui: the History page: the records of `scanlink history`, with
// its filters, as a table and as a CSV download.
import { S, currentPage } from './state.js';
import { $, el, fmtBytes, fmtSeconds, fmtStationTime, baseName, api, downloadLink } from './common.js';

let asked = 0;          // the latest request; an older answer is dropped

// The form's filters as the query of /api/history and /api/history.csv:
// the names of `scanlink history`'s options, empty ones left out.
function historyQuery() {
  const q = new URLSearchParams();
  for (const name of ['since', 'until', 'station', 'operator', 'port', 'model', 'file', 'sha256', 'limit']) {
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

// /api/state has come (`first`: for the first time since the page opened).
export function applyState(first) {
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
    if (currentPage() === 'history') load();
  }
}

function historyRow(r) {
  const operation = r.command + (r.step ? ': ' + r.step : '');
  const device = (typeof r.file_index === 'number' ? '#' + r.file_index + ' ' : '') + (r.device_file || '');
  const reads = r.command === 'read' || r.command === 'snapshot';
  const error = !r.ok && r.error ? (typeof r.error_code === 'number' ? '[' + r.error_code + '] ' : '') + r.error : '';
  const portTitle = [r.port, r.port_by_path, r.port_by_id].filter((p) => p).join('\n');
  const sha = r.pc_sha256 || '';
  return el('tr', { class: r.ok ? '' : 'failed', 'data-uuid': r.uuid },
    el('td', { class: 'nowrap', text: fmtStationTime(r.time_utc, r.utc_offset_min) }),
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
    // The record's own verdict: the scanner was left without this file.
    el('td', { class: r.device_file_lost ? 'result-lost' : '', text: r.device_file_lost ? '⚠ yes' : '' }));
}

// Reads the records the form's filters select (the form's submit, or the
// page opened).
export async function load(ev) {
  if (ev) ev.preventDefault();
  updateCsvLink();
  if (!historyOn()) return;
  const mine = ++asked;
  const box = $('history-error');
  $('history-show').disabled = true;
  $('history-count').textContent = 'Reading the history…';
  try {
    const q = historyQuery();
    const data = await api('GET', '/api/history' + (q ? '?' + q : ''));
    if (mine !== asked) return;
    const records = data && Array.isArray(data.records) ? data.records : [];
    box.hidden = true;
    $('history-body').replaceChildren(...records.map(historyRow));
    const limit = parseInt($('h-limit').value, 10);
    $('history-count').textContent = records.length === 0 ? 'No records match.'
      : records.length + (records.length === 1 ? ' record' : ' records') + ', newest first' +
        (limit > 0 && records.length === limit ? ' (the newest ' + limit + ': raise the limit for more)' : '') + '.';
  } catch (e) {
    if (mine !== asked) return;
    box.textContent = e.message;
    box.hidden = false;
    $('history-body').replaceChildren();
    $('history-count').textContent = 'No records shown.';
  } finally {
    if (mine === asked) $('history-show').disabled = false;
  }
}

export function init() {
  $('history-form').addEventListener('submit', load);
  $('history-form').addEventListener('input', updateCsvLink);
  $('history-form').addEventListener('change', updateCsvLink);
  downloadLink($('history-csv'), (text) => {
    $('history-error').textContent = text;
    $('history-error').hidden = false;
  });
}
