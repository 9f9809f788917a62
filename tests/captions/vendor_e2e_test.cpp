// Both vendor protocols end to end: the stand-in service hands out a token naming the
// stand-in vendor, the side streams to it over a real websocket, captions come back, and the
// closing task reports usage and saves the transcript.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "core/captions/hub.hpp"
#include "core/captions/recorder_link.hpp"
#include "core/captions/vendor_protocol.hpp"
#include "core/net/websocket.hpp"
#include "harness.hpp"
#include "support/heap_use.hpp"
#include "support/test_pki.hpp"
#include "support/vendor_server.hpp"

using vornu::testing::eventually;

namespace vornu::captions {
namespace {

using testing::CaptionRig;
using testing::CaptionsService;
using testing::kSession;
using testing::ScriptWord;
using testing::VendorScript;
using testing::VendorServer;
using testing::VendorStep;
using namespace std::chrono_literals;

std::string sid_line(std::string_view rest) { return std::string("session ") + kSession + ": " + std::string(rest); }

// A hub with a real websocket connector, built beside the rig's own hub but using the rig's
// runtime and client. The hub gets the runtime as a raw pointer, so rig is declared before hub:
// members are destroyed in reverse order, and this reference to the hub goes first.
struct Live {
  CaptionRig rig;
  testing::TestPki pki = testing::make_test_pki();
  std::shared_ptr<CaptionHub> hub;
  explicit Live() {
    net::WebSocketOptions o;
    o.extra_ca_file = pki.ca_file.string();
    auto connector = net::make_websocket_connector(rig.runtime, o);
    EXPECT_TRUE(connector) << connector.error();
    CaptionHubParts parts;
    parts.runtime = &rig.runtime;
    parts.client = rig.client;
    parts.connector = *connector;
    hub = make_caption_hub(std::move(parts));  // the steady clock: real sockets
  }
  // Reads from position 0 each time, so every call returns the full list so far and indexes stay
  // comparable between calls.
  std::vector<CaptionEvent> committed() {
    std::vector<CaptionEvent> out;
    for (auto& e : captions_since(*hub, 0))
      if (e.kind == CaptionEvent::Kind::Committed) out.push_back(e);
    return out;
  }
  // One second of a loud tone from recording second `start`, in 0.1 s batches.
  void speak(std::shared_ptr<CaptionEntry> entry, double start, int tenths = 10) {
    CaptionAudioFeed feed(std::move(entry), Track::Ours);
    // 1600 samples at 16,000 per second are 0.1 s. The sine's phase runs on with k * 1600 + i, so
    // the tone has no jump where two batches meet.
    std::vector<std::int16_t> batch(1600);
    for (int k = 0; k < tenths; ++k) {
      for (std::size_t i = 0; i < batch.size(); ++i)
        batch[i] = static_cast<std::int16_t>(8000 * std::sin(2 * 3.14159265 * 440 * (k * 1600 + i) / 16000.0));
      // Each batch carries its own recording time. Those times are what the vendor's word times
      // are later mapped back onto.
      feed(batch, start + k * 0.1, false);
    }
  }
};

TEST(CaptionVendorsLive, AssemblyAiOverWss) {
  Live live;
  testing::LogCapture logs;
  VendorServer vendor(live.pki);
  VendorScript script;
  // The turns are held back until five audio frames have arrived, so a caption proves that audio
  // went through. The unfinished "hello wor" must not appear as a committed caption.
  script.steps = {VendorStep::text(testing::assemblyai::begin()), VendorStep::after_frames(5),
                  VendorStep::text(testing::assemblyai::turn("hello wor", false)),
                  VendorStep::text(testing::assemblyai::turn("hello world", true, {{"hello", 0, 300}, {"world", 300, 600}}, "en"))};
  // Sent when the client has said it is finished, which lets the closing side end on the vendor's
  // own goodbye.
  script.on_final = {VendorStep::text(testing::assemblyai::termination())};
  vendor.set_script(script);
  live.rig.service.set_default_token(
      CaptionsService::vendor_token("assemblyai", vendor.url("/v3/ws?sample_rate=16000&token=secret-abc")));
  Track ours[] = {Track::Ours};
  auto entry = caption_entry_get_or_create(*live.hub, kSession, ours, {});
  captions_open(live.hub, kSession);
  // Audio is fed once the side is live, so the first frame of this socket is the one from second
  // 5.0.
  ASSERT_TRUE(eventually([&] { return logs.contains(sid_line("captions ours: Live")); }, 60s));
  live.speak(entry, 5.0);
  ASSERT_TRUE(eventually([&] { return !live.committed().empty(); }, 60s));
  auto c = live.committed()[0];
  EXPECT_EQ(c.text, "hello world");
  EXPECT_DOUBLE_EQ(c.start_sec, 5.0);  // the vendor's 0 s is recording second 5
  // The last word ends at 600 ms on the vendor's clock, and 5.0 + 0.6 gives 5.6.
  EXPECT_DOUBLE_EQ(c.end_sec, 5.6);
  EXPECT_EQ(c.language, "en");

  auto conns = vendor.connections();
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_EQ(conns[0].target, "/v3/ws?sample_rate=16000&token=secret-abc");
  std::vector<std::string> names;
  for (auto& [k, v] : conns[0].headers) names.push_back(k);
  // The exact list, in order: an added header, such as one offering an extension or carrying the
  // token, would fail here. The token travels in the URL alone.
  EXPECT_EQ(names, (std::vector<std::string>{"Host", "Connection", "Upgrade", "Sec-WebSocket-Version", "Sec-WebSocket-Key"}));
  ASSERT_GE(conns[0].frames.size(), 5u);
  EXPECT_FALSE(conns[0].frames[0].text);
  // This vendor gets raw binary audio: 1600 samples of two bytes make 3200 bytes, one frame of 0.1
  // s.
  EXPECT_EQ(conns[0].frames[0].data.size(), 3200u);

  auto closed = captions_close(live.hub, kSession);
  // Closing runs in the background. Its last log line is awaited before the usage report and the
  // saved transcript are counted.
  ASSERT_TRUE(eventually([&] { return logs.contains(sid_line("captions closed")); }, 15s));
  EXPECT_TRUE(vendor.connections()[0].final_received);
  auto usage = live.rig.service.usage_reports();
  ASSERT_EQ(usage.size(), 1u);
  EXPECT_NE(usage[0].body.find(R"("vendor":"assemblyai")"), std::string::npos);
  auto saves = live.rig.service.transcripts();
  ASSERT_EQ(saves.size(), 1u);
  EXPECT_NE(saves[0].body.find("hello world"), std::string::npos);
  // The token is part of the connection URL, so a log line that printed the URL in full would give
  // it away.
  for (auto& l : logs.lines()) EXPECT_EQ(l.message.find("secret-abc"), std::string::npos) << l.message;
}

TEST(CaptionVendorsLive, ElevenLabsOverWsDrainsTheLastCommitAtClose) {
  Live live;
  testing::LogCapture logs;
  VendorServer vendor;
  VendorScript script;
  script.steps = {VendorStep::text(testing::elevenlabs::session_started()), VendorStep::after_frames(3),
                  VendorStep::text(testing::elevenlabs::partial("good")),
                  VendorStep::text(testing::elevenlabs::committed("good morning", {{"good", 0.0, 0.3, "word"}, {" ", 0.3, 0.3, "spacing"}, {"morning", 0.3, 0.8, "word"}}))};
  // This commit is sent after the client's final message. It reaches the transcript just when the
  // closing side keeps reading until the vendor is done, instead of hanging up straight away.
  script.on_final = {VendorStep::text(testing::elevenlabs::committed("see you", {{"see", 0.9, 1.0, "word"}, {" ", 1.0, 1.0, "spacing"}, {"you", 1.0, 1.1, "word"}}))};
  vendor.set_script(script);
  live.rig.service.set_default_token(CaptionsService::vendor_token("elevenlabs", vendor.url("/v1/speech?token=t0k")));
  Track ours[] = {Track::Ours};
  auto entry = caption_entry_get_or_create(*live.hub, kSession, ours, {});
  captions_open(live.hub, kSession);
  ASSERT_TRUE(eventually([&] { return logs.contains(sid_line("captions ours: Live")); }, 60s));
  // Twelve batches are 1.2 s of audio, enough to cover the last scripted word, which ends at 1.1
  // s.
  live.speak(entry, 0.0, 12);
  ASSERT_TRUE(eventually([&] { return !live.committed().empty(); }, 60s));
  EXPECT_EQ(live.committed()[0].text, "good morning");
  auto conns = vendor.connections();
  ASSERT_FALSE(conns[0].frames.empty());
  // Here the audio goes out as JSON in text frames, where the other vendor takes binary ones.
  EXPECT_TRUE(conns[0].frames[0].text);
  EXPECT_NE(conns[0].frames[0].data.find(R"("message_type":"input_audio_chunk")"), std::string::npos);
  captions_close(live.hub, kSession);
  ASSERT_TRUE(eventually([&] { return logs.contains(sid_line("captions closed")); }, 15s));
  // Both commits must be there by the time the close is logged, so no polling is needed.
  ASSERT_EQ(live.committed().size(), 2u);
  EXPECT_EQ(live.committed()[1].text, "see you");
  auto saves = live.rig.service.transcripts();
  ASSERT_EQ(saves.size(), 1u);
  EXPECT_NE(saves[0].body.find("see you"), std::string::npos);
  EXPECT_TRUE(logs.contains("elevenlabs socket ended after"));
}

TEST(CaptionVendorsLive, RefusedHandshakeCountsAsAFailedConnect) {
  Live live;
  testing::LogCapture logs;
  VendorServer vendor;
  VendorScript script;
  // The server answers the upgrade with 401 instead of 101, so no websocket comes into being and
  // the side stays in its connect phase.
  script.refuse_status = 401;
  vendor.set_script(script);
  live.rig.service.set_default_token(CaptionsService::vendor_token("assemblyai", vendor.url("/v3/ws?token=secret-x")));
  Track ours[] = {Track::Ours};
  caption_entry_get_or_create(*live.hub, kSession, ours, {});
  captions_open(live.hub, kSession);
  ASSERT_TRUE(eventually([&] { return logs.contains("cannot connect to assemblyai (handshake HTTP 401 Unauthorized)"); }, 60s));
  // The error path builds its own message about the vendor, so the token is searched for here as
  // well.
  for (auto& l : logs.lines()) EXPECT_EQ(l.message.find("secret-x"), std::string::npos) << l.message;
  captions_discard(live.hub, kSession);
}

// A vendor that sends 16,000,000-byte transcripts, partial and committed, again and again: each
// caption keeps its first 16 KiB (cut where a character ends), what the program holds stays
// bounded, and the captions that follow arrive as ever.
TEST(CaptionVendorsLive, HugeTranscriptsAreCutAndHoldNoMemory) {
  Live live;
  testing::LogCapture logs;
  VendorServer vendor;
  // The single "x" shifts each two-byte character to an odd offset. The one at offset 16,383 would
  // straddle the 16,384-byte limit, so the expected text ends before it, at 16,383 bytes.
  std::string huge = "x";
  while (huge.size() < 16'000'000) huge += "\xC3\xA4";  // ä: the 16,384th byte is inside one
  const std::string want = huge.substr(0, kMaxCaptionTextBytes - 1);
  VendorScript script;
  // The script pauses at await_release, so the heap can be measured after the vendor has built its
  // large messages and before it sends one.
  script.steps = {VendorStep::text(testing::elevenlabs::session_started()), VendorStep::await_release(),
                  VendorStep::text_repeated(testing::elevenlabs::partial(huge), 4),
                  VendorStep::text_repeated(testing::elevenlabs::committed(huge), 8),
                  VendorStep::text(testing::elevenlabs::committed("still here"))};
  vendor.set_script(script);
  huge = std::string();
  live.rig.service.set_default_token(CaptionsService::vendor_token("elevenlabs", vendor.url("/v1/speech?token=t0k")));
  Track ours[] = {Track::Ours};
  caption_entry_get_or_create(*live.hub, kSession, ours, {});
  captions_open(live.hub, kSession);
  ASSERT_TRUE(eventually([&] { return logs.contains(sid_line("captions ours: Live")); }, 60s));
  // The vendor holds its script already; from here on, what grows is the program's.
  const auto before = testing::heap_bytes_in_use();
  std::atomic<bool> sampling{true};
  // Written by the sampler thread alone, so reading the old peak and storing the new one in two
  // steps loses nothing. The test reads it after the join.
  std::atomic<std::size_t> peak{0};
  std::thread sampler([&] {
    while (sampling) {
      if (auto now = testing::heap_bytes_in_use()) peak = std::max(peak.load(), *now);
      std::this_thread::sleep_for(5ms);
    }
  });
  vendor.release();
  // The outcome is kept and asserted after the join. A failing ASSERT returns from the test at
  // once, and destroying a thread that is still joinable would terminate the program.
  const bool arrived = eventually(
      [&] {
        auto c = live.committed();
        return !c.empty() && c.back().text == "still here";
      },
      120s);
  sampling = false;
  sampler.join();
  ASSERT_TRUE(arrived);
  const auto after = testing::heap_bytes_in_use();
  // The heap figure is optional; without both readings the memory checks are skipped and the
  // caption checks still run.
  if (before && after) {
    // Subtracted as doubles, because the heap may have shrunk and an unsigned difference would
    // wrap to a huge number.
    const double grown = static_cast<double>(*after) - static_cast<double>(*before);
    // The eight large commits held uncut would be 128,000,000 bytes, about 122 MiB, and so break
    // this limit.
    EXPECT_LT(grown, 100.0 * 1024 * 1024);
    // While they arrive, a few of them at once: the one being read, one waiting at each stage.
    EXPECT_LT(static_cast<double>(peak.load()) - static_cast<double>(*before), 160.0 * 1024 * 1024);
    std::printf("heap: %.1f MiB grown, %.1f MiB at most above the start\n", grown / 1048576.0,
                (static_cast<double>(peak.load()) - static_cast<double>(*before)) / 1048576.0);
  }
  auto committed = live.committed();
  // Eight large commits and the closing "still here"; the four partials aren't counted. The loop
  // below leaves out the last entry, which is the short one.
  ASSERT_EQ(committed.size(), 9u);
  for (std::size_t i = 0; i + 1 < committed.size(); ++i) EXPECT_EQ(committed[i].text, want) << i;
  // Goes over every event, so the partials are held to the same limit as the commits.
  for (const auto& e : captions_since(*live.hub, 0)) EXPECT_LE(e.text.size(), kMaxCaptionTextBytes);
  EXPECT_FALSE(logs.contains("bad_alloc"));
  captions_discard(live.hub, kSession);
}

// A connection dropped mid-stream is made again after the policy's delays (1 s, then 2 s), over
// the real socket; what the vendor says again about the resent audio is not shown twice.
TEST(CaptionVendorsLive, DroppedConnectionsReconnectAfterThePolicysDelaysWithoutRepeats) {
  Live live;
  testing::LogCapture logs;
  VendorServer vendor(live.pki);
  namespace aai = testing::assemblyai;
  // Builds a vendor that commits one turn and later cuts the connection without a closing
  // handshake. Frames are awaited between turn and drop, so there is fresh audio to resend.
  auto dropping = [](std::string text, std::vector<ScriptWord> words) {
    VendorScript s;
    s.steps = {VendorStep::text(aai::begin()), VendorStep::after_frames(12),
               VendorStep::text(aai::turn(text, true, words)), VendorStep::after_frames(20), VendorStep::drop()};
    return s;
  };
  // Each script begins with words the previous one ended on: "you tomorrow" comes again in the
  // second and "then" in the third. Only "then" and "bye" are new there, which is what the
  // expected texts below show.
  vendor.queue_script(dropping("see you tomorrow", {{"see", 0, 200}, {"you", 200, 400}, {"tomorrow", 400, 800}}));
  vendor.queue_script(dropping("you tomorrow then", {{"you", 100, 300}, {"tomorrow", 300, 700}, {"then", 800, 1000}}));
  VendorScript last;
  last.steps = {VendorStep::text(aai::begin()), VendorStep::after_frames(12),
                VendorStep::text(aai::turn("then bye", true, {{"then", 0, 200}, {"bye", 300, 600}}))};
  last.on_final = {VendorStep::text(aai::termination())};
  vendor.queue_script(last);
  live.rig.service.set_default_token(CaptionsService::vendor_token("assemblyai", vendor.url("/v3/ws?token=secret-r")));
  Track ours[] = {Track::Ours};
  auto entry = caption_entry_get_or_create(*live.hub, kSession, ours, {});
  captions_open(live.hub, kSession);
  ASSERT_TRUE(eventually([&] { return logs.contains(sid_line("captions ours: Live")); }, 60s));

  // The writer thread: loud audio at real pace until the test is done.
  std::atomic<bool> done{false};
  // Sleeps until fixed points 100 ms apart, so the time spent feeding doesn't add up to drift. The
  // batch number keeps counting through the drops, as a recording would.
  std::thread writer([&] {
    CaptionAudioFeed feed(entry, Track::Ours);
    std::vector<std::int16_t> batch(1600);
    auto next = std::chrono::steady_clock::now();
    for (int k = 0; !done; ++k) {
      for (std::size_t i = 0; i < batch.size(); ++i)
        batch[i] = static_cast<std::int16_t>(8000 * std::sin(2 * 3.14159265 * 440 * (k * 1600 + i) / 16000.0));
      feed(batch, k * 0.1, false);
      next += 100ms;
      std::this_thread::sleep_until(next);
    }
  });
  // Stops and joins the writer on every way out of the test, including a failed ASSERT. It is
  // declared after the flag and the thread, so its destructor runs while both still exist.
  struct Join {
    std::atomic<bool>& done;
    std::thread& t;
    ~Join() {
      done = true;
      t.join();
    }
  } join{done, writer};

  using Clock = std::chrono::steady_clock;
  std::vector<double> waits;
  // Connections are counted from 0 for their end and by total for their arrival: after socket 0
  // ends, the test waits for 2 connections, and after socket 1 for 3.
  for (std::size_t c = 0; c < 2; ++c) {
    ASSERT_TRUE(vendor.wait_for_end(c, 15s));
    auto ended = Clock::now();
    ASSERT_TRUE(vendor.wait_for_connections(c + 2, 15s));
    waits.push_back(std::chrono::duration<double>(Clock::now() - ended).count());
  }
  // The lower bounds allow 0.05 s for noticing the end late. The upper bound of 1.9 s stays below
  // the second delay of 2 s, so a backoff that started one step too far would fail.
  EXPECT_GE(waits[0], 0.95);
  EXPECT_LT(waits[0], 1.9);
  EXPECT_GE(waits[1], 1.95);
  EXPECT_LT(waits[1], 2.9);
  ASSERT_TRUE(eventually([&] { return live.committed().size() == 3; }, 60s));
  std::vector<std::string> texts;
  for (auto& e : live.committed()) texts.push_back(e.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"see you tomorrow", "then", "bye"}));
  // One such line for each dropped socket. The third socket is still open at this point.
  EXPECT_EQ(logs.count("keepalives on this socket, Lost)"), 2u);
  EXPECT_EQ(live.rig.service.token_requests().size(), 3u);  // a fresh token for every socket
  // Each new socket starts with the last second sent before the drop.
  EXPECT_EQ(vendor.connection_count(), 3u);
  // Ten frames of 0.1 s are the one second of audio that is sent again.
  EXPECT_TRUE(logs.contains("(#2, resending 10 frames)"));
  EXPECT_TRUE(logs.contains("(#3, resending 10 frames)"));

  // The writer is still feeding audio while the captions close, as it is stopped when the test
  // returns.
  captions_close(live.hub, kSession);
  ASSERT_TRUE(eventually([&] { return logs.contains(sid_line("captions closed")); }, 15s));
  auto saves = live.rig.service.transcripts();
  ASSERT_EQ(saves.size(), 1u);
  const std::string& body = saves[0].body;
  EXPECT_EQ(body.find("tomorrow"), body.rfind("tomorrow"));  // once
}

// A vendor that breaks the protocol and then keeps its TCP connection open (for a minute): the
// socket fails at once and is made again after the policy's first delay of 1 s, as after any
// drop, long before the silence rule (20 s) would notice. A 101 naming an extension nobody
// offered is a failed connect, retried after the same delay.
TEST(CaptionVendorsLive, ProtocolViolationsEndTheSocketAtOnceAndReconnect) {
  using testing::ws_frame;
  struct Case {
    const char* name;
    // Bytes written to the socket as they are. In the first header byte 0x80 marks a final frame
    // and 0x70 the reserved bits: 0xB1 is a final text frame with two reserved bits set, and 0x09
    // a ping without the final bit. The masked frame is wrong because a server must not mask.
    std::string raw;
    testing::HandshakeFault fault = testing::HandshakeFault::None;
  } cases[] = {
      {"a frame header over 16 MiB", testing::ws_frame_header(0x82, net::kWsMaxFrame + 1)},
      {"a masked frame", ws_frame(0x81, "{}", 0x0A0B0C0Du)},
      {"reserved bits", ws_frame(0xB1, "{}")},
      {"bad UTF-8", ws_frame(0x81, "\xFF")},
      {"a fragmented ping", ws_frame(0x09, "")},
      {"an extension nobody offered", "", testing::HandshakeFault::Extension},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Live live;
    testing::LogCapture logs;
    VendorServer vendor;
    VendorScript bad;
    bad.fault = k.fault;
    // The greeting comes first, so the side is live when the bad bytes arrive. The sleep then
    // keeps the TCP connection open, so the end of the socket has to come from the client.
    bad.steps = {VendorStep::text(testing::assemblyai::begin()), VendorStep::raw(k.raw), VendorStep::sleep(60s)};
    VendorScript good;
    good.steps = {VendorStep::text(testing::assemblyai::begin())};
    vendor.queue_script(bad);
    vendor.queue_script(good);
    live.rig.service.set_default_token(CaptionsService::vendor_token("assemblyai", vendor.url("/v3/ws?token=secret-v")));
    Track ours[] = {Track::Ours};
    caption_entry_get_or_create(*live.hub, kSession, ours, {});
    captions_open(live.hub, kSession);
    ASSERT_TRUE(vendor.wait_for_connections(2, 60s));
    // With a handshake fault the first socket never opens, so the log shows a failed connect
    // instead of a lost socket.
    const bool opened = k.fault == testing::HandshakeFault::None;
    if (opened) {
      EXPECT_TRUE(vendor.wait_for_end(0, 5s));
      EXPECT_TRUE(logs.contains("keepalives on this socket, Lost)"));
      EXPECT_TRUE(logs.contains(sid_line("captions ours: Reconnecting")));
    } else {
      EXPECT_TRUE(logs.contains("cannot connect to assemblyai (websocket protocol error"));
    }
    // The new socket is live (the first one was too, when its handshake passed).
    const std::size_t lives = opened ? 2 : 1;
    // A connection is counted before its greeting has been handled, so the Live line is polled
    // for. The count must match exactly: two after a broken stream, one after a broken handshake.
    EXPECT_TRUE(eventually([&] { return logs.count(sid_line("captions ours: Live")) == lives; }, 60s));
    captions_discard(live.hub, kSession);
  }
}

// The sleep watch tells the captions of a wake through the recorder's hub: the live socket
// ends as resumed and is made again.
TEST(CaptionVendorsLive, AWakeToldThroughTheRecordersHubReconnectsAtOnce) {
  Live live;
  testing::LogCapture logs;
  VendorServer vendor(live.pki);
  VendorScript open;
  // The script ends after the greeting and contains no drop, so the reconnect below comes from the
  // wake. It is queued twice, once for each socket.
  open.steps = {VendorStep::text(testing::assemblyai::begin())};
  vendor.queue_script(open);
  vendor.queue_script(open);
  live.rig.service.set_default_token(CaptionsService::vendor_token("assemblyai", vendor.url("/v3/ws?token=secret-w")));
  // The adapter puts the captions hub behind the interface the recorder uses. Creating, opening,
  // waking and closing go through it here, as they would for the recorder.
  std::shared_ptr<::vornu::RecordingCaptions> recorder_hub = std::make_shared<RecorderCaptions>(live.hub);
  Track ours[] = {Track::Ours};
  recorder_hub->caption_entry_get_or_create(kSession, ours, {});
  recorder_hub->captions_open(kSession);
  ASSERT_TRUE(eventually([&] { return logs.contains(sid_line("captions ours: Live")); }, 60s));
  captions_note_resume(recorder_hub, "0f8fad5b-0000-4000-8000-000000000000");  // not this recording
  // A missing hub is allowed and has to be a no-op.
  captions_note_resume(nullptr, kSession);
  EXPECT_EQ(vendor.connection_count(), 1u);

  captions_note_resume(recorder_hub, kSession);
  ASSERT_TRUE(vendor.wait_for_connections(2, 60s));
  // Exactly one: neither the wake for the other session nor the one without a hub may have ended
  // the socket.
  EXPECT_EQ(logs.count(sid_line("captions ours: reconnecting after resume")), 1u);

  recorder_hub->captions_close(kSession);
  ASSERT_TRUE(eventually([&] { return logs.contains(sid_line("captions closed")); }, 15s));
}

}  // namespace
}  // namespace vornu::captions
