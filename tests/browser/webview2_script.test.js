// The WebView2 engine's page script (platform/shell/webview2/engine_script.js) in Chromium, over
// a stand-in of window.chrome.webview that records what the page posts and delivers what the
// test sends: the invoke channel's messages, replies, channel messages, and the top-frame guard.
//
//   node --test tests/browser/webview2_script.test.js
"use strict";

const assert = require("node:assert/strict");
const fs = require("node:fs");
const http = require("node:http");
const path = require("node:path");
const { after, before, test } = require("node:test");
const { chromium } = require("playwright-core");

const CHROMIUM = process.env.VORNU_CHROMIUM || "/usr/bin/chromium";
const SCRIPT = fs.readFileSync(path.join(__dirname, "../../platform/shell/webview2/engine_script.js"), "utf8");

// What the runtime gives every frame: postMessage to the host, "message" events from it.
const FAKE_WEBVIEW = `(() => {
  const listeners = [];
  window.__wv2 = {
    posted: [],
    deliver(text) { for (const l of listeners) l({ data: text }); },
  };
  window.chrome = window.chrome || {};
  window.chrome.webview = {
    postMessage(m) { window.__wv2.posted.push(m); },
    addEventListener(type, fn) { if (type === "message") listeners.push(fn); },
  };
})();`;

let server, browser, page, base;

before(async () => {
  server = http.createServer((req, res) => {
    res.setHeader("Content-Type", "text/html");
    if (req.url === "/frame") return res.end("<!doctype html><p>frame</p>");
    res.end('<!doctype html><p>top</p><iframe src="/frame"></iframe>');
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  base = `http://127.0.0.1:${server.address().port}`;
  browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, timeout: 60000 });
  page = await browser.newPage();
  await page.addInitScript({ content: FAKE_WEBVIEW });
  await page.addInitScript({ content: SCRIPT });
  await page.goto(`${base}/`, { timeout: 30000 });
  await page.waitForFunction(() => document.querySelector("iframe").contentDocument?.readyState === "complete");
});

after(async () => {
  if (browser) await browser.close();
  if (server) await new Promise((r) => server.close(r));
});

const posted = () => page.evaluate(() => window.__wv2.posted.map((t) => JSON.parse(t)));
const deliver = (m) => page.evaluate((t) => window.__wv2.deliver(t), typeof m === "string" ? m : JSON.stringify(m));

test("the top frame gets the channel, a frame does not", async () => {
  assert.equal(await page.evaluate(() => typeof window.__VORNU_IPC__), "object");
  const frame = page.frames().find((f) => f.url().endsWith("/frame"));
  assert.ok(frame);
  assert.equal(await frame.evaluate(() => typeof window.__VORNU_IPC__), "undefined");
  assert.equal(await frame.evaluate(() => window.__wv2.posted.length), 0);
});

test("an invoke posts its command and named arguments, channel references as their text", async () => {
  await page.evaluate(() => {
    window.__wv2.posted.length = 0;
    window.__reply = window.__VORNU_IPC__.invoke("bridge_captions_subscribe", {
      channel: { id: 7, __VORNU_TO_IPC__: () => "__CHANNEL__:7" },
      n: 1,
    });
  });
  const [m] = await posted();
  assert.equal(typeof m.id, "number");
  assert.deepEqual({ cmd: m.cmd, args: m.args }, { cmd: "bridge_captions_subscribe", args: { channel: "__CHANNEL__:7", n: 1 } });
  // Noise first: not JSON, another id, an object without id; then the reply, then a second one.
  await deliver("not json");
  await deliver({ id: m.id + 1000, ok: "other" });
  await deliver({ ok: "no id" });
  await deliver({ id: m.id, ok: { subscribed: true } });
  await deliver({ id: m.id, ok: "again" });
  assert.deepEqual(await page.evaluate(() => window.__reply), { subscribed: true });
});

test("a refusal rejects with its text; a call without arguments sends an empty object", async () => {
  const out = await page.evaluate(async () => {
    window.__wv2.posted.length = 0;
    const p = window.__VORNU_IPC__.invoke("bridge_state");
    const m = JSON.parse(window.__wv2.posted[0]);
    window.__wv2.deliver(JSON.stringify({ id: m.id, err: "not allowed from this page" }));
    try {
      await p;
      return { args: m.args, resolved: true };
    } catch (e) {
      return { args: m.args, rejection: e };
    }
  });
  assert.deepEqual(out, { args: {}, rejection: "not allowed from this page" });
  const ok = await page.evaluate(async () => {
    window.__wv2.posted.length = 0;
    const p = window.__VORNU_IPC__.invoke("local_strings", {});
    const m = JSON.parse(window.__wv2.posted[0]);
    window.__wv2.deliver(JSON.stringify({ id: m.id, ok: null }));
    return await p;
  });
  assert.equal(ok, null);
});

test("channel messages reach their callback as {index, message}, the closing one as {end}", async () => {
  const got = await page.evaluate(() => {
    const seen = [];
    const id = window.__VORNU_IPC__.transformCallback((m) => seen.push(m));
    const other = window.__VORNU_IPC__.transformCallback(() => seen.push("wrong callback"));
    window.__wv2.deliver(JSON.stringify({ channel: id, index: 1, message: { text: "b" } }));
    window.__wv2.deliver(JSON.stringify({ channel: id, index: 0, message: { text: "a" } }));
    window.__wv2.deliver(JSON.stringify({ channel: id + other + 1, index: 0, message: "nobody" }));
    window.__wv2.deliver(JSON.stringify({ channel: id, end: true }));
    return { seen, distinct: id !== other && id !== 0 };
  });
  assert.equal(got.distinct, true);
  assert.deepEqual(got.seen, [{ index: 1, message: { text: "b" } }, { index: 0, message: { text: "a" } }, { end: true }]);
});

test("the page cannot replace the channel, and the script run again keeps the first", async () => {
  const same = await page.evaluate((script) => {
    const first = window.__VORNU_IPC__;
    try { window.__VORNU_IPC__ = null; } catch (e) {}
    try { window.__VORNU_IPC__.invoke = null; } catch (e) {}
    (0, eval)(script);
    return window.__VORNU_IPC__ === first && typeof first.invoke === "function";
  }, SCRIPT);
  assert.equal(same, true);
});

test("without the runtime's object the script does nothing", async () => {
  const bare = await browser.newPage();
  try {
    await bare.addInitScript({ content: SCRIPT });
    await bare.goto(`${base}/frame`, { timeout: 30000 });
    assert.equal(await bare.evaluate(() => typeof window.__VORNU_IPC__), "undefined");
  } finally {
    await bare.close();
  }
});
