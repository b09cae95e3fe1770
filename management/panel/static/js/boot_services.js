// Overview: the boot director and the layer service beside the services of
// the status report, each as its own health says (GET /api/services).
import { api } from "./api.js";
import { $, el } from "./dom.js";

// [key in the answer, card title, the member that says where it is, its label]
const SERVICES = [
  ["boot_director", "Boot director", "url", "Health"],
  ["layer_service", "Layer service", "socket", "Socket"],
];

const capitalised = (s) => s.charAt(0).toUpperCase() + s.slice(1);

function card(label, svc, whereKey, whereLabel) {
  const running = Boolean(svc && svc.running === true);
  const status = (svc && typeof svc.status === "string" && svc.status) || "unknown";
  const where = svc && typeof svc[whereKey] === "string" ? svc[whereKey] : "";
  const problem = svc && typeof svc.error === "string" ? svc.error : "";
  return el(
    "article",
    { className: `card svc ${running ? "up" : "down"}`, dataset: { service: label, status } },
    el("h3", {}, label),
    el("p", { className: `badge st-${running ? "healthy" : "unknown"}` }, capitalised(status)),
    el(
      "dl",
      { className: "kv" },
      el("dt", {}, "Running"),
      el("dd", {}, running ? "yes" : "no"),
      el("dt", {}, whereLabel),
      el("dd", {}, where ? el("code", {}, where) : "–"),
      problem ? [el("dt", {}, "Problem"), el("dd", { className: "problem" }, problem)] : null,
    ),
  );
}

export async function refreshBootServices() {
  const res = await api.services();
  if (!res.ok) return;
  const services = (res.data && res.data.services) || {};
  $("boot-services").replaceChildren(...SERVICES.map(([key, label, whereKey, whereLabel]) =>
    card(label, services[key], whereKey, whereLabel)));
}
