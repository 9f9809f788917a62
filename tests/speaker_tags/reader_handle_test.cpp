// The recorder's hold on a reader: the stop channel, the one stop request, and the captions'
// lookup over the published runs.
#include <gtest/gtest.h>

#include <thread>

#include "core/speaker_tags/dominant_speaker.hpp"
#include "core/speaker_tags/reader_handle.hpp"

namespace vornu::speaker_tags {
namespace {

using namespace std::chrono_literals;
using Runs = std::vector<SpeakerEvent>;

TEST(StopChannel, ARequestComesFirstAndTheChannelClosesWithItsLastSender) {
  auto [tx, rx] = make_stop_channel();
  const auto soon = ReaderClock::now() + 1ms;
  EXPECT_TRUE(std::holds_alternative<std::monostate>(rx.wait_until(soon)));
  EXPECT_TRUE(tx.send(SpeakerStopRequest{2.5, nullptr}));
  {
    SpeakerStopSender gone = std::move(tx);
  }
  // A request already waiting is taken before the closing.
  auto got = rx.wait_until(ReaderClock::now() + 10s);
  ASSERT_TRUE(std::holds_alternative<SpeakerStopRequest>(got));
  EXPECT_EQ(std::get<SpeakerStopRequest>(got).at, 2.5);
  EXPECT_TRUE(std::holds_alternative<StopChannelClosed>(rx.wait_until(ReaderClock::now() + 10s)));
}

TEST(StopChannel, DroppingTheHandleEndsAWaitingReaderAtOnce) {
  auto [tx, rx] = make_stop_channel();
  std::optional<SpeakerReaderHandle> handle(std::in_place, std::make_shared<SpeakerReaderShared>(), std::move(tx));
  std::thread drop([&] {
    std::this_thread::sleep_for(20ms);
    handle.reset();
  });
  // A limit scheduling cannot reach: the close, not the time, ends the wait.
  EXPECT_TRUE(std::holds_alternative<StopChannelClosed>(rx.wait_until(ReaderClock::now() + 120s)));
  drop.join();
}

TEST(StopChannel, TheStopIsRequestedOnceAndNotAfterTheReaderEnded) {
  auto shared = std::make_shared<SpeakerReaderShared>();
  {
    auto [tx, rx] = make_stop_channel();
    SpeakerReaderHandle handle(shared, std::move(tx));
    auto reply = request_reader_stop(handle, 4.0);
    ASSERT_TRUE(reply);
    EXPECT_FALSE(request_reader_stop(handle, 5.0));  // the sender is gone with the first
    auto got = rx.wait_until(ReaderClock::now() + 10s);
    ASSERT_TRUE(std::holds_alternative<SpeakerStopRequest>(got));
    std::get<SpeakerStopRequest>(got).reply(Runs{{0.5, 3.5, "Ann"}});
    EXPECT_EQ(reply->try_receive(), (Runs{{0.5, 3.5, "Ann"}}));
    EXPECT_TRUE(std::holds_alternative<StopChannelClosed>(rx.wait_until(ReaderClock::now() + 10s)));
  }
  {
    auto [tx, rx] = make_stop_channel();
    SpeakerReaderHandle handle(shared, std::move(tx));
    { auto ended = std::move(rx); }  // the reader ended on its own
    EXPECT_FALSE(request_reader_stop(handle, 4.0));
  }
  {
    // A request the reader never answers closes its reply when the reader goes.
    auto [tx, rx] = make_stop_channel();
    SpeakerReaderHandle handle(shared, std::move(tx));
    auto reply = request_reader_stop(handle, 4.0);
    ASSERT_TRUE(reply);
    { auto ended = std::move(rx); }
    EXPECT_TRUE(reply->sender_gone());
    EXPECT_FALSE(reply->try_receive());
  }
}

TEST(SpeakerForSpan, NamesFromThePublishedRunsWhileTheSettingIsOn) {
  auto shared = std::make_shared<SpeakerReaderShared>();
  bool on = true;
  auto lookup = speaker_for_span([&] { return on; }, shared);
  EXPECT_EQ(lookup(10, 12), std::nullopt);  // nothing published yet
  {
    std::lock_guard lk(shared->mutex);
    shared->runs = {{9, 10.5, "A"}, {10.5, 12, "B"}};
  }
  EXPECT_EQ(lookup(10, 12), "B");
  on = false;
  EXPECT_EQ(lookup(10, 12), std::nullopt);  // off: no name, whatever the runs
  on = true;
  EXPECT_EQ(lookup(10, 12), "B");
  EXPECT_EQ(speaker_for_span(nullptr, shared)(10, 12), std::nullopt);
  // The lookup keeps the runs alive after the recorder let go of them.
  std::weak_ptr<SpeakerReaderShared> weak = shared;
  shared.reset();
  EXPECT_FALSE(weak.expired());
  EXPECT_EQ(lookup(10, 12), "B");
}

}  // namespace
}  // namespace vornu::speaker_tags
