// A short scripted meeting on this machine, recorded the way a user records one: the program
// (`vornu`) runs on the headless shell against the stand-in service, headless Chromium shows
// the main window's page (the service's web app), and the page's Record and Stop buttons call
// vornuNative.start() and stop(). Then what the service received.
//
//   node demo_meeting.js VORNU STAND_IN_SERVICE [SECONDS]
//     SECONDS: recorded seconds of the meeting (default 65; the stand-in audio runs 8x)
"use strict";

const fs = require("node:fs");
const path = require("node:path");
const { open, waitFor, sleep } = require("../../tests/browser/harness");

const speed = 8;

function state(h) {
  return h.page.evaluate(() => window.vornuNative.state());
}

async function main() {
  const [vornu, service, secondsArg] = process.argv.slice(2);
  const seconds = secondsArg === undefined ? 65 : Number(secondsArg);
  if (!vornu || !service || !(seconds >= 1 && seconds <= 3600)) {
    console.error("usage: demo_meeting.js VORNU STAND_IN_SERVICE [SECONDS]");
    return 2;
  }
  const h = await open({ vornu, service, speed });
  let ok = false;
  try {
    console.log(`stand-in service at ${h.serverUrl}`);
    const main = await h.follow();
    console.log(`Chromium shows the main window's page: ${main.url}`);
    if (!(await h.page.evaluate(() => typeof window.vornuNative === "object")))
      throw new Error("the page has no vornuNative");

    await h.page.click("#start");
    const recording = await waitFor(
      "the recording to start",
      async () => {
        const s = await state(h);
        if (s.error) throw new Error(`the recording did not start: ${s.error}`);
        return s.recording && s;
      },
      60000,
    );
    console.log(`recording ${recording.sessionId} for ${seconds} s of meeting time (${speed}x), started from the page...`);
    await sleep((seconds / speed) * 1000);

    await h.page.click("#stop");
    await waitFor("the recording to stop", async () => !(await state(h)).recording, 60000);
    console.log("stopped from the page; uploading and finishing...");
    const done = await waitFor(
      "the upload and the finish",
      async () => {
        const rec = (await h.recordings()).find((r) => r.id === recording.sessionId);
        const s = await state(h);
        const settled = rec && rec.finishes.length > 0 && !["recording", "processing"].includes(rec.status);
        return settled && s.uploaded === s.chunks && { rec, s };
      },
      180000,
      250,
    );
    const folder = path.join(h.dir, "local", "com.kestranlabs.vornu", "recordings", recording.sessionId);
    const gone = await waitFor("the session folder to go", () => !fs.existsSync(folder), 30000).then(
      () => true,
      () => false,
    );
    console.log(`the page's state: ${done.s.chunks} chunks, ${done.s.uploaded} uploaded`);
    console.log(`session folder on this computer: ${gone ? "removed after the upload" : "still there"}`);
    ok = gone;
  } finally {
    const ended = await h.stop();
    // The stand-in service prints what it received as it ends.
    const summary = h.service.stdout
      .split("\n")
      .filter((l) => !l.startsWith("stand-in service:"))
      .join("\n");
    console.log(`\nwhat the service received:\n${summary.trimEnd()}`);
    if (!ended || ended.code !== 0) {
      console.error(`the program ended with ${JSON.stringify(ended)}:\n${h.program.stderr}`);
      ok = false;
    }
  }
  return ok ? 0 : 1;
}

main().then(
  (code) => process.exit(code),
  (e) => {
    console.error(e && e.stack ? e.stack : String(e));
    process.exit(1);
  },
);
