// Live captions reaching the service's page in headless Chromium: how many caption DOM events
// arrive per second with the stand-in audio and vendor running `SPEED` times faster than real
// time, and whether 200 of them come in seq order with none lost or repeated.
//
//   node bench/page_captions.js VORNU STAND_IN_SERVICE VENDOR_SERVER [SPEED] [EVENTS]
// with the Release build of bench/page_channel_roundtrip.js.
"use strict";

const { open, waitFor } = require("../tests/browser/harness");

async function main() {
  const [vornu, service, vendor, speedArg, eventsArg] = process.argv.slice(2);
  const speed = Number(speedArg || 16);
  const wanted = Number(eventsArg || 200);
  if (!vornu || !service || !vendor) {
    console.error("usage: page_captions.js VORNU STAND_IN_SERVICE VENDOR_SERVER [SPEED] [EVENTS]");
    return 2;
  }
  const h = await open({ vornu, service, vendor, speed });
  try {
    await h.page.goto(`${h.serverUrl}/app`);
    await h.page.evaluate(() => window.vornuNative.start());
    await waitFor("live captions", () => h.page.evaluate(() => window.standInCaptions.length > 0), 60000);
    const first = await h.page.evaluate(() => window.standInCaptions.length);
    const t0 = Date.now();
    await waitFor(`${wanted} more caption events`,
                  () => h.page.evaluate((n) => window.standInCaptions.length >= n, first + wanted), 300000, 20);
    const seconds = (Date.now() - t0) / 1000;
    const events = await h.page.evaluate(() => window.standInCaptions.map((e) => e.seq));
    await h.page.evaluate(() => window.vornuNative.stop());
    const slice = events.slice(first, first + wanted);
    let gaps = 0;
    for (let i = 1; i < slice.length; i++) if (slice[i] !== slice[i - 1] + 1) gaps++;
    console.log(`speed ${speed}x: ${wanted} caption events in ${seconds.toFixed(2)} s ` +
                `(${(wanted / seconds).toFixed(1)} events/s), out of order or lost: ${gaps}`);
    return gaps === 0 ? 0 : 1;
  } finally {
    await h.stop();
  }
}

main().then(
  (code) => process.exit(code),
  (e) => {
    console.error(e && e.stack ? e.stack : String(e));
    process.exit(1);
  },
);
