// Clients: the registry table with filters, and the register / edit / delete
// dialogs over /api/clients. Each row's Disk cell and button belong to disk.js.
import { api } from "./api.js";
import { diskCell, forgetDisk, forgetRows, openDisk } from "./disk.js";
import { $, el, setText, show } from "./dom.js";
import { isValidMac } from "./mac.js";
import { paintClientsTable } from "./power.js";

const COLUMNS = [
  ["mac_address", "MAC address"],
  ["hostname", "Host name"],
  ["assigned_image", "Image"],
  ["location", "Location"],
  ["status", "Status"],
  ["last_boot_time", "Last boot"],
  ["last_ip", "Last IP"],
  ["created_at", "Created"],
  ["updated_at", "Updated"],
];
const SEARCHED = ["mac_address", "hostname", "assigned_image", "location", "notes", "last_ip"];
const EDITABLE = ["hostname", "assigned_image", "location", "notes"];

let clients = [];
let imageNames = [];
let editing = null; // the client being edited, or null when registering
let deleting = null;
let opener = null; // element to give focus back to when a dialog closes
let onChange = () => {};

const text = (v) => (typeof v === "string" ? v : "");

const STATUS_LABELS = { active: "Active", inactive: "Inactive", error: "Error" };

// Shown in the same words as the status filter and the counts; an unknown
// value is shown as stored.
function statusBadge(status) {
  const label = Object.hasOwn(STATUS_LABELS, status) ? STATUS_LABELS[status] : null;
  return el(
    "span",
    { className: `badge st-${label ? status : "other"}`, dataset: { status } },
    label || status || "—",
  );
}

function cell(key, label, client) {
  const td = el("td", { dataset: { label } });
  const v = client[key];
  if (key === "status") td.append(statusBadge(text(v)));
  else if (key === "mac_address") td.append(el("code", {}, text(v)));
  else if (key === "last_boot_time" && !v) td.append(el("span", { className: "muted" }, "never"));
  else td.textContent = text(v);
  return td;
}

function row(client) {
  const mac = text(client.mac_address);
  const tr = el("tr", { dataset: { mac } }, COLUMNS.map(([key, label]) => cell(key, label, client)));
  tr.cells[COLUMNS.findIndex(([key]) => key === "assigned_image")].after(diskCell(mac, tr));
  const disk = el("button", { type: "button", className: "small", attrs: { "aria-label": `Disk of ${mac}` } }, "Disk");
  const edit = el("button", { type: "button", className: "small", attrs: { "aria-label": `Edit ${mac}` } }, "Edit");
  const del = el("button", { type: "button", className: "small danger", attrs: { "aria-label": `Delete ${mac}` } }, "Delete");
  disk.addEventListener("click", () => openDisk(client, disk));
  edit.addEventListener("click", () => openEditor(client, edit));
  del.addEventListener("click", () => openDelete(client, del));
  tr.append(el("td", { className: "row-actions", dataset: { label: "" } }, disk, edit, del));
  return tr;
}

function matches(client, needle, status) {
  if (status && text(client.status) !== status) return false;
  if (!needle) return true;
  return SEARCHED.some((k) => text(client[k]).toLowerCase().includes(needle));
}

function render() {
  const needle = $("client-filter").value.trim().toLowerCase();
  const status = $("client-status-filter").value;
  const shown = clients.filter((c) => matches(c, needle, status));
  forgetRows();
  $("clients-table").tBodies[0].replaceChildren(...shown.map(row));
  paintClientsTable(); // online/offline beside the status, when known
  const empty = $("clients-empty");
  if (clients.length === 0) setText(empty, "No clients are registered yet.");
  else if (shown.length === 0) setText(empty, "No client matches the filter.");
  show(empty, shown.length === 0);
  setText($("clients-count"), clients.length ? `Showing ${shown.length} of ${clients.length} clients` : "");
}

let shownJson = "";
let listEtag = "";

// quiet: a background refresh. It leaves the table alone while a dialog is
// open or when nothing changed, so that keyboard focus in the table survives;
// it asks with the ETag of the last list, and an unchanged one is a 304.
export async function loadClients({ quiet = false } = {}) {
  if (quiet && ($("client-dialog").open || $("delete-dialog").open || $("disk-dialog").open)) return;
  const res = quiet ? await api.clientsIfChanged(listEtag) : await api.clients();
  if (res.status === 304) return;
  listEtag = res.etag || "";
  const err = $("clients-error");
  if (!res.ok) {
    setText(err, `Cannot load the clients: ${res.error}`);
    show(err, true);
    return;
  }
  show(err, false);
  const list = Array.isArray(res.data && res.data.clients) ? res.data.clients : [];
  const json = JSON.stringify(list);
  if (quiet && json === shownJson) return;
  shownJson = json;
  clients = list;
  render();
}

async function loadImageNames() {
  const res = await api.images();
  if (res.ok && res.data && Array.isArray(res.data.images)) {
    imageNames = res.data.images.map((i) => text(i.name));
    return null;
  }
  imageNames = [];
  return res.error;
}

function fillImageSelect(current) {
  const select = $("f-image");
  const options = [el("option", { value: "", disabled: true }, imageNames.length ? "Choose an image…" : "No images in the store")];
  for (const name of imageNames) options.push(el("option", { value: name }, name));
  if (current && !imageNames.includes(current)) options.push(el("option", { value: current }, `${current} (not in the store)`));
  select.replaceChildren(...options);
  select.value = current || "";
}

function formError(message) {
  const p = $("client-form-error");
  setText(p, message || "");
  show(p, Boolean(message));
}

function closeDialog(dialog) {
  if (dialog.open) dialog.close();
}

// client: the client to edit, or null to register one; mac: the MAC address
// a new registration starts with (a discovered machine's).
async function openEditor(client, from, mac = "") {
  editing = client;
  opener = from;
  const form = $("client-form");
  form.reset();
  formError("");
  const imagesError = await loadImageNames();
  fillImageSelect(client ? text(client.assigned_image) : "");
  if (imagesError) formError(`Cannot load the image list: ${imagesError}`);
  const macInput = $("f-mac");
  macInput.readOnly = Boolean(client);
  if (client) {
    macInput.value = text(client.mac_address);
    for (const key of ["hostname", "location", "notes"]) $(`f-${key}`).value = text(client[key]);
  } else {
    macInput.value = mac;
  }
  setText($("client-dialog-title"), client ? "Edit client" : "Register client");
  setText($("client-save"), client ? "Save" : "Register");
  $("client-dialog").showModal();
  (client ? $("f-hostname") : mac ? $("f-image") : macInput).focus();
}

// Opens the register form with `mac` filled in and every other field empty.
export function openRegisterFor(mac, from) {
  return openEditor(null, from, text(mac));
}

function formValues() {
  return {
    mac_address: $("f-mac").value,
    assigned_image: $("f-image").value,
    hostname: $("f-hostname").value,
    location: $("f-location").value,
    notes: $("f-notes").value,
  };
}

async function submitClient(event) {
  event.preventDefault();
  const v = formValues();
  const save = $("client-save");
  let res;
  if (!editing) {
    if (!isValidMac(v.mac_address)) {
      formError("Invalid MAC address format: use six pairs of hex digits separated by “:” or “-”, e.g. 52:54:00:12:34:56.");
      $("f-mac").focus();
      return;
    }
    if (!v.assigned_image) {
      formError("Choose the image this client boots.");
      $("f-image").focus();
      return;
    }
    const body = { mac_address: v.mac_address, assigned_image: v.assigned_image };
    for (const key of ["hostname", "location", "notes"]) if (v[key] !== "") body[key] = v[key];
    save.disabled = true;
    try {
      res = await api.createClient(body);
    } finally {
      save.disabled = false;
    }
  } else {
    // Send only what changed, so that an unchanged image is not re-checked
    // and an untouched field is not overwritten by a stale copy.
    const body = {};
    for (const key of EDITABLE) if (v[key] !== text(editing[key])) body[key] = v[key];
    if (Object.keys(body).length === 0) {
      closeDialog($("client-dialog"));
      return;
    }
    save.disabled = true;
    try {
      res = await api.updateClient(text(editing.mac_address), body);
    } finally {
      save.disabled = false;
    }
  }
  if (!res.ok) {
    formError(res.error);
    if (res.status === 404) loadClients();
    return;
  }
  // A new image means a new layer.
  if (editing) forgetDisk(text(editing.mac_address));
  closeDialog($("client-dialog"));
  await loadClients();
  onChange();
}

function openDelete(client, from) {
  deleting = client;
  opener = from;
  const name = text(client.hostname);
  setText($("delete-dialog-text"),
    `Delete the client ${text(client.mac_address)}${name ? ` (${name})` : ""}? Its registry entry is removed; the disk image stays in the store.`);
  setText($("delete-form-error"), "");
  show($("delete-form-error"), false);
  $("delete-dialog").showModal();
  $("delete-cancel").focus();
}

async function submitDelete(event) {
  event.preventDefault();
  if (!deleting) return;
  const btn = $("delete-confirm");
  btn.disabled = true;
  let res;
  try {
    res = await api.deleteClient(text(deleting.mac_address));
  } finally {
    btn.disabled = false;
  }
  if (!res.ok && res.status !== 404) {
    setText($("delete-form-error"), res.error);
    show($("delete-form-error"), true);
    return;
  }
  forgetDisk(text(deleting.mac_address));
  closeDialog($("delete-dialog"));
  await loadClients();
  onChange();
}

export function initClients(changed) {
  onChange = changed;
  $("client-filter").addEventListener("input", render);
  $("client-status-filter").addEventListener("change", render);
  $("client-refresh").addEventListener("click", () => loadClients());
  $("client-add").addEventListener("click", (e) => openEditor(null, e.currentTarget));
  $("client-form").addEventListener("submit", submitClient);
  $("client-cancel").addEventListener("click", () => closeDialog($("client-dialog")));
  $("delete-form").addEventListener("submit", submitDelete);
  $("delete-cancel").addEventListener("click", () => closeDialog($("delete-dialog")));
  for (const id of ["client-dialog", "delete-dialog"]) {
    $(id).addEventListener("close", () => {
      editing = id === "client-dialog" ? null : editing;
      deleting = id === "delete-dialog" ? null : deleting;
      // The row's button is gone when the table was redrawn meanwhile.
      if (opener && opener.isConnected) opener.focus();
      else if (!$("view-clients").hidden) $("client-add").focus();
      opener = null;
    });
  }
}
