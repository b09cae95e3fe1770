// Images: the image store from GET /api/images, with each image's iSCSI
// qualified name and a button that copies it.
import { api } from "./api.js";
import { $, el, setText, show } from "./dom.js";

const text = (v) => (typeof v === "string" ? v : "");

// navigator.clipboard exists only in secure contexts (HTTPS or loopback); a
// dashboard opened over plain HTTP on the LAN falls back to a selection copy.
async function copyText(value) {
  if (navigator.clipboard && window.isSecureContext) {
    try {
      await navigator.clipboard.writeText(value);
      return true;
    } catch {
      // fall through to the selection copy
    }
  }
  const area = el("textarea", { value, readOnly: true, className: "offscreen" });
  document.body.append(area);
  area.select();
  let ok = false;
  try {
    ok = document.execCommand("copy");
  } catch {
    ok = false;
  }
  area.remove();
  return ok;
}

function row(image) {
  const iqn = text(image.iqn);
  const button = el("button", { type: "button", className: "small copy", attrs: { "aria-label": `Copy IQN of ${text(image.name)}` } }, "Copy");
  button.addEventListener("click", async () => {
    const ok = await copyText(iqn);
    setText(button, ok ? "Copied" : "Copy failed");
    setText($("copy-status"), ok ? `Copied ${iqn}` : "Copying failed; select the name and copy it by hand.");
    setTimeout(() => setText(button, "Copy"), 1500);
  });
  const size = el("td", { dataset: { label: "Size" }, title: `${image.size_bytes} bytes` }, text(image.size_human));
  return el(
    "tr",
    {},
    el("td", { dataset: { label: "Name" } }, el("strong", {}, text(image.name))),
    el("td", { dataset: { label: "Kind" } }, el("span", { className: `badge kind-${text(image.type)}` }, text(image.type))),
    size,
    el("td", { dataset: { label: "Modified" } }, text(image.modified)),
    el("td", { dataset: { label: "IQN" }, className: "iqn" }, el("code", {}, iqn), " ", button),
  );
}

export async function loadImages() {
  const res = await api.images();
  const err = $("images-error");
  if (!res.ok) {
    setText(err, `Cannot list the image store: ${res.error}`);
    show(err, true);
    $("images-table").tBodies[0].replaceChildren();
    show($("images-empty"), false);
    return;
  }
  show(err, false);
  const images = Array.isArray(res.data && res.data.images) ? res.data.images : [];
  $("images-table").tBodies[0].replaceChildren(...images.map(row));
  show($("images-empty"), images.length === 0);
}

export function initImages() {
  $("image-refresh").addEventListener("click", () => loadImages());
}
