/*
 * Exercises the sending and closing of a caption socket without a network. silence_gate decides
 * whether an audio frame goes out; send_audio_frame passes it to the sink and notes in a TimeMap
 * where stream time and recording time part. close_caption_socket sends the final message and
 * reads until a committed text, a termination, a failure or the deadline. FakeSink and FakeStream
 * take the connection's place, and their one-hour waits act as a peer that never answers, so the
 * code under test has to end them by its own limit.
 */
#include "core/captions/socket_pumps.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "core/captions/socket_end.hpp"
#include "core/runtime/runtime.hpp"
#include "core/runtime/sync.hpp"

using namespace std::chrono_literals;
using namespace vornu::captions;
using vornu::rt::Runtime;
using vornu::rt::Task;

namespace {

// All samples are equal, so the level is that of 3000 / 32768, about -20.8 dBFS.
std::vector<std::int16_t> loud() { return std::vector<std::int16_t>(kFrameSamples, 3000); }
std::vector<std::int16_t> quiet() { return std::vector<std::int16_t>(kFrameSamples, 0); }

// A sink that records what it was given and answers as told.
class FakeSink final : public CaptionSink {
 public:
  std::vector<SocketOutgoing> sent;
  std::optional<std::string> fail;
  bool hang = false;
  int closes = 0;
  Task<std::optional<std::string>> send(SocketOutgoing m) override {
    // The wait comes before the message is recorded, so a send that times out leaves nothing in
    // sent. A failing send is recorded and then returns its error; an empty optional means
    // success.
    if (hang) co_await vornu::rt::sleep_for(1h);
    sent.push_back(std::move(m));
    co_return fail;
  }
  Task<void> close() override {
    ++closes;
    co_return;
  }
};

// A stream that hands out scripted items, then waits forever.
class FakeStream final : public CaptionStream {
 public:
  std::deque<SocketIncoming> items;
  int calls = 0;
  Task<SocketIncoming> next() override {
    // Counted before the wait, so a test can prove that nothing was read. With no items left, the
    // hour outlasts the deadlines used here, and the caller must give up first, since the lines
    // after the wait need an item.
    ++calls;
    if (items.empty()) co_await vornu::rt::sleep_for(1h);
    SocketIncoming item = std::move(items.front());
    items.pop_front();
    co_return item;
  }
};

class Pumps : public ::testing::Test {
 protected:
  Runtime rt{[] {
    Runtime::Options o;
    o.workers = 2;
    o.blocking_threads = 1;
    return o;
  }()};
};

}  // namespace

TEST(FrameLevel, SilenceAndFullScale) {
  EXPECT_EQ(frame_level_db({}), -90.0f);
  EXPECT_EQ(frame_level_db(quiet()), -90.0f);
  std::vector<std::int16_t> one(kFrameSamples, 0);
  // The level is taken over the whole frame: one sample of 1 among 1,600 works out near -122 dBFS
  // and is raised to the floor of -90.
  one[0] = 1;  // far below -90 dBFS
  EXPECT_EQ(frame_level_db(one), -90.0f);
  std::vector<std::int16_t> full(kFrameSamples, -32768);
  EXPECT_NEAR(frame_level_db(full), 0.0f, 1e-6);
  std::vector<std::int16_t> half(kFrameSamples, 16384);
  EXPECT_NEAR(frame_level_db(half), -6.0206f, 1e-3);
}

TEST(SilenceGate, QuietRunSkipsAfterHoldAndSendsKeepalives) {
  SilenceGate g;
  GateTuning t;
  std::vector<double> sent;
  auto q = quiet();
  for (int i = 0; i < 400; ++i) {
    const double s = i * 0.1;
    if (silence_gate(g, t, q, s, false) == GateDecision::Send) sent.push_back(s);
  }
  // 2 s are sent, then one keepalive 10 s after the end of the last sent frame, and so on.
  ASSERT_GE(sent.size(), 22u);
  EXPECT_NEAR(sent[19], 1.9, 1e-9);
  EXPECT_NEAR(sent[20], 12.0, 1e-9);
  EXPECT_NEAR(sent[21], 22.1, 1e-9);
  // Quiet frames 0 to 19 use up the 2 s hold. Keepalives follow at 12.0, 22.1 and 32.2, because
  // each one's own 0.1 s pushes the next back; that makes 23 frames sent and 377 skipped.
  EXPECT_EQ(g.keepalive_frames, sent.size() - 20);
  EXPECT_EQ(g.skipped_frames, 400 - sent.size());
  EXPECT_EQ(g.resend_buffer.size(), sent.size() < 50 ? sent.size() : 50);

  // A loud frame is sent and starts a fresh hold.
  EXPECT_EQ(silence_gate(g, t, loud(), 40.0, false), GateDecision::Send);
  // The hold includes its end: the twentieth quiet frame brings the run to 2.0 s and is sent, the
  // next brings it to 2.1 s and is skipped.
  for (int i = 1; i <= 20; ++i) EXPECT_EQ(silence_gate(g, t, q, 40.0 + i * 0.1, false), GateDecision::Send) << i;
  EXPECT_EQ(silence_gate(g, t, q, 42.1, false), GateDecision::Skip);
}

TEST(SilenceGate, FillerIsQuietAndGapsCount) {
  SilenceGate g;
  GateTuning t;
  // The last argument marks the frame as filler, so even loud samples add their 0.1 s to the
  // silence run. It is still sent, being within the hold.
  EXPECT_EQ(silence_gate(g, t, loud(), 0.0, true), GateDecision::Send);
  EXPECT_NEAR(g.silence_run, 0.1, 1e-12);
  // A frame starting 1 s after the previous end adds the gap as well.
  silence_gate(g, t, quiet(), 1.1, false);
  // The previous frame ended at 0.1, so the gap is 1.0 s; with the frame's own 0.1 s and the 0.1
  // already there, the run is 1.2.
  EXPECT_NEAR(g.silence_run, 1.2, 1e-12);
  silence_gate(g, t, loud(), 1.2, false);
  EXPECT_EQ(g.silence_run, 0);
}

TEST(SilenceGate, ResendBufferKeepsTheNewestFifty) {
  SilenceGate g;
  GateTuning t;
  // The 51 frames start at 0.0 to 5.0, so the first one is pushed out and the oldest kept starts
  // at 0.1.
  for (int i = 0; i < 51; ++i) silence_gate(g, t, loud(), i * 0.1, false);
  ASSERT_EQ(g.resend_buffer.size(), 50u);
  EXPECT_NEAR(g.resend_buffer.front().start, 0.1, 1e-9);
  EXPECT_NEAR(g.resend_buffer.back().start, 5.0, 1e-9);
  EXPECT_EQ(g.resend_buffer.back().samples.size(), kFrameSamples);
}

TEST_F(Pumps, TimeMapFollowsGapsAndStaysBounded) {
  FakeSink sink;
  TimeMap map;
  auto samples = loud();
  auto run = [&](double start) { return rt.block_on(send_audio_frame(sink, kAssemblyAi, samples, start, map, 1s)); };
  EXPECT_FALSE(run(0.0));
  EXPECT_FALSE(run(0.1));
  EXPECT_FALSE(run(0.24));  // a drift of at most 0.05 s adds nothing
  ASSERT_EQ(map.pairs.size(), 1u);
  EXPECT_FALSE(run(3.3));  // after 3 s of skipped frames
  ASSERT_EQ(map.pairs.size(), 2u);
  // Three frames went out, so the stream stands at 0.3 s while the recording is at 3.3 s. A new
  // pair ties the two; the fourth frame then moves the clock to 0.4.
  EXPECT_NEAR(map.pairs[1].stream, 0.3, 1e-9);
  EXPECT_DOUBLE_EQ(map.pairs[1].recording, 3.3);
  EXPECT_NEAR(map.stream_clock, 0.4, 1e-9);
  ASSERT_EQ(sink.sent.size(), 4u);
  EXPECT_EQ(std::get<OutBinary>(sink.sent[0]).bytes.size(), 3200u);

  TimeMap full;
  // The jump to 1e6 needs a new pair on a full list. The oldest 2,000 are dropped, which leaves
  // 2000 to 3999 plus the new one, 2,001 in all.
  for (int i = 0; i < 4000; ++i) full.pairs.push_back(TimePair{double(i), double(i)});
  full.stream_clock = 4000;
  EXPECT_FALSE(rt.block_on(send_audio_frame(sink, kElevenLabs, samples, 1e6, full, 1s)));
  ASSERT_EQ(full.pairs.size(), 2001u);
  EXPECT_EQ(full.pairs.front().stream, 2000);
  EXPECT_EQ(full.pairs.back().recording, 1e6);
}

TEST_F(Pumps, SendFailureAndTimeOut) {
  FakeSink sink;
  TimeMap map;
  auto samples = loud();
  sink.fail = "broken pipe";
  EXPECT_TRUE(rt.block_on(send_audio_frame(sink, kAssemblyAi, samples, 0.0, map, 1s)));
  sink.fail.reset();
  sink.hang = true;
  const auto t0 = std::chrono::steady_clock::now();
  // fail was cleared, so this error can come from the 50 ms limit alone. The 5 s bound below shows
  // that the hour was not waited out.
  EXPECT_TRUE(rt.block_on(send_audio_frame(sink, kAssemblyAi, samples, 0.1, map, 50ms)));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  // The clock moved for both, whatever the outcome.
  EXPECT_NEAR(map.stream_clock, 0.2, 1e-9);
}

TEST_F(Pumps, StoppableWaits) {
  {
    auto [tx, rx] = vornu::rt::make_watch(true);
    EXPECT_TRUE(rt.block_on(sleep_or_stop(1h, rx)));
  }
  {
    auto [tx, rx] = vornu::rt::make_watch(false);
    EXPECT_FALSE(rt.block_on(sleep_or_stop(10ms, rx)));
    std::thread later([&tx] {
      std::this_thread::sleep_for(20ms);
      tx.send(true);
    });
    EXPECT_TRUE(rt.block_on(sleep_or_stop(1h, rx)));
    later.join();
  }
  {
    auto channel = vornu::rt::make_watch(false);
    auto rx = std::move(channel.second);
    // Holding the sender in an optional lets the other thread destroy it with reset(). A vanished
    // sender counts as a stop, so nobody waits for a signal that cannot come.
    std::optional<vornu::rt::WatchSender<bool>> tx(std::move(channel.first));
    std::thread later([&tx] {
      std::this_thread::sleep_for(20ms);
      tx.reset();
    });
    EXPECT_TRUE(rt.block_on(sleep_or_stop(1h, rx)));
    later.join();
    rt.block_on(wait_for_stop(rx));  // a gone sender completes at once
  }
}

TEST(SocketEndText, Names) {
  EXPECT_EQ(socket_end_text({SocketEnd::Kind::Lost}), "Lost");
  EXPECT_EQ(socket_end_text({SocketEnd::Kind::Stopped}), "Stopped");
  EXPECT_EQ(socket_end_text(SocketEnd::vendor_failed("quota_exceeded")), R"(VendorFailed("quota_exceeded"))");
  EXPECT_EQ(static_cast<int>(SocketEnd::Kind::Resume), 6);
}

TEST_F(Pumps, CloseMergesTheFirstCommittedText) {
  FakeSink sink;
  FakeStream stream;
  stream.items = {InText{R"({"type":"Turn","end_of_turn":false,"transcript":"par"})"},
                  InText{R"({"error":"whatever"})"},
                  InText{R"({"type":"Turn","end_of_turn":true,"transcript":"done"})"},
                  InText{R"({"type":"Termination"})"}};
  TimeMap map;
  map.stream_clock = 7;
  std::vector<std::string> merged;
  // The partial and the error are passed over, and the first committed text ends the reading. The
  // map reaches the callback with its clock unchanged at 7.
  rt.block_on(close_caption_socket(kAssemblyAi, sink, stream, map, [&](Committed&& c, const TimeMap& m) {
    merged.push_back(c.text);
    EXPECT_EQ(m.stream_clock, 7);
  }));
  EXPECT_EQ(merged, std::vector<std::string>{"done"});
  ASSERT_EQ(sink.sent.size(), 1u);
  EXPECT_EQ(std::get<OutText>(sink.sent[0]).text, R"({"type":"Terminate"})");
  EXPECT_EQ(stream.items.size(), 1u);  // the termination was never read
  EXPECT_EQ(sink.closes, 0);
}

TEST_F(Pumps, CloseEndsAtTerminationFailureOrDeadline) {
  {
    FakeSink sink;
    FakeStream stream;
    stream.items = {InText{R"({"type":"Termination"})"}, InText{R"({"type":"Turn","end_of_turn":true})"}};
    int merges = 0;
    rt.block_on(close_caption_socket(kAssemblyAi, sink, stream, {}, [&](Committed&&, const TimeMap&) { ++merges; }));
    EXPECT_EQ(merges, 0);
  }
  {
    // ElevenLabs with partials only: the drain runs out.
    FakeSink sink;
    FakeStream stream;
    stream.items = {InText{R"({"message_type":"partial_transcript","text":"a"})"}};
    int merges = 0;
    const auto t0 = std::chrono::steady_clock::now();
    // After the one partial FakeStream blocks, so the 100 ms limit is what ends the call.
    rt.block_on(close_caption_socket(kElevenLabs, sink, stream, {}, [&](Committed&&, const TimeMap&) { ++merges; },
                                     100ms));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 100ms);
    EXPECT_EQ(merges, 0);
    ASSERT_EQ(sink.sent.size(), 1u);
    EXPECT_NE(std::get<OutText>(sink.sent[0]).text.find(R"("commit":true)"), std::string::npos);
  }
  {
    // The final message cannot be written: nothing is read.
    FakeSink sink;
    FakeStream stream;
    sink.fail = "broken";
    stream.items = {InText{R"({"type":"Turn","end_of_turn":true})"}};
    int merges = 0;
    rt.block_on(close_caption_socket(kAssemblyAi, sink, stream, {}, [&](Committed&&, const TimeMap&) { ++merges; }));
    EXPECT_EQ(merges, 0);
    EXPECT_EQ(stream.calls, 0);
  }
  {
    FakeSink sink;
    FakeStream stream;
    stream.items = {InFailed{"reset"}, InText{R"({"type":"Turn","end_of_turn":true})"}};
    int merges = 0;
    // The failure ends the drain, so the committed turn queued behind it is not merged.
    rt.block_on(close_caption_socket(kAssemblyAi, sink, stream, {}, [&](Committed&&, const TimeMap&) { ++merges; }));
    EXPECT_EQ(merges, 0);
  }
}
