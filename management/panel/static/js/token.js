// The API token, for a panel started with one. It is asked for when the API
// answers 401 and kept in this tab's sessionStorage only: closing the tab
// forgets it, and other tabs and sites never see it.
import { $, setText, show } from "./dom.js";

const KEY = "velto.apiToken";

let pending = null; // the open dialog's promise, shared by every call that met a 401
let settle = () => {};
let declined = false; // the dialog was cancelled: ask again only when the user says so
let fromBanner = false; // the open dialog was asked for by the user, not by a call
let opener = null;
let memory = ""; // the token entered, for when sessionStorage is unavailable
const listeners = new Set();

export function savedToken() {
  try {
    return sessionStorage.getItem(KEY) || "";
  } catch {
    return "";
  }
}

function saveToken(token) {
  try {
    sessionStorage.setItem(KEY, token);
  } catch {
    // Storage switched off: the token lives as long as the page.
  }
  memory = token;
}

// The token to send: the stored one, or the one entered on this page when
// storage is unavailable.
export function currentToken() {
  return savedToken() || memory;
}

// Callbacks run after a token was entered from the banner, when no call is
// waiting to retry with it (to reload what the page shows).
export function onToken(cb) {
  listeners.add(cb);
}

function formError(message) {
  const p = $("token-form-error");
  setText(p, message);
  show(p, Boolean(message));
}

// Asks for the token. rejected: the last token sent was refused. Resolves to
// the token entered, or null when the dialog is cancelled (then, until the
// user asks from the banner, later calls get null at once).
export function askForToken(rejected, { userAsked = false } = {}) {
  if (pending) {
    if (rejected) formError("The token was not accepted. Check it and enter it again.");
    return pending;
  }
  if (declined && !userAsked) return Promise.resolve(null);
  fromBanner = userAsked;
  pending = new Promise((resolve) => {
    settle = resolve;
  });
  const dialog = $("token-dialog");
  $("token-form").reset();
  formError(rejected ? "The token was not accepted. Check it and enter it again." : "");
  opener = document.activeElement;
  dialog.showModal();
  $("f-token").focus();
  return pending;
}

function finish(token) {
  const done = settle;
  pending = null;
  settle = () => {};
  declined = token === null;
  show($("token-banner"), declined);
  done(token);
  if (token !== null && fromBanner) for (const cb of listeners) cb();
}

export function initToken() {
  const dialog = $("token-dialog");
  $("token-form").addEventListener("submit", (event) => {
    event.preventDefault();
    const token = $("f-token").value.trim();
    if (!token) {
      formError("Enter the token.");
      $("f-token").focus();
      return;
    }
    saveToken(token);
    dialog.close();
    finish(token);
  });
  $("token-cancel").addEventListener("click", () => dialog.close());
  // Escape and the Cancel button both end here; a submitted form has finished already.
  dialog.addEventListener("close", () => {
    if (pending) finish(null);
    if (opener && opener.isConnected && opener !== document.body) opener.focus();
    opener = null;
  });
  $("token-enter").addEventListener("click", () => askForToken(false, { userAsked: true }));
}
