#!/usr/bin/python3
"""The console page in headless Chromium against the real gateway: served with TOVIRA_CONSOLE=1,
fed by the dongle stand-in and a simulated LoRa module, used as a person uses it (filling in,
picking, clicking) and read through the page's data-role attributes.

Run by ctest with the binaries' paths; by hand:
  tests/consolebrowser/tst_consolebrowser.py --bin build/bin [-v] [ConsoleTest.test_name ...]
"""

import argparse
import os
import socket
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import cdp  # noqa: E402
from standins import Gateway, StandInGateway, json_request, lora_frame, mrf_dbm, mrf_rx, wait_until  # noqa: E402

BINARIES = {}
DEADLINE = 30.0

# Script run in the page: the element of a role, the frame rows a person sees, a source's count.
ROLE = "document.querySelector('[data-role=\"%s\"]')"
VISIBLE_ROWS = ("[...%s.children].filter((r) => r.getClientRects().length)"
                ".map((r) => ({radio: r.dataset.radio, rssi: r.dataset.rssi, bytes: r.dataset.bytes}))" % (ROLE % "frames"))
SOURCE_COUNT = "(%s.querySelector('[data-source=\"%%s\"]') || {dataset: {}}).dataset.count || null" % (ROLE % "sources")
NEXT_PAINT = "new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))"


def text_of(role):
    return "%s.textContent.trim()" % (ROLE % role)


def card_shows(radio, word):
    """Whether a radio's card says `word`, "attached" or "detached", and not the other."""
    other = "detached" if word == "attached" else "attached"
    card = text_of("radio-" + radio)
    return "(%s).includes('%s') && !(%s).includes('%s')" % (card, word, card, other)


def mrf_tx(payload):
    """A frame in the dongle's transmit form, as a person would make one for the send form."""
    return subprocess.run([BINARIES["client"], "frame", "mrf", "--pan", "3412", "--dest", "ffff", "--src", "0030",
                           "--text", payload], check=True, stdout=subprocess.PIPE).stdout.decode().strip()


browser = None


def setUpModule():
    global browser
    if cdp.chromium_path():
        browser = cdp.Browser()


def tearDownModule():
    if browser:
        browser.close()


class PageCase(unittest.TestCase):
    def open_console(self, url):
        """A tab of its own on the console at url, closed after the test."""
        page = browser.new_page()
        self.addCleanup(page.close)
        self.assertIsNone(page.navigate(url))
        return page

    @staticmethod
    def set_value(page, role, value):
        """Fills in a field or picks an option: the value, then the events a person's input makes."""
        page.evaluate("""(() => { const e = %s; e.focus(); e.value = %r;
            e.dispatchEvent(new Event('input', {bubbles: true}));
            e.dispatchEvent(new Event('change', {bubbles: true})); })()""" % (ROLE % role, value))

    @staticmethod
    def click(page, role):
        page.evaluate("%s.click()" % (ROLE % role))


@unittest.skipUnless(cdp.chromium_path(), "chromium is not installed")
class ConsoleTest(PageCase):
    """One gateway with both stand-ins, its console open in one tab for every test."""

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory(prefix="tovira-consolebrowser-")
        cls.bench = StandInGateway(BINARIES, cls.folder.name, {"TOVIRA_CONSOLE": "1"})
        cls.page = browser.new_page()
        error = cls.page.navigate(cls.bench.gateway.http)
        if error or not cls.page.wait_for(text_of("connection") + " === 'connected'"):
            cls.tearDownClass()
            raise AssertionError("the console did not connect (%s): %s" % (error, cls.page.errors))
        cls.seq = 0

    @classmethod
    def tearDownClass(cls):
        cls.page.close()
        cls.bench.stop()
        cls.folder.cleanup()

    def tearDown(self):
        self.assertEqual(self.page.errors, [])

    def inject(self, radio, source, rssi=None, payload=None):
        """Has a radio receive a frame from `source`: "PAN/ADDRESS" or, PAN-compressed, "ADDRESS"
        for MRF (rssi the dongle's raw byte), a LoRa address (rssi in dBm). Its hex as clients get it."""
        type(self).seq += 1
        payload = payload or b"frame %d" % self.seq
        if radio == "lora":
            frame = lora_frame(source, "0030", payload).hex()
            self.bench.lora.receive(frame, -60 if rssi is None else rssi)
            return frame
        pan, _, address = source.rpartition("/")
        extended = len(address) == 16
        frame = mrf_rx("cc01" if extended else "8801" if pan else "8841", self.seq % 256, "3412",
                       "000000feffa30400" if extended else "0030", pan or None, address, payload,
                       rssi=150 if rssi is None else rssi).hex()
        self.bench.dongle.receive(frame)
        return frame

    def rows(self):
        return self.page.evaluate(VISIBLE_ROWS)

    def shown(self):
        return [r["bytes"] for r in self.rows()]

    def wait_for_row(self, frame):
        self.assertTrue(self.page.wait_for("%s.querySelector('[data-bytes=\"%s\"]') !== null" % (ROLE % "frames", frame)),
                        "no row for %s in the frame table" % frame)

    def wait_for_count(self, source, count, timeout=DEADLINE):
        """Whether the sources table comes to count `count` frames of `source`."""
        return self.page.wait_for("%s === '%d'" % (SOURCE_COUNT % source, count), timeout)

    def test_page_loads_from_the_gateway(self):
        origin = self.bench.gateway.http.rstrip("/")
        self.assertEqual(self.page.evaluate("location.origin"), origin)
        # Script, styles and chart library all came from the gateway, and ran under its policy.
        loaded = {url: outcome for url, outcome in self.page.requests.values()}
        for name in ("console.js", "console.css", "uPlot.iife.min.js", "uPlot.min.css"):
            self.assertEqual(loaded.get("%s/console/%s" % (origin, name)), 200, loaded)
        self.assertTrue(self.page.evaluate("typeof uPlot === 'function'"))
        self.assertEqual(self.page.evaluate(text_of("connection")), "connected")

    def test_loading_leaves_the_gateway_log_clean(self):
        before = len(self.bench.gateway.output.snapshot())
        page = self.open_console(self.bench.gateway.http)
        self.assertTrue(page.wait_for(text_of("connection") + " === 'connected'"))
        self.assertTrue(wait_until(lambda: not page.loading()), page.loading())
        json_request(self.bench.gateway.ws, {"op": "state"})  # the gateway has dealt with all before it
        warnings = [l for l in self.bench.gateway.output.snapshot()[before:] if l.startswith(("[W]", "[C]"))]
        self.assertEqual(warnings, [], page.requests)

    def test_received_frames_are_listed(self):
        # radio, source as the frame gives it, signal strength (for MRF the dongle's raw byte),
        # the row's data-rssi and the sources table's data-source
        cases = [
            ("mrf", "3412/0100", 180, mrf_dbm(180), "mrf:3412/0100"),
            ("lora", "0041", -71, -71, "lora:0041"),
            ("mrf", "3412/0102030405060708", 100, mrf_dbm(100), "mrf:3412/0102030405060708"),
            ("mrf", "0200", 128, mrf_dbm(128), "mrf:0200"),
            ("lora", "0041", -95, -95, "lora:0041"),
            ("mrf", "3412/0100", 0, mrf_dbm(0), "mrf:3412/0100"),
        ]
        injected = []
        for radio, source, rssi, _, _ in cases:
            injected.append(self.inject(radio, source, rssi))
            self.wait_for_row(injected[-1])
        rows = self.rows()
        self.assertEqual([r["bytes"] for r in rows[:len(cases)]], injected[::-1], "newest first")
        for (radio, _, _, dbm, _), row, frame in zip(cases, reversed(rows[:len(cases)]), injected):
            with self.subTest(frame=frame):
                self.assertEqual(row, {"radio": radio, "rssi": str(dbm), "bytes": frame})
        for source in sorted({c[4] for c in cases}):
            with self.subTest(source=source):
                self.assertTrue(self.wait_for_count(source, sum(1 for c in cases if c[4] == source)),
                                self.page.evaluate(SOURCE_COUNT % source))

    def test_radio_filter_hides_the_other_radio(self):
        def source(radio, n):
            return "00%d" % n if radio == "lora" else "3412/00%d" % n

        for shown, hidden in (("lora", "mrf"), ("mrf", "lora")):
            with self.subTest(filter=shown):
                before = [self.inject(hidden, source(hidden, 42)), self.inject(shown, source(shown, 43))]
                for frame in before:
                    self.wait_for_row(frame)
                self.set_value(self.page, "filter-radio", shown)
                self.assertTrue(self.page.wait_for("%s.every((r) => r.radio === '%s')" % (VISIBLE_ROWS, shown)),
                                self.rows()[:5])
                self.assertIn(before[1], self.shown())
                # While the filter is set the other radio's frames get no row, yet they are kept
                # for when it goes.
                during = [self.inject(hidden, source(hidden, 44)), self.inject(shown, source(shown, 45))]
                self.wait_for_row(during[1])
                self.assertTrue(self.page.wait_for(SOURCE_COUNT % ("%s:%s" % (hidden, source(hidden, 44)))))
                self.page.evaluate(NEXT_PAINT)
                self.assertNotIn(during[0], self.shown())
                self.set_value(self.page, "filter-radio", "all")
                everything = "(() => { const b = %s.map((r) => r.bytes); return %r.every((f) => b.includes(f)); })()"
                self.assertTrue(self.page.wait_for(everything % (VISIBLE_ROWS, before + during)), self.rows()[:5])

    def test_pause_holds_the_table(self):
        kept = self.inject("mrf", "3412/0050")
        self.wait_for_row(kept)
        self.click(self.page, "pause")
        held = self.inject("mrf", "3412/0051")
        # The page has the frame (the sources count every one) but the table stands still.
        self.assertTrue(self.wait_for_count("mrf:3412/0051", 1))
        self.page.evaluate(NEXT_PAINT)
        self.assertEqual(self.shown()[0], kept)
        self.click(self.page, "pause")
        self.assertTrue(self.page.wait_for("%s[0].bytes === '%s'" % (VISIBLE_ROWS, held)), self.rows()[:3])
        self.assertEqual(self.shown()[1], kept)

    def test_sent_frames_reach_the_radio(self):
        mrf = mrf_tx("from the console")
        lora = lora_frame("0030", "0031", b"from the console").hex()
        too_long = lora_frame("0030", "0031", b"x" * 252).hex()  # 256 bytes: more than LoRa carries
        # radio, bytes as typed, the statuses its row takes, whether the radio got it
        cases = [
            ("mrf", mrf, ["queued", "sent"], lambda: mrf in self.bench.dongle.transmitted()),
            ("lora", lora.upper(), ["queued", "sent"], lambda: lora in self.bench.lora.transmitted()),
            ("lora", too_long, ["failed"], lambda: too_long not in self.bench.lora.transmitted()),
        ]
        log = ROLE % "tx-log"
        # Every status a row of the log takes, in order, however quickly they follow each other.
        self.page.evaluate("""window.txChanges = [];
            new MutationObserver((changes) => { for (const c of changes) window.txChanges.push([c.target, c.oldValue]); })
                .observe(%s, {subtree: true, attributeFilter: ['data-status'], attributeOldValue: true})""" % log)
        row = log + ".firstElementChild"
        for radio, typed, statuses, transmitted in cases:
            with self.subTest(radio=radio, bytes=typed[:24]):
                self.set_value(self.page, "send-radio", radio)
                self.set_value(self.page, "send-bytes", typed)
                self.click(self.page, "send-submit")
                self.assertTrue(self.page.wait_for("['sent', 'failed'].includes(%s?.dataset.status)" % row),
                                self.page.evaluate(text_of("tx-log")))
                seen = self.page.evaluate("""window.txChanges.filter(([li, old]) => li === %s && old !== null)
                    .map(([, old]) => old).concat([%s.dataset.status])""" % (row, row))
                self.assertEqual(seen, statuses)
                self.assertTrue(wait_until(transmitted))

    def test_frame_table_keeps_the_newest_2000(self):
        frames = [self.inject("mrf", "3412/0060", payload=b"bounded %d" % i) for i in range(2100)]
        self.assertTrue(self.wait_for_count("mrf:3412/0060", 2100, 120), self.page.evaluate(SOURCE_COUNT % "mrf:3412/0060"))
        self.assertTrue(self.page.wait_for("%s[0].bytes === '%s'" % (VISIBLE_ROWS, frames[-1])))
        self.assertEqual(self.shown(), frames[:99:-1])


@unittest.skipUnless(cdp.chromium_path(), "chromium is not installed")
class RadioCardsTest(PageCase):
    """The cards of a page opened while a radio is away, as the radio comes and goes."""

    def test_cards_follow_the_radios(self):
        folder = tempfile.TemporaryDirectory(prefix="tovira-consolebrowser-")
        self.addCleanup(folder.cleanup)
        bench = StandInGateway(BINARIES, folder.name, {"TOVIRA_CONSOLE": "1"})
        self.addCleanup(bench.stop)
        away_and_back = [
            ("mrf", lambda: bench.dongle.command("unplug"), lambda: bench.dongle.command("plug")),
            ("lora", lambda: bench.lora.command("vanish"), lambda: bench.lora.command("return")),
        ]
        for radio, away, back in away_and_back:
            with self.subTest(radio=radio):
                away()
                self.assertTrue(wait_until(lambda: not json_request(bench.gateway.ws, {"op": "state"})
                                           ["state"]["radios"][radio]["attached"]))
                # The only client: the gateway has told nobody of the change.
                page = browser.new_page()
                try:
                    self.assertIsNone(page.navigate(bench.gateway.http))
                    card = text_of("radio-" + radio)
                    self.assertTrue(page.wait_for(card_shows(radio, "detached")), page.evaluate(card))
                    for move, word in ((back, "attached"), (away, "detached"), (back, "attached")):
                        move()
                        self.assertTrue(page.wait_for(card_shows(radio, word), 60), "%s: %s" % (word, page.evaluate(card)))
                    self.assertEqual(page.errors, [])
                finally:
                    page.close()


@unittest.skipUnless(cdp.chromium_path(), "chromium is not installed")
class ReconnectTest(PageCase):
    def test_page_comes_back_with_its_gateway(self):
        with socket.socket() as s:  # a free port, for the gateway to take again after its restart
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        settings = {"TOVIRA_CONSOLE": "1", "TOVIRA_LISTEN": "127.0.0.1:%d" % port}
        gateway = Gateway(BINARIES["gateway"], settings)
        self.addCleanup(lambda: gateway.stop())  # whichever runs at the end
        page = self.open_console(gateway.http)
        connection = text_of("connection")
        self.assertTrue(page.wait_for(connection + " === 'connected'"), page.evaluate(connection))
        gateway.stop()
        self.assertTrue(page.wait_for(connection + " === 'disconnected'"), page.evaluate(connection))
        gateway = Gateway(BINARIES["gateway"], settings)
        self.assertTrue(page.wait_for(connection + " === 'connected'", 60), page.evaluate(connection))
        self.assertEqual(page.errors, [])


@unittest.skipUnless(cdp.chromium_path(), "chromium is not installed")
class TokenTest(PageCase):
    def test_token_is_asked_for(self):
        folder = tempfile.TemporaryDirectory(prefix="tovira-consolebrowser-")
        self.addCleanup(folder.cleanup)
        tokens = os.path.join(folder.name, "tokens")
        with open(tokens, "w") as f:
            f.write("# who may look\nalice 5f0c4e1d9a7b\n")
        gateway = Gateway(BINARIES["gateway"], {"TOVIRA_CONSOLE": "1", "TOVIRA_TOKENS_FILE": tokens})
        self.addCleanup(gateway.stop)
        page = self.open_console(gateway.http)
        connection = text_of("connection")
        self.assertTrue(page.wait_for(connection + " === 'refused'"), page.evaluate(connection))
        self.assertTrue(page.evaluate("%s.getClientRects().length > 0" % (ROLE % "token")), "no token field shown")
        # Every text the connection shows from here on.
        page.evaluate("""window.connectionTexts = [];
            new MutationObserver(() => window.connectionTexts.push(%s))
                .observe(%s, {childList: true, characterData: true, subtree: true})""" % (connection, ROLE % "connection"))
        for token, outcome in (("5f0c4e1d9a7c", "refused"), ("5f0c4e1d9a7b", "connected")):
            with self.subTest(token=token):
                page.evaluate("window.connectionTexts.length = 0")
                self.set_value(page, "token", token)
                self.click(page, "token-submit")
                self.assertTrue(page.wait_for("window.connectionTexts.includes('%s')" % outcome),
                                page.evaluate("window.connectionTexts"))
        # Nobody configured this gateway's radios.
        for radio in ("mrf", "lora"):
            self.assertTrue(page.wait_for(card_shows(radio, "detached")), page.evaluate(text_of("radio-" + radio)))
        self.assertEqual(page.errors, [])


@unittest.skipUnless(cdp.chromium_path(), "chromium is not installed")
class ConsoleOffTest(PageCase):
    def test_plain_requests_go_unanswered(self):
        gateway = Gateway(BINARIES["gateway"], {})
        self.addCleanup(gateway.stop)
        page = browser.new_page()
        self.addCleanup(page.close)
        for path in ("/", "/console/console.js"):
            with self.subTest(path=path):
                with socket.create_connection(("127.0.0.1", gateway.port), timeout=DEADLINE) as s:
                    s.sendall(b"GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % path.encode())
                    self.assertEqual(s.recv(4096), b"")
                self.assertEqual(page.navigate(gateway.http.rstrip("/") + path), "net::ERR_EMPTY_RESPONSE")
        # WebSocket clients are served as ever.
        self.assertTrue(json_request(gateway.ws, {"op": "state"}).get("ok"))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bin", default="build/bin", help="folder of the binaries not named otherwise")
    names = ("gateway", "standin-gateway", "lorasim", "fakehid-ctl", "client")
    for name in names:
        parser.add_argument("--" + name, help="path of tovira-" + name)
    arguments, rest = parser.parse_known_args()
    for name in names:
        BINARIES[name] = getattr(arguments, name.replace("-", "_")) or os.path.join(arguments.bin, "tovira-" + name)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
