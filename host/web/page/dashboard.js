// The rig dashboard: telemetry from /events into four plots, the beam drawing and the numbers.
// Events are only queued as they arrive; everything is drawn once per animation frame, so the page
// keeps the screen's rate whatever the event rate. The page keeps the last 60 s of every series; a plot
// holds only the points of its window, so the work of a frame follows the window, not the history.
'use strict';

const KEEP_S = 60;
const $ = (id) => document.getElementById(id);

let info = null;
let windowS = Number($('window').value);
let paused = false;
let pending = [];      // telemetry lines not yet in the plots
let pendingPoll = [];  // poll-rate points not yet in the plot
let latest = null;
let received = 0, dropped = 0;

// --- plots -----------------------------------------------------------------------------------------

function dataset(label, color, dashed) {
  return { label, data: [], borderColor: color, backgroundColor: color, borderWidth: 1.5,
           borderDash: dashed ? [5, 3] : [], pointRadius: 0, spanGaps: true };
}

// The run's events (pokes, resets, what-ifs, a scenario's) as they came on the lines after them, over
// the last KEEP_S seconds: a dashed line across every plot, labelled on the roll plot.
const marks = [];
const LABEL_ROW_PX = 13, LABEL_GAP_PX = 4;

// Where each label of the marks in view goes: beside its line (to its left near the right edge), in
// the first row from the top where it clears the label before it; a label that finds no free row is
// left out and counted, so labels never lie on each other. `marks`: [{px, width}] by px.
function placeLabels(items, rows, left, right) {
  const rowEnd = new Array(rows).fill(-Infinity), placed = [];
  let hidden = 0;
  for (const m of items) {
    let x0 = m.px + 3;
    if (x0 + m.width > right) x0 = m.px - 3 - m.width;
    if (x0 < left) x0 = left;
    const row = rowEnd.findIndex((end) => x0 >= end + LABEL_GAP_PX);
    if (row < 0) { ++hidden; continue; }
    rowEnd[row] = x0 + m.width;
    placed.push({ m, row, x0, x1: x0 + m.width });
  }
  return { placed, hidden };
}

const eventMarks = {
  id: 'eventMarks',
  afterDatasetsDraw(chart) {
    const { ctx, chartArea: area, scales: { x } } = chart;
    ctx.save();
    ctx.strokeStyle = '#718096'; ctx.fillStyle = '#4a5568'; ctx.lineWidth = 1; ctx.setLineDash([4, 3]);
    ctx.font = '11px system-ui, sans-serif'; ctx.textBaseline = 'top';
    const inView = [];
    for (const m of marks) {
      if (m.x < x.min || m.x > x.max) continue;
      const px = x.getPixelForValue(m.x);
      ctx.beginPath(); ctx.moveTo(px, area.top); ctx.lineTo(px, area.bottom); ctx.stroke();
      inView.push({ px, label: m.label, width: ctx.measureText(m.label).width });
    }
    if (chart.canvas.id === 'chart-roll') {
      // Labels take the upper half of the plot at most, one row of text each.
      const rows = Math.max(1, Math.min(4, Math.floor(area.height / 2 / LABEL_ROW_PX)));
      const { placed, hidden } = placeLabels(inView, rows, area.left, area.right);
      chart.$labels = placed.map((p) => {
        const y0 = area.top + 2 + p.row * LABEL_ROW_PX;
        ctx.fillStyle = 'rgba(255, 255, 255, 0.8)'; ctx.fillRect(p.x0 - 1, y0 - 1, p.x1 - p.x0 + 2, LABEL_ROW_PX - 1);
        ctx.fillStyle = '#4a5568'; ctx.fillText(p.m.label, p.x0, y0);
        return { x0: p.x0, x1: p.x1, y0, y1: y0 + LABEL_ROW_PX - 2, text: p.m.label };
      });
      $('labels-hidden').textContent = hidden ? `${hidden} event label${hidden > 1 ? 's' : ''} left out where ` +
        'marks are close: a shorter window shows them' : '';
    }
    ctx.restore();
  },
};

// Tick labels of the time axis with as many decimals as the tick step needs: "0.2 s", never "0 s 0 s".
function secondsTick(value, index, ticks) {
  const step = ticks.length > 1 ? Math.abs(ticks[1].value - ticks[0].value) : 1;
  const digits = step >= 1 ? 0 : Math.min(3, Math.ceil(-Math.log10(step) - 1e-9));
  return value.toFixed(digits) + ' s';
}

function makeChart(id, datasets, y) {
  return new Chart($(id), {
    type: 'line',
    plugins: [eventMarks],
    data: { datasets },
    options: {
      animation: false, parsing: false, normalized: true, responsive: true, maintainAspectRatio: false,
      interaction: { mode: 'nearest', axis: 'x', intersect: false },
      scales: { x: { type: 'linear', min: 0, max: windowS, ticks: { maxRotation: 0, callback: secondsTick } }, y },
      plugins: { decimation: { enabled: true, algorithm: 'lttb', samples: 600, threshold: 600 }, legend: { labels: { boxHeight: 2 } } },
    },
  });
}

const series = {
  roll: dataset('reported roll', '#e8731a', false),
  rollTrue: dataset('true roll', '#1f6fd1', false),
  pitch: dataset('pitch', '#2f855a', false),
  yaw: dataset('yaw', '#805ad5', false),
  ch2: dataset('CH2 (PA7)', '#0f8b8d', false),
  ch4: dataset('CH4 (PB1)', '#c53030', false),
  poll: dataset('good lines per second', '#4a5568', false),
};
// The previous run's true roll from its release, in grey: a try of other gains restarts the run from
// the same tilt, so the two responses lie on each other. Not part of the history (a run of its own).
const previousRun = Object.assign(dataset('previous run', '#a0aec0', false), { borderWidth: 2 });
const charts = {
  roll: makeChart('chart-roll', [series.roll, series.rollTrue], {}),
  attitude: makeChart('chart-attitude', [series.pitch, series.yaw], {}),
  pulses: makeChart('chart-pulses', [series.ch2, series.ch4], {}),  // its range comes with the info
  poll: makeChart('chart-poll', [series.poll], { suggestedMin: 0, suggestedMax: 220 }),
};

// Every series' points over the last KEEP_S seconds, by series name, and the points of the window that
// its plot shows. The page only ever adds to these arrays of its own: once Chart.js decimates a dataset,
// reading `dataset.data` gives the decimated copy, not the array the plot draws from.
const nameOf = new Map(Object.entries(series).map(([k, d]) => [d, k]));
const history = Object.fromEntries(Object.keys(series).map((k) => [k, []]));
const shown = Object.fromEntries(Object.keys(series).map((k) => [k, []]));
for (const [name, d] of Object.entries(series)) d.data = shown[name];

function trim(data, from) {
  let i = 0;
  while (i < data.length && data[i].x < from) ++i;
  if (i > 0) data.splice(0, i);
}

function add(name, x, y) {
  const p = { x, y };
  history[name].push(p);
  shown[name].push(p);
}

// Ticks to milliseconds with the tool's figure (GET /api/info); NaN until the page has it.
function ms(ticks) {
  return ticks === null || !info ? NaN : ticks / info.ticks_per_ms;
}

function addLines(lines) {
  for (const s of lines) {
    add('roll', s.t_s, s.roll_deg);
    if ('true_roll_deg' in s) add('rollTrue', s.t_s, s.true_roll_deg);
    add('pitch', s.t_s, s.pitch_deg);
    add('yaw', s.t_s, s.yaw_deg);
    add('ch2', s.t_s, ms(s.ch2_ticks));
    add('ch4', s.t_s, ms(s.ch4_ticks));
    if (s.event) marks.push({ x: s.t_s, label: s.event });
  }
}

// A new window: the plots take its points from the history.
function showWindow() {
  const end = latest ? latest.t_s : 0;
  for (const [name, d] of Object.entries(series)) {
    shown[name] = history[name].filter((p) => p.x >= end - windowS);
    d.data = shown[name];
  }
  redrawPlots();
}

function redrawPlots() {
  const end = latest ? latest.t_s : 0;
  for (const h of Object.values(history)) trim(h, end - KEEP_S);
  trim(marks, end - KEEP_S);
  for (const d of Object.values(shown)) trim(d, end - windowS);
  for (const c of Object.values(charts)) {
    c.options.scales.x.min = Math.max(0, end - windowS);
    c.options.scales.x.max = Math.max(windowS, end);
    c.update('none');
  }
  for (const c of Object.values(charts))
    c.canvas.dataset.points = c.data.datasets.reduce((n, d) => n + (nameOf.has(d) ? shown[nameOf.get(d)].length : 0), 0);
}

// --- numbers and beam -------------------------------------------------------------------------------

function fixed(v, digits) {
  return v === null || v === undefined ? '–' : v.toFixed(digits);
}

function showLatest(s) {
  $('num-t_s').textContent = fixed(s.t_s, 3);
  for (const k of ['pitch_deg', 'roll_deg', 'yaw_deg']) $('num-' + k).textContent = fixed(s[k], 4);
  for (const ch of ['ch2', 'ch4']) {
    const t = s[ch + '_ticks'];
    $('num-' + ch + '_ticks').textContent = t === null ? '-----' : String(t);
    $('num-' + ch + '_ms').textContent = t === null ? '–' : ms(t).toFixed(3);
  }
  if ('true_roll_deg' in s) {
    $('num-true_roll_deg').textContent = fixed(s.true_roll_deg, 4);
    $('num-true_rate_dps').textContent = fixed(s.true_rate_dps, 3);
    $('num-thrust_ch2_n').textContent = fixed(s.thrust_ch2_n, 3);
    $('num-thrust_ch4_n').textContent = fixed(s.thrust_ch4_n, 3);
  }
}

const beam = $('beam').getContext('2d');
let thrustScale = 4;  // N shown at full arrow length; grows with the largest thrust seen

// The thrust (or pulse) labels have a strip of their own under the drawing, which is clipped above it:
// whatever the tilt, no beam or arrow crosses them.
const LABEL_STRIP_PX = 20;

function drawBeam(s) {
  const W = beam.canvas.width, H = beam.canvas.height - LABEL_STRIP_PX, cx = W / 2, cy = H * 0.6, half = W * 0.4;
  beam.clearRect(0, 0, W, beam.canvas.height);
  beam.save();
  beam.beginPath(); beam.rect(0, 0, W, H); beam.clip();
  beam.fillStyle = '#8795a1';
  beam.beginPath(); beam.moveTo(cx, cy); beam.lineTo(cx - 14, H - 6); beam.lineTo(cx + 14, H - 6); beam.fill();
  if (!s) { beam.restore(); return; }
  const rad = (deg) => deg * Math.PI / 180;
  // Canvas y points down: a positive roll (CH4 end, right, up) is a negative canvas angle.
  const drawAt = (deg, style, dash, width) => {
    beam.save(); beam.translate(cx, cy); beam.rotate(-rad(deg));
    beam.strokeStyle = style; beam.lineWidth = width; beam.setLineDash(dash);
    beam.beginPath(); beam.moveTo(-half, 0); beam.lineTo(half, 0); beam.stroke();
    beam.restore();
  };
  const hasTruth = 'true_roll_deg' in s;
  const bodyDeg = hasTruth ? s.true_roll_deg : s.roll_deg;
  if (hasTruth) drawAt(s.true_roll_deg, '#1f6fd1', [], 6);
  drawAt(s.roll_deg, '#e8731a', [8, 5], 2.5);
  // Thrust arrows (simulation) or pulse widths above 0.9 ms (a real rig) at both motors.
  const ends = [
    { side: -1, label: 'CH2', thrust: s.thrust_ch2_n, ticks: s.ch2_ticks },
    { side: 1, label: 'CH4', thrust: s.thrust_ch4_n, ticks: s.ch4_ticks },
  ];
  beam.save(); beam.translate(cx, cy); beam.rotate(-rad(bodyDeg));
  const labels = [];
  for (const e of ends) {
    let frac, text;
    if (hasTruth) {
      thrustScale = Math.max(thrustScale, e.thrust);
      frac = e.thrust / thrustScale; text = `${e.label} ${e.thrust.toFixed(2)} N`;
    } else {
      const p = info.pulse_ms;
      frac = e.ticks === null ? 0 : Math.min(1, Math.max(0, (ms(e.ticks) - p.esc_min) / (p.esc_max - p.esc_min)));
      text = e.ticks === null ? `${e.label} -----` : `${e.label} ${ms(e.ticks).toFixed(3)} ms`;
    }
    const x = e.side * half * 0.92, len = 8 + 70 * frac;
    beam.strokeStyle = beam.fillStyle = '#2d3748'; beam.lineWidth = 2; beam.setLineDash([]);
    beam.beginPath(); beam.moveTo(x, -4); beam.lineTo(x, -4 - len); beam.stroke();
    beam.beginPath(); beam.moveTo(x, -8 - len); beam.lineTo(x - 5, -len); beam.lineTo(x + 5, -len); beam.fill();
    labels.push({ side: e.side, text });
  }
  beam.restore();
  beam.restore();  // the clip
  beam.fillStyle = '#2d3748'; beam.font = '12px system-ui, sans-serif'; beam.textBaseline = 'middle';
  for (const l of labels) {
    beam.textAlign = l.side < 0 ? 'left' : 'right';
    beam.fillText(l.text, l.side < 0 ? 6 : W - 6, H + LABEL_STRIP_PX / 2);
  }
}

// --- the frame loop ---------------------------------------------------------------------------------

// How long the page works per frame (read by the benchmark): frames drawn and milliseconds spent.
const frameStats = { frames: 0, workMs: 0 };

function frame() {
  const t0 = performance.now();
  if (!paused && (pending.length || pendingPoll.length)) {
    addLines(pending);
    for (const p of pendingPoll) add('poll', p.x, p.y);
    pending = []; pendingPoll = [];
    redrawPlots();
  } else if (paused && latest) {
    // Frozen: keep what arrives, but no more than the plots would keep.
    const from = latest.t_s - KEEP_S;
    if (pending.length && pending[0].t_s < from) pending = pending.filter((s) => s.t_s >= from);
    if (pendingPoll.length && pendingPoll[0].x < from) pendingPoll = pendingPoll.filter((p) => p.x >= from);
  }
  if (latest) {
    showLatest(latest);
    if (!paused) drawBeam(latest);
  }
  $('num-received').textContent = received;
  frameStats.frames += 1;
  frameStats.workMs += performance.now() - t0;
  requestAnimationFrame(frame);
}

// --- the stream -------------------------------------------------------------------------------------

let lastStatus = null;

function showStatus(st) {
  lastStatus = st;
  const badge = $('state');
  badge.className = 'badge ' + st.state;
  badge.textContent = { booting: 'booting / arming', running: 'running', bootloader: 'ROM bootloader',
                        no_answer: 'no answer', port_lost: 'port lost', locked_up: 'locked up',
                        stopped: 'stopped' }[st.state] || st.state;
  $('num-poll_hz').textContent = st.poll_hz.toFixed(1);
  $('num-lines_ok').textContent = st.lines_ok;
  $('num-lines_malformed').textContent = st.lines_malformed;
  $('num-lines_missing').textContent = st.lines_missing;
  if ((st.detail || '') !== $('detail').textContent) {
    $('detail').textContent = st.detail || '';
    // The first change within seconds of an accepted control is that control's own; any other change
    // (made elsewhere, or later here) makes the answer stale.
    if (performance.now() < ownChangeUntil) ownChangeUntil = -Infinity;
    else showControlMsg('', false);
  }
  if (st.esc) showEscs(st.esc);
  if (st.state === 'running' || st.state === 'no_answer') pendingPoll.push({ x: st.t_s, y: st.poll_hz });
  if (document.activeElement !== $('rate') && document.activeElement !== $('rate-mode')) {
    $('rate-mode').value = st.rate_hz === 'max' ? 'max' : 'hz';
    if (st.rate_hz !== 'max') $('rate').value = st.rate_hz;
  }
}

// Each ESC's state: the model's own in the simulation, inferred from the pulses on a real rig.
function showEscs(esc) {
  const words = { armed: 'armed', disarmed: 'disarmed: waits for low throttle', no_signal: 'no signal',
                  unknown: 'not known: not seen since power-up' };
  for (const ch of ['ch2', 'ch4']) {
    const e = esc[ch], el = $('esc-' + ch);
    el.textContent = (e.state === 'arming' ? `arming, ${e.left_s.toFixed(1)} s left` : words[e.state] || e.state) +
                     (esc.inferred ? ' (inferred)' : '');
    el.className = 'v esc ' + e.state;
  }
}

function connect() {
  const es = new EventSource('/events');
  es.onopen = () => { $('link').textContent = 'live'; };
  es.onerror = () => { $('link').textContent = es.readyState === 2 ? 'closed' : 'reconnecting…'; };
  es.onmessage = (e) => {
    const s = JSON.parse(e.data);
    if (latest && s.t_s < latest.t_s) clearRun();  // a new run on the same page: start the plots afresh
    latest = s; pending.push(s); ++received;
  };
  es.addEventListener('status', (e) => showStatus(JSON.parse(e.data)));
  es.addEventListener('history', (e) => showHistory(JSON.parse(e.data)));
  es.addEventListener('run', (e) => newRun(JSON.parse(e.data)));
  es.addEventListener('gains', (e) => showGains(JSON.parse(e.data)));
  es.addEventListener('dropped', (e) => { dropped += JSON.parse(e.data).count; $('num-dropped').textContent = dropped; });
  es.addEventListener('info', (e) => {
    info = JSON.parse(e.data);
    document.body.classList.toggle('simulation', info.simulation);
    // A real rig has no truth to plot: no line for it in the roll plot's legend either.
    rollDatasets();
    $('title').textContent = info.tool + ' dashboard';
    $('source').textContent = info.source;
    $('rate').max = info.max_rate_hz;
    // The pulse axis spans the ESCs' bounds with a margin: a channel held at a bound stays in view.
    Object.assign(charts.pulses.options.scales.y, { suggestedMin: info.pulse_ms.axis_lo, suggestedMax: info.pulse_ms.axis_hi });
    charts.pulses.update('none');  // before the first line too (the boot)
    if (info.simulation) {
      $('torque').max = info.max_impulse_nms; $('tilt').max = info.max_tilt_deg;
      buildWhatIfs(info.events);
      if (info.gains) buildGains(info.gains);
    }
  });
}

// The roll plot's lines: the reported roll, the true roll in the simulation, the previous run in grey.
function rollDatasets() {
  const sets = [series.roll];
  if (info && info.simulation) sets.push(series.rollTrue);
  if (previousRun.data.length) sets.push(previousRun);
  charts.roll.data.datasets = sets;
}

function clearRun() {
  for (const name of Object.keys(series)) shown[name].length = history[name].length = 0;
  marks.length = 0;
  pending = []; pendingPoll = []; latest = null;
}

function setPrevious(p) {
  previousRun.data = p ? p.true_roll_deg.map(([x, y]) => ({ x, y })) : [];
  previousRun.label = p ? `${p.label} (true roll)` : 'previous run';
  rollDatasets();
}

// A page that opened late: the lines of the run so far follow this event (up to the tool's bound).
function showHistory(h) {
  clearRun();  // a reconnection gets the run again from the start of its history
  for (const [x, y] of h.poll) pendingPoll.push({ x, y });
  setPrevious(h.previous);
  const note = !h.lines ? '' : h.cut
    ? `history: the last ${h.kept_s} s of this run (${h.lines} of its ${h.run_lines} lines, from ` +
      `${h.from_t_s.toFixed(1)} s); /session.csv has every line`
    : `history: this run's ${h.lines} lines so far`;
  $('history-note').textContent = note;
}

// The run restarted on another image (a try of the gains panel), from the same tilt.
function newRun(r) {
  clearRun();
  setPrevious(r.previous);
  $('history-note').textContent = r.label + ': a new run from the same tilt; ' +
    (r.previous ? r.previous.label + ' in grey' : '');
  redrawPlots();
}

// --- controls ---------------------------------------------------------------------------------------

let ownChangeUntil = -Infinity;

function showControlMsg(text, error, el = $('control-msg')) {
  el.className = error ? 'error' : '';
  el.textContent = text;
}

// A control to the tool; the answer in its words (`said`), or its refusal, goes to `el`.
async function control(name, body, el) {
  try {
    const r = await fetch('/api/' + name, { method: 'POST', headers: { 'Content-Type': 'application/json' },
                                             body: JSON.stringify(body) });
    const j = await r.json();
    showControlMsg(r.ok ? j.said : j.error, !r.ok, el);
    if (!el) ownChangeUntil = r.ok ? performance.now() + 3000 : -Infinity;
    return r.ok;
  } catch (err) {
    showControlMsg(name + ': the tool did not answer (' + err + ')', true, el);
    return false;
  }
}

$('window').onchange = () => { windowS = Number($('window').value); showWindow(); };
$('pause').onclick = () => {
  paused = !paused;
  $('pause').textContent = paused ? 'resume' : 'pause';
};
$('rate-set').onclick = () =>
  control('rate', { hz: $('rate-mode').value === 'max' ? 'max' : Number($('rate').value) });
$('poke-ch2').onclick = () => control('poke', { impulse_nms: -Math.abs(Number($('torque').value)) });
$('poke-ch4').onclick = () => control('poke', { impulse_nms: Math.abs(Number($('torque').value)) });
$('reset').onclick = () => control('reset', { tilt_deg: Number($('tilt').value) });

// What-ifs: one event of a scenario file (sim/scenarios/README.md) without its time, applied now. The
// form is built from the tool's event schema (GET /api/info): each type shows the fields it takes, with
// their ranges; the tool checks them again and says what is accepted.
let whatIfKinds = [];

function buildWhatIfs(schema) {
  whatIfKinds = schema.kinds.filter((k) => k.live);
  const type = $('whatif-type'), was = type.value;
  type.replaceChildren(...whatIfKinds.map((k) => new Option(k.title, k.name)));
  if (whatIfKinds.some((k) => k.name === was)) type.value = was;
  showWhatIf();
}

function whatIfKind() {
  return whatIfKinds.find((k) => k.name === $('whatif-type').value);
}

function fieldInput(f) {
  let el;
  if (f.type === 'number') {
    el = document.createElement('input');
    Object.assign(el, { type: 'number', min: f.min, max: f.max, step: 'any', value: f.example ?? '' });
    if (f.optional) el.placeholder = 'as is';
  } else {
    el = document.createElement('select');
    const choices = f.type === 'flag' ? f.choices.map((c, i) => ({ text: c.text, value: String(i === 1) }))
                                      : f.choices.map((c) => ({ text: c.note ? `${c.text} (${c.note})` : c.text, value: c.text }));
    el.replaceChildren(...choices.map((c) => new Option(c.text, c.value)));
    el.selectedIndex = f.example ?? 0;
  }
  el.id = 'whatif-' + f.name;
  el.title = `${f.name}: ${f.help}; ${f.accepted}${f.optional ? ', or empty to leave it' : ''}`;
  const label = document.createElement('span');
  label.textContent = f.unit;
  return [el, label];
}

function showWhatIf() {
  const k = whatIfKind();
  $('whatif-fields').replaceChildren(...(k ? k.fields.flatMap(fieldInput) : []));
}

function whatIfBody(k) {
  const body = { type: k.name };
  for (const f of k.fields) {
    const v = $('whatif-' + f.name).value;
    if (f.type === 'number') {
      if (v === '' && f.optional) continue;
      body[f.name] = v === '' ? null : Number(v);  // empty: the tool names the field that is missing
    } else {
      body[f.name] = f.type === 'flag' ? v === 'true' : v;
    }
  }
  return body;
}

$('whatif-type').onchange = showWhatIf;

// The gains panel (rig sim --web): the running image's controller options, try and keep. The fields
// follow the running image's values until edited; a try rebuilds the image (seconds) and restarts the
// run on it.
let gainFields = [], shownRunning = null;

function buildGains(fields) {
  gainFields = fields;
  $('gains-fields').replaceChildren(...fields.map((f) => {
    const row = document.createElement('tr');
    const name = document.createElement('td'), cell = document.createElement('td');
    name.textContent = f.name;
    const el = document.createElement('input');
    Object.assign(el, { type: 'number', id: 'gain-' + f.name, min: f.min, max: f.max, step: f.ticks ? 1 : 'any',
                        title: `${f.option}: ${f.ticks ? 'timer ticks, a whole number' : 'a number'} from ` +
                               `${f.min} to ${f.max}; the firmware's value is ${f.firmware}` });
    el.value = f.firmware;
    cell.append(el);
    row.append(name, cell);
    return row;
  }));
  $('gains-card').hidden = false;
}

function showGains(g) {
  const building = g.state === 'building';
  $('gains-try').disabled = building;
  $('gains-try').textContent = building ? 'building…' : 'try';
  $('gains-card').dataset.state = g.state;
  const runningText = JSON.stringify(g.running);
  if (runningText !== shownRunning) {  // a new image runs: the fields show what it was built with
    shownRunning = runningText;
    for (const f of gainFields) $('gain-' + f.name).value = g.running[f.name];
  }
  $('gains-image').textContent = g.image + (g.known ? '' : ' (its gains not known)');
  if (g.message) showControlMsg(g.message, g.state === 'failed', $('gains-msg'));
}

function gainsBody() {
  return Object.fromEntries(gainFields.map((f) => {
    const v = $('gain-' + f.name).value;
    return [f.name, v === '' ? null : Number(v)];  // empty: the tool names the field
  }));
}

$('gains-try').onclick = () => control('try', gainsBody(), $('gains-msg'));
$('gains-keep').onclick = () => control('keep', {}, $('gains-msg'));
$('whatif-apply').onclick = () => { const k = whatIfKind(); if (k) control('event', whatIfBody(k)); };

drawBeam(null);
connect();
requestAnimationFrame(frame);
