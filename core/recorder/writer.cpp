#include "core/recorder/writer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <span>
#include <system_error>

#include "core/base/log.hpp"
#include "core/runtime/thread.hpp"

namespace vornu {

namespace detail {

// Packets of one track laid end to end, as they go over to the writer.
struct PacketBatch {
  struct Entry {
    std::size_t offset = 0;
    std::size_t count = 0;
    std::uint32_t rate = 0;
    std::uint16_t channels = 0;
    MonoTime at{};
    std::optional<MonoTime> captured_at;
  };
  // Left uninitialised: every sample handed out is written first.
  std::unique_ptr<float[]> samples{new float[WriterBatcher::batch_samples]};
  std::size_t capacity = WriterBatcher::batch_samples;
  std::size_t used = 0;
  std::vector<Entry> entries;

  PacketBatch() { entries.reserve(WriterBatcher::batch_packets); }
  std::size_t room() const { return capacity - used; }
  float* tail() { return samples.get() + used; }
  const float* at(std::size_t offset) const { return samples.get() + offset; }
  // Only while empty; the batch keeps the size when it is reused.
  void grow_to(std::size_t n) {
    samples.reset(new float[n]);
    capacity = n;
  }
  void clear() {
    used = 0;
    entries.clear();
  }
};

using ChannelItem = std::variant<WriterPacket, WriterEnd, std::unique_ptr<PacketBatch>>;

// A growable ring rather than a deque, so a steady stream of messages allocates nothing.
struct WriterRing {
  std::vector<std::optional<ChannelItem>> slots = std::vector<std::optional<ChannelItem>>(64);
  std::size_t head = 0;
  std::size_t count = 0;

  void push(ChannelItem item) {
    if (count == slots.size()) grow();
    slots[(head + count) % slots.size()].emplace(std::move(item));
    ++count;
  }
  ChannelItem pop() {
    auto& slot = slots[head];
    ChannelItem out = std::move(*slot);
    slot.reset();
    head = (head + 1) % slots.size();
    --count;
    return out;
  }
  void grow() {
    std::vector<std::optional<ChannelItem>> bigger(std::max<std::size_t>(slots.size() * 2, 16));
    for (std::size_t i = 0; i < count; ++i) bigger[i] = std::move(slots[(head + i) % slots.size()]);
    slots = std::move(bigger);
    head = 0;
  }
};

// Emptied batches kept for the senders, reused oldest first: the writer's core has most likely
// let go of its lines by then, and a sender that writes over lines another core still holds
// waits for each of them. Past this many a backlog's extra batches are freed.
inline constexpr std::size_t spare_batches = 16;

struct WriterChannelState {
  std::mutex m;
  std::condition_variable cv;
  WriterRing queue;
  std::size_t queued_packets = 0;  // messages and the packets of batches in `queue`
  std::vector<std::unique_ptr<PacketBatch>> spare;
  std::size_t senders = 0;
  bool receiver_alive = true;
  // Set by the receiver while it sleeps on `cv`; only then does a sender wake it. Cleared by
  // the sender that wakes it, so what follows before the receiver runs costs no more wake-ups.
  bool receiver_waiting = false;

  WriterChannelState() { spare.reserve(spare_batches); }
};

}  // namespace detail

namespace {

constexpr std::string_view target = "vornu_core::recorder";
constexpr std::uint32_t min_rate = 8000;
constexpr std::uint32_t max_rate = 384000;

// The per-packet loops, compiled for the baseline and for wider vectors, picked once. The
// down-mix is exact in any width; the level's sum of squares is in 64-bit floats with eight
// running sums, so it does not wait on one addition chain.
#define VORNU_PACKET_LOOPS(suffix, attr)                                              \
  attr void downmix_stereo_##suffix(const float* s, std::size_t frames, float* m) {  \
    for (std::size_t i = 0; i < frames; ++i) m[i] = (s[2 * i] + s[2 * i + 1]) / 2.0f; \
  }                                                                                  \
  attr double sum_squares_##suffix(const float* v, std::size_t n) {                  \
    double s[8] = {0, 0, 0, 0, 0, 0, 0, 0};                                           \
    std::size_t i = 0;                                                               \
    for (; i + 8 <= n; i += 8)                                                       \
      for (std::size_t k = 0; k < 8; ++k)                                            \
        s[k] += static_cast<double>(v[i + k]) * static_cast<double>(v[i + k]);       \
    for (; i < n; ++i) s[0] += static_cast<double>(v[i]) * static_cast<double>(v[i]); \
    return ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7]));         \
  }

VORNU_PACKET_LOOPS(baseline, )
#if defined(__x86_64__) || defined(__i386__)
VORNU_PACKET_LOOPS(avx2, __attribute__((target("avx2"))))
VORNU_PACKET_LOOPS(avx512, __attribute__((target("avx512f"))))
#endif

struct PacketLoops {
  void (*downmix_stereo)(const float*, std::size_t, float*);
  double (*sum_squares)(const float*, std::size_t);
};

const PacketLoops& packet_loops() {
  static const PacketLoops loops = [] {
#if defined(__x86_64__) || defined(__i386__)
    if (__builtin_cpu_supports("avx512f")) return PacketLoops{downmix_stereo_avx512, sum_squares_avx512};
    if (__builtin_cpu_supports("avx2")) return PacketLoops{downmix_stereo_avx2, sum_squares_avx2};
#endif
    return PacketLoops{downmix_stereo_baseline, sum_squares_baseline};
  }();
  return loops;
}

double mean_square(std::span<const float> v) {
  return packet_loops().sum_squares(v.data(), v.size()) / static_cast<double>(v.size());
}

}  // namespace

std::string WriterStats::text() const {
  return fmt::format("in={} formatChanges={} rejected={} gaps={}/{:.2f}s skipped={:.0f}s frames={} chunks={} level={:.1f} err={}",
                     packets, format_changes, rejected, gaps, gap_seconds, skipped_seconds, frames, chunks, level_db,
                     error ? *error : std::string("-"));
}

// ---- channel ----

std::pair<WriterSender, WriterReceiver> WriterChannel::make() {
  auto s = std::make_shared<detail::WriterChannelState>();
  return {WriterSender(s), WriterReceiver(s)};
}

WriterSender::WriterSender(std::shared_ptr<detail::WriterChannelState> s) : state_(std::move(s)) {
  std::lock_guard lock(state_->m);
  ++state_->senders;
}
WriterSender::WriterSender(const WriterSender& o) : state_(o.state_) {
  if (state_) {
    std::lock_guard lock(state_->m);
    ++state_->senders;
  }
}
WriterSender& WriterSender::operator=(const WriterSender& o) {
  if (this != &o) {
    WriterSender copy(o);
    *this = std::move(copy);
  }
  return *this;
}
WriterSender::WriterSender(WriterSender&& o) noexcept : state_(std::move(o.state_)) {}
WriterSender& WriterSender::operator=(WriterSender&& o) noexcept {
  if (this != &o) {
    release();
    state_ = std::move(o.state_);
  }
  return *this;
}
WriterSender::~WriterSender() { release(); }

void WriterSender::release() {
  if (!state_) return;
  bool wake;
  {
    std::lock_guard lock(state_->m);
    wake = --state_->senders == 0 && state_->receiver_waiting;
    if (wake) state_->receiver_waiting = false;
  }
  if (wake) state_->cv.notify_one();
  state_.reset();
}

bool WriterSender::send(WriterInput message) {
  if (!state_) return false;
  bool wake;
  {
    std::lock_guard lock(state_->m);
    if (!state_->receiver_alive) return false;
    state_->queue.push(std::visit([](auto&& m) { return detail::ChannelItem(std::move(m)); }, std::move(message)));
    ++state_->queued_packets;
    wake = state_->receiver_waiting;
    state_->receiver_waiting = false;
  }
  if (wake) state_->cv.notify_one();
  return true;
}

bool WriterSender::send_batch(std::unique_ptr<detail::PacketBatch>& batch) {
  if (!state_) return false;
  bool wake;
  std::unique_ptr<detail::PacketBatch> next;
  {
    std::lock_guard lock(state_->m);
    if (!state_->receiver_alive) {
      batch->clear();  // kept for the next packets, which go nowhere either
      return false;
    }
    state_->queued_packets += batch->entries.size();
    state_->queue.push(std::move(batch));
    if (!state_->spare.empty()) {
      next = std::move(state_->spare.front());
      state_->spare.erase(state_->spare.begin());
    }
    wake = state_->receiver_waiting;
    state_->receiver_waiting = false;
  }
  if (wake) state_->cv.notify_one();
  batch = std::move(next);
  return true;
}

std::size_t WriterSender::queued() const {
  if (!state_) return 0;
  std::lock_guard lock(state_->m);
  return state_->queued_packets;
}

// ---- batcher ----

WriterBatcher::WriterBatcher(WriterSender to) : to_(std::move(to)) {}

WriterBatcher::~WriterBatcher() {
  try {
    flush();
  } catch (...) {
    // Out of memory for the queue's growth: the batch is lost with the sink.
  }
}

SampleBuffer WriterBatcher::lend(std::size_t n) {
  if (open_ && (open_->room() < n || open_->entries.size() >= batch_packets) && !open_->entries.empty())
    send_open();
  if (!open_) open_ = std::make_unique<detail::PacketBatch>();
  // A packet larger than a whole batch gets a batch of its size, which keeps it when reused.
  if (open_->room() < n) open_->grow_to(n);
  return SampleBuffer::in_place(open_->tail(), n, open_->room());
}

bool WriterBatcher::add(const SampleBuffer& samples, std::uint32_t rate, std::uint16_t channels, MonoTime at,
                        std::optional<MonoTime> captured_at) {
  const std::size_t n = samples.size();
  if (!open_ || samples.data() != open_->tail() || n > open_->room()) {
    // Not written in the place `lend` gave: copied in.
    SampleBuffer place = lend(n);
    std::copy(samples.begin(), samples.end(), place.data());
  }
  detail::PacketBatch& b = *open_;
  b.entries.push_back({b.used, n, rate, channels, at, captured_at});
  b.used += n;
  if (b.entries.size() >= batch_packets || b.room() < n || at - b.entries.front().at >= batch_age) send_open();
  return !gone_;
}

void WriterBatcher::idle(MonoTime now) {
  if (open_ && !open_->entries.empty() && now - open_->entries.front().at >= batch_age) send_open();
}

void WriterBatcher::flush() {
  if (open_ && !open_->entries.empty()) send_open();
}

void WriterBatcher::send_open() {
  if (!to_.send_batch(open_)) gone_ = true;
}

WriterReceiver::WriterReceiver(std::shared_ptr<detail::WriterChannelState> s)
    : state_(std::move(s)), taken_(std::make_unique<detail::WriterRing>()) {}

WriterReceiver::WriterReceiver(WriterReceiver&&) noexcept = default;
WriterReceiver& WriterReceiver::operator=(WriterReceiver&&) noexcept = default;

WriterReceiver::~WriterReceiver() {
  if (!state_) return;
  detail::WriterRing pending;
  {
    std::lock_guard lock(state_->m);
    state_->receiver_alive = false;
    std::swap(pending, state_->queue);
    state_->queued_packets = 0;
  }
}

std::optional<WriterMessage> WriterReceiver::receive() {
  packet_.reset();  // the packet handed out last is done with: its buffer goes back to its pool
  for (;;) {
    if (batch_) {
      if (next_in_batch_ < batch_->entries.size()) {
        const auto& e = batch_->entries[next_in_batch_++];
        return PacketView{std::span<const float>(batch_->at(e.offset), e.count), e.rate, e.channels, e.at,
                          e.captured_at};
      }
      // Back at once, so the sender reuses the batch its cache saw last rather than making one.
      batch_->clear();
      std::unique_ptr<detail::PacketBatch> extra;
      {
        std::lock_guard lock(state_->m);
        if (state_->spare.size() < detail::spare_batches) {
          state_->spare.push_back(std::move(batch_));
        } else {
          extra = std::move(batch_);  // freed outside the lock
        }
      }
      next_in_batch_ = 0;
    }
    if (taken_->count == 0) {
      // Everything queued is taken in one go: the rings trade places, so the senders go on
      // into an empty one and the lock is not touched again until this lot is done.
      std::unique_lock lock(state_->m);
      while (state_->queue.count == 0 && state_->senders > 0) {
        state_->receiver_waiting = true;
        state_->cv.wait(lock);
      }
      state_->receiver_waiting = false;
      if (state_->queue.count == 0) return std::nullopt;
      std::swap(*taken_, state_->queue);
      state_->queued_packets = 0;
    }
    detail::ChannelItem item = taken_->pop();
    if (auto* b = std::get_if<std::unique_ptr<detail::PacketBatch>>(&item)) {
      batch_ = std::move(*b);
      continue;
    }
    if (auto* p = std::get_if<WriterPacket>(&item)) {
      packet_.emplace(std::move(*p));
      return packet_->view();
    }
    return std::get<WriterEnd>(std::move(item));
  }
}

LevelCell make_level_cell() { return std::make_shared<std::atomic<float>>(-90.0f); }

// ---- track writer ----

TrackWriter::TrackWriter(ChunkWriter writer, MonoTime session_start, LevelCell level, std::string session_id,
                         Track track, std::weak_ptr<WriterFailureReport> recorder)
    : writer_(std::move(writer)),
      start_(session_start),
      level_(std::move(level)),
      session_id_(std::move(session_id)),
      track_(track),
      recorder_(std::move(recorder)) {}

double TrackWriter::elapsed_since_start(MonoTime at) const {
  if (at <= start_) return 0.0;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at - start_).count();
  return static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
}

// Where the packet ends on the session's clock. The device's instant holds however late the
// capture thread got to read the packet, so a starved reader moves nothing; only a packet
// without one is placed by its read.
MonoTime TrackWriter::placed_end(const PacketView& p) {
  if (!p.captured_at || p.channels == 0 || p.rate == 0) return p.at;
  auto frames = static_cast<std::int64_t>(p.samples.size() / p.channels);
  return *p.captured_at + std::chrono::nanoseconds(frames * 1'000'000'000 / p.rate);
}

void TrackWriter::log_failure(const ChunkWriterError& e) const {
  log::error(target, "session {}: {}: {}", session_id_, track_word(track_), e.display());
}

std::expected<void, ChunkWriterError> TrackWriter::place(double elapsed, double duration, std::uint32_t rate) {
  ChunkWriter& w = writer_;
  double gap = elapsed - duration - w.cursor;
  std::uint64_t fill = 0;
  if (gap > w.gap_min && gap < w.gap_max) {
    double f = std::round(gap * rate);
    fill = f > 0.0 ? static_cast<std::uint64_t>(f) : 0;
    if (w.cursor > 0.0) {
      ++w.gaps;
      w.gap_seconds += gap;
    }
    w.cursor += static_cast<double>(fill) / rate;
  } else if (gap >= w.gap_max) {
    w.skipped_seconds += gap;
    w.cursor += gap;
  }
  w.cursor += duration;
  if (fill > 0) return w.fill_gap(fill, rate);
  return {};
}

std::expected<void, ChunkWriterError> TrackWriter::packet_steps(const PacketView& p, double elapsed) {
  ChunkWriter& w = writer_;
  const std::size_t channels = p.channels;
  if (channels == 0 || p.samples.size() < channels) return {};
  if (p.samples.size() % channels != 0) {
    ++w.rejected;
    return {};
  }
  const std::size_t frames = p.samples.size() / channels;

  if (!w.resampler || p.rate != w.resampler->input_rate()) {
    if (p.rate < min_rate || p.rate > max_rate) {
      ++w.rejected;
      std::string text = fmt::format("unsupported sample rate: {} Hz", p.rate);
      w.last_error = text;
      return std::unexpected(ChunkWriterError{ChunkWriterError::Kind::Format, 0, std::move(text), {}});
    }
    Resampler fresh(p.rate);
    if (w.resampler) {
      ++format_changes_;
      w.resampler->flush(w.resampled);
      if (auto r = w.push_resampled(false); !r) return r;
    }
    w.resampler.emplace(std::move(fresh));
  }

  if (auto r = place(elapsed, static_cast<double>(frames) / p.rate, p.rate); !r) return r;

  std::span<const float> mono;
  if (channels == 1) {
    mono = p.samples;
  } else {
    if (mono_.size() < frames) mono_.resize(frames);
    const float* s = p.samples.data();
    const float n = static_cast<float>(channels);
    if (channels == 2) {
      packet_loops().downmix_stereo(s, frames, mono_.data());
    } else {
      for (std::size_t i = 0; i < frames; ++i) {
        float sum = 0.0f;
        for (std::size_t c = 0; c < channels; ++c) sum += s[i * channels + c];
        mono_[i] = sum / n;
      }
    }
    mono = std::span<const float>(mono_.data(), frames);
  }

  w.resampler->process(mono, w.resampled);

  double mean = mean_square(mono);
  w.level_db = mean > 0.0 ? static_cast<float>(std::max(20.0 * std::log10(std::sqrt(mean)), -90.0)) : -90.0f;

  return w.push_resampled(false);
}

std::unexpected<ChunkWriterError> TrackWriter::unexpected_failure(const char* what) {
  ChunkWriterError e{ChunkWriterError::Kind::Write, writer_.next_index, what, {}};
  writer_.buffer.clear();
  writer_.last_error = e.display();
  return std::unexpected(std::move(e));
}

void TrackWriter::on_packet(const PacketView& packet) {
  if (failed_) return;
  double elapsed = elapsed_since_start(placed_end(packet));
  ++writer_.packets;
  std::expected<void, ChunkWriterError> r;
  try {
    r = packet_steps(packet, elapsed);
  } catch (const std::exception& e) {
    // Out of memory and the like: the track's audio cannot be written any more.
    r = unexpected_failure(e.what());
  }
  if (r) {
    if (level_) level_->store(writer_.level_db, std::memory_order_relaxed);
    return;
  }
  log_failure(r.error());
  if (auto rec = recorder_.lock()) rec->writer_failed(session_id_, track_, r.error().display());
  failed_ = true;
}

WriterStats TrackWriter::stats() const {
  const ChunkWriter& w = writer_;
  WriterStats s;
  s.error = w.last_error;
  s.packets = w.packets;
  s.rejected = w.rejected;
  s.gap_seconds = w.gap_seconds;
  s.skipped_seconds = w.skipped_seconds;
  s.frames = w.frames;
  s.format_changes = format_changes_;
  s.gaps = w.gaps;
  s.chunks = w.next_index;
  s.level_db = w.level_db;
  s.seconds = static_cast<double>(w.frames) / 16000.0;
  s.expected_chunks = w.next_index;
  s.track = track_;
  return s;
}

WriterStats TrackWriter::on_end(MonoTime at) {
  ChunkWriter& w = writer_;
  auto steps = [&]() -> std::expected<void, ChunkWriterError> {
    if (!failed_ && w.resampler) {
      if (auto r = place(elapsed_since_start(at), 0.0, w.resampler->input_rate()); !r) return r;
    }
    if (w.resampler) w.resampler->flush(w.resampled);
    if (auto r = w.push_resampled(false); !r) return r;
    w.resampler.reset();
    return w.write_chunk();
  };
  std::expected<void, ChunkWriterError> r;
  try {
    r = steps();
  } catch (const std::exception& e) {
    r = unexpected_failure(e.what());
  }
  if (!r) log_failure(r.error());
  return stats();
}

// ---- thread ----

void writer_thread(WriterReceiver rx, TrackWriter writer) {
  try {
    while (auto msg = rx.receive()) {
      if (auto* p = std::get_if<PacketView>(&*msg)) {
        writer.on_packet(*p);
        continue;
      }
      auto& end = std::get<WriterEnd>(*msg);
      WriterStats stats = writer.on_end(end.at);
      if (end.reply) end.reply(std::move(stats));
      return;
    }
  } catch (const std::exception& e) {
    log::error(target, "session {}: {}: writer thread ended: {}", writer.session_id(), track_word(writer.track()), e.what());
  } catch (...) {
    log::error(target, "session {}: {}: writer thread ended", writer.session_id(), track_word(writer.track()));
  }
}

std::expected<std::thread, std::string> spawn_writer_thread(WriterReceiver rx, TrackWriter writer) {
  std::string name = fmt::format("vornu-writer-{}", track_word(writer.track()));
  try {
    return std::thread([name, rx = std::move(rx), writer = std::move(writer)]() mutable {
      rt::set_thread_name(name);
      writer_thread(std::move(rx), std::move(writer));
    });
  } catch (const std::system_error& e) {
    return std::unexpected(e.code().message());
  }
}

}  // namespace vornu
