// Rooms: the clients grouped by their location, who is on and when each last
// booted, and what an operator does to a room at once: wake it, switch it to
// another image, move clients, set their layer policy, reset their disks
// (POST /api/clients/bulk, POST /api/wake). A room's actions apply to the
// clients ticked in it; with every one ticked they name the room itself.
//
// The view is refreshed by the page's poll with conditional requests (the
// client list and every disk, ETags): a quiet room costs two 304s and is not
// redrawn. A room's toolbar outlives the redraws of its table, so a chosen
// image or a typed location survives a client booting meanwhile.
import { api } from "./api.js";
import { forgetDisk } from "./disk.js";
import { $, el, setText, show } from "./dom.js";
import { isOnline, loadPower, powerBadge, powerState } from "./power.js";

const text = (v) => (typeof v === "string" ? v : "");
const collator = new Intl.Collator(undefined, { numeric: true, sensitivity: "base" });

let clients = [];
let clientsEtag = "";
let imageNames = [];
const rooms = new Map(); // location ("" for none) -> the room's elements and selection

const roomLabel = (key) => (key === "" ? "No room" : key);

function groups() {
  const by = new Map();
  for (const c of clients) {
    const key = text(c.location);
    if (!by.has(key)) by.set(key, []);
    by.get(key).push(c);
  }
  for (const list of by.values()) {
    list.sort((a, b) => collator.compare(text(a.hostname) || text(a.mac_address), text(b.hostname) || text(b.mac_address)));
  }
  return [...by.entries()].sort(([a], [b]) => (a === "" ? 1 : b === "" ? -1 : collator.compare(a, b)));
}

function option(value, label) {
  return el("option", { value }, label);
}

function fillImages(room) {
  const select = room.image;
  const keep = select.value;
  select.replaceChildren(option("", imageNames.length ? "Choose an image…" : "No images in the store"),
    ...imageNames.map((n) => option(n, n)));
  select.value = imageNames.includes(keep) ? keep : "";
}

function result(room, message, failed = [], isError = false) {
  const list = failed.map((f) => el("li", {}, el("code", {}, f.mac), `: ${f.error}`));
  room.result.replaceChildren(message, ...(list.length ? [el("ul", {}, list)] : []));
  room.result.classList.toggle("error", isError);
  room.result.dataset.state = isError ? "error" : "done";
  show(room.result, true);
}

// The selection as the API takes it: the room itself when all of a named
// room is ticked, else the MACs.
function selection(room) {
  const macs = [...room.selected];
  if (room.key !== "" && macs.length === room.clients.length) return { location: room.key };
  return { mac_addresses: macs };
}

function setBusy(room, busy) {
  room.busy = busy;
  updateControls(room);
}

function updateControls(room) {
  const none = room.selected.size === 0;
  for (const b of room.actions) b.disabled = room.busy || none;
  room.wake.disabled = room.busy || room.clients.length === 0;
  setText(room.count, `${room.selected.size} of ${room.clients.length} selected`);
  const all = room.selected.size === room.clients.length && room.clients.length > 0;
  room.all.checked = all;
  room.all.indeterminate = !all && room.selected.size > 0;
  if (!room.confirming) return;
  setText(room.reset, `Discard the writes of ${room.selected.size}?`);
}

function cancelConfirm(room) {
  room.confirming = false;
  setText(room.reset, "Reset disks");
  room.reset.classList.remove("solid");
}

async function runBulk(room, body, what) {
  const affected = [...room.selected];
  setBusy(room, true);
  let res;
  try {
    res = await api.bulk({ ...selection(room), ...body });
  } finally {
    setBusy(room, false);
  }
  if (!res.ok) return result(room, `${what} refused: ${res.error}`, [], true);
  const d = res.data || {};
  const results = Array.isArray(d.results) ? d.results : [];
  const failed = results.filter((r) => r && r.ok !== true).map((r) => ({ mac: text(r.mac_address), error: text(r.error) }));
  const parts = [];
  if (body.set && (body.set.assigned_image || body.set.location !== undefined)) parts.push(`${d.updated ?? 0} updated`);
  if (results.length) parts.push(`${results.length - failed.length} of ${results.length} done`);
  const missing = Array.isArray(d.not_found) ? d.not_found : [];
  if (missing.length) parts.push(`${missing.length} not found`);
  result(room, `${what}: ${parts.join(", ")}${failed.length ? "; failed:" : "."}`, failed, failed.length > 0);
  // A new image means a new layer; the disk column fetches it again.
  if (body.set && body.set.assigned_image) for (const mac of affected) forgetDisk(mac);
  await loadRooms({ force: true });
}

async function wakeRoom(room) {
  const macs = room.clients.map((c) => text(c.mac_address));
  setBusy(room, true);
  let res;
  try {
    res = await api.wake(room.key !== "" ? { location: room.key } : { mac_addresses: macs });
  } finally {
    setBusy(room, false);
  }
  if (!res.ok) return result(room, `Wake refused: ${res.error}`, [], true);
  const d = res.data || {};
  const missing = Array.isArray(d.not_found) ? d.not_found : [];
  result(room, `Sent ${d.sent ?? 0} wake packet${d.sent === 1 ? "" : "s"}${missing.length ? `; not found: ${missing.join(", ")}` : ""}.`);
}

async function wakeOne(room, mac, button) {
  button.disabled = true;
  let res;
  try {
    res = await api.wakeClient(mac);
  } finally {
    button.disabled = false;
  }
  if (!res.ok) return result(room, `Wake of ${mac} refused: ${res.error}`, [], true);
  result(room, `Sent a wake packet to ${mac}.`);
}

function makeRoom(key) {
  const label = roomLabel(key);
  const id = `room-${rooms.size + 1}`;
  const room = { key, selected: new Set(), clients: [], busy: false, confirming: false };
  room.all = el("input", { type: "checkbox", className: "room-all", attrs: { "aria-label": `Select all of ${label}` } });
  room.count = el("span", { className: "muted room-selected" });
  room.wake = el("button", { type: "button", className: "small room-wake", attrs: { "aria-label": `Wake ${label}` } }, "Wake room");
  room.online = el("span", { className: "muted room-online" });
  room.image = el("select", { className: "room-image", attrs: { "aria-label": `Image for ${label}` } });
  room.setImage = el("button", { type: "button", className: "small room-set-image" }, "Switch image");
  room.location = el("input", { className: "room-location", autocomplete: "off", attrs: { "aria-label": `New location in ${label}`, placeholder: "Room…" } });
  room.move = el("button", { type: "button", className: "small room-move" }, "Move");
  room.policy = el("select", { className: "room-policy", attrs: { "aria-label": `Layer policy for ${label}` } },
    option("keep", "keep"), option("reset", "reset"), option("default", "default"));
  room.setPolicy = el("button", { type: "button", className: "small room-set-policy" }, "Set policy");
  room.reset = el("button", { type: "button", className: "small danger room-reset" }, "Reset disks");
  room.actions = [room.setImage, room.move, room.setPolicy, room.reset];
  room.result = el("div", { className: "room-result", attrs: { role: "status" }, hidden: true });
  room.tbody = el("tbody");
  room.section = el("section", { className: "room", dataset: { room: key }, attrs: { "aria-labelledby": id } },
    el("div", { className: "room-head" },
      el("h2", { id }, label), room.online, room.wake),
    el("div", { className: "toolbar room-tools" },
      el("label", { className: "check" }, room.all, "All"), room.count,
      el("span", { className: "tool" }, room.image, room.setImage),
      el("span", { className: "tool" }, room.location, room.move),
      el("span", { className: "tool" }, room.policy, room.setPolicy),
      room.reset),
    room.result,
    el("div", { className: "table-wrap" },
      el("table", { className: "data room-table" },
        el("caption", { className: "sr-only" }, `Clients in ${label}`),
        el("thead", {}, el("tr", {},
          el("th", { scope: "col" }, el("span", { className: "sr-only" }, "Selected")),
          ...["MAC address", "Host name", "Image", "Power", "Last boot"].map((h) => el("th", { scope: "col" }, h)),
          el("th", { scope: "col" }, el("span", { className: "sr-only" }, "Actions")))),
        room.tbody)));

  room.all.addEventListener("change", () => {
    room.selected = new Set(room.all.checked ? room.clients.map((c) => text(c.mac_address)) : []);
    for (const box of room.tbody.querySelectorAll("input[type=checkbox]")) box.checked = room.all.checked;
    cancelConfirm(room);
    updateControls(room);
  });
  room.wake.addEventListener("click", () => wakeRoom(room));
  room.setImage.addEventListener("click", () => {
    if (!room.image.value) return result(room, "Choose the image first.", [], true);
    runBulk(room, { set: { assigned_image: room.image.value } }, `Image ${room.image.value}`);
  });
  room.move.addEventListener("click", () => {
    const to = room.location.value.trim();
    // An empty field is more often a slip than a wish to clear the room.
    if (!to) return result(room, "Type the new location first.", [], true);
    runBulk(room, { set: { location: to } }, `Moved to ${to}`);
  });
  room.setPolicy.addEventListener("click", () => runBulk(room, { set: { policy: room.policy.value } }, `Policy ${room.policy.value}`));
  // Two steps: the first click asks, the second discards.
  room.reset.addEventListener("click", () => {
    if (!room.confirming) {
      room.confirming = true;
      room.reset.classList.add("solid");
      updateControls(room);
      return;
    }
    cancelConfirm(room);
    runBulk(room, { action: "reset" }, "Reset");
  });
  fillImages(room);
  return room;
}

function clientRow(room, c) {
  const mac = text(c.mac_address);
  const box = el("input", { type: "checkbox", checked: room.selected.has(mac), attrs: { "aria-label": `Select ${mac}` } });
  box.addEventListener("change", () => {
    if (box.checked) room.selected.add(mac);
    else room.selected.delete(mac);
    cancelConfirm(room);
    updateControls(room);
  });
  const wake = el("button", { type: "button", className: "small", attrs: { "aria-label": `Wake ${mac}` } }, "Wake");
  wake.addEventListener("click", () => wakeOne(room, mac, wake));
  const boot = text(c.last_boot_time);
  return el("tr", { dataset: { mac } },
    el("td", { dataset: { label: "Selected" } }, box),
    el("td", { dataset: { label: "MAC address" } }, el("code", {}, mac)),
    el("td", { dataset: { label: "Host name" } }, text(c.hostname)),
    el("td", { dataset: { label: "Image" } }, text(c.assigned_image)),
    el("td", { dataset: { label: "Power" } }, powerBadge(mac)),
    el("td", { dataset: { label: "Last boot" } }, boot || el("span", { className: "muted" }, "never")),
    el("td", { className: "row-actions", dataset: { label: "" } }, wake));
}

function renderNote() {
  const { state, error } = powerState();
  const note = $("rooms-layers-note");
  const says = {
    off: "Write layers are off (layers_path is not set): who is on cannot be told here, and policies and resets do not apply.",
    down: "The layer service is not running: who is on cannot be told now.",
    error: `Who is on cannot be told now: ${error}`,
  }[state];
  setText(note, says || "");
  show(note, Boolean(says));
}

function render() {
  // Focus inside a table survives the redraw.
  const active = document.activeElement;
  const focusMac = active && active.closest && active.closest(".room-table tr[data-mac]")?.dataset.mac;
  const focusWake = active && active.tagName === "BUTTON";
  const container = $("rooms");
  const seen = new Set();
  for (const [key, list] of groups()) {
    seen.add(key);
    let room = rooms.get(key);
    if (!room) {
      room = makeRoom(key);
      rooms.set(key, room);
    }
    room.clients = list;
    const macs = new Set(list.map((c) => text(c.mac_address)));
    for (const mac of room.selected) if (!macs.has(mac)) room.selected.delete(mac);
    room.tbody.replaceChildren(...list.map((c) => clientRow(room, c)));
    const online = list.filter((c) => isOnline(text(c.mac_address)) === true).length;
    const known = powerState().state === "on";
    setText(room.online, `${list.length} client${list.length === 1 ? "" : "s"}${known ? ` · ${online} online` : ""}`);
    updateControls(room);
    container.append(room.section); // in order: moves an existing one
  }
  for (const [key, room] of rooms) {
    if (!seen.has(key)) {
      room.section.remove();
      rooms.delete(key);
    }
  }
  show($("rooms-empty"), clients.length === 0);
  renderNote();
  if (focusMac) {
    const tr = container.querySelector(`.room-table tr[data-mac="${CSS.escape(focusMac)}"]`);
    const target = tr && tr.querySelector(focusWake ? "button" : "input");
    if (target) target.focus();
  }
}

async function loadImageNames() {
  const res = await api.images();
  if (!res.ok || !res.data || !Array.isArray(res.data.images)) return;
  const names = res.data.images.map((i) => text(i.name)).filter(Boolean);
  if (JSON.stringify(names) === JSON.stringify(imageNames)) return;
  imageNames = names;
  for (const room of rooms.values()) fillImages(room);
}

// quiet: the poll's refresh; force: ask without the ETags (after a change).
export async function loadRooms({ quiet = false, force = false } = {}) {
  if (!quiet) loadImageNames();
  const [res, powerChanged] = await Promise.all([api.clientsIfChanged(force ? "" : clientsEtag), loadPower({ force })]);
  const err = $("rooms-error");
  if (res.status === 304) {
    if (powerChanged) render();
    return;
  }
  if (!res.ok) {
    clientsEtag = "";
    setText(err, `Cannot load the clients: ${res.error}`);
    show(err, true);
    return;
  }
  show(err, false);
  clientsEtag = res.etag || "";
  clients = Array.isArray(res.data && res.data.clients) ? res.data.clients : [];
  render();
}

export function initRooms() {
  $("rooms-refresh").addEventListener("click", () => loadRooms({ force: true }));
}
