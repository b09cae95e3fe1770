// Browser test of the Rooms view and the overview's boot services against
// stub_server.py, which answers the room routes as panel does (every disk in
// one answer, one change for many clients, conditional GETs) and the wake
// routes as they are specified, and whose /_stub/ routes play what the
// layer service and the boot director would report: a client logging in to
// its disk, a boot, the layer service stopped.
//
//   node rooms.test.mjs [--python python3] [--artifacts DIR]
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, describe, it } from "node:test";

import { callJSON, loadChromium, openPage, option, repo, startStub } from "./harness.mjs";

const artifacts = option("artifacts", path.join(repo, "build/artifacts/dashboard"));
const python = option("python", "python3");
const chromium = await loadChromium();

const ROOM = "Room 101";
// The stub's first client, online from the start, and two more registered here.
const MACS = ["52:54:00:aa:00:01", "52:54:00:dd:00:01", "52:54:00:dd:00:02"];

let base = "";
let stub = null; // startStub's
let context = null;
let page = null;
const work = fs.mkdtempSync(path.join(os.tmpdir(), "velto-rooms-"));
const dialogs = [];
const pageErrors = [];
const sent = []; // {method, path, body, ifNoneMatch} of every /api request the page sent
const answered = []; // {path, status} of every /api answer

const stubCall = (method, p, body) => callJSON(base, method, p, body);

const roomOf = (name) => page.locator(`#rooms section.room[data-room="${name}"]`);
const rowOf = (mac) => page.locator(`#rooms tr[data-mac="${mac}"]`);
const shot = (name) => page.screenshot({ path: path.join(artifacts, `${name}.png`), fullPage: true });
const clientsOf = async () => (await stubCall("GET", "/api/clients")).data.clients;

before(async () => {
  fs.mkdirSync(artifacts, { recursive: true });
  stub = await startStub(python);
  base = stub.base;
  for (const [mac, name] of [[MACS[1], "lab-pc-02"], [MACS[2], "lab-pc-03"]]) {
    const res = await stubCall("POST", "/api/clients", { mac_address: mac, assigned_image: "win11", hostname: name, location: ROOM });
    assert.equal(res.status, 201);
  }

  ({ context, page } = await openPage(chromium, path.join(work, "profile"), { dialogs, pageErrors }));
  page.on("request", (r) => {
    const p = new URL(r.url()).pathname;
    if (!p.startsWith("/api/")) return;
    sent.push({ method: r.method(), path: p, body: r.postData(), ifNoneMatch: r.headers()["if-none-match"] });
  });
  page.on("response", (r) => {
    const p = new URL(r.url()).pathname;
    if (p.startsWith("/api/")) answered.push({ path: p, status: r.status() });
  });
  await page.goto(`${base}/#/rooms`);
});

after(async () => {
  if (context) await context.close();
  if (stub && stub.process.exitCode === null) stub.process.kill("SIGTERM");
  fs.rmSync(work, { recursive: true, force: true });
  if (stub && process.exitCode) console.error(`stub log:\n${stub.log()}`);
});

describe("rooms", () => {
  it("groups the clients by room with who is on and their last boot", async () => {
    await page.waitForSelector(`#rooms section.room[data-room="${ROOM}"] tr[data-mac="${MACS[2]}"]`);
    assert.deepEqual(await page.locator("#rooms section.room h2").allInnerTexts(), [ROOM, "No room"]);
    const macs = await roomOf(ROOM).locator("tbody tr").evaluateAll((trs) => trs.map((tr) => tr.dataset.mac).sort());
    assert.deepEqual(macs, [...MACS].sort());
    assert.equal(await roomOf("").locator("tbody tr").count(), 3);
    assert.match(await roomOf(ROOM).locator(".room-online").innerText(), /^3 clients · 1 online$/);
    const power = (mac) => rowOf(mac).locator('td[data-label="Power"] .power').getAttribute("data-power");
    assert.equal(await power(MACS[0]), "online");
    assert.equal(await power(MACS[1]), "offline");
    assert.equal(await power("52:54:00:aa:00:04"), "unknown", "a client without an image has no disk");
    assert.match(await rowOf(MACS[0]).locator('td[data-label="Last boot"]').innerText(), /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/);
    assert.equal(await rowOf(MACS[1]).locator('td[data-label="Last boot"]').innerText(), "never");
    // The host name is markup, shown as text.
    assert.equal(await rowOf("52:54:00:aa:00:02").locator('td[data-label="Host name"]').textContent(), "<img src=x onerror=alert(1)>");
    assert.equal(await page.locator("#rooms img").count(), 0);
    await shot("rooms-1280x800");
  });

  it("wakes a room, and one client", async () => {
    await page.getByRole("button", { name: `Wake ${ROOM}` }).click();
    const result = roomOf(ROOM).locator(".room-result");
    await page.waitForFunction(() => /^Sent 3 wake packets\.$/.test(document.querySelector('section.room[data-room="Room 101"] .room-result').textContent));
    assert.ok(!(await result.getAttribute("class")).includes("error"));
    assert.deepEqual((await stubCall("GET", "/_stub/wakes")).data.sort(), [...MACS].sort());
    assert.deepEqual(JSON.parse(sent.filter((r) => r.path === "/api/wake").at(-1).body), { location: ROOM });

    // The room without a name is woken by its MACs.
    await page.getByRole("button", { name: "Wake No room" }).click();
    await roomOf("").locator(".room-result", { hasText: "Sent 3 wake packets" }).waitFor();
    assert.equal(JSON.parse(sent.filter((r) => r.path === "/api/wake").at(-1).body).mac_addresses.length, 3);

    await rowOf("52:54:00:aa:00:02").getByRole("button", { name: "Wake 52:54:00:aa:00:02" }).click();
    await roomOf("").locator(".room-result", { hasText: "Sent a wake packet to 52:54:00:aa:00:02." }).waitFor();
    assert.equal((await stubCall("GET", "/_stub/wakes")).data.at(-1), "52:54:00:aa:00:02");
  });

  it("switches a room's image in one step, and only that room's", async () => {
    const room = roomOf(ROOM);
    assert.ok(await room.locator(".room-set-image").isDisabled(), "nothing selected yet");
    await room.getByRole("checkbox", { name: `Select all of ${ROOM}` }).check();
    assert.match(await room.locator(".room-selected").innerText(), /^3 of 3 selected$/);
    await room.locator(".room-image").selectOption("ubuntu-24.04");
    const before = sent.length;
    await room.locator(".room-set-image").click();
    await room.locator(".room-result", { hasText: "Image ubuntu-24.04: 3 updated." }).waitFor();
    const bulk = sent.slice(before).filter((r) => r.path === "/api/clients/bulk");
    assert.equal(bulk.length, 1, "one request for the room");
    assert.deepEqual(JSON.parse(bulk[0].body), { location: ROOM, set: { assigned_image: "ubuntu-24.04" } });
    const images = Object.fromEntries((await clientsOf()).map((c) => [c.mac_address, c.assigned_image]));
    for (const mac of MACS) assert.equal(images[mac], "ubuntu-24.04", mac);
    assert.equal(images["52-54-00-AA-00-03"], "win11", "another room is left alone");
    // The table shows the new image, and the selection and the choice survive the redraw.
    await page.waitForFunction((m) => document.querySelector(`#rooms tr[data-mac="${m}"] td[data-label="Image"]`).textContent === "ubuntu-24.04", MACS[1]);
    assert.ok(await room.getByRole("checkbox", { name: `Select ${MACS[1]}` }).isChecked());
    assert.equal(await room.locator(".room-image").inputValue(), "ubuntu-24.04");
    await shot("rooms-image-switched-1280x800");
  });

  it("resets the disks of a selection after a second click, and shows the one that is on", async () => {
    const room = roomOf(ROOM);
    await room.getByRole("checkbox", { name: `Select ${MACS[2]}` }).uncheck();
    assert.match(await room.locator(".room-selected").innerText(), /^2 of 3 selected$/);
    const before = sent.length;
    await room.locator(".room-reset").click();
    assert.match(await room.locator(".room-reset").innerText(), /^Discard the writes of 2\?$/);
    assert.equal(sent.slice(before).filter((r) => r.path === "/api/clients/bulk").length, 0, "the first click only asks");
    await room.locator(".room-reset").click();
    const result = room.locator(".room-result");
    await result.locator("li").first().waitFor();
    assert.match(await result.innerText(), /^Reset: 1 of 2 done; failed:/);
    assert.deepEqual(await result.locator("li").allInnerTexts(),
      [`${MACS[0]}: the client is logged in to its disk now; reset it when it is off`]);
    assert.equal(await result.getAttribute("data-state"), "error");
    const body = JSON.parse(sent.slice(before).find((r) => r.path === "/api/clients/bulk").body);
    assert.deepEqual(body.mac_addresses.sort(), [MACS[0], MACS[1]].sort());
    assert.equal(body.action, "reset");
    const disks = (await stubCall("GET", "/_stub/disks")).data;
    assert.equal(disks[MACS[1]].allocated_bytes, 0);
    assert.notEqual(disks[MACS[0]].allocated_bytes, 0);
    await shot("rooms-reset-refused-1280x800");
  });

  it("sees a client turn online when its target has a session, without flooding", { timeout: 60000 }, async () => {
    const mac = MACS[2];
    assert.equal(await rowOf(mac).locator(".power").getAttribute("data-power"), "offline");
    // Quiet polls ask with the ETag of the copy in hand and get 304.
    const seen = answered.length;
    await page.waitForResponse((r) => new URL(r.url()).pathname === "/api/disks" && r.status() === 304, { timeout: 15000 });
    const polled = sent.filter((r) => r.path === "/api/disks").at(-1);
    assert.match(polled.ifNoneMatch ?? "", /^"[0-9a-f]+"$/);
    assert.equal(sent.filter((r) => r.path.endsWith("/disk")).length, 0, "no request per client");

    await stubCall("POST", `/_stub/disk/${mac}`, { online: true });
    await stubCall("POST", `/_stub/boot/${mac}`, {});
    await page.waitForSelector(`#rooms tr[data-mac="${mac}"] .power[data-power="online"]`, { timeout: 15000 });
    assert.match(await rowOf(mac).locator('td[data-label="Last boot"]').innerText(), /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/);
    assert.match(await roomOf(ROOM).locator(".room-online").innerText(), /· 2 online$/);
    const polls = answered.slice(seen).filter((a) => a.path === "/api/disks" || a.path === "/api/clients");
    assert.ok(polls.some((a) => a.status === 304) && polls.some((a) => a.status === 200));
  });

  it("says so when the layer service is not running", async () => {
    await stubCall("POST", "/_stub/layers", { running: false });
    try {
      await page.click("#rooms-refresh");
      await page.waitForSelector("#rooms-layers-note:not([hidden])");
      assert.match(await page.locator("#rooms-layers-note").innerText(), /layer service is not running/);
      assert.equal(await rowOf(MACS[0]).locator(".power").getAttribute("data-power"), "unknown");
      assert.ok(await page.locator("#rooms-error").isHidden(), "the rooms are still shown");
      assert.equal(await roomOf(ROOM).locator("tbody tr").count(), 3);
    } finally {
      await stubCall("POST", "/_stub/layers", { running: true });
    }
    await page.click("#rooms-refresh");
    await page.waitForSelector("#rooms-layers-note", { state: "hidden" });
  });

  it("shows the boot director and the layer service on the overview", async () => {
    await page.goto(`${base}/#/overview`);
    const director = page.locator('#boot-services .card[data-service="Boot director"]');
    await director.waitFor();
    assert.match(await director.innerText(), /Running\s+Running\s+yes\s+Health\s+http:\/\/127\.0\.0\.1:8081\/health/);
    assert.ok((await director.getAttribute("class")).includes("up"));
    await stubCall("POST", "/_stub/layers", { running: false });
    try {
      await page.waitForSelector('#boot-services .card[data-service="Layer service"][data-status="not running"]', { timeout: 15000 });
      assert.match(await page.locator('#boot-services .card[data-service="Layer service"]').innerText(), /Problem\s+connect \/run\/velto\/layers\.sock: connection refused/);
    } finally {
      await stubCall("POST", "/_stub/layers", { running: true });
    }
    await page.waitForSelector('#boot-services .card[data-service="Layer service"][data-status="running"]', { timeout: 15000 });
    assert.equal(await page.locator("#services .card").count(), 4, "the status report's cards stay as they were");
    await shot("overview-boot-services-1280x800");
  });

  it("shows who is on beside the status in the clients table", async () => {
    await page.goto(`${base}/#/clients`);
    await page.waitForSelector(`#clients-table tr[data-mac="${MACS[0]}"] td[data-label="Status"] .power[data-power="online"]`);
    assert.equal(await page.locator(`#clients-table tr[data-mac="${MACS[1]}"] td[data-label="Status"] .power`).getAttribute("data-power"), "offline");
    assert.equal(await page.locator('#clients-table tr[data-mac="52:54:00:aa:00:04"] td[data-label="Status"] .power').count(), 0);
  });

  it("sets a room's policy, and moves clients to another room", async () => {
    await page.goto(`${base}/#/rooms`);
    const room = roomOf(ROOM);
    await room.locator(`tr[data-mac="${MACS[0]}"]`).waitFor();
    await room.getByRole("checkbox", { name: `Select all of ${ROOM}` }).check();
    await room.locator(".room-policy").selectOption("reset");
    await room.locator(".room-set-policy").click();
    await room.locator(".room-result", { hasText: "Policy reset: 3 of 3 done." }).waitFor();
    const disks = (await stubCall("GET", "/_stub/disks")).data;
    for (const mac of MACS) assert.deepEqual([disks[mac].policy, disks[mac].policy_source], ["reset", "client"], mac);

    await room.getByRole("checkbox", { name: `Select all of ${ROOM}` }).uncheck();
    await room.getByRole("checkbox", { name: `Select ${MACS[1]}` }).check();
    await room.getByRole("checkbox", { name: `Select ${MACS[2]}` }).check();
    const before = sent.length;
    await room.locator(".room-move").click();
    await room.locator(".room-result", { hasText: "Type the new location first." }).waitFor();
    assert.equal(sent.slice(before).filter((r) => r.path === "/api/clients/bulk").length, 0);
    await room.locator(".room-location").fill("Room 102");
    await room.locator(".room-move").click();
    await page.waitForSelector(`#rooms section.room[data-room="Room 102"] tr[data-mac="${MACS[2]}"]`);
    assert.deepEqual(await page.locator("#rooms section.room h2").allInnerTexts(), [ROOM, "Room 102", "No room"]);
    assert.equal(await roomOf("Room 102").locator("tbody tr").count(), 2);
    assert.equal(await room.locator("tbody tr").count(), 1);
    assert.match(await room.locator(".room-selected").innerText(), /^0 of 1 selected$/);
    const rooms = Object.fromEntries((await clientsOf()).map((c) => [c.mac_address, c.location]));
    assert.deepEqual([rooms[MACS[0]], rooms[MACS[1]], rooms[MACS[2]]], [ROOM, "Room 102", "Room 102"]);
  });

  it("fits a phone-sized screen", async () => {
    await page.setViewportSize({ width: 390, height: 844 });
    await page.goto(`${base}/#/rooms`);
    await page.waitForSelector(`#rooms tr[data-mac="${MACS[0]}"]`);
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    assert.ok(overflow <= 0, `the rooms page scrolls sideways by ${overflow}px`);
    await shot("rooms-390x844");
    await page.setViewportSize({ width: 1280, height: 800 });
  });

  it("never opened a dialog box or raised a page error", () => {
    assert.deepEqual(dialogs, []);
    assert.deepEqual(pageErrors, []);
  });
});
