// Overview: service states, client counts, image totals and host gauges from
// GET /api/status.
import { $, el, formatBytes, setText } from "./dom.js";

// [key in the status report, card title, what its port is]. The PXE card's
// port is the TFTP server's (boot-warden itself answers on UDP 67).
const SERVICES = [
  ["pxe_server", "PXE boot server", "TFTP port"],
  ["iscsi_target", "iSCSI target", "Port"],
  ["database", "Client registry", "Port"],
  ["panel", "Panel", "Port"],
];

const capitalised = (s) => s.charAt(0).toUpperCase() + s.slice(1);

function serviceCard(label, svc, portLabel) {
  const running = svc && svc.running === true;
  const status = (svc && typeof svc.status === "string" && svc.status) || "unknown";
  return el(
    "article",
    { className: `card svc ${running ? "up" : "down"}`, dataset: { service: label } },
    el("h3", {}, label),
    el("p", { className: `badge st-${status === "healthy" ? "healthy" : "unknown"}` }, capitalised(status)),
    el(
      "dl",
      { className: "kv" },
      el("dt", {}, "Running"),
      el("dd", {}, running ? "yes" : "no"),
      el("dt", {}, portLabel),
      el("dd", {}, svc && Number.isFinite(svc.port) && svc.port > 0 ? String(svc.port) : "–"),
    ),
  );
}

function fillCounts(dl, obj) {
  for (const dd of dl.querySelectorAll("dd[data-key]")) {
    const v = obj ? obj[dd.dataset.key] : undefined;
    setText(dd, v === undefined || v === null || v === "" ? "–" : v);
  }
}

function clampPct(v) {
  return typeof v === "number" && Number.isFinite(v) ? Math.min(100, Math.max(0, v)) : 0;
}

function setGauge(key, pct, detail) {
  const fig = document.querySelector(`.gauge[data-key="${key}"]`);
  const dial = fig.querySelector(".dial");
  const p = clampPct(pct);
  dial.style.setProperty("--pct", p.toFixed(1));
  dial.setAttribute("aria-valuenow", p.toFixed(1));
  dial.classList.toggle("warn", p >= 75 && p < 90);
  dial.classList.toggle("crit", p >= 90);
  setText(fig.querySelector(".pct"), `${p.toFixed(p < 10 ? 1 : 0)}%`);
  setText(fig.querySelector(".detail"), detail);
}

export function renderStatus(report) {
  const services = (report && report.services) || {};
  $("services").replaceChildren(...SERVICES.map(([key, label, portLabel]) => serviceCard(label, services[key], portLabel)));
  fillCounts($("client-counts"), report && report.clients);
  fillCounts($("image-totals"), report && report.images);

  const sys = (report && report.system) || {};
  setGauge("cpu", sys.cpu_percent, "all processors");
  setGauge("memory", sys.memory_percent,
    `${formatBytes(sys.memory_used_bytes)} of ${formatBytes(sys.memory_total_bytes)}`);
  setGauge("disk", sys.disk_percent,
    `${formatBytes(sys.disk_used_bytes)} of ${formatBytes(sys.disk_total_bytes)}`);
  const threads = document.querySelector('.gauge[data-key="threads"] .pct');
  setText(threads, Number.isFinite(sys.goroutines) ? sys.goroutines : "–");
}
