// Small DOM helpers. Every value that comes from the API is put into the page
// as text (textContent / text nodes), never parsed as markup.

// el("td", {className: "x", dataset: {label: "MAC"}}, "text", child, ...)
export function el(tag, props = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props)) {
    if (value === undefined || value === null) continue;
    if (key === "dataset") Object.assign(node.dataset, value);
    else if (key === "attrs") for (const [a, v] of Object.entries(value)) node.setAttribute(a, String(v));
    else node[key] = value;
  }
  append(node, children);
  return node;
}

function append(node, children) {
  for (const child of children) {
    if (child === undefined || child === null || child === false) continue;
    if (Array.isArray(child)) append(node, child);
    else if (child instanceof Node) node.appendChild(child);
    else node.appendChild(document.createTextNode(String(child)));
  }
}

export function setText(node, value) {
  node.textContent = value === undefined || value === null ? "" : String(value);
}

export function show(node, visible) {
  node.hidden = !visible;
}

export function $(id) {
  return document.getElementById(id);
}

export function formatBytes(n) {
  if (typeof n !== "number" || !Number.isFinite(n) || n < 1024) return `${n ?? 0} B`;
  const units = "KMGTPE";
  let i = -1;
  let v = n;
  do {
    v /= 1024;
    i++;
  } while (v >= 1024 && i < units.length - 1);
  return `${v.toFixed(1)} ${units[i]}B`;
}
