#!/usr/bin/env python3
"""The watch view in headless Chromium, against a real kv3_bridged fed by
expedition_sim, driven through the DevTools protocol (standard library only:
a minimal WebSocket client below). Every wait is for a condition with a
generous deadline; nothing is timed. Exit 0: passed, 1: failed, 77: skipped
(no Chromium, outside CI).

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
import threading
import time
import urllib.request

SKIPPED = 77
# Generous for a sanitizer build on a loaded machine: these end a wait for
# something that never comes, they do not judge speed.
DEADLINE_S = 60.0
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
    sim = bridge = browser = ring = None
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
                       "stale_after_seconds": STALE_AFTER_S, "api_allow_origin": ALLOWED_ORIGIN}, f)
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

        # Expedition gone: the bridge still answers and says so.
        browser.viewport(1280, 800, False)
        browser.open(api + "/view")
        wait_for("the tiles again", lambda: len(browser.evaluate(READ_TILES)) > 20)
        stop(sim)
        wait_for('the "Expedition not connected" banner', lambda: browser.evaluate(
            shown("offline") + " && !(" + shown("silent") + ") && "
            "document.getElementById('offline').textContent === 'Expedition not connected'"))
        browser.screenshot(os.path.join(out, "view-not-connected.png"))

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
        return 1
    finally:
        if ring:
            ring.stop()
        if browser:
            browser.close()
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
