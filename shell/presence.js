// The recording presence card: its label comes in the fragment; a click brings the note forward.
import { $, busy, invoke } from "./app.js";

function fragmentText() {
  try {
    return decodeURIComponent(location.hash.slice(1).replace(/\+/g, " "));
  } catch {
    return "";
  }
}

const button = $("presence");
const label = fragmentText();
if (label !== "") {
  button.title = label;
  button.setAttribute("aria-label", label);
}
button.addEventListener("click", busy(button, () => invoke("local_presence_open").catch(() => {})));
