// Thin wrapper over the panel's JSON API. Every call resolves to
// {ok, status, data, error}; it throws ApiUnreachable only when no HTTP
// answer arrived at all (network down, panel stopped). A panel started with
// an API token answers 401 without it: the call then asks for the token and
// sends itself again with it.
import { askForToken, currentToken } from "./token.js";

export class ApiUnreachable extends Error {}

const listeners = new Set();

// Callbacks told (true/false) whenever reachability is learned anew.
export function onReachability(cb) {
  listeners.add(cb);
}

function report(reachable) {
  for (const cb of listeners) cb(reachable);
}

async function send(method, path, body, token, headers) {
  const init = { method, headers: { Accept: "application/json", ...headers }, cache: "no-store" };
  if (token) init.headers.Authorization = `Bearer ${token}`;
  if (body !== undefined) {
    init.headers["Content-Type"] = "application/json";
    init.body = JSON.stringify(body);
  }
  let res;
  try {
    res = await fetch(path, init);
  } catch (e) {
    report(false);
    throw new ApiUnreachable(`cannot reach ${path}: ${e.message}`);
  }
  report(true);
  return res;
}

// headers: extra request headers (If-None-Match). The result's etag is the
// answer's ETag, if any; a 304 is not ok and its data is null.
async function call(method, path, body, headers = {}) {
  let token = currentToken();
  let res = await send(method, path, body, token, headers);
  while (res.status === 401) {
    // Another call may have got a new token meanwhile: try that one first.
    if (currentToken() !== token) {
      token = currentToken();
    } else {
      const entered = await askForToken(token !== "");
      if (entered === null) break;
      token = entered;
    }
    res = await send(method, path, body, token, headers);
  }
  let data = null;
  const text = await res.text();
  if (text) {
    try {
      data = JSON.parse(text);
    } catch {
      data = null;
    }
  }
  let error = null;
  if (res.status === 401) {
    error = token ? "The token was not accepted" : "The panel requires an API token";
  } else if (!res.ok) {
    error = data && typeof data.error === "string" && data.error !== ""
      ? data.error
      : `Request failed (HTTP ${res.status})`;
  }
  return { ok: res.ok, status: res.status, data, error, etag: res.headers.get("ETag") };
}

// A GET that sends the tag of the copy in hand: 304 when nothing changed.
const fresh = (path, etag) => call("GET", path, undefined, { "If-None-Match": etag || '"none"' });

const clientPath = (mac) => `/api/clients/${encodeURIComponent(mac)}`;

export const api = {
  status: () => call("GET", "/api/status"),
  clients: () => call("GET", "/api/clients"),
  createClient: (fields) => call("POST", "/api/clients", fields),
  updateClient: (mac, fields) => call("PUT", clientPath(mac), fields),
  deleteClient: (mac) => call("DELETE", clientPath(mac)),
  images: () => call("GET", "/api/images"),
  discovered: () => call("GET", "/api/discovered"),
  disk: (mac) => call("GET", `${clientPath(mac)}/disk`),
  setDiskPolicy: (mac, policy) => call("PUT", `${clientPath(mac)}/disk`, { policy }),
  resetDisk: (mac) => call("POST", `${clientPath(mac)}/disk/reset`),
  publishDisk: (mac, name) => call("POST", `${clientPath(mac)}/disk/publish`, { name }),
  // The room view: conditional lists, changes and actions for many clients, wake.
  clientsIfChanged: (etag) => fresh("/api/clients", etag),
  disksIfChanged: (etag) => fresh("/api/disks", etag),
  bulk: (body) => call("POST", "/api/clients/bulk", body),
  wakeClient: (mac) => call("POST", `${clientPath(mac)}/wake`),
  wake: (body) => call("POST", "/api/wake", body),
  services: () => call("GET", "/api/services"),
};
