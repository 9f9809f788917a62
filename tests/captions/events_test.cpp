// The caption hub's history, numbering, state events, partial throttle and JSON form.
#include <gtest/gtest.h>

#include "core/captions/hub.hpp"
#include "harness.hpp"

namespace vornu::captions {
namespace {

using testing::CaptionRig;
using testing::kSession;
using namespace std::chrono_literals;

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
  for (std::uint64_t i = 1; i <= 201; ++i) captions_publish(hub, partial(hub.next_seq()));
  auto all = captions_since(hub, 0);
  ASSERT_EQ(all.size(), 200u);
  EXPECT_EQ(all.front().seq, 2u);
  EXPECT_EQ(all.back().seq, 201u);
  EXPECT_TRUE(captions_since(hub, 201).empty());
  EXPECT_TRUE(captions_since(hub, 500).empty());
  // Out-of-order appends are still found: the walk does not assume sorted history.
  captions_publish(hub, partial(300));
  captions_publish(hub, partial(250));
  auto late = captions_since(hub, 240);
  ASSERT_EQ(late.size(), 2u);
  EXPECT_EQ(late[0].seq, 300u);
  EXPECT_EQ(late[1].seq, 250u);
}

TEST(CaptionHistory, SubscribersSeeLaterEventsOnly) {
  CaptionRig rig;
  captions_publish(*rig.hub, partial(1, "before"));
  auto rx = captions_subscribe(*rig.hub);
  captions_publish(*rig.hub, partial(2, "after"));
  auto got = rx.try_recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->text, "after");
  EXPECT_FALSE(rx.try_recv());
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
  emit_caption_state(*rig.hub, *entry, Track::Ours, CaptionState::Live, "again", false);
  EXPECT_EQ(captions_since(*rig.hub, 0).size(), 2u);
  EXPECT_TRUE(logs.contains(std::string("session ") + kSession + ": captions ours: Live", "vornu_core::captions"));
  EXPECT_FALSE(logs.contains("again"));  // the message is not logged

  entry->active = false;
  emit_caption_state(*rig.hub, *entry, Track::Ours, CaptionState::Reconnecting, std::nullopt, false);
  EXPECT_EQ(captions_since(*rig.hub, 0).size(), 2u);
  emit_caption_state(*rig.hub, *entry, Track::Ours, CaptionState::Off, std::nullopt, false);
  EXPECT_EQ(captions_since(*rig.hub, 0).size(), 3u);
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
  publish_partial(rig.hub, entry, Track::Ours, "  abc ");
  publish_partial(rig.hub, entry, Track::Ours, " \t ");
  auto texts = [&] {
    std::vector<std::string> out;
    for (auto& e : captions_since(*rig.hub, 0)) out.push_back(e.text);
    return out;
  };
  EXPECT_EQ(texts(), std::vector<std::string>{"a"});
  rig.run_for(150ms);
  EXPECT_EQ(texts(), (std::vector<std::string>{"a"}));
  rig.run_for(50ms);
  EXPECT_EQ(texts(), (std::vector<std::string>{"a", "abc"}));

  // A committed line while a partial waits: the flush publishes nothing.
  publish_partial(rig.hub, entry, Track::Ours, "late");
  drop_pending_partial(*entry, Track::Ours);
  rig.run_for(500ms);
  EXPECT_EQ(texts(), (std::vector<std::string>{"a", "abc"}));
}

}  // namespace
}  // namespace vornu::captions
