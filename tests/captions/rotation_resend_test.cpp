// A socket rotated before the vendor's session cap: the new socket starts with the last fifty
// frames sent on the old one, so nothing said around the switch is lost. The socket is a
// stand-in kept in process, the time the test's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "core/captions/caption_socket.hpp"
#include "core/captions/hub.hpp"
#include "core/runtime/sync.hpp"
#include "harness.hpp"

using vornu::testing::eventually;

namespace vornu::captions {
namespace {

using testing::CaptionRig;
using testing::CaptionsService;
using testing::kSession;
using namespace std::chrono_literals;

// Every connection's sent audio; a connection's stream ends once the final message is sent.
class FakeSockets final : public CaptionConnector {
 public:
  struct Connection {
    std::mutex mu;
    std::vector<std::vector<std::uint8_t>> audio;
    bool ended = false;
    rt::Signal changed;
  };

  rt::Task<ConnectResult> connect(url::Url) override {
    auto c = std::make_shared<Connection>();
    {
      std::lock_guard lk(mu_);
      connections_.push_back(c);
    }
    co_return CaptionSocket{std::make_unique<Sink>(c), std::make_unique<Stream>(c)};
  }
  std::size_t count() const {
    std::lock_guard lk(mu_);
    return connections_.size();
  }
  std::vector<std::vector<std::uint8_t>> audio(std::size_t i) const {
    std::shared_ptr<Connection> c;
    {
      std::lock_guard lk(mu_);
      c = connections_.at(i);
    }
    std::lock_guard lk(c->mu);
    return c->audio;
  }

 private:
  struct Sink final : CaptionSink {
    explicit Sink(std::shared_ptr<Connection> c) : c_(std::move(c)) {}
    rt::Task<std::optional<std::string>> send(SocketOutgoing m) override {
      {
        std::lock_guard lk(c_->mu);
        if (auto* b = std::get_if<OutBinary>(&m)) c_->audio.push_back(b->bytes);
        if (std::holds_alternative<OutText>(m)) c_->ended = true;  // the vendor's final message
      }
      c_->changed.bump();
      co_return std::nullopt;
    }
    rt::Task<void> close() override {
      {
        std::lock_guard lk(c_->mu);
        c_->ended = true;
      }
      c_->changed.bump();
      co_return;
    }
    std::shared_ptr<Connection> c_;
  };
  struct Stream final : CaptionStream {
    explicit Stream(std::shared_ptr<Connection> c) : c_(std::move(c)) {}
    rt::Task<SocketIncoming> next() override {
      for (;;) {
        auto seen = c_->changed.epoch();
        {
          std::lock_guard lk(c_->mu);
          if (c_->ended) co_return InEnded{};
        }
        co_await c_->changed.wait_past(seen);
      }
    }
    std::shared_ptr<Connection> c_;
  };

  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Connection>> connections_;
};

TEST(CaptionRotation, TheNewSocketStartsWithTheLastFiftyFrames) {
  CaptionRig rig;
  testing::LogCapture logs;
  auto sockets = std::make_shared<FakeSockets>();
  CaptionHubParts parts;
  parts.runtime = &rig.runtime;
  parts.client = rig.client;
  parts.connector = sockets;
  parts.timer = rig.timer;
  auto hub = make_caption_hub(std::move(parts));
  // A cap of 31 s: the socket rotates 30 s before it, one second after it opened.
  rig.service.set_default_token(CaptionsService::vendor_token("assemblyai", "wss://vendor.example/v3/ws", 31.0));
  Track ours[] = {Track::Ours};
  auto entry = caption_entry_get_or_create(*hub, kSession, ours, {});
  captions_open(hub, kSession);
  ASSERT_TRUE(eventually([&] { return sockets->count() == 1; }));

  // Seventy loud frames, each sent before the next is fed, so the queue never drops one.
  CaptionAudioFeed feed(entry, Track::Ours);
  std::vector<std::int16_t> batch(1600);
  for (int k = 0; k < 70; ++k) {
    for (std::size_t i = 0; i < batch.size(); ++i)
      batch[i] = static_cast<std::int16_t>(8000 * std::sin(2 * 3.14159265 * (300 + k) * static_cast<double>(i) / 16000.0));
    feed(batch, k * 0.1, false);
    ASSERT_TRUE(eventually([&] { return sockets->audio(0).size() == static_cast<std::size_t>(k + 1); }))
        << "frame " << k;
  }
  ASSERT_TRUE(rig.run_until([&] { return sockets->count() == 2 && sockets->audio(1).size() >= 50; }, 5s));
  rig.settle();
  auto before = sockets->audio(0);
  auto after = sockets->audio(1);
  EXPECT_TRUE(logs.contains("session cap near; rotating with a new token"));
  EXPECT_TRUE(logs.contains("(#2, resending 50 frames)"));
  ASSERT_EQ(after.size(), 50u);
  EXPECT_TRUE(std::equal(after.begin(), after.end(), before.end() - 50));

  captions_close(hub, kSession);
  ASSERT_TRUE(rig.run_until([&] { return logs.contains(std::string("session ") + kSession + ": captions closed"); }, 30s));
}

}  // namespace
}  // namespace vornu::captions
