// Update required: install on a click. A successful install restarts the program during the call;
// a failure shows the manual advice and lets the user try again.
import { $, invoke, localize } from "./app.js";

await localize();
const button = $("update");
const working = $("working");
const manual = $("manual");
button.addEventListener("click", async () => {
  button.disabled = true;
  manual.hidden = true;
  working.hidden = false;
  try {
    await invoke("local_install_update");
  } catch (e) {
    console.error("local_install_update failed:", e);
    manual.hidden = false;
    button.disabled = false;
  } finally {
    working.hidden = true;
  }
});
