// Browser test of the clients table's Disk column and the disk dialog against
// stub_server.py, whose disk routes keep state the way the layer service
// does (policy, reset, a publish that moves on at every look) and whose
// /_stub/ routes change what the layer service reports: a client online, the
// service stopped, a room of 300 clients.
//
//   node disk.test.mjs [--artifacts DIR]
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, describe, it } from "node:test";

import { callJSON, loadChromium, openPage, option, repo, sleep, startStub } from "./harness.mjs";

const artifacts = option("artifacts", path.join(repo, "build/artifacts/dashboard"));
const python = option("python", "python3");
const chromium = await loadChromium();

const XSS = "<img src=x onerror=alert(1)>";

let base = "";
let stub = null; // startStub's
let context = null;
let page = null;
const work = fs.mkdtempSync(path.join(os.tmpdir(), "velto-disk-"));
const dialogs = [];
const pageErrors = [];
const diskRequests = []; // paths of every disk GET the page sent

const stubCall = (method, p, body) => callJSON(base, method, p, body);

// The stub's copy of a disk (canonical MAC), without moving a publish on as a GET would.
async function stubDisk(mac) {
  return (await stubCall("GET", "/_stub/disks")).data[mac];
}

const rowOf = (mac) => page.locator(`#clients-table tbody tr[data-mac="${mac}"]`);
const diskOf = (mac) => rowOf(mac).locator('td[data-label="Disk"]');
const closed = (id) => page.waitForSelector(`#${id}:not([open])`, { state: "attached" });
// The view only: with a room of clients the whole page is too tall for one picture.
const shot = (name) => page.screenshot({ path: path.join(artifacts, `${name}.png`) });

async function openDisk(mac) {
  await rowOf(mac).getByRole("button", { name: `Disk of ${mac}` }).click();
  await page.waitForSelector('#disk-dialog[open][data-state]:not([data-state="loading"])');
}

async function closeDisk() {
  await page.click("#disk-close");
  await closed("disk-dialog");
}

before(async () => {
  fs.mkdirSync(artifacts, { recursive: true });
  stub = await startStub(python);
  base = stub.base;
  ({ context, page } = await openPage(chromium, path.join(work, "profile"), { dialogs, pageErrors }));
  page.on("request", (r) => {
    const p = new URL(r.url()).pathname;
    if (r.method() === "GET" && p.endsWith("/disk")) diskRequests.push(decodeURIComponent(p));
  });
  await page.goto(`${base}/#/clients`);
});

after(async () => {
  if (context) await context.close();
  if (stub && stub.process.exitCode === null) stub.process.kill("SIGTERM");
  fs.rmSync(work, { recursive: true, force: true });
  if (stub && process.exitCode) console.error(`stub log:\n${stub.log()}`);
});

describe("client disks", () => {
  it("shows each client's policy, layer size, online state and set-aside layers as text", async () => {
    const cases = [
      // [mac, state, what the cell says]
      ["52:54:00:aa:00:01", "ok", /^keep\s+1\.2 GB\s+online$/],
      ["52:54:00:aa:00:02", "ok", /^reset\s+700\.0 MB\s+2 set aside$/],
      ["52-54-00-AA-00-03", "ok", /^keep\s+no layer$/],
      ["52:54:00:aa:00:04", "no-image", /^no image$/],
    ];
    for (const [mac, state, shown] of cases) {
      await page.waitForSelector(`#clients-table tr[data-mac="${mac}"] td[data-label="Disk"][data-state="${state}"]`);
      assert.match(await diskOf(mac).innerText(), shown, mac);
    }
    assert.ok(await page.locator("#clients-error").isHidden(), "a client without an image is no page error");
    await shot("clients-disk-1280x800");

    await openDisk("52:54:00:aa:00:02");
    const items = await page.locator("#disk-aside-list li").allInnerTexts();
    assert.equal(items.length, 2);
    assert.match(items[0], /^image replaced by another image <b>old<\/b>\.qcow2 \(layer of win11\) · \d{4}-/);
    assert.match(items[1], /^image changed older\.qcow2 \(layer of ubuntu-24\.04\)/);
    assert.match(await page.locator("#disk-facts").innerText(), /Layer of\s+ubuntu-24\.04\s+Layer size\s+700\.0 MB/);
    assert.equal(await page.locator("#disk-dialog b, #disk-dialog img, #clients-table img").count(), 0);
    await shot("disk-dialog-1280x800");
    await closeDisk();
  });

  it("changes a client's policy", async () => {
    const mac = "52-54-00-AA-00-03";
    await openDisk(mac);
    assert.equal(await page.inputValue("#f-disk-policy"), "default");
    assert.match(await page.locator("#f-disk-policy-default").innerText(), /now keep$/);
    assert.match(await page.locator("#disk-policy-hint").innerText(), /default/);
    await page.selectOption("#f-disk-policy", "reset");
    await page.waitForFunction(() => document.getElementById("disk-policy-hint").textContent === "Set for this client.");
    let d = await stubDisk("52:54:00:aa:00:03");
    assert.equal(d.policy, "reset");
    assert.equal(d.policy_source, "client");
    await closeDisk();
    assert.match(await diskOf(mac).innerText(), /^reset\s/);
    // And back to the server's default.
    await openDisk(mac);
    await page.selectOption("#f-disk-policy", "default");
    await page.waitForFunction(() => document.getElementById("disk-policy-hint").textContent.startsWith("The server's default"));
    d = await stubDisk("52:54:00:aa:00:03");
    assert.equal(d.policy_source, "default");
    await closeDisk();
    assert.match(await diskOf(mac).innerText(), /^keep\s/);
  });

  it("resets a disk only after confirmation, and shows the refusal while the client is online", async () => {
    const mac = "52:54:00:aa:00:02";
    await openDisk(mac);
    await page.click("#disk-reset");
    await page.waitForSelector("#disk-reset-confirm:not([hidden])");
    // The host name is markup, shown as text.
    assert.ok((await page.locator("#disk-reset-question").innerText()).includes(`Discard everything ${XSS} has written`));
    await page.click("#disk-reset-cancel");
    await page.waitForSelector("#disk-reset-confirm", { state: "hidden" });
    assert.equal((await stubDisk(mac)).allocated_bytes, 734003200, "cancel changes nothing");

    await page.click("#disk-reset");
    await page.click("#disk-reset-go");
    await page.waitForFunction(() => /Layer size\s+0 B/.test(document.getElementById("disk-facts").innerText));
    const d = await stubDisk(mac);
    assert.equal(d.allocated_bytes, 0);
    assert.ok(d.reset_at > 0);

    // The client logs in while the dialog still shows it offline.
    await stubCall("POST", `/_stub/disk/${mac}`, { online: true });
    assert.ok(await page.locator("#disk-reset").isEnabled());
    await page.click("#disk-reset");
    await page.click("#disk-reset-go");
    const err = page.locator("#disk-reset-error");
    await err.waitFor({ state: "visible" });
    assert.equal(await err.innerText(), "the client is logged in to its disk now; shut it down first");
    await page.waitForSelector("#disk-reset:disabled");
    assert.ok(await page.locator("#disk-online-note").isVisible());
    assert.ok(await page.locator("#disk-publish-go").isDisabled());
    await shot("disk-reset-refused-1280x800");
    await closeDisk();
    await stubCall("POST", `/_stub/disk/${mac}`, { online: false });
  });

  it("publishes a disk and follows the job to its end; refusals and failures say why", { timeout: 60000 }, async () => {
    const mac = "52:54:00:aa:00:02";
    await openDisk(mac);
    for (const [name, refusal] of [["bad name!", /^invalid image name "bad name!"/], ["win11", /^an image named win11 exists already$/]]) {
      await page.fill("#f-publish-name", name);
      await page.click("#disk-publish-go");
      await page.waitForSelector("#disk-publish-error:not([hidden])");
      assert.match(await page.locator("#disk-publish-error").innerText(), refusal);
      assert.ok(await page.locator("#disk-publish-state").isHidden(), name);
    }

    const outcomes = [
      ["win11-v2", "done", "Published win11-v2: the image store now holds win11-v2.img"],
      ["full-v3", "failed", "Publishing full-v3 failed: the image store is full"],
    ];
    for (const [name, state, said] of outcomes) {
      await page.fill("#f-publish-name", name);
      await page.click("#disk-publish-go");
      await page.waitForFunction(() => {
        const bar = document.getElementById("disk-publish-progress");
        return !bar.hidden && bar.value > 0 && bar.value < 100;
      });
      assert.match(await page.locator("#disk-publish-text").innerText(), new RegExp(`^Publishing ${name}: \\d+ %$`));
      assert.ok(await page.locator("#disk-publish-go").isDisabled(), "one publish at a time");
      assert.ok(await page.locator("#disk-publish-error").isHidden());
      await page.waitForSelector(`#disk-publish-state[data-state="${state}"]`, { timeout: 20000 });
      assert.ok((await page.locator("#disk-publish-text").innerText()).startsWith(said), name);
      assert.ok(await page.locator("#disk-publish-progress").isHidden());
    }
    const { data } = await stubCall("GET", "/api/images");
    assert.ok(data.images.some((i) => i.name === "win11-v2"));

    // Closed dialog: the row follows the job on its own.
    await page.fill("#f-publish-name", "win11-v3");
    await page.click("#disk-publish-go");
    await page.waitForSelector('#disk-publish-state[data-state="running"]');
    await closeDisk();
    await page.waitForFunction((m) => /publishing \d+ %/.test(document.querySelector(`tr[data-mac="${m}"] td[data-label="Disk"]`).innerText), mac);
    await page.waitForFunction((m) => !/publishing/.test(document.querySelector(`tr[data-mac="${m}"] td[data-label="Disk"]`).innerText), mac, { timeout: 20000 });
    assert.equal((await stubDisk(mac)).publish.state, "done");
  });

  it("fetches the disks of the rows in view only, and not again on every refresh", { timeout: 60000 }, async () => {
    await stubCall("POST", "/_stub/clients", { count: 300 });
    const start = diskRequests.length;
    await page.reload();
    await page.waitForSelector('#clients-table tr[data-mac="52:54:00:aa:00:01"] td[data-label="Disk"][data-state="ok"]');
    await page.waitForFunction(() => document.querySelectorAll("#clients-table tbody tr").length === 304);
    const last = "52:54:00:cc:01:2f"; // the 300th added client
    // The first screen's requests have all gone out when the count stops growing.
    let seen = -1;
    while (seen !== diskRequests.length) {
      seen = diskRequests.length;
      await sleep(1000);
    }
    const first = seen - start;
    assert.ok(first >= 4 && first < 40, `${first} disk requests for the first screen`);
    assert.ok(!diskRequests.some((p) => p.includes(last)));

    // The table polls every 5 s; the disks shown are still fresh.
    await sleep(6000);
    assert.equal(diskRequests.length, seen, "no new disk requests while nothing is stale");

    await rowOf(last).scrollIntoViewIfNeeded();
    await page.waitForSelector(`#clients-table tr[data-mac="${last}"] td[data-label="Disk"][data-state="ok"]`);
    const more = diskRequests.length - seen;
    assert.ok(more < 40, `${more} more requests after scrolling`);
    await page.evaluate(() => window.scrollTo(0, 0));
  });

  it("shows a stopped layer service quietly and asks it only a few times", async () => {
    await stubCall("POST", "/_stub/layers", { running: false });
    try {
      const before = diskRequests.length;
      await page.click("#client-refresh");
      const mac = "52:54:00:aa:00:01";
      await page.waitForSelector(`#clients-table tr[data-mac="${mac}"] td[data-label="Disk"][data-state="down"]`);
      await page.waitForFunction(() => [...document.querySelectorAll('#clients-table td[data-label="Disk"]')]
        .slice(0, 10).every((td) => td.dataset.state === "down" || td.dataset.state === "no-image"));
      assert.equal(await diskOf(mac).innerText(), "layer service not running");
      assert.ok(diskRequests.length - before <= 8, `${diskRequests.length - before} requests to a stopped service`);
      assert.ok(await page.locator("#clients-error").isHidden());

      await openDisk(mac);
      assert.equal(await page.getAttribute("#disk-dialog", "data-state"), "down");
      assert.match(await page.locator("#disk-note").innerText(), /layer service is not running/);
      assert.ok(await page.locator("#disk-details").isHidden());
      assert.equal(await page.locator("#disk-dialog .form-error:not([hidden])").count(), 0);
      await shot("disk-service-down-1280x800");
      await closeDisk();
    } finally {
      await stubCall("POST", "/_stub/layers", { running: true });
    }
  });

  it("fits a phone-sized screen", async () => {
    await page.setViewportSize({ width: 390, height: 844 });
    await page.click("#client-refresh");
    await page.waitForSelector('#clients-table tr[data-mac="52:54:00:aa:00:02"] td[data-label="Disk"][data-state="ok"]');
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    assert.ok(overflow <= 0, `the clients page scrolls sideways by ${overflow}px`);
    await openDisk("52:54:00:aa:00:02");
    await shot("disk-dialog-390x844");
    await closeDisk();
    await page.setViewportSize({ width: 1280, height: 800 });
  });

  it("never opened a dialog box or raised a page error", () => {
    assert.deepEqual(dialogs, []);
    assert.deepEqual(pageErrors, []);
  });
});
