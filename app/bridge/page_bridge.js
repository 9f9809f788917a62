// The page bridge: window.vornuNative for the service's pages in the main window. A template:
// the program puts its values in at the marked places (each a JSON string literal, the history
// script as text) and gives the result to the main window as its only initialisation script.
// It relies on the shell's page-side IPC object, window.__VORNU_IPC__ (see shell.hpp).
(function () {
  "use strict";
  var SERVER_ORIGIN = __VORNU_SERVER_ORIGIN__;
  var PLATFORM = __VORNU_PLATFORM__;
  var VERSION = __VORNU_VERSION__;
  var CONNECT_SCHEME = __VORNU_CONNECT_SCHEME__;
  // The shell's serialisation hook: an argument object carrying a function under this key is
  // sent as that function's result.
  var TO_IPC = "__VORNU_TO_IPC__";
  // Caption messages held back while an earlier one is missing; past this the page reads the
  // gap from the program's history instead of waiting for ever.
  var PENDING_LIMIT = 64;

  if (window.top !== window.self) return;
  if (window.location.origin !== SERVER_ORIGIN) return;
  if (window.vornuNative !== undefined) return;

  function ipc() {
    var shell = window.__VORNU_IPC__;
    if (!shell || typeof shell.invoke !== "function") throw new Error("the program is not reachable");
    return shell;
  }
  // Looked up at every call, so that the shell's object may arrive after this script.
  function invoke(command, args) {
    try {
      return ipc().invoke(command, args || {});
    } catch (e) {
      return Promise.reject(e);
    }
  }
  function badValue() {
    return Promise.reject(new Error("bad value"));
  }
  function textOrNull(v) {
    return typeof v === "string" ? v : null;
  }

  // ---- captions
  function onServerTop() {
    return window.top === window.self && window.location.origin === SERVER_ORIGIN;
  }
  var next = 0;
  var pending = new Map();
  var lastSeq = 0;
  var catchingUp = false;

  function deliver(event) {
    if (!onServerTop()) return;
    if (!event || typeof event !== "object") return;
    if (typeof event.seq === "number") {
      if (event.seq <= lastSeq) return;
      lastSeq = event.seq;
    }
    window.dispatchEvent(new CustomEvent("vornu:caption", { detail: event }));
  }
  function drain() {
    while (pending.has(next)) {
      var m = pending.get(next);
      pending.delete(next);
      next += 1;
      deliver(m);
    }
  }
  function catchUp() {
    // The held messages are newer than the gap: skip past them and read everything after the
    // last delivered event from the history, then go on in order.
    catchingUp = true;
    var highest = next;
    pending.forEach(function (_m, index) {
      if (index >= highest) highest = index + 1;
    });
    pending.clear();
    next = highest;
    return invoke("bridge_captions_since", { seq: lastSeq })
      .then(function (events) {
        if (Array.isArray(events)) events.forEach(deliver);
      }, function () {})
      .then(function () {
        catchingUp = false;
        drain();
      });
  }
  function onCaptionMessage(m) {
    if (!m || typeof m.index !== "number" || Object.prototype.hasOwnProperty.call(m, "end")) return;
    if (m.index < next) return;
    if (catchingUp || m.index !== next) {
      pending.set(m.index, m.message);
      if (!catchingUp && pending.size > PENDING_LIMIT) catchUp();
      return;
    }
    next += 1;
    deliver(m.message);
    drain();
  }

  var captions = Object.freeze({
    saves: true,
    setEnabled: function (enabled) {
      return invoke("bridge_captions_set_enabled", { enabled: !!enabled });
    },
    since: function (seq) {
      var n = Number(seq);
      if (isNaN(n)) n = 0;
      n = Math.max(0, Math.floor(n));
      return invoke("bridge_captions_since", { seq: n });
    },
  });

  var native = Object.freeze({
    start: function (meetingId) {
      return invoke("bridge_start", { meetingId: textOrNull(meetingId) });
    },
    stop: function () {
      return invoke("bridge_stop");
    },
    state: function () {
      return invoke("bridge_state");
    },
    setMuted: function (muted) {
      if (typeof muted !== "boolean") return badValue();
      return invoke("bridge_set_muted", { muted: muted });
    },
    setTheirsMuted: function (muted) {
      if (typeof muted !== "boolean") return badValue();
      return invoke("bridge_set_theirs_muted", { muted: muted });
    },
    captions: captions,
    acceptPrompt: function (id) {
      return invoke("bridge_accept_prompt", { id: String(id) });
    },
    dismissPrompt: function (id) {
      return invoke("bridge_dismiss_prompt", { id: String(id) });
    },
    tray: Object.freeze({
      openSettings: function () {
        return invoke("bridge_open_tray_settings");
      },
    }),
    setLanguage: function (lang) {
      return invoke("bridge_set_language", { lang: String(lang) });
    },
    openInBrowser: function (url) {
      return invoke("bridge_open_in_browser", { url: String(url) });
    },
    language: function () {
      return invoke("bridge_language");
    },
    signIn: function () {
      return invoke("bridge_sign_in");
    },
    permissions: Object.freeze({
      get: function () {
        return invoke("bridge_permissions_get");
      },
      request: function (kind) {
        return invoke("bridge_permissions_request", { kind: String(kind) });
      },
    }),
    mic: Object.freeze({
      devices: function () {
        return invoke("bridge_mic_devices");
      },
      monitor: function (id) {
        return invoke("bridge_mic_monitor", { id: textOrNull(id) });
      },
      level: function () {
        return invoke("bridge_mic_level");
      },
      stop: function () {
        return invoke("bridge_mic_stop");
      },
      selected: function () {
        return invoke("bridge_mic_selected");
      },
      select: function (id) {
        if (id !== null && typeof id !== "string") return badValue();
        return invoke("bridge_mic_select", { id: id });
      },
    }),
    systemAudio: Object.freeze({
      monitor: function () {
        return invoke("bridge_system_audio_monitor");
      },
      level: function () {
        return invoke("bridge_system_audio_level");
      },
      stop: function () {
        return invoke("bridge_system_audio_stop");
      },
      output: function () {
        return invoke("bridge_system_audio_output");
      },
      outputs: function () {
        return invoke("bridge_system_audio_outputs");
      },
      source: function () {
        return invoke("bridge_system_audio_source");
      },
      setSource: function (source) {
        if (source !== null && typeof source !== "string") return badValue();
        return invoke("bridge_system_audio_set_source", { source: source });
      },
    }),
    setup: Object.freeze({
      get: function () {
        return invoke("bridge_setup_get");
      },
      complete: function () {
        return invoke("bridge_setup_complete");
      },
    }),
    tour: Object.freeze({
      play: function (options) {
        var o = options || {};
        return invoke("bridge_tour_play", { meetingId: String(o.meetingId), url: String(o.url) });
      },
    }),
    speakerNames: Object.freeze({
      get: function () {
        return invoke("bridge_speaker_names_get");
      },
      set: function (enabled) {
        return invoke("bridge_speaker_names_set", { enabled: typeof enabled === "boolean" ? enabled : null });
      },
      openSettings: function () {
        return Promise.resolve();
      },
    }),
    mutedTalk: Object.freeze({
      get: function () {
        return invoke("bridge_muted_talk_get");
      },
      set: function (enabled) {
        if (typeof enabled !== "boolean") return badValue();
        return invoke("bridge_muted_talk_set", { enabled: enabled });
      },
      openSettings: function () {
        return Promise.resolve(null);
      },
    }),
    platform: PLATFORM,
    version: VERSION,
    connectScheme: CONNECT_SCHEME,
  });

  Object.defineProperty(window, "vornuNative", {
    value: native,
    writable: false,
    configurable: false,
    enumerable: true,
  });

  // The caption channel of this document.
  try {
    var callbackId = ipc().transformCallback(onCaptionMessage);
    var toIpc = function () {
      return "__CHANNEL__:" + callbackId;
    };
    var channel = { id: callbackId, toJSON: toIpc };
    channel[TO_IPC] = toIpc;
    invoke("bridge_captions_subscribe", { channel: channel }).catch(function () {});
  } catch (e) {
    // No shell: the page can still read captions with captions.since.
  }

  document.cookie =
    "vornu_app=" + CONNECT_SCHEME + "; path=/api/connectors; samesite=lax" +
    (window.location.protocol === "https:" ? "; secure" : "");

  /*__VORNU_HISTORY__*/
})();
