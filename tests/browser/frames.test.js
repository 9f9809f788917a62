// A frame of another origin inside the service's page: the main window is its top document, so
// the frame's calls are refused and leave the window, the page's own calls and its captions as
// they were.
//
//   VORNU_BIN=… VORNU_STAND_IN_SERVICE=… VORNU_VENDOR_SERVER=… node --test tests/browser/frames.test.js
"use strict";

const assert = require("node:assert/strict");
const { after, before, test } = require("node:test");
const { open, post, stopCleanly, waitFor } = require("./harness");

let h;

before(async () => {
  h = await open({
    vornu: process.env.VORNU_BIN,
    service: process.env.VORNU_STAND_IN_SERVICE,
    vendor: process.env.VORNU_VENDOR_SERVER,
    speed: 8,
  });
});

after(() => stopCleanly(h));

const CALLS = 150;

// `count` calls in a row from the document behind `target` (the page or a frame), each answer kept.
function calls(target, command, count) {
  return target.evaluate(
    async ([c, n]) => {
      const out = [];
      for (let i = 0; i < n; i++) {
        out.push(
          await window.__VORNU_IPC__.invoke(c, {}).then(
            (value) => ({ resolved: true, value }),
            (e) => ({ resolved: false, rejection: e instanceof Error ? e.message : e }),
          ),
        );
      }
      return out;
    },
    [command, count],
  );
}

test("a frame's calls are refused; the page's own calls all answer and its captions keep coming", async () => {
  const serverPage = `${h.serverUrl}/app`;
  const framePage = `http://localhost:${h.servicePort}/app?frame=1`;
  await h.page.goto(serverPage);
  // What goes to the program's channel, by the document that sent it.
  const sent = { page: 0, frame: 0 };
  h.page.on("request", (r) => {
    if (r.url() !== "http://ipc.localhost/invoke" || r.method() !== "POST") return;
    sent[r.frame() === h.page.mainFrame() ? "page" : "frame"] += 1;
  });
  await h.page.evaluate((src) => {
    const f = document.createElement("iframe");
    f.src = src;
    document.body.append(f);
  }, framePage);
  const frame = await waitFor("the frame's document", async () => {
    const f = h.page.frames().find((x) => x.url() === framePage);
    return f && (await f.evaluate(() => document.readyState === "complete")) && f;
  });
  assert.deepEqual(
    await frame.evaluate(() => ({ native: typeof window.vornuNative, shell: typeof window.__VORNU_IPC__ })),
    { native: "undefined", shell: "object" },
  );

  assert.equal(await h.page.evaluate(() => window.vornuNative.start()), null);
  await waitFor("the first captions", () => h.page.evaluate(() => window.standInCaptions.length >= 3), 120000, 250).catch(
    (e) => {
      // What the program made of the recording and its caption socket is the only clue to why
      // none came: whether the start went through, the socket failed or waited, or forwarding stopped.
      const lines = h.log().split("\n").filter((l) => /session|record|caption|vendor|forward/i.test(l));
      throw new Error(`${e.message}; the program's recording and caption lines:\n${lines.slice(-60).join("\n")}`);
    },
  );

  // Side by side: the page's own calls and the frame's, as many of each.
  const [own, framed, framedLocal] = await Promise.all([
    calls(h.page, "bridge_language", CALLS),
    calls(frame, "bridge_language", CALLS),
    calls(frame, "local_status", 20),
  ]);
  assert.equal(own.filter((r) => r.resolved).length, CALLS, JSON.stringify(own.find((r) => !r.resolved)));
  assert.deepEqual(new Set(framed.map((r) => JSON.stringify(r))), new Set([
    JSON.stringify({ resolved: false, rejection: "Command bridge_language not allowed by ACL" }),
  ]));
  assert.ok(framedLocal.every((r) => !r.resolved && r.rejection === "Command local_status not allowed by ACL"));
  assert.equal(sent.frame, 0, "a frame's call never reaches the program");
  assert.ok(sent.page >= CALLS);
  assert.equal((await h.window("main")).url, serverPage);

  // A call that does not come from the top document, with this run's token and the page's own
  // origin, is refused by the channel too and leaves the window's address alone.
  const token = await h.channelToken();
  const headers = { Origin: h.serverUrl, "X-Vornu-Token": token, "Content-Type": "application/json" };
  const elsewhere = `${h.serverUrl}/elsewhere`;
  for (const top of [false, undefined, "yes"]) {
    const r = await post(h.channel.channel, "/invoke", headers, JSON.stringify({ command: "bridge_state", args: {}, page: elsewhere, top, stream: "s-frame" }));
    assert.equal(r.status, 200);
    assert.deepEqual(JSON.parse(r.body), { ok: false, error: "Command bridge_state not allowed by ACL" }, String(top));
  }
  assert.equal((await h.window("main")).url, serverPage);

  // The forwarding task still sends: new captions after all of that.
  const seen = await h.page.evaluate(() => window.standInCaptions.length);
  await waitFor("more captions", () => h.page.evaluate((n) => window.standInCaptions.length >= n + 3, seen), 120000, 250);
  assert.equal(await h.page.evaluate(() => window.vornuNative.stop()), null);
  assert.doesNotMatch(h.log(), /captions: page left the server origin; forwarding stopped/);
  assert.doesNotMatch(h.log(), /refused: the calling page is not the server/);
});
