// From navigation to the texts in place, per local page, in headless Chromium against the running
// program: the page's own script, its local_strings (or its fragment) and the program's answer.
// The time is the page's own clock from the navigation's start to the moment the body is shown
// with every marked element filled. Prints p50, p90 and the maximum in milliseconds.
//
//   node bench/local_pages_load.js VORNU STAND_IN_SERVICE [LOADS]
// The prompt page is loaded in the main window here, so its local_prompt is refused (as it is with
// no prompt open) and it draws the empty card; the path (script, one call, the body shown) is the same.
"use strict";

const { open } = require("../tests/browser/harness");

const PAGES = [
  "index.html",
  "offline.html",
  "signin.html",
  "update.html",
  "consent.html",
  "recordings.html",
  "settings.html",
  "prompt.html",
  "presence.html#Open+the+note+being+recorded",
  "muted.html#t=You%27re+muted&b=You+are+talking+while+muted.&c=Close&u=Unmute",
];

// Runs on every document: notes when the page is shown with its texts in place.
function watchReady() {
  const ready = () => {
    const b = document.body;
    if (!b || b.hidden) return false;
    if ([...document.querySelectorAll("[data-t]")].some((e) => e.textContent === "")) return false;
    const title = document.getElementById("title");
    if (location.pathname === "/muted.html" && (!title || title.textContent === "")) return false;
    const presence = document.getElementById("presence");
    if (location.pathname === "/presence.html" && (!presence || !presence.hasAttribute("aria-label"))) return false;
    return true;
  };
  const o = new MutationObserver(() => {
    if (window.__readyAt === undefined && ready()) {
      window.__readyAt = performance.now();
      o.disconnect();
    }
  });
  o.observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
}

function percentile(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

async function main() {
  const [vornu, service, loadsArg] = process.argv.slice(2);
  const loads = Number(loadsArg || 30);
  if (!vornu || !service || !(loads >= 3)) {
    console.error("usage: local_pages_load.js VORNU STAND_IN_SERVICE [LOADS]");
    return 2;
  }
  const h = await open({ vornu, service, beforeShell: `(${watchReady})();` });
  try {
    const page = h.page;
    for (const name of PAGES) {
      const samples = [];
      for (let i = 0; i < loads + 3; i++) {
        // From a blank page each time: a second navigation that changes only the fragment
        // would not load the page again.
        await page.goto("about:blank");
        await page.goto(`http://vornu.localhost/${name}`);
        await page.waitForFunction(() => window.__readyAt !== undefined, null, { timeout: 10000 });
        // The first loads warm the browser's caches and the program's paths.
        if (i >= 3) samples.push(await page.evaluate(() => window.__readyAt));
      }
      const s = samples.sort((a, b) => a - b);
      const f = (v) => v.toFixed(1);
      console.log(`${name.split("#")[0].padEnd(16)} loads=${s.length} p50=${f(percentile(s, 50))} ms p90=${f(percentile(s, 90))} ms max=${f(s[s.length - 1])} ms`);
    }
  } finally {
    await h.stop();
  }
  return 0;
}

main().then(
  (code) => process.exit(code),
  (e) => {
    console.error(e);
    process.exit(1);
  },
);
