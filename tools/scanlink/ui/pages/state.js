// scanlink ui: what the three pages share, and their throttled drawing.
// Each page keeps its own state in its own module; here is only what the
// server says about itself and its ports.

// /api/state, and the ports of the latest `ports` event.
export const S = {
  state: null,          // /api/state (null until it has come)
  locked: false,        // a station locked to its one job: the Station page only
  ports: [],            // from the `ports` event
};

// The page shown: `#scanner`, `#station`, `#history` or `#yield` (a locked station
// shows the Station page whatever the address says).
export function currentPage() {
  if (S.locked) return 'station';
  const name = location.hash.slice(1);
  return name === 'station' || name === 'history' || name === 'yield' ? name : 'scanner';
}

// ---- Throttled drawing: at most every 200 ms whatever the event rate ------

// A page registers its drawing under a name; however often it is asked
// for, it runs once at the next turn.
const dirty = new Map();
let drawTimer = null;

export function schedule(what, draw) {
  dirty.set(what, draw);
  if (drawTimer === null) drawTimer = setTimeout(flush, 200);
}

function flush() {
  drawTimer = null;
  const draws = [...dirty.values()];
  dirty.clear();
  for (const draw of draws) draw();
}
