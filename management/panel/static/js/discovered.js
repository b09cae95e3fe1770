// Discovered machines: the machines that asked for a boot script without
// being registered (GET /api/discovered), each with a button that opens the
// register form with its MAC address filled in.
import { api } from "./api.js";
import { openRegisterFor } from "./clients.js";
import { $, el, setText, show } from "./dom.js";

const text = (v) => (typeof v === "string" ? v : "");

function row(machine) {
  const mac = text(machine.mac_address);
  const lastIp = text(machine.last_ip);
  const lastSeen = text(machine.last_seen);
  const firstSeen = text(machine.first_seen);
  const boots = Number.isFinite(machine.boot_count) ? String(machine.boot_count) : "";
  const register = el("button", { type: "button", className: "small primary", attrs: { "aria-label": `Register ${mac}` } }, "Register");
  register.addEventListener("click", () => openRegisterFor(mac, register));
  return el(
    "tr",
    { dataset: { mac } },
    el("td", { dataset: { label: "MAC address" } }, el("code", {}, mac)),
    el("td", { dataset: { label: "Last IP" } }, lastIp || el("span", { className: "muted" }, "unknown")),
    el("td", { dataset: { label: "Last seen" }, title: firstSeen ? `First seen ${firstSeen}` : undefined }, lastSeen),
    el("td", { dataset: { label: "Boot attempts" } }, boots),
    el("td", { className: "row-actions", dataset: { label: "" } }, register),
  );
}

let shownJson = "";

// quiet: a background refresh, with the same rules as the client table's.
export async function loadDiscovered({ quiet = false } = {}) {
  if (quiet && ($("client-dialog").open || $("delete-dialog").open)) return;
  const res = await api.discovered();
  const err = $("discovered-error");
  if (!res.ok) {
    setText(err, `Cannot load the discovered machines: ${res.error}`);
    show(err, true);
    return;
  }
  show(err, false);
  const list = Array.isArray(res.data && res.data.discovered) ? res.data.discovered : [];
  const json = JSON.stringify(list);
  if (quiet && json === shownJson) return;
  shownJson = json;
  const body = $("discovered-table").tBodies[0];
  // Keep keyboard focus on the same machine's row, or hand it to the
  // register button when that machine has just been registered.
  const focused = body.contains(document.activeElement) ? document.activeElement.closest("tr") : null;
  body.replaceChildren(...list.map(row));
  show($("discovered-empty"), list.length === 0);
  if (focused) {
    const again = [...body.rows].find((tr) => tr.dataset.mac === focused.dataset.mac);
    (again ? again.querySelector("button") : $("client-add")).focus();
  }
}
