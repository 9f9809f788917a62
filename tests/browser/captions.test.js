// Live captions reach the service's page in the browser as DOM events, in seq order, and a
// message lost on the way is made good from the program's history (captions.since).
//
//   VORNU_BIN=… VORNU_STAND_IN_SERVICE=… VORNU_VENDOR_SERVER=… node --test tests/browser/captions.test.js
"use strict";

const assert = require("node:assert/strict");
const { after, before, test } = require("node:test");
const { open, stopCleanly, waitFor } = require("./harness");

// Runs before the shell's script: the first caption channel message with index 2 is lost, as
// a message of a webview's channel may be.
const loseOneMessage = `(() => {
  const Real = window.EventSource;
  window.__lostCaption = null;
  window.EventSource = class extends Real {
    set onmessage(fn) {
      super.onmessage = (e) => {
        let m = null;
        try { m = JSON.parse(e.data); } catch (x) {}
        if (window.__lostCaption === null && m && m.message && m.message.index === 2) {
          window.__lostCaption = m.message.message;
          return;
        }
        fn(e);
      };
    }
    get onmessage() { return super.onmessage; }
  };
})();`;

let h;

before(async () => {
  h = await open({
    vornu: process.env.VORNU_BIN,
    service: process.env.VORNU_STAND_IN_SERVICE,
    vendor: process.env.VORNU_VENDOR_SERVER,
    speed: 8,
    beforeShell: loseOneMessage,
  });
});

after(() => stopCleanly(h));

test("captions arrive as DOM events in seq order, a lost message filled from captions.since", async () => {
  await h.page.goto(`${h.serverUrl}/app`);
  assert.equal(await h.page.evaluate(() => window.vornuNative.start()), null);
  // Past the page bridge's limit of held messages, it reads the gap from the history.
  await waitFor(
    "a hundred captions on the page",
    () => h.page.evaluate(() => window.__lostCaption !== null && window.standInCaptions.length >= 100),
    180000,
    250,
  ).catch(async (e) => {
    const got = await h.page.evaluate(() => ({ n: window.standInCaptions.length, lost: window.__lostCaption !== null }));
    throw new Error(`${e.message}: ${got.n} on the page, the lost one ${got.lost ? "taken" : "not yet taken"}`);
  });
  assert.equal(await h.page.evaluate(() => window.vornuNative.stop()), null);
  const { events, lost } = await h.page.evaluate(() => ({
    events: window.standInCaptions.slice(),
    lost: window.__lostCaption,
  }));
  const seqs = events.map((e) => e.seq);
  assert.ok(seqs.every((s) => Number.isInteger(s)), "every event has its seq");
  for (let i = 1; i < seqs.length; i++) assert.equal(seqs[i], seqs[i - 1] + 1, `no event lost or repeated at ${i}`);
  assert.ok(Number.isInteger(lost.seq));
  assert.deepEqual(events.find((e) => e.seq === lost.seq), lost, "the lost message's event came from the history");
  assert.ok(events.some((e) => e.text === "hello there"), "the vendor's words reached the page");
});
