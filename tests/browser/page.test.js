// Chromium as the main window's page: the service's web app calls the program through the page
// bridge and the headless shell's loopback channel, as it would in the webview.
//
//   VORNU_BIN=… VORNU_STAND_IN_SERVICE=… node --test tests/browser/page.test.js
"use strict";

const assert = require("node:assert/strict");
const { after, before, test } = require("node:test");
const { open, post, stopCleanly, waitFor } = require("./harness");

let h;

before(async () => {
  h = await open({ vornu: process.env.VORNU_BIN, service: process.env.VORNU_STAND_IN_SERVICE, speed: 8 });
  await h.follow();
});

after(() => stopCleanly(h, "the program ends cleanly on SIGTERM"));

const serverPage = () => `${h.serverUrl}/app`;
// The same service under another name: another origin for the browser and the program alike.
const otherOriginPage = () => `http://localhost:${h.servicePort}/app`;
const localPage = "http://vornu.localhost/index.html";

// A call through the shell's own invoke, as any script of the page could make it.
function shellInvoke(command, args) {
  return h.page.evaluate(
    ([c, a]) =>
      window.__VORNU_IPC__.invoke(c, a).then(
        (value) => ({ resolved: true, value }),
        (e) => ({ resolved: false, rejection: e instanceof Error ? e.message : e }),
      ),
    [command, args || {}],
  );
}

function bridge(expression) {
  return h.page.evaluate(
    (src) =>
      Promise.resolve()
        .then(() => (0, eval)(src))
        .then(
          (value) => ({ resolved: true, value }),
          (e) => ({ resolved: false, rejection: e instanceof Error ? e.message : e }),
        ),
    expression,
  );
}

test("window.vornuNative is frozen, not writable, and only on the server's pages", async () => {
  await h.page.goto(serverPage());
  const facts = await h.page.evaluate(() => {
    const d = Object.getOwnPropertyDescriptor(window, "vornuNative");
    const before = window.vornuNative;
    try {
      window.vornuNative = { start: () => "replaced" };
    } catch (e) {}
    try {
      window.vornuNative.start = () => "replaced";
    } catch (e) {}
    return {
      type: typeof before,
      writable: d.writable,
      configurable: d.configurable,
      frozen: Object.isFrozen(before),
      nestedFrozen: [before.captions, before.mic, before.systemAudio, before.tray].every(Object.isFrozen),
      same: window.vornuNative === before && typeof before.start === "function" && before.start.toString().includes("bridge_start"),
      platform: before.platform,
    };
  });
  assert.deepEqual(facts, {
    type: "object",
    writable: false,
    configurable: false,
    frozen: true,
    nestedFrozen: true,
    same: true,
    platform: facts.platform,
  });
  assert.equal(typeof facts.platform, "string");

  for (const address of [localPage, otherOriginPage()]) {
    await h.page.goto(address);
    const seen = await h.page.evaluate(() => ({
      native: typeof window.vornuNative,
      shell: typeof window.__VORNU_IPC__,
    }));
    assert.deepEqual(seen, { native: "undefined", shell: "object" }, address);
  }
});

test("state() answers the exact idle object", async () => {
  await h.page.goto(serverPage());
  const r = await bridge("window.vornuNative.state()");
  assert.deepEqual(r, {
    resolved: true,
    value: {
      enabled: true,
      external: false,
      recording: false,
      meetingId: null,
      sessionId: null,
      startedAt: null,
      chunks: 0,
      uploaded: 0,
      level: { ours: -90, theirs: -90, mic: -90, computer: -90 },
      error: null,
      notice: null,
      muted: false,
      mutedTalking: false,
      theirsMuted: false,
      theirsSounding: false,
      micSilent: false,
      captions: { appEnabled: true, enabled: true },
      prompt: null,
    },
  });
});

test("setMuted(1) rejects \"bad value\" without a command", async () => {
  await h.page.goto(serverPage());
  const calls = [];
  const seen = (req) => {
    if (req.url().startsWith("http://ipc.localhost/invoke") && req.method() === "POST") calls.push(req.postData());
  };
  h.page.on("request", seen);
  const r = await bridge("window.vornuNative.setMuted(1)");
  // A call that does go out is seen, so that the count below means something.
  const s = await bridge("window.vornuNative.state()");
  await waitFor("the state call to be seen", () => calls.length >= 1, 10000);
  h.page.off("request", seen);
  assert.deepEqual(r, { resolved: false, rejection: "bad value" });
  assert.equal(s.resolved, true);
  assert.equal(calls.length, 1);
  assert.match(calls[0], /"command":"bridge_state"/);
});

test("a local page calling a bridge_ command, and another origin calling anything, are refused", async () => {
  await h.page.goto(localPage);
  assert.deepEqual(await shellInvoke("bridge_state"), {
    resolved: false,
    rejection: "Command bridge_state not allowed by ACL",
  });
  // The local page's own commands pass the ACL on the same path.
  const status = await shellInvoke("local_status");
  assert.equal(status.resolved, true);
  assert.deepEqual(Object.keys(status.value).sort(), ["belowMinimum", "signedIn", "unsent", "updateConfigured", "waitingForSignIn"]);

  await h.page.goto(otherOriginPage());
  for (const command of ["bridge_state", "bridge_start", "local_status"]) {
    assert.deepEqual(await shellInvoke(command), {
      resolved: false,
      rejection: `Command ${command} not allowed by ACL`,
    });
  }
  // Nothing started from there.
  await h.page.goto(serverPage());
  assert.equal((await bridge("window.vornuNative.state()")).value.recording, false);
  assert.deepEqual(await h.recordings(), []);
});

test("the channel takes calls only with this run's token, from a page on the request's origin", async () => {
  const token = await h.channelToken();
  const port = h.channel.channel;
  const call = (page) => JSON.stringify({ command: "bridge_state", args: {}, page, top: true, stream: "s1" });
  const origin = h.serverUrl;
  assert.equal((await post(port, "/invoke", { Origin: origin, "Content-Type": "application/json" }, call(serverPage()))).status, 403);
  assert.equal(
    (await post(port, "/invoke", { Origin: origin, "X-Vornu-Token": "0".repeat(32) }, call(serverPage()))).status,
    403,
  );
  // A page that names an address on an origin other than the one its browser vouches for.
  assert.equal((await post(port, "/invoke", { Origin: "http://vornu.localhost", "X-Vornu-Token": token }, call(serverPage()))).status, 403);
  assert.equal((await post(port, "/invoke", { "X-Vornu-Token": token }, call(serverPage()))).status, 403);
  assert.equal((await post(port, "/invoke", { Origin: origin, "X-Vornu-Token": token }, call(serverPage()))).status, 200);
  // Window state is the driver's: never to a page's request, nor without the control token.
  await assert.rejects(h.window.call({ channel: { ...h.channel, control: token } }, "main"), /403/);
  await waitFor("the refusals in the log", () => {
    const log = h.log();
    return (
      log.includes("a page channel call without this run's token was refused") &&
      log.includes("a page channel call from a page not on its request's origin was refused") &&
      log.includes("a page channel call without a page origin was refused")
    );
  });
});

test("start() and stop() from the page record a meeting the service receives whole", async () => {
  await h.page.goto(serverPage());
  assert.deepEqual(await bridge("window.vornuNative.start()"), { resolved: true, value: null });
  const recording = await waitFor("the registration", async () => (await h.recordings())[0], 60000);
  assert.equal(recording.registration.meta.startTrigger, "manual");

  const during = await waitFor(
    "two chunks recorded",
    async () => {
      const s = (await bridge("window.vornuNative.state()")).value;
      return s.recording && s.chunks >= 2 && s;
    },
    120000,
    250,
  );
  assert.equal(during.sessionId, recording.id);
  assert.equal(during.meetingId, recording.registration.meetingId);
  assert.match(during.startedAt, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/);
  assert.equal(during.error, null);

  assert.deepEqual(await bridge("window.vornuNative.stop()"), { resolved: true, value: null });
  const finished = await waitFor(
    "the finish",
    async () => {
      const r = (await h.recordings()).find((x) => x.id === recording.id);
      return r && r.finishes.length > 0 && r;
    },
    120000,
    250,
  );
  const expected = finished.finishes[0].expectedChunks;
  for (const track of ["ours", "theirs"]) {
    assert.ok(expected[track] >= 2, `${track}: ${JSON.stringify(expected)}`);
    assert.deepEqual(finished.chunks[track], [...Array(expected[track]).keys()], track);
  }
  const total = expected.ours + expected.theirs;
  const afterStop = await waitFor(
    "every chunk counted as uploaded",
    async () => {
      const s = (await bridge("window.vornuNative.state()")).value;
      return !s.recording && s.uploaded === total && s;
    },
    60000,
    250,
  );
  assert.equal(afterStop.sessionId, recording.id);
  assert.equal(afterStop.startedAt, during.startedAt);
  assert.equal(afterStop.chunks, total);
  assert.deepEqual(afterStop.level, { ours: -90, theirs: -90, mic: -90, computer: -90 });
  assert.equal(afterStop.muted, false);
});
