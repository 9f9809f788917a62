#include "web_app.hpp"

#include <charconv>

#include "core/json/json.hpp"

namespace vornu::testing {
namespace {

// What a user of the service sees in the program's main window, cut down to the bridge calls
// the demo makes: the recording state, record and stop, and the live captions.
constexpr std::string_view kPage = R"HTML(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Meetings (stand-in)</title>
</head>
<body>
<h1>Meetings</h1>
<p id="state">…</p>
<button id="start" type="button">Record</button>
<button id="stop" type="button">Stop</button>
<p id="outcome"></p>
<ol id="captions"></ol>
<script>
(function () {
  "use strict";
  var captions = [];
  window.standInCaptions = captions;
  window.addEventListener("vornu:caption", function (e) {
    captions.push(e.detail);
    var li = document.createElement("li");
    li.textContent = String(e.detail && e.detail.text);
    document.getElementById("captions").append(li);
  });
  var native = window.vornuNative;
  var stateLine = document.getElementById("state");
  var outcome = document.getElementById("outcome");
  if (!native) {
    stateLine.textContent = "Open this page in the program to record.";
    return;
  }
  function show(text) { outcome.textContent = text; }
  function refresh() {
    native.state().then(function (s) {
      stateLine.textContent = s.recording ? "Recording " + s.sessionId : "Not recording";
    }, function (e) { stateLine.textContent = String(e); });
  }
  document.getElementById("start").addEventListener("click", function () {
    native.start().then(function () { show("started"); refresh(); }, function (e) { show(String(e)); });
  });
  document.getElementById("stop").addEventListener("click", function () {
    native.stop().then(function () { show("stopped"); refresh(); }, function (e) { show(String(e)); });
  });
  refresh();
  setInterval(refresh, 2000);
})();
</script>
</body>
</html>
)HTML";

json::Value recordings_json(const ServiceModel& model) {
  json::Array out;
  for (const auto& id : model.recording_ids()) {
    auto rec = model.recording(id);
    if (!rec) continue;
    json::Object o;
    o.push_back({"id", json::Value(rec->id)});
    json::Value registration;
    // A missing or unparsable registration leaves the default value, so the key is present either
    // way.
    if (rec->registration)
      if (auto v = json::parse(*rec->registration)) registration = *v;
    o.push_back({"registration", std::move(registration)});
    json::Object chunks;
    // Both tracks are listed even when nothing arrived, with an empty array, so readers need not
    // test for the key. Chunks under any other track name are left out here, though the chunk
    // route can still fetch them.
    for (const char* word : {"ours", "theirs"}) {
      auto it = rec->chunks.find(word);
      json::Array numbers;
      if (it != rec->chunks.end())
        for (const auto& [n, bytes] : it->second) numbers.push_back(json::Value(n));
      chunks.push_back({word, json::Value(std::move(numbers))});
    }
    o.push_back({"chunks", json::Value(std::move(chunks))});
    json::Array finishes;
    for (const auto& b : rec->finish_bodies) {
      auto v = json::parse(b);
      // A body that is not valid JSON is kept as a plain string, so each finish still has its
      // entry.
      finishes.push_back(v ? *v : json::Value(b));
    }
    o.push_back({"finishes", json::Value(std::move(finishes))});
    o.push_back({"status", json::Value(rec->status)});
    o.push_back({"retries", json::Value(rec->retries)});
    out.push_back(json::Value(std::move(o)));
  }
  return json::Value(std::move(out));
}

}  // namespace

void serve_web_app(StandInServer& server, ServiceModel& model) {
  Reply page;
  page.status = 200;
  page.headers = {{"Content-Type", "text/html; charset=utf-8"}, {"Cache-Control", "no-store"}};
  page.body = std::string(kPage);
  server.route("GET", "/", page);
  server.route("GET", "/app*", page);
  server.route("GET", "/_stand_in/recordings", [&model](const RecordedRequest&) {
    return Reply::json(200, json::write(recordings_json(model), json::Layout::Compact));
  });
  // The bytes of one received chunk: /_stand_in/chunks/{id}/{track}/{n}.
  server.route("GET", "/_stand_in/chunks/*", [&model](const RecordedRequest& r) {
    std::string_view rest = std::string_view(r.path).substr(std::string_view("/_stand_in/chunks/").size());
    auto a = rest.find('/');
    // A missing first slash carries npos into b, so the one check below covers both. For
    // "r1/ours/3", a is 2 and b is 7, giving "r1", "ours" and "3".
    auto b = a == std::string_view::npos ? a : rest.find('/', a + 1);
    if (b == std::string_view::npos) return Reply::text(404, "no such chunk\n");
    auto rec = model.recording(std::string(rest.substr(0, a)));
    std::string track(rest.substr(a + 1, b - a - 1)), number(rest.substr(b + 1));
    std::uint32_t n = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), n);
    // The number must be used up to its end: "3x", "3/4", an empty string and a value too big for
    // 32 bits all give 404. Testing rec here also guards the dereference below.
    if (!rec || ec != std::errc() || end != number.data() + number.size()) return Reply::text(404, "no such chunk\n");
    auto t = rec->chunks.find(track);
    if (t == rec->chunks.end() || !t->second.contains(n)) return Reply::text(404, "no such chunk\n");
    Reply reply;
    reply.headers = {{"Content-Type", "application/octet-stream"}};
    reply.body = t->second.at(n);
    return reply;
  });
}

}  // namespace vornu::testing
