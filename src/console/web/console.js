// The gateway's console: what its radios hear and how they are set, over one WebSocket to the
// gateway that serves the page, in the JSON interface. Plain JavaScript, no build step.
//
// Everything the page keeps is bounded (frames, chart points, sources, sent frames), and the
// views are redrawn at most ten times a second (the frame table) and four (sources, charts),
// in an animation frame, however fast frames come, so it stays usable for hours of traffic.
"use strict";

(() => {
  // The names of the JSON interface; the gateway defines them in src/server/jsoncontract.h.
  const JsonContract = Object.freeze({
    subprotocol: "tovira.json.v1",
    type: { hello: "hello", frame: "frame", state: "state", reply: "reply", tx: "tx" },
    op: { send: "send", config: "config" },
    tx: { queued: "queued", sent: "sent", failed: "failed" },
    radios: ["mrf", "lora"],
  });
  // What the gateway closes a session with when its token is missing or wrong.
  const PolicyViolation = 1008;

  const Limits = Object.freeze({
    frames: 2000, // frames kept, and so rows in the frame table
    chartPoints: 5000, // per radio
    chartSeconds: 600,
    sources: 1000, // the least recently heard goes first
    txLog: 500,
    retryFirstMs: 500,
    retryMaxMs: 5000,
  });

  const TokenKey = "tovira.console.token";
  const $ = (id) => document.getElementById(id);

  // ---------------------------------------------------------------------------------------------
  // Small helpers

  const pad = (n, width = 2) => String(n).padStart(width, "0");

  function clockTime(ms) {
    const d = new Date(ms);
    return `${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}.${pad(d.getMilliseconds(), 3)}`;
  }

  // A chart's time axis in the clock the frame table shows, to the second unless ticks are closer.
  function tickTime(seconds, step) {
    const text = clockTime(seconds * 1000);
    return step < 1 ? text : text.slice(0, 8);
  }

  function isPlainObject(value) {
    return typeof value === "object" && value !== null && !Array.isArray(value);
  }

  function element(tag, className, text) {
    const e = document.createElement(tag);
    if (className) e.className = className;
    if (text !== undefined) e.textContent = text;
    return e;
  }

  // Offsets, 16 bytes a line, and the printable ones as text.
  function hexDump(hex) {
    const lines = [];
    for (let offset = 0; offset * 2 < hex.length; offset += 16) {
      const chunk = hex.slice(offset * 2, offset * 2 + 32);
      const bytes = chunk.match(/../g) || [];
      const text = bytes.map((b) => {
        const c = parseInt(b, 16);
        return c >= 0x20 && c <= 0x7e ? String.fromCharCode(c) : ".";
      }).join("");
      lines.push(`${offset.toString(16).padStart(4, "0")}  ${bytes.join(" ").padEnd(47)}  ${text}`);
    }
    return lines.join("\n");
  }

  // A decoded field as text; fractions (dBm from a register) to three places at most.
  function fieldText(value) {
    if (typeof value === "number" && !Number.isInteger(value)) return String(Math.round(value * 1000) / 1000);
    return typeof value === "object" && value !== null ? JSON.stringify(value) : String(value);
  }

  const formatRssi = (v) => (v === null ? "—" : String(v));
  const formatMean = (sum, n) => (n ? (sum / n).toFixed(1) : "—");

  // ---------------------------------------------------------------------------------------------
  // Where to connect

  const pageParams = new URLSearchParams(location.search);

  // A token in the page's address (a link handed out with it) is taken once and kept for the tab,
  // and the address loses it, so it stays out of the history and of screenshots.
  if (pageParams.has("token")) {
    sessionStorage.setItem(TokenKey, pageParams.get("token"));
    pageParams.delete("token");
    const query = pageParams.toString();
    history.replaceState(null, "", location.pathname + (query ? "?" + query : "") + location.hash);
  }

  // ?gateway=ws://HOST:PORT/ points the console at another gateway than the one that served it:
  // a console served from anywhere (a file server while trying the page, another gateway) can
  // look at any gateway. The page the gateway serves never needs it.
  function socketUrl(token) {
    const other = pageParams.get("gateway");
    if (other) {
      const url = new URL(other, location.href);
      if (url.protocol !== "ws:" && url.protocol !== "wss:") throw new Error(`?gateway= must be a ws:// or wss:// address, not ${other}`);
      if (token) url.searchParams.set("token", token);
      return url.href;
    }
    return (location.protocol === "https:" ? "wss://" : "ws://") + location.host + "/" + (token ? "?token=" + encodeURIComponent(token) : "");
  }

  // The address as it may be shown: without the token.
  function shownUrl(href) {
    const url = new URL(href);
    url.searchParams.delete("token");
    return url.href;
  }

  // ---------------------------------------------------------------------------------------------
  // The connection

  const connection = {
    socket: null,
    connected: false, // hello has come
    retryMs: 0,
    retryTimer: 0,
    nextId: 1,
    replies: new Map(), // request id -> function(reply)
  };

  function setConnection(word, detail) {
    $("connection").textContent = word;
    document.body.dataset.connection = word;
    $("connection-detail").textContent = detail || "";
    const usable = word === "connected";
    $("send-submit").disabled = !usable;
    $("config-submit").disabled = !usable || configForm.waiting;
  }

  function connect() {
    clearTimeout(connection.retryTimer);
    let url;
    let ws;
    try {
      url = socketUrl(sessionStorage.getItem(TokenKey));
      ws = new WebSocket(url, [JsonContract.subprotocol]);
    } catch (error) {
      setConnection("disconnected", error.message);
      return;
    }
    connection.socket = ws;
    setConnection("disconnected", `connecting to ${shownUrl(url)}`);
    ws.onmessage = (event) => {
      if (connection.socket === ws && typeof event.data === "string") receive(event.data);
    };
    ws.onclose = (event) => {
      if (connection.socket === ws) closed(event, url);
    };
  }

  function closed(event, url) {
    connection.socket = null;
    connection.connected = false;
    markRadiosStale();
    abandonRequests();
    if (event.code === PolicyViolation) {
      // Trying again with the same token would be refused again: wait for another one.
      setConnection("refused", event.reason ? `the gateway said: ${event.reason}` : "");
      $("token-panel").hidden = false;
      $("token").focus();
      return;
    }
    connection.retryMs = connection.retryMs ? Math.min(connection.retryMs * 2, Limits.retryMaxMs) : Limits.retryFirstMs;
    setConnection("disconnected", `${shownUrl(url)} closed (code ${event.code}); trying again in ${(connection.retryMs / 1000).toFixed(1)} s`);
    connection.retryTimer = setTimeout(connect, connection.retryMs);
  }

  function request(message, onReply) {
    if (!connection.connected) return false;
    const id = connection.nextId++;
    if (onReply) connection.replies.set(id, onReply);
    connection.socket.send(JSON.stringify({ ...message, id }));
    return id;
  }

  // Requests a closed session will never answer.
  function abandonRequests() {
    for (const onReply of connection.replies.values()) onReply(null);
    connection.replies.clear();
    txLog.abandon();
  }

  $("token-form").addEventListener("submit", (event) => {
    event.preventDefault();
    sessionStorage.setItem(TokenKey, $("token").value);
    $("token-panel").hidden = true;
    connection.retryMs = 0;
    connect();
  });

  function receive(text) {
    let message;
    try {
      message = JSON.parse(text);
    } catch {
      return;
    }
    if (!isPlainObject(message)) return;
    switch (message.type) {
      case JsonContract.type.hello: return hello(message);
      case JsonContract.type.frame: return frames.add(message);
      case JsonContract.type.state: return applyState(message);
      case JsonContract.type.reply: return reply(message);
      case JsonContract.type.tx: return txLog.progress(message);
    }
  }

  function hello(message) {
    connection.connected = true;
    connection.retryMs = 0;
    $("token-panel").hidden = true;
    const name = String(message.gateway ?? "");
    $("gateway-name").textContent = name || "gateway";
    $("gateway-version").textContent = message.version ? `version ${message.version}` : "";
    document.title = name ? `${name}: Tovira gateway console` : "Tovira gateway console";
    setConnection("connected", `to ${shownUrl(connection.socket.url)}`);
    applyState(message.state);
    frames.addRecent(Array.isArray(message.recent) ? message.recent : []);
  }

  function reply(message) {
    const onReply = connection.replies.get(message.id);
    if (!onReply) return;
    connection.replies.delete(message.id);
    onReply(message);
  }

  // ---------------------------------------------------------------------------------------------
  // Radios

  let lastState = null;

  function applyState(state) {
    if (!isPlainObject(state)) return;
    lastState = state;
    const radios = isPlainObject(state.radios) ? state.radios : {};
    for (const name of JsonContract.radios) showRadio(name, isPlainObject(radios[name]) ? radios[name] : {}, state.promiscuous);
    configForm.offer(radios);
  }

  function showRadio(name, radio, promiscuous) {
    const card = $(`radio-${name}`);
    const field = (key) => card.querySelector(`[data-field="${key}"]`);
    const attached = radio.attached === true;
    card.classList.toggle("attached", attached);
    card.classList.remove("stale");
    field("status").textContent = attached ? "attached" : "detached";
    field("queue").textContent = Number.isFinite(radio.queue) ? `${radio.queue} frame${radio.queue === 1 ? "" : "s"} waiting` : "—";
    field("promiscuous").textContent = promiscuous === true ? "on" : promiscuous === false ? "off" : "—";
    if (name === "lora") field("port").textContent = radio.port ?? "none";
    const settings = field("config");
    settings.replaceChildren();
    if (!isPlainObject(radio.config)) {
      settings.append(element("dt", "", "not configured"), element("dd"));
      return;
    }
    for (const [key, value] of Object.entries(radio.config))
      settings.append(element("dt", "", key), element("dd", "", typeof value === "object" ? JSON.stringify(value) : String(value)));
  }

  // What the page last heard stays on the cards, marked as such.
  function markRadiosStale() {
    if (!lastState) return;
    for (const name of JsonContract.radios) {
      const card = $(`radio-${name}`);
      card.classList.add("stale");
      const status = card.querySelector('[data-field="status"]');
      status.textContent = `${card.classList.contains("attached") ? "attached" : "detached"} when last heard from`;
    }
  }

  // ---------------------------------------------------------------------------------------------
  // Rendering: in animation frames, and for each view no more often than its interval. Laying
  // out and painting a table of 2,000 rows costs tens of milliseconds; at thousands of frames a
  // second, redrawing it in every animation frame would leave the page no time for anything
  // else, and nobody reads a table that changes more often than this.

  const dirty = new Set(); // of views
  let framePending = false;

  function view(render, intervalMs) {
    return { render, intervalMs, last: -Infinity };
  }

  // soon: what someone just did (a filter, a click) is shown in the next animation frame.
  function schedule(v, { soon = false } = {}) {
    if (soon) v.last = -Infinity;
    dirty.add(v);
    requestFrame();
  }

  function requestFrame() {
    if (framePending) return;
    framePending = true;
    requestAnimationFrame(drawDirty);
  }

  function drawDirty(time) {
    framePending = false;
    for (const v of [...dirty]) {
      if (time - v.last < v.intervalMs) continue;
      dirty.delete(v);
      v.last = time;
      v.render();
    }
    if (dirty.size) requestFrame();
  }

  // ---------------------------------------------------------------------------------------------
  // Frames

  // A received frame with what the table, the filters and the statistics read of it.
  function frameOf(message) {
    const d = isPlainObject(message.decoded) ? message.decoded : {};
    const radio = String(message.radio ?? "");
    const bytes = String(message.bytes ?? "").toLowerCase();
    const parsed = Date.parse(message.time);
    const f = {
      message,
      radio,
      bytes,
      time: Number.isFinite(parsed) ? parsed : Date.now(),
      rssi: Number.isFinite(message.rssi) ? message.rssi : null,
      length: bytes.length >> 1,
      src: "",
      dest: "",
      type: "",
      lqi: "",
      fcs: "",
      evicted: false,
      row: null,
    };
    const withPan = (pan, address) => (address ? (pan ? `${pan}/${address}` : address) : "");
    if (radio === "mrf") {
      f.src = withPan(d.srcPan, d.srcAddr);
      f.dest = withPan(d.destPan, d.destAddr);
      f.type = d.frameType ?? "";
      f.lqi = d.lqi ?? "";
      f.fcs = d.fcsOk === true ? "ok" : d.fcsOk === false ? "bad" : "";
      // The receive form is a length byte, the frame with its FCS, then LQI and RSSI.
      const declared = parseInt(bytes.slice(0, 2), 16);
      if (declared + 1 <= f.length) f.length = declared;
    } else if (radio === "lora") {
      f.src = d.src ?? "";
      f.dest = d.dest ?? "";
      f.type = "data";
    }
    f.source = f.src ? `${radio}:${f.src}` : "";
    f.addresses = `${f.src} ${f.dest}`.toLowerCase();
    return f;
  }

  const filters = {
    radio: "all",
    address: "",
    type: "all",
    min: null,
    max: null,
    read() {
      const number = (id) => {
        const v = $(id).value.trim();
        return v === "" || !Number.isFinite(Number(v)) ? null : Number(v);
      };
      this.radio = $("filter-radio").value;
      this.address = $("filter-address").value.trim().toLowerCase();
      this.type = $("filter-type").value;
      this.min = number("filter-rssi-min");
      this.max = number("filter-rssi-max");
    },
    match(f) {
      if (this.radio !== "all" && f.radio !== this.radio) return false;
      if (this.type !== "all" && f.type !== this.type) return false;
      if (this.address && !f.addresses.includes(this.address)) return false;
      if (this.min !== null && (f.rssi === null || f.rssi < this.min)) return false;
      if (this.max !== null && (f.rssi === null || f.rssi > this.max)) return false;
      return true;
    },
  };

  const frames = {
    kept: [], // oldest first, at most Limits.frames
    fresh: [], // kept frames not yet in the table
    frozen: null, // while paused: the frames the table was made of
    frozenAt: 0, // frames received when it was paused
    rebuild: true,
    received: 0,
    missed: 0,
    lastSeq: 0,
    selected: null,
    body: $("frames"),
    rowFrame: new WeakMap(),
    rowTemplate: (() => {
      const tr = document.createElement("tr");
      tr.tabIndex = 0;
      tr.setAttribute("role", "row");
      for (let i = 0; i < 9; i++) tr.append(document.createElement("td"));
      for (const td of tr.children) td.setAttribute("role", "cell");
      for (const i of [5, 6, 7]) tr.children[i].className = "num";
      return tr;
    })(),

    add(message) {
      if (Number.isFinite(message.seq)) {
        if (this.lastSeq && message.seq > this.lastSeq + 1) this.missed += message.seq - this.lastSeq - 1;
        this.lastSeq = message.seq;
      }
      const f = frameOf(message);
      this.received++;
      this.kept.push(f);
      if (this.kept.length > Limits.frames) this.kept.shift().evicted = true;
      if (!this.frozen) {
        this.fresh.push(f);
        // Many frames while the page could not draw (a hidden tab): the table is made anew.
        if (this.fresh.length > Limits.frames) {
          this.fresh = [];
          this.rebuild = true;
        }
      }
      sources.add(f);
      charts.add(f);
      schedule(frameView);
    },

    // A new session's hello repeats frames this page may have had from the last one.
    addRecent(list) {
      const seqs = list.map((m) => m?.seq).filter(Number.isFinite);
      const restarted = seqs.length && Math.max(...seqs) < this.lastSeq;
      if (restarted) this.lastSeq = 0;
      for (const m of list) {
        if (!isPlainObject(m)) continue;
        if (Number.isFinite(m.seq) && m.seq <= this.lastSeq) continue;
        this.add(m);
      }
    },

    row(f) {
      if (f.row) return f.row;
      const tr = this.rowTemplate.cloneNode(true);
      const cells = tr.children;
      const texts = [clockTime(f.time), f.radio, f.src || "—", f.dest || "—", f.type || "—", f.length,
        formatRssi(f.rssi), f.lqi === "" ? "—" : f.lqi, f.fcs || "—"];
      for (let i = 0; i < texts.length; i++) cells[i].textContent = texts[i];
      if (f.fcs === "bad") cells[8].className = "bad";
      tr.dataset.radio = f.radio;
      tr.dataset.rssi = f.rssi === null ? "" : String(f.rssi);
      tr.dataset.bytes = f.bytes;
      if (f === this.selected) tr.classList.add("selected");
      this.rowFrame.set(tr, f);
      f.row = tr;
      return tr;
    },

    // Rows of the given frames (oldest first) that pass the filters, newest first.
    rows(list) {
      const fragment = document.createDocumentFragment();
      for (let i = list.length - 1; i >= 0; i--) {
        const f = list[i];
        // A paused table keeps what it showed, even frames memory has let go since.
        if ((this.frozen || !f.evicted) && filters.match(f)) fragment.append(this.row(f));
      }
      return fragment;
    },

    render() {
      if (this.rebuild) {
        this.body.replaceChildren(this.rows(this.frozen || this.kept));
        this.rebuild = false;
        this.fresh = [];
      } else if (this.fresh.length) {
        this.body.prepend(this.rows(this.fresh));
        this.fresh = [];
      }
      // Frames that left memory are the oldest: their rows are at the end.
      if (!this.frozen) {
        let last;
        while ((last = this.body.lastElementChild) && this.rowFrame.get(last).evicted) last.remove();
      }
      const shown = this.body.childElementCount;
      const parts = [`${this.received} received`, `${this.kept.length} kept`, `${shown} shown`];
      if (this.missed) parts.push(`${this.missed} missed`);
      if (this.frozen) parts.push(`paused, ${this.received - this.frozenAt} since`);
      $("frame-counts").textContent = parts.join(" · ");
    },

    setPaused(paused) {
      this.frozen = paused ? this.kept.slice() : null;
      this.frozenAt = this.received;
      this.rebuild = !paused;
      this.fresh = [];
      const button = $("pause");
      button.textContent = paused ? "Resume" : "Pause";
      button.setAttribute("aria-pressed", String(paused));
      schedule(frameView, { soon: true });
    },

    refilter() {
      filters.read();
      this.rebuild = true;
      schedule(frameView, { soon: true });
    },

    // The frames of the table as it is, in the order they came.
    shown() {
      return [...this.body.children].reverse().map((tr) => this.rowFrame.get(tr));
    },

    select(tr) {
      const f = this.rowFrame.get(tr);
      if (!f) return;
      this.selected?.row?.classList.remove("selected");
      this.selected = f;
      tr.classList.add("selected");
      showDetails(f);
    },
  };
  const frameView = view(() => frames.render(), 100);

  function showDetails(f) {
    const m = f.message;
    const box = $("details");
    box.replaceChildren();
    box.append(element("h3", "", `${f.radio} frame${Number.isFinite(m.seq) ? " #" + m.seq : ""}`));
    const summary = element("dl", "summary");
    const facts = [["time", String(m.time ?? "")], ["gateway", String(m.gateway ?? "")],
      ["RSSI", f.rssi === null ? "—" : `${f.rssi} dBm`], ["bytes", String(f.bytes.length >> 1)]];
    for (const [k, v] of facts) summary.append(element("dt", "", k), element("dd", "", v));
    box.append(summary);
    box.append(element("h4", "", "Decoded"));
    const decoded = element("dl", "decoded");
    const d = isPlainObject(m.decoded) ? m.decoded : {};
    for (const [k, v] of Object.entries(d))
      decoded.append(element("dt", "", k), element("dd", "", fieldText(v)));
    if (!decoded.childElementCount) decoded.append(element("dt", "", "nothing decoded"), element("dd"));
    box.append(decoded);
    box.append(element("h4", "", "Bytes"));
    box.append(element("pre", "hex", hexDump(f.bytes)));
  }

  frames.body.addEventListener("click", (event) => {
    const tr = event.target.closest("tr");
    if (tr) frames.select(tr);
  });
  frames.body.addEventListener("keydown", (event) => {
    if (event.key !== "Enter" && event.key !== " ") return;
    const tr = event.target.closest("tr");
    if (!tr) return;
    event.preventDefault();
    frames.select(tr);
  });
  $("pause").addEventListener("click", () => frames.setPaused(!frames.frozen));
  $("filters").addEventListener("input", () => frames.refilter());
  $("filters").addEventListener("change", () => frames.refilter());
  $("filters").addEventListener("submit", (event) => event.preventDefault());

  $("export").addEventListener("click", () => {
    const lines = frames.shown().map((f) => JSON.stringify(f.message) + "\n");
    const blob = new Blob(lines, { type: "application/x-ndjson" });
    const a = document.createElement("a");
    const stamp = new Date().toISOString().replace(/[-:]/g, "").replace(/\..*/, "");
    const gateway = $("gateway-name").textContent.replace(/[^A-Za-z0-9_-]/g, "") || "gateway";
    a.href = URL.createObjectURL(blob);
    a.download = `frames-${gateway}-${stamp}.jsonl`;
    document.body.append(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(a.href), 10000);
  });

  // ---------------------------------------------------------------------------------------------
  // Sources: every frame that names its sender, whatever the filters and the pause

  const sources = {
    all: new Map(), // source key -> statistics
    sortKey: "heard",
    descending: true,
    body: $("sources"),

    add(f) {
      if (!f.source) return;
      let s = this.all.get(f.source);
      if (!s) {
        if (this.all.size >= Limits.sources) this.forgetOldest();
        s = { key: f.source, count: 0, last: null, min: null, max: null, sum: 0, rssiCount: 0, heard: 0, row: null };
        this.all.set(f.source, s);
      }
      s.count++;
      s.heard = Math.max(s.heard, f.time);
      if (f.rssi !== null) {
        s.last = f.rssi;
        s.min = s.min === null ? f.rssi : Math.min(s.min, f.rssi);
        s.max = s.max === null ? f.rssi : Math.max(s.max, f.rssi);
        s.sum += f.rssi;
        s.rssiCount++;
      }
      s.changed = true;
      schedule(sourceView);
    },

    forgetOldest() {
      let oldest = null;
      for (const s of this.all.values()) if (!oldest || s.heard < oldest.heard) oldest = s;
      this.all.delete(oldest.key);
    },

    value(s, key) {
      switch (key) {
        case "source": return s.key;
        case "mean": return s.rssiCount ? s.sum / s.rssiCount : null;
        default: return s[key];
      }
    },

    row(s) {
      if (!s.row) {
        s.row = document.createElement("tr");
        s.row.dataset.source = s.key;
        for (let i = 0; i < 7; i++) s.row.append(element("td", i === 0 || i === 6 ? "" : "num"));
      }
      if (s.changed) {
        const texts = [s.key, s.count, formatRssi(s.last), formatRssi(s.min), formatRssi(s.max),
          formatMean(s.sum, s.rssiCount), clockTime(s.heard)];
        texts.forEach((t, i) => (s.row.children[i].textContent = t));
        s.row.dataset.count = String(s.count);
        s.changed = false;
      }
      return s.row;
    },

    render() {
      const key = this.sortKey;
      const sign = this.descending ? -1 : 1;
      const list = [...this.all.values()].sort((a, b) => {
        const x = this.value(a, key);
        const y = this.value(b, key);
        if (x === y) return a.key < b.key ? -1 : 1;
        if (x === null) return 1; // sources without a signal strength last, either way
        if (y === null) return -1;
        return (x < y ? -1 : 1) * sign;
      });
      this.body.replaceChildren(...list.map((s) => this.row(s)));
      for (const th of $("source-head").querySelectorAll("th[data-sort]"))
        th.setAttribute("aria-sort", th.dataset.sort === key ? (this.descending ? "descending" : "ascending") : "none");
    },
  };
  const sourceView = view(() => sources.render(), 250);

  $("source-head").addEventListener("click", (event) => {
    const th = event.target.closest("th[data-sort]");
    if (!th) return;
    if (sources.sortKey === th.dataset.sort) sources.descending = !sources.descending;
    else {
      sources.sortKey = th.dataset.sort;
      sources.descending = th.dataset.sort !== "source";
    }
    schedule(sourceView, { soon: true });
  });

  // ---------------------------------------------------------------------------------------------
  // Signal strength over time, one chart per radio

  // At least the last minute, so that a burst of frames is not stretched over the whole chart,
  // and axes before the first frame. Taken from the data: for a single point uPlot offers a span
  // of days.
  function timeRange(plot) {
    const xs = plot.data[0];
    const newest = xs.length ? xs[xs.length - 1] : Date.now() / 1000;
    const start = Math.min(xs.length ? xs[0] : newest, newest - 60);
    return [start, newest + (newest - start) * 0.02];
  }

  const charts = {
    byRadio: new Map(),

    make() {
      const colours = { mrf: "#1f5fbf", lora: "#c0561a" };
      for (const radio of JsonContract.radios) {
        const box = $(`chart-${radio}`);
        const series = { x: [], y: [], plot: null, box };
        this.byRadio.set(radio, series);
        if (typeof uPlot !== "function") {
          box.textContent = "The chart library did not load.";
          continue;
        }
        series.plot = new uPlot({
          width: Math.max(box.clientWidth, 200),
          height: 200,
          legend: { show: false },
          cursor: { drag: { x: false, y: false } },
          padding: [10, 30, 0, 0],
          scales: {
            x: { time: true, range: timeRange },
            y: { range: (plot, min, max) => (min === null ? [-100, -20] : uPlot.rangeNum(min, max, 0.1, true)) },
          },
          axes: [
            { space: 90, values: (plot, ticks, axis, space, step) => ticks.map((t) => tickTime(t, step)) },
            { label: "dBm", size: 50 },
          ],
          series: [{}, {
            label: "RSSI",
            stroke: colours[radio],
            // Frames from many senders: points, not a line between them.
            paths: () => null,
            points: { show: true, size: 4, fill: colours[radio], stroke: colours[radio] },
          }],
        }, [series.x, series.y], box);
        new ResizeObserver(() => series.plot.setSize({ width: Math.max(box.clientWidth, 200), height: 200 })).observe(box);
      }
    },

    add(f) {
      const series = this.byRadio.get(f.radio);
      if (!series || f.rssi === null) return;
      const t = f.time / 1000;
      let i = series.x.length;
      while (i > 0 && series.x[i - 1] > t) i--; // a clock that stepped back
      series.x.splice(i, 0, t);
      series.y.splice(i, 0, f.rssi);
      if (series.x.length > Limits.chartPoints * 1.1) this.trim(series);
      schedule(chartView);
    },

    trim(series) {
      const newest = series.x[series.x.length - 1];
      let drop = Math.max(0, series.x.length - Limits.chartPoints);
      while (drop < series.x.length && series.x[drop] < newest - Limits.chartSeconds) drop++;
      if (!drop) return;
      series.x.splice(0, drop);
      series.y.splice(0, drop);
    },

    render() {
      for (const series of this.byRadio.values()) {
        this.trim(series);
        series.plot?.setData([series.x, series.y]);
      }
    },
  };
  const chartView = view(() => charts.render(), 250);

  // ---------------------------------------------------------------------------------------------
  // Sending frames

  const txLog = {
    body: $("tx-log"),
    waiting: new Map(), // request id -> entry

    start(id, radio, bytes) {
      const li = element("li");
      const shown = element("code", "tx-bytes", bytes.length > 48 ? `${bytes.slice(0, 48)}… (${bytes.length >> 1} bytes)` : bytes);
      shown.title = bytes;
      li.append(element("span", "tx-id", `#${id}`), element("span", "tx-radio", radio), shown,
        element("span", "tx-status", "handed to the gateway"));
      this.body.prepend(li);
      while (this.body.childElementCount > Limits.txLog) this.body.lastElementChild.remove();
      this.waiting.set(id, li);
    },

    progress(message) {
      const li = this.waiting.get(message.id);
      if (!li) return;
      const status = li.querySelector(".tx-status");
      switch (message.status) {
        case JsonContract.tx.queued:
          status.textContent = `queued, ${message.position ?? 0} ahead of it`;
          break;
        case JsonContract.tx.sent:
          status.textContent = `sent, ${Number(message.airtimeMs).toFixed(1)} ms on air`;
          this.waiting.delete(message.id);
          break;
        case JsonContract.tx.failed:
          status.textContent = `failed: ${message.error}`;
          this.waiting.delete(message.id);
          break;
        default:
          return;
      }
      li.dataset.status = message.status;
    },

    // Frames whose fate a closed session took with it.
    abandon() {
      for (const li of this.waiting.values())
        li.querySelector(".tx-status").textContent += "; the connection closed before the gateway said more";
      this.waiting.clear();
    },
  };

  $("send-form").addEventListener("submit", (event) => {
    event.preventDefault();
    const error = $("send-error");
    const radio = $("send-radio").value;
    const bytes = $("send-bytes").value.replace(/\s+/g, "").toLowerCase();
    error.textContent = "";
    if (!bytes) error.textContent = "Give the frame's bytes in hex.";
    else if (!/^[0-9a-f]*$/.test(bytes)) error.textContent = "Only hex digits (and spaces) please.";
    else if (bytes.length % 2) error.textContent = "An odd number of hex digits: every byte needs two.";
    if (error.textContent) return;
    const id = request({ op: JsonContract.op.send, radio, bytes });
    if (id === false) error.textContent = "Not connected to the gateway.";
    else txLog.start(id, radio, bytes);
  });

  // ---------------------------------------------------------------------------------------------
  // Configuration

  const Example = {
    mrf: { mac: "0102030405060708", pan: 4660, address: 12288, channel: 15, receptionMode: 0, frameControlFilter: 0 },
    lora: { frequency: 868000000, power: 14, bandwidth: 9, spreadingFactor: 7, codingRate: 1, preambleLength: 8, address: "0030" },
  };

  const configForm = {
    text: $("config-text"),
    edited: false,
    waiting: false,
    current: null,

    // The gateway's settings, unless someone is editing them.
    offer(radios) {
      const sections = {};
      for (const name of JsonContract.radios) if (isPlainObject(radios[name]?.config)) sections[name] = radios[name].config;
      this.current = sections;
      if (!this.edited) this.fill();
    },

    fill() {
      const configured = Object.keys(this.current || {}).length > 0;
      this.text.value = JSON.stringify(configured ? this.current : Example, null, 2);
      $("config-note").hidden = configured;
      this.edited = false;
    },

    // A message for what is wrong with the text, or the configuration to send.
    check(text) {
      let config;
      try {
        config = JSON.parse(text);
      } catch (error) {
        return { problem: `Not JSON: ${error.message}` };
      }
      if (!isPlainObject(config)) return { problem: "The configuration is a JSON object with an \"mrf\" and/or a \"lora\" section." };
      const names = Object.keys(config);
      const others = names.filter((n) => !JsonContract.radios.includes(n));
      if (others.length) return { problem: `Only "mrf" and "lora" sections, not ${others.map((n) => JSON.stringify(n)).join(", ")}.` };
      if (!names.length) return { problem: "Give at least one radio's section, \"mrf\" or \"lora\"." };
      const notObjects = names.filter((n) => !isPlainObject(config[n]));
      if (notObjects.length) return { problem: `Each section is an object: ${notObjects.map((n) => `"${n}"`).join(", ")} is not.` };
      return { config };
    },

    submit() {
      const error = $("config-error");
      const out = $("config-reply");
      const { problem, config } = this.check(this.text.value);
      error.textContent = problem || "";
      if (problem) return;
      const id = request({ op: JsonContract.op.config, config }, (answer) => this.answered(answer));
      if (id === false) {
        error.textContent = "Not connected to the gateway.";
        return;
      }
      this.waiting = true;
      $("config-submit").disabled = true;
      out.className = "reply";
      out.textContent = `Sent (request #${id}); waiting for the radios to settle…`;
    },

    answered(answer) {
      const out = $("config-reply");
      this.waiting = false;
      $("config-submit").disabled = !connection.connected;
      if (!answer) {
        out.className = "reply failed";
        out.textContent = "The connection closed before the gateway answered.";
        return;
      }
      out.className = answer.ok ? "reply ok" : "reply failed";
      const headline = answer.ok ? "Applied: every radio it named has settled." : `Refused: ${answer.error}${answer.message ? " — " + answer.message : ""}`;
      out.textContent = headline + "\n\n" + JSON.stringify(answer, null, 2);
      if (answer.ok) {
        this.edited = false;
        applyState(answer.state);
      }
    },
  };

  configForm.text.addEventListener("input", () => (configForm.edited = true));
  $("config-reload").addEventListener("click", () => {
    $("config-error").textContent = "";
    configForm.fill();
  });
  $("config-form").addEventListener("submit", (event) => {
    event.preventDefault();
    configForm.submit();
  });

  // ---------------------------------------------------------------------------------------------

  configForm.fill();
  charts.make();
  filters.read();
  schedule(frameView);
  connect();
})();
