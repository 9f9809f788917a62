// The main window's local pages in Chromium, served by the running program and calling its
// local commands: texts in both languages, the offline and recordings timers on a faked page
// clock, the settings switches reaching "settings.json", and a recording that the service
// failed listed, opened, processed again and discarded.
//
//   VORNU_BIN=… VORNU_STAND_IN_SERVICE=… node --test tests/browser/local_pages.test.js
"use strict";

const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { after, before, test } = require("node:test");
const { open, stopCleanly, waitFor, sleep } = require("./harness");
const { LOCAL, XSS, screenshot, recordCommands, shown, stopClock } = require("./page_support");

let h;

before(async () => {
  h = await open({
    vornu: process.env.VORNU_BIN,
    service: process.env.VORNU_STAND_IN_SERVICE,
    speed: 8,
    // Every recording the service processes fails, with an error text that is markup.
    serviceArgs: ["--final-status", "failed", "--final-error", XSS],
  });
});

after(() => stopCleanly(h));

async function setLanguage(lang) {
  await h.page.goto(`${h.serverUrl}/app`);
  assert.equal(await h.page.evaluate((l) => window.vornuNative.setLanguage(l), lang), null);
}

async function openLocal(name, page = h.page) {
  await page.goto(`${LOCAL}/${name}`);
  await shown(page);
}

const TITLES = {
  "index.html": { key: "loading", en: "Loading…", ja: "読み込み中…" },
  "offline.html": { key: "offline.title", en: "Cannot reach the server", ja: "サーバーに繋がりません" },
  "signin.html": { key: "signin.title", en: "Sign in to Vornu", ja: "Vornu にログイン" },
  "update.html": { key: "update.title", en: "Update required", ja: "更新が必要です" },
  "consent.html": { key: "consent.title", en: "What Vornu records", ja: "Vornu が録音するもの" },
  "recordings.html": { key: "recordings.title", en: "Recordings", ja: "録音の一覧" },
  "settings.html": { key: "settings.title", en: "Settings", ja: "設定" },
};

test("every main-window page fills its texts from local_strings, in English and in Japanese", async () => {
  for (const lang of ["en", "ja"]) {
    await setLanguage(lang);
    for (const [name, want] of Object.entries(TITLES)) {
      await openLocal(name);
      const seen = await h.page.evaluate((key) => {
        const marked = [...document.querySelectorAll("[data-t]")];
        return {
          lang: document.documentElement.lang,
          text: document.querySelector(`[data-t="${key}"]`).textContent,
          unfilled: marked.filter((e) => e.textContent === e.dataset.t).map((e) => e.dataset.t),
          count: marked.length,
        };
      }, want.key);
      assert.equal(seen.lang, lang, name);
      assert.equal(seen.text, want[lang], name);
      assert.deepEqual(seen.unfilled, [], `${name}: keys without a text`);
      assert.ok(seen.count > 0, name);
      await screenshot(h.page, `${name.replace(".html", "")}-${lang}`);
    }
  }
  await setLanguage("en");
});

test("the offline page asks local_open_server every 15 s and on its button, on the page's clock", async () => {
  const page = await h.context.newPage();
  try {
    const cmds = recordCommands(page);
    await stopClock(page);
    await openLocal("offline.html", page);
    await page.waitForFunction(() => document.getElementById("retry") !== null);
    assert.equal(cmds.count("local_open_server"), 0);
    await page.clock.runFor(14000);
    assert.equal(cmds.count("local_open_server"), 0);
    await page.clock.runFor(1000);
    await waitFor("the first tick's call", () => cmds.count("local_open_server") === 1);
    await page.clock.runFor(15000);
    await waitFor("the second tick's call", () => cmds.count("local_open_server") === 2);
    // The button, from the keyboard.
    await page.focus("#retry");
    await page.keyboard.press("Enter");
    await waitFor("the button's call", () => cmds.count("local_open_server") === 3);
  } finally {
    await page.close();
  }
});

test("the settings switches reach settings.json; the call-app switches follow the call switches", async () => {
  await openLocal("settings.html");
  await h.page.waitForSelector("#callApps input[data-app]");
  const page = h.page;
  const state = () =>
    page.evaluate(() => ({
      disabled: [...document.querySelectorAll("#callApps input")].map((i) => i.disabled),
      off: document.getElementById("callApps").classList.contains("off"),
      version: document.getElementById("version").textContent,
      server: document.getElementById("server").textContent,
    }));
  const first = await state();
  assert.equal(first.version, "0.4.8");
  assert.equal(first.server, new URL(h.serverUrl).host);
  assert.equal(first.disabled.length, 6);

  // Each switch, toggled by keyboard or pointer, is in the file afterwards.
  for (const [id, key] of [
    ["keepOriginals", "keepOriginals"],
    ["moveBesideMeeting", "moveBesideMeeting"],
    ["notifyOnCalls", "notifyOnCalls"],
    ["autoStartRecording", "autoStartRecording"],
  ]) {
    const was = await page.isChecked(`#${id}`);
    await page.focus(`#${id}`);
    await page.keyboard.press("Space");
    await waitFor(`${key} in settings.json`, () => h.settings()[key] === !was);
    assert.equal(await page.isChecked(`#${id}`), !was);
  }
  // With both call switches off, every call-app switch is disabled.
  for (const id of ["notifyOnCalls", "autoStartRecording"]) if (await page.isChecked(`#${id}`)) await page.click(`#${id}`);
  await waitFor("the call-app switches disabled", async () => {
    const s = await state();
    return s.off && s.disabled.every(Boolean);
  });
  await page.click("#notifyOnCalls");
  await waitFor("the call-app switches enabled", async () => {
    const s = await state();
    return !s.off && s.disabled.every((d) => !d);
  });
  // A call-app switch is saved too.
  const before = JSON.stringify(h.settings());
  await page.click('#callApps input[data-app="zoom"]');
  await waitFor("the call app in settings.json", () => JSON.stringify(h.settings()) !== before);
  assert.equal(await page.isVisible("#error"), false);
  await screenshot(page, "settings-switches-en");
});

test("the licences button opens the notices file installed beside the program", async () => {
  assert.ok(fs.statSync(path.join(path.dirname(process.env.VORNU_BIN), "THIRD-PARTY-NOTICES.txt")).isFile());
  await openLocal("settings.html");
  const sent = recordCommands(h.page);
  await h.page.click("#licences");
  await waitFor("the licences command", () => sent.count("local_open_licences") === 1);
  // The button is enabled again once the command and the refresh after it are done.
  await h.page.waitForSelector("#licences:not([disabled])");
  assert.equal(await h.page.isVisible("#error"), false, await h.page.textContent("#error"));
  assert.doesNotMatch(h.log(), /licences: the notices file is missing/);
});

test("a change that fails before the page's first answer leaves the texts filled and the moved switch as set", async () => {
  const page = await h.context.newPage();
  try {
    // The page's first read of the settings is slow and every setting change is refused, as
    // when Windows refuses open at login; the rest reaches the program.
    let slowed = false;
    let release;
    const released = new Promise((r) => (release = r));
    await page.route("http://ipc.localhost/invoke", async (route) => {
      const req = route.request();
      let command = null;
      try {
        command = JSON.parse(req.postData() || "{}").command;
      } catch {}
      if (req.method() === "POST" && command === "local_settings" && !slowed) {
        slowed = true;
        await released;
        return route.continue();
      }
      if (req.method() === "POST" && command === "local_set_detection_setting")
        return route.fulfill({
          status: 200,
          headers: { "access-control-allow-origin": req.headers()["origin"] || "*", "content-type": "application/json" },
          body: JSON.stringify({ ok: false, error: "cannot change open at login: refused" }),
        });
      return route.continue();
    });
    await openLocal("settings.html", page);
    await waitFor("the first read asked", () => slowed);
    const was = await page.isChecked("#launchAtLogin");
    await page.click("#launchAtLogin");
    await waitFor("the refusal shown", async () => (await page.textContent("#error")) === "cannot change open at login: refused");
    release();
    await waitFor("the texts and the call-app switches filled", async () =>
      page.evaluate(
        () => document.getElementById("version").textContent === "0.4.8" && document.querySelectorAll("#callApps input").length === 6,
      ),
    );
    assert.equal(await page.isChecked("#launchAtLogin"), !was, "the switch stays as the user set it");
  } finally {
    await page.close();
  }
});

test("a recording the service failed is listed with its phase and time, opened, processed again and discarded", async () => {
  const page = h.page;
  await page.goto(`${h.serverUrl}/app`);
  assert.equal(await page.evaluate(() => window.vornuNative.start()), null);
  const rec = await waitFor("the registration", async () => (await h.recordings())[0], 60000);
  await waitFor("a chunk on the service", async () => (await h.recordings())[0].chunks.ours.length > 0, 90000);
  assert.equal(await page.evaluate(() => window.vornuNative.stop()), null);
  await waitFor("the service's failure", async () => (await h.recordings())[0].status === "failed", 90000);

  const cmds = recordCommands(page);
  await stopClock(page);
  await openLocal("recordings.html");
  const card = async () =>
    page.evaluate(() => {
      const c = document.querySelector("#list .recording");
      if (!c) return null;
      return {
        heading: c.querySelector("h2").firstChild.textContent,
        badge: c.querySelector(".badge").textContent,
        badgeClass: c.querySelector(".badge").className,
        lines: [...c.querySelectorAll("p")].map((p) => p.textContent),
        buttons: [...c.querySelectorAll("button")].map((b) => b.textContent),
        images: c.querySelectorAll("img").length,
        injected: window.__vornuInjected === 1,
      };
    });
  // The recorder may still be finishing it: the periodic refresh, on the page's clock, brings it.
  let c;
  for (let i = 0; i < 60; ++i) {
    c = await card();
    if (c && c.badge === "Failed") break;
    // The timer starts once the first refresh has ended, which may be after this tick.
    const before = cmds.count("local_recordings");
    await page.clock.runFor(5000);
    await waitFor("the periodic refresh", () => cmds.count("local_recordings") > before, 1500).catch(() => {});
    await page.waitForTimeout(200);
  }
  assert.equal(c.badge, "Failed");
  assert.equal(c.badgeClass, "badge rec");
  assert.match(c.heading, new RegExp(String(new Date().getFullYear())));
  assert.doesNotMatch(c.heading, /T\d\d:/, "a local date, not the raw text");
  assert.match(c.lines[0], /^\d+ \/ \d+$/);
  assert.ok(c.lines.some((l) => l.startsWith("If it is still not sent, it is deleted from this PC on ")), c.lines.join("|"));
  assert.equal(c.images, 0);
  assert.equal(c.injected, false);
  // Signed in with an API key only: no retry button, the sign-in button instead.
  assert.deepEqual(c.buttons, ["Open folder", "Delete"]);
  assert.equal(await page.isVisible("#signin"), true);
  await screenshot(page, "recordings-failed-en");

  await page.click("#list .recording button >> text=\"Open folder\"");
  await waitFor("the folder call", () => cmds.count("local_open_folder") === 1);
  await waitFor("the refresh after it", () => cmds.count("local_recordings") >= 2);
  assert.deepEqual(cmds.sent.find((x) => x.command === "local_open_folder").args, { id: rec.id });
  assert.equal(await page.isVisible("#error"), false);

  // Processed again: the service takes it and the page shows it being followed.
  const retried = await page.evaluate((id) =>
    window.__VORNU_IPC__.invoke("local_retry_on_server", { id }).then(
      (v) => ({ ok: true, v }),
      (e) => ({ ok: false, e: String(e) }),
    ), rec.id);
  assert.deepEqual(retried, { ok: true, v: null });
  assert.equal((await h.recordings())[0].retries, 1);
  const refreshes = cmds.count("local_recordings");
  await page.clock.runFor(5000);
  await waitFor("the refresh", () => cmds.count("local_recordings") > refreshes);
  await waitFor("the new phase", async () => {
    const now = await card();
    return now && ["Processing on the server", "Uploading…", "Failed"].includes(now.badge) && now;
  });
  // The service fails it again; then it can be deleted.
  await waitFor("the service's second failure", async () => (await h.recordings())[0].status === "failed", 90000);
  await page.waitForTimeout(500);
  for (let i = 0; i < 60; ++i) {
    await page.clock.runFor(5000);
    await page.waitForTimeout(300);
    c = await card();
    if (c && c.badge === "Failed") break;
  }
  assert.equal(c.badge, "Failed");

  // Declining the confirmation sends nothing; accepting deletes the folder.
  let message = null;
  const answer = (yes) =>
    new Promise((resolve) =>
      page.once("dialog", async (d) => {
        message = d.message();
        await (yes ? d.accept() : d.dismiss());
        resolve();
      }),
    );
  // From the keyboard (the stopped page clock holds the pointer's wait for a still element).
  // A refresh still under way may draw the list again and take the focused button with it, so
  // the key reaches nothing: press again until the confirmation shows.
  const pressDelete = async (answered) => {
    let shown = false;
    answered.then(() => { shown = true; });
    for (let i = 0; i < 10 && !shown; ++i) {
      await page.locator("#list .recording button.danger").focus({ timeout: 10000 });
      await page.keyboard.press("Enter");
      if (await Promise.race([answered.then(() => true), sleep(3000).then(() => false)])) return;
    }
    if (!shown) throw new Error("no confirmation after ten presses of Delete");
  };
  let answered = answer(false);
  const listed = cmds.count("local_recordings");
  await pressDelete(answered);
  await waitFor("the refresh after declining", () => cmds.count("local_recordings") > listed);
  assert.equal(cmds.count("local_discard"), 0);
  assert.ok(fs.existsSync(path.join(h.recordingsDir, rec.id)));
  answered = answer(true);
  await pressDelete(answered);
  await waitFor("the empty list", () => page.isVisible("#empty"), 30000).catch(async (e) => {
    const error = await page.isVisible("#error") ? await page.textContent("#error") : "";
    throw new Error(`${e.message}: error line "${error}", ${JSON.stringify(await card())}, ${cmds.sent.filter((x) => x.command === "local_discard").length} discards`);
  });
  assert.equal(message, "This deletes the recording from this PC. It cannot be undone.");
  assert.equal(await page.locator("#list .recording").count(), 0);
  assert.equal(fs.existsSync(path.join(h.recordingsDir, rec.id)), false);
  await screenshot(page, "recordings-empty-en");
});
