// The server cannot be reached: try again on a click and every 15 s by itself. Each call runs
// the program's routing, which replaces this page once the server answers.
import { $, busy, invoke, localize } from "./app.js";

const RETRY_MS = 15000;

await localize();
const retry = $("retry");
retry.addEventListener("click", busy(retry, () => invoke("local_open_server").catch(() => {})));
setInterval(() => {
  invoke("local_open_server").catch(() => {});
}, RETRY_MS);
