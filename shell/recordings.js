// Recordings still on this computer: refreshed every 5 s; retry on the server, open the folder,
// delete what the program will not send by itself. Every field of a row goes in as text.
import { $, busy, invoke, localize, showError, t } from "./app.js";

const REFRESH_MS = 5000;
const WAITING = new Set(["recording", "uploading", "processing"]);

function lang() {
  return document.documentElement.lang || "ja";
}

// The program's time texts; anything else is shown as it came (the browser's own parser reads
// a date out of nearly any text).
const TIME_TEXT = /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z$/;

function dateTime(text, withTime) {
  if (!TIME_TEXT.test(text)) return text;
  const d = new Date(text);
  if (Number.isNaN(d.getTime())) return text;
  const o = withTime ? { dateStyle: "medium", timeStyle: "short" } : { dateStyle: "medium" };
  return new Intl.DateTimeFormat(lang(), o).format(d);
}

function el(tag, className, text) {
  const e = document.createElement(tag);
  if (className) e.className = className;
  if (text !== undefined) e.textContent = text;
  return e;
}

function rowButton(key, className, id, action) {
  const b = el("button", className, t(key));
  b.type = "button";
  b.dataset.row = id;
  b.dataset.action = key;
  b.addEventListener(
    "click",
    busy(b, async () => {
      let failure = null;
      try {
        await action();
      } catch (e) {
        failure = e;
      }
      await refresh().catch((e) => console.error("refresh failed:", e));
      if (failure !== null) showError($("error"), failure);
    }),
  );
  return b;
}

function card(row, signedIn) {
  const c = el("div", "card recording");
  const h = el("h2", "", row.startedAt ? dateTime(row.startedAt, true) : "");
  h.append(" ", el("span", row.phase === "failed" ? "badge rec" : "badge", t(`phase.${row.phase}`)));
  c.append(h);
  c.append(el("p", "muted", `${row.uploaded} / ${row.chunks}`));
  if (typeof row.message === "string" && row.message !== "") c.append(el("p", "", row.message));
  if (typeof row.deleteAfter === "string" && row.deleteAfter !== "")
    c.append(el("p", "muted", t("recordings.deletesOn").replace("{date}", () => dateTime(row.deleteAfter, false))));
  const actions = el("div", "actions");
  const id = row.id;
  if (row.retryable === true && row.otherServer !== true && signedIn)
    actions.append(rowButton("recordings.retry", "small", id, () => invoke("local_retry_on_server", { id })));
  actions.append(rowButton("recordings.folder", "small", id, () => invoke("local_open_folder", { id })));
  if (row.phase === "failed" || row.otherServer === true)
    actions.append(
      rowButton("recordings.delete", "small danger", id, async () => {
        if (!window.confirm(t("recordings.confirmDelete"))) return;
        // The program answers false when it could not delete (the recording is busy, its
        // folder could not be removed): the row stays and the user is told.
        if ((await invoke("local_discard", { id })) === false) throw t("recordings.deleteFailed");
      }),
    );
  c.append(actions);
  return c;
}

async function refresh() {
  $("error").hidden = true;
  const [rows, status] = await Promise.all([invoke("local_recordings"), invoke("local_status")]);
  const list = Array.isArray(rows) ? rows : [];
  const signedIn = !!(status && status.signedIn === true);
  const waiting = list.some((r) => r.otherServer !== true && WAITING.has(r.phase));
  $("empty").hidden = list.length > 0;
  $("lead").hidden = list.length === 0;
  $("auto").hidden = !(waiting && signedIn);
  $("signin").hidden = !(list.length > 0 && !signedIn);
  // The cards are made anew; a keyboard user's focus stays on the same button of the same row.
  const cards = $("list");
  const focused = cards.contains(document.activeElement) ? document.activeElement.dataset : null;
  cards.replaceChildren(...list.map((r) => card(r, signedIn)));
  if (focused && focused.row) {
    const again = [...cards.querySelectorAll("button")].find(
      (b) => b.dataset.row === focused.row && b.dataset.action === focused.action,
    );
    if (again) again.focus();
  }
}

await localize();
for (const [id, command] of [["signin", "local_sign_in"], ["back", "local_open_server"]]) {
  const b = $(id);
  b.addEventListener("click", busy(b, () => invoke(command).catch((e) => console.error(command, "failed:", e))));
}
try {
  await refresh();
} catch (e) {
  showError($("error"), e);
}
setInterval(() => refresh().catch(() => {}), REFRESH_MS);
