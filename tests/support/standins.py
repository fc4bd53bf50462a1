"""The real gateway and the project's hardware stand-ins as processes, for Python tests and
benchmarks: the LoRa module simulator (tovira-lorasim, commands on its standard input, events on
its standard output), the dongle stand-in's control socket (through tovira-fakehid-ctl), and a
gateway on a free loopback port whose port is read from its own "Listening on:" line.
"""

import asyncio
import json
import os
import re
import subprocess
import threading
import time

import websockets

DEADLINE = 30.0

# Both radios, the MRF one in sniffer mode so that frames of every addressing form come through.
RADIOS = {
    "mrf": {"mac": "000000feffa30400", "pan": 4660, "address": 12288, "channel": 11,
            "receptionMode": 0, "frameControlFilter": 0, "sniffer": True},
    "lora": {"frequency": 868000000, "power": 14, "bandwidth": 9, "spreadingFactor": 7,
             "codingRate": 1, "preambleLength": 8, "address": "0030"},
}


def wait_until(condition, timeout=DEADLINE, poll=0.05):
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(poll)


class Output:
    """The lines a process writes, gathered as they come by a thread of their own."""

    def __init__(self, stream):
        self.lines = []
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self.thread.start()

    def _read(self, stream):
        for raw in iter(stream.readline, b""):
            with self.lock:
                self.lines.append(raw.decode(errors="replace").rstrip("\r\n"))

    def snapshot(self):
        with self.lock:
            return list(self.lines)

    def text(self):
        return "\n".join(self.snapshot())


class Process:
    def __init__(self, arguments, env=None, stdin=False):
        self.process = subprocess.Popen(
            arguments, env=env, stdin=subprocess.PIPE if stdin else subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.output = Output(self.process.stdout)

    def running(self):
        return self.process.poll() is None

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait(10)
        self.output.thread.join(5)
        for stream in (self.process.stdin, self.process.stdout):
            if stream:
                stream.close()


class LoraModule(Process):
    """A simulated LoRa module on a pseudo-terminal behind the symbolic link `link`. Unpaced:
    it hands its reports over at once, so tests and benchmarks set the pace."""

    def __init__(self, binary, link):
        super().__init__([binary, "--link", link, "--no-channel", "--no-pacing"], stdin=True)
        self.link = link
        if not wait_until(lambda: any(l.startswith("LINK ") for l in self.output.snapshot())):
            raise RuntimeError("tovira-lorasim did not start: " + self.output.text())

    def command(self, line):
        self.process.stdin.write((line + "\n").encode())
        self.process.stdin.flush()

    def receive(self, frame_hex, rssi):
        self.command("rx %s %d" % (frame_hex, rssi))

    def transmitted(self):
        return [l[3:] for l in self.output.snapshot() if l.startswith("TX ")]


class Dongle(Process):
    """The dongle stand-in's control socket, through one tovira-fakehid-ctl reading commands
    from its standard input: one reply line per command."""

    def __init__(self, binary, socket_path):
        super().__init__([binary, "-s", socket_path], stdin=True)
        self.lock = threading.Lock()

    def command(self, line, timeout=DEADLINE):
        with self.lock:
            before = len(self.output.snapshot())
            self.process.stdin.write((line + "\n").encode())
            self.process.stdin.flush()
            if not wait_until(lambda: len(self.output.snapshot()) > before, timeout, 0.002):
                raise RuntimeError("no reply from the dongle stand-in to %r: %s" % (line, self.output.text()))
            return self.output.snapshot()[before]

    def receive(self, frame_hex):
        reply = self.command("rx " + frame_hex)
        if not reply.startswith("ok"):
            raise RuntimeError("dongle stand-in: " + reply)

    def transmitted(self):
        return self.command("frames").split()[2:]


def json_request(url, request, timeout=90):
    """One request over the JSON interface; its reply (a config's comes once the radios settled)."""
    async def ask():
        async with websockets.connect(url, subprotocols=["tovira.json.v1"], open_timeout=timeout) as ws:
            await ws.send(json.dumps(dict(request, id="fixture")))
            while True:
                message = json.loads(await ws.recv())
                if message.get("type") == "reply" and message.get("id") == "fixture":
                    return message
    return asyncio.run(asyncio.wait_for(ask(), timeout))


def gateway_environment(settings):
    """The caller's environment without any TOVIRA_ setting of its own, plus `settings`; never
    the machine's serial ports."""
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("TOVIRA_") and k != "NOTIFY_SOCKET" and not k.startswith("WATCHDOG_")}
    env["TOVIRA_LORA_PORTS"] = "/nonexistent/tovira-lora"
    env["TOVIRA_LISTEN"] = "127.0.0.1:0"
    env.update(settings)
    return env


class Gateway(Process):
    LISTENING = re.compile(r"Listening on: .* Port: (\d+)")

    def __init__(self, binary, settings):
        super().__init__([binary], env=gateway_environment(settings))
        found = wait_until(lambda: self._port() or not self.running())
        if not found or not self.running():
            raise RuntimeError("the gateway did not start listening: " + self.output.text())
        self.port = found

    def _port(self):
        for line in self.output.snapshot():
            match = self.LISTENING.search(line)
            if match:
                return int(match.group(1))
        return 0

    @property
    def http(self):
        return "http://127.0.0.1:%d/" % self.port

    @property
    def ws(self):
        return "ws://127.0.0.1:%d" % self.port


class StandInGateway:
    """A gateway with the dongle stand-in linked in (tovira-standin-gateway) and a simulated LoRa
    module, files in `folder`; the radios configured with RADIOS and promiscuous reception on."""

    def __init__(self, bins, folder, settings=None):
        self.lora = LoraModule(bins["lorasim"], os.path.join(folder, "lora"))
        socket_path = os.path.join(folder, "hid.sock")
        environment = {"TOVIRA_LORA_PORTS": self.lora.link, "TOVIRA_FAKEHID_CONTROL": socket_path}
        environment.update(settings or {})
        self.gateway = Gateway(bins["standin-gateway"], environment)
        self.dongle = Dongle(bins["fakehid-ctl"], socket_path)
        # Promiscuous first: switched afterwards, the dongle would be set up, and attach, once more.
        for request in ({"op": "promiscuous", "on": True}, {"op": "config", "config": RADIOS}):
            reply = json_request(self.gateway.ws, request)
            if not reply.get("ok"):
                raise RuntimeError("%s: %s\n%s" % (request["op"], reply, self.gateway.output.text()[-3000:]))

    def stop(self):
        for process in (self.dongle, self.gateway, self.lora):
            process.stop()


# --- frames ---------------------------------------------------------------------------------

def crc16_kermit(data):
    """The 802.15.4 FCS: CRC-16/ITU-T, reflected, initial 0, sent least significant byte first."""
    crc = 0
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0x8408 if crc & 1 else crc >> 1
    return bytes([crc & 0xFF, crc >> 8])


def mrf_rx(frame_control, seq, dest_pan, dest, src_pan, src, payload, lqi=80, rssi=128):
    """An 802.15.4 data frame in the dongle's receive form: length byte, frame with FCS, link
    quality, signal strength. PANs and addresses are hex in frame byte order; src_pan None for
    PAN ID compression."""
    frame = bytes.fromhex(frame_control)[::-1] + bytes([seq]) + bytes.fromhex(dest_pan) + bytes.fromhex(dest)
    if src_pan is not None:
        frame += bytes.fromhex(src_pan)
    frame += bytes.fromhex(src) + payload
    frame += crc16_kermit(frame)
    return bytes([len(frame)]) + frame + bytes([lqi, rssi])


def mrf_dbm(rssi):
    """The signal strength the gateway reports for the dongle's raw value, truncated toward zero."""
    return int((rssi * 2 - 880) / 10)


def lora_frame(src, dest, payload):
    return bytes.fromhex(src) + bytes.fromhex(dest) + payload
