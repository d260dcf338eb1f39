// The recordings of the index on a timeline: one lane per disk, a bar per
// recording with its holes cut out and a tick at each block's start; a
// click plays from that moment, hovering shows the block and its thumbnail.
'use strict';

const REFRESH_MS = 2000;
const MIN_SPAN = 10 * 1000;
const MAX_SPAN = 7 * 86400 * 1000;
// details (the blocks) are asked for a few recordings at a time
const DETAIL_REQUESTS = 4;

const state = {
  recordings: [], // as /api/recordings lists them, plus .end (ms)
  details: new Map(), // key -> /api/recordings/ID, for the blocks
  pending: new Set(),
  view: null, // {start, span} in ms since the epoch
  selected: null,
};

const $ = (id) => document.getElementById(id);
const key = (r) => r.disk + '\u0000' + r.id;
const query = (r) => '?disk=' + encodeURIComponent(r.disk);

function endOf(r) {
  if (r.stop_us !== null) return r.stop_us / 1000;
  return r.start_us / 1000 + r.duration_us / 1000;
}

function pad2(n) {
  return String(n).padStart(2, '0');
}

function clock(ms, withSeconds) {
  const d = new Date(ms);
  let t = pad2(d.getHours()) + ':' + pad2(d.getMinutes());
  if (withSeconds) t += ':' + pad2(d.getSeconds());
  return t;
}

function when(ms) {
  const d = new Date(ms);
  return d.getFullYear() + '-' + pad2(d.getMonth() + 1) + '-' + pad2(d.getDate()) + ' ' +
      clock(ms, true) + '.' + String(d.getMilliseconds()).padStart(3, '0');
}

function duration(ms) {
  const s = Math.max(0, ms) / 1000;
  const h = Math.floor(s / 3600), m = Math.floor(s / 60) % 60;
  return h + ':' + pad2(m) + ':' + (s % 60).toFixed(3).padStart(6, '0');
}

async function getJson(path) {
  const answer = await fetch(path, {credentials: 'same-origin'});
  if (!answer.ok) throw new Error(path + ': ' + answer.status + ' ' + (await answer.text()).trim());
  return answer.json();
}

function message(text) {
  $('message').textContent = text || '';
}

// ---- the view ----

function fitView() {
  const rs = state.recordings;
  if (rs.length === 0) {
    state.view = {start: Date.now() - 3600 * 1000, span: 3600 * 1000};
    return;
  }
  const start = Math.min(...rs.map((r) => r.start_us / 1000));
  const end = Math.max(...rs.map(endOf));
  let span = Math.min(MAX_SPAN, Math.max(MIN_SPAN, (end - start) * 1.1));
  state.view = {start: start - (span - (end - start)) / 2, span};
}

function setSpan(span, centre) {
  const v = state.view;
  const c = centre === undefined ? v.start + v.span / 2 : centre;
  span = Math.min(MAX_SPAN, Math.max(MIN_SPAN, span));
  const ratio = (c - v.start) / v.span;
  state.view = {start: c - span * ratio, span};
  draw();
}

function x(ms) {
  return ((ms - state.view.start) / state.view.span) * 100;
}

// label steps: the first that gives at most ten labels
const STEPS = [1, 5, 10, 30, 60, 300, 600, 1800, 3600, 3 * 3600, 6 * 3600, 86400].map((s) => s * 1000);

function drawAxis() {
  const axis = $('axis');
  axis.replaceChildren();
  const v = state.view;
  const step = STEPS.find((s) => v.span / s <= 10) || STEPS[STEPS.length - 1];
  const offset = new Date(v.start).getTimezoneOffset() * 60 * 1000;
  let t = Math.ceil((v.start - offset) / step) * step + offset;
  for (; t <= v.start + v.span; t += step) {
    const label = document.createElement('div');
    label.className = 'axis-label';
    label.style.left = x(t) + '%';
    label.textContent = step >= 86400 * 1000 ? new Date(t).toDateString() : clock(t, step < 60000);
    const line = document.createElement('div');
    line.className = 'axis-line';
    line.style.left = x(t) + '%';
    axis.append(label, line);
  }
  $('range').textContent = when(v.start) + '  \u2013  ' + when(v.start + v.span);
  const now = Date.now();
  const nowLine = $('now-line');
  if (now >= v.start && now <= v.start + v.span) {
    nowLine.style.display = 'block';
    nowLine.style.left = 'calc(120px + (100% - 128px) * ' + x(now) / 100 + ')';
  } else {
    nowLine.style.display = 'none';
  }
}

// Runs of blocks without a hole between them, and the holes: in ms.
function runsOf(detail) {
  const runs = [], holes = [];
  let run = null;
  for (const b of detail.blocks) {
    const start = b.start_us / 1000;
    const stop = b.stop_us !== null ? b.stop_us / 1000 : endOf(detail);
    if (run && b.hole_before_us > 0) {
      holes.push({start: run.stop, stop: start});
      run = null;
    }
    if (!run) {
      run = {start, stop};
      runs.push(run);
    }
    run.stop = Math.max(run.stop, stop);
  }
  return {runs, holes};
}

function drawBar(track, r) {
  const v = state.view;
  const start = r.start_us / 1000, end = endOf(r);
  if (end < v.start || start > v.start + v.span) return;
  const bar = document.createElement('div');
  bar.className = 'rec-bar' + (r.state === 'recording' ? ' live' : '');
  if (state.selected === key(r)) bar.classList.add('selected');
  bar.dataset.id = r.id;
  bar.dataset.disk = r.disk;
  bar.style.left = x(start) + '%';
  bar.style.width = Math.max(0, x(end) - x(start)) + '%';
  bar.title = '';
  const detail = state.details.get(key(r));
  if (detail) {
    const length = end - start;
    const {holes} = runsOf(detail);
    for (const h of holes) {
      const hole = document.createElement('div');
      hole.className = 'hole';
      hole.style.left = ((h.start - start) / length) * 100 + '%';
      hole.style.width = ((h.stop - h.start) / length) * 100 + '%';
      bar.append(hole);
    }
    // a tick per block where they are far enough apart to be seen
    const px = track.clientWidth * (length / v.span);
    if (detail.blocks.length <= px / 3) {
      for (const b of detail.blocks) {
        const tick = document.createElement('div');
        tick.className = 'tick';
        tick.style.left = ((b.start_us / 1000 - start) / length) * 100 + '%';
        bar.append(tick);
      }
    }
  } else {
    wantDetail(r);
  }
  bar.addEventListener('click', (e) => play(r, timeAt(e)));
  bar.addEventListener('mousemove', (e) => hover(r, e));
  bar.addEventListener('mouseleave', () => ($('tip').hidden = true));
  track.append(bar);
}

function draw() {
  if (!state.view) return;
  drawAxis();
  const lanes = $('lanes');
  lanes.replaceChildren();
  const disks = [...new Set(state.recordings.map((r) => r.disk))].sort();
  if (disks.length === 0) message('The index holds no recording.');
  for (const disk of disks) {
    const lane = document.createElement('div');
    lane.className = 'lane';
    lane.dataset.disk = disk;
    const label = document.createElement('div');
    label.className = 'lane-label';
    label.textContent = disk;
    label.title = disk;
    const track = document.createElement('div');
    track.className = 'lane-track';
    lane.append(label, track);
    lanes.append(lane);
    for (const r of state.recordings) if (r.disk === disk) drawBar(track, r);
  }
}

function timeAt(e) {
  const track = e.currentTarget.parentElement.getBoundingClientRect();
  return state.view.start + ((e.clientX - track.left) / track.width) * state.view.span;
}

// ---- data ----

function wantDetail(r) {
  const k = key(r);
  if (state.pending.has(k) || state.pending.size >= DETAIL_REQUESTS) return;
  state.pending.add(k);
  getJson('/api/recordings/' + encodeURIComponent(r.id) + query(r))
      .then((d) => state.details.set(k, d))
      .catch((e) => message(e.message))
      .finally(() => {
        state.pending.delete(k);
        draw();
      });
}

async function refresh() {
  try {
    const list = await getJson('/api/recordings');
    state.recordings = list.recordings;
    // what is written changes: its blocks are asked for again
    for (const r of state.recordings) if (r.state === 'recording') state.details.delete(key(r));
    if (!state.view) fitView();
    message('');
    draw();
  } catch (e) {
    message(e.message);
  }
}

// ---- hover and playback ----

function blockAt(r, t) {
  const detail = state.details.get(key(r));
  if (!detail) return null;
  let index = -1;
  detail.blocks.forEach((b, i) => {
    if (b.start_us / 1000 <= t) index = i;
  });
  return index < 0 ? null : {block: detail.blocks[index], number: index + 1};
}

function hover(r, e) {
  const t = timeAt(e);
  const tip = $('tip');
  const found = blockAt(r, t);
  let text = r.id + '  ' + clock(t, true);
  const image = $('tip-image');
  if (found) {
    const b = found.block;
    const stop = b.stop_us !== null ? b.stop_us / 1000 : null;
    text += '\nblock ' + found.number + ': ' + when(b.start_us / 1000) + ' \u2013 ' +
        (stop !== null ? clock(stop, true) + '  (' + duration(stop - b.start_us / 1000) + ')'
                       : 'being written');
    const src = '/thumbnail/' + encodeURIComponent(r.id) + '/' + encodeURIComponent(b.id) + query(r);
    if (image.dataset.src !== src) {
      image.dataset.src = src;
      image.src = src;
    }
    image.hidden = false;
  } else {
    image.hidden = true;
  }
  $('tip-text').textContent = text;
  tip.hidden = false;
  tip.style.left = Math.min(e.clientX + 12, window.innerWidth - 270) + 'px';
  tip.style.top = e.clientY + 16 + 'px';
}

function play(r, t) {
  const start = r.start_us / 1000;
  let from = Math.max(0, t - start);
  // a moment in a hole plays from the next block
  const detail = state.details.get(key(r));
  if (detail) {
    for (const h of runsOf(detail).holes) if (t >= h.start && t < h.stop) from = h.stop - start;
  }
  from = Math.min(from, Math.max(0, endOf(r) - start - 0.5));
  const video = $('player');
  state.selected = key(r);
  video.dataset.id = r.id;
  video.dataset.from = (from / 1000).toFixed(3);
  video.src = '/stream/' + encodeURIComponent(r.id) + query(r) + '&from=' + (from / 1000).toFixed(3);
  $('playing').textContent = 'Playing ' + r.id + ' from ' + when(start + from) +
      (r.state === 'recording' ? ' (being recorded)' : '');
  video.play().catch((e) => message('cannot play: ' + e.message));
  draw();
}

$('player').addEventListener('error', () => {
  const error = $('player').error;
  if (error) message('cannot play: ' + (error.message || 'error ' + error.code));
});

// ---- controls ----

for (const button of document.querySelectorAll('button[data-span]'))
  button.addEventListener('click', () => setSpan(Number(button.dataset.span) * 1000));
$('fit').addEventListener('click', () => {
  fitView();
  draw();
});
$('earlier').addEventListener('click', () => {
  state.view.start -= state.view.span / 2;
  draw();
});
$('later').addEventListener('click', () => {
  state.view.start += state.view.span / 2;
  draw();
});
$('timeline').addEventListener('wheel', (e) => {
  e.preventDefault();
  const track = $('axis').getBoundingClientRect();
  const centre = state.view.start + ((e.clientX - track.left) / track.width) * state.view.span;
  setSpan(state.view.span * (e.deltaY > 0 ? 1.25 : 0.8), centre);
}, {passive: false});

// "go to 14:05": that time on the day in view, an hour around it, and
// played where a recording holds it
$('goto-form').addEventListener('submit', (e) => {
  e.preventDefault();
  const [h, m, s] = $('goto').value.split(':').map(Number);
  const day = new Date(state.view.start + state.view.span / 2);
  day.setHours(h, m, s || 0, 0);
  const t = day.getTime();
  state.view = {start: t - Math.min(state.view.span, 3600 * 1000) / 2,
                span: Math.min(state.view.span, 3600 * 1000)};
  draw();
  const r = state.recordings.find((r) => r.start_us / 1000 <= t && t < endOf(r));
  if (r) play(r, t);
  else message('No recording at ' + clock(t, true) + '.');
});

refresh();
// while a recording is written every tick, else every fifth: new recordings
// show without a reload
let ticks = 0;
setInterval(() => {
  ticks++;
  if (ticks % 5 === 0 || state.recordings.some((r) => r.state === 'recording')) refresh();
  else drawAxis();
}, REFRESH_MS);
