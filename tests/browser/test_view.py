#!/usr/bin/env python3
"""The watch view in headless Chromium, against a real kv3_bridged fed by
expedition_sim, driven through the DevTools protocol (standard library only:
a minimal WebSocket client below): its tiles, and the trend a tile opens,
compared with what /watch and /history serve. Every wait is for a condition
with a generous deadline; nothing is timed. Exit 0: passed, 1: failed, 77:
skipped (no Chromium, outside CI).

usage: test_view.py --bridged PATH --sim PATH --out DIR
"""
import argparse
import base64
import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import re
import threading
import time
import urllib.error
import urllib.parse
import urllib.request

SKIPPED = 77
# Generous for a sanitizer build on a loaded machine: these end a wait for
# something that never comes, they do not judge speed.
DEADLINE_S = 120.0
POLL_S = 0.05
# The bridge drops a value after this; the simulator's snapshot of every
# channel comes each 40 sentences, every 2 s at its rate below.
STALE_AFTER_S = 6
SIM_RATE = 20
INJECTED = "<img src=x onerror=alert(1)>"
ALLOWED_ORIGIN = "http://127.0.0.1:9"
# Shown in the screenshots for the README: a watch's usual page, every colour.
SHOWN = "BSP,TWS,TWA,AWA,AWS,TWD,HDG,VMG,dTarg BSP,Depth (m),Heel,Leeway"
COLOUR_CLASS = {"white": "c-white", "red": "c-red", "green": "c-green", "yellow": "c-yellow"}
# 30 minutes of history: the 60-minute button asks for more than there is.
HISTORY_MINUTES = 30
SPANS = {"5 min": 300, "20 min": 1200, "60 min": 3600}
# The page joins samples up to this far apart; further apart is a gap (view.js).
JOIN_S = 5
# What the replayed Expedition sends, one value every 2 s (joined, not gaps):
# TWD across north, rising by 10 in all, and TWA across dead downwind, which
# keeps its sign. Channel 6 is TWD, 4 TWA.
TWD_STEPS = (355, 358, 2, 5)
TWA_STEPS = (170, -175, -175, -175)
REPLAY_STEP_S = 2
# A bridge of its own fed from the start of a replay, so its windows hold only
# these: HDG wobbling by 0.7 (drawn within the minimum span of a bearing), TWA
# dead downwind across 180 and back, TWS sent once (a lone sample).
WOBBLE = (251.1, 251.8)
DOWNWIND = (170.0, -175.0, 178.0, -179.0)
LONE_TWS = 12.3
# The page's smallest y spans (view.js): degrees and knots.
MIN_SPAN = {"\u00b0": 10, "kn": 1}
HISTORY_OFF = "Trends are off in the bridge's Settings"
# Long enough to outlast every check on it; the test stops it before the end.
REPLAY_S = 600


class Failed(Exception):
    pass


def check(condition, what):
    if not condition:
        raise Failed(what)


def wait_for(what, probe, deadline=DEADLINE_S):
    """Calls probe until it returns something true; fails after the deadline."""
    end = time.monotonic() + deadline
    last = None
    while True:
        try:
            last = probe()
        except (OSError, ValueError) as e:
            last = None
            error = e
        else:
            error = None
        if last:
            return last
        if time.monotonic() > end:
            raise Failed(f"timed out waiting for {what}" + (f" ({error})" if error else ""))
        time.sleep(POLL_S)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def http_get(url, headers=None):
    request = urllib.request.Request(url, headers=headers or {})
    with urllib.request.urlopen(request, timeout=10) as r:
        return r.status, dict(r.headers), r.read()


def watch(api):
    return json.loads(http_get(api + "/watch")[2])


# ---- a minimal WebSocket client (RFC 6455), enough for the DevTools protocol ----

class WebSocket:
    # DevTools messages are JSON; a screenshot is a few MB of base64.
    MAX_MESSAGE = 64 << 20

    def __init__(self, url):
        rest = url[len("ws://"):]
        hostport, path = rest.split("/", 1)
        host, port = hostport.rsplit(":", 1)
        self.sock = socket.create_connection((host, int(port)), timeout=DEADLINE_S)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET /{path} HTTP/1.1\r\nHost: {hostport}\r\nUpgrade: websocket\r\n"
                           f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                           "Sec-WebSocket-Version: 13\r\n\r\n").encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise Failed("DevTools closed the WebSocket handshake")
            head += chunk
        head, self.buffer = head.split(b"\r\n\r\n", 1)
        if b" 101 " not in head.split(b"\r\n", 1)[0]:
            raise Failed("DevTools refused the WebSocket: " + head.decode(errors="replace"))

    def _read(self, n):
        while len(self.buffer) < n:
            chunk = self.sock.recv(1 << 20)
            if not chunk:
                raise Failed("DevTools closed the connection")
            self.buffer += chunk
        data, self.buffer = self.buffer[:n], self.buffer[n:]
        return data

    def send(self, text):
        payload = text.encode()
        mask = os.urandom(4)
        n = len(payload)
        if n < 126:
            header = struct.pack("!BB", 0x81, 0x80 | n)
        elif n < 1 << 16:
            header = struct.pack("!BBH", 0x81, 0x80 | 126, n)
        else:
            header = struct.pack("!BBQ", 0x81, 0x80 | 127, n)
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        self.sock.sendall(header + mask + masked)

    def receive(self):
        message = b""
        while True:
            b0, b1 = self._read(2)
            opcode, n = b0 & 0x0F, b1 & 0x7F
            if n == 126:
                n = struct.unpack("!H", self._read(2))[0]
            elif n == 127:
                n = struct.unpack("!Q", self._read(8))[0]
            if len(message) + n > self.MAX_MESSAGE:
                raise Failed("a DevTools message over %d bytes" % self.MAX_MESSAGE)
            payload = self._read(n)
            if opcode == 0x9:  # ping
                self.sock.sendall(struct.pack("!BB", 0x8A, 0x80 | len(payload)) + b"\0\0\0\0" + payload)
                continue
            if opcode == 0x8:
                raise Failed("DevTools closed the WebSocket")
            message += payload
            if b0 & 0x80:
                return message.decode()


class Browser:
    """One headless Chromium with one page, spoken to through DevTools."""

    def __init__(self, chromium, profile):
        args = [chromium, "--headless", "--disable-gpu", "--disable-dev-shm-usage", "--no-first-run",
                "--no-default-browser-check", "--disable-extensions", "--hide-scrollbars", "--mute-audio",
                "--force-device-scale-factor=1", "--remote-debugging-port=0", "--user-data-dir=" + profile,
                "about:blank"]
        if hasattr(os, "geteuid") and os.geteuid() == 0:
            args.insert(1, "--no-sandbox")  # Chromium's sandbox refuses to run as root
        self.process = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.PIPE, text=True)
        self.stderr = []
        found = {}

        def read_stderr():
            for line in self.process.stderr:
                self.stderr.append(line)
                del self.stderr[:-200]  # the last lines are enough for a failure message
                if "DevTools listening on " in line:
                    found["url"] = line.split("DevTools listening on ", 1)[1].strip()

        threading.Thread(target=read_stderr, daemon=True).start()
        browser_url = wait_for("Chromium's DevTools address", lambda: found.get("url") or self._ended())
        port = browser_url.split("://", 1)[1].split("/", 1)[0]
        targets = wait_for("a page in Chromium", lambda: [t for t in json.loads(
            http_get(f"http://{port}/json/list")[2]) if t.get("type") == "page"])
        self.ws = WebSocket(targets[0]["webSocketDebuggerUrl"])
        self.next_id = 0
        self.dialogs = []
        self.console_errors = []
        for method in ("Page.enable", "Runtime.enable", "Log.enable"):
            self.call(method)
        # Every document counts what its policy refused, from its first script on.
        self.call("Page.addScriptToEvaluateOnNewDocument", source=(
            "window.kv3Refused = []; document.addEventListener('securitypolicyviolation', (e) => "
            "kv3Refused.push(e.violatedDirective + ' ' + e.blockedURI + ' ' + e.sourceFile + ':' + e.lineNumber));"))

    def _ended(self):
        if self.process.poll() is not None:
            raise Failed("Chromium ended at start:\n" + "".join(self.stderr))
        return None

    def call(self, method, **params):
        self.next_id += 1
        my_id = self.next_id
        self.ws.send(json.dumps({"id": my_id, "method": method, "params": params}))
        while True:
            message = json.loads(self.ws.receive())
            if message.get("id") == my_id:
                if "error" in message:
                    raise Failed(f"{method}: {message['error']}")
                return message.get("result", {})
            self._event(message)

    def _event(self, message):
        method = message.get("method")
        params = message.get("params", {})
        if method == "Page.javascriptDialogOpening":
            self.dialogs.append(params.get("message"))
            self.ws.send(json.dumps({"id": 0, "method": "Page.handleJavaScriptDialog",
                                     "params": {"accept": True}}))
        elif method == "Fetch.requestPaused":
            body = base64.b64encode(b'{"error":"The trend chart is not installed"}').decode()
            self.ws.send(json.dumps({"id": 0, "method": "Fetch.fulfillRequest", "params": {
                "requestId": params["requestId"], "responseCode": 500, "body": body,
                "responseHeaders": [{"name": "Content-Type", "value": "application/json"}]}}))
        elif method == "Runtime.exceptionThrown":
            self.console_errors.append(json.dumps(params.get("exceptionDetails", {}))[:500])
        elif method == "Log.entryAdded":
            entry = params.get("entry", {})
            # A failed poll while the bridge is down is expected; anything else is not.
            if entry.get("level") == "error" and entry.get("source") != "network":
                self.console_errors.append(entry.get("text", "")[:500])

    def evaluate(self, expression):
        result = self.call("Runtime.evaluate", expression=expression, returnByValue=True, awaitPromise=True)
        if "exceptionDetails" in result:
            raise Failed("in the page: " + json.dumps(result["exceptionDetails"])[:1000])
        return result.get("result", {}).get("value")

    def viewport(self, width, height, mobile):
        self.call("Emulation.setDeviceMetricsOverride", width=width, height=height, deviceScaleFactor=1,
                  mobile=mobile)

    def open(self, url):
        # The old document carries a mark, so its own "complete" is not taken for the new one's.
        self.evaluate("window.kv3OldPage = true")
        self.call("Page.navigate", url=url)
        wait_for("the page " + url, lambda: self.evaluate(
            "!window.kv3OldPage && document.readyState === 'complete' && location.pathname === '/view'"))

    def refuse_chart_library(self, refuse):
        """Answers the chart library's requests with a 500, or lets them through again."""
        if refuse:
            self.call("Fetch.enable", patterns=[{"urlPattern": "*/view/dygraph.min.js*"}])
        else:
            self.call("Fetch.disable")

    def click(self, selector):
        """A real click at the element's centre, as a finger or a mouse makes it."""
        box = self.evaluate(f"""(() => {{
          const e = document.querySelector({json.dumps(selector)});
          if (!e) return null;
          e.scrollIntoView({{block: 'nearest'}});
          const r = e.getBoundingClientRect();
          return {{x: r.left + r.width / 2, y: r.top + r.height / 2}};
        }})()""")
        check(box is not None, "nothing to click at " + selector)
        for kind in ("mousePressed", "mouseReleased"):
            self.call("Input.dispatchMouseEvent", type=kind, x=box["x"], y=box["y"], button="left", clickCount=1)

    def screenshot(self, path):
        data = self.call("Page.captureScreenshot", format="png")["data"]
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))

    def close(self):
        self.process.terminate()
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


# What the page shows, read from its DOM: one entry per tile, in order.
READ_TILES = """Array.from(document.querySelectorAll('#tiles .tile')).map(t => ({
  key: t.dataset.name,
  name: t.querySelector('.name').textContent,
  value: t.querySelector('.value').textContent,
  cls: Array.from(t.classList).filter(c => c.startsWith('c-')),
  colour: getComputedStyle(t).color,
}))"""


def shown(element_id):
    return f"!document.getElementById('{element_id}').hidden"


class WatchRing:
    """/watch read every POLL_S on a thread of its own, the last few seconds kept,
    so the page can be compared with what the bridge served around it."""
    KEEP_S = 5.0

    def __init__(self, api):
        self.api = api
        self.lock = threading.Lock()
        self.reads = []  # (monotonic time, answer)
        self.running = True
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while self.running:
            try:
                answer = watch(self.api)
            except (OSError, ValueError):
                answer = None
            now = time.monotonic()
            with self.lock:
                if answer is not None:
                    self.reads.append((now, answer))
                self.reads = [r for r in self.reads if now - r[0] <= self.KEEP_S]
            time.sleep(POLL_S)

    def since(self, t):
        with self.lock:
            return [a for (at, a) in self.reads if at >= t]

    def stop(self):
        self.running = False
        self.thread.join()


def tiles_match(tiles, reads):
    """True when every tile shows what one of the reads served, and the tiles are
    exactly the channels of one read. Both sides change by the poll: the page
    shows an answer at most one poll old."""
    if not tiles or not reads:
        return False
    keys = [t["key"] for t in tiles]
    if not any(list(r["channels"].keys()) == keys for r in reads):
        return False
    for t in tiles:
        served = [r["channels"][t["key"]] for r in reads if t["key"] in r["channels"]]
        if not any(s["display_name"] == t["name"] and s["value"] == t["value"] and
                   t["cls"] == [COLOUR_CLASS[s["color"]]] for s in served):
            return False
    return True


def start_sim(sim, port, extra=()):
    process = subprocess.Popen([sim, "--port", str(port), "--rate", str(SIM_RATE), "--no-external", "--quiet",
                                *extra], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    line = process.stdout.readline()
    check(line.startswith("listening on "), "expedition_sim did not start: " + line)
    return process, int(line.rsplit(":", 1)[1])


def start_replay(sim, port, path):
    """expedition_sim replaying a stamped file at its recorded pace (no --rate, which would override it)."""
    process = subprocess.Popen([sim, "--port", str(port), "--replay", path, "--quiet"], stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, text=True)
    line = process.stdout.readline()
    check(line.startswith("listening on "), "expedition_sim --replay did not start: " + line)
    return process


def start_bridge(bridged, work, name, config, out):
    """A kv3_bridged of its own data folder and config.json, its output in out/kv3_bridged-NAME.log."""
    data = os.path.join(work, name, "Orlenby", "Kestrova3 Bridge")
    os.makedirs(data, exist_ok=True)
    with open(os.path.join(data, "config.json"), "w", encoding="utf-8") as f:
        json.dump(config, f)
    log = open(os.path.join(out, f"kv3_bridged-{name}.log"), "w")
    return subprocess.Popen([bridged, "--no-feed-lines", "--no-api-bodies"],
                            env=dict(os.environ, PROGRAMDATA=os.path.join(work, name)),
                            stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)


def history(api, name, seconds=None):
    target = f"{api}/history?channels={urllib.request.quote(name, safe='')}"
    if seconds is not None:
        target += f"&seconds={seconds}"
    try:
        status, _, body = http_get(target)
    except urllib.error.HTTPError as e:
        status, body = e.code, e.read()
    return status, json.loads(body)


def chart_rows(values, end, angle):
    """The chart's rows for a window of /history, as the page must make them:
    a row per sample at its second, a null row where samples are more than
    JOIN_S apart, and an angle unwrapped: a bearing across 0/360, a signed
    angle across 180."""
    first = end - len(values)
    unwrap = angle
    rows, offset, prev, prev_t = [], 0, None, None
    for i, v in enumerate(values):
        if v is None:
            continue
        t = first + i
        if unwrap and prev is not None:
            if v - prev > 180:
                offset -= 360
            elif v - prev < -180:
                offset += 360
        if prev_t is not None and t - prev_t > JOIN_S:
            rows.append([prev_t + 1, None])
        rows.append([t, v + offset])
        prev, prev_t = v, t
    return rows


# The trend as the page shows it, in one look: what it handed the chart and
# what the chart holds (kv3View.trend()), and the texts around it.
READ_TREND = """(() => {
  const text = (id) => document.getElementById(id).textContent;
  const note = document.getElementById('trend-note');
  const labels = (axis) => Array.from(document.querySelectorAll('.dygraph-axis-label-' + axis), (e) => e.textContent);
  return {trend: kv3View.trend(), shown: !document.getElementById('trend').hidden,
          tiles: document.querySelectorAll('#tiles .tile').length, search: location.search,
          name: text('trend-name'), value: text('trend-value'), min: text('trend-min'), max: text('trend-max'),
          mean: text('trend-mean'), note: note.hidden ? null : note.textContent,
          unit: text('trend-unit'), axisUnit: document.getElementById('chart-unit').hidden ? null : text('chart-unit'),
          other: document.getElementById('trend-other').hidden ? null : {text: text('trend-other'),
            href: document.getElementById('trend-other').getAttribute('href')},
          xLabels: labels('x'), yLabels: labels('y'),
          buttons: Array.from(document.querySelectorAll('#trend .span'), (b) => ({
            label: b.textContent, disabled: b.disabled, pressed: b.getAttribute('aria-pressed') === 'true'})),
          refused: window.kv3Refused};
})()"""


def matches_history(browser, api, name, problems):
    """True once the chart holds exactly what /history serves for the page's
    window, read in the same second (both sides move on by the second). The
    same end with other numbers is a fault, not a race: an answer does not
    change within its second."""
    look = browser.evaluate(READ_TREND)
    t = look["trend"]
    if not t or t["name"] != name or t["end"] is None or not t["drawn"]:
        return None
    status, body = history(api, name, t["seconds"])
    check(status == 200, f"/history for {name}: {status} {body}")
    if body["end"] != t["end"]:
        return None
    expected = chart_rows(body["channels"][name], body["end"], name in body["angles"])
    if t["series"] != expected or t["drawn"] != expected:
        problems.append(f"{name} at {t['end']} over {t['seconds']} s: the page handed the chart "
                        f"{t['series'][-8:]}, it holds {t['drawn'][-8:]}, /history gives {expected[-8:]} (last 8)")
        raise Failed(problems[-1])
    return look


def decimals_of(value):
    m = re.fullmatch(r"-?\d+(?:\.(\d+))?", value)
    return len(m.group(1) or "") if m else None


def check_stats(look, decimals):
    """min, max and mean of the window's samples, as the value's decimals show them; bearings within 0..360,
    signed angles within -180..180."""
    t = look["trend"]
    ys = [y for _, y in t["series"] if y is not None]
    expected = {"min": min(ys), "max": max(ys), "mean": sum(ys) / len(ys)}
    half = 0.5 * 10 ** -decimals + 1e-9
    for key, want in expected.items():
        text = look[key]
        check(decimals_of(text) == decimals, f"{t['name']} {key} {text!r} has not {decimals} decimals")
        got = float(text)
        if t["unwrapped"] or t["signed"]:
            if t["unwrapped"]:
                check(0 <= got < 360, f"{t['name']} {key} {text} is not within 0 to 360")
            else:
                check(-180 <= got <= 180, f"{t['name']} {key} {text} is not within -180 to 180")
            diff = abs((got - want + 180) % 360 - 180)
        else:
            diff = abs(got - want)
        check(diff <= half, f"{t['name']} {key} shows {text}, the window's is {want}")


def luminance(css_colour):
    r, g, b = (int(x) / 255 for x in re.findall(r"\d+", css_colour)[:3])
    return 0.2126 * r + 0.7152 * g + 0.0722 * b


def stop(process):
    if process and process.poll() is None:
        process.terminate()
        try:
            process.wait(10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def run(args, chromium, out):
    work = tempfile.mkdtemp(prefix="kv3-view-")
    sim = bridge = browser = ring = other = None
    try:
        data = os.path.join(work, "Orlenby", "Kestrova3 Bridge")
        os.makedirs(data)
        # The shipped catalogue with a green channel and a channel whose name is HTML.
        shipped = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "kv3_bridge", "channels.xml")
        with open(shipped, encoding="utf-8") as f:
            catalogue = f.read()
        for old, new in (('<ch id="4" name="TWA"/>', '<ch id="4" name="TWA" colour="G"/>'),
                         ('<ch id="30" name="Volts"', '<ch id="30" name="&lt;img src=x onerror=alert(1)&gt;"')):
            check(old in catalogue, "the shipped catalogue has no " + old)
            catalogue = catalogue.replace(old, new)
        with open(os.path.join(data, "channels.xml"), "w", encoding="utf-8") as f:
            f.write(catalogue)

        sim, sim_port = start_sim(args.sim, 0)
        api_port = free_port()
        with open(os.path.join(data, "config.json"), "w", encoding="utf-8") as f:
            json.dump({"expedition_port": str(sim_port), "api_ip": "127.0.0.1", "api_port": str(api_port),
                       "stale_after_seconds": STALE_AFTER_S, "api_allow_origin": ALLOWED_ORIGIN,
                       "history_minutes": HISTORY_MINUTES}, f)
        env = dict(os.environ, PROGRAMDATA=work)
        bridge_log = open(os.path.join(out, "kv3_bridged.log"), "w")
        bridge = subprocess.Popen([args.bridged, "--no-feed-lines", "--no-api-bodies"], env=env,
                                  stdin=subprocess.DEVNULL, stdout=bridge_log, stderr=subprocess.STDOUT)
        api = f"http://127.0.0.1:{api_port}"
        wait_for("the bridge's live channels", lambda: (lambda w: w["connected"] and len(w["channels"]) > 20)(
            watch(api)))

        # The headless bridge reads api_allow_origin too.
        _, headers, _ = http_get(api + "/watch", {"Origin": ALLOWED_ORIGIN})
        check(headers.get("Access-Control-Allow-Origin") == ALLOWED_ORIGIN,
              f"no Access-Control-Allow-Origin for {ALLOWED_ORIGIN}: {headers}")

        ring = WatchRing(api)
        browser = Browser(chromium, os.path.join(work, "profile"))
        browser.viewport(1280, 800, False)
        browser.open(api + "/view")
        wait_for("the tiles", lambda: len(browser.evaluate(READ_TILES)) > 20)

        # Names, values and colours as /watch served them within the last poll.
        def page_matches():
            t = time.monotonic()
            tiles = browser.evaluate(READ_TILES)
            time.sleep(0.2)  # a read of /watch after the DOM's
            return tiles_match(tiles, ring.since(t - 2.0))
        wait_for("the tiles to show what /watch serves", page_matches)

        # One colour class per record colour, each its own colour; the HTML name
        # as text: no element made of it, no script run. Waited for, as a slow
        # channel may be between two of its values on a loaded machine.
        def colours_and_text():
            tiles = browser.evaluate(READ_TILES)
            by_class = {}
            for t in tiles:
                by_class.setdefault(t["cls"][0], set()).add(t["colour"])
            problems = []
            if sorted(by_class) != sorted(COLOUR_CLASS.values()):
                problems.append(f"colour classes shown: {sorted(by_class)}")
            elif not (all(len(c) == 1 for c in by_class.values()) and
                      len({next(iter(c)) for c in by_class.values()}) == 4):
                problems.append(f"the four colour classes are not four colours: {by_class}")
            injected = [t for t in tiles if t["key"] == INJECTED]
            if not (len(injected) == 1 and injected[0]["name"] == INJECTED):
                problems.append("the injected name is not shown as text")
            state["problems"] = problems
            return not problems
        state = {}
        try:
            wait_for("the colours and the injected name", colours_and_text)
        except Failed:
            raise Failed("; ".join(state.get("problems", [])))
        check(browser.evaluate("document.querySelectorAll('img').length") == 0, "an <img> came from a channel name")
        check(not browser.dialogs, f"a script ran: dialogs {browser.dialogs}")
        check(browser.evaluate("document.getElementById('boat').textContent") == "Boat 0", "no boat id")
        check(browser.evaluate("document.getElementById('link').textContent") == "Expedition connected",
              "the link state is not shown")
        check(browser.evaluate(shown("offline") + " || " + shown("silent")) is False, "a banner while all is well")

        browser.screenshot(os.path.join(out, "view-laptop-all.png"))
        browser.viewport(390, 844, True)
        browser.screenshot(os.path.join(out, "view-phone-all.png"))

        # ?channels= limits the tiles to those named, in the answer's order.
        for width, height, mobile, name in ((390, 844, True, "phone"), (1280, 800, False, "laptop")):
            browser.viewport(width, height, mobile)
            browser.open(api + "/view?channels=" + urllib.request.quote(SHOWN, safe=","))
            wanted = SHOWN.split(",")
            wait_for("only the channels asked for", lambda: sorted(
                t["key"] for t in browser.evaluate(READ_TILES)) == sorted(wanted))
            wait_for("the boat id from /status", lambda: browser.evaluate(
                "document.getElementById('boat').textContent") == "Boat 0")
            browser.screenshot(os.path.join(out, f"view-{name}.png"))

        # A poll's work in the page (parse and render) for 300 tiles: reported, not judged.
        perf = browser.evaluate("""(() => {
          kv3View.stop();
          const answer = (k) => { const c = {};
            for (let i = 0; i < 300; ++i) c['CH' + i] = {value: String(i + k / 10), color: ['white', 'red', 'green',
              'yellow'][i % 4], display_name: 'Channel ' + i};
            return JSON.stringify({connected: true, boat_id: '0', timestamp: 0, channels: c}); };
          const texts = [answer(1), answer(2)];
          kv3View.apply(texts[0]);
          const first = kv3View.state.lastWorkMs;
          // Timed as a whole: the page's clock is coarse (0.1 ms) for one poll.
          const polls = 200;
          const start = performance.now();
          let max = 0;
          for (let i = 0; i < polls; ++i) {
            kv3View.apply(texts[(i + 1) % 2]);
            max = Math.max(max, kv3View.state.lastWorkMs);
          }
          return {first, mean: (performance.now() - start) / polls, max,
                  tiles: document.querySelectorAll('#tiles .tile').length};
        })()""")
        check(perf["tiles"] == 300, f"300 channels gave {perf['tiles']} tiles")
        print(f"poll work in the page for 300 tiles: mean {perf['mean']:.3f} ms, max {perf['max']:.1f} ms "
              f"(first, creating them: {perf['first']:.3f} ms)")

        # ---- the trend of a channel ----
        browser.viewport(390, 844, True)

        # A bridge without the chart library: the trend says so and still shows
        # the live value and the window's numbers; the tiles need no library.
        # First of all, while the browser has no copy of the library in its cache.
        browser.refuse_chart_library(True)
        browser.open(api + "/view?trend=BSP")
        look = wait_for("the trend to say its chart is not installed", lambda: (lambda v: v if (
            v["note"] == "The trend chart is not installed" and v["trend"]["library"] == "missing" and
            decimals_of(v["value"]) is not None and v["min"] != "-") else None)(browser.evaluate(READ_TREND)))
        check(browser.evaluate("document.getElementById('chart').hidden") is True, "a chart without its library")
        browser.open(api + "/view")
        wait_for("the tiles without the chart library", lambda: len(browser.evaluate(READ_TILES)) > 20)
        browser.refuse_chart_library(False)

        # /view?trend=BSP: the chart holds exactly /history's window, the value
        # is the live one, min / max / mean are the window's.
        browser.open(api + "/view?trend=BSP")
        problems = []
        look = wait_for("the BSP chart to hold /history's samples", lambda: matches_history(browser, api, "BSP",
                                                                                           problems))
        t = look["trend"]
        check(t["seconds"] == SPANS["5 min"] and t["historySeconds"] == HISTORY_MINUTES * 60 and not t["angle"],
              f"the BSP trend: {t['seconds']} s of {t['historySeconds']}, angle {t['angle']}")
        check(look["name"] == "BSP" and look["note"] is None and look["shown"] and look["tiles"] == 0,
              f"the trend's page: {look}")

        def live_value_shown():
            at = time.monotonic()
            v = browser.evaluate(READ_TREND)
            time.sleep(0.2)  # a read of /watch after the page's
            served = {r["channels"]["BSP"]["value"] for r in ring.since(at - 2.0) if "BSP" in r["channels"]}
            return v if v["value"] in served else None
        look = wait_for("the live BSP value", live_value_shown)
        check_stats(look, decimals_of(look["value"]))
        # Time of day on the x axis, numbers on the y axis, light on the dark chart.
        check(len(look["xLabels"]) >= 2 and all(re.fullmatch(r"\d\d:\d\d(:\d\d)?", x) for x in look["xLabels"]),
              f"x axis labels: {look['xLabels']}")
        check(len(look["yLabels"]) >= 2 and all(re.fullmatch(r"-?\d+(\.\d+)?", y) for y in look["yLabels"]),
              f"y axis labels: {look['yLabels']}")
        label_colour = browser.evaluate("getComputedStyle(document.querySelector('.dygraph-axis-label')).color")
        check(luminance(label_colour) > 0.6, f"the axis labels are {label_colour} on the dark chart")
        # Buttons a thumb can hit, all on the screen; the one past the history disabled.
        buttons = browser.evaluate("""Array.from(document.querySelectorAll('#trend button'), (b) => {
          const r = b.getBoundingClientRect();
          return {label: b.textContent, width: r.width, height: r.height, bottom: r.bottom, right: r.right}; })""")
        check([b["label"] for b in buttons] == ["Back", *SPANS], f"the trend's buttons: {buttons}")
        for b in buttons:
            check(b["width"] >= 44 and b["height"] >= 44 and b["bottom"] <= 844 and b["right"] <= 390,
                  f"the button {b['label']} is {b['width']} x {b['height']} px, its bottom right at "
                  f"{b['right']}, {b['bottom']} on a 390 x 844 screen")
        check([(b["label"], b["disabled"], b["pressed"]) for b in look["buttons"]] ==
              [("5 min", False, True), ("20 min", False, False), ("60 min", True, False)],
              f"the span buttons with {HISTORY_MINUTES} minutes of history: {look['buttons']}")
        check(not look["refused"], f"the page's policy refused: {look['refused']}")
        check(look["unit"] == "kn" and look["axisUnit"] == "kn", f"BSP's units: {look['unit']!r} beside the value, "
              f"{look['axisUnit']!r} on the axis")
        browser.screenshot(os.path.join(out, "trend-phone.png"))

        # Each usable button shows its span; the one past the history does nothing.
        for label in ("20 min", "60 min", "5 min"):
            browser.click(f"#trend .span[data-seconds='{SPANS[label]}']")
            span = SPANS[label] if SPANS[label] <= HISTORY_MINUTES * 60 else SPANS["20 min"]
            wait_for(f"the {span} s window after {label}", lambda: (lambda v: v and v["trend"]["span"] == span and (
                v["trend"]["seconds"] == span))(matches_history(browser, api, "BSP", problems)))

        # Converted records chart the tile's number: metres where the feed sends
        # nautical miles, a time in seconds shown as its tile shows it.
        for name, unit, stat in (("Dist Line m", "m", r"\d+"), ("Time Gun", "s", r"-?\d+m\d\d")):
            browser.open(api + "/view?trend=" + urllib.parse.quote(name))

            def chart_of_tile():
                """The chart once it holds /history's samples and the tile's number lies within its range
                (waited for: a countdown that starts over between the two reads is out of it once)."""
                record = json.loads(http_get(api + "/channel/" + urllib.parse.quote(name))[2])
                v = matches_history(browser, api, name, problems)
                if not v:
                    return None
                ys = [y for _, y in v["trend"]["series"] if y is not None]
                tile = record["value"] * (1852 if unit == "m" else 86400)
                margin = 0.1 * max(abs(y) for y in ys) + 20
                return v if min(ys) - margin <= tile <= max(ys) + margin else None
            look = wait_for(f"the {name} chart to hold /history's samples, in the unit of its tile", chart_of_tile)
            t = look["trend"]
            check(t["unit"] == unit, f"the {name} trend's unit: {t['unit']}")
            for key in ("min", "max", "mean"):
                check(re.fullmatch(stat, look[key]), f"{name} {key} shows {look[key]!r}")
            if unit == "m":
                check_stats(look, 0)
            check(len(look["yLabels"]) >= 2 and all(re.fullmatch(stat if unit == "s" else r"-?\d+(\.\d+)?", y)
                                                     for y in look["yLabels"]),
                  f"{name} y axis labels: {look['yLabels']}")
            browser.screenshot(os.path.join(out, "trend-" + name.replace(" ", "-").lower() + ".png"))

        # A tap on a tile opens its trend, keeping ?channels=; Back, and the
        # browser's back and forward, go between the two.
        def view_is(trend_name, search):
            v = browser.evaluate(READ_TREND)
            if v["search"] != search:
                return None
            if trend_name is None:
                return v if not v["shown"] and v["tiles"] == 2 else None
            return v if v["shown"] and v["trend"]["name"] == trend_name and v["tiles"] == 0 else None
        browser.open(api + "/view?channels=BSP,TWS")
        wait_for("the two tiles", lambda: view_is(None, "?channels=BSP,TWS"))
        browser.click('.tile[data-name="TWS"]')
        wait_for("the TWS trend from its tile", lambda: view_is("TWS", "?channels=BSP,TWS&trend=TWS"))
        browser.click("#back")
        wait_for("the tiles again after Back", lambda: view_is(None, "?channels=BSP,TWS"))
        browser.click('.tile[data-name="BSP"]')
        wait_for("the BSP trend from its tile", lambda: view_is("BSP", "?channels=BSP,TWS&trend=BSP"))
        browser.evaluate("history.back()")
        wait_for("the tiles after the browser's back", lambda: view_is(None, "?channels=BSP,TWS"))
        browser.evaluate("history.forward()")
        wait_for("the BSP trend after the browser's forward", lambda: view_is("BSP", "?channels=BSP,TWS&trend=BSP"))
        # Opened by its address (a bookmark), Back still leads to the tiles.
        browser.open(api + "/view?channels=BSP,TWS&trend=TWS")
        wait_for("the TWS trend by its address", lambda: view_is("TWS", "?channels=BSP,TWS&trend=TWS"))
        browser.click("#back")
        wait_for("the tiles after Back from a bookmark", lambda: view_is(None, "?channels=BSP,TWS"))

        # A channel named in HTML: its trend shows the name as text, the chart gets none of it.
        browser.open(api + "/view?trend=" + urllib.request.quote(INJECTED, safe=""))
        wait_for("the trend of the HTML-named channel", lambda: matches_history(browser, api, INJECTED, problems))
        check(browser.evaluate("document.getElementById('trend-name').textContent") == INJECTED,
              "the HTML name is not shown as text")
        check(browser.evaluate("document.querySelectorAll('img').length") == 0, "an <img> came from a channel name")
        check(INJECTED not in browser.evaluate("document.getElementById('chart').innerHTML"),
              "the channel's name reached the chart")
        check(not browser.dialogs, f"a script ran: dialogs {browser.dialogs}")

        # A bridge keeping no history says so in the trend, which still shows
        # the live value; when that bridge stops answering, the value goes.
        other_port = free_port()
        other = start_bridge(args.bridged, work, "no-history", {
            "expedition_port": str(sim_port), "api_ip": "127.0.0.1", "api_port": str(other_port),
            "stale_after_seconds": STALE_AFTER_S, "history_minutes": 0}, out)
        other_api = f"http://127.0.0.1:{other_port}"
        wait_for("the second bridge's live channels", lambda: watch(other_api)["connected"])
        status, off = history(other_api, "BSP")
        check(status == 404 and "error" in off, f"/history with history_minutes 0: {status} {off}")
        browser.open(other_api + "/view?trend=BSP")
        look = wait_for("the trend to say the history is off", lambda: (lambda v: v if v["note"] == HISTORY_OFF and (
            decimals_of(v["value"]) is not None and v["min"] == "-") else None)(browser.evaluate(READ_TREND)))
        check(all(b["disabled"] for b in look["buttons"]) and look["trend"]["off"],
              f"span buttons with the history off: {look['buttons']}")
        browser.screenshot(os.path.join(out, "trend-history-off.png"))
        stop(other)
        other = None
        wait_for('the trend\'s "No answer from the bridge for 5 s" banner', lambda: (lambda v: v["value"] == (
            "No live value"))(browser.evaluate(READ_TREND)) and browser.evaluate(shown("silent")))

        # Expedition gone: the bridge still answers and says so.
        browser.viewport(1280, 800, False)
        browser.open(api + "/view")
        wait_for("the tiles again", lambda: len(browser.evaluate(READ_TILES)) > 20)
        stop(sim)
        wait_for('the "Expedition not connected" banner', lambda: browser.evaluate(
            shown("offline") + " && !(" + shown("silent") + ") && "
            "document.getElementById('offline').textContent === 'Expedition not connected'"))
        browser.screenshot(os.path.join(out, "view-not-connected.png"))

        # Bearings across north: TWD 355, 358, 2, 5 after a silence. The chart
        # shows the silence as a gap and then a rise of 10 (no spike), its
        # samples 2 s apart joined, and its labels and numbers within 0 to 360;
        # TWA from 170 to -175 keeps its sign.
        wait_for("a silence longer than a gap in TWD's history", lambda: (lambda v: len(v) == JOIN_S + 1 and all(
            x is None for x in v))(history(api, "TWD", JOIN_S + 1)[1]["channels"]["TWD"]))
        replay = os.path.join(work, "bearings.txt")
        with open(replay, "w", encoding="utf-8") as f:
            for i in range(REPLAY_S // REPLAY_STEP_S):
                twd = TWD_STEPS[min(i, len(TWD_STEPS) - 1)]
                twa = TWA_STEPS[min(i, len(TWA_STEPS) - 1)]
                f.write(f"[{i * REPLAY_STEP_S}] #0,6,{twd},4,{twa}\n")
        sim = start_replay(args.sim, sim_port, replay)
        browser.viewport(390, 844, True)

        def after_the_gap(name, steps):
            """The chart's samples after its last gap once they hold as many values as the steps, and the page."""
            look = matches_history(browser, api, name, problems)
            if not look:
                return None
            rows = look["trend"]["drawn"]
            gaps = [i for i, (_, y) in enumerate(rows) if y is None]
            if not gaps:
                return None
            after = [y for _, y in rows[gaps[-1] + 1:]]
            distinct = [y for i, y in enumerate(after) if i == 0 or y != after[i - 1]]
            return (look, after) if len(distinct) >= len(set(steps)) else None
        browser.open(api + "/view?trend=TWD")
        look, after = wait_for("TWD's steps after the gap", lambda: after_the_gap("TWD", TWD_STEPS))
        start = after[0]
        check((start - TWD_STEPS[0]) % 360 == 0 and
              [y for i, y in enumerate(after) if i == 0 or y != after[i - 1]] == [start, start + 3, start + 7, start + 10],
              f"TWD drawn after the gap: {after}")
        check(look["trend"]["angle"] and look["trend"]["unwrapped"], f"TWD is not unwrapped: {look['trend']}")
        check(all(0 <= float(y) < 360 for y in look["yLabels"]), f"TWD's axis labels: {look['yLabels']}")
        look = wait_for("the live TWD value", lambda: (lambda v: v if decimals_of(v["value"]) is not None and float(
            v["value"]) == TWD_STEPS[-1] else None)(browser.evaluate(READ_TREND)))
        check_stats(look, decimals_of(look["value"]))
        check(not look["refused"], f"the page's policy refused: {look['refused']}")
        browser.screenshot(os.path.join(out, "trend-bearing-phone.png"))

        browser.open(api + "/view?trend=TWA")
        look, after = wait_for("TWA's steps after the gap", lambda: after_the_gap("TWA", TWA_STEPS))
        check((after[0] - TWA_STEPS[0]) % 360 == 0 and after[1] - after[0] == 15 and look["trend"]["signed"] and
              not look["trend"]["unwrapped"], f"TWA drawn after the gap: {after}, signed {look['trend']['signed']}")

        # A name in another case: the trend offers the channel there is.
        browser.open(api + "/view?trend=twd")
        look = wait_for("the trend of twd to offer TWD", lambda: (lambda v: v if v["other"] else None)(
            browser.evaluate(READ_TREND)))
        check(look["other"] == {"text": "Show TWD", "href": "/view?trend=TWD"} and
              look["note"] == "No history of this channel", f"the trend of twd: {look['note']!r} {look['other']}")

        # A bridge fed from a replay's start: its windows hold the replay only.
        spot = os.path.join(work, "spot.txt")
        with open(spot, "w", encoding="utf-8") as f:
            for i in range(REPLAY_S // REPLAY_STEP_S):
                lone = f",5,{LONE_TWS}" if i == 0 else ""
                f.write(f"[{i * REPLAY_STEP_S}] #0,13,{WOBBLE[i % 2]},4,{DOWNWIND[i % len(DOWNWIND)]}{lone}\n")
        spot_port = free_port()
        spot_sim = start_replay(args.sim, spot_port, spot)
        spot_api_port = free_port()
        other = start_bridge(args.bridged, work, "replayed", {
            "expedition_port": str(spot_port), "api_ip": "127.0.0.1", "api_port": str(spot_api_port),
            "stale_after_seconds": STALE_AFTER_S, "history_minutes": HISTORY_MINUTES}, out)
        spot_api = f"http://127.0.0.1:{spot_api_port}"
        try:
            def drawn(name, least):
                """The page's look once its chart holds at least `least` samples of name from the replay."""
                look = matches_history(browser, spot_api, name, problems)
                return look if look and len([y for _, y in look["trend"]["drawn"] if y is not None]) >= least else None
            # A wobble of 0.7 in a span of at least 10, about the data's middle.
            browser.open(spot_api + "/view?trend=HDG")
            look = wait_for("HDG's wobble", lambda: drawn("HDG", 4))
            low, high = look["trend"]["valueRange"]
            check(high - low >= MIN_SPAN["\u00b0"] - 1e-6 and low <= min(WOBBLE) and max(WOBBLE) <= high and
                  abs((low + high) / 2 - sum(WOBBLE) / 2) < 1, f"HDG's y range {low}..{high} for a 0.7 wobble")
            check(look["axisUnit"] == "\u00b0", f"HDG's axis unit {look['axisUnit']!r}")
            # Dead downwind: no full-height line, stats and labels within -180..180.
            browser.open(spot_api + "/view?trend=TWA")
            look = wait_for("TWA dead downwind", lambda: drawn("TWA", len(DOWNWIND) + 1))
            ys = [y for _, y in look["trend"]["drawn"] if y is not None]
            check(max(abs(b - a) for a, b in zip(ys, ys[1:])) <= 20 and look["trend"]["signed"],
                  f"TWA drawn across 180: {ys}")
            low, high = look["trend"]["valueRange"]
            check(high - low <= 30, f"TWA's y range across 180: {low}..{high}")
            check(all(-180 <= float(y) <= 180 for y in look["yLabels"]), f"TWA's axis labels: {look['yLabels']}")
            look = wait_for("the live TWA value", lambda: (lambda v: v if decimals_of(v["value"]) is not None and (
                v["trend"]["drawn"]) else None)(browser.evaluate(READ_TREND)))
            check_stats(look, decimals_of(look["value"]))
            browser.screenshot(os.path.join(out, "trend-twa-downwind-phone.png"))
            # One sample: drawn as a point, in the line's colour on the chart's canvas.
            browser.open(spot_api + "/view?trend=TWS")
            look = wait_for("TWS's lone sample", lambda: drawn("TWS", 1))
            check(look["trend"]["drawPoints"] and look["trend"]["stats"]["min"] == LONE_TWS,
                  f"TWS's one sample: points {look['trend']['drawPoints']}, stats {look['trend']['stats']}")
            lit = browser.evaluate("""(() => {
              const t = kv3View.trend(), [[s, v]] = t.drawn.filter((r) => r[1] !== null), [x, y] = t.at(s, v);
              return Array.from(document.querySelectorAll('#chart canvas')).some((canvas) => {
                const scale = canvas.width / canvas.clientWidth, r = Math.ceil(4 * scale);
                const px = canvas.getContext('2d').getImageData(Math.round(x * scale) - r, Math.round(y * scale) - r,
                                                                2 * r + 1, 2 * r + 1).data;
                // lit by the point, in the line's colour (white), not the dark chart
                for (let i = 0; i < px.length; i += 4) if (px[i + 3] > 128 && px[i] + px[i + 1] + px[i + 2] > 600) return true;
                return false; }); })()""")
            check(lit, "the lone TWS sample is not drawn")
            browser.screenshot(os.path.join(out, "trend-one-sample-phone.png"))
        finally:
            stop(other)
            other = None
            stop(spot_sim)

        # BSP is no longer sent: no live value, and its past still drawn.
        browser.open(api + "/view?trend=BSP")
        wait_for("BSP without a live value", lambda: (lambda v: v["value"] == "No live value" and v["trend"]["drawn"] and (
            v["note"] is None))(browser.evaluate(READ_TREND)))
        stop(sim)
        browser.viewport(1280, 800, False)
        browser.open(api + "/view")

        # Expedition back with five channels only: the others go stale and lose their tiles.
        sim, _ = start_sim(args.sim, sim_port, ("--channels", "5"))
        def only_live_tiles():
            w = watch(api)
            keys = [t["key"] for t in browser.evaluate(READ_TILES)]
            return (w["connected"] and not browser.evaluate(shown("offline")) and
                    0 < len(keys) <= 10 and sorted(keys) == sorted(w["channels"]))
        wait_for("the stale tiles to go", only_live_tiles)
        left = {t["key"] for t in browser.evaluate(READ_TILES)}
        check("HDG" not in left and INJECTED not in left and "BSP" in left, f"tiles left: {sorted(left)}")
        channels = json.loads(http_get(api + "/channels")[2])
        check("HDG" in channels and INJECTED in channels, "HDG is not kept as a stale record")

        # The bridge gone: after 5 s the page says so and shows no value.
        ring.stop()
        ring = None
        stop(bridge)
        wait_for('the "No answer from the bridge for 5 s" banner', lambda: browser.evaluate(
            shown("silent") + " && document.getElementById('silent').textContent === "
            "'No answer from the bridge for 5 s' && document.querySelectorAll('#tiles .tile').length === 0"))
        browser.screenshot(os.path.join(out, "view-no-answer.png"))
        check(not browser.console_errors, "errors in the page: " + "\n".join(browser.console_errors))
        check(not browser.dialogs, f"a script ran: dialogs {browser.dialogs}")
        print("screenshots in " + out)
        return 0
    except Failed as e:
        print("FAILED: " + str(e))
        if browser:
            print("Chromium's last lines:\n" + "".join(browser.stderr[-20:]))
            try:
                browser.screenshot(os.path.join(out, "view-failure.png"))
                print("the page at the failure: " + os.path.join(out, "view-failure.png"))
            except Exception:  # the browser may be what failed
                pass
        print("FAILED: " + str(e))  # again, last: a log's tail is what gets read
        return 1
    finally:
        if ring:
            ring.stop()
        if browser:
            browser.close()
        stop(other)
        stop(bridge)
        stop(sim)
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bridged", required=True)
    parser.add_argument("--sim", required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    chromium = os.environ.get("KV3_CHROMIUM") or next(
        (p for p in map(shutil.which, ("chromium", "chromium-browser", "google-chrome")) if p), None)
    if not chromium:
        if os.environ.get("CI") == "true":
            print("FAILED: no chromium in CI (scripts/install-deps test browser installs it)")
            return 1
        print("SKIPPED: no chromium (scripts/install-deps test browser installs it)")
        return SKIPPED
    os.makedirs(args.out, exist_ok=True)
    return run(args, chromium, args.out)


if __name__ == "__main__":
    sys.exit(main())
