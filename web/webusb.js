// The USB tower through WebUSB: interface 0, interrupt-out endpoint 2 for what is written, an
// 8-byte interrupt-in transfer on endpoint 1 kept pending for what comes back, and the tower's
// vendor requests as control transfers. The link decides which requests to send
// (tower/usb_direct_errors.cpp); this file only carries them.
"use strict";

const TOWER_VENDOR = 0x0694;
const TOWER_PRODUCT = 0x0001;
const TOWER_INTERFACE = 0;
const ENDPOINT_OUT = 2;
const ENDPOINT_IN = 1;
const PACKET_SIZE = 8;
const RANGE_LONG = 3;
// Long range needs the tower's high-power configuration; the others serve in its first.
const LOW_POWER = 1;
const HIGH_POWER = 2;
// The bounds the direct libusb path keeps: a vendor request 1 s, a write 1 s and 10 ms a byte; the
// open's steps as long as a request. A transfer that the browser never ends must not hold the
// download for ever.
const CONTROL_TIMEOUT_MS = 1000;
const OPEN_TIMEOUT_MS = 5000;
const writeTimeoutMs = (len) => 1000 + 10 * len;

// `promise`, or a failure once `ms` passed without it.
function within(ms, promise, what) {
  let timer;
  const late = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(what + " did not complete within " + ms + " ms")), ms);
  });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

class WebUsbTransport {
  constructor(device, queueClass) {
    this.device = device;
    this.queue = new queueClass();
    this.closing = false;
    this.foundConfiguration = null;
    this.claimed = false;
  }

  async open(range) {
    const d = this.device;
    if (!d) throw Object.assign(new Error("no USB tower was chosen"), { name: "NotFoundError" });
    await within(OPEN_TIMEOUT_MS, d.open(), "opening the tower");
    const want = range === RANGE_LONG ? HIGH_POWER : LOW_POWER;
    const found = d.configuration ? d.configuration.configurationValue : null;
    if (found !== want) {
      await within(OPEN_TIMEOUT_MS, d.selectConfiguration(want), "selecting its configuration");
      this.foundConfiguration = found;
    }
    await within(OPEN_TIMEOUT_MS, d.claimInterface(TOWER_INTERFACE), "claiming its interface");
    this.claimed = true;
    this.input();
  }

  async input() {
    while (!this.closing) {
      try {
        const r = await this.device.transferIn(ENDPOINT_IN, PACKET_SIZE);
        if (r.status === "stall") {
          await this.device.clearHalt("in", ENDPOINT_IN);
          continue;
        }
        if (r.data && r.data.byteLength > 0) {
          this.queue.push(new Uint8Array(r.data.buffer, r.data.byteOffset, r.data.byteLength));
        }
      } catch (e) {
        if (!this.closing) this.queue.fail(e);
        return;
      }
    }
  }

  async control(request, value, length) {
    const r = await within(
      CONTROL_TIMEOUT_MS,
      this.device.controlTransferIn({ requestType: "vendor", recipient: "device", request, value, index: 0 }, length),
      "the request",
    );
    if (r.status !== "ok") throw new Error("the request ended with " + r.status);
    return new Uint8Array(r.data.buffer, r.data.byteOffset, r.data.byteLength);
  }

  async write(bytes) {
    const r = await within(writeTimeoutMs(bytes.length), this.device.transferOut(ENDPOINT_OUT, bytes), "the write");
    if (r.status !== "ok") throw new Error("the write ended with " + r.status);
    return r.bytesWritten;
  }

  read(max, waitMs) {
    return this.queue.take(max, waitMs);
  }

  purge() {
    this.queue.clear();
  }

  // Gives the tower back as it was found: the interface released, its configuration put back.
  async close() {
    this.closing = true;
    const d = this.device;
    if (this.claimed) await d.releaseInterface(TOWER_INTERFACE).catch(() => {});
    if (this.foundConfiguration) await d.selectConfiguration(this.foundConfiguration).catch(() => {});
    await d.close().catch(() => {});
  }
}

const WEBUSB_FILTERS = [{ vendorId: TOWER_VENDOR, productId: TOWER_PRODUCT }];

if (typeof module !== "undefined") module.exports = { WebUsbTransport, WEBUSB_FILTERS };
