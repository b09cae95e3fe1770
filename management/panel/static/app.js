// Velto dashboard: hash routing (#/overview, #/clients, #/rooms, #/images), the status
// poll that also tells whether the API is reachable, and the banner for when
// it is not.
import { ApiUnreachable, api, onReachability } from "./js/api.js";
import { refreshBootServices } from "./js/boot_services.js";
import { initClients, loadClients } from "./js/clients.js";
import { initDisk, refreshDisks } from "./js/disk.js";
import { loadDiscovered } from "./js/discovered.js";
import { $, setText, show } from "./js/dom.js";
import { initImages, loadImages } from "./js/images.js";
import { renderStatus } from "./js/overview.js";
import { loadPower, onPower, paintClientsTable } from "./js/power.js";
import { initRooms, loadRooms } from "./js/rooms.js";
import { initToken, onToken } from "./js/token.js";

const POLL_MS = 5000;
const ROUTES = {
  overview: () => refreshStatus(),
  clients: () => Promise.all([loadClients(), loadDiscovered(), loadPower()]),
  rooms: () => loadRooms(),
  images: () => loadImages(),
};

let current = "";
let pollTimer = 0;
let offline = false;

function setOffline(down) {
  if (down === offline) return;
  offline = down;
  show($("offline-banner"), down);
  document.body.classList.toggle("offline", down);
  // Coming back: reload what the visible page shows.
  if (!down && current !== "overview") ROUTES[current]().catch(ignoreUnreachable);
}

function ignoreUnreachable(e) {
  if (!(e instanceof ApiUnreachable)) console.error(e);
}

async function refreshStatus() {
  const res = await api.status();
  if (!res.ok) return;
  renderStatus(res.data);
  const now = new Date();
  const stamp = $("last-updated");
  stamp.replaceChildren("Last updated ", Object.assign(document.createElement("time"), {
    dateTime: now.toISOString(),
    textContent: now.toLocaleTimeString([], { hour12: false }),
  }));
}

async function poll() {
  try {
    await refreshStatus();
    // The boot director changes status, last boot and last IP behind our
    // back, and adds the machines it does not know.
    if (current === "clients" && !offline) {
      await Promise.all([loadClients({ quiet: true }), loadDiscovered({ quiet: true }), loadPower()]);
      refreshDisks();
    }
    if (current === "rooms" && !offline) await loadRooms({ quiet: true });
    if (current === "overview" && !offline) await refreshBootServices();
  } catch (e) {
    ignoreUnreachable(e);
  } finally {
    pollTimer = setTimeout(poll, POLL_MS);
  }
}

function route() {
  const name = (location.hash.match(/^#\/([a-z]+)/) || [])[1];
  if (!ROUTES[name]) {
    history.replaceState(null, "", "#/overview");
    return route();
  }
  const changed = name !== current;
  current = name;
  for (const key of Object.keys(ROUTES)) show($(`view-${key}`), key === name);
  for (const a of document.querySelectorAll("nav a[data-route]")) {
    if (a.dataset.route === name) a.setAttribute("aria-current", "page");
    else a.removeAttribute("aria-current");
  }
  document.title = `Velto · ${name[0].toUpperCase()}${name.slice(1)}`;
  if (changed && name !== "overview") ROUTES[name]().catch(ignoreUnreachable);
  if (changed && name === "overview") refreshBootServices().catch(ignoreUnreachable);
  if (changed) $("main").focus({ preventScroll: true });
}

function start() {
  onReachability((up) => setOffline(!up));
  initToken();
  // A token entered from the banner: show what the page could not load without it.
  onToken(() => {
    refreshStatus().catch(ignoreUnreachable);
    if (current !== "overview") ROUTES[current]().catch(ignoreUnreachable);
  });
  // A registration or deletion also changes which machines count as discovered.
  initClients(() => {
    refreshStatus().catch(ignoreUnreachable);
    loadDiscovered().catch(ignoreUnreachable);
  });
  $("client-refresh").addEventListener("click", () => {
    loadDiscovered().catch(ignoreUnreachable);
    refreshDisks({ force: true });
  });
  initDisk();
  initRooms();
  onPower(paintClientsTable);
  initImages();
  window.addEventListener("hashchange", route);
  // A section link shows its view at once, not only when the hashchange
  // event comes: focus given to the new view in between would be taken
  // again when it came.
  for (const a of document.querySelectorAll("nav a[data-route]")) {
    a.addEventListener("click", (e) => {
      if (e.button !== 0 || e.metaKey || e.ctrlKey || e.shiftKey || e.altKey) return;
      e.preventDefault();
      if (location.hash !== a.hash) location.hash = a.hash;
      route();
    });
  }
  route();
  clearTimeout(pollTimer);
  poll();
  setText($("offline-detail"), `Retrying every ${POLL_MS / 1000} seconds; the figures shown are from the last successful update.`);
}

start();
