// The cost of a `bridge_state` round trip over the loopback page channel while a recording and
// its live captions run: from the service's page in headless Chromium (vornuNative.state(), the
// whole path a page's call takes; beside it a plain fetch of the service's own origin, the
// browser's share) and from a bare HTTP client on a kept connection (the channel and the
// dispatcher without the browser). Prints p50, p99 and the maximum in milliseconds.
//
//   node bench/page_channel_roundtrip.js VORNU STAND_IN_SERVICE VENDOR_SERVER [CALLS]
// with the Release build scripts/run makes (build/release: vornu, tools/stand_in_service, and
// tools/vendor_server built with `cmake --build build/release --target vendor_server`).
"use strict";

const http = require("node:http");
const { open, waitFor } = require("../tests/browser/harness");

function percentile(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

function report(name, samples) {
  const s = samples.slice().sort((a, b) => a - b);
  const f = (v) => v.toFixed(3);
  console.log(`${name.padEnd(34)} calls=${s.length} p50=${f(percentile(s, 50))} ms p99=${f(percentile(s, 99))} ms max=${f(s[s.length - 1])} ms`);
}

const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });

function post(port, headers, body) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: "127.0.0.1", port, path: "/invoke", method: "POST", headers, agent }, (res) => {
      let text = "";
      res.setEncoding("utf8");
      res.on("data", (c) => (text += c));
      res.on("end", () => (res.statusCode === 200 ? resolve(text) : reject(new Error(`status ${res.statusCode}`))));
    });
    req.on("error", reject);
    req.end(body);
  });
}

async function main() {
  const [vornu, service, vendor, callsArg] = process.argv.slice(2);
  const calls = Number(callsArg || 1000);
  if (!vornu || !service || !vendor || !(calls >= 10)) {
    console.error("usage: page_channel_roundtrip.js VORNU STAND_IN_SERVICE VENDOR_SERVER [CALLS]");
    return 2;
  }
  const h = await open({ vornu, service, vendor, speed: 1 });
  try {
    const page = `${h.serverUrl}/app`;
    await h.page.goto(page);
    await h.page.evaluate(() => window.vornuNative.start());
    await waitFor("the recording", () => h.page.evaluate(() => window.vornuNative.state().then((s) => s.recording)), 60000);
    await waitFor("live captions", () => h.page.evaluate(() => window.standInCaptions.length > 0), 60000);

    const inPage = await h.page.evaluate(async (n) => {
      for (let i = 0; i < 50; i++) await window.vornuNative.state();
      const out = [];
      for (let i = 0; i < n; i++) {
        const t = performance.now();
        await window.vornuNative.state();
        out.push(performance.now() - t);
      }
      return out;
    }, calls);
    report("bridge_state from the page", inPage);
    const plainFetch = await h.page.evaluate(async (n) => {
      const out = [];
      for (let i = 0; i < n; i++) {
        const t = performance.now();
        await fetch("/_stand_in/recordings").then((r) => r.text());
        out.push(performance.now() - t);
      }
      return out;
    }, calls);
    report("a same-origin fetch from the page", plainFetch);

    const main = await h.window("main");
    const token = /var TOKEN = "([0-9a-f]{32})"/.exec(main.shellScript)[1];
    const headers = { Origin: h.serverUrl, "X-Vornu-Token": token, "Content-Type": "application/json" };
    const body = JSON.stringify({ command: "bridge_state", args: {}, page, top: true, stream: "bench" });
    for (let i = 0; i < 50; i++) await post(h.channel.channel, headers, body);
    const bare = [];
    for (let i = 0; i < calls; i++) {
      const t = process.hrtime.bigint();
      await post(h.channel.channel, headers, body);
      bare.push(Number(process.hrtime.bigint() - t) / 1e6);
    }
    report("bridge_state from a bare client", bare);
    const captions = await h.page.evaluate(() => window.standInCaptions.length);
    console.log(`caption events on the page meanwhile: ${captions}`);
    await h.page.evaluate(() => window.vornuNative.stop());
  } finally {
    await h.stop();
  }
  return 0;
}

main().then(
  (code) => process.exit(code),
  (e) => {
    console.error(e && e.stack ? e.stack : String(e));
    process.exit(1);
  },
);
