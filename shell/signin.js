// Sign-in: the browser sign-in, the waiting line while it is pending, and the unsent note.
import { $, busy, invoke, localize } from "./app.js";

await localize();
let status = null;
try {
  status = await invoke("local_status");
} catch (e) {
  console.error("local_status failed:", e);
}
const asked = new URLSearchParams(location.search).has("waiting");
$("waiting").hidden = !(asked && status && status.waitingForSignIn === true);
$("unsent").hidden = !(status && Number(status.unsent) > 0);
const button = $("signin");
button.addEventListener(
  "click",
  busy(button, async () => {
    try {
      await invoke("local_sign_in");
      $("waiting").hidden = false;
    } catch (e) {
      console.error("local_sign_in failed:", e);
    }
  }),
);
