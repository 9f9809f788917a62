// The meeting prompt card: draws the view the program gives, sends each click back with the
// prompt's id, and asks the program to resize the window around the menu. Every text of the
// view (titles, colleagues' names) goes in as text.
import { $, busy, invoke } from "./app.js";

const MENU_COMMANDS = {
  join: "local_prompt_join",
  record: "local_prompt_accept",
  openVornu: "local_prompt_open_vornu",
  notificationSettings: "local_prompt_settings",
};
const ASSETS = { meet: "assets/meet.svg", zoom: "assets/zoom.svg", record: "assets/record.svg" };
const MENU_ASSETS = { meet: "assets/meet.svg", zoom: "assets/zoom.svg", record: "assets/record-menu.svg" };
const CAMERAS = new Set(["teams", "webex"]);
const SERVICES = new Set(["meet", "zoom", "teams", "webex"]);
const SVG = "http://www.w3.org/2000/svg";
const REFRESH_MS = 20000;

let menuOpen = false;
let id = null;

function camera() {
  const svg = document.createElementNS(SVG, "svg");
  svg.setAttribute("viewBox", "0 0 24 24");
  svg.setAttribute("aria-hidden", "true");
  svg.setAttribute("focusable", "false");
  const path = document.createElementNS(SVG, "path");
  path.setAttribute("fill", "#fff");
  path.setAttribute("d", "M4 6h9a2.5 2.5 0 0 1 2.5 2.5v7A2.5 2.5 0 0 1 13 18H4a2.5 2.5 0 0 1-2.5-2.5v-7A2.5 2.5 0 0 1 4 6Zm13 4.4L22.5 7v10L17 13.6Z");
  svg.append(path);
  return svg;
}

function icon(glyph, set) {
  if (typeof glyph === "string" && Object.hasOwn(set, glyph)) {
    const img = document.createElement("img");
    img.src = set[glyph];
    img.alt = "";
    return img;
  }
  if (CAMERAS.has(glyph)) {
    const span = document.createElement("span");
    span.className = `camera ${glyph}`;
    span.append(camera());
    return span;
  }
  return null;
}

function present(v) {
  return typeof v === "string" && v !== "";
}

function drawDetail(view) {
  const text = [view.lead, view.status, view.time, view.detail].filter(present).join(" · ");
  const d = $("detail");
  d.textContent = text;
  d.title = text;
  d.hidden = text === "";
}

function neededHeight() {
  const body = getComputedStyle(document.body);
  let h = parseFloat(body.paddingTop) + parseFloat(body.paddingBottom) + $("card").getBoundingClientRect().height;
  const menu = $("menu");
  if (!menu.hidden) h += menu.getBoundingClientRect().height + parseFloat(getComputedStyle(menu).marginTop);
  return Math.ceil(h);
}

function reportHeight(open) {
  return invoke("local_prompt_menu", { open, height: neededHeight() }).catch(() => {});
}

async function setMenu(open) {
  if (open === menuOpen) return;
  menuOpen = open;
  const more = $("more");
  more.setAttribute("aria-expanded", open ? "true" : "false");
  const menu = $("menu");
  if (open) {
    // Laid out unseen, so the window grows before the menu shows and no clipped menu is drawn.
    menu.classList.add("measuring");
    menu.hidden = false;
    await reportHeight(true);
    menu.classList.remove("measuring");
    const first = menu.querySelector("button");
    if (first) first.focus();
  } else {
    menu.hidden = true;
    await reportHeight(false);
  }
}

function buildMenu(view) {
  const rows = (Array.isArray(view.menu) ? view.menu : []).filter((r) => r && Object.hasOwn(MENU_COMMANDS, r.key));
  if (rows.length === 0) return;
  const menu = $("menu");
  rows.forEach((row, i) => {
    if (row.key === "notificationSettings" && i > 0) {
      const rule = document.createElement("div");
      rule.className = "menu-rule";
      rule.setAttribute("role", "separator");
      menu.append(rule);
    }
    const b = document.createElement("button");
    b.type = "button";
    b.setAttribute("role", "menuitem");
    const img = icon(row.glyph, MENU_ASSETS);
    if (img) {
      const box = document.createElement("span");
      box.className = "menu-icon";
      box.append(img);
      b.append(box);
    }
    const label = document.createElement("span");
    label.textContent = String(row.label ?? "");
    b.append(label);
    const command = MENU_COMMANDS[row.key];
    b.addEventListener("click", async () => {
      await setMenu(false);
      invoke(command, row.key === "notificationSettings" ? undefined : { id }).catch(() => {});
    });
    menu.append(b);
  });
  const more = $("more");
  more.title = String(view.more ?? "");
  more.setAttribute("aria-label", String(view.more ?? ""));
  more.hidden = false;
  $("divider").hidden = false;
  more.addEventListener("click", () => setMenu(!menuOpen));
  window.addEventListener("blur", () => setMenu(false));
}

function wire(button, command) {
  button.addEventListener("click", busy(button, () => invoke(command, { id }).catch(() => {})));
}

function draw(view) {
  id = view.id;
  document.documentElement.lang = view.lang === "en" ? "en" : "ja";
  const title = $("title");
  title.textContent = String(view.title ?? "");
  title.title = String(view.title ?? "");
  drawDetail(view);
  const notice = view.autoStarted === true;
  if (notice && present(view.tellThem)) {
    const tell = $("tellThem");
    tell.textContent = view.tellThem;
    tell.title = view.tellThem;
    tell.hidden = false;
  }
  const close = $("close");
  close.title = String(view.dismiss ?? "");
  close.setAttribute("aria-label", String(view.dismiss ?? ""));
  wire(close, "local_prompt_dismiss");
  const open = $("open");
  open.setAttribute("aria-label", `${view.open ?? ""}: ${view.title ?? ""}`);
  if (notice) open.disabled = true;
  else {
    open.title = String(view.open ?? "");
    wire(open, "local_prompt_open_vornu");
  }
  $("action").textContent = String(view.action ?? "");
  const glyph = icon(view.glyph, ASSETS);
  if (glyph) {
    $("glyph").append(glyph);
    $("glyph").hidden = false;
  }
  const primary = $("primary");
  if (notice) {
    $("split").classList.add("danger");
    wire(primary, "local_prompt_stop");
  } else {
    if (view.glyph === "record") {
      primary.title = String(view.tellThem ?? "");
      primary.setAttribute("aria-label", `${view.action ?? ""}. ${view.tellThem ?? ""}`);
    }
    wire(primary, SERVICES.has(view.glyph) ? "local_prompt_join" : "local_prompt_accept");
  }
  buildMenu(view);
  document.addEventListener("keydown", (ev) => {
    if (ev.key !== "Escape") return;
    if (menuOpen) setMenu(false);
    else invoke("local_prompt_dismiss", { id }).catch(() => {});
  });
  if (present(view.status) && !notice)
    setInterval(async () => {
      const next = await invoke("local_prompt").catch(() => null);
      if (next && next.id === id) drawDetail(next);
    }, REFRESH_MS);
}

const view = await invoke("local_prompt").catch(() => null);
if (view) draw(view);
document.body.hidden = false;
if (view) reportHeight(false);
