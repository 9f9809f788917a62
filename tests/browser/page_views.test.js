// What each local page draws from the replies it gets, in Chromium: the pages are served by the
// running program (its asset answer and content-security policy), and a scripted shell invoke
// answers their commands, so that every reply a page can get (failures, the prompt's kinds,
// hostile texts) can be given. The texts of a view come from the program's language; both are
// shown here.
//
//   VORNU_BIN=… VORNU_STAND_IN_SERVICE=… node --test tests/browser/page_views.test.js
"use strict";

const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { after, before, test } = require("node:test");
const { open, stopCleanly, waitFor } = require("./harness");
const { LOCAL, XSS, screenshot, stopClock } = require("./page_support");

let h;
let context;

before(async () => {
  h = await open({ vornu: process.env.VORNU_BIN, service: process.env.VORNU_STAND_IN_SERVICE });
  // A context without the program's shell script: the pages get the scripted invoke instead.
  context = await h.browser.newContext({ viewport: { width: 900, height: 700 } });
});

after(() => stopCleanly(h));

// The scripted shell: replies by command ({value}, {reject}, {pending}, or a list of them, the
// last repeated); every call is kept in window.__calls.
function scriptedShell(replies) {
  const table = replies;
  const calls = [];
  const next = (command) => {
    const r = table[command];
    if (Array.isArray(r)) return r.length > 1 ? r.shift() : r[0];
    return r;
  };
  window.__calls = calls;
  window.__reply = (command, r) => {
    table[command] = r;
  };
  Object.defineProperty(window, "__VORNU_IPC__", {
    value: Object.freeze({
      invoke(command, args) {
        calls.push({ command, args: args === undefined ? null : JSON.parse(JSON.stringify(args)) });
        const r = next(command);
        if (r === undefined) return Promise.resolve(null);
        if (r.pending) return new Promise(() => {});
        if ("reject" in r) return Promise.reject(r.reject);
        return Promise.resolve(JSON.parse(JSON.stringify(r.value)));
      },
      transformCallback() {
        return 0;
      },
    }),
  });
}

const STRINGS = {
  en: { loading: "Loading…", back: "Back to Vornu", retry: "Try again" },
  ja: { loading: "読み込み中…", back: "Vornu に戻る", retry: "もう一度試す" },
};

// A page of the program's origin with the scripted invoke; the requests it made are kept.
async function scripted(name, replies, { viewport, clock } = {}) {
  const page = await context.newPage();
  if (viewport) await page.setViewportSize(viewport);
  const requests = [];
  page.on("request", (r) => requests.push(r.url()));
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  if (clock) await stopClock(page);
  await page.addInitScript(scriptedShell, replies);
  const response = await page.goto(`${LOCAL}/${name}`);
  page.requests = requests;
  page.errors = errors;
  page.csp = response.headers()["content-security-policy"];
  return page;
}

const calls = (page, command) =>
  page.evaluate((c) => window.__calls.filter((x) => !c || x.command === c), command);

async function allMarked(page) {
  return page.evaluate(() => [...document.querySelectorAll("[data-t]")].map((e) => [e.dataset.t, e.textContent]));
}

const MAIN_PAGES = ["index.html", "offline.html", "signin.html", "update.html", "consent.html", "recordings.html", "settings.html"];

test("a refused local_strings shows every page with its keys as texts; nothing leaves the local origin", async () => {
  for (const name of MAIN_PAGES) {
    const page = await scripted(name, {
      local_strings: { reject: "not allowed from this page" },
      local_recordings: { value: [] },
      local_status: { value: { signedIn: true, unsent: 0 } },
      local_settings: { reject: "failed" },
    });
    await page.waitForSelector("body:not([hidden])", { state: "attached" });
    const marked = await allMarked(page);
    assert.ok(marked.length > 0, name);
    for (const [key, text] of marked) assert.equal(text, key, `${name}: ${key}`);
    assert.equal(await page.evaluate(() => document.documentElement.lang), "ja");
    // The policy: the program's, scripts by hash and from the origin only, no inline handlers.
    assert.match(page.csp, /script-src 'self'( 'sha256-[A-Za-z0-9+/]{43}=')+(;|$)/, name);
    assert.doesNotMatch(page.csp, /unsafe-inline|unsafe-eval/);
    for (const u of page.requests) assert.ok(u.startsWith(`${LOCAL}/`), `${name} asked for ${u}`);
    assert.deepEqual(page.errors, [], name);
    await page.close();
  }
});

// Every button, field and switch that is shown is reached by Tab, once, and has a name.
async function tabWalk(page) {
  const controls = await page.evaluate(() => {
    const visible = (e) => e.getClientRects().length > 0 && getComputedStyle(e).visibility !== "hidden";
    return [...document.querySelectorAll("button, input")].filter((e) => visible(e) && !e.disabled).length;
  });
  const seen = [];
  for (let i = 0; i < controls + 3; ++i) {
    await page.keyboard.press("Tab");
    const f = await page.evaluate(() => {
      const e = document.activeElement;
      if (!e || e === document.body) return null;
      let name = e.getAttribute("aria-label") || "";
      if (!name && e.labels && e.labels.length) name = e.labels[0].textContent.trim();
      if (!name && e.getAttribute("aria-labelledby"))
        name = document.getElementById(e.getAttribute("aria-labelledby")).textContent.trim();
      if (!name) name = e.textContent.trim();
      if (!e.dataset.walk) e.dataset.walk = String(Math.random());
      return { walk: e.dataset.walk, name, tag: e.tagName };
    });
    if (!f) continue;
    if (seen.some((s) => s.walk === f.walk)) break;
    seen.push(f);
  }
  return { controls, seen };
}

function recordingRows() {
  return [
    {
      id: "11111111-2222-4333-8444-555555555555",
      startedAt: "2026-01-02T09:30:00Z",
      phase: "failed",
      chunks: 8,
      uploaded: 3,
      message: XSS,
      otherServer: false,
      deleteAfter: "2026-02-01T09:30:00Z",
      retryable: true,
    },
    {
      id: "66666666-7777-4888-9999-aaaaaaaaaaaa",
      startedAt: XSS,
      phase: "uploading",
      chunks: 4,
      uploaded: 4,
      message: null,
      otherServer: true,
      deleteAfter: "",
      retryable: false,
    },
  ];
}

function settingsReply(over = {}) {
  return {
    value: {
      version: "0.4.8",
      server: XSS,
      overridden: true,
      localBuild: false,
      organisation: XSS,
      signedIn: true,
      keepOriginals: false,
      apiKeyStored: true,
      captureMode: XSS,
      notifyBeforeMeetings: true,
      notifyOnCalls: true,
      autoStartRecording: false,
      autoFinishRecording: true,
      launchAtLogin: false,
      speakerTags: true,
      moveBesideMeeting: false,
      remindBeforeMeetings: true,
      callApps: ["zoom", "teams", "webex", "slack", "whatsapp", "browser"].map((key, i) => ({ key, on: i % 2 === 0 })),
      ...over,
    },
  };
}

async function noMarkup(page, what) {
  const r = await page.evaluate(() => ({
    injected: window.__vornuInjected === 1,
    images: [...document.querySelectorAll('img[src="x"]')].length,
    text: document.body.innerText,
  }));
  assert.equal(r.injected, false, what);
  assert.equal(r.images, 0, what);
  return r.text;
}

test("the recordings page: rows, badges and buttons; a failed action's line; a failed delete keeps the row", async () => {
  const page = await scripted("recordings.html", {
    local_strings: { value: { lang: "en", strings: STRINGS.en } },
    local_recordings: { value: recordingRows() },
    local_status: { value: { signedIn: true, unsent: 2 } },
    local_retry_on_server: { reject: XSS },
    local_discard: { value: false },
  }, { clock: true });
  await page.waitForSelector("#list .recording");
  const cards = await page.evaluate(() =>
    [...document.querySelectorAll("#list .recording")].map((c) => ({
      badge: c.querySelector(".badge").className,
      badgeText: c.querySelector(".badge").textContent,
      heading: c.querySelector("h2").firstChild.textContent,
      buttons: [...c.querySelectorAll("button")].map((b) => b.textContent),
      lines: [...c.querySelectorAll("p")].map((p) => p.textContent),
    })),
  );
  assert.equal(cards[0].badge, "badge rec");
  assert.equal(cards[0].badgeText, "phase.failed");
  assert.equal(cards[0].heading, new Intl.DateTimeFormat("en", { dateStyle: "medium", timeStyle: "short" }).format(new Date("2026-01-02T09:30:00Z")));
  assert.deepEqual(cards[0].buttons, ["recordings.retry", "recordings.folder", "recordings.delete"]);
  assert.deepEqual(cards[0].lines, ["3 / 8", XSS, `recordings.deletesOn`]);
  // A start time that is no date is shown as it came; another server's row can be deleted only.
  assert.equal(cards[1].heading, XSS);
  assert.equal(cards[1].badge, "badge");
  assert.deepEqual(cards[1].buttons, ["recordings.folder", "recordings.delete"]);
  assert.deepEqual(cards[1].lines, ["4 / 4"]);
  assert.equal(await page.isVisible("#auto"), false, "only another server's upload waits");
  assert.equal(await page.isVisible("#signin"), false);

  // A refused retry: its text after the refresh that follows.
  await page.click("#list .recording >> nth=0 >> text=recordings.retry");
  await page.waitForSelector("#error:not([hidden])");
  assert.equal(await page.textContent("#error"), XSS);
  await noMarkup(page, "recordings");
  // The next periodic refresh clears it.
  await page.clock.runFor(5000);
  await page.waitForSelector("#error", { state: "hidden" });

  // A delete the program could not do: the row stays and one line says so (from the keyboard).
  page.once("dialog", (d) => d.accept());
  await page.locator("#list .recording").nth(0).locator("button", { hasText: "recordings.delete" }).focus();
  const focused = await page.evaluate(() => document.activeElement.textContent);
  assert.equal(focused, "recordings.delete");
  await page.keyboard.press("Enter");
  await waitFor("the delete", async () => (await calls(page, "local_discard")).length === 1, 10000).catch(async (e) => {
    throw new Error(`${e.message}: ${JSON.stringify(await calls(page))} ${page.errors}`);
  });
  await page.waitForSelector("#error:not([hidden])");
  assert.equal(await page.textContent("#error"), "recordings.deleteFailed");
  assert.equal(await page.locator("#list .recording").count(), 2);
  assert.equal(await page.locator(".error:not([hidden])").count(), 1);
  assert.deepEqual((await calls(page, "local_discard")).map((c) => c.args), [{ id: recordingRows()[0].id }]);

  // A periodic refresh makes the cards anew; the keyboard's place stays on the same button.
  await page.locator("#list .recording").nth(1).locator("button", { hasText: "recordings.folder" }).focus();
  const refreshes = (await calls(page, "local_recordings")).length;
  await page.clock.runFor(5000);
  await waitFor("the refresh", async () => (await calls(page, "local_recordings")).length > refreshes);
  await page.waitForTimeout(50);
  assert.deepEqual(
    await page.evaluate(() => [document.activeElement.dataset.row, document.activeElement.textContent]),
    [recordingRows()[1].id, "recordings.folder"],
  );

  const walk = await tabWalk(page);
  assert.equal(walk.seen.length, walk.controls);
  for (const s of walk.seen) assert.notEqual(s.name, "", JSON.stringify(s));
  await page.close();

  // Empty and signed out.
  const empty = await scripted("recordings.html", {
    local_strings: { value: { lang: "ja", strings: STRINGS.ja } },
    local_recordings: { value: [] },
    local_status: { value: { signedIn: false, unsent: 0 } },
  });
  await empty.waitForSelector("#empty:not([hidden])");
  assert.equal(await empty.isVisible("#lead"), false);
  assert.equal(await empty.isVisible("#signin"), false);
  assert.equal(await empty.locator("#list > *").count(), 0);
  await empty.close();
});

test("a long unbroken error text breaks in the recording card and the error line; the page never scrolls sideways", async () => {
  const word = "x".repeat(2000);
  const rows = recordingRows();
  rows[0].message = word;
  rows[1].startedAt = word;
  const page = await scripted("recordings.html", {
    local_strings: { value: { lang: "en", strings: STRINGS.en } },
    local_recordings: { value: rows },
    local_status: { value: { signedIn: true, unsent: 2 } },
    local_open_folder: { reject: word },
  }, { viewport: { width: 1000, height: 700 }, clock: true });
  await page.waitForSelector("#list .recording");
  await page.click("#list .recording >> nth=0 >> text=recordings.folder");
  await page.waitForSelector("#error:not([hidden])");
  assert.equal(await page.textContent("#error"), word);
  const sizes = await page.evaluate(() => ({
    page: document.documentElement.scrollWidth,
    view: document.documentElement.clientWidth,
    cards: [...document.querySelectorAll("#list .recording")].map((c) => c.scrollWidth <= c.clientWidth),
    error: document.getElementById("error").getBoundingClientRect().right,
  }));
  assert.ok(sizes.page <= sizes.view, JSON.stringify(sizes));
  assert.deepEqual(sizes.cards, [true, true]);
  assert.ok(sizes.error <= sizes.view, JSON.stringify(sizes));
  await page.close();
});

test("the recordings page offers Retry on server only for a retryable recording of this server, signed in", async () => {
  const row = (id, over) => ({ ...recordingRows()[0], id, ...over });
  const rows = [
    row("11111111-2222-4333-8444-000000000001", {}),
    row("11111111-2222-4333-8444-000000000002", { otherServer: true }),
    row("11111111-2222-4333-8444-000000000003", { retryable: false }),
    row("11111111-2222-4333-8444-000000000004", { phase: "busy", retryable: false }),
  ];
  const offered = async (signedIn) => {
    const page = await scripted("recordings.html", {
      local_strings: { value: { lang: "en", strings: STRINGS.en } },
      local_recordings: { value: rows },
      local_status: { value: { signedIn, unsent: rows.length } },
    });
    await page.waitForSelector("#list .recording");
    const retry = await page.evaluate(() =>
      [...document.querySelectorAll("#list .recording")].map((c) =>
        [...c.querySelectorAll("button")].some((b) => b.textContent === "recordings.retry"),
      ),
    );
    await page.close();
    return retry;
  };
  assert.deepEqual(await offered(true), [true, false, false, false]);
  assert.deepEqual(await offered(false), [false, false, false, false]);
});

test("a saved API key is cleared from its field and appears nowhere on the page", async () => {
  const page = await scripted("settings.html", {
    local_strings: { value: { lang: "en", strings: STRINGS.en } },
    local_settings: settingsReply({ apiKeyStored: false }),
    local_set_api_key: [{ value: null }],
  });
  await page.waitForSelector("#callApps input[data-app]");
  const secret = "vk_saved_secret_0123456789";
  await page.fill("#apiKey", secret);
  await page.click("#apiKeySave");
  await waitFor("the save", async () => (await calls(page, "local_set_api_key")).length === 1);
  assert.deepEqual((await calls(page, "local_set_api_key"))[0].args, { key: secret });
  await waitFor("the field emptied", async () => (await page.inputValue("#apiKey")) === "");
  await waitFor("the page read again", async () => (await calls(page, "local_settings")).length >= 2);
  assert.equal(await page.inputValue("#apiKey"), "");
  assert.equal(await page.evaluate((k) => document.documentElement.outerHTML.includes(k), secret), false);
  assert.equal(await page.isVisible("#error"), false);
  await page.close();
});

test("the settings page inserts the service's texts as text and keeps a refused switch as set", async () => {
  const page = await scripted("settings.html#detection", {
    local_strings: { value: { lang: "en", strings: STRINGS.en } },
    local_settings: settingsReply(),
    local_set_detection_setting: { reject: XSS },
    local_set_api_key: { reject: "invalid api key" },
  }, { viewport: { width: 900, height: 500 } });
  await page.waitForSelector("#callApps input[data-app]");
  assert.equal(await page.textContent("#organisation"), XSS);
  assert.equal(await page.textContent("#server"), XSS);
  assert.equal(await page.textContent("#captureMode"), XSS);
  assert.equal(await page.textContent("#serverBadge"), "OVERRIDE");
  assert.equal(await page.isVisible("#apiKeyRemove"), true);
  // Scrolled to the detection card.
  await waitFor("the detection card at the top", () =>
    page.evaluate(() => Math.abs(document.getElementById("detection").getBoundingClientRect().top) < 2),
  );
  const was = await page.isChecked("#speakerTags");
  await page.click("#speakerTags");
  await page.waitForSelector("#error:not([hidden])");
  assert.equal(await page.textContent("#error"), XSS);
  assert.equal(await page.isChecked("#speakerTags"), !was, "the switch stays as the user set it");
  // A refused key keeps the input's text; Enter in the field saves.
  await page.fill("#apiKey", "vk_not_right");
  await page.press("#apiKey", "Enter");
  await waitFor("the refusal", async () => (await page.textContent("#error")) === "invalid api key");
  assert.equal(await page.inputValue("#apiKey"), "vk_not_right");
  // The error line is at the top, far above the field: the refusal is brought into view.
  await waitFor("the refusal in view", () =>
    page.evaluate(() => {
      const r = document.getElementById("error").getBoundingClientRect();
      // Scrolled to, it may sit a fraction of a pixel above the view.
      return r.height > 0 && r.top > -1 && r.bottom < window.innerHeight + 1;
    }),
  ).catch(async (e) => {
    throw new Error(`${e.message}: ${JSON.stringify(await page.evaluate(() => document.getElementById("error").getBoundingClientRect()))}`);
  });
  // Enter acts on a switch as Space does.
  await page.focus("#keepOriginals");
  await page.keyboard.press("Enter");
  await waitFor("the keep-originals call", async () => (await calls(page, "local_set_keep_originals")).length === 1);
  assert.deepEqual((await calls(page, "local_set_keep_originals"))[0].args, { keep: true });
  await noMarkup(page, "settings");
  const walk = await tabWalk(page);
  assert.equal(walk.seen.length, walk.controls);
  for (const s of walk.seen) assert.notEqual(s.name, "", JSON.stringify(s));
  await page.close();
});

test("the update page: a refused install shows the manual advice and enables the button again", async () => {
  const page = await scripted("update.html", {
    local_strings: { value: { lang: "en", strings: STRINGS.en } },
    local_install_update: [{ reject: "the update package's signature is not valid" }, { value: null }],
  });
  await page.waitForSelector("body:not([hidden])", { state: "attached" });
  await page.focus("#update");
  await page.keyboard.press("Space");
  await page.waitForSelector("#manual:not([hidden])");
  assert.equal(await page.isEnabled("#update"), true);
  assert.equal(await page.isVisible("#working"), false);
  // A reply without a restart: the button stays disabled and neither line shows.
  await page.click("#update");
  await waitFor("the second call", async () => (await calls(page, "local_install_update")).length === 2);
  await page.waitForSelector("#manual", { state: "hidden" });
  assert.equal(await page.isEnabled("#update"), false);
  assert.equal(await page.isVisible("#working"), false);
  await page.close();
});

test("the sign-in page shows the waiting line only when asked and pending, and the unsent line", async () => {
  for (const [query, status, waiting, unsent] of [
    ["", { waitingForSignIn: true, unsent: 0 }, false, false],
    ["?waiting=1", { waitingForSignIn: true, unsent: 1 }, true, true],
    ["?waiting=1", { waitingForSignIn: false, unsent: 0 }, false, false],
  ]) {
    const page = await scripted(`signin.html${query}`, {
      local_strings: { value: { lang: "en", strings: STRINGS.en } },
      local_status: { value: status },
    });
    await page.waitForFunction(() => window.__calls.some((c) => c.command === "local_status"));
    await page.waitForTimeout(50);
    assert.equal(await page.isVisible("#waiting"), waiting, query + JSON.stringify(status));
    assert.equal(await page.isVisible("#unsent"), unsent, query + JSON.stringify(status));
    await page.close();
  }
});

const PROMPT_TEXTS = {
  en: { open: "Open in Vornu", more: "More options", dismiss: "Dismiss", settings: "Notification settings", record: "Record", tell: "Let the others know you are recording." },
  ja: { open: "Vornu で開く", more: "その他", dismiss: "閉じる", settings: "通知の設定", record: "録音する", tell: "録音していることを相手に伝えてください。" },
};

function promptView(kind, lang = "en") {
  const x = PROMPT_TEXTS[lang];
  const base = {
    id: "p-7",
    lang,
    autoStarted: false,
    joined: false,
    title: "Weekly planning",
    lead: null,
    status: null,
    time: "10:00 – 10:30",
    detail: null,
    tellThem: x.tell,
    more: x.more,
    dismiss: x.dismiss,
    open: x.open,
  };
  const settings = { key: "notificationSettings", label: x.settings, glyph: null };
  const record = { key: "record", label: x.record, glyph: "record" };
  switch (kind) {
    case "join-zoom":
      return { ...base, status: "in 2 min", action: "Join Zoom", glyph: "zoom", menu: [{ key: "join", label: "Join Zoom", glyph: "zoom" }, record, settings] };
    case "join-teams":
      return { ...base, lead: "Aiko records this meeting", action: "Join Teams", glyph: "teams", menu: [{ key: "join", label: "Join Teams", glyph: "teams" }, record, settings] };
    case "join-meet":
      return { ...base, action: "Join Meet", glyph: "meet", menu: [{ key: "join", label: "Join Meet", glyph: "meet" }, { key: "unknown", label: "?", glyph: null }, settings] };
    case "call-webex":
      return { ...base, title: "Webex call", time: null, action: x.record, glyph: "webex", menu: [settings] };
    case "record":
      return { ...base, title: "A call in Slack", time: null, action: x.record, glyph: "record", menu: [settings, record] };
    case "notice":
      return { ...base, autoStarted: true, status: "Recording", action: "Stop", glyph: null, menu: [{ key: "openVornu", label: "Open the note", glyph: null }, settings] };
    case "bare":
      return { ...base, action: x.record, glyph: null, menu: [{ key: "other", label: "?", glyph: null }] };
    case "hostile":
      return { ...base, title: XSS, lead: XSS, status: XSS, time: XSS, detail: XSS, tellThem: XSS, action: XSS, glyph: "record", more: XSS, dismiss: XSS, open: XSS, menu: [{ key: "join", label: XSS, glyph: XSS }, settings] };
  }
  throw new Error(kind);
}

const PROMPT_VIEWPORT = { width: 504, height: 96 };

async function promptPage(view, extra = {}) {
  return scripted("prompt.html", { local_prompt: { value: view }, ...extra }, { viewport: PROMPT_VIEWPORT, clock: true });
}

// What the program does with local_prompt_menu: the window's height, clamped.
async function followResize(page) {
  const menus = await calls(page, "local_prompt_menu");
  const last = menus[menus.length - 1].args;
  const height = Math.max(96, Math.min(last.open ? 420 : 200, last.height));
  await page.setViewportSize({ width: 504, height });
  return last;
}

test("the prompt page draws each kind of view and sends its clicks with the prompt's id", async () => {
  const table = [
    // kind, glyph drawn, primary's command, menu rows, separator before settings
    ["join-zoom", "img:assets/zoom.svg", "local_prompt_join", 3, true],
    ["join-teams", "camera teams", "local_prompt_join", 3, true],
    ["join-meet", "img:assets/meet.svg", "local_prompt_join", 2, true],
    ["call-webex", "camera webex", "local_prompt_join", 1, false],
    ["record", "img:assets/record.svg", "local_prompt_accept", 2, false],
    ["notice", null, "local_prompt_stop", 2, true],
    ["bare", null, "local_prompt_accept", 0, false],
  ];
  for (const [kind, glyph, primary, rows, rule] of table) {
    const page = await promptPage(promptView(kind));
    await page.waitForSelector("body:not([hidden])", { state: "attached" });
    await waitFor("the first height", async () => (await calls(page, "local_prompt_menu")).length === 1);
    const first = await followResize(page);
    assert.deepEqual([first.open, first.height], [false, 96], kind);
    const drawn = await page.evaluate(() => {
      const g = document.querySelector("#glyph > *");
      return {
        lang: document.documentElement.lang,
        glyph: !g ? null : g.tagName === "IMG" ? `img:${g.getAttribute("src")}` : g.className,
        glyphHidden: document.getElementById("glyph").hidden,
        rows: document.querySelectorAll("#menu [role=menuitem]").length,
        rule: document.querySelector("#menu .menu-rule") !== null,
        more: !document.getElementById("more").hidden,
        detail: document.getElementById("detail").hidden ? null : document.getElementById("detail").textContent,
        tell: document.getElementById("tellThem").hidden ? null : document.getElementById("tellThem").textContent,
        openDisabled: document.getElementById("open").disabled,
        danger: document.getElementById("split").classList.contains("danger"),
        primaryName: document.getElementById("primary").getAttribute("aria-label"),
      };
    });
    assert.equal(drawn.lang, "en");
    assert.equal(drawn.glyph, glyph, kind);
    assert.equal(drawn.glyphHidden, glyph === null, kind);
    assert.equal(drawn.rows, rows, kind);
    assert.equal(drawn.rule, rule, kind);
    assert.equal(drawn.more, rows > 0, kind);
    assert.equal(drawn.openDisabled, kind === "notice");
    assert.equal(drawn.danger, kind === "notice");
    assert.equal(drawn.tell, kind === "notice" ? PROMPT_TEXTS.en.tell : null);
    if (kind === "join-zoom") assert.equal(drawn.detail, "in 2 min · 10:00 – 10:30");
    if (kind === "join-teams") assert.equal(drawn.detail, "Aiko records this meeting · 10:00 – 10:30");
    if (kind === "record") assert.equal(drawn.primaryName, `Record. ${PROMPT_TEXTS.en.tell}`);
    await screenshot(page, `prompt-${kind}-en`);

    await page.click("#primary");
    await waitFor("the primary's command", async () => (await calls(page, primary)).length === 1);
    assert.deepEqual((await calls(page, primary))[0].args, { id: "p-7" });

    if (rows > 0) {
      // The menu: the window grows before it shows, and shrinks when it closes.
      await page.click("#more");
      await page.waitForSelector("#menu:not([hidden])");
      const opened = await followResize(page);
      assert.equal(opened.open, true);
      assert.ok(opened.height > 96 + 8 + 42 * rows - 1, `${kind}: ${opened.height}`);
      assert.equal(await page.getAttribute("#more", "aria-expanded"), "true");
      assert.equal(await page.evaluate(() => document.activeElement.getAttribute("role")), "menuitem");
      if (kind === "join-zoom") await screenshot(page, "prompt-menu-en");
      // Escape closes only the menu; a second Escape dismisses.
      await page.keyboard.press("Escape");
      await page.waitForSelector("#menu", { state: "hidden" });
      const closed = await followResize(page);
      assert.deepEqual([closed.open, closed.height], [false, 96]);
      assert.equal((await calls(page, "local_prompt_dismiss")).length, 0);
      // A row closes the menu, then runs its command.
      await page.click("#more");
      await page.waitForSelector("#menu:not([hidden])");
      await page.click("#menu [role=menuitem] >> nth=-1");
      await page.waitForSelector("#menu", { state: "hidden" });
      await waitFor("the settings command", async () => (await calls(page, "local_prompt_settings")).length + (await calls(page, "local_prompt_accept")).length > (primary === "local_prompt_accept" ? 1 : 0));
    }
    await page.keyboard.press("Escape");
    await waitFor("the dismissal", async () => (await calls(page, "local_prompt_dismiss")).length === 1);
    assert.deepEqual((await calls(page, "local_prompt_dismiss"))[0].args, { id: "p-7" });
    await page.close();
  }
});

test("the prompt refreshes its detail line every 20 s, only for its own prompt; no prompt is an inert card", async () => {
  const view = promptView("join-zoom");
  const page = await promptPage(view);
  await page.waitForSelector("body:not([hidden])", { state: "attached" });
  await page.evaluate((v) => window.__reply("local_prompt", [{ value: { ...v, status: "now" } }, { value: { ...v, id: "p-8", status: "other" } }]), view);
  await page.clock.runFor(20000);
  await waitFor("the new detail", async () => (await page.textContent("#detail")) === "now · 10:00 – 10:30");
  await page.clock.runFor(20000);
  await waitFor("the third ask", async () => (await calls(page, "local_prompt")).length === 3);
  assert.equal(await page.textContent("#detail"), "now · 10:00 – 10:30");
  assert.equal(await page.textContent("#title"), "Weekly planning");
  await page.close();

  const none = await promptPage(null);
  await none.waitForSelector("body:not([hidden])", { state: "attached" });
  await none.click("#close");
  await none.click("#primary");
  await none.keyboard.press("Escape");
  assert.deepEqual((await calls(none)).map((c) => c.command), ["local_prompt"]);
  await none.close();
});

test("the prompt in Japanese, and every text of a hostile view inserted as text", async () => {
  const ja = await promptPage({ ...promptView("join-zoom", "ja"), title: "週次の打ち合わせ", status: "2 分後" });
  await ja.waitForSelector("body:not([hidden])", { state: "attached" });
  assert.equal(await ja.evaluate(() => document.documentElement.lang), "ja");
  await screenshot(ja, "prompt-join-zoom-ja");
  await ja.close();

  const page = await promptPage(promptView("hostile"));
  await page.waitForSelector("body:not([hidden])", { state: "attached" });
  await page.click("#more");
  await page.waitForSelector("#menu:not([hidden])");
  const text = await noMarkup(page, "prompt");
  assert.ok(text.includes(XSS));
  assert.equal(await page.textContent("#title"), XSS);
  assert.equal(await page.textContent("#detail"), [XSS, XSS, XSS, XSS].join(" · "));
  assert.equal(await page.getAttribute("#close", "aria-label"), XSS);
  assert.equal(await page.getAttribute("#open", "aria-label"), `${XSS}: ${XSS}`);
  // A long title ends in an ellipsis on one line; the card stays within 480 px.
  const box = await page.evaluate(() => {
    const title = document.getElementById("title");
    return { card: document.getElementById("card").getBoundingClientRect().width, cut: title.scrollWidth > title.clientWidth, lineHeight: title.getBoundingClientRect().height };
  });
  assert.ok(box.card <= 480, String(box.card));
  assert.equal(box.cut, true);
  assert.equal(box.lineHeight, 20);
  await page.close();
});

test("the presence and muted cards take their texts from the fragment, in both languages", async () => {
  for (const [lang, label] of [["en", "Open the note being recorded"], ["ja", "録音中のメモを開く"]]) {
    const fragment = lang === "en" ? label.replace(/ /g, "+") : encodeURIComponent(label);
    const page = await scripted(`presence.html#${fragment}`, {}, { viewport: { width: 80, height: 120 } });
    await page.waitForSelector("#presence[aria-label]");
    assert.equal(await page.getAttribute("#presence", "aria-label"), label);
    assert.equal(await page.getAttribute("#presence", "title"), label);
    await screenshot(page, `presence-${lang}`);
    await page.focus("#presence");
    await page.keyboard.press("Enter");
    await waitFor("the open command", async () => (await calls(page, "local_presence_open")).length === 1);
    await page.close();
  }
  const hints = {
    en: { t: "You're muted", b: "You are talking while the recording's microphone is muted.", c: "Close", u: "Unmute" },
    ja: { t: "ミュート中です", b: "録音のマイクがミュートのまま話しています。", c: "閉じる", u: "ミュートを解除" },
  };
  for (const [lang, p] of Object.entries(hints)) {
    const page = await scripted(`muted.html#${new URLSearchParams(p)}`, {}, { viewport: { width: 324, height: 116 } });
    await page.waitForFunction(() => document.getElementById("title").textContent !== "");
    assert.equal(await page.textContent("#title"), p.t);
    assert.equal(await page.textContent("#body"), p.b);
    assert.equal(await page.textContent("#unmute"), p.u);
    assert.equal(await page.getAttribute("#close", "aria-label"), p.c);
    await screenshot(page, `muted-${lang}`);
    await page.click("#unmute");
    await page.click("#close");
    await page.click("#body");
    await waitFor("the three commands", async () => (await calls(page)).length === 3);
    assert.deepEqual((await calls(page)).map((c) => c.command), ["local_muted_unmute", "local_muted_close", "local_muted_open"]);
    await page.close();
  }
  // The silent-microphone warning has no Unmute; hostile texts stay text.
  const page = await scripted(`muted.html#${new URLSearchParams({ t: XSS, b: XSS, c: XSS, u: "" })}`, {});
  await page.waitForFunction(() => document.getElementById("title").textContent !== "");
  assert.equal(await page.isVisible("#unmute"), false);
  assert.equal(await page.textContent("#title"), XSS);
  await noMarkup(page, "muted");
  await page.close();
  const presence = await scripted(`presence.html#${encodeURIComponent(XSS)}`, {});
  await presence.waitForSelector("#presence[aria-label]");
  assert.equal(await presence.getAttribute("#presence", "aria-label"), XSS);
  await noMarkup(presence, "presence");
  await presence.close();
});

// The program's own hint texts and window heights, read from its sources, so that what is
// measured here is what it shows.
function programHints() {
  const root = path.join(__dirname, "..", "..");
  const text = (lang, key) => {
    const src = fs.readFileSync(path.join(root, "app", "strings", `${lang}.cpp`), "utf8");
    const m = new RegExp(`\\.${key} = ("(?:[^"\\\\]|\\\\.)*")`).exec(src);
    if (!m) throw new Error(`no ${key} in ${lang}.cpp`);
    return JSON.parse(m[1]);
  };
  const header = fs.readFileSync(path.join(root, "app", "detection", "muted_hint.hpp"), "utf8");
  const height = (name) => {
    const m = new RegExp(`${name} = (\\d+);`).exec(header);
    if (!m) throw new Error(`no ${name} in muted_hint.hpp`);
    return Number(m[1]);
  };
  const out = [];
  for (const lang of ["en", "ja"]) {
    const c = text(lang, "muted_hint_close");
    for (const [kind, prefix, action] of [
      ["talking", "muted_talking", true],
      ["sound", "muted_sound", true],
      ["silent", "mic_silent", false],
    ]) {
      const p = { t: text(lang, `${prefix}_title`), b: text(lang, `${prefix}_body`), c };
      if (action) p.u = text(lang, `${prefix}_action`);
      out.push({ name: `${kind}-${lang}`, p, height: height(action ? "hint_height_with_action" : "hint_height_silent") });
    }
  }
  return out;
}

test("each muted-hint window holds its card and the card's shadow, in both languages", async () => {
  for (const { name, p, height } of programHints()) {
    const page = await scripted(`muted.html#${new URLSearchParams(p)}`, {}, { viewport: { width: 324, height } });
    await page.waitForFunction(() => document.getElementById("title").textContent !== "");
    const m = await page.evaluate(() => {
      const card = document.querySelector(".card");
      const r = card.getBoundingClientRect();
      // Each layer of the shadow reaches its offset, spread and blur beyond the card.
      const layers = getComputedStyle(card)
        .boxShadow.split(/,(?![^(]*\))/)
        .map((l) => l.replace(/rgba?\([^)]*\)/, "").trim().split(/\s+/).map(parseFloat));
      const reach = (f) => Math.max(0, ...layers.map(([x, y, blur, spread]) => f(x, y) + spread + blur));
      return {
        layers: layers.length,
        top: r.top - reach((x, y) => -y),
        left: r.left - reach((x) => -x),
        right: r.right + reach((x) => x),
        bottom: r.bottom + reach((x, y) => y),
        cardBottom: r.bottom,
        scroll: document.documentElement.scrollHeight,
        width: window.innerWidth,
        height: window.innerHeight,
      };
    });
    await screenshot(page, `muted-window-${name}`);
    assert.equal(m.layers, 3, name);
    assert.equal(m.width, 324, name);
    assert.ok(m.top >= 0 && m.left >= 0, `${name}: ${JSON.stringify(m)}`);
    assert.ok(m.right <= m.width, `${name}: ${JSON.stringify(m)}`);
    assert.ok(m.bottom <= m.height, `${name}: ${JSON.stringify(m)}`);
    await page.close();
  }
});

test("the consent, offline and start pages are reached by Tab with named controls", async () => {
  for (const name of ["consent.html", "offline.html", "signin.html", "update.html"]) {
    const page = await scripted(name, { local_strings: { value: { lang: "en", strings: STRINGS.en } } });
    await page.waitForSelector("body:not([hidden])", { state: "attached" });
    await page.waitForTimeout(50);
    const walk = await tabWalk(page);
    assert.ok(walk.controls > 0, name);
    assert.equal(walk.seen.length, walk.controls, name);
    for (const s of walk.seen) assert.notEqual(s.name, "", `${name}: ${JSON.stringify(s)}`);
    await page.close();
  }
});

test("the pages stay light in a dark system theme; the presence mark stands still for reduced motion", async () => {
  const page = await scripted("settings.html", { local_strings: { value: { lang: "en", strings: STRINGS.en } }, local_settings: settingsReply() });
  await page.emulateMedia({ colorScheme: "dark", reducedMotion: "reduce" });
  await page.waitForSelector("body:not([hidden])", { state: "attached" });
  const look = await page.evaluate(() => ({
    body: getComputedStyle(document.body).backgroundColor,
    ink: getComputedStyle(document.body).color,
    scheme: getComputedStyle(document.documentElement).colorScheme,
  }));
  assert.deepEqual(look, { body: "rgb(255, 255, 255)", ink: "rgb(27, 26, 31)", scheme: "light" });
  await page.close();
  const presence = await scripted("presence.html#x", {});
  await presence.emulateMedia({ reducedMotion: "reduce" });
  assert.equal(await presence.evaluate(() => getComputedStyle(document.querySelector(".wave")).animationName), "none");
  await presence.emulateMedia({ reducedMotion: "no-preference" });
  assert.equal(await presence.evaluate(() => getComputedStyle(document.querySelector(".wave")).animationName), "presence-breathe");
  await presence.close();
  // A disabled button is drawn at half opacity, but the prompt's icon-and-text button keeps full.
  const notice = await promptPage(promptView("notice"));
  await notice.waitForSelector("body:not([hidden])", { state: "attached" });
  assert.equal(await notice.evaluate(() => getComputedStyle(document.getElementById("open")).opacity), "1");
  await notice.close();
  const update = await scripted("update.html", { local_install_update: { pending: true } });
  await update.waitForSelector("body:not([hidden])", { state: "attached" });
  await update.click("#update");
  await update.waitForSelector("#update:disabled");
  assert.equal(await update.evaluate(() => getComputedStyle(document.getElementById("update")).opacity), "0.5");
  await update.close();
});
