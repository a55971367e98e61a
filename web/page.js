// The page: one file, one tower, one button. The download itself is quarnrun's or quarnfirmdl's
// own main, compiled to WebAssembly, run with the file in its memory file system and the tower
// port of tower.js; its lines are shown as it prints them, and its progress line moves the bar.
"use strict";

// A firmware file is S-records: text that begins with "S" and a record type.
function isFirmware(bytes) {
  return bytes.length > 1 && bytes[0] === 0x53 && bytes[1] >= 0x30 && bytes[1] <= 0x39;
}

// What the doctor would say of a failure's line: which layer to look at, in order.
function hintsFor(line, towerKind, firmware) {
  const l = line.toLowerCase();
  const hints = [];
  if (l.startsWith("opening") || l.includes("lost the tower")) {
    hints.push(
      towerKind === "usb"
        ? "The tower: is it plugged in, and chosen when the browser asked? Another program or tab may hold it."
        : "The port: is the serial tower plugged in (with a USB adapter, that adapter), and chosen when the browser asked?",
    );
    if (towerKind === "usb") {
      hints.push(
        "On Windows the tower needs the WinUSB driver (Zadig: LEGO USB Tower, WinUSB); on Linux a udev rule that gives it to you.",
      );
    }
    return hints;
  }
  if (l.includes("tower not responding") || l.includes("bad ir link")) {
    hints.push("The serial tower did not echo: is its battery good, its cable in, and the port the right one?");
    return hints;
  }
  if (l.includes("rcx is in fast mode")) {
    hints.push("The brick answers only on the fast line, as a fast firmware download leaves it: switch it off and on.");
    return hints;
  }
  // The brick answered the ping but not the download: it has no firmware that takes a program.
  if (l.startsWith("no response from rcx. status") || l.startsWith("unexpected response from rcx.")) {
    hints.push("The brick answered, but not the download: it has no Quarn firmware in program-download mode.");
    hints.push("A fresh brick, or one whose batteries were out, needs the firmware first: choose the firmware file.");
    hints.push("Otherwise put the firmware in program-download mode, or switch the brick off and on.");
    return hints;
  }
  if (l.includes("whilst downloading") || l.includes("checksum")) {
    hints.push("The brick stopped answering during the download: keep it close, facing the tower, out of bright light, and try again.");
    return hints;
  }
  if (l.includes("no response") || l.includes("bad response") || l.includes("unexpected response") || l.includes("rom")) {
    hints.push("The tower answered; the brick did not. Is the brick on, with good batteries?");
    hints.push("Is it within a metre, its infra-red window facing the tower's, nothing between, no bright light on it?");
    if (firmware) hints.push("A brick that runs a firmware already must be switched off and on before a new one goes in.");
    if (towerKind === "usb") hints.push("If a download was just stopped, the tower may still be sending its last frame: wait a few seconds.");
  }
  return hints;
}

// Runs the program `name` ("quarnrun" or "quarnfirmdl") on `bytes` over `port` (makeTowerPort).
// `show(kind, text)` gets each line ("out" or "err") and `progress(percent)` the progress line.
// `extra` goes to the module as it is made (node passes the WebAssembly's bytes there).
// Resolves to { status, outcome }: "done" when the program said the brick took it all, else the
// failure's line.
async function runDownload(name, fileName, bytes, args, port, show, progress, extra = {}) {
  let out = "";
  let err = "";
  let firstError = "";
  let lastOut = "";
  const onOut = (c) => {
    if (c === null) return;
    if (c === 10) {
      show("out", out);
      if (out.trim()) lastOut = out;
      out = "";
    } else out += String.fromCharCode(c);
  };
  // The progress line is "\r 42%        \r": a carriage return ends it.
  const onErr = (c) => {
    if (c === null) return;
    if (c === 13 || c === 10) {
      const m = /^\s*(\d+)%\s*$/.exec(err);
      if (m) progress(Number(m[1]));
      else if (err.trim()) {
        show("err", err);
        if (!firstError) firstError = err;
      }
      err = "";
    } else err += String.fromCharCode(c);
  };
  const factory = name === "quarnrun" ? globalThis.create_quarnrun : globalThis.create_quarnfirmdl;
  const mod = await factory({
    ...extra,
    quarnTower: port,
    thisProgram: name,
    preRun: [(m) => m.FS.init(null, onOut, onErr)],
  });
  const path = fileName.replace(/[^A-Za-z0-9._-]/g, "_").replace(/^[.-]/, "_") || "image";
  mod.FS.writeFile(path, bytes);
  const argv = [name, ...args, path];
  const pointers = argv.map((a) => {
    const size = a.length * 4 + 1;
    const p = mod._malloc(size);
    new TextEncoder().encodeInto(a + "\0", mod.HEAPU8.subarray(p, p + size));
    return p;
  });
  const table = mod._malloc(4 * (argv.length + 1));
  pointers.forEach((p, i) => (mod.HEAPU32[(table >> 2) + i] = p));
  mod.HEAPU32[(table >> 2) + argv.length] = 0;
  let status;
  try {
    status = await mod.ccall("main", "number", ["number", "number"], [argv.length, table], { async: true });
  } catch (e) {
    if (!e || e.name !== "ExitStatus") throw e;
    status = e.status;
  }
  mod._fflush(0);
  if (out) onOut(10);
  if (err) onErr(10);
  await port.close();
  return { status, outcome: status === 0 ? "done" : firstError || lastOut || "failed (exit status " + status + ")" };
}

// The device or port this page may use already, or, when `ask` and the browser offers its
// chooser, the one the user picks there.
async function grantedTower(kind, ask) {
  if (kind === "usb") {
    if (!navigator.usb) throw new Error("this browser has no WebUSB (Chromium, Chrome and Edge have it)");
    const known = (await navigator.usb.getDevices()).find(
      (d) => d.vendorId === WEBUSB_FILTERS[0].vendorId && d.productId === WEBUSB_FILTERS[0].productId,
    );
    if (known || !ask) return known || null;
    return navigator.usb.requestDevice({ filters: WEBUSB_FILTERS }).catch(() => null);
  }
  if (!navigator.serial) throw new Error("this browser has no Web Serial (Chromium, Chrome and Edge have it)");
  const ports = await navigator.serial.getPorts();
  if (ports.length > 0 || !ask) return ports[0] || null;
  return navigator.serial.requestPort().catch(() => null);
}

function page() {
  const $ = (id) => document.getElementById(id);
  const params = new URLSearchParams(location.search);
  let chosen = null; // { name, bytes }

  const choose = async (file) => {
    chosen = { name: file.name, bytes: new Uint8Array(await file.arrayBuffer()) };
    $("chosen").textContent =
      file.name + " (" + chosen.bytes.length + " bytes, " + (isFirmware(chosen.bytes) ? "firmware" : "program") + ")";
  };
  $("file").addEventListener("change", () => $("file").files[0] && choose($("file").files[0]));
  const drop = $("drop");
  drop.addEventListener("dragover", (e) => {
    e.preventDefault();
    drop.classList.add("over");
  });
  drop.addEventListener("dragleave", () => drop.classList.remove("over"));
  drop.addEventListener("drop", (e) => {
    e.preventDefault();
    drop.classList.remove("over");
    if (e.dataTransfer.files[0]) choose(e.dataTransfer.files[0]);
  });

  const towerKind = () => document.querySelector('input[name="tower"]:checked').value;
  const finish = (outcome, hints) => {
    $("outcome").textContent = outcome;
    $("outcome").className = outcome === "done" ? "done" : "failed";
    $("hints").replaceChildren(
      ...hints.map((h) => {
        const li = document.createElement("li");
        li.textContent = h;
        return li;
      }),
    );
  };

  const start = async (ask) => {
    $("go").disabled = true;
    $("log").textContent = "";
    $("progress").value = 0;
    finish("", []);
    $("outcome").className = "";
    const kind = towerKind();
    try {
      if (!chosen) throw new Error("choose a program image or a firmware file first");
      const device = await grantedTower(kind, ask);
      const firmware = isFirmware(chosen.bytes);
      const port = makeTowerPort({
        usb: () => new WebUsbTransport(device, ByteQueue),
        serial: () => new WebSerialTransport(device, ByteQueue),
      });
      const args = ["--tty=" + kind];
      if (firmware && $("fast").checked) args.push("--fast");
      const show = (stream, text) => {
        $("log").textContent += text + "\n";
      };
      const r = await runDownload(
        firmware ? "quarnfirmdl" : "quarnrun",
        chosen.name,
        chosen.bytes,
        args,
        port,
        show,
        (p) => ($("progress").value = p),
      );
      if (r.status === 0) $("progress").value = 100;
      finish(r.outcome, r.status === 0 ? [] : hintsFor(r.outcome, kind, firmware));
    } catch (e) {
      finish(e.message || String(e), []);
    } finally {
      $("go").disabled = false;
    }
  };
  $("go").addEventListener("click", () => start(true));

  // index.html?image=NAME&tower=usb|serial&go=1: NAME from this page's own origin, started at
  // once where the browser grants the tower already (no chooser without a click).
  const tower = params.get("tower");
  if (tower === "usb" || tower === "serial") document.querySelector(`input[value="${tower}"]`).checked = true;
  if (params.get("fast") === "1") $("fast").checked = true;
  const image = params.get("image");
  if (image) {
    (async () => {
      try {
        const url = new URL(image, location.href);
        if (url.origin !== location.origin) throw new Error("the image must come from this page's own site");
        const response = await fetch(url, { credentials: "same-origin" });
        if (!response.ok) throw new Error("cannot fetch " + image + ": " + response.status + " " + response.statusText);
        const name = url.pathname.split("/").pop() || "image";
        await choose(new File([await response.arrayBuffer()], name));
        if (params.get("go") === "1") await start(false);
      } catch (e) {
        finish(e.message || String(e), []);
      }
    })();
  }
}

if (typeof document !== "undefined") page();
if (typeof module !== "undefined") module.exports = { isFirmware, hintsFor, runDownload };
