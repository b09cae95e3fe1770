// Thin wrapper over the panel's JSON API. Every call resolves to
// {ok, status, data, error}; it throws ApiUnreachable only when no HTTP
// answer arrived at all (network down, panel stopped).

export class ApiUnreachable extends Error {}

const listeners = new Set();

// Callbacks told (true/false) whenever reachability is learned anew.
export function onReachability(cb) {
  listeners.add(cb);
}

function report(reachable) {
  for (const cb of listeners) cb(reachable);
}

async function call(method, path, body) {
  const init = { method, headers: { Accept: "application/json" }, cache: "no-store" };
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
  if (!res.ok) {
    error = data && typeof data.error === "string" && data.error !== ""
      ? data.error
      : `Request failed (HTTP ${res.status})`;
  }
  return { ok: res.ok, status: res.status, data, error };
}

const clientPath = (mac) => `/api/clients/${encodeURIComponent(mac)}`;

export const api = {
  status: () => call("GET", "/api/status"),
  clients: () => call("GET", "/api/clients"),
  createClient: (fields) => call("POST", "/api/clients", fields),
  updateClient: (mac, fields) => call("PUT", clientPath(mac), fields),
  deleteClient: (mac) => call("DELETE", clientPath(mac)),
  images: () => call("GET", "/api/images"),
  discovered: () => call("GET", "/api/discovered"),
};
