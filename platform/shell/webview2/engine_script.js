// The page side of the invoke channel (messages as platform/shell/webview_host.hpp describes
// them) over window.chrome.webview. Added to every document of every frame; acts only in the
// top frame. Compiled into the program as text; tests/browser/webview2_script.test.js runs it.
(function () {
  "use strict";
  if (window.top !== window) return;
  if (window.__VORNU_IPC__ !== undefined) return;
  var webview = window.chrome && window.chrome.webview;
  if (!webview || typeof webview.postMessage !== "function") return;
  var TO_IPC = "__VORNU_TO_IPC__";
  var pending = new Map();
  var nextId = 1;
  var callbacks = new Map();
  webview.addEventListener("message", function (e) {
    var m;
    try { m = typeof e.data === "string" ? JSON.parse(e.data) : e.data; } catch (x) { return; }
    if (m === null || typeof m !== "object") return;
    if (typeof m.channel === "number") {
      var fn = callbacks.get(m.channel);
      if (!fn) return;
      var out = {};
      Object.keys(m).forEach(function (k) { if (k !== "channel") out[k] = m[k]; });
      fn(out);
      return;
    }
    if (typeof m.id !== "number") return;
    var p = pending.get(m.id);
    if (!p) return;
    pending.delete(m.id);
    if (Object.prototype.hasOwnProperty.call(m, "ok")) p.resolve(m.ok);
    else p.reject(typeof m.err === "string" ? m.err : "failed");
  });
  function transformCallback(fn) {
    var b = new Uint32Array(1);
    var id;
    do { crypto.getRandomValues(b); id = b[0]; } while (id === 0 || callbacks.has(id));
    callbacks.set(id, fn);
    return id;
  }
  function replacer(_key, v) {
    return v !== null && typeof v === "object" && typeof v[TO_IPC] === "function" ? v[TO_IPC]() : v;
  }
  function invoke(command, args) {
    var id = nextId++;
    var text;
    try {
      text = JSON.stringify({ id: id, cmd: String(command), args: args === undefined ? {} : args }, replacer);
    } catch (e) {
      return Promise.reject(e);
    }
    return new Promise(function (resolve, reject) {
      pending.set(id, { resolve: resolve, reject: reject });
      try { webview.postMessage(text); } catch (e) { pending.delete(id); reject(e); }
    });
  }
  Object.defineProperty(window, "__VORNU_IPC__", {
    value: Object.freeze({ invoke: invoke, transformCallback: transformCallback }),
    writable: false,
    configurable: false,
  });
})();
