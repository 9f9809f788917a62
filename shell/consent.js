// Consent before the first recording: agreeing records it and resumes the start that waited;
// either answer returns the window to the service's page.
import { $, busy, invoke, localize } from "./app.js";

await localize();
for (const [id, command] of [["accept", "local_accept_consent"], ["decline", "local_decline_consent"]]) {
  const button = $(id);
  button.addEventListener("click", busy(button, () => invoke(command).catch((e) => console.error(command, "failed:", e))));
}
