#pragma once
// The per-track writer thread: capture packets in, one continuous 16 kHz mono stream placed
// against the session clock, cut into chunk files.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "core/audio/sample_buffer.hpp"
#include "core/base/clock.hpp"
#include "core/recorder/chunk_writer.hpp"
#include "core/base/track.hpp"

namespace vornu {

struct WriterStats {
  std::optional<std::string> error;
  std::uint64_t packets = 0;
  std::uint64_t rejected = 0;
  double gap_seconds = 0.0;
  double skipped_seconds = 0.0;
  std::uint64_t frames = 0;
  std::uint32_t format_changes = 0;
  std::uint32_t gaps = 0;
  std::uint32_t chunks = 0;
  float level_db = -90.0f;
  double seconds = 0.0;
  std::uint32_t expected_chunks = 0;
  Track track = Track::Ours;

  // "in=… formatChanges=… rejected=… gaps=…/…s skipped=…s frames=… chunks=… level=… err=…"
  std::string text() const;
};

// A capture packet as the writer reads it: interleaved samples, read from the device at `at`.
// It is placed by the device's instant of its first frame when there is one, so it covers the
// time from `captured_at` for its duration; else by the read, covering its duration up to `at`.
// The samples belong to whoever handed the packet over.
struct PacketView {
  std::span<const float> samples;
  std::uint32_t rate = 0;
  std::uint16_t channels = 0;
  MonoTime at{};
  std::optional<MonoTime> captured_at;
};

// One capture packet that owns its samples (a pooled buffer is moved through without copying
// and returns to its pool when the writer is done with it).
struct WriterPacket {
  SampleBuffer samples;
  std::uint32_t rate = 0;
  std::uint16_t channels = 0;
  MonoTime at{};
  std::optional<MonoTime> captured_at;

  PacketView view() const { return {samples.span(), rate, channels, at, captured_at}; }
};
// The session stops at `at`; the statistics go to `reply` (which may find nobody listening).
struct WriterEnd {
  std::function<void(WriterStats)> reply;
  MonoTime at{};
};
using WriterInput = std::variant<WriterPacket, WriterEnd>;
// What the receiver hands out: a packet, whose samples stay valid until the next receive, or
// the end.
using WriterMessage = std::variant<PacketView, WriterEnd>;

namespace detail {
struct WriterChannelState;
struct WriterRing;
struct PacketBatch;
}

// Sending end of a writer's unbounded channel; copies share it, and the channel closes when
// the last copy is gone. Sending never blocks.
class WriterSender {
 public:
  WriterSender(const WriterSender&);
  WriterSender& operator=(const WriterSender&);
  WriterSender(WriterSender&&) noexcept;
  WriterSender& operator=(WriterSender&&) noexcept;
  ~WriterSender();

  // False when the receiver is gone; the message is dropped then. A waiting receiver is woken.
  bool send(WriterInput message);
  // Packets and messages sent and not yet taken by the receiver (a batch it is working through
  // not counted).
  std::size_t queued() const;

 private:
  friend struct WriterChannel;
  friend class WriterBatcher;
  explicit WriterSender(std::shared_ptr<detail::WriterChannelState> s);
  void release();
  // Queues a filled batch and gives back an empty one for the next (none: make one).
  bool send_batch(std::unique_ptr<detail::PacketBatch>& batch);
  std::shared_ptr<detail::WriterChannelState> state_;
};

// The capture side of a writer's channel: packets are laid end to end in a batch, which goes
// over whole, so the writer is woken once per batch and the samples cross once. A capture
// thread writes a packet's samples straight into the batch (`lend`); the batch goes when it is
// full, when its first packet was read `batch_age` ago (looked at with each packet and each
// `idle`), and at `flush`. Used by one thread at a time; allocates nothing per packet once the
// channel's spare batches exist.
//
// The age bound holds audio back for at most two caption frames (plus the capture's wait of up
// to 100 ms between looks); a wake-up of the writer costs more than the hand-over of the packets
// it brings, so batches are not made smaller than that.
class WriterBatcher {
 public:
  static constexpr auto batch_age = std::chrono::milliseconds(200);
  static constexpr std::size_t batch_packets = 32;
  static constexpr std::size_t batch_samples = 32768;  // 32 packets of 10 ms at 48 kHz stereo

  explicit WriterBatcher(WriterSender to);
  WriterBatcher(const WriterBatcher&) = delete;
  WriterBatcher& operator=(const WriterBatcher&) = delete;
  // Sends what is held.
  ~WriterBatcher();

  // A place for the next packet's `n` samples in the open batch, valid until the next `add`,
  // `lend` or `flush`.
  SampleBuffer lend(std::size_t n);
  // Adds a packet: samples in the place `lend` gave stay where they are; others are copied in.
  // False when the receiver is gone (the packet is dropped).
  bool add(const SampleBuffer& samples, std::uint32_t rate, std::uint16_t channels, MonoTime at,
           std::optional<MonoTime> captured_at);
  // Sends the open batch if its first packet was read `batch_age` before `now`.
  void idle(MonoTime now);
  // Sends the open batch now.
  void flush();

 private:
  void send_open();
  WriterSender to_;
  std::unique_ptr<detail::PacketBatch> open_;
  bool gone_ = false;
};

class WriterReceiver {
 public:
  WriterReceiver(WriterReceiver&&) noexcept;
  WriterReceiver& operator=(WriterReceiver&&) noexcept;
  ~WriterReceiver();

  // Blocks while empty; none once every sender is gone and the queue is drained. Takes every
  // queued message and batch at once and hands out their packets one by one.
  std::optional<WriterMessage> receive();

 private:
  friend struct WriterChannel;
  explicit WriterReceiver(std::shared_ptr<detail::WriterChannelState> s);
  std::shared_ptr<detail::WriterChannelState> state_;
  std::unique_ptr<detail::WriterRing> taken_;  // what is being handed out
  std::unique_ptr<detail::PacketBatch> batch_;  // the batch being handed out
  std::size_t next_in_batch_ = 0;
  std::optional<WriterPacket> packet_;          // the single packet last handed out
};

struct WriterChannel {
  static std::pair<WriterSender, WriterReceiver> make();
};

// What the writer needs of the recorder: told once of the first failure, with its text. It
// must not block (the recorder starts a task that marks the session and stops it).
class WriterFailureReport {
 public:
  virtual ~WriterFailureReport() = default;
  virtual void writer_failed(const std::string& session_id, Track track, const std::string& text) = 0;
};

// The track's latest level in dBFS, written by the writer after each packet, read by anyone.
using LevelCell = std::shared_ptr<std::atomic<float>>;
LevelCell make_level_cell();

// The writer's work without the thread, so it can be driven directly.
class TrackWriter {
 public:
  TrackWriter(ChunkWriter writer, MonoTime session_start, LevelCell level, std::string session_id, Track track,
              std::weak_ptr<WriterFailureReport> recorder);

  void on_packet(const PacketView& packet);
  void on_packet(const WriterPacket& packet) { on_packet(packet.view()); }
  // Pads to the stop instant, drains the resampler, writes the last chunk; returns the statistics.
  WriterStats on_end(MonoTime at);

  bool failed() const { return failed_; }
  const ChunkWriter& chunk_writer() const { return writer_; }
  std::uint32_t format_changes() const { return format_changes_; }
  Track track() const { return track_; }
  const std::string& session_id() const { return session_id_; }

 private:
  std::expected<void, ChunkWriterError> packet_steps(const PacketView& packet, double elapsed);
  std::expected<void, ChunkWriterError> place(double elapsed, double duration, std::uint32_t rate);
  double elapsed_since_start(MonoTime at) const;
  static MonoTime placed_end(const PacketView& packet);
  void log_failure(const ChunkWriterError& e) const;
  std::unexpected<ChunkWriterError> unexpected_failure(const char* what);
  WriterStats stats() const;

  ChunkWriter writer_;
  MonoTime start_;
  LevelCell level_;
  std::string session_id_;
  Track track_;
  std::weak_ptr<WriterFailureReport> recorder_;
  std::uint32_t format_changes_ = 0;
  bool failed_ = false;
  std::vector<float> mono_;
};

// The thread body: receives until `End` (replies and ends) or until the channel closes (ends
// at once, writing nothing more). Catches everything.
void writer_thread(WriterReceiver rx, TrackWriter writer);

// Starts "vornu-writer-{track word}"; the error is the system's text.
std::expected<std::thread, std::string> spawn_writer_thread(WriterReceiver rx, TrackWriter writer);

}  // namespace vornu
