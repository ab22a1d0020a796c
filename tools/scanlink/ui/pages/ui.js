// scanlink ui: the entry of the pages: the Scanner page (one scanner), the
// Station page (a job on many ports), both fed by /api/events, and the
// History page (the records of `scanlink history`) and the Yield page
// (`scanlink stats` drawn), switched by the address's #scanner / #station /
// #history / #yield. Plain JavaScript modules, no
// libraries:
//   state.js    what the pages share, and the drawing by animation frames
//   common.js   elements, figures and times as text, requests, live updates, dialogs
//   scanner.js, station.js, history.js, yield.js   a page each, with its own state
//   station_figures.js   the Station page's figures of this run and today, its tiles' cradle badges
import { S, currentPage } from './state.js';
import { $, el, api, banner, openEvents, initDialogs } from './common.js';
import * as scanner from './scanner.js';
import * as station from './station.js';
import * as history from './history.js';
import * as yieldPage from './yield.js';
import * as figures from './station_figures.js';

// ---- Pages and tabs -----------------------------------------------------------

const PAGES = { scanner: 'Scanner', station: 'Station', history: 'History', yield: 'Yield' };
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
  if (page === 'history' && shownPage !== 'history' && S.state !== null) history.load();
  if (page === 'yield' && shownPage !== 'yield' && S.state !== null) yieldPage.load();
  // The Station page's figures of today, as they are when it is shown again.
  if (page === 'station' && shownPage !== null && shownPage !== 'station' && S.state !== null) figures.refresh();
  shownPage = page;
}

// ---- The server's state ----------------------------------------------------------

async function refreshState() {
  try {
    const st = await api('GET', '/api/state');
    applyState(st);
  } catch (e) {
    banner(e.message);
  }
}

// scanlink ui --demo: say plainly that the scanners here are emulators.
function showDemo(demo) {
  const b = $('demo-banner');
  const emulators = demo && Array.isArray(demo.emulators) ? demo.emulators : null;
  b.hidden = !emulators;
  if (!emulators) return;
  const each = emulators.map((e) => e.name + ' (' + e.model + (e.fault ? ', ' + e.fault : '') + ')');
  // The command in one piece: a line never breaks inside it.
  b.replaceChildren('Demo: the scanners on these pages are emulators, not real scanners: ' + each.join(', ') +
    '. The jobs are examples. Ctrl-C where ', el('code', { text: 'scanlink ui --demo' }),
    ' runs ends the demo and removes all of it.');
}

function applyState(st) {
  const first = S.state === null;
  S.state = st || {};
  S.locked = !!S.state.locked;
  $('version').textContent = S.state.version ? 'version ' + S.state.version : '';
  showDemo(S.state.demo);
  $('tab-scanner').hidden = S.locked;
  $('tab-history').hidden = S.locked;
  $('tabs').hidden = S.locked;
  history.applyState(first);
  yieldPage.applyState(first);
  station.applyState(first);
  if (S.locked && location.hash !== '#station') window.history.replaceState(null, '', '#station');
  showPage();
  station.loadJobs();
}

// ---- Start --------------------------------------------------------------------------

function init() {
  window.addEventListener('hashchange', showPage);
  initDialogs();
  scanner.init();
  station.init();
  history.init();
  yieldPage.init();
  showPage();
  openEvents({
    ports: (d) => { S.ports = Array.isArray(d.ports) ? d.ports : []; scanner.drawPorts(); },
    op: scanner.onOp,
    tile: station.onTile,
    run: (r) => station.onRun(r),
  }, refreshState);
}

// A module runs once the document has been read.
init();
