// The local page runtime: the call into the program, the texts, and small shared helpers.
// Every page script imports it; nothing here inserts markup, texts always go in as text.

let strings = {};

export function invoke(command, args) {
  return window.__VORNU_IPC__.invoke(command, args);
}

export function t(key) {
  const v = strings[key];
  return v === undefined || v === null ? key : String(v);
}

export async function localize() {
  try {
    const reply = await invoke("local_strings");
    strings = (reply && reply.strings) || {};
    if (reply && reply.lang) document.documentElement.lang = reply.lang;
  } catch (e) {
    console.error("local_strings failed:", e);
  }
  for (const el of document.querySelectorAll("[data-t]")) el.textContent = t(el.dataset.t);
  for (const el of document.querySelectorAll("[data-t-placeholder]")) el.placeholder = t(el.dataset.tPlaceholder);
  document.body.hidden = false;
}

export function showError(el, error) {
  let text;
  if (typeof error === "string") text = error;
  else if (error !== null && error !== undefined && error.message !== null && error.message !== undefined)
    text = error.message;
  else text = error;
  el.textContent = String(text);
  el.hidden = false;
}

export function $(id) {
  return document.getElementById(id);
}

export function busy(button, work) {
  return async (...args) => {
    button.disabled = true;
    try {
      return await work(...args);
    } finally {
      button.disabled = false;
    }
  };
}
