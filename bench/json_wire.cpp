// The JSON reader and writer over the largest wire records: a 100-meeting upcoming answer and
// a finish body with 5,000 speaker runs.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "core/api/finish.hpp"
#include "core/api/upcoming.hpp"
#include "core/json/json.hpp"

namespace {

// Builds its input in memory, so only the JSON code's work is timed. One generated answer serves
// three benchmarks: parsing to a generic document, reading into the typed reply, and writing the
// parsed document back as compact text. The last benchmark goes the other way, from speaker runs
// to a finish body and its text.
std::string upcoming_answer() {
  std::string out = R"({"meetings":[)";
  for (int i = 0; i < 100; ++i) {
    if (i) out += ',';
    out += fmt::format(
        R"({{"id":"00000000-0000-4000-8000-{:012}","title":"Weekly planning with the design team {}",)"
        R"("startsAt":"2026-12-15T{:02}:{:02}:00+09:00","endsAt":"2026-12-15T{:02}:{:02}:00.500Z",)"
        R"("joinUrl":"https://meet.example.com/abc-defg-{:03}?pwd=0123456789abcdef","provider":"zoom",)"
        R"("counterpart":{{"company":"  Kestran Labs  ","people":["Ann Example","Bo Example","C. Example","D\u00e9sir\u00e9e"]}},)"
        R"("autoNotes":true,"recordingBy":{{"name":"Eve","others":2}}}})",
        i, i, i % 24, i % 60, (i + 1) % 24, i % 60, i);
  }
  out += R"(],"recording":[)";
  for (int i = 0; i < 10; ++i) {
    if (i) out += ',';
    // Meeting ids 100 to 109 follow the 0 to 99 used above, so no recording names a listed
    // meeting.
    out += fmt::format(R"({{"sessionId":"00000000-0000-4000-8000-{:012}","meetingId":"00000000-0000-4000-8000-{:012}",)"
                       R"("provider":"teams","startsAt":"2026-12-15T10:00:00Z"}})",
                       i, i + 100);
  }
  // Appended without fmt, so braces are single here.
  out += R"(],"autoRecord":{"autoStart":true,"callDetectSec":5},"meetingPrefs":{"showRecordingIndicator":true},)"
         R"("notificationPrefs":{"prefs":{"remindBeforeMeetings":true,"notifyBeforeMeetings":true,"notifyOnCalls":true,)"
         R"("callApps":{"zoom":true},"autoStartRecording":false},"set":true}})";
  return out;
}

void BM_ParseUpcomingAnswer(benchmark::State& state) {
  auto text = upcoming_answer();
  // The parsed document is a temporary, so freeing it is timed too.
  for (auto _ : state) benchmark::DoNotOptimize(vornu::json::parse(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseUpcomingAnswer);

void BM_ReadUpcomingReply(benchmark::State& state) {
  auto text = upcoming_answer();
  for (auto _ : state) benchmark::DoNotOptimize(vornu::api::read_upcoming_reply(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadUpcomingReply);

void BM_WriteUpcomingAnswer(benchmark::State& state) {
  auto doc = vornu::json::parse(upcoming_answer()).value();
  std::string out;
  for (auto _ : state) {
    // Clearing keeps the string's capacity, so later passes write without growing it, and its size
    // after the loop is one pass's output.
    out.clear();
    vornu::json::write_to(out, doc, vornu::json::Layout::Compact);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_WriteUpcomingAnswer);

void BM_FinishBody5000Runs(benchmark::State& state) {
  std::vector<vornu::api::SpeakerRun> runs;
  // Seven names take turns, with a 0.5 gap between runs: run 3 spans 3.75 to 4.5.
  for (int i = 0; i < 5000; ++i) runs.push_back({"Speaker " + std::to_string(i % 7), i * 1.25, i * 1.25 + 0.75});
  std::map<vornu::Track, std::uint32_t> expected{{vornu::Track::Ours, 120}, {vornu::Track::Theirs, 120}};
  for (auto _ : state) {
    // Building the body is timed together with writing it.
    auto body = vornu::api::finish_request_body(expected, runs, vornu::api::StopTrigger::Manual, std::nullopt);
    benchmark::DoNotOptimize(vornu::json::write(body, vornu::json::Layout::Compact));
  }
}
BENCHMARK(BM_FinishBody5000Runs);

}  // namespace
