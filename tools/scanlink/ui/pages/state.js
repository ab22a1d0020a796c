// scanlink ui: what the three pages share, and their drawing by frames.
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

// ---- Drawing: in animation frames, at most ten a second ------------------

// A page registers its drawing under a name; however often it is asked
// for, it runs once, in the next animation frame, with every event come
// meanwhile already taken in (each page keeps only the last of each tile
// or operation). A tab the browser does not show gets no frames: a timer
// draws it then, so that it is up to date when shown.
const dirty = new Map();
let frame = null;       // the frame asked for
let wait = null;        // the timer before asking for one
let fallback = null;
let last = -Infinity;   // when the last drawing ran
// At most ten drawings a second, or fewer for a page that asks for a
// longer `gap` (ms) between them (never a second): an update shows within
// the gap and a frame, and the browser draws no more often than a person
// reads.
const GAP_MS = 100;
const FALLBACK_MS = 500;

export function schedule(what, draw, gap = GAP_MS) {
  dirty.set(what, draw);
  if (frame !== null || wait !== null) return;
  const early = Math.min(gap, 900) - (performance.now() - last);
  if (early > 0) {
    wait = setTimeout(() => { wait = null; frame = requestAnimationFrame(flush); }, early);
  } else {
    frame = requestAnimationFrame(flush);
  }
  fallback = setTimeout(flush, early + FALLBACK_MS);
}

function flush() {
  if (frame !== null) cancelAnimationFrame(frame);
  if (wait !== null) clearTimeout(wait);
  clearTimeout(fallback);
  frame = wait = fallback = null;
  last = performance.now();
  const draws = [...dirty.values()];
  dirty.clear();
  for (const draw of draws) draw();
}
