// The WebAssembly build against the native one: the same download must put the same bytes on the
// line. TRACE is usbfake's --trace of the native program's run of the same case: the tower's
// vendor requests, each request the brick heard and the reply it sent. This test runs the
// WebAssembly program in node over a tower port that replays that run: every vendor request and
// every frame the WebAssembly program writes must be the next one of the native run, framed as
// the native codec framed it, and each gets the brick's recorded reply.
// TRACE may also be rcxsim's --log of a run over the serial tower, which records every byte each
// way as it went: then the bytes written must be the native run's byte for byte, and each piece
// that came back (the echo, noise, a damaged reply) is handed over once the bytes written before
// it in the native run have been written here. Faults of the line replay so, retries included.
// Usage: node replay_test.js WEB_BUILD TRACE PROGRAM FILE [ARG...]
"use strict";

const fs = require("fs");
const path = require("path");

const [webArg, traceFile, program, file, ...args] = process.argv.slice(2);
const web = path.resolve(webArg);
const { makeTowerPort, ByteQueue } = require(path.join(web, "tower.js"));
globalThis["create_" + program] = require(path.join(web, program + ".js"));
const { runDownload } = require(path.join(web, "page.js"));

const hex = (s) => s.trim().split(/\s+/).map((h) => parseInt(h, 16));
// The first bytes of a frame, enough to tell two apart.
const show = (bytes) =>
  Array.from(bytes.slice(0, 24), (b) => b.toString(16).padStart(2, "0")).join(" ") + (bytes.length > 24 ? " ..." : "");

// The native run, in order.
function readTrace(text) {
  const events = [];
  for (const line of text.split("\n")) {
    let m = /usb: control ([0-9a-f]{2}) value ([0-9a-f]{4}):/.exec(line);
    if (m) events.push({ kind: "control", request: parseInt(m[1], 16), value: parseInt(m[2], 16) });
    m = /brick: request: ([0-9a-f ]+)$/.exec(line);
    if (m) events.push({ kind: "request", payload: hex(m[1]), reply: [] });
    m = /brick: reply: ([0-9a-f ]+)$/.exec(line);
    if (m) events[events.length - 1].reply = hex(m[1]);
  }
  return events;
}

// The two framings, written here apart from the link's codec: 55 FF 00 then each byte and its
// complement, the sum and its complement; or FF, the bytes, the sum.
function complementFrame(payload) {
  const out = [0x55, 0xff, 0x00];
  let sum = 0;
  for (const b of payload) {
    out.push(b, b ^ 0xff);
    sum = (sum + b) & 0xff;
  }
  out.push(sum, sum ^ 0xff);
  return out;
}
function plainFrame(payload) {
  return [0xff, ...payload, payload.reduce((s, b) => (s + b) & 0xff, 0)];
}
const same = (a, b) => a.length === b.length && a.every((x, i) => x === b[i]);

// The serial run as two streams: what the host wrote, and what came back, each piece with the count
// of host bytes written before it.
function readStreams(text) {
  const wrote = [];
  const back = [];
  for (const line of text.split("\n")) {
    let m = /^rcxsim: from host: ([0-9a-f ]+)$/.exec(line);
    if (m) wrote.push(...hex(m[1]));
    m = /^rcxsim: to host: ([0-9a-f ]+?)(?:\s{2,}.*)?$/.exec(line);
    if (m) back.push({ after: wrote.length, bytes: hex(m[1]) });
  }
  return { wrote, back };
}

class StreamTower {
  constructor({ wrote, back }, queueClass) {
    this.expected = wrote;
    this.back = back;
    this.written = 0;
    this.next = 0;
    this.queue = new queueClass();
    this.problem = "";
  }
  release() {
    while (this.next < this.back.length && this.back[this.next].after <= this.written) {
      const piece = this.back[this.next++].bytes;
      setTimeout(() => this.queue.push(piece), 2);
    }
  }
  async open() {
    this.release();
  }
  async setLine() {}
  async write(bytes) {
    const want = this.expected.slice(this.written, this.written + bytes.length);
    if (!same(Array.from(bytes), want)) {
      this.problem = `byte ${this.written}: natively ${show(want)}, here ${show(bytes)}`;
      throw new Error(this.problem);
    }
    this.written += bytes.length;
    this.release();
    return bytes.length;
  }
  read(max, waitMs) {
    return this.queue.take(max, waitMs);
  }
  purge() {
    this.queue.clear();
  }
  async close() {}
  // Everything the native run wrote was written here too.
  finished() {
    return this.written === this.expected.length;
  }
  counts() {
    return `${this.written} of ${this.expected.length} bytes written the same`;
  }
}

class ReplayTower {
  constructor(events, queueClass) {
    this.events = events;
    this.next = 0;
    this.queue = new queueClass();
    this.problem = "";
  }
  expect(kind, what) {
    const e = this.events[this.next];
    if (!e || e.kind !== kind) {
      this.problem = `event ${this.next}: the native run had ${e ? e.kind : "nothing more"}, this one ${what}`;
      throw new Error(this.problem);
    }
    this.next++;
    return e;
  }
  async open() {}
  async setLine() {}
  async control(request, value, length) {
    const e = this.expect("control", `control ${request.toString(16)} value ${value.toString(16)}`);
    if (e.request !== request || e.value !== value) {
      this.problem = `event ${this.next - 1}: control ${e.request.toString(16)} value ${e.value.toString(16)} natively, ${request.toString(16)} value ${value.toString(16)} here`;
      throw new Error(this.problem);
    }
    return Uint8Array.from([length, 0, 0, 0]);
  }
  async write(bytes) {
    const e = this.expect("request", "a frame " + show(bytes));
    const got = Array.from(bytes);
    if (!same(got, complementFrame(e.payload)) && !same(got, plainFrame(e.payload))) {
      this.problem = `event ${this.next - 1}: natively the request ${show(e.payload)}, here the frame ${show(bytes)}`;
      throw new Error(this.problem);
    }
    // The reply comes once the request is on the line, as from a tower.
    setTimeout(() => this.queue.push(e.reply), 2);
    return bytes.length;
  }
  read(max, waitMs) {
    return this.queue.take(max, waitMs);
  }
  purge() {
    this.queue.clear();
  }
  async close() {}
  finished() {
    return this.next === this.events.length && this.events.some((e) => e.kind === "request");
  }
  counts() {
    const requests = this.events.filter((e) => e.kind === "request").length;
    return `${this.next} of ${this.events.length} events (${requests} requests) the same`;
  }
}

(async () => {
  const text = fs.readFileSync(traceFile, "utf8");
  const tower = /^rcxsim: /m.test(text)
    ? new StreamTower(readStreams(text), ByteQueue)
    : new ReplayTower(readTrace(text), ByteQueue);
  const port = makeTowerPort({ usb: () => tower, serial: () => tower });
  const lines = [];
  const r = await runDownload(
    program,
    path.basename(file),
    fs.readFileSync(file),
    args,
    port,
    (stream, text) => lines.push(stream + ": " + text),
    () => {},
    { wasmBinary: fs.readFileSync(path.join(web, program + ".wasm")) },
  );
  const ok = r.status === 0 && !tower.problem && tower.finished();
  console.log(`${ok ? "ok" : "FAIL"} ${program} ${args.join(" ")}: ${tower.counts()}; outcome ${r.outcome}`);
  if (!ok) {
    if (tower.problem) console.log("  " + tower.problem);
    for (const l of lines) console.log("  " + l.slice(0, 200));
  }
  process.exit(ok ? 0 : 1);
})().catch((e) => {
  console.error("replay_test: " + (e.stack || e));
  process.exit(2);
});
