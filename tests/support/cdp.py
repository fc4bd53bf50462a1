"""Headless Chromium driven over its DevTools protocol, for the console's browser tests and
benchmarks.

Chromium is the system's own, started with a fresh profile and a debugging port of its choice
(read from DevToolsActivePort). The protocol is spoken over one WebSocket (Debian's
python3-websockets) on an asyncio loop of its own thread, so that callers stay plain
synchronous code: every call waits for its answer, with a deadline.
"""

import asyncio
import base64
import itertools
import json
import os
import shutil
import signal
import subprocess
import tempfile
import threading
import time

import websockets

DEADLINE = 60.0

# What keeps a headless browser to itself and quick to start on a test machine.
FLAGS = [
    "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync",
    "--disable-default-apps", "--disable-extensions", "--no-default-browser-check",
    "--remote-debugging-port=0",
]


def chromium_path():
    return shutil.which("chromium")


class CdpError(Exception):
    pass


class Browser:
    """One Chromium process and its browser-wide DevTools connection."""

    def __init__(self, width=1280, height=900):
        binary = chromium_path()
        if not binary:
            raise CdpError("chromium is not installed")
        self.profile = tempfile.mkdtemp(prefix="tovira-chromium-")
        arguments = [binary] + FLAGS + [
            "--user-data-dir=" + self.profile, "--window-size=%d,%d" % (width, height), "about:blank"]
        if os.geteuid() == 0:
            arguments.insert(1, "--no-sandbox")  # Chromium does not start as root without it
        self.log = open(os.path.join(self.profile, "chromium.log"), "wb")
        # Without what a sanitizer run preloads into the project's own programs.
        env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
        # A session of its own: the launcher script and every helper process go together.
        self.process = subprocess.Popen(arguments, env=env, stdin=subprocess.DEVNULL, stdout=self.log,
                                        stderr=subprocess.STDOUT, start_new_session=True)
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, daemon=True)
        self.thread.start()
        self.ids = itertools.count(1)
        self.pending = {}
        self.listeners = []
        self.socket = None
        try:
            self._run(self._connect(self._endpoint()))
        except BaseException:
            self.close()
            raise

    def _endpoint(self):
        active = os.path.join(self.profile, "DevToolsActivePort")
        deadline = time.monotonic() + DEADLINE
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise CdpError("chromium ended at start: " + self.output())
            try:
                with open(active) as f:
                    lines = f.read().split("\n")
                if len(lines) >= 2 and lines[1]:
                    return "ws://127.0.0.1:%s%s" % (lines[0], lines[1])
            except FileNotFoundError:
                pass
            time.sleep(0.05)
        raise CdpError("chromium wrote no DevToolsActivePort: " + self.output())

    async def _connect(self, url):
        self.socket = await websockets.connect(url, max_size=None, ping_interval=None)
        self.reader = asyncio.ensure_future(self._read())

    async def _read(self):
        try:
            async for text in self.socket:
                message = json.loads(text)
                waiter = self.pending.pop(message.get("id"), None)
                if waiter is not None:
                    if not waiter.done():
                        waiter.set_result(message)
                    continue
                for listener in list(self.listeners):
                    listener(message)
        finally:
            for waiter in self.pending.values():
                if not waiter.done():
                    waiter.set_exception(CdpError("the DevTools connection closed"))

    async def _call(self, method, params, session):
        number = next(self.ids)
        waiter = self.loop.create_future()
        self.pending[number] = waiter
        message = {"id": number, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        await self.socket.send(json.dumps(message))
        return await waiter

    def _run(self, coroutine, timeout=DEADLINE):
        return asyncio.run_coroutine_threadsafe(coroutine, self.loop).result(timeout)

    def call(self, method, params=None, session=None, timeout=DEADLINE):
        answer = self._run(self._call(method, params, session), timeout)
        if "error" in answer:
            raise CdpError("%s: %s" % (method, answer["error"].get("message")))
        return answer.get("result", {})

    def new_page(self):
        target = self.call("Target.createTarget", {"url": "about:blank"})["targetId"]
        session = self.call("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
        return Page(self, target, session)

    def output(self):
        try:
            with open(os.path.join(self.profile, "chromium.log"), "rb") as f:
                return f.read()[-2000:].decode(errors="replace")
        except OSError:
            return ""

    def close(self):
        if self.socket is not None:
            try:
                self._run(self.socket.close(), 5)
            except Exception:
                pass
        if self.process.poll() is None:
            try:
                os.killpg(self.process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.process.wait(10)
        self.log.close()
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(5)
        self.loop.close()
        shutil.rmtree(self.profile, ignore_errors=True)


class Page:
    """One tab: evaluating script in it, waiting for what it shows, and what went wrong in it."""

    def __init__(self, browser, target, session):
        self.browser = browser
        self.target = target
        self.session = session
        self.errors = []      # uncaught exceptions and console errors, as text
        self.requests = {}    # request id -> [url, HTTP status or error text, or None while loading]
        browser.listeners.append(self._event)
        for domain in ("Page", "Runtime", "Network", "Log"):
            self.call(domain + ".enable")

    def _event(self, message):
        if message.get("sessionId") != self.session:
            return
        method, params = message.get("method"), message.get("params", {})
        if method == "Network.requestWillBeSent":
            self.requests[params["requestId"]] = [params["request"]["url"], None]
        elif method == "Network.responseReceived" and params["requestId"] in self.requests:
            self.requests[params["requestId"]][1] = params["response"]["status"]
        elif method == "Network.loadingFailed" and params["requestId"] in self.requests:
            self.requests[params["requestId"]][1] = params["errorText"]
        elif method == "Runtime.exceptionThrown":
            details = params["exceptionDetails"]
            text = details.get("exception", {}).get("description") or details.get("text")
            self.errors.append("exception: %s" % text)
        elif method == "Runtime.consoleAPICalled" and params.get("type") == "error":
            self.errors.append("console.error: " + " ".join(
                str(a.get("value", a.get("description", ""))) for a in params.get("args", [])))
        # Failed loads are in `requests`, not here.
        elif method == "Log.entryAdded" and params["entry"].get("level") == "error" \
                and params["entry"].get("source") != "network":
            entry = params["entry"]
            self.errors.append("%s: %s %s" % (entry.get("source"), entry.get("text"), entry.get("url", "")))

    def call(self, method, params=None, timeout=DEADLINE):
        return self.browser.call(method, params, self.session, timeout)

    def navigate(self, url):
        """Loads url and waits for its load event; the error text of a failed load, or None."""
        loaded = threading.Event()

        def on_load(message):
            if message.get("sessionId") == self.session and message.get("method") == "Page.loadEventFired":
                loaded.set()
        self.browser.listeners.append(on_load)
        try:
            result = self.call("Page.navigate", {"url": url})
            if result.get("errorText"):
                return result["errorText"]
            if not loaded.wait(DEADLINE):
                raise CdpError("no load event for " + url)
            return None
        finally:
            self.browser.listeners.remove(on_load)

    def loading(self):
        """The addresses of requests still waiting for an answer."""
        return [url for url, outcome in list(self.requests.values()) if outcome is None]

    def evaluate(self, expression, timeout=DEADLINE):
        """The value of a script expression (a promise is awaited), as JSON gives it."""
        result = self.call("Runtime.evaluate", {
            "expression": expression, "awaitPromise": True, "returnByValue": True}, timeout)
        if "exceptionDetails" in result:
            details = result["exceptionDetails"]
            raise CdpError("script failed: %s" % (
                details.get("exception", {}).get("description") or details.get("text")))
        return result["result"].get("value")

    def wait_for(self, expression, timeout=DEADLINE, poll=0.1):
        """Evaluates expression until it gives a true value, which is returned; None at the deadline."""
        deadline = time.monotonic() + timeout
        while True:
            value = self.evaluate(expression)
            if value:
                return value
            if time.monotonic() >= deadline:
                return None
            time.sleep(poll)

    def screenshot(self, path, width=1280, height=900):
        self.call("Emulation.setDeviceMetricsOverride", {
            "width": width, "height": height, "deviceScaleFactor": 1, "mobile": False})
        data = self.call("Page.captureScreenshot", {"format": "png"})["data"]
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))

    def close(self):
        self.browser.listeners.remove(self._event)
        self.browser.call("Target.closeTarget", {"targetId": self.target})
