// Settings: what the program runs against and the switches; every change goes to the program,
// which keeps "settings.json" (and the account, for the synced switches).
import { $, busy, invoke, localize, showError, t } from "./app.js";

const SWITCHES = [
  "notifyBeforeMeetings",
  "notifyOnCalls",
  "remindBeforeMeetings",
  "autoStartRecording",
  "autoFinishRecording",
  "moveBesideMeeting",
  "launchAtLogin",
  "speakerTags",
];

const error = $("error");

function callAppSwitch(key) {
  const label = document.createElement("label");
  label.className = "check";
  const box = document.createElement("input");
  box.type = "checkbox";
  box.dataset.app = key;
  const text = document.createElement("span");
  text.textContent = t(`settings.callApp.${key}`);
  label.append(box, text);
  box.addEventListener("change", () =>
    guarded(() => invoke("local_set_detection_setting", { name: `callApp.${key}`, on: box.checked }), box),
  );
  return label;
}

// Bumped by every change the user makes: an answer read before the latest change would paint
// the old value over the switch just moved; the change's own refresh follows it, on success.
let changes = 0;
let painted = false;
const movedAt = new Map(); // control -> the number of the change that last moved it

async function refresh() {
  const asked = changes;
  const s = await invoke("local_settings");
  // Once the page shows an answer, an older one is dropped. Before that it fills the page all
  // the same (a failed first change asks for no other), but leaves the controls moved since.
  if (asked !== changes && painted) return;
  const keep = [...movedAt].filter(([, n]) => n > asked).map(([el]) => [el, el.checked]);
  paint(s);
  for (const [el, checked] of keep) el.checked = checked;
  painted = true;
}

function paint(s) {
  $("organisation").textContent =
    s.organisation !== null && s.organisation !== undefined ? String(s.organisation) : s.signedIn ? "—" : t("settings.signedOut");
  $("server").textContent = String(s.server ?? "");
  const badge = $("serverBadge");
  badge.textContent = "OVERRIDE";
  badge.hidden = s.overridden !== true;
  $("version").textContent = String(s.version ?? "");
  $("captureMode").textContent = String(s.captureMode ?? "");
  $("keepOriginals").checked = s.keepOriginals === true;
  for (const name of SWITCHES) $(name).checked = s[name] === true;
  const apps = Array.isArray(s.callApps) ? s.callApps : [];
  const box = $("callApps");
  if (box.children.length === 0) box.append(...apps.map((a) => callAppSwitch(String(a.key))));
  const callsOff = !(s.notifyOnCalls === true || s.autoStartRecording === true);
  for (const a of apps) {
    const input = [...box.querySelectorAll("input[data-app]")].find((i) => i.dataset.app === String(a.key));
    if (!input) continue;
    input.checked = a.on === true;
    input.disabled = callsOff;
  }
  box.classList.toggle("off", callsOff);
  $("apiKeyState").textContent = t(s.apiKeyStored === true ? "settings.apiKeyStored" : "settings.apiKeyNone");
  $("apiKeyRemove").hidden = s.apiKeyStored !== true;
}

// The one error line is at the top, the control that failed may be far below it: a failure is
// brought into view.
function fail(e) {
  showError(error, e);
  error.scrollIntoView({ block: "nearest" });
}

// Hides the error, runs the command, refreshes on success; shows a failure and leaves the
// controls as the user set them.
async function guarded(command, control = null) {
  changes += 1;
  if (control) movedAt.set(control, changes);
  error.hidden = true;
  try {
    await command();
    await refresh();
  } catch (e) {
    fail(e);
  }
}

await localize();

$("keepOriginals").addEventListener("change", (ev) =>
  guarded(() => invoke("local_set_keep_originals", { keep: ev.target.checked }), ev.target),
);
for (const name of SWITCHES)
  $(name).addEventListener("change", (ev) =>
    guarded(() => invoke("local_set_detection_setting", { name, on: ev.target.checked }), ev.target),
  );
// Enter toggles a switch as Space does.
document.addEventListener("keydown", (ev) => {
  const target = ev.target;
  if (ev.key === "Enter" && target instanceof HTMLInputElement && target.type === "checkbox" && !target.disabled) {
    ev.preventDefault();
    target.click();
  }
});

const input = $("apiKey");
const save = $("apiKeySave");
save.addEventListener(
  "click",
  busy(save, async () => {
    error.hidden = true;
    try {
      await invoke("local_set_api_key", { key: input.value });
    } catch (e) {
      fail(e);
      return;
    }
    input.value = "";
    try {
      await refresh();
    } catch (e) {
      showError(error, e);
    }
  }),
);
input.addEventListener("keydown", (ev) => {
  if (ev.key === "Enter" && !save.disabled) {
    ev.preventDefault();
    save.click();
  }
});
for (const [id, command] of [
  ["apiKeyRemove", "local_remove_api_key"],
  ["privacy", "local_open_privacy_settings"],
  ["licences", "local_open_licences"],
  ["policies", "local_open_policies"],
]) {
  const b = $(id);
  b.addEventListener("click", busy(b, () => guarded(() => invoke(command))));
}
const back = $("back");
back.addEventListener("click", busy(back, () => invoke("local_open_server").catch((e) => console.error("local_open_server failed:", e))));

try {
  await refresh();
} catch (e) {
  showError(error, e);
}
if (location.hash === "#detection") $("detection").scrollIntoView({ block: "start" });
