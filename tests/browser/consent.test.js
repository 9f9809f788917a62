// A start before the user agreed to recording: the main window goes to the consent page, and
// agreeing there resumes the start the service's page asked for.
//
//   VORNU_BIN=… VORNU_STAND_IN_SERVICE=… node --test tests/browser/consent.test.js
"use strict";

const assert = require("node:assert/strict");
const { after, before, test } = require("node:test");
const { open, stopCleanly, waitFor } = require("./harness");
const { screenshot } = require("./page_support");

let h;

before(async () => {
  h = await open({ vornu: process.env.VORNU_BIN, service: process.env.VORNU_STAND_IN_SERVICE, speed: 8, consent: false });
});

after(() => stopCleanly(h));

test("the consent refusal opens consent.html, and accepting there resumes the start", async () => {
  const app = `${h.serverUrl}/app`;
  await h.page.goto(app);
  // The loads of the window from now on: the page left behind keeps sending commands, and each
  // puts its own address back as the window's, so `url` may show a load only for a moment.
  const loadedSince = async (n) => (await h.window("main")).history.slice(n);
  let seen = (await h.window("main")).history.length;
  assert.equal(await h.page.evaluate(() => window.vornuNative.start()), null);
  const consent = "http://vornu.localhost/consent.html";
  await waitFor("the consent page", async () => (await loadedSince(seen)).includes(consent));
  assert.deepEqual(await h.recordings(), []);

  // The browser follows the program to its page; its agree-and-record button, from the keyboard.
  await h.follow("main", consent);
  assert.equal(h.page.url(), "http://vornu.localhost/consent.html");
  await h.page.waitForSelector("body:not([hidden])", { state: "attached" });
  assert.equal(await h.page.textContent("#accept"), "Agree and start recording");
  await screenshot(h.page, "consent-en");
  seen = (await h.window("main")).history.length;
  await h.page.focus("#accept");
  await h.page.keyboard.press("Enter");

  // Back on the page that asked, and the start it asked for goes ahead.
  await waitFor("the service's page again", async () => (await loadedSince(seen)).includes(app));
  await h.follow("main", app);
  const recording = await waitFor("the registration", async () => (await h.recordings())[0], 60000);
  assert.equal(recording.registration.meta.startTrigger, "manual");
  const s = await waitFor("the recording", async () => {
    const v = await h.page.evaluate(() => window.vornuNative.state());
    return v.recording && v;
  }, 60000);
  assert.equal(s.sessionId, recording.id);
  assert.equal(await h.page.evaluate(() => window.vornuNative.stop()), null);
});
