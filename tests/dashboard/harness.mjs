// What the browser tests share: their command-line options, the browser
// driver (installed from the npm registry on first use), a free loopback
// port, the stub server, JSON calls to it, and a headless Chromium page whose
// dialogs and errors are recorded for the test to check.
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import path from "node:path";
import { fileURLToPath } from "node:url";

export const here = path.dirname(fileURLToPath(import.meta.url));
export const repo = path.resolve(here, "../..");

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The value after --name on the command line, else `fallback`.
export function option(name, fallback) {
  const i = process.argv.indexOf(`--${name}`);
  return i > 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}

// playwright-core's chromium, the library installed with npm ci when missing.
export async function loadChromium() {
  if (!fs.existsSync(path.join(here, "node_modules/playwright-core"))) {
    const npm = spawnSync("npm", ["ci", "--no-audit", "--no-fund"], { cwd: here, stdio: "inherit" });
    if (npm.status !== 0) process.exit(1);
  }
  return (await import("playwright-core")).chromium;
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.once("error", reject);
    srv.listen(0, "127.0.0.1", () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// stub_server.py on a free loopback port, once it answers: { base, process,
// log() } (its standard error so far).
export async function startStub(python) {
  const port = await freePort();
  const base = `http://127.0.0.1:${port}`;
  let log = "";
  const stub = spawn(python, [path.join(here, "stub_server.py"), String(port)], { stdio: ["ignore", "ignore", "pipe"] });
  stub.stderr.on("data", (d) => (log += d));
  const deadline = Date.now() + 15000;
  for (;;) {
    try {
      if ((await fetch(`${base}/`)).ok) break;
    } catch {
      // not listening yet
    }
    if (stub.exitCode !== null) throw new Error(`stub exited (${stub.exitCode}):\n${log}`);
    if (Date.now() > deadline) throw new Error(`stub did not answer:\n${log}`);
    await sleep(100);
  }
  return { base, process: stub, log: () => log };
}

// One JSON request: { status, data }.
export async function callJSON(base, method, p, body) {
  const res = await fetch(base + p, {
    method,
    headers: body ? { "Content-Type": "application/json" } : {},
    body: body ? JSON.stringify(body) : undefined,
  });
  return { status: res.status, data: await res.json() };
}

// Headless Chromium with its profile in `profileDir`, 1280x800: { context,
// page }. Every dialog is dismissed and recorded in `dialogs` ("<type>:
// <message>"); page errors, and console errors not matching `ignore`, go to
// `pageErrors`. `permissions` are granted for `origin` before the page opens.
export async function openPage(chromium, profileDir, { dialogs, pageErrors, ignore = /Failed to load resource/, permissions, origin }) {
  const context = await chromium.launchPersistentContext(profileDir, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: [
      "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync",
    ],
    viewport: { width: 1280, height: 800 },
  });
  if (permissions) await context.grantPermissions(permissions, { origin });
  const page = context.pages()[0] ?? (await context.newPage());
  page.setDefaultTimeout(10000);
  page.on("dialog", async (d) => {
    dialogs.push(`${d.type()}: ${d.message()}`);
    await d.dismiss();
  });
  page.on("pageerror", (e) => pageErrors.push(`pageerror: ${e.message}`));
  page.on("console", (m) => {
    if (m.type() === "error" && !ignore.test(m.text())) pageErrors.push(`console: ${m.text()}`);
  });
  return { context, page };
}
