// The watch view: polls the bridge once a second and shows one tile per live
// channel; a tile opens its channel's trend (?trend=NAME), a chart of its last
// minutes from /history. Everything from the answers goes into the page as
// text (textContent, attribute values), never as HTML; a tile whose channel
// left the answer goes. The chart library builds its labels as HTML, so it is
// given fixed labels and numbers only, never a channel name.
'use strict';

(() => {
  const POLL_MS = 1000;       // as often as a watch polls
  const SILENT_MS = 5000;     // then the bridge counts as not answering
  const TIMEOUT_MS = 4000;    // one poll may take this long before it is given up
  const TICK_MS = 250;        // the age and the banners follow the clock this often
  const BOAT_ID_MS = 10000;   // /watch/custom has no boat id: /status is asked this often for it
  // A page of more tiles than this is unreadable, and would slow a phone down.
  const MAX_TILES = 1000;
  // Samples this far apart are joined by the line: a channel may come every
  // 2 s and a sentence may be lost. A longer run of empty seconds is a gap.
  const JOIN_S = 5;
  const SPANS = [300, 1200, 3600];  // the trend's buttons, in seconds
  // The y axis spans at least this much of a unit, centred on the data, so a
  // slope looks the same from one look to the next: a 0.7 degree wobble is a
  // wobble, not a shift. Units as /history names them; others get MIN_SPAN_OTHER.
  const MIN_SPANS = new Map([
    ['\u00b0', 10],   // bearings and angles
    ['\u00b0T', 10],  // bearings made true
    ['kn', 1],         // speeds
    ['m', 20],         // distances to the line
    ['BL', 2],         // the same in boat lengths
    ['ft', 60],        // depth or distances in feet: about 20 m
    ['nm', 0.1],
    ['s', 30],         // times
    ['%', 5],
  ]);
  const MIN_SPAN_OTHER = 1;
  // Fewer samples than this in the window are drawn as points: no line yet to see.
  const MIN_LINE_SAMPLES = 3;
  const POINT_SIZE = 4;
  const HISTORY_OFF = 'Trends are off in the bridge\'s Settings';
  const LIBRARY = '/view/dygraph.min.js';
  const COLOURS = new Map([['white', 'c-white'], ['red', 'c-red'], ['green', 'c-green'], ['yellow', 'c-yellow']]);
  // The chart's line in the record's colour, as bright as the tiles' (view.css).
  const LINE = new Map([['white', '#ffffff'], ['red', '#ff5252'], ['green', '#4cff72'], ['yellow', '#ffe14d']]);

  const wanted = new URLSearchParams(location.search).get('channels');
  const url = wanted ? '/watch/custom?channels=' + encodeURIComponent(wanted) : '/watch';

  const $ = (id) => document.getElementById(id);
  const tilesEl = $('tiles');
  const tiles = new Map();  // name -> {el, nameEl, valueEl, cls}
  let lastGood = null;      // performance.now() of the last good answer
  let connected = null;
  let inFlight = false;
  let again = false;        // poll again as soon as the one under way ends
  let timer = null;
  let boatAsked = -Infinity;
  let viewGeneration = 0;   // answers to an earlier view are dropped
  const state = { polls: 0, lastWorkMs: null };

  // The trend shown, or name null for the tiles.
  const trend = {
    name: null,
    span: SPANS[0],
    historySeconds: null,  // the bridge's history length, from its answers
    end: null,
    seconds: null,
    angle: false,
    unwrapped: false,      // a bearing unwrapped across north: shown within 0 to 360
    signed: false,         // a signed angle (TWA, AWA) unwrapped across 180: shown within -180 to 180
    rows: [],              // [unix seconds, value or null] handed to the chart
    stats: null,           // {min, max, mean} of the window's samples
    decimals: 1,           // as the live value's text has them
    unit: null,            // as /history names it: "s" for a time, shown as its tile shows it
    colour: 'white',
    error: null,           // what /history said instead of samples
    off: false,            // the bridge keeps no history
    other: null,           // a channel whose name differs only in case, offered instead
  };
  let library = 'absent';  // the chart library: absent, loading, ready or missing
  let chart = null;

  function showBoat(id) {
    if (typeof id === 'string' || typeof id === 'number') setText($('boat'), 'Boat ' + String(id));
  }

  async function askBoat() {
    boatAsked = performance.now();
    try {
      const res = await fetch('/status', { cache: 'no-store' });
      if (res.ok) showBoat((await res.json()).boat_id);
    } catch (e) {
      // The next poll's banner says the bridge is not answering.
    }
  }

  function setText(el, text) {
    if (el.textContent !== text) el.textContent = text;
  }

  function isWatchAnswer(answer) {
    return answer !== null && typeof answer === 'object' && answer.channels !== null &&
           typeof answer.channels === 'object';
  }

  function makeTile(name) {
    const el = document.createElement('div');
    el.className = 'tile';
    el.dataset.name = name;
    el.tabIndex = 0;
    const nameEl = document.createElement('div');
    nameEl.className = 'name';
    const valueEl = document.createElement('div');
    valueEl.className = 'value';
    el.append(nameEl, valueEl);
    return { el, nameEl, valueEl, cls: '' };
  }

  function clearTiles() {
    for (const t of tiles.values()) t.el.remove();
    tiles.clear();
  }

  // One answer into the page; tiles keep the answer's order.
  function renderTiles(answer) {
    const channels = answer.channels;
    const seen = new Set();
    let prev = null;
    let count = 0;
    for (const name of Object.keys(channels)) {
      if (count >= MAX_TILES) break;
      const rec = channels[name];
      if (rec === null || typeof rec !== 'object') continue;
      ++count;
      let t = tiles.get(name);
      if (!t) {
        t = makeTile(name);
        tiles.set(name, t);
      }
      setText(t.nameEl, typeof rec.display_name === 'string' ? rec.display_name : name);
      setText(t.valueEl, typeof rec.value === 'string' ? rec.value : '');
      const cls = COLOURS.get(rec.color) || 'c-white';
      if (t.cls !== cls) {
        t.el.className = 'tile ' + cls;
        t.el.dataset.color = cls.slice(2);
        t.cls = cls;
      }
      const next = prev ? prev.nextSibling : tilesEl.firstChild;
      if (next !== t.el) tilesEl.insertBefore(t.el, next);
      prev = t.el;
      seen.add(name);
    }
    for (const [name, t] of tiles) {
      if (!seen.has(name)) {
        t.el.remove();
        tiles.delete(name);
      }
    }
    $('empty').hidden = tiles.size > 0;
  }

  // What every watch answer says besides its channels.
  function showLink(answer) {
    connected = answer.connected === true;
    showBoat(answer.boat_id);
    const link = $('link');
    setText(link, connected ? 'Expedition connected' : 'Expedition not connected');
    link.className = 'state ' + (connected ? 'up' : 'down');
    lastGood = performance.now();
  }

  // A tile answer's text into the page; false when it is no watch answer. The
  // time it takes is kept: it is the page's whole work for one poll.
  function apply(text) {
    const start = performance.now();
    let answer;
    try {
      answer = JSON.parse(text);
    } catch (e) {
      return false;
    }
    if (!isWatchAnswer(answer)) return false;
    renderTiles(answer);
    showLink(answer);
    state.lastWorkMs = lastGood - start;
    ++state.polls;
    tick();
    return true;
  }

  // {status, body} of a JSON answer, or null when none came.
  async function getJson(target) {
    const abort = new AbortController();
    const giveUp = setTimeout(() => abort.abort(), TIMEOUT_MS);
    try {
      const res = await fetch(target, { cache: 'no-store', signal: abort.signal });
      return { status: res.status, body: JSON.parse(await res.text()) };
    } catch (e) {
      return null;
    } finally {
      clearTimeout(giveUp);
    }
  }

  async function pollTiles(generation) {
    const abort = new AbortController();
    const giveUp = setTimeout(() => abort.abort(), TIMEOUT_MS);
    try {
      const res = await fetch(url, { cache: 'no-store', signal: abort.signal });
      const text = res.ok ? await res.text() : null;
      if (generation === viewGeneration && text !== null && apply(text) && wanted &&
          performance.now() - boatAsked >= BOAT_ID_MS) {
        askBoat();
      }
    } catch (e) {
      // No answer: the age grows and the banner comes.
    } finally {
      clearTimeout(giveUp);
    }
  }

  // soon: the view changed, so a poll under way is followed by one at once.
  async function poll(soon) {
    if (inFlight) {
      again = again || soon === true;
      return;
    }
    inFlight = true;
    const generation = viewGeneration;
    try {
      if (trend.name === null) await pollTiles(generation);
      else await pollTrend(generation);
    } finally {
      inFlight = false;
    }
    if (again) {
      again = false;
      poll(false);
    }
  }

  // ---- the trend ----

  const mod360 = (v) => ((v % 360) + 360) % 360;
  const signed180 = (v) => (mod360(v) > 180 ? mod360(v) - 360 : mod360(v));

  const two = (n) => String(n).padStart(2, '0');
  // Seconds as a time tile shows them: 4m55, 2h05, 1d06, cut down.
  function timeText(seconds) {
    const t = Math.abs(seconds);
    const d = Math.floor(t / 86400);
    const h = Math.floor((t % 86400) / 3600);
    const m = Math.floor((t % 3600) / 60);
    const text = d > 0 ? d + 'd' + two(h) : h > 0 ? h + 'h' + two(m) : m + 'm' + two(Math.floor(t % 60));
    return (seconds < 0 ? '-' : '') + text;
  }

  // A number as the value's own decimals; a bearing within 0 to 360.
  function statText(v) {
    if (trend.unit === 's') return timeText(v);
    let r = Number(v.toFixed(trend.decimals));
    if (trend.unwrapped) r = Number(mod360(r).toFixed(trend.decimals)) % 360;
    else if (trend.signed) r = Number(signed180(r).toFixed(trend.decimals));
    return (r === 0 ? 0 : r).toFixed(trend.decimals);
  }

  // Axis labels: at most two decimals, and bearings within 0 to 360.
  function axisText(v) {
    if (trend.unit === 's') return timeText(v);
    const r = Number((trend.unwrapped ? mod360(v) : trend.signed ? signed180(v) : v).toFixed(2));
    return String(trend.unwrapped && r === 360 ? 0 : r);
  }

  function clockText(date, granularity) {
    const hm = two(date.getHours()) + ':' + two(date.getMinutes());
    return granularity < window.Dygraph.Granularity.MINUTELY ? hm + ':' + two(date.getSeconds()) : hm;
  }

  // The window's samples as the chart's rows: one per sample, a null row where
  // samples are more than JOIN_S apart. An angle is unwrapped: a bearing (never
  // negative in the window) across north, so 355 to 5 is a rise of 10, not a
  // fall of 350; a signed angle (TWA, AWA) across 180, so dead downwind 170 to
  // -175 is a rise of 15, not a full-height fall. A tack (40 to -40) keeps its sign.
  function windowRows(values, end, angle) {
    const first = end - values.length;
    const unwrap = angle;
    const rows = [];
    let offset = 0;
    let prev = null;
    let prevT = null;
    let min = Infinity;
    let max = -Infinity;
    let sum = 0;
    let count = 0;
    for (let i = 0; i < values.length; ++i) {
      const v = values[i];
      if (typeof v !== 'number' || !Number.isFinite(v)) continue;
      const t = first + i;
      if (unwrap && prev !== null) {
        if (v - prev > 180) offset -= 360;
        else if (v - prev < -180) offset += 360;
      }
      const y = v + offset;
      if (prevT !== null && t - prevT > JOIN_S) rows.push([prevT + 1, null]);
      rows.push([t, y]);
      prev = v;
      prevT = t;
      min = Math.min(min, y);
      max = Math.max(max, y);
      sum += y;
      ++count;
    }
    const bearing = angle && !values.some((v) => typeof v === 'number' && v < 0);
    return { rows, bearing, signed: angle && !bearing, count, stats: count ? { min, max, mean: sum / count } : null };
  }

  function showValue(rec, name) {
    const el = $('trend-value');
    if (rec === null || typeof rec !== 'object' || typeof rec.value !== 'string') {
      setText(el, 'No live value');
      el.className = 'trend-value none';
      setText($('trend-unit'), '');
      return;
    }
    setText($('trend-name'), typeof rec.display_name === 'string' ? rec.display_name : name);
    setText(el, rec.value);
    el.className = 'trend-value ' + (COLOURS.get(rec.color) || 'c-white');
    showUnit();
    const m = /^-?\d+(?:\.(\d+))?$/.exec(rec.value);
    if (m) trend.decimals = m[1] ? m[1].length : 0;
    if (LINE.has(rec.color)) trend.colour = rec.color;
  }

  // A time's text carries its own units (4m50); any other unit is written out.
  function unitText() {
    return trend.unit === null || trend.unit === 's' ? '' : trend.unit;
  }

  function showUnit() {
    const live = !$('trend-value').classList.contains('none') && $('trend-value').textContent !== '';
    setText($('trend-unit'), live ? unitText() : '');
    setText($('chart-unit'), trend.unit === 's' ? 'time' : unitText());
  }

  function showStats() {
    const s = trend.stats;
    setText($('trend-min'), s ? statText(s.min) : '-');
    setText($('trend-max'), s ? statText(s.max) : '-');
    setText($('trend-mean'), s ? statText(s.mean) : '-');
  }

  function spanLabel(seconds) {
    return seconds % 60 === 0 ? seconds / 60 + ' min' : seconds + ' s';
  }

  // A span longer than the history is no choice, but for the shortest, which then shows all there is.
  function showButtons() {
    const limit = trend.historySeconds;
    const usable = SPANS.filter((s, i) => i === 0 || limit === null || s <= limit);
    if (!usable.includes(trend.span)) trend.span = usable[usable.length - 1];
    for (const b of document.querySelectorAll('#trend .span')) {
      const s = Number(b.dataset.seconds);
      b.disabled = trend.off || !usable.includes(s);
      b.setAttribute('aria-pressed', String(!trend.off && s === trend.span));
    }
  }

  function applyHistory(got, name) {
    const body = got.body;
    if (got.status === 200 && body !== null && typeof body === 'object' && Number.isInteger(body.end) &&
        body.channels !== null && typeof body.channels === 'object') {
      if (Number.isInteger(body.history_seconds) && body.history_seconds > 0) trend.historySeconds = body.history_seconds;
      trend.off = false;
      showButtons();
      const all = Array.isArray(body.channels[name]) ? body.channels[name] : [];
      const want = Math.min(trend.span, trend.historySeconds || trend.span);
      const values = all.length > want ? all.slice(all.length - want) : all;
      trend.error = Array.isArray(body.channels[name]) ? null : 'No history of this channel';
      if (trend.error !== null && trend.other === null) findOther(name);
      trend.end = body.end;
      trend.seconds = values.length;
      trend.angle = Array.isArray(body.angles) && body.angles.includes(name);
      const units = body.units !== null && typeof body.units === 'object' ? body.units : {};
      trend.unit = typeof units[name] === 'string' ? units[name] : null;
      const w = windowRows(values, body.end, trend.angle);
      trend.rows = w.rows;
      trend.unwrapped = w.bearing;
      trend.signed = w.signed;
      trend.samples = w.count;
      trend.stats = w.stats;
      showUnit();
    } else {
      if (got.status === 400 && trend.historySeconds !== null) {
        // The history got shorter than asked for: learn its length again.
        trend.historySeconds = null;
        return;
      }
      const said = body !== null && typeof body === 'object' && typeof body.error === 'string' ? body.error : null;
      // The bridge's words are for its log; a sailor is told where to turn trends on.
      trend.off = got.status === 404 && said !== null && said.startsWith('History is off');
      trend.error = trend.off ? HISTORY_OFF : said !== null ? said : 'The bridge gave no history (' + got.status + ')';
      showButtons();
      trend.rows = [];
      trend.stats = null;
      trend.end = null;
      trend.seconds = null;
    }
    showStats();
    draw();
  }

  async function pollTrend(generation) {
    const name = trend.name;
    const q = encodeURIComponent(name);
    // Without seconds the first answer says how long the history is.
    const seconds = trend.historySeconds === null ? '' : '&seconds=' + Math.min(trend.span, trend.historySeconds);
    const [live, history] = await Promise.all([getJson('/watch/custom?channels=' + q),
                                               getJson('/history?channels=' + q + seconds)]);
    if (generation !== viewGeneration) return;
    if (live && live.status === 200 && isWatchAnswer(live.body)) {
      showLink(live.body);
      showValue(live.body.channels[name], name);
      if (performance.now() - boatAsked >= BOAT_ID_MS) askBoat();
    }
    if (history) applyHistory(history, name);
    tick();
  }

  function destroyChart() {
    if (chart) chart.destroy();
    chart = null;
  }

  // The chart of the rows, or a line saying why there is none.
  function draw() {
    let note = trend.error;
    if (note === null && library === 'missing') note = 'The trend chart is not installed';
    if (note === null && trend.end !== null && trend.rows.length === 0) {
      note = 'No samples in the last ' + spanLabel(trend.seconds);
    }
    $('trend-note').hidden = note === null;
    setText($('trend-note'), note || '');
    const other = $('trend-other');
    other.hidden = note === null || !trend.other;
    if (!other.hidden) {
      other.href = address(trend.other);
      setText(other, 'Show ' + trend.other);
    }
    const chartEl = $('chart');
    chartEl.hidden = note !== null;
    $('chart-unit').hidden = note !== null;
    if (note !== null || trend.end === null) {
      destroyChart();
      return;
    }
    if (library !== 'ready') {
      loadLibrary();
      return;
    }
    const file = trend.rows.map(([t, y]) => [new Date(t * 1000), y]);
    const options = {
      dateWindow: [(trend.end - trend.seconds) * 1000, trend.end * 1000],
      valueRange: valueRange(),
      drawPoints: trend.samples < MIN_LINE_SAMPLES,
      colors: [LINE.get(trend.colour)],
    };
    if (chart) {
      chart.updateOptions(Object.assign({ file }, options));
      return;
    }
    chart = new window.Dygraph(chartEl, file, Object.assign(options, {
      labels: ['time', 'value'],  // fixed: the library writes labels as HTML
      legend: 'never',
      interactionModel: window.Dygraph.nonInteractiveModel,
      connectSeparatedPoints: false,
      strokeWidth: 3,
      pointSize: POINT_SIZE,
      drawGapEdgePoints: true,  // a lone sample between gaps has no line to show it
      highlightCircleSize: 0,
      gridLineColor: '#3a3a3a',
      axisLineColor: '#aaaaaa',
      axisLabelFontSize: 16,
      rightGap: 10,
      axes: {
        x: { axisLabelFormatter: clockText, axisLabelWidth: 84, pixelsPerLabel: 84 },  // room for 13:05:30
        y: { axisLabelFormatter: axisText, axisLabelWidth: 56, pixelsPerLabel: 36 },
      },
    }));
  }

  // The y range: the data's, widened to the channel's minimum span about its middle.
  function valueRange() {
    const s = trend.stats;
    if (!s) return null;
    const span = MIN_SPANS.has(trend.unit) ? MIN_SPANS.get(trend.unit) : MIN_SPAN_OTHER;
    if (s.max - s.min >= span) return null;
    const middle = (s.max + s.min) / 2;
    return [middle - span / 2, middle + span / 2];
  }

  // A trend asked by a name the bridge has in another case (twd for TWD): offered.
  async function findOther(name) {
    trend.other = '';  // asked once
    const got = await getJson('/channels');
    if (trend.name !== name || !got || got.status !== 200 || got.body === null || typeof got.body !== 'object') return;
    const lower = name.toLowerCase();
    const match = Object.keys(got.body).find((n) => n !== name && n.toLowerCase() === lower);
    trend.other = match === undefined ? '' : match;
    if (match !== undefined) draw();
  }

  function loadLibrary() {
    if (library !== 'absent') return;
    library = 'loading';
    const script = document.createElement('script');
    script.src = LIBRARY;
    script.onload = () => {
      if (typeof window.Dygraph !== 'function') {
        library = 'missing';
      } else {
        // The legend writes inline styles the page's policy refuses, and no legend is shown.
        window.Dygraph.PLUGINS = window.Dygraph.PLUGINS.filter((p) => p !== window.Dygraph.Plugins.Legend);
        library = 'ready';
      }
      if (trend.name !== null) draw();
    };
    script.onerror = () => {
      script.remove();
      // An answer that is no script: not installed. No answer: tried again at the next poll.
      fetch(LIBRARY, { method: 'HEAD', cache: 'no-store' }).then((res) => {
        library = res.ok ? 'absent' : 'missing';
        if (trend.name !== null) draw();
      }, () => {
        library = 'absent';
      });
    };
    document.head.append(script);
  }

  // ---- the two views and the way between them ----

  function trendOf(search) {
    const name = new URLSearchParams(search).get('trend');
    return name ? name : null;
  }

  // This page's address with the trend of name, or none; ?channels= stays as written.
  function address(name) {
    const parts = location.search.slice(1).split('&').filter((p) => {
      const key = p.split('=', 1)[0];
      return p !== '' && key !== 'trend' && key !== '';
    });
    if (name !== null) parts.push('trend=' + encodeURIComponent(name));
    return location.pathname + (parts.length ? '?' + parts.join('&') : '');
  }

  function show(name) {
    ++viewGeneration;
    destroyChart();
    Object.assign(trend, { name, end: null, seconds: null, rows: [], stats: null, error: null, decimals: 1,
                           colour: 'white', unwrapped: false, signed: false, unit: null,
                           samples: 0, off: false, other: null });
    const trending = name !== null;
    document.body.classList.toggle('trending', trending);
    tilesEl.hidden = trending;
    $('trend').hidden = !trending;
    clearTiles();  // what they showed may be old by now
    if (trending) {
      setText($('trend-name'), name);
      setText($('trend-value'), '');
      setText($('trend-unit'), '');
      setText($('chart-unit'), '');
      $('trend-note').hidden = true;
      showStats();
      showButtons();
      loadLibrary();
    }
    document.title = trending ? name + ' - KV3 Bridge trend' : 'KV3 Bridge watch view';
    tick();
    poll(true);
  }

  function openTrend(name) {
    history.pushState({ kv3Trend: true }, '', address(name));
    show(name);
  }

  tilesEl.addEventListener('click', (e) => {
    const tile = e.target.closest('.tile');
    if (tile) openTrend(tile.dataset.name);
  });
  tilesEl.addEventListener('keydown', (e) => {
    const tile = e.target.closest('.tile');
    if (tile && (e.key === 'Enter' || e.key === ' ')) {
      e.preventDefault();
      openTrend(tile.dataset.name);
    }
  });
  $('back').addEventListener('click', () => {
    // Opened from a tile: the browser's own way back. Opened by its address: the tiles in its place.
    if (history.state && history.state.kv3Trend) {
      history.back();
    } else {
      history.replaceState(null, '', address(null));
      show(null);
    }
  });
  for (const b of document.querySelectorAll('#trend .span')) {
    b.addEventListener('click', () => {
      trend.span = Number(b.dataset.seconds);
      showButtons();
      poll(true);
    });
  }
  window.addEventListener('popstate', () => show(trendOf(location.search)));

  function tick() {
    const now = performance.now();
    const silent = lastGood === null ? now >= SILENT_MS : now - lastGood >= SILENT_MS;
    if (silent) {
      // The bridge may have stopped long ago: its last values are not shown as live.
      clearTiles();
      if (trend.name !== null) showValue(null, trend.name);
      connected = null;
      const link = $('link');
      setText(link, 'Bridge not answering');
      link.className = 'state down';
    }
    $('silent').hidden = !silent;
    $('offline').hidden = silent || connected !== false;
    $('empty').hidden = silent || lastGood === null || tiles.size > 0 || trend.name !== null;
    setText($('age'), lastGood === null ? 'No answer yet'
                                        : 'Last answer ' + Math.floor((now - lastGood) / 1000) + ' s ago');
  }

  function stop() {
    clearInterval(timer);
    timer = null;
  }

  // For the browser test: the page's work on a given answer, a way to hold
  // the polls, and the trend as the chart got it (and holds it, read back).
  function shownTrend() {
    if (trend.name === null) return null;
    const drawn = chart ? Array.from({ length: chart.numRows() },
                                     (_, i) => [chart.getValue(i, 0) / 1000, chart.getValue(i, 1)]) : null;
    return { name: trend.name, seconds: trend.seconds, end: trend.end, angle: trend.angle,
             unwrapped: trend.unwrapped, signed: trend.signed, off: trend.off, other: trend.other,
             valueRange: chart ? chart.yAxisRange() : null, drawPoints: chart ? chart.getOption('drawPoints') : null,
             at: chart && ((t, y) => chart.toDomCoords(t * 1000, y)),
             series: trend.rows.map((r) => r.slice()), drawn, stats: trend.stats,
             historySeconds: trend.historySeconds, span: trend.span, unit: trend.unit, library };
  }
  window.kv3View = { state, apply, stop, trend: shownTrend };

  timer = setInterval(() => poll(false), POLL_MS);
  setInterval(tick, TICK_MS);
  show(trendOf(location.search));
})();
