// A short scripted meeting on this machine, recorded the way a user records one: the program
// (`vornu`) runs on the headless shell against the stand-in service, headless Chromium shows
// the main window's page (the service's web app), and the page's Record and Stop buttons call
// vornuNative.start() and stop(). A Zoom meeting window (the stand-in UI Automation) shows Ann,
// Bob and Cleo taking turns, so the recording's speaker tags reach the service. Then what the
// service received.
//
//   node demo_meeting.js VORNU STAND_IN_SERVICE [SECONDS]
//     SECONDS: recorded seconds of the meeting (default 65; the stand-in audio runs 8x)
"use strict";

const fs = require("node:fs");
const path = require("node:path");
const { open, waitFor, sleep } = require("../../tests/browser/harness");

const speed = 8;
const people = ["Ann", "Bob", "Cleo"];
// Each talks this long in turn, in the stand-in UI Automation's time (the program's real time
// from its start): 16 s of meeting time at 8x.
const turnSeconds = 2;

// The meeting window's tree as Zoom shows it: a gallery of tiles four levels below the window,
// the talking label on the speaker's tile.
function zoomTree(talking) {
  const tile = (name) => ({
    controlType: "Group",
    children: [{ controlType: "Text", name }, ...(name === talking ? [{ controlType: "Text", name: `Talking: ${name}` }] : [])],
  });
  const gallery = { controlType: "Pane", children: people.map(tile) };
  return {
    controlType: "Window",
    name: "Zoom Meeting",
    children: [{ controlType: "Pane", children: [{ controlType: "Pane", children: [gallery] }] }],
  };
}

// Turns for as long as the program may run: its start, the meeting and the upload.
function meetingWindows(seconds) {
  const changes = [];
  const turns = Math.ceil((seconds / speed + 300) / turnSeconds);
  for (let i = 1; i <= turns; i++) changes.push({ at: i * turnSeconds, tree: zoomTree(people[i % people.length]) });
  return {
    foreground: 11,
    windows: [
      { handle: 11, pid: 20, title: "Zoom Meeting", class: "ZPContentViewWndClass", tree: zoomTree(people[0]), changes },
    ],
  };
}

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
  const h = await open({
    vornu,
    service,
    speed,
    settings: { speakerTags: true },
    processes: [{ exe: "Zoom.exe", pid: 20, parent: 4 }],
    uia: meetingWindows(seconds),
  });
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
    const finish = done.rec.finishes[0] || {};
    const runs = Array.isArray(finish.speakerEvents) ? finish.speakerEvents : [];
    console.log(`speakerEvents in the finish the service received: ${runs.length}`);
    for (const r of runs) console.log(`  ${r.start.toFixed(1)}-${r.end.toFixed(1)} s  ${r.name}`);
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
