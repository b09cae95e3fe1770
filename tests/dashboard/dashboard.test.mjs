// Browser test of the dashboard against the real panel binary: a real SQLite
// registry made from deploy/schema.sql, an image store of sparse files, and
// Debian's headless Chromium driven by playwright-core.
//
//   node dashboard.test.mjs --panel PATH [--schema deploy/schema.sql]
//                           [--static management/panel/static] [--artifacts DIR]
//
// Screenshots of every page (1280x800 and phone size) go to the artifacts
// directory (default: build/artifacts/dashboard under the repository).
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, describe, it } from "node:test";

import { freePort, loadChromium, openPage, option, repo, sleep } from "./harness.mjs";

const panelBinary = option("panel", process.env.PANEL);
const schemaPath = option("schema", path.join(repo, "deploy/schema.sql"));
const staticDir = option("static", path.join(repo, "management/panel/static"));
const artifacts = option("artifacts", path.join(repo, "build/artifacts/dashboard"));
if (!panelBinary || !fs.existsSync(panelBinary)) {
  console.error("usage: node dashboard.test.mjs --panel /path/to/panel");
  process.exit(2);
}

// The driver library comes from the npm registry; installed on first use.
const chromium = await loadChromium();

const AUTHORITY = "io.velto.test";
const IMAGES = { "win11": 32 * 2 ** 30, "ubuntu-24.04": 8 * 2 ** 30, "win11.diff": 2 ** 30 };
const XSS = "<img src=x onerror=alert(1)>";

const work = fs.mkdtempSync(path.join(os.tmpdir(), "velto-dash-"));
const imagesDir = path.join(work, "images");
const dbPath = path.join(work, "velto.db");
const configPath = path.join(work, "velto.toml");

function sql(statement) {
  return execFileSync("sqlite3", [dbPath], { input: statement, encoding: "utf8" }).trim();
}

// ---- the panel process ----

let port = 0;
let base = "";
let panel = null;
let panelLog = "";

async function startPanel(extraEnv = {}) {
  panel = spawn(panelBinary, [], {
    env: {
      ...process.env,
      VELTO_CONFIG: configPath,
      VELTO_DB_PATH: dbPath,
      VELTO_STATIC_PATH: staticDir,
      VELTO_WEB_PORT: String(port),
      VELTO_IQN_AUTHORITY: AUTHORITY,
      ...extraEnv,
    },
    stdio: ["ignore", "ignore", "pipe"],
  });
  panel.stderr.on("data", (d) => (panelLog += d));
  const deadline = Date.now() + 15000;
  for (;;) {
    try {
      const res = await fetch(`${base}/health`);
      if (res.ok) return;
    } catch {
      // not listening yet
    }
    if (panel.exitCode !== null) throw new Error(`panel exited (${panel.exitCode}):\n${panelLog}`);
    if (Date.now() > deadline) throw new Error(`panel did not answer /health:\n${panelLog}`);
    await sleep(100);
  }
}

async function stopPanel() {
  if (!panel || panel.exitCode !== null || panel.signalCode !== null) return;
  const exited = new Promise((r) => panel.once("exit", r));
  panel.kill("SIGTERM");
  const timer = setTimeout(() => panel.kill("SIGKILL"), 5000);
  await exited;
  clearTimeout(timer);
}

async function apiJson(method, p, body) {
  const res = await fetch(base + p, {
    method,
    headers: body ? { "Content-Type": "application/json" } : {},
    body: body ? JSON.stringify(body) : undefined,
  });
  return { status: res.status, data: await res.json() };
}

// ---- the browser ----

let context = null;
let page = null;
const dialogs = []; // alert/confirm/prompt boxes: the page must never open one
const pageErrors = []; // uncaught exceptions, console errors (CSP violations included)

async function shot(name) {
  await page.screenshot({ path: path.join(artifacts, `${name}.png`), fullPage: true });
}

// A closed <dialog> is not rendered, so wait for it to be attached, not visible.
const closed = (id) => page.waitForSelector(`#${id}:not([open])`, { state: "attached" });

const rowOf = (mac) => page.locator(`#clients-table tbody tr[data-mac="${mac}"]`);

async function openRegister() {
  await page.click("#client-add");
  await page.waitForSelector("#client-dialog[open]");
  // the image list is loaded when the dialog opens
  await page.waitForFunction(() => document.querySelectorAll("#f-image option:not([disabled])").length > 0);
}

async function fillClient({ mac, image, hostname, location, notes }) {
  if (mac !== undefined) await page.fill("#f-mac", mac);
  if (image !== undefined) await page.selectOption("#f-image", image);
  if (hostname !== undefined) await page.fill("#f-hostname", hostname);
  if (location !== undefined) await page.fill("#f-location", location);
  if (notes !== undefined) await page.fill("#f-notes", notes);
}

before(async () => {
  fs.mkdirSync(artifacts, { recursive: true });
  fs.mkdirSync(imagesDir);
  for (const [name, size] of Object.entries(IMAGES)) {
    fs.closeSync(fs.openSync(path.join(imagesDir, `${name}.img`), "w"));
    fs.truncateSync(path.join(imagesDir, `${name}.img`), size); // sparse: no disk space used
  }
  fs.writeFileSync(path.join(imagesDir, "README.txt"), "not an image\n");
  fs.writeFileSync(configPath, `[server]\nlisten_address = "127.0.0.1"\n[storage]\nimages_path = "${imagesDir}"\n[network]\ndhcp_mode = "proxy"\n`);
  execFileSync("sqlite3", [dbPath], { input: fs.readFileSync(schemaPath) });
  const t = Math.floor(Date.now() / 1000);
  sql(`INSERT INTO clients (mac_address, hostname, assigned_image, location, notes, last_boot_at, last_ip, status, created_at, updated_at)
       VALUES ('52:54:00:00:00:a1', 'lab-pc-01', 'win11', 'Room 101', '', ${t - 300}, '10.0.0.21', 'active', ${t - 86400}, ${t - 86400}),
              ('52:54:00:00:00:e1', 'lab-pc-02', 'win11', 'Room 102', '', ${t - 900}, '10.0.0.22', 'error', ${t - 7200}, ${t - 7200});`);

  port = await freePort();
  base = `http://127.0.0.1:${port}`;
  await startPanel();

  // A stopped panel makes fetch() log "net::ERR_CONNECTION_REFUSED"; that is
  // the offline test at work, not a fault of the page.
  ({ context, page } = await openPage(chromium, path.join(work, "profile"), {
    dialogs,
    pageErrors,
    ignore: /ERR_CONNECTION_REFUSED|Failed to load resource/,
    permissions: ["clipboard-read", "clipboard-write"],
    origin: base,
  }));
});

after(async () => {
  if (context) await context.close();
  await stopPanel();
  fs.rmSync(work, { recursive: true, force: true });
  if (panelLog && process.exitCode) console.error(`panel log:\n${panelLog}`);
});

describe("dashboard", () => {
  it("serves the page, its modules and the icon with usable content types", async () => {
    for (const [p, type] of [["/", /text\/html/], ["/static/app.js", /javascript/],
      ["/static/js/clients.js", /javascript/], ["/static/style.css", /text\/css/],
      ["/favicon.ico", /image\//]]) {
      const res = await fetch(base + p);
      assert.equal(res.status, 200, p);
      assert.match(res.headers.get("content-type") ?? "", type, p);
    }
  });

  it("overview shows the live status figures", async () => {
    await page.goto(`${base}/`);
    await page.waitForURL(/#\/overview$/);
    await page.waitForSelector("#services .card >> nth=3");
    await page.waitForFunction(() => /Last updated \d/.test(document.getElementById("last-updated").textContent));
    const { data: status } = await apiJson("GET", "/api/status");

    const text = (sel) => page.locator(sel).innerText();
    assert.equal(await text('#client-counts dd[data-key="total"]'), "2");
    assert.equal(await text('#client-counts dd[data-key="active"]'), "1");
    assert.equal(await text('#client-counts dd[data-key="error"]'), "1");
    assert.equal(await text('#image-totals dd[data-key="total"]'), "3");
    assert.equal(await text('#image-totals dd[data-key="total_size_human"]'), status.images.total_size_human);
    assert.equal(await page.locator("#services .card.up").count(), 2); // database and panel
    const db = page.locator('#services .card[data-service="Client registry"]');
    assert.match(await db.innerText(), /Healthy/);
    const pxe = page.locator('#services .card[data-service="PXE boot server"]');
    assert.match(await pxe.innerText(), /TFTP port/);
    for (const key of ["cpu", "memory", "disk"]) {
      assert.match(await text(`.gauge[data-key="${key}"] .pct`), /^\d+(\.\d)?%$/, key);
    }
    assert.match(await text('.gauge[data-key="memory"] .detail'), / of /);
    assert.ok(Number(await text('.gauge[data-key="threads"] .pct')) >= 1);
    await shot("overview-1280x800");
  });

  it("registers a client through the form and shows its hostname as text", async () => {
    await page.click('nav a[data-route="clients"]');
    await page.waitForURL(/#\/clients$/);
    await page.waitForSelector('#clients-table tbody tr[data-mac="52:54:00:00:00:a1"]');
    await openRegister();
    await fillClient({ mac: "52:54:00:12:34:56", image: "ubuntu-24.04", hostname: XSS, location: "Lab <b>2</b>" });
    await page.click("#client-save");
    await closed("client-dialog");
    const row = rowOf("52:54:00:12:34:56");
    await row.waitFor();
    assert.equal(await row.locator('td[data-label="Host name"]').textContent(), XSS);
    assert.equal(await row.locator('td[data-label="Location"]').textContent(), "Lab <b>2</b>");
    assert.equal(await row.locator('td[data-label="Status"]').innerText(), "Inactive");
    assert.equal(await page.locator("#clients-table img, #clients-table b").count(), 0);
    assert.equal(sql("SELECT hostname || '|' || assigned_image || '|' || status FROM clients WHERE mac_address = '52:54:00:12:34:56'"),
      `${XSS}|ubuntu-24.04|inactive`);
  });

  it("checks the MAC address in the page before sending it", async () => {
    const before = sql("SELECT COUNT(*) FROM clients");
    await openRegister();
    for (const bad of ["52:54:00:12:34:5", "52:54:00:12:34:5g", "5254.0012.3456.", "52_54_00_12_34_57"]) {
      await fillClient({ mac: bad, image: "win11" });
      await page.click("#client-save");
      await page.waitForSelector("#client-form-error:not([hidden])");
      assert.match(await page.locator("#client-form-error").innerText(), /Invalid MAC address format/, bad);
    }
    assert.equal(sql("SELECT COUNT(*) FROM clients"), before);
    await page.keyboard.press("Escape");
    await closed("client-dialog");
  });

  it("shows the server's refusal of a duplicate MAC address", async () => {
    await openRegister();
    await fillClient({ mac: "52:54:00:12:34:56", image: "win11", hostname: "dup" });
    await page.click("#client-save");
    const err = page.locator("#client-form-error");
    await err.waitFor({ state: "visible" });
    assert.equal(await err.innerText(), "Client with this MAC address already exists");
    assert.ok(await page.locator("#client-dialog").evaluate((d) => d.open), "the dialog stays open");
    await shot("clients-refusal-1280x800");
    await page.click("#client-cancel");
    await closed("client-dialog");
  });

  it("edits a client whose MAC needs URL encoding", async () => {
    const mac = "52-54-00-AB:CD-EF"; // mixed separators are valid
    await openRegister();
    await fillClient({ mac, image: "win11" });
    await page.click("#client-save");
    await rowOf(mac).waitFor();

    await rowOf(mac).getByRole("button", { name: `Edit ${mac}` }).click();
    await page.waitForSelector("#client-dialog[open]");
    assert.equal(await page.inputValue("#f-mac"), mac);
    assert.ok(await page.locator("#f-mac").evaluate((i) => i.readOnly));
    await fillClient({ hostname: "render-07", location: "Rack 3", notes: "GPU node", image: "win11.diff" });
    await page.click("#client-save");
    await closed("client-dialog");
    await page.waitForFunction((m) => {
      const row = document.querySelector(`#clients-table tr[data-mac="${m}"]`);
      return row && row.textContent.includes("render-07");
    }, mac);
    const { status, data } = await apiJson("GET", `/api/clients/${encodeURIComponent(mac)}`);
    assert.equal(status, 200);
    assert.equal(data.hostname, "render-07");
    assert.equal(data.location, "Rack 3");
    assert.equal(data.notes, "GPU node");
    assert.equal(data.assigned_image, "win11.diff");

    // Clearing a field stores the empty text.
    await rowOf(mac).getByRole("button", { name: `Edit ${mac}` }).click();
    await page.waitForSelector("#client-dialog[open]");
    await fillClient({ location: "" });
    await page.click("#client-save");
    await closed("client-dialog");
    await page.waitForFunction((m) => {
      const cell = document.querySelector(`#clients-table tr[data-mac="${m}"] td[data-label="Location"]`);
      return cell && cell.textContent === "";
    }, mac);
    assert.equal(sql(`SELECT location FROM clients WHERE mac_address = '${mac}'`), "");
  });

  it("shows the refusal when the chosen image has left the store", async () => {
    const mac = "52:54:00:12:34:56";
    await rowOf(mac).getByRole("button", { name: `Edit ${mac}` }).click();
    await page.waitForSelector("#client-dialog[open]");
    const img = path.join(imagesDir, "win11.diff.img");
    fs.renameSync(img, `${img}.away`);
    try {
      await fillClient({ image: "win11.diff", hostname: "renamed" });
      await page.click("#client-save");
      const err = page.locator("#client-form-error");
      await err.waitFor({ state: "visible" });
      assert.equal(await err.innerText(), "Image win11.diff does not exist");
    } finally {
      fs.renameSync(`${img}.away`, img);
    }
    await page.keyboard.press("Escape");
    await closed("client-dialog");
    assert.equal(sql(`SELECT hostname FROM clients WHERE mac_address = '${mac}'`), XSS, "nothing written");
  });

  it("filters by text and by status", async () => {
    const macs = async () => page.locator("#clients-table tbody tr").evaluateAll((rows) => rows.map((r) => r.dataset.mac));
    await page.fill("#client-filter", "ROOM 10");
    assert.deepEqual((await macs()).sort(), ["52:54:00:00:00:a1", "52:54:00:00:00:e1"]);
    await page.selectOption("#client-status-filter", "error");
    assert.deepEqual(await macs(), ["52:54:00:00:00:e1"]);
    await page.fill("#client-filter", "no such thing");
    assert.deepEqual(await macs(), []);
    assert.match(await page.locator("#clients-empty").innerText(), /No client matches/);
    await page.fill("#client-filter", "");
    await page.selectOption("#client-status-filter", "");
    assert.equal((await macs()).length, 4);
    await shot("clients-1280x800");
  });

  it("picks up a boot recorded by another component", { timeout: 30000 }, async () => {
    const mac = "52:54:00:12:34:56";
    const t = Math.floor(Date.now() / 1000);
    sql(`UPDATE clients SET status = 'active', last_ip = '10.0.0.99', last_boot_at = ${t} WHERE mac_address = '${mac}'`);
    await page.waitForFunction((m) => {
      const row = document.querySelector(`#clients-table tr[data-mac="${m}"]`);
      return row && row.querySelector('td[data-label="Status"]').textContent === "Active";
    }, mac, { timeout: 15000 });
    assert.equal(await rowOf(mac).locator('td[data-label="Last IP"]').innerText(), "10.0.0.99");
    assert.notEqual(await rowOf(mac).locator('td[data-label="Last boot"]').innerText(), "never");
  });

  it("deletes a client only after confirmation; Escape cancels", async () => {
    const mac = "52-54-00-AB:CD-EF";
    const del = rowOf(mac).getByRole("button", { name: `Delete ${mac}` });
    await del.click();
    await page.waitForSelector("#delete-dialog[open]");
    assert.match(await page.locator("#delete-dialog-text").innerText(), /52-54-00-AB:CD-EF/);
    await page.keyboard.press("Escape");
    await closed("delete-dialog");
    assert.equal(sql(`SELECT COUNT(*) FROM clients WHERE mac_address = '${mac}'`), "1");

    await del.click();
    await page.waitForSelector("#delete-dialog[open]");
    await page.click("#delete-confirm");
    await closed("delete-dialog");
    await rowOf(mac).waitFor({ state: "detached" });
    assert.equal(sql(`SELECT COUNT(*) FROM clients WHERE mac_address = '${mac}'`), "0");
  });

  it("lists discovered machines and registers one through a form with only its MAC filled in", async () => {
    // As the boot director leaves them (the registry's schema has the table).
    const t = Math.floor(Date.now() / 1000);
    sql(`INSERT INTO discovered VALUES ('52:54:00:0d:15:c0', '10.0.0.77', ${t - 3600}, ${t - 60}, 7),
                                       ('52:54:00:0d:15:c1', '${XSS}', ${t - 600}, ${t - 600}, 1),
                                       ('52:54:00:00:00:e1', '10.0.0.22', ${t - 900}, ${t - 900}, 1);`);
    await page.click("#client-refresh");
    const found = (mac) => page.locator(`#discovered-table tbody tr[data-mac="${mac}"]`);
    await found("52:54:00:0d:15:c0").waitFor({ timeout: 15000 });
    const macs = await page.locator("#discovered-table tbody tr").evaluateAll((rows) => rows.map((r) => r.dataset.mac));
    assert.deepEqual(macs, ["52:54:00:0d:15:c0", "52:54:00:0d:15:c1"], "newest first, registered machines left out");
    const first = found("52:54:00:0d:15:c0");
    assert.equal(await first.locator('td[data-label="Last IP"]').innerText(), "10.0.0.77");
    assert.equal(await first.locator('td[data-label="Boot attempts"]').innerText(), "7");
    assert.match(await first.locator('td[data-label="Last seen"]').innerText(), /^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}$/);
    assert.equal(await found("52:54:00:0d:15:c1").locator('td[data-label="Last IP"]').textContent(), XSS);
    assert.equal(await page.locator("#discovered-table img").count(), 0);

    // Only the MAC address is filled in, whatever an earlier edit left in the form.
    await first.getByRole("button", { name: "Register 52:54:00:0d:15:c0" }).click();
    await page.waitForSelector("#client-dialog[open]");
    await page.waitForFunction(() => document.querySelectorAll("#f-image option:not([disabled])").length > 0);
    assert.equal(await page.locator("#client-dialog-title").innerText(), "Register client");
    assert.equal(await page.inputValue("#f-mac"), "52:54:00:0d:15:c0");
    assert.equal(await page.locator("#f-mac").evaluate((i) => i.readOnly), false);
    for (const id of ["f-image", "f-hostname", "f-location", "f-notes"]) {
      assert.equal(await page.inputValue(`#${id}`), "", id);
    }
    await shot("clients-register-discovered-1280x800");
    await fillClient({ image: "win11" });
    await page.click("#client-save");
    await closed("client-dialog");
    await rowOf("52:54:00:0d:15:c0").waitFor();
    await found("52:54:00:0d:15:c0").waitFor({ state: "detached" });
    assert.equal(await page.locator("#discovered-table tbody tr").count(), 1);
    assert.equal(sql("SELECT assigned_image || '|' || status FROM clients WHERE mac_address = '52:54:00:0d:15:c0'"), "win11|inactive");
  });

  it("lists the images with their IQN and copies one", async () => {
    await page.click('nav a[data-route="images"]');
    await page.waitForURL(/#\/images$/);
    const rows = page.locator("#images-table tbody tr");
    await rows.nth(2).waitFor();
    assert.equal(await rows.count(), 3);
    const names = await rows.locator("td:first-child").allInnerTexts();
    // sorted by file name: "win11.diff.img" comes before "win11.img"
    assert.deepEqual(names, ["ubuntu-24.04", "win11.diff", "win11"]);
    const win11 = rows.nth(2);
    assert.equal(await win11.locator("code").innerText(), `iqn.2025-01.${AUTHORITY}:win11`);
    assert.equal(await win11.locator('td[data-label="Size"]').innerText(), "32.0 GB");
    assert.equal(await rows.nth(1).locator('td[data-label="Kind"]').innerText(), "differential");
    await win11.getByRole("button", { name: "Copy IQN of win11" }).click();
    await page.waitForFunction(() => document.getElementById("copy-status").textContent.startsWith("Copied"));
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), `iqn.2025-01.${AUTHORITY}:win11`);
    await shot("images-1280x800");
  });

  it("is usable from the keyboard", async () => {
    await page.goto(`${base}/#/overview`);
    await page.waitForSelector("#services .card");
    await page.focus('nav a[data-route="clients"]');
    await page.keyboard.press("Enter");
    await page.waitForURL(/#\/clients$/);
    // The view is shown, and the focus moved to the page's main part, by the
    // hash change's handler, which runs after the address changed.
    await page.waitForFunction(() => document.title === "Velto · Clients");
    await page.focus("#client-add");
    await page.keyboard.press("Enter");
    await page.waitForSelector("#client-dialog[open]");
    assert.equal(await page.evaluate(() => document.activeElement.id), "f-mac");
    await page.keyboard.press("Escape");
    await closed("client-dialog");
    assert.equal(await page.evaluate(() => document.activeElement.id), "client-add");
  });

  it("fits a phone-sized screen", async () => {
    await page.setViewportSize({ width: 390, height: 844 });
    for (const route of ["overview", "clients", "images"]) {
      await page.goto(`${base}/#/${route}`);
      await page.waitForSelector(route === "overview" ? "#services .card" : `#${route}-table tbody tr`);
      const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
      assert.ok(overflow <= 0, `${route} scrolls sideways by ${overflow}px`);
      await shot(`${route}-390x844`);
    }
    await page.setViewportSize({ width: 1280, height: 800 });
  });

  it("shows a banner while the API is unreachable and recovers", { timeout: 60000 }, async () => {
    await page.goto(`${base}/#/overview`);
    await page.waitForSelector("#services .card");
    assert.ok(await page.locator("#offline-banner").isHidden());
    await stopPanel();
    await page.waitForSelector("#offline-banner:not([hidden])", { timeout: 15000 });
    await shot("overview-offline-1280x800");
    await startPanel();
    await page.waitForSelector("#offline-banner", { state: "hidden", timeout: 15000 });
  });

  it("asks for the API token, says when it is wrong and keeps it for the tab only", { timeout: 60000 }, async () => {
    const token = "dash-Token_4711";
    await stopPanel();
    await startPanel({ VELTO_API_TOKEN: token });
    const sent = [];
    page.on("request", (r) => {
      if (new URL(r.url()).pathname.startsWith("/api/")) sent.push(r.headers().authorization ?? "");
    });
    await page.goto(`${base}/#/clients`);
    await page.waitForSelector("#token-dialog[open]");
    assert.equal(await page.evaluate(() => document.activeElement.id), "f-token");
    assert.equal(await page.locator("#f-token").getAttribute("type"), "password");
    assert.ok(await page.locator("#token-form-error").isHidden());

    await page.fill("#f-token", "not-the-token");
    await page.click("#token-save");
    const err = page.locator("#token-form-error");
    await err.waitFor({ state: "visible" });
    assert.match(await err.innerText(), /The token was not accepted/);
    assert.ok(await page.locator("#token-dialog").evaluate((d) => d.open), "asked again");
    await shot("token-refused-1280x800");

    await page.fill("#f-token", token);
    await page.keyboard.press("Enter");
    await closed("token-dialog");
    await rowOf("52:54:00:00:00:a1").waitFor();
    await page.waitForSelector("#services .card", { state: "attached" });
    assert.ok(sent.includes(`Bearer ${token}`), sent.join(", "));
    assert.ok(sent.includes("Bearer not-the-token"));
    assert.equal(await page.evaluate(() => sessionStorage.getItem("velto.apiToken")), token);
    assert.equal(await page.evaluate(() => localStorage.length), 0);
    assert.equal(await page.evaluate(() => document.cookie), "");

    // A reload in the same tab keeps it; the polls go on without asking.
    await page.reload();
    await rowOf("52:54:00:00:00:a1").waitFor();
    assert.ok(await page.locator("#token-dialog").evaluate((d) => !d.open));

    // Cancelled: the pages say why they are empty and a banner offers the dialog again.
    await page.evaluate(() => sessionStorage.clear());
    await page.reload();
    await page.waitForSelector("#token-dialog[open]");
    await page.keyboard.press("Escape");
    await closed("token-dialog");
    await page.waitForSelector("#token-banner:not([hidden])");
    await page.waitForSelector("#clients-error:not([hidden])");
    assert.match(await page.locator("#clients-error").innerText(), /requires an API token/);
    await shot("token-banner-1280x800");
    await page.click("#token-enter");
    await page.waitForSelector("#token-dialog[open]");
    await page.fill("#f-token", token);
    await page.click("#token-save");
    await page.waitForSelector("#token-banner", { state: "hidden" });
    await page.waitForSelector("#clients-error", { state: "hidden" });
    await rowOf("52:54:00:00:00:a1").waitFor();
    page.removeAllListeners("request");
  });

  it("never opened a dialog box or raised a page error", () => {
    assert.deepEqual(dialogs, []);
    assert.deepEqual(pageErrors, []);
  });
});
