// The program with a real browser as its main window's page: starts the stand-in service and
// the program (`vornu`) on temporary folders, reads where the program serves its pages and its
// page channel, and opens headless Chromium on the main window's page with the shell's script
// and the window's init script, as a webview would run them.
"use strict";

const assert = require("node:assert/strict");
const { spawn } = require("node:child_process");
const fs = require("node:fs");
const http = require("node:http");
const os = require("node:os");
const path = require("node:path");
const { chromium } = require("playwright-core");

const CHROMIUM = process.env.VORNU_CHROMIUM || "/usr/bin/chromium";

function sleep(ms) {
  return new Promise((r) => setTimeout(r, ms));
}

// Polls `probe` until it returns a truthy value; fails with `what` past `limitMs`.
async function waitFor(what, probe, limitMs = 30000, stepMs = 100) {
  const end = Date.now() + limitMs;
  for (;;) {
    const v = await probe();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(stepMs);
  }
}

function hex(text) {
  return Buffer.from(text, "utf8").toString("hex");
}

function getJson(port, pathAndQuery, headers = {}) {
  return new Promise((resolve, reject) => {
    const req = http.get({ host: "127.0.0.1", port, path: pathAndQuery, headers, timeout: 10000 }, (res) => {
      let body = "";
      res.setEncoding("utf8");
      res.on("data", (c) => (body += c));
      res.on("end", () => {
        if (res.statusCode !== 200) return reject(new Error(`GET ${pathAndQuery}: ${res.statusCode}`));
        try {
          resolve(JSON.parse(body));
        } catch (e) {
          reject(e);
        }
      });
    });
    req.on("timeout", () => req.destroy(new Error(`GET ${pathAndQuery}: timed out`)));
    req.on("error", reject);
  });
}

// A POST to a loopback server (the program's page channel among them): its status and text.
function post(port, pathAndQuery, headers, body) {
  return new Promise((resolve, reject) => {
    const req = http.request(
      { host: "127.0.0.1", port, path: pathAndQuery, method: "POST", headers, timeout: 10000 },
      (res) => {
        let text = "";
        res.setEncoding("utf8");
        res.on("data", (c) => (text += c));
        res.on("end", () => resolve({ status: res.statusCode, body: text }));
      },
    );
    req.on("timeout", () => req.destroy(new Error("timed out")));
    req.on("error", reject);
    req.end(body);
  });
}

// A child whose output is kept, and which is ended with the harness.
function child(name, file, args, env) {
  // Standard input stays open: the vendor stand-in ends when it closes.
  const p = spawn(file, args, { env, stdio: ["pipe", "pipe", "pipe"] });
  p.stdin.on("error", () => {});
  const out = { name, process: p, stdout: "", stderr: "", exited: null };
  p.stdout.setEncoding("utf8");
  p.stderr.setEncoding("utf8");
  p.stdout.on("data", (c) => (out.stdout += c));
  p.stderr.on("data", (c) => (out.stderr += c));
  out.done = new Promise((resolve) => p.on("exit", (code, signal) => resolve((out.exited = { code, signal }))));
  return out;
}

// The program's quit waits for its uploads; a starved machine with the sanitizers may need
// well over half a minute for that, and a kill here would fail a test that did nothing wrong.
async function stopChild(c, signal = "SIGTERM", limitMs = 180000) {
  if (!c || c.exited) return c && c.exited;
  c.process.kill(signal);
  const t = setTimeout(() => c.process.kill("SIGKILL"), limitMs);
  const r = await c.done;
  clearTimeout(t);
  return r;
}

// options: vornu, service, vendor (program paths; with vendor, captions come from the stand-in
// AssemblyAI); speed (the stand-in audio's pace); consent (given already, default true);
// setupDone (default true); beforeShell (a script run on each document before the shell's);
// settings (more members of "settings.json"); serviceArgs (more arguments of the stand-in service);
// processes (the stand-in audio's process table: [{exe, pid, parent}]); uia (the stand-in UI
// Automation's meeting windows, written for VORNU_SIM_UIA).
async function start(options) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "vornu-browser-"));
  const run = path.join(dir, "run");
  const roaming = path.join(dir, "roaming");
  const local = path.join(dir, "local");
  fs.mkdirSync(run, { mode: 0o700 });
  fs.chmodSync(run, 0o700);
  const appRoaming = path.join(roaming, "com.kestranlabs.vornu");
  fs.mkdirSync(appRoaming, { recursive: true });
  fs.mkdirSync(local, { recursive: true });
  const settings = {};
  if (options.consent !== false) Object.assign(settings, { consentGiven: true, consentVersion: 4 });
  if (options.setupDone !== false) settings.appSetupDone = true;
  Object.assign(settings, options.settings || {});
  fs.writeFileSync(path.join(appRoaming, "settings.json"), JSON.stringify(settings));
  // The stand-in credential store holds the API key, as after a sign-in.
  fs.writeFileSync(
    path.join(run, "com.kestranlabs.vornu.credentials"),
    `vornu-credentials 1\n${hex("com.kestranlabs.vornu")} ${hex("apiKey")} ${hex("vk_browser_page")}\n`,
    { mode: 0o600 },
  );
  // A tone on the microphone, noise on the speakers, time running `speed` times faster.
  const audio = {
    speed: options.speed || 1,
    ownPid: 1000,
    endpoints: [
      { id: "mic-1", name: "Demo microphone", flow: "capture", default: true, signal: { kind: "tone", frequency: 440, levelDb: -12 } },
      { id: "out-1", name: "Demo speakers", flow: "render", default: true, signal: { kind: "noise", levelDb: -24 } },
    ],
    processLoopback: { available: false },
  };
  if (options.processes) audio.processes = options.processes;
  fs.writeFileSync(path.join(dir, "audio.json"), JSON.stringify(audio));
  if (options.uia) fs.writeFileSync(path.join(dir, "uia.json"), JSON.stringify(options.uia));

  const h = Object.assign(Object.create(Harness), {
    dir,
    children: [],
    browser: null,
    settingsFile: path.join(appRoaming, "settings.json"),
    recordingsDir: path.join(local, "com.kestranlabs.vornu", "recordings"),
  });
  try {
    const serviceArgs = ["--http", "--url-file", path.join(dir, "service-url"), ...(options.serviceArgs || [])];
    if (options.vendor) {
      h.vendor = child("vendor_server", options.vendor, [], process.env);
      h.children.push(h.vendor);
      const wsUrl = await waitFor("the stand-in vendor", () => {
        if (h.vendor.exited) throw new Error(`the stand-in vendor ended: ${h.vendor.stderr}`);
        const m = /^wsUrl: (\S+)$/m.exec(h.vendor.stdout);
        return m && m[1];
      });
      serviceArgs.push("--captions-ws", wsUrl);
    }
    const urlFile = serviceArgs[2];
    h.service = child("stand_in_service", options.service, serviceArgs, process.env);
    h.children.push(h.service);
    const serverUrl = await waitFor("the stand-in service", () => {
      if (h.service.exited) throw new Error(`the stand-in service ended: ${h.service.stderr}`);
      return fs.existsSync(urlFile) && fs.readFileSync(urlFile, "utf8").trim();
    });
    h.serverUrl = serverUrl;
    h.servicePort = Number(new URL(serverUrl).port);

    const channelFile = path.join(dir, "page-channel.json");
    const env = {
      PATH: process.env.PATH,
      HOME: dir,
      XDG_RUNTIME_DIR: run,
      XDG_CONFIG_HOME: roaming,
      XDG_DATA_HOME: local,
      LANG: "en_US.UTF-8",
      VORNU_SERVER_URL_OVERRIDE: serverUrl,
      VORNU_SIM_AUDIO: path.join(dir, "audio.json"),
      VORNU_PAGE_CHANNEL_FILE: channelFile,
    };
    if (options.uia) env.VORNU_SIM_UIA = path.join(dir, "uia.json");
    for (const k of ["ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"]) if (process.env[k]) env[k] = process.env[k];
    h.program = child("vornu", options.vornu, [], env);
    h.children.push(h.program);
    h.channel = await waitFor(
      "the program's page channel",
      () => {
        if (h.program.exited) throw new Error(`the program ended: ${h.program.stderr}`);
        return fs.existsSync(channelFile) && JSON.parse(fs.readFileSync(channelFile, "utf8"));
      },
      60000,
    );
    h.logFile = path.join(local, "com.kestranlabs.vornu", "logs", "app.log");

    const args = [
      "--host-resolver-rules=" +
        `MAP vornu.localhost:80 127.0.0.1:${h.channel.assets}, MAP ipc.localhost:80 127.0.0.1:${h.channel.channel}`,
    ];
    if (process.getuid && process.getuid() === 0) args.push("--no-sandbox");
    h.browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args, timeout: 60000 });
    h.context = await h.browser.newContext();
    // The start-up opens the main window's first page on its own time; a test that moves the
    // window before that would see its page replaced, so it starts once that page is there.
    const main = await waitFor(
      "the main window's first page",
      async () => {
        const w = await h.window("main");
        return w.url !== "http://vornu.localhost/index.html" && w;
      },
      60000,
    );
    if (options.beforeShell) await h.context.addInitScript({ content: options.beforeShell });
    // The shell's script first, then the window's own: what a webview runs on each document.
    await h.context.addInitScript({ content: main.shellScript });
    if (main.initScript) await h.context.addInitScript({ content: main.initScript });
    h.page = await h.context.newPage();
    h.page.setDefaultTimeout(30000);
    await h.page.goto(main.url);
    return h;
  } catch (e) {
    await h.stop();
    throw e;
  }
}

// The program's view of a window: its address, init script and the shell's script for it.
async function window(h, label) {
  return getJson(h.channel.channel, `/window?label=${encodeURIComponent(label)}`, { "X-Vornu-Control": h.channel.control });
}

const Harness = {
  window(label) {
    return window(this, label);
  },
  // This run's channel token, as the shell's script for the main window carries it.
  async channelToken() {
    const main = await this.window("main");
    return /var TOKEN = "([0-9a-f]{32})"/.exec(main.shellScript)[1];
  },
  // What the stand-in service received, per recording.
  recordings() {
    return getJson(this.servicePort, "/_stand_in/recordings");
  },
  settings() {
    return JSON.parse(fs.readFileSync(this.settingsFile, "utf8"));
  },
  log() {
    return fs.existsSync(this.logFile) ? fs.readFileSync(this.logFile, "utf8") : "";
  },
  // Follows the program: the browser goes where the program moved the window.
  // The browser goes where the program sent the window: to `url` when the test has seen it
  // there. The page left behind may still send a command meanwhile, and a command carries its
  // page's address, which the headless window then takes for its own again.
  async follow(label = "main", url) {
    const w = await this.window(label);
    const to = url || w.url;
    if (to !== this.page.url()) await this.page.goto(to);
    return w;
  },
  async stop() {
    if (this.browser) await this.browser.close().catch(() => {});
    this.browser = null;
    // The program first, so that it ends its work against a service still there.
    const program = this.program;
    if (program) await stopChild(program);
    if (this.service) await stopChild(this.service);
    if (this.vendor) {
      this.vendor.process.stdin.end();
      await stopChild(this.vendor);
    }
    if (!process.env.VORNU_KEEP_TEMP) fs.rmSync(this.dir, { recursive: true, force: true });
    return program && program.exited;
  },
};

function open(options) {
  return start(options);
}

// The end of a file's tests: everything the harness started is stopped, and the program is held
// to a clean end on its quit signal (its standard error's tail shown when it did not end so).
async function stopCleanly(h, message) {
  if (!h) return;
  const ended = await h.stop();
  if (!ended || ended.code !== 0 || ended.signal) console.error(h.program.stderr.slice(-30000));
  assert.deepEqual(ended, { code: 0, signal: null }, message);
}

module.exports = { open, post, stopCleanly, waitFor, sleep };
