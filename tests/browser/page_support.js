// Shared by the local page tests: where screenshots go, the commands a page sent, and the page
// being filled.
"use strict";

const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");

const LOCAL = "http://vornu.localhost";
const XSS = "<img src=x onerror=window.__vornuInjected=1>";

// One picture per page and language, for a person to look at; never compared. A starved headless
// Chromium sometimes has no frame to give ("Unable to capture screenshot"): asked again after a
// moment, it has one.
async function screenshot(page, name) {
  const dir = process.env.VORNU_PAGE_SHOTS || path.join(os.tmpdir(), "vornu-page-shots");
  fs.mkdirSync(dir, { recursive: true });
  for (let attempt = 1; ; attempt++) {
    try {
      await page.screenshot({ path: path.join(dir, `${name}.png`), fullPage: true });
      return;
    } catch (e) {
      if (attempt >= 3 || !/Unable to capture screenshot/.test(String(e && e.message))) throw e;
      await new Promise((r) => setTimeout(r, 500 * attempt));
    }
  }
}

// The commands the page sends over the channel, in order, with their arguments.
function recordCommands(page) {
  const sent = [];
  page.on("request", (r) => {
    if (r.method() !== "POST" || r.url() !== "http://ipc.localhost/invoke") return;
    try {
      const b = JSON.parse(r.postData() || "{}");
      sent.push({ command: b.command, args: b.args });
    } catch {}
  });
  return {
    sent,
    count: (command) => sent.filter((c) => c.command === command).length,
    clear: () => sent.splice(0, sent.length),
  };
}

// The page's clock, stopped: its timers run only when the test moves the clock on.
async function stopClock(page) {
  const now = Date.now();
  await page.clock.install({ time: now });
  await page.clock.pauseAt(now + 1000);
}

async function shown(page) {
  await page.waitForSelector("body:not([hidden])", { state: "attached" });
}

module.exports = { LOCAL, XSS, screenshot, recordCommands, shown, stopClock };
