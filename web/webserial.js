// The serial tower through Web Serial. Web Serial sets a line only as a port is opened, so a
// change of line closes the port and opens it again; the tower echoes every byte it sends, which
// the link reads back as on every serial port.
"use strict";

// RCX_LINE_SLOW, RCX_LINE_FAST, RCX_LINE_ROM_FAST (tower/rcx_comm.h).
const SERIAL_LINES = [
  { baudRate: 2400, dataBits: 8, parity: "odd", stopBits: 1 },
  { baudRate: 4800, dataBits: 8, parity: "none", stopBits: 1 },
  { baudRate: 4800, dataBits: 8, parity: "odd", stopBits: 1 },
];

// A write bound as the native serial port's: 1 s and 10 ms a byte.
const serialWriteTimeoutMs = (len) => 1000 + 10 * len;

class WebSerialTransport {
  constructor(port, queueClass) {
    this.port = port;
    this.queue = new queueClass();
    this.reading = null;
    this.reader = null;
  }

  async open(line) {
    if (!this.port) throw Object.assign(new Error("no serial port was chosen"), { name: "NotFoundError" });
    const settings = SERIAL_LINES[line];
    if (!settings) throw new Error("no such line");
    await this.port.open({ ...settings, flowControl: "none", bufferSize: 4096 });
    this.reading = this.input();
  }

  async input() {
    // A parity or framing error ends one stream and the port gives a new one: the damaged frame is
    // then short, and the link's checks refuse it as they refuse any damaged frame.
    while (this.port.readable) {
      this.reader = this.port.readable.getReader();
      try {
        for (;;) {
          const { value, done } = await this.reader.read();
          if (done) return;
          if (value) this.queue.push(value);
        }
      } catch (e) {
        if (e && /Parity|Framing|Break|BufferOverrun/.test(e.name)) continue;
        this.queue.fail(e);
        return;
      } finally {
        this.reader.releaseLock();
        this.reader = null;
      }
    }
  }

  async write(bytes) {
    const writer = this.port.writable.getWriter();
    let timer;
    try {
      const late = new Promise((_, reject) => {
        timer = setTimeout(() => reject(new Error("the write did not complete")), serialWriteTimeoutMs(bytes.length));
      });
      // Resolved once the bytes are with the port, as a write on the native port returns.
      await Promise.race([writer.write(bytes).then(() => writer.ready), late]);
    } finally {
      clearTimeout(timer);
      writer.releaseLock();
    }
    return bytes.length;
  }

  read(max, waitMs) {
    return this.queue.take(max, waitMs);
  }

  purge() {
    this.queue.clear();
  }

  async setLine(line) {
    await this.close();
    this.queue.clear();
    await this.open(line);
  }

  async close() {
    if (this.reader) await this.reader.cancel().catch(() => {});
    if (this.reading) await this.reading;
    this.reading = null;
    await this.port.close().catch(() => {});
  }
}

if (typeof module !== "undefined") module.exports = { WebSerialTransport, SERIAL_LINES };
