#!/usr/bin/python3
"""How the console page holds up under a steady stream of received frames.

The gateway with both stand-ins and TOVIRA_CONSOLE=1, the console open in headless Chromium
(1280x900), and frames received at RATE a second for MINUTES, half on each radio (MRF through the
dongle stand-in's control socket, LoRa through the simulated module), from ten senders with
wandering signal strength. Every SAMPLE seconds, through the DevTools protocol: the page's JS heap
and DOM node count, its main thread's busy time (task and script time per second of the
interval), the frame table's rows, animation frames a second, long tasks, and how quickly it answers: a Runtime.evaluate
round trip, and a real click on pause until the button shows it (then resumed the same way).
Also the CPU of the gateway and of the whole browser, and the frames a JSON client beside the
page counted.

  bench/console/pageload.py [--bin build/bin] [--minutes 10] [--rate 250] [--sample 30]

Prints one line per sample, then a Markdown table of the start, 1, 5 and 10 minutes (or the
samples nearest to them).
"""

import argparse
import asyncio
import json
import os
import random
import signal
import statistics
import sys
import tempfile
import threading
import time

import websockets

root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(root, "tests", "support"))
import cdp  # noqa: E402
from standins import StandInGateway, lora_frame, mrf_rx  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")
PAUSE = "document.querySelector('[data-role=\"pause\"]')"
ROWS = "document.querySelector('[data-role=\"frames\"]').childElementCount"
# Long tasks and animation frames of the page since it was last asked, kept by the page itself.
WATCH = """window.benchLongTasks = []; window.benchFrames = 0;
new PerformanceObserver((list) => { for (const e of list.getEntries()) window.benchLongTasks.push(e.duration); })
    .observe({type: 'longtask', buffered: true});
(function tick() { window.benchFrames++; requestAnimationFrame(tick); })();"""
TAKE = """(() => { const t = [window.benchLongTasks, window.benchFrames];
    window.benchLongTasks = []; window.benchFrames = 0; return t; })()"""


def cpu_seconds(pids):
    total = 0
    for pid in pids:
        try:
            with open("/proc/%d/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except (OSError, IndexError):
            pass
    return total / TICKS


def group(pgid):
    """The processes of a process group: the browser and every helper it started."""
    pids = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    if int(f.read().rsplit(")", 1)[1].split()[2]) == pgid:
                        pids.append(int(entry))
            except (OSError, IndexError, ValueError):
                pass
    return pids


class Injector:
    """Frames received at `rate` a second on one radio, paced by the clock, not by sleeps added up."""

    def __init__(self, bench, radio, rate, seed):
        self.bench, self.radio, self.rate = bench, radio, rate
        self.chance = random.Random(seed)
        self.sent = 0
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def frame(self, n):
        sender = self.chance.randrange(5)
        payload = b"reading %d of sender %d" % (n, sender)
        if self.radio == "lora":
            return lora_frame("00%02x" % (0x40 + sender), "0030", payload).hex()
        return mrf_rx("8801", n % 256, "3412", "0030", "3412", "01%02x" % sender, payload,
                      200, 140 + 10 * sender + self.chance.randint(-10, 10)).hex()

    def run(self):
        start = time.monotonic()
        while not self.stopping.is_set():
            due = start + self.sent / self.rate
            ahead = due - time.monotonic()
            if ahead > 0:
                time.sleep(ahead)
            frame = self.frame(self.sent)
            if self.radio == "lora":
                self.bench.lora.receive(frame, -70 - self.chance.randint(0, 40))
            else:
                self.bench.dongle.receive(frame)
            self.sent += 1


class Counter:
    """A JSON client beside the page, counting the frames the gateway sends."""

    def __init__(self, url):
        self.frames = 0
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_until_complete, args=(self.count(url),), daemon=True)
        self.thread.start()

    async def count(self, url):
        try:
            async with websockets.connect(url, subprotocols=["tovira.json.v1"], max_size=None) as ws:
                async for text in ws:
                    if json.loads(text).get("type") == "frame":
                        self.frames += 1
        except websockets.ConnectionClosed:
            pass  # the gateway stopped at the end


class Page:
    def __init__(self, page):
        self.page = page

    def metrics(self):
        return {m["name"]: m["value"] for m in self.page.call("Performance.getMetrics")["metrics"]}

    def round_trip_ms(self):
        times = []
        for _ in range(5):
            t = time.monotonic()
            self.page.evaluate("1")
            times.append((time.monotonic() - t) * 1000)
        return statistics.median(times)

    def click_pause_ms(self):
        """A real click on pause (mouse events at its place) until its button shows the change."""
        box = self.page.evaluate("(() => { const b = %s; b.scrollIntoView({block: 'center'});"
                                 " const r = b.getBoundingClientRect(); return [r.x + r.width / 2, r.y + r.height / 2]; })()" % PAUSE)
        was = self.page.evaluate(PAUSE + ".getAttribute('aria-pressed')")
        t = time.monotonic()
        for kind in ("mousePressed", "mouseReleased"):
            self.page.call("Input.dispatchMouseEvent", {"type": kind, "x": box[0], "y": box[1], "button": "left", "clickCount": 1})
        changed = self.page.wait_for(PAUSE + ".getAttribute('aria-pressed') !== '%s'" % was, 30, 0.005)
        return (time.monotonic() - t) * 1000 if changed else float("inf")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bin", default=os.path.join(root, "build", "bin"))
    parser.add_argument("--minutes", type=float, default=10)
    parser.add_argument("--rate", type=float, default=250, help="frames a second, both radios together")
    parser.add_argument("--sample", type=float, default=30, help="seconds between samples")
    arguments = parser.parse_args()
    # Stopped early (Ctrl-C, kill), it still stops what it started.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    bins = {name: os.path.join(arguments.bin, "tovira-" + name) for name in ("standin-gateway", "lorasim", "fakehid-ctl")}

    with tempfile.TemporaryDirectory(prefix="tovira-pageload-") as work:
        bench = StandInGateway(bins, work, {"TOVIRA_CONSOLE": "1", "TOVIRA_GATEWAY_ID": "pageload"})
        browser = cdp.Browser()
        try:
            run(arguments, bench, browser)
        finally:
            browser.close()
            bench.stop()


def run(arguments, bench, browser):
    tab = browser.new_page()
    tab.call("Emulation.setDeviceMetricsOverride", {"width": 1280, "height": 900, "deviceScaleFactor": 1, "mobile": False})
    tab.call("Performance.enable")
    if tab.navigate(bench.gateway.http) or not tab.wait_for(
            "document.querySelector('[data-role=\"connection\"]').textContent === 'connected'"):
        sys.exit("the console did not connect")
    tab.evaluate(WATCH)
    page = Page(tab)
    counter = Counter(bench.gateway.ws)
    injectors = [Injector(bench, "mrf", arguments.rate / 2, 1), Injector(bench, "lora", arguments.rate / 2, 2)]

    print("load average at start: %s" % open("/proc/loadavg").read().strip())
    print("columns: t s | injected | JSON client got | page rows | heap used MB | DOM nodes | task ms/s | script ms/s"
          " | layout+style ms/s | frames painted/s | long tasks (max ms) | evaluate ms | pause click ms | gateway CPU % | browser CPU % | load average")
    samples = []
    start = time.monotonic()
    last = None
    for injector in injectors:
        injector.thread.start()
    n = 0
    while True:
        now = time.monotonic() - start
        m = page.metrics()
        cpu = (cpu_seconds([bench.gateway.process.pid]), cpu_seconds(group(browser.process.pid)))
        long_tasks, painted = tab.evaluate(TAKE)
        sample = {
            "t": now, "injected": sum(i.sent for i in injectors), "got": counter.frames, "rows": tab.evaluate(ROWS),
            "heap": m["JSHeapUsedSize"] / 1e6, "nodes": int(m["Nodes"]),
            "long": len(long_tasks), "longest": max(long_tasks, default=0),
            "eval": page.round_trip_ms(), "load": float(open("/proc/loadavg").read().split()[0]),
        }
        pressed, resumed = page.click_pause_ms(), page.click_pause_ms()
        sample["click"] = max(pressed, resumed)
        if last:
            wall = sample["t"] - last["t"]
            sample["task"] = (m["TaskDuration"] - last["m"]["TaskDuration"]) / wall * 1000
            sample["script"] = (m["ScriptDuration"] - last["m"]["ScriptDuration"]) / wall * 1000
            sample["layout"] = (m["LayoutDuration"] + m["RecalcStyleDuration"] - last["m"]["LayoutDuration"]
                                - last["m"]["RecalcStyleDuration"]) / wall * 1000
            sample["fps"] = painted / wall
            sample["gateway"] = (cpu[0] - last["cpu"][0]) / wall * 100
            sample["browser"] = (cpu[1] - last["cpu"][1]) / wall * 100
        sample["m"], sample["cpu"] = m, cpu
        samples.append(sample)
        print(line(sample), flush=True)
        last = sample
        n += 1
        if now >= arguments.minutes * 60 - 1:
            break
        next_at = start + n * arguments.sample
        time.sleep(max(0, next_at - time.monotonic()))
    for injector in injectors:
        injector.stopping.set()
    for injector in injectors:
        injector.thread.join(10)
    print("load average at end: %s" % open("/proc/loadavg").read().strip())
    elapsed = samples[-1]["t"]
    print("injected %d frames in %.0f s (%.1f a second); the JSON client got %d" % (
        samples[-1]["injected"], elapsed, samples[-1]["injected"] / max(elapsed, 1), samples[-1]["got"]))
    print()
    print(markdown(samples, arguments))


def field(sample, key, form):
    return form % sample[key] if key in sample else "—"


def line(s):
    return " | ".join([
        "%6.0f" % s["t"], str(s["injected"]), str(s["got"]), str(s["rows"]), "%.1f" % s["heap"], str(s["nodes"]),
        field(s, "task", "%.0f"), field(s, "script", "%.0f"), field(s, "layout", "%.0f"), field(s, "fps", "%.1f"),
        "%d (%.0f)" % (s["long"], s["longest"]), "%.1f" % s["eval"], "%.0f" % s["click"],
        field(s, "gateway", "%.0f"), field(s, "browser", "%.0f"), "%.1f" % s["load"]])


def markdown(samples, arguments):
    """The samples nearest the start, 1, 5 and 10 minutes, and over all samples under load the
    median and the worst (a single sample can meet a pause of the machine's)."""
    marks = [(0, "start")] + [(m * 60, "%g min" % m) for m in (1, 5, 10) if m <= arguments.minutes + 0.01]
    # name, key, format, whether a larger value is worse
    rows = [
        ("Frames received (injected)", "injected", "%d", None),
        ("Frame rows in the table", "rows", "%d", None),
        ("JS heap used", "heap", "%.1f MB", True),
        ("DOM nodes", "nodes", "%d", True),
        ("Main thread busy (tasks), per second", "task", "%.0f ms", True),
        ("of it script", "script", "%.0f ms", True),
        ("of it layout and style", "layout", "%.0f ms", True),
        ("Animation frames a second", "fps", "%.1f", False),
        ("Long tasks (> 50 ms) in the interval", "long", "%d", True),
        ("Longest task in the interval", "longest", "%.0f ms", True),
        ("Runtime.evaluate round trip (median of 5)", "eval", "%.1f ms", True),
        ("Click on pause (and on resume) until it shows", "click", "%.0f ms", True),
        ("Browser CPU (all its processes)", "browser", "%.0f %%", True),
        ("Gateway CPU", "gateway", "%.0f %%", True),
        ("Machine's load average (1 min)", "load", "%.1f", None),
    ]
    picked = [min(samples, key=lambda s: abs(s["t"] - at)) for at, _ in marks]
    loaded = samples[1:]
    out = ["| Measure | " + " | ".join("%s (%.0f s)" % (name, s["t"]) for (_, name), s in zip(marks, picked))
           + " | %d samples under load: median (worst) |" % len(loaded),
           "| --- |" + " --- |" * (len(picked) + 1)]
    for name, key, form, larger_worse in rows:
        values = [s[key] for s in loaded if key in s]
        overall = "" if larger_worse is None or not values else "%s (%s)" % (
            form % statistics.median(values), form % (max(values) if larger_worse else min(values)))
        out.append("| %s | %s | %s |" % (name, " | ".join(field(s, key, form) for s in picked), overall))
    return "\n".join(out)


if __name__ == "__main__":
    main()
