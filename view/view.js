// The watch view: polls the bridge once a second and shows one tile per live
// channel. Everything from the answer goes into the page as text (textContent,
// attribute values), never as HTML; a tile whose channel left the answer goes.
'use strict';

(() => {
  const POLL_MS = 1000;       // as often as a watch polls
  const SILENT_MS = 5000;     // then the bridge counts as not answering
  const TIMEOUT_MS = 4000;    // one poll may take this long before it is given up
  const TICK_MS = 250;        // the age and the banners follow the clock this often
  const BOAT_ID_MS = 10000;   // /watch/custom has no boat id: /status is asked this often for it
  // A page of more tiles than this is unreadable, and would slow a phone down.
  const MAX_TILES = 1000;
  const COLOURS = new Map([['white', 'c-white'], ['red', 'c-red'], ['green', 'c-green'], ['yellow', 'c-yellow']]);

  const wanted = new URLSearchParams(location.search).get('channels');
  const url = wanted ? '/watch/custom?channels=' + encodeURIComponent(wanted) : '/watch';

  const $ = (id) => document.getElementById(id);
  const tilesEl = $('tiles');
  const tiles = new Map();  // name -> {el, nameEl, valueEl, cls}
  let lastGood = null;      // performance.now() of the last good answer
  let connected = null;
  let inFlight = false;
  let timer = null;
  let boatAsked = -Infinity;
  const state = { polls: 0, lastWorkMs: null };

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

  function makeTile(name) {
    const el = document.createElement('div');
    el.className = 'tile';
    el.dataset.name = name;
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
  function render(answer) {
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
    connected = answer.connected === true;
    showBoat(answer.boat_id);
    const link = $('link');
    setText(link, connected ? 'Expedition connected' : 'Expedition not connected');
    link.className = 'state ' + (connected ? 'up' : 'down');
    $('empty').hidden = tiles.size > 0;
  }

  // An answer's text into the page; false when it is no watch answer. The
  // time it takes is kept: it is the page's whole work for one poll.
  function apply(text) {
    const start = performance.now();
    let answer;
    try {
      answer = JSON.parse(text);
    } catch (e) {
      return false;
    }
    if (answer === null || typeof answer !== 'object' || answer.channels === null ||
        typeof answer.channels !== 'object') {
      return false;
    }
    render(answer);
    lastGood = performance.now();
    state.lastWorkMs = lastGood - start;
    ++state.polls;
    tick();
    return true;
  }

  async function poll() {
    if (inFlight) return;
    inFlight = true;
    const abort = new AbortController();
    const giveUp = setTimeout(() => abort.abort(), TIMEOUT_MS);
    try {
      const res = await fetch(url, { cache: 'no-store', signal: abort.signal });
      if (res.ok && apply(await res.text()) && wanted && performance.now() - boatAsked >= BOAT_ID_MS) askBoat();
    } catch (e) {
      // No answer: the age grows and the banner comes.
    } finally {
      clearTimeout(giveUp);
      inFlight = false;
    }
  }

  function tick() {
    const now = performance.now();
    const silent = lastGood === null ? now >= SILENT_MS : now - lastGood >= SILENT_MS;
    if (silent) {
      // The bridge may have stopped long ago: its last values are not shown as live.
      clearTiles();
      connected = null;
      const link = $('link');
      setText(link, 'Bridge not answering');
      link.className = 'state down';
    }
    $('silent').hidden = !silent;
    $('offline').hidden = silent || connected !== false;
    $('empty').hidden = silent || lastGood === null || tiles.size > 0;
    setText($('age'), lastGood === null ? 'No answer yet'
                                        : 'Last answer ' + Math.floor((now - lastGood) / 1000) + ' s ago');
  }

  function stop() {
    clearInterval(timer);
    timer = null;
  }

  // For the browser test: the page's work on a given answer, and a way to hold the polls.
  window.kv3View = { state, apply, stop };

  timer = setInterval(poll, POLL_MS);
  setInterval(tick, TICK_MS);
  poll();
  tick();
})();
