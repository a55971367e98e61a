// The tower port as the WebAssembly link sees it: one table of operations, each a promise that
// the link awaits as a blocking call (tower/port_web.cpp, tower/usb_direct_web.cpp). The open
// chooses the transport, WebUSB or Web Serial, and every later call goes to it. A call that fails
// resolves to -1 and keeps its words for failure(): the link prints them in its own lines.
"use strict";

// Bytes received and not yet read, and the one read waiting for them.
class ByteQueue {
  constructor() {
    this.bytes = [];
    this.waiter = null;
    this.lost = null; // the error that ended the input for good
  }

  push(chunk) {
    for (const b of chunk) this.bytes.push(b);
    this.wake();
  }

  fail(error) {
    this.lost = error;
    this.wake();
  }

  wake() {
    if (this.waiter) {
      const w = this.waiter;
      this.waiter = null;
      w();
    }
  }

  clear() {
    this.bytes.length = 0;
  }

  // Up to `max` bytes, as soon as there are any, or none once `waitMs` passed without one.
  async take(max, waitMs) {
    if (this.bytes.length === 0 && !this.lost) {
      await new Promise((resolve) => {
        const timer = setTimeout(() => {
          this.waiter = null;
          resolve();
        }, waitMs);
        this.waiter = () => {
          clearTimeout(timer);
          resolve();
        };
      });
    }
    if (this.bytes.length === 0 && this.lost) throw this.lost;
    return Uint8Array.from(this.bytes.splice(0, max));
  }
}

// The words of a failed browser call, for "Opening usb: ..." and the like; `opening` when the call
// was the open, where a NetworkError means that something else holds the device.
function browserWords(error, opening) {
  if (!error) return "failed";
  const name = error.name || "";
  const text = error.message || String(error);
  if (name === "NotFoundError") return "no tower (unplugged?): " + text;
  if (name === "SecurityError") return "the browser does not let this page use the tower: " + text;
  if (opening && (name === "NetworkError" || name === "InvalidStateError")) {
    return "the tower is busy (another program or tab is using it): " + text;
  }
  return text;
}

// `transports` maps "usb" and "serial" to a function that makes that transport.
function makeTowerPort(transports) {
  let current = null;
  let failure = "";
  const guard = async (work, opening = false) => {
    try {
      return await work();
    } catch (e) {
      failure = browserWords(e, opening);
      return -1;
    }
  };
  return {
    open: (kind, arg) =>
      guard(async () => {
        const make = transports[kind];
        if (!make) throw new Error("this page has no " + kind + " tower");
        current = make();
        await current.open(arg);
        return 0;
      }, true),
    control: (request, value, length) => guard(() => current.control(request, value, length)),
    write: (bytes) => guard(() => current.write(bytes)),
    read: (max, waitMs) => guard(() => current.read(max, waitMs)),
    setLine: (line) =>
      guard(async () => {
        await current.setLine(line);
        return 0;
      }),
    purge: () => current && current.purge(),
    close: async () => {
      if (current) await Promise.resolve().then(() => current.close()).catch(() => {});
      current = null;
    },
    failure: () => failure,
  };
}

if (typeof module !== "undefined") module.exports = { ByteQueue, makeTowerPort, browserWords };
