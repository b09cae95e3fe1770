// Who is on: every client's disk from GET /api/disks, one request for all of
// them (one question to the layer service). The page's poll asks again with
// the ETag of the copy in hand, so an unchanged answer is a bodyless 304 and
// nothing is redrawn.
import { api } from "./api.js";
import { el } from "./dom.js";

let etag = "";
let state = "unknown"; // "on", "off" (no write layers), "down" (503), "error"
let error = "";
let disks = new Map(); // stored MAC -> disk
const listeners = new Set();

// Callbacks run after every answer that changed what is known.
export function onPower(cb) {
  listeners.add(cb);
}

// Resolves to true when the copy changed. force: ask without the ETag.
export async function loadPower({ force = false } = {}) {
  const res = await api.disksIfChanged(force ? "" : etag);
  if (res.status === 304) return false;
  if (res.ok && res.data && Array.isArray(res.data.disks)) {
    etag = res.etag || "";
    state = res.data.layers === "off" ? "off" : "on";
    error = "";
    disks = new Map();
    for (const d of res.data.disks) {
      if (d && typeof d === "object" && typeof d.mac_address === "string") disks.set(d.mac_address, d);
    }
  } else {
    etag = "";
    state = res.status === 503 ? "down" : "error";
    error = res.error || "";
    disks = new Map();
  }
  for (const cb of listeners) cb();
  return true;
}

// {state, error}: what the last answer said about the layer service.
export function powerState() {
  return { state, error };
}

// true (logged in to its disk now), false, or null when it cannot be told
// (no layers, the service down, a client without an image).
export function isOnline(mac) {
  const d = disks.get(mac);
  return state === "on" && d ? d.online === true : null;
}

// The online/offline badge of a client ("—" when unknown).
export function powerBadge(mac) {
  const on = isOnline(mac);
  const word = on === null ? "unknown" : on ? "online" : "offline";
  return el("span", { className: `badge power p-${word}`, dataset: { power: word } },
    on === null ? "—" : word);
}

// Puts the badge into the Status cell of every row of the clients table
// (taken away again while nothing is known, so that the cell reads as before).
export function paintClientsTable() {
  for (const tr of document.querySelectorAll("#clients-table tbody tr[data-mac]")) {
    const td = tr.querySelector('td[data-label="Status"]');
    if (!td) continue;
    const old = td.querySelector(".power");
    const known = isOnline(tr.dataset.mac) !== null;
    if (!known) {
      if (old) old.remove();
      continue;
    }
    const badge = powerBadge(tr.dataset.mac);
    if (old) old.replaceWith(badge);
    else td.append(badge);
  }
}
