// Client disks: each client's write layer as GET /api/clients/<mac>/disk
// reports it (policy, allocated size, online now, a publish job, layers set
// aside), shown in the Disk column of the clients table and in the disk
// dialog, where the policy is changed and the layer reset or published.
//
// Every disk answer is a question to the layer service, and a room may hold
// hundreds of clients, so the table never asks for all of them: a row's disk
// is fetched when the row comes into view, at most FETCH_LIMIT at a time, and
// again only once its copy is older than STALE_MS (looked at on the page's
// poll). The open dialog keeps its one client current, and a running publish
// is followed every PUBLISH_POLL_MS until it ends. A 503 (the layer service
// is not running) empties the queue: the rows say so quietly and are tried
// again after STALE_MS.
import { ApiUnreachable, api } from "./api.js";
import { $, el, formatBytes, setText, show } from "./dom.js";

const FETCH_LIMIT = 4;
const STALE_MS = 30000;
const DIALOG_POLL_MS = 5000;
const PUBLISH_POLL_MS = 1000;

const text = (v) => (typeof v === "string" ? v : "");

// mac (the stored spelling, as the table shows it) -> {status, disk, error, at}:
// disk is the answer's object, or null with the error text when refused.
const entries = new Map();
const rows = new Map(); // mac -> the row's Disk cell, for the rows of the table now
const visible = new Set(); // macs whose row is in view
const queue = []; // macs waiting for a fetch slot, oldest first
const inflight = new Map(); // mac -> the promise of its fetch
let fetching = 0;
let pausedUntil = 0; // after a 503: no table fetches before this time
let observer = null;
let publishTimer = 0;

// The dialog's state.
let dialogClient = null;
let dialogTimer = 0;
let opener = null;
let policyPending = false;

const running = (entry) => Boolean(entry && entry.disk && entry.disk.publish && entry.disk.publish.state === "running");

function isDisk(data) {
  return data !== null && typeof data === "object" && !Array.isArray(data);
}

// The dashboard shows times as the API's client records do: local, to the second.
function when(unix) {
  if (typeof unix !== "number" || !Number.isFinite(unix)) return "";
  const d = new Date(unix * 1000);
  const p = (n) => String(n).padStart(2, "0");
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}`;
}

function sizeText(disk) {
  return typeof disk.allocated_bytes === "number" ? formatBytes(disk.allocated_bytes) : "–";
}

function progressOf(job) {
  const p = Number(job.progress);
  return Number.isFinite(p) ? Math.min(100, Math.max(0, Math.round(p))) : 0;
}

function store(mac, res) {
  const at = Date.now();
  const entry = res.ok && isDisk(res.data)
    ? { status: res.status, disk: res.data, error: "", at }
    : { status: res.status, disk: null, error: res.ok ? "The answer was not a disk description" : res.error, at };
  entries.set(mac, entry);
  if (res.status === 503) pause(entry);
  renderCell(mac);
  if (dialogClient && text(dialogClient.mac_address) === mac) {
    renderDialog();
    scheduleDialog();
  }
  schedulePublishPoll();
}

// Fetches one client's disk (one request at a time per client). An
// unreachable panel leaves the copy as it was: the offline banner says why.
function fetchDisk(mac) {
  if (inflight.has(mac)) return inflight.get(mac);
  const p = api
    .disk(mac)
    .then((res) => store(mac, res))
    .catch((e) => {
      if (!(e instanceof ApiUnreachable)) console.error(e);
    })
    .finally(() => inflight.delete(mac));
  inflight.set(mac, p);
  return p;
}

// The layer service is down: every row waiting gets the same answer instead
// of a request of its own.
function pause(entry) {
  pausedUntil = Date.now() + STALE_MS;
  for (const mac of queue.splice(0)) {
    entries.set(mac, { ...entry });
    renderCell(mac);
  }
}

function stale(mac) {
  const e = entries.get(mac);
  if (!e) return true;
  return Date.now() - e.at >= (running(e) ? PUBLISH_POLL_MS : STALE_MS);
}

// A row in view wants its disk.
function want(mac) {
  if (!stale(mac) || inflight.has(mac) || queue.includes(mac)) return;
  if (Date.now() < pausedUntil) {
    // Out of date while the service is down: what it would answer is known.
    const down = [...entries.values()].find((e) => e.status === 503);
    if (down) {
      entries.set(mac, { ...down });
      renderCell(mac);
    }
    return;
  }
  queue.push(mac);
  pump();
}

function pump() {
  while (fetching < FETCH_LIMIT && queue.length > 0) {
    const mac = queue.shift();
    if (!visible.has(mac)) continue; // scrolled away while it waited
    fetching++;
    fetchDisk(mac).finally(() => {
      fetching--;
      pump();
    });
  }
}

// ---- the table's Disk column ----

function quiet(label, title) {
  return el("span", { className: "muted", title: title || undefined }, label);
}

function cellContent(entry) {
  if (!entry) return { state: "loading", parts: [quiet("…", "Loading")] };
  if (!entry.disk) {
    if (entry.status === 503) return { state: "down", parts: [quiet("layer service not running", entry.error)] };
    if (entry.status === 409) return { state: "no-image", parts: [quiet("no image", entry.error)] };
    return { state: "error", parts: [quiet("unavailable", entry.error)] };
  }
  const d = entry.disk;
  const policy = text(d.policy) || "keep";
  const parts = [
    el("span", { className: `badge pol-${policy === "reset" ? "reset" : "keep"}`, title: d.policy_source === "client" ? "Set for this client" : "The default policy" }, policy),
    d.created_at == null
      ? quiet("no layer", "Nothing written since the layer was made")
      : el("span", { className: "size", title: `${d.allocated_bytes} bytes on disk` }, sizeText(d)),
  ];
  if (d.online === true) parts.push(el("span", { className: "badge st-active" }, "online"));
  if (running(entry)) parts.push(el("span", { className: "badge pub" }, `publishing ${progressOf(d.publish)} %`));
  const aside = Array.isArray(d.set_aside) ? d.set_aside : [];
  if (aside.length > 0) {
    const newest = isDisk(aside[0]) ? text(aside[0].reason) : "";
    parts.push(el("span", { className: "badge aside", title: aside.map((a) => (isDisk(a) ? text(a.reason) : "")).join("\n") },
      aside.length === 1 ? `set aside: ${newest}` : `${aside.length} set aside`));
  }
  return { state: "ok", parts };
}

function renderCell(mac) {
  const td = rows.get(mac);
  if (!td) return;
  const { state, parts } = cellContent(entries.get(mac));
  td.dataset.state = state;
  td.replaceChildren(el("span", { className: "disk-sum" }, parts));
}

function onIntersect(records) {
  for (const r of records) {
    const mac = r.target.dataset.mac;
    if (r.isIntersecting) {
      visible.add(mac);
      want(mac);
    } else {
      visible.delete(mac);
    }
  }
}

// Called before the table's rows are replaced.
export function forgetRows() {
  if (observer) observer.disconnect();
  rows.clear();
  visible.clear();
  queue.length = 0;
}

// The Disk cell of a new row; its disk is fetched once `tr` comes into view.
// The whole row is watched, not the cell: the table may be scrolled sideways.
export function diskCell(mac, tr) {
  const td = el("td", { className: "disk", dataset: { label: "Disk" } });
  rows.set(mac, td);
  renderCell(mac);
  if (!observer) observer = new IntersectionObserver(onIntersect, { rootMargin: "200px 0px" });
  observer.observe(tr);
  return td;
}

// The page's poll: fetch again what is in view and out of date. force (the
// Refresh button): every copy is out of date, even while the service seemed
// down; the rows in view now, or after the table is redrawn, fetch theirs.
export function refreshDisks({ force = false } = {}) {
  if (force) {
    pausedUntil = 0;
    for (const e of entries.values()) e.at = 0;
  }
  for (const mac of visible) want(mac);
}

// The client changed (new image) or went: its disk is asked for anew.
export function forgetDisk(mac) {
  entries.delete(mac);
}

// Running publishes of rows in view, other than the dialog's own.
function schedulePublishPoll() {
  if (publishTimer) return;
  const due = () => [...visible].filter((mac) => running(entries.get(mac)) && mac !== dialogMac());
  if (due().length === 0) return;
  publishTimer = setTimeout(() => {
    publishTimer = 0;
    Promise.all(due().map(fetchDisk)).finally(schedulePublishPoll);
  }, PUBLISH_POLL_MS);
}

// ---- the dialog ----

const dialogMac = () => (dialogClient ? text(dialogClient.mac_address) : "");

// A refusal is shown under the control that was refused: the dialog may be
// scrolled. where: "policy", "reset" or "publish"; no message clears them all.
function dialogError(where, message) {
  for (const key of where ? [where] : ["policy", "reset", "publish"]) {
    const p = $(`disk-${key}-error`);
    setText(p, message || "");
    show(p, Boolean(message));
  }
}

function fact(label, ...value) {
  return [el("dt", {}, label), el("dd", {}, value)];
}

function renderFacts(d) {
  const image = text(d.image);
  const assigned = text(dialogClient.assigned_image);
  const facts = [
    fact("Layer of", image ? el("strong", {}, image) : quiet("no image"),
      image && assigned && image !== assigned ? ` (the client now boots ${assigned}: this layer is set aside at its next boot)` : ""),
    fact("Layer size", d.created_at == null ? quiet("no layer yet") : el("span", { title: `${d.allocated_bytes} bytes` }, sizeText(d))),
    fact("Created", when(d.created_at) || quiet("—")),
    fact("Last reset", when(d.reset_at) || quiet("never")),
    fact("Online now", d.online === true ? el("span", { className: "badge st-active" }, "online") : "no"),
    fact("Target", d.target ? el("code", {}, text(d.target)) : quiet("none yet")),
  ];
  $("disk-facts").replaceChildren(...facts.flat());
}

function renderSetAside(d) {
  const aside = (Array.isArray(d.set_aside) ? d.set_aside : []).filter(isDisk);
  $("disk-aside-list").replaceChildren(...aside.map((a) => el(
    "li",
    {},
    el("span", { className: "badge aside" }, text(a.reason) || "set aside"),
    " ",
    el("code", {}, text(a.file)),
    text(a.image) ? ` (layer of ${text(a.image)})` : "",
    when(a.at) ? el("span", { className: "muted" }, ` · ${when(a.at)}`) : "",
  )));
  show($("disk-aside"), aside.length > 0);
}

function renderPublish(d) {
  const job = isDisk(d.publish) ? d.publish : null;
  const box = $("disk-publish-state");
  show(box, Boolean(job));
  const busy = Boolean(job && job.state === "running");
  $("disk-publish-go").disabled = busy || d.online === true;
  $("f-publish-name").disabled = busy;
  if (!job) return;
  const name = text(job.name);
  const bar = $("disk-publish-progress");
  box.dataset.state = text(job.state);
  show(bar, busy);
  bar.value = progressOf(job);
  if (busy) {
    setText($("disk-publish-text"), `Publishing ${name}: ${progressOf(job)} %`);
  } else if (job.state === "done") {
    setText($("disk-publish-text"), `Published ${name}: the image store now holds ${name}.img${when(job.finished_at) ? ` (${when(job.finished_at)})` : ""}.`);
  } else {
    setText($("disk-publish-text"), `Publishing ${name} failed: ${text(job.error) || "no reason given"}`);
  }
}

function renderDialog() {
  const entry = entries.get(dialogMac());
  const dialog = $("disk-dialog");
  const note = $("disk-note");
  if (!entry || !entry.disk) {
    dialog.dataset.state = entry ? cellContent(entry).state : "loading";
    show($("disk-details"), false);
    setText(note, !entry ? "Loading…"
      : entry.status === 503 ? "The layer service is not running, so this client's disk cannot be shown or changed now."
        : entry.status === 409 ? "This client has no image assigned, so it has no disk layer."
          : `The disk cannot be shown: ${entry.error}`);
    show(note, true);
    return;
  }
  const d = entry.disk;
  dialog.dataset.state = "ok";
  show(note, false);
  show($("disk-details"), true);
  renderFacts(d);
  const own = d.policy_source === "client";
  const policy = d.policy === "reset" ? "reset" : "keep";
  // The server's default is known only while the client follows it.
  setText($("f-disk-policy-default"), own ? "default: the server's policy" : `default: the server's policy, now ${policy}`);
  if (!policyPending) $("f-disk-policy").value = own ? policy : "default";
  setText($("disk-policy-hint"), own
    ? "Set for this client."
    : "The server's default; choosing keep or reset sets a policy for this client.");
  renderSetAside(d);
  const online = d.online === true;
  show($("disk-online-note"), online);
  $("disk-reset").disabled = online || running(entry);
  if (online) show($("disk-reset-confirm"), false);
  renderPublish(d);
}

function scheduleDialog() {
  clearTimeout(dialogTimer);
  const mac = dialogMac();
  if (!mac) return;
  dialogTimer = setTimeout(() => {
    // store() schedules the next look; a failed look schedules it here.
    fetchDisk(mac).finally(() => {
      if (dialogMac() === mac && !dialogTimer) scheduleDialog();
    });
    dialogTimer = 0;
  }, running(entries.get(mac)) ? PUBLISH_POLL_MS : DIALOG_POLL_MS);
}

export function openDisk(client, from) {
  dialogClient = client;
  opener = from;
  const mac = text(client.mac_address);
  const name = text(client.hostname);
  setText($("disk-dialog-title"), `Disk of ${name || mac}`);
  setText($("disk-dialog-client"), name ? mac : "");
  dialogError();
  show($("disk-reset-confirm"), false);
  $("disk-publish-form").reset();
  renderDialog();
  const dialog = $("disk-dialog");
  dialog.showModal();
  // Focus on Close, the view at the top where the facts are.
  $("disk-close").focus({ preventScroll: true });
  dialog.scrollTop = 0;
  fetchDisk(mac);
}

async function changePolicy() {
  const mac = dialogMac();
  const select = $("f-disk-policy");
  dialogError();
  policyPending = true;
  select.disabled = true;
  let res;
  try {
    res = await api.setDiskPolicy(mac, select.value);
  } finally {
    policyPending = false;
    select.disabled = false;
  }
  if (!res.ok) {
    dialogError("policy", res.error);
    fetchDisk(mac);
    return;
  }
  store(mac, res);
}

async function resetDisk() {
  const mac = dialogMac();
  const go = $("disk-reset-go");
  dialogError();
  go.disabled = true;
  let res;
  try {
    res = await api.resetDisk(mac);
  } finally {
    go.disabled = false;
  }
  show($("disk-reset-confirm"), false);
  if (!res.ok) {
    // Most likely the client came online since the dialog last looked.
    dialogError("reset", res.error);
    fetchDisk(mac);
    $("disk-reset").focus();
    return;
  }
  store(mac, res);
  $("disk-reset").focus();
}

async function publish(event) {
  event.preventDefault();
  const mac = dialogMac();
  const input = $("f-publish-name");
  const name = input.value.trim();
  dialogError();
  if (!name) {
    dialogError("publish", "Enter the name of the new image.");
    input.focus();
    return;
  }
  const go = $("disk-publish-go");
  go.disabled = true;
  let res;
  try {
    res = await api.publishDisk(mac, name);
  } finally {
    go.disabled = false;
  }
  if (!res.ok) {
    dialogError("publish", res.error);
    input.focus();
    return;
  }
  input.value = "";
  store(mac, res);
}

function askReset() {
  const entry = entries.get(dialogMac());
  const d = entry && entry.disk ? entry.disk : {};
  const since = when(d.reset_at) || when(d.created_at);
  setText($("disk-reset-question"),
    `Discard everything ${text(dialogClient.hostname) || dialogMac()} has written to its disk${since ? ` since ${since}` : ""}? ` +
    `It then starts again from ${text(d.image) || "its image"} as it is. This cannot be undone.`);
  show($("disk-reset-confirm"), true);
  $("disk-reset-cancel").focus();
}

export function initDisk() {
  const dialog = $("disk-dialog");
  $("disk-close").addEventListener("click", () => dialog.close());
  $("f-disk-policy").addEventListener("change", changePolicy);
  $("disk-reset").addEventListener("click", askReset);
  $("disk-reset-cancel").addEventListener("click", () => {
    show($("disk-reset-confirm"), false);
    $("disk-reset").focus();
  });
  $("disk-reset-go").addEventListener("click", resetDisk);
  $("disk-publish-form").addEventListener("submit", publish);
  dialog.addEventListener("close", () => {
    clearTimeout(dialogTimer);
    dialogTimer = 0;
    dialogClient = null;
    if (opener && opener.isConnected) opener.focus();
    opener = null;
    schedulePublishPoll();
  });
}
