// Opens the page in the machine's own Chromium, headless, and reports what #outcome says.
// Usage: node browser_run.js SITE_DIR FILES_DIR QUERY [SCREENSHOT.png]
// With DROP_FILE=NAME set, the page is loaded with QUERY alone, the file /files/NAME is dropped on
// its drop box as a user would drop it, and the Download button is clicked.
// Serves SITE_DIR at / and FILES_DIR at /files/ from 127.0.0.1 only, starts Chromium in a process
// group of its own with a HOME and a profile of this run's own and no name resolved beyond this
// machine, drives it over the DevTools protocol (playwright-core, which brings no browser), loads
// index.html?QUERY and waits for the outcome. Prints "outcome: TEXT" and the page's log, exits 0
// when the outcome is "done", 3 when the page never loaded (nothing was sent). The browser's whole process group is ended however this ends.
// With QUARN_POLICY_DIR set (a directory bound over /etc/chromium), the browser's managed policy
// grants the USB tower 0694:0001 to the page's origin, so that no chooser is needed.
"use strict";

const http = require("http");
const fs = require("fs");
const os = require("os");
const path = require("path");
const { spawn } = require("child_process");
const { chromium } = require("playwright-core");

const [siteDir, filesDir, query, screenshot] = process.argv.slice(2);
const OUTCOME_WAIT_MS = 10 * 60 * 1000; // only to stop a hang

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".wasm": "application/wasm",
};

// A file under `root` for the URL path `rel`, or null: nothing outside `root` is served.
function fileUnder(root, rel) {
  const full = path.resolve(root, "." + path.posix.normalize("/" + decodeURIComponent(rel)));
  return full.startsWith(path.resolve(root) + path.sep) ? full : null;
}

function serve() {
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, "http://127.0.0.1");
    const file = url.pathname.startsWith("/files/")
      ? fileUnder(filesDir, url.pathname.slice("/files/".length))
      : fileUnder(siteDir, url.pathname === "/" ? "index.html" : url.pathname);
    fs.readFile(file || "", (err, data) => {
      if (err) {
        res.writeHead(404);
        res.end();
        return;
      }
      res.writeHead(200, { "Content-Type": TYPES[path.extname(file)] || "application/octet-stream" });
      res.end(data);
    });
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}

function chromiumPath() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const dir of (process.env.PATH || "").split(":")) {
    for (const name of ["chromium", "chromium-browser"]) {
      const p = path.join(dir, name);
      if (fs.existsSync(p)) return p;
    }
  }
  throw new Error("no chromium on PATH (set CHROMIUM to its path)");
}

// The enterprise policy that lets `origin` use the tower without asking.
function grantTower(dir, origin) {
  const managed = path.join(dir, "policies", "managed");
  fs.mkdirSync(managed, { recursive: true });
  const policy = {
    WebUsbAllowDevicesForUrls: [{ devices: [{ vendor_id: 0x0694, product_id: 0x0001 }], urls: [origin] }],
  };
  fs.writeFileSync(path.join(managed, "quarn-test.json"), JSON.stringify(policy));
}

// Starts the browser and resolves to [process, DevTools URL].
function startBrowser(home) {
  const args = [
    "--headless",
    "--disable-gpu",
    "--disable-quic",
    "--no-first-run",
    "--no-default-browser-check",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
    "--user-data-dir=" + path.join(home, "profile"),
    "--remote-debugging-address=127.0.0.1",
    "--remote-debugging-port=0",
    "about:blank",
  ];
  // Chromium refuses to start as root with its sandbox; a user's run keeps it.
  if (process.getuid && process.getuid() === 0) args.unshift("--no-sandbox");
  const child = spawn(chromiumPath(), args, {
    detached: true,
    stdio: ["ignore", "ignore", "pipe"],
    env: { ...process.env, HOME: home },
  });
  return new Promise((resolve, reject) => {
    let seen = "";
    child.stderr.on("data", (chunk) => {
      seen += chunk;
      const m = /DevTools listening on (ws:\/\/\S+)/.exec(seen);
      if (m) resolve([child, m[1]]);
    });
    child.on("exit", (code) => reject(new Error("chromium ended (" + code + ") before it listened:\n" + seen)));
  });
}

async function main() {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), "quarn-browser-"));
  const server = await serve();
  let browserProcess = null;
  const endAll = () => {
    if (browserProcess) {
      try {
        process.kill(-browserProcess.pid, "SIGKILL");
      } catch (e) {
        // already gone
      }
    }
    server.close();
    fs.rmSync(home, { recursive: true, force: true });
  };
  process.on("SIGTERM", () => {
    endAll();
    process.exit(143);
  });
  try {
    const origin = "http://127.0.0.1:" + server.address().port;
    if (process.env.QUARN_POLICY_DIR) grantTower(process.env.QUARN_POLICY_DIR, origin);
    const [child, wsUrl] = await startBrowser(home);
    browserProcess = child;
    const browser = await chromium.connectOverCDP(wsUrl);
    const context = browser.contexts()[0];
    const page = await context.newPage();
    const problems = [];
    page.on("console", (m) => {
      if (m.type() === "error" || m.type() === "warning") problems.push(m.text());
    });
    page.on("pageerror", (e) => problems.push(String(e)));
    const started = Date.now();
    try {
      await page.goto(origin + "/index.html?" + query, { waitUntil: "domcontentloaded", timeout: 30000 });
    } catch (e) {
      // Nothing of the page ran, so nothing reached the tower: the caller may start afresh.
      console.log("browser_run: the page never loaded: " + e.message.split("\n")[0]);
      return 3;
    }
    if (process.env.DROP_FILE) {
      await page.evaluate(async (name) => {
        const bytes = await (await fetch("/files/" + name)).arrayBuffer();
        const transfer = new DataTransfer();
        transfer.items.add(new File([bytes], name));
        const drop = document.getElementById("drop");
        drop.dispatchEvent(new DragEvent("dragover", { dataTransfer: transfer, bubbles: true, cancelable: true }));
        drop.dispatchEvent(new DragEvent("drop", { dataTransfer: transfer, bubbles: true, cancelable: true }));
      }, process.env.DROP_FILE);
      await page.waitForFunction(() => document.getElementById("chosen").textContent.includes("bytes"));
      await page.click("#go");
    }
    await page.waitForFunction(() => document.getElementById("outcome").textContent !== "", null, {
      timeout: OUTCOME_WAIT_MS,
      polling: 100,
    });
    const seconds = (Date.now() - started) / 1000;
    const outcome = await page.textContent("#outcome");
    const log = await page.textContent("#log");
    const hints = await page.textContent("#hints");
    if (screenshot) await page.screenshot({ path: screenshot, fullPage: true });
    console.log("outcome: " + outcome);
    console.log("seconds: " + seconds.toFixed(1));
    console.log("progress: " + (await page.getAttribute("#progress", "value")));
    console.log("log:\n" + log);
    if (hints) console.log("hints: " + hints);
    for (const p of problems) console.log("console: " + p);
    await browser.close().catch(() => {});
    return outcome === "done" ? 0 : 1;
  } finally {
    endAll();
  }
}

main().then(
  (code) => process.exit(code),
  (e) => {
    console.error("browser_run: " + (e.stack || e));
    process.exit(2);
  },
);
