// The caption hub's history, numbering, state events, partial throttle and JSON form.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/captions/hub.hpp"
#include "harness.hpp"

namespace vornu::captions {
namespace {

using testing::CaptionRig;
using testing::kSession;
using namespace std::chrono_literals;

// Exercises the hub from the publisher's side and reads the outcome back through the history, a
// subscription or the JSON writer. An event gets its seq when it is published, then goes to both
// the bounded history and the broadcast, so both show the same numbering. State events and
// partials pass through filters first: a state by what was last sent and by the entry's flags, a
// partial by a throttle on the manual clock. Counting the events in the history therefore shows
// what the filters let through.
CaptionEvent partial(std::uint64_t seq, std::string text = "x") {
  CaptionEvent e;
  e.kind = CaptionEvent::Kind::Partial;
  e.seq = seq;
  e.text = std::move(text);
  e.session_id = kSession;
  return e;
}

TEST(CaptionHistory, KeepsTheNewest200AndSelectsBySeq) {
  CaptionRig rig;
  auto& hub = *rig.hub;
  // The seq of 0 passed in is replaced by the hub's next number, which the call returns.
  for (std::uint64_t i = 1; i <= 201; ++i) EXPECT_EQ(captions_publish(hub, partial(0)), i);
  auto all = captions_since(hub, 0);
  ASSERT_EQ(all.size(), 200u);
  EXPECT_EQ(all.front().seq, 2u);
  EXPECT_EQ(all.back().seq, 201u);
  // The given seq is excluded: after 199 come 200 and 201.
  EXPECT_EQ(captions_since(hub, 199).size(), 2u);
  EXPECT_TRUE(captions_since(hub, 201).empty());
  EXPECT_TRUE(captions_since(hub, 500).empty());
}

// Long texts push old events out before the count does; the newest stays whatever its size.
TEST(CaptionHistory, IsBoundedByTheBytesOfItsTextsToo) {
  CaptionRig rig;
  auto& hub = *rig.hub;
  const std::size_t limit = hub.settings.history_bytes_limit;
  const std::string long_text(16 * 1024, 'a');
  for (int i = 0; i < 300; ++i) captions_publish(hub, partial(0, long_text));
  std::size_t bytes = 0;
  auto all = captions_since(hub, 0);
  for (const auto& e : all) bytes += caption_event_bytes(e);
  EXPECT_LE(bytes, limit);
  // Each event costs its text and its session id, 16384 + 36 = 16420 bytes, and the division
  // counts the whole events that fit. This holds only while the result stays below the count limit
  // of 200.
  EXPECT_EQ(all.size(), limit / (long_text.size() + std::string_view(kSession).size()));
  EXPECT_EQ(all.back().seq, 300u);

  // One text larger than the whole limit pushes out everything before it, yet stays itself.
  captions_publish(hub, partial(0, std::string(limit + 1, 'b')));
  all = captions_since(hub, 0);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].seq, 301u);
  // Short events fill the history to its count again as the long one leaves.
  for (int i = 0; i < 200; ++i) captions_publish(hub, partial(0));
  all = captions_since(hub, 0);
  ASSERT_EQ(all.size(), 200u);
  // Seqs 302 to 501 are the 200 short events; the long one, 301, has left.
  EXPECT_EQ(all.front().seq, 302u);
}

TEST(CaptionHistory, SubscribersSeeLaterEventsOnly) {
  CaptionRig rig;
  captions_publish(*rig.hub, partial(0, "before"));
  auto sub = captions_subscribe(*rig.hub);
  // last_seq is the newest event already published, so history up to it and the broadcast after it
  // join without a gap or a repeat.
  EXPECT_EQ(sub.last_seq, 1u);
  captions_publish(*rig.hub, partial(0, "after"));
  auto got = sub.events.try_recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->text, "after");
  EXPECT_EQ(got->seq, 2u);
  EXPECT_FALSE(sub.events.try_recv());
}

// Publishers on several threads at once (both sides, the merge, state changes): a reader of the
// broadcast and of the history sees every event once and in seq order, so that the page's
// forwarding, which skips any seq it has passed, never skips one it has not sent.
TEST(CaptionHistory, ConcurrentPublishersReachReadersInSeqOrder) {
  constexpr int kThreads = 4, kEach = 3000;
  captions::CaptionSettings settings;
  // History and broadcast both need room for all 12000 events, or an event pushed out would look
  // like an ordering error.
  settings.history_limit = kThreads * kEach;
  settings.broadcast_room = kThreads * kEach;
  CaptionRig rig(true, settings);
  auto sub = captions_subscribe(*rig.hub);
  EXPECT_EQ(sub.last_seq, 0u);
  // Holds the publishers back until all of them exist, so that their loops overlap.
  std::atomic<bool> go{false};
  std::vector<std::thread> publishers;
  for (int t = 0; t < kThreads; ++t)
    publishers.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kEach; ++i) captions_publish(*rig.hub, partial(0));
    });
  go = true;
  // Joining before reading means that an empty try_recv marks the end and not a pause between
  // events.
  for (auto& t : publishers) t.join();
  std::uint64_t expected = 1;
  while (auto e = sub.events.try_recv()) {
    ASSERT_EQ(e->seq, expected) << "broadcast out of seq order";
    ++expected;
  }
  // The loop alone would not notice events missing at the end; this does, as expected must have
  // reached 12001.
  EXPECT_EQ(expected, std::uint64_t(kThreads * kEach) + 1);
  expected = 1;
  for (const auto& e : captions_since(*rig.hub, 0)) {
    ASSERT_EQ(e.seq, expected) << "history out of seq order";
    ++expected;
  }
  EXPECT_EQ(expected, std::uint64_t(kThreads * kEach) + 1);
}

TEST(CaptionEventJson, KeysInOrderAndOptionalOnesLeftOut) {
  CaptionEvent c;
  c.kind = CaptionEvent::Kind::Committed;
  c.side = Track::Theirs;
  c.text = "hi \"there\"";
  c.start_sec = 1.5;
  c.end_sec = 2.25;
  c.session_id = "s";
  c.seq = 7;
  EXPECT_EQ(write_caption_event(c),
            R"({"type":"committed","side":"theirs","text":"hi \"there\"","startSec":1.5,"endSec":2.25,"sessionId":"s","seq":7})");
  c.language = "en";
  c.speaker = "Ann";
  // JSON has no infinity, so the writer puts null and keeps the key.
  c.end_sec = std::numeric_limits<double>::infinity();
  EXPECT_EQ(write_caption_event(c),
            R"({"type":"committed","side":"theirs","text":"hi \"there\"","startSec":1.5,"endSec":null,"language":"en","speaker":"Ann","sessionId":"s","seq":7})");
  CaptionEvent s;
  s.kind = CaptionEvent::Kind::State;
  s.state = CaptionState::Unavailable;
  s.message = "quota";
  s.session_id = "s";
  s.seq = 8;
  EXPECT_EQ(write_caption_event(s), R"({"type":"state","side":"ours","state":"unavailable","message":"quota","sessionId":"s","seq":8})");
  EXPECT_EQ(write_caption_event(partial(9, "p")), std::string(R"({"type":"partial","side":"ours","text":"p","sessionId":")") + kSession + R"(","seq":9})");
}

TEST(CaptionStates, UnchangedStatesAreNotRepeatedAndOffEntriesStaySilent) {
  CaptionRig rig;
  testing::LogCapture logs;
  auto entry = caption_entry_get_or_create(*rig.hub, kSession, all_tracks, {});
  entry->active = true;
  emit_caption_state(*rig.hub, *entry, Track::Ours, CaptionState::Live, std::nullopt, false);
  emit_caption_state(*rig.hub, *entry, Track::Ours, CaptionState::Live, std::nullopt, false);
  EXPECT_EQ(captions_since(*rig.hub, 0).size(), 1u);
  // A new message makes the same state worth sending again.
  emit_caption_state(*rig.hub, *entry, Track::Ours, CaptionState::Live, "again", false);
  EXPECT_EQ(captions_since(*rig.hub, 0).size(), 2u);
  EXPECT_TRUE(logs.contains(std::string("session ") + kSession + ": captions ours: Live", "vornu_core::captions"));
  EXPECT_FALSE(logs.contains("again"));  // the message is not logged

  entry->active = false;
  // While the entry is inactive only Off gets through, so a late Reconnecting cannot follow the
  // switch-off.
  emit_caption_state(*rig.hub, *entry, Track::Ours, CaptionState::Reconnecting, std::nullopt, false);
  EXPECT_EQ(captions_since(*rig.hub, 0).size(), 2u);
  emit_caption_state(*rig.hub, *entry, Track::Ours, CaptionState::Off, std::nullopt, false);
  EXPECT_EQ(captions_since(*rig.hub, 0).size(), 3u);
  // Once the entry is closed even Off is held back, also for a side that has sent no state yet.
  entry->closed = true;
  emit_caption_state(*rig.hub, *entry, Track::Theirs, CaptionState::Off, std::nullopt, true);
  EXPECT_EQ(captions_since(*rig.hub, 0).size(), 3u);
}

TEST(CaptionPartials, ThrottledToOneEvery200msAndDroppedByACommit) {
  CaptionRig rig;
  auto entry = caption_entry_get_or_create(*rig.hub, kSession, all_tracks, {});
  entry->active = true;
  publish_partial(rig.hub, entry, Track::Ours, "a");
  rig.timer->advance(20ms);
  publish_partial(rig.hub, entry, Track::Ours, "ab");
  rig.timer->advance(20ms);
  // Replaces the waiting "ab", as only the newest partial is kept, and is trimmed before it goes
  // out.
  publish_partial(rig.hub, entry, Track::Ours, "  abc ");
  // A blank partial is ignored; it does not wipe the waiting "abc".
  publish_partial(rig.hub, entry, Track::Ours, " \t ");
  auto texts = [&] {
    std::vector<std::string> out;
    for (auto& e : captions_since(*rig.hub, 0)) out.push_back(e.text);
    return out;
  };
  EXPECT_EQ(texts(), std::vector<std::string>{"a"});
  // 40 ms have passed since "a", so this stops at 190 ms, just short of the flush at 200. The next
  // 50 ms go past it.
  rig.run_for(150ms);
  EXPECT_EQ(texts(), (std::vector<std::string>{"a"}));
  rig.run_for(50ms);
  EXPECT_EQ(texts(), (std::vector<std::string>{"a", "abc"}));

  // A committed line while a partial waits: the flush publishes nothing.
  publish_partial(rig.hub, entry, Track::Ours, "late");
  // "late" comes at 240 ms, 40 ms after the flush at 200, so it has to wait and can still be
  // dropped. The 500 ms that follow go well beyond its flush time.
  drop_pending_partial(*entry, Track::Ours);
  rig.run_for(500ms);
  EXPECT_EQ(texts(), (std::vector<std::string>{"a", "abc"}));
}

}  // namespace
}  // namespace vornu::captions
