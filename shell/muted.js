// The muted hint: its texts come in the fragment as form parameters; Unmute, ×, or a click on
// the card to open the note being recorded.
import { $, busy, invoke } from "./app.js";

const params = new URLSearchParams(location.hash.slice(1));
const text = (key) => params.get(key) ?? "";

$("title").textContent = text("t");
$("body").textContent = text("b");
const unmute = $("unmute");
unmute.textContent = text("u");
unmute.hidden = text("u") === "";
const close = $("close");
close.setAttribute("aria-label", text("c"));
unmute.addEventListener("click", busy(unmute, () => invoke("local_muted_unmute").catch(() => {})));
close.addEventListener("click", busy(close, () => invoke("local_muted_close").catch(() => {})));
document.querySelector(".card").addEventListener("click", (ev) => {
  if (!(ev.target instanceof Element) || ev.target.closest("button")) return;
  invoke("local_muted_open").catch(() => {});
});
