/*
 * Simulates audio devices in memory, with capture streams whose packets are computed from a clock
 * that can run faster or slower than real time. The enumerators, endpoints, clients and events
 * share one Core and its single lock. No thread produces audio: how many packets are due follows
 * from the clock at the moment a reader waits or asks, and get_buffer then makes the samples. A
 * client goes through initialize, set_event_handle and start; its reader then repeats wait,
 * next_packet_size, get_buffer and release_buffer. One timeline thread runs scheduled actions and
 * loopback completions without the lock, and Core::check is where injected faults enter.
 */
#include "platform/audio/sim/sim_audio.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <numbers>
#include <stdexcept>
#include <thread>
#include <utility>

#include "core/base/text.hpp"

namespace vornu::platform::audio::sim {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

namespace {

// Codes that the `hr` list of the interface lacks: mix_format, initialize, start and get_buffer
// return them.
constexpr Hresult not_implemented{0x8000'4001};
constexpr Hresult wrong_endpoint_type{0x8889'0003};
constexpr Hresult event_handle_not_set{0x8889'0014};
constexpr Hresult out_of_order{0x8889'0007};
constexpr std::uint64_t buffer_packets = 100;  // one second of 10 ms packets
// Packet n of a stream starts at started_at + n * packet_period. SimAudioClient::initialize
// derives the frames per packet as rate / 100, so the two have to change together.
constexpr nanoseconds packet_period = 10ms;

// An extensible format names its real sample type in sub_format, so 32 bits alone do not prove
// floats: 32-bit integer PCM under the extensible tag is refused here.
bool is_float32(const WaveFormat& f) {
  if (f.bits_per_sample != 32) return false;
  if (f.tag == format_tag::ieee_float) return true;
  return f.tag == format_tag::extensible && f.sub_format == SubFormat::IeeeFloat;
}

}  // namespace

// ---- signals ----

Signal Signal::tone(double frequency, double level_db) {
  // The level is the peak: fill turns it into an amplitude of 10^(level_db / 20), so -20 dB swings
  // between -0.1 and 0.1.
  Signal s;
  s.kind = Kind::Tone;
  s.frequency = frequency;
  s.level_db = level_db;
  return s;
}

// Here the level is the RMS value and not the peak; see the scaling in Stream::fill.
Signal Signal::noise(double level_db) {
  Signal s;
  s.kind = Kind::Noise;
  s.level_db = level_db;
  return s;
}

Signal Signal::looped(std::vector<float> interleaved, std::uint16_t channels) {
  Signal s;
  s.kind = Kind::Samples;
  s.samples = std::move(interleaved);
  // At least 1, because fill divides the sample count by this and takes channel numbers modulo it.
  s.sample_channels = std::max<std::uint16_t>(channels, 1);
  return s;
}

std::expected<Signal, std::string> Signal::wav_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("cannot open " + path);
  in.seekg(0, std::ios::end);
  // tellg gives -1 on a failed stream; clamped to 0, it makes an empty buffer instead of a huge
  // one, and the state test after the read reports the failure.
  std::vector<unsigned char> b(std::size_t(std::max<std::streamoff>(in.tellg(), 0)));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(b.data()), std::streamsize(b.size()));
  if (!in) return std::unexpected("cannot read " + path);
  // WAV numbers are little-endian. Neither reader checks bounds, so they may be called only for
  // offsets already known to lie inside `b`, as the length tests in the chunk loop ensure.
  auto u16 = [&](std::size_t o) { return std::uint16_t(b[o] | (b[o + 1] << 8)); };
  auto u32 = [&](std::size_t o) { return std::uint32_t(u16(o) | (std::uint32_t(u16(o + 2)) << 16)); };
  if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0 || std::memcmp(b.data() + 8, "WAVE", 4) != 0)
    return std::unexpected("not a WAV file: " + path);
  std::uint16_t tag = 0, channels = 0, bits = 0;
  const unsigned char* data = nullptr;
  std::size_t data_len = 0;
  // Walks the RIFF chunks after the 12-byte header: a four-byte name, a four-byte length, then the
  // body. Unknown chunks are stepped over, and since `data` is only noted here, it may come before
  // or after "fmt ".
  for (std::size_t o = 12; o + 8 <= b.size();) {
    std::uint32_t len = u32(o + 4);
    std::size_t body = o + 8;
    // A length that runs past the end is cut to what the file holds, so a truncated recording
    // still loads: in a 100-byte file, a chunk at 36 claiming 1000 bytes has its body at 44 and
    // keeps 56.
    if (body + len > b.size()) len = std::uint32_t(b.size() - body);
    if (std::memcmp(b.data() + o, "fmt ", 4) == 0 && len >= 16) {
      tag = u16(body);
      channels = u16(body + 2);
      bits = u16(body + 14);
      // The extensible tag hides the sample type, so it is replaced by the one in the sub-format;
      // the decoder below then compares against plain PCM and float only. Reading up to offset 25
      // is why 26 bytes are required.
      if (tag == format_tag::extensible && len >= 26) tag = u16(body + 24);  // sub-format's first bytes
    } else if (std::memcmp(b.data() + o, "data", 4) == 0) {
      data = b.data() + body;
      data_len = len;
    }
    // RIFF pads odd bodies with one byte that the length leaves out: a body of 5 bytes moves on by
    // 6. Without this, the names of all later chunks would be read one byte off.
    o = body + len + (len & 1);
  }
  if (!data || channels == 0) return std::unexpected("incomplete WAV file: " + path);
  std::vector<float> out;
  std::size_t width = bits / 8;
  // Fewer than 8 bits gives a width of 0, which would divide by zero in the reserve and never
  // advance the loop below.
  if (width == 0) return std::unexpected("unsupported WAV format: " + path);
  out.reserve(data_len / width);
  // Bytes at the end that do not fill a whole sample are dropped.
  for (std::size_t o = 0; o + width <= data_len; o += width) {
    const unsigned char* p = data + o;
    float v;
    // Integer samples are divided by their full negative scale, so 16-bit -32768 becomes -1.0 and
    // 32767 just under 1.0. The 24-bit case puts its bytes in the top of a 32-bit word and shifts
    // back by 8 to extend the sign: FF FF FF becomes FFFFFF00 and then -1.
    if (tag == format_tag::ieee_float && bits == 32) std::memcpy(&v, p, 4);
    else if (tag == format_tag::pcm && bits == 16) v = std::int16_t(p[0] | (p[1] << 8)) / 32768.0f;
    else if (tag == format_tag::pcm && bits == 24)
      v = float(std::int32_t(std::uint32_t(p[0] << 8 | p[1] << 16 | p[2] << 24)) >> 8) / 8388608.0f;
    else if (tag == format_tag::pcm && bits == 32)
      v = float(std::int32_t(p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t(p[3]) << 24) / 2147483648.0);
    else return std::unexpected("unsupported WAV format: " + path);
    out.push_back(v);
  }
  return looped(std::move(out), channels);
}

// ---- the shared state ----

static nanoseconds thread_cpu_now() {
  // This clock counts the calling thread's CPU time alone, so two readings may be subtracted only
  // when the same thread took both.
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + nanoseconds(ts.tv_nsec);
}

// The system's one lock, which can tell how long it was held at once: in CPU time of the thread
// that held it, since that is what keeps every other stream's reads waiting and what a loaded
// machine's scheduling cannot inflate. Measured only once asked for.
class TimedLock {
 public:
  // The lower-case lock, try_lock and unlock let std::lock_guard, std::unique_lock and
  // std::condition_variable_any use this type like a standard mutex.
  void lock() {
    m_.lock();
    // Decided once per hold, after the mutex is taken. If measuring is switched on later, unlock
    // still knows whether `taken_` was set for this hold.
    timed_ = measuring_.load(std::memory_order_relaxed);
    if (timed_) taken_ = thread_cpu_now();
  }
  bool try_lock() {
    if (!m_.try_lock()) return false;
    timed_ = measuring_.load(std::memory_order_relaxed);
    if (timed_) taken_ = thread_cpu_now();
    return true;
  }
  void unlock() {
    if (timed_) {
      auto held = thread_cpu_now() - taken_;
      // Still under `m_`, so no other thread writes `longest_` between the load and the store and
      // a plain comparison is enough. This has to stay ahead of the unlock.
      if (held > longest_.load(std::memory_order_relaxed)) longest_.store(held, std::memory_order_relaxed);
    }
    m_.unlock();
  }
  // The longest hold since the last call; the first call starts measuring.
  nanoseconds take_longest() {
    // Taking the lock itself means no hold is in progress, so each measured hold counts wholly
    // before this call or wholly after it.
    std::lock_guard l(*this);
    measuring_.store(true, std::memory_order_relaxed);
    timed_ = false;  // this hold is the observer's own
    return longest_.exchange(nanoseconds::zero(), std::memory_order_relaxed);
  }

 private:
  std::mutex m_;
  std::atomic<bool> measuring_{false};
  // Like `taken_`, this is not atomic: only the thread that holds `m_` touches it.
  bool timed_ = false;      // of the current holder
  nanoseconds taken_{};     // of the current holder
  std::atomic<nanoseconds> longest_{nanoseconds::zero()};
};

struct SimEvent;

// A signal as streams share it: opening a stream or changing what a device plays copies a
// pointer, never the samples (a long WAV file is hundreds of megabytes, and every other stream's
// reads wait on the lock meanwhile).
using SharedSignal = std::shared_ptr<const Signal>;

// The state of one stream, shared by its SimAudioClient and the capture clients made from it, and
// used under the Core's lock. Core and SimEvent refer to it weakly, so it ends with its clients.
struct Stream {
  std::string endpoint;  // empty for process loopback
  std::uint16_t channels = 2;
  std::uint32_t rate = 48000;
  std::uint32_t frames_per_packet = 480;
  SharedSignal signal;
  // Changes of what the device hears, each from its simulated instant on: a packet captured
  // before a change keeps the old signal however late it is read, as a real device's would.
  std::deque<std::pair<MonoTime, SharedSignal>> switches;
  bool initialized = false;
  bool started = false;
  // Set and never cleared: a stream whose device changed or went away stays dead, and the capture
  // layer has to activate a new client.
  bool invalidated = false;
  MonoTime started_at{};
  // The number of the next packet to hand out, counted from started_at. Lost and overrun packets
  // are counted too, so it measures time and not how many packets were read.
  std::uint64_t consumed = 0;
  // Remembers a gap until get_buffer can report it on the next packet.
  bool pending_discontinuity = false;
  // True from a get_buffer that returned a packet until its release_buffer.
  bool holding = false;
  std::shared_ptr<SimEvent> event;
  // Backs the PacketView whenever the samples are made and not lent from the signal. The next fill
  // overwrites it, which `holding` prevents while the reader still has a packet.
  std::vector<float> buffer;
  // Frames made so far, in every kind of signal. A switch does not reset it, and lost packets do
  // not advance it, so after a gap the signal resumes where it stopped.
  std::uint64_t signal_pos = 0;
  // Any starting value but 0 would do: the xorshift steps in fill turn 0 into 0 for ever. As each
  // stream starts from the same value, its noise is repeatable.
  std::uint64_t rng = 0x9E3779B97F4A7C15ull;

  // Takes up the changes made up to `captured`; the replaced signals go to `dropped`, so that
  // the caller frees them after the lock.
  void switch_to(MonoTime captured, std::vector<SharedSignal>& dropped) {
    // Several changes may fall before one packet, and the latest of them wins: with changes at 12
    // ms and 18 ms, the packet captured at 20 ms drops two signals and plays the one from 18 ms.
    // This relies on the deque being in time order, which switch_streams keeps by appending the
    // current instant under the lock.
    while (!switches.empty() && switches.front().first <= captured) {
      dropped.push_back(std::move(signal));
      signal = std::move(switches.front().second);
      switches.pop_front();
    }
  }

  // A packet that lies whole inside a looped signal of the stream's own layout: the signal's
  // samples where they lie, with no copy (the stream holds the signal until its next packet);
  // null when the packet has to be made.
  const float* in_place(std::uint32_t frames) {
    // Lending works only when the interleaving matches; with another channel count fill has to
    // spread the channels.
    if (!signal || signal->kind != Signal::Kind::Samples || signal->sample_channels != channels) return nullptr;
    const std::size_t frames_in = signal->samples.size() / channels;
    if (frames_in == 0) return nullptr;
    const std::size_t idx = std::size_t(signal_pos % frames_in);
    // A packet that would wrap is left to fill: with 1000 frames in the signal and an index of
    // 960, 480 frames would run to 1440. signal_pos is not moved on this path, since fill advances
    // it.
    if (idx + frames > frames_in) return nullptr;
    signal_pos += frames;
    return signal->samples.data() + idx * channels;
  }

  void fill(std::uint32_t frames) {
    // Zeroing first means that silence and a missing or empty signal need no further work.
    buffer.assign(std::size_t(frames) * channels, 0.0f);
    if (!signal) return;
    const Signal& sig = *signal;
    if (sig.kind == Signal::Kind::Silence) {
      // Silence counts as time played, so what follows it starts at the position it would have
      // reached anyway.
      signal_pos += frames;
      return;
    }
    if (sig.kind == Signal::Kind::Samples) {
      // Frame by frame without a division per sample: this runs for every packet of every stream.
      const std::size_t frames_in = sig.samples.size() / sig.sample_channels;
      // Without a whole frame there is nothing to loop, and the modulo below would divide by zero.
      if (frames_in == 0) {
        signal_pos += frames;
        return;
      }
      // One division per packet finds the place in the loop; from there the index steps and wraps
      // by itself.
      std::size_t idx = std::size_t(signal_pos % frames_in);
      float* out = buffer.data();
      for (std::uint32_t f = 0; f < frames; ++f, ++signal_pos) {
        const float* in = sig.samples.data() + idx * sig.sample_channels;
        // A stream with more channels than the signal repeats them: mono goes to every channel,
        // and stereo in four channels gives L R L R. With fewer, the surplus signal channels are
        // left out.
        for (std::uint16_t c = 0; c < channels; ++c) *out++ = in[c % sig.sample_channels];
        if (++idx == frames_in) idx = 0;
      }
      return;
    }
    // Decibels to amplitude: 0 dB gives 1.0 and -20 dB gives 0.1.
    double amp = std::pow(10.0, sig.level_db / 20.0);
    for (std::uint32_t f = 0; f < frames; ++f, ++signal_pos) {
      for (std::uint16_t c = 0; c < channels; ++c) {
        float v = 0.0f;
        switch (sig.kind) {
          case Signal::Kind::Silence: break;
          case Signal::Kind::Tone:
            // The phase comes from the frame number and not from a running sum, so it continues
            // unbroken from packet to packet, and every channel gets the same value.
            v = float(amp * std::sin(2.0 * std::numbers::pi * sig.frequency * double(signal_pos) / rate));
            break;
          case Signal::Kind::Noise: {
            // One xorshift step per sample, so the channels carry different noise. The top 53 bits
            // fill a double's precision, giving 0 up to but not including 1, which is then
            // stretched to -1 up to 1.
            rng ^= rng << 13; rng ^= rng >> 7; rng ^= rng << 17;
            double u = double(rng >> 11) / double(1ull << 53) * 2.0 - 1.0;
            // Uniform noise between -1 and 1 has an RMS of 1 / sqrt(3); multiplying by sqrt(3)
            // makes the RMS equal `amp`. At -20 dB that is an RMS of 0.1 with peaks up to about
            // 0.173.
            v = float(u * amp * std::sqrt(3.0));
            break;
          }
          case Signal::Kind::Samples: break;  // made above
        }
        buffer[std::size_t(f) * channels + c] = v;
      }
    }
  }
};

// Everything the simulation shares. Enumerators, endpoints, clients and events hold it by shared
// pointer, so they may outlive the SimAudioSystem. Changing state is used under `m`, apart from
// the atomics; speed and epoch are set once and read without it.
struct SimAudioSystem::Core {
  // A speed of zero or less becomes 1, as real_at divides by it.
  explicit Core(double s) : speed(s > 0 ? s : 1.0), epoch(std::chrono::steady_clock::now()) {}

  double speed;
  std::chrono::steady_clock::time_point epoch;
  mutable TimedLock m;
  // One condition variable serves every event wait and the timeline thread, so it is always
  // notified with notify_all and each waiter tests its own condition again. The `_any` kind is
  // needed because the lock is a TimedLock and not a std::mutex.
  std::condition_variable_any cv;

  struct EndpointRec {
    EndpointSpec spec;  // its signal is kept in `signal`
    std::vector<SessionSpec> sessions;
    SharedSignal signal;
    // The id a caller sees can differ from the id the simulation is steered by: raw_id, when set,
    // is reported in its place.
    std::u16string reported_id() const { return spec.raw_id ? *spec.raw_id : text::utf8_to_utf16(spec.id); }
  };
  std::vector<EndpointRec> endpoints;
  // Ids and not pointers: set_default does not look them up, and default_endpoint answers
  // not_found when one matches no active endpoint.
  std::optional<std::string> default_render, default_capture;
  bool privacy_block = false;
  // Searched in the order they were set, and the first match is applied.
  std::vector<std::pair<Call, Fault>> faults;
  // Only calls that have a key here are recorded; record_calls creates it.
  std::map<Call, std::vector<MonoTime>> recorded;
  std::map<std::string, std::deque<PacketScript>> scripts;
  bool loopback_available = true;
  Hresult loopback_refusal = hr::not_found;
  SharedSignal loopback_signal = std::make_shared<const Signal>();
  bool hold = false;
  // Completions of loopback activations waiting for hold_activations(false) or for the destructor.
  std::vector<std::function<void()>> held;
  std::vector<ProcessLoopbackParams> activations;
  std::uint32_t own_pid = 1000;
  std::vector<ProcessRow> processes;
  // Weak, so that this list keeps no stream alive; users skip the entries that have expired.
  std::vector<std::weak_ptr<Stream>> streams;
  std::vector<InitializeRecord> inits;
  int thread_inits = 0, thread_uninits = 0;
  std::vector<std::string> paused;
  // What each device never captured, on its own clock: the spans it was paused (the last one
  // open while it still is) and the losses a test declared. Decided at their instants, so how
  // often a reader happened to look in between changes nothing.
  struct Lost {
    MonoTime from, to;
    bool flagged = false;  // the next packet reports a discontinuity
  };
  std::map<std::string, std::vector<Lost>> lost;
  std::map<std::string, nanoseconds> stalls;  // by endpoint, for the next read
  bool is_paused(const std::string& id) const { return std::find(paused.begin(), paused.end(), id) != paused.end(); }

  std::atomic<bool> time_waits{false};
  std::atomic<std::int64_t> wait_cpu_ns{0};
  std::atomic<std::uint64_t> waits_timed{0};

  std::multimap<MonoTime, std::function<void()>> timeline;
  bool stopping = false;
  std::thread timeline_thread;

  // Simulated time starts equal to the steady clock at `epoch` and then runs `speed` times as
  // fast: at speed 10, 100 real milliseconds after the epoch count as one second. It reads no
  // changing state and needs no lock.
  MonoTime vnow() const {
    auto r = std::chrono::steady_clock::now();
    return epoch + std::chrono::duration_cast<nanoseconds>((r - epoch) * speed);
  }
  // The inverse of vnow, for waits, which go by the real clock: at speed 10, an instant one
  // simulated second after the epoch is reached after 100 real milliseconds.
  std::chrono::steady_clock::time_point real_at(MonoTime v) const {
    return epoch + std::chrono::duration_cast<nanoseconds>((v - epoch) / speed);
  }

  // The pointer leads into the vector, so it is good only under the lock and until an endpoint is
  // added or removed.
  EndpointRec* find(std::string_view id) {
    for (auto& e : endpoints)
      if (e.spec.id == id) return &e;
    return nullptr;
  }
  EndpointRec* find_reported(std::u16string_view id) {
    for (auto& e : endpoints)
      if (e.reported_id() == id) return &e;
    return nullptr;
  }
  std::optional<std::string>& default_of(DataFlow flow) {
    return flow == DataFlow::Render ? default_render : default_capture;
  }

  enum class Outcome { Ok, Fail, Null };
  struct Check {
    Outcome outcome = Outcome::Ok;
    Hresult code = hr::ok;
  };
  // Under the lock. A throwing fault throws here, which the lock guard survives.
  Check check(Call call, std::string_view endpoint = {}) {
    // Recorded before the faults are looked at, so calls that are made to fail count too.
    if (auto r = recorded.find(call); r != recorded.end()) r->second.push_back(vnow());
    for (auto it = faults.begin(); it != faults.end(); ++it) {
      auto& [c, f] = *it;
      if (c != call) continue;
      // A fault without an endpoint hits the call on any endpoint. One that names an endpoint
      // misses calls that pass none, such as EnumEndpoints.
      if (!f.endpoint.empty() && f.endpoint != endpoint) continue;
      // Copied because the erase below would leave `f` dangling.
      Fault hit = f;
      // With times at 2 the fault hits twice: 2 becomes 1, then 1 becomes 0 and it is removed.
      // Zero or less is never counted down, so such a fault stays until clear_faults.
      if (f.times > 0 && --f.times == 0) faults.erase(it);
      switch (hit.kind) {
        case Fault::Kind::Throw: throw std::runtime_error("simulated failure in the audio system");
        // Success without an object: callers that hand out objects answer with a null pointer, and
        // process_snapshot answers with none.
        case Fault::Kind::NullObject: return {Outcome::Null, hr::ok};
        case Fault::Kind::Fail: return {Outcome::Fail, hit.code};
      }
    }
    return {};
  }

  // The first packet of `s` captured at or after `t`.
  static std::uint64_t packet_at_or_after(const Stream& s, MonoTime t) {
    // Rounds up to a whole packet: 25 ms after the start gives packet 3, which begins at 30 ms,
    // and exactly 30 ms gives 3 as well.
    if (t <= s.started_at) return 0;
    auto d = t - s.started_at;
    return std::uint64_t((d + packet_period - nanoseconds(1)) / packet_period);
  }

  // Moves `s` past the lost spans its next packet falls in; while a pause holds it, no packet
  // from there on is due yet, so `total` is held back to it.
  void skip_lost(Stream& s, std::uint64_t& total) {
    auto it = lost.find(s.endpoint);
    if (it == lost.end()) return;
    // Skipping one span may land in another, and the spans are in no set order, so the search
    // starts again after each move until the next packet lies in none.
    for (bool moved = true; moved;) {
      moved = false;
      const MonoTime next = s.started_at + packet_period * std::int64_t(s.consumed);
      for (const Lost& l : it->second) {
        // A packet belongs to a span by its starting instant, with `from` included and `to`
        // excluded.
        if (next < l.from || next >= l.to) continue;
        // An open end marks a pause still in force. With total no greater than consumed, due
        // reports nothing.
        if (l.to == MonoTime::max()) {
          total = std::min(total, s.consumed);
          return;
        }
        // With packet 3 next, at 30 ms, and a loss from 25 ms to 55 ms, this moves to packet 6, at
        // 60 ms. Moving by at least one packet is what lets the loop end.
        s.consumed = std::max(s.consumed + 1, packet_at_or_after(s, l.to));
        if (l.flagged) s.pending_discontinuity = true;
        moved = true;
        break;
      }
    }
  }

  // Returns how many packets can be read now. It is more than a query: it moves `consumed` past
  // losses and overruns, so it needs the lock. A packet is due once its 10 ms have passed: 25 ms
  // after the start, packets 0 and 1 are.
  std::uint64_t due(Stream& s) {
    if (!s.started || s.invalidated) return 0;
    auto elapsed = vnow() - s.started_at;
    std::uint64_t total = elapsed <= nanoseconds::zero() ? 0 : std::uint64_t(elapsed / packet_period);
    skip_lost(s, total);
    if (total <= s.consumed) return 0;
    std::uint64_t pending = total - s.consumed;
    // A reader that falls too far behind loses the oldest packets, as with a full device buffer:
    // with total 250 and consumed 100, consumed becomes 150, 100 packets remain and the next one
    // reports a discontinuity.
    if (pending > buffer_packets) {
      s.consumed = total - buffer_packets;
      s.pending_discontinuity = true;
      // The jump may have landed inside a lost span, so the spans are checked once more.
      skip_lost(s, total);
      if (total <= s.consumed) return 0;
      pending = total - s.consumed;
    }
    return pending;
  }
  // The end of the next packet and not its start, hence the + 1, to agree with due.
  MonoTime next_due(const Stream& s) const {
    return s.started_at + packet_period * std::int64_t(s.consumed + 1);
  }

  // Under the lock: streams on `endpoint` hear `signal` from now on (from the packet captured next).
  void switch_streams(std::string_view endpoint, const SharedSignal& signal) {
    // Read once, so that all streams of the endpoint change at the same instant.
    MonoTime at = vnow();
    for (auto& w : streams)
      if (auto s = w.lock(); s && s->endpoint == endpoint) s->switches.emplace_back(at, signal);
  }

  void invalidate(std::string_view id) {
    for (auto& w : streams)
      if (auto s = w.lock(); s && s->endpoint == id) s->invalidated = true;
    // Wakes the event waits, which return true for an invalidated stream; the reader's next call
    // then gets device_invalidated instead of running into its timeout.
    cv.notify_all();
  }

  void pick_new_default(DataFlow flow, std::string_view leaving) {
    auto& d = default_of(flow);
    // Losing a device that is not the default changes nothing. Otherwise the first active endpoint
    // of the same flow, in the order they were added, takes over, and with none there is no
    // default.
    if (!d || *d != leaving) return;
    d.reset();
    for (auto& e : endpoints)
      if (e.spec.flow == flow && e.spec.id != leaving && e.spec.state == device_state::active) {
        d = e.spec.id;
        break;
      }
  }
};

// ---- events ----

namespace {

// Adds the calling thread's CPU time over its life to the system's waits, once they are timed.
class WaitTimer {
 public:
  // Whether to time is decided here once, so a wait already under way when timing is switched on
  // is left out and not counted in part.
  explicit WaitTimer(SimAudioSystem::Core& core)
      : core_(core), timed_(core.time_waits.load(std::memory_order_relaxed)) {
    if (timed_) began_ = thread_cpu_now();
  }
  ~WaitTimer() {
    if (!timed_) return;
    core_.wait_cpu_ns.fetch_add((thread_cpu_now() - began_).count(), std::memory_order_relaxed);
    core_.waits_timed.fetch_add(1, std::memory_order_relaxed);
  }
  WaitTimer(const WaitTimer&) = delete;
  WaitTimer& operator=(const WaitTimer&) = delete;

 private:
  SimAudioSystem::Core& core_;
  bool timed_;
  nanoseconds began_{};
};

}  // namespace

// An event that streams signal without calling set: wait looks at the linked streams itself and
// works out from the clock when the next packet falls due.
struct SimEvent final : Event {
  explicit SimEvent(std::shared_ptr<SimAudioSystem::Core> c) : core(std::move(c)) {}
  std::shared_ptr<SimAudioSystem::Core> core;
  bool signalled = false;                   // under core->m
  std::vector<std::weak_ptr<Stream>> linked;  // under core->m

  void set() override {
    std::lock_guard l(core->m);
    signalled = true;
    // The condition variable is shared, so this wakes waiters of other events too; they find
    // nothing and wait again.
    core->cv.notify_all();
  }

  bool wait(nanoseconds timeout) override {
    WaitTimer timer(*core);  // outlasts the lock: its taking and its handing back count too
    std::unique_lock l(core->m);
    MonoTime deadline = core->vnow() + timeout;
    for (;;) {
      if (signalled) {
        // Auto-reset: one set releases one wait, and two sets before a wait count as one.
        signalled = false;
        return true;
      }
      MonoTime next = deadline;
      for (auto& w : linked) {
        auto s = w.lock();
        if (!s) continue;
        // A dead stream ends the wait at once, so that its reader comes to see the error.
        if (s->invalidated) return true;
        // Nothing is used up here: as long as a packet is left unread, every wait returns
        // immediately.
        if (core->due(*s) > 0) return true;
        // Sleeps only until the earliest packet of the linked streams. A paused device sets no
        // wake-up time, because set_paused notifies when it resumes.
        if (s->started && !core->is_paused(s->endpoint)) next = std::min(next, core->next_due(*s));
      }
      // Tested after the streams, so a wait with a timeout of zero still reports a packet that is
      // ready.
      if (core->vnow() >= deadline) return false;
      // The extra 20 microseconds make it likelier that due already counts the packet on waking.
      // Waking early, or for another waiter, only costs one more turn of the loop.
      core->cv.wait_until(l, core->real_at(next) + 20us);
    }
  }
};

// ---- streams ----

namespace {

using Core = SimAudioSystem::Core;

// The reading side of a stream. It keeps no state of its own, so several clients of one stream
// would share the same position and the same held packet.
class SimCaptureClient final : public CaptureClient {
 public:
  SimCaptureClient(std::shared_ptr<Core> c, std::shared_ptr<Stream> s) : core_(std::move(c)), s_(std::move(s)) {}

  Result<std::uint32_t> next_packet_size() override {
    nanoseconds stall{0};
    {
      std::lock_guard l(core_->m);
      if (auto it = core_->stalls.find(s_->endpoint); it != core_->stalls.end()) {
        // Taken out of the map, so that it delays one read only.
        stall = it->second;
        core_->stalls.erase(it);
      }
    }
    // Slept without the lock, so other streams keep running. The stall is in simulated time: 500
    // ms at speed 10 sleeps for 50 ms. The clock moves on meanwhile, so a stall longer than the
    // buffer makes due drop packets.
    if (stall > nanoseconds::zero())
      std::this_thread::sleep_for(std::chrono::duration_cast<nanoseconds>(stall / core_->speed));
    std::lock_guard l(core_->m);
    auto chk = core_->check(Call::NextPacketSize, s_->endpoint);
    if (chk.outcome == Core::Outcome::Fail) return std::unexpected(chk.code);
    if (s_->invalidated) return std::unexpected(hr::device_invalidated);
    // The size of one packet, however many are waiting; 0 tells the reader that it has caught up.
    return core_->due(*s_) > 0 ? s_->frames_per_packet : 0u;
  }

  Result<PacketView> get_buffer() override {
    // Must stay declared before the guard: locals are destroyed in reverse order, so the signals
    // go after the lock is given back.
    std::vector<SharedSignal> dropped;  // freed after the lock
    std::lock_guard l(core_->m);
    auto chk = core_->check(Call::GetBuffer, s_->endpoint);
    if (chk.outcome == Core::Outcome::Fail) return std::unexpected(chk.code);
    if (s_->invalidated) return std::unexpected(hr::device_invalidated);
    if (s_->holding) return std::unexpected(out_of_order);
    // Nothing due is a success with zero frames. `holding` stays false, so a release_buffer that
    // follows changes nothing.
    if (core_->due(*s_) == 0) return PacketView{};
    PacketScript script;
    bool scripted = false;
    if (auto it = core_->scripts.find(s_->endpoint); it != core_->scripts.end() && !it->second.empty()) {
      script = it->second.front();
      scripted = true;
      // Counts down in the queue while `script` stays a copy. A count of 3 serves three packets,
      // and zero or less still serves one.
      if (--it->second.front().count <= 0) it->second.pop_front();
    }
    std::uint32_t frames = s_->frames_per_packet;
    if (scripted && script.empty) frames = 0;
    if (scripted && script.oversized) frames = s_->frames_per_packet * 2;
    // The packet's start decides which signal it carries and which position it reports, however
    // late it is read.
    const MonoTime captured = s_->started_at + packet_period * std::int64_t(s_->consumed);
    s_->switch_to(captured, dropped);
    // Only a packet that a script leaves alone can be the signal's samples in place.
    const float* data = scripted ? nullptr : s_->in_place(frames);
    // Null for a scripted packet too: a script may change samples, and those of the signal are
    // shared and must not be written to.
    if (!data) {
      s_->fill(frames);
      data = s_->buffer.data();
    }
    std::uint32_t flags = scripted ? script.flags : 0;
    // Reported once, on the first packet handed out after the gap.
    if (s_->pending_discontinuity) {
      flags |= buffer_flags::data_discontinuity;
      s_->pending_discontinuity = false;
    }
    // A silent packet's data means nothing; make it visibly not silence.
    if (flags & buffer_flags::silent) std::fill(s_->buffer.begin(), s_->buffer.end(), 0.25f);
    // Applied last, so scripted values also stand in a silent packet. The index counts interleaved
    // samples and not frames, and indexes past the packet are ignored.
    for (auto [index, value] : script.samples)
      if (index < s_->buffer.size()) s_->buffer[index] = value;
    PacketView v;
    v.data = reinterpret_cast<const std::byte*>(data);
    v.frames = frames;
    v.flags = flags;
    // Counted in regular packets, so a scripted empty or double-sized packet does not shift the
    // positions after it: packet 3 at 480 frames is at 1440.
    v.device_position = s_->consumed * s_->frames_per_packet;
    // Counted from the clock's origin, as QueryPerformanceCounter is.
    v.qpc_position = std::uint64_t(captured.time_since_epoch().count() / 100 + script.qpc_offset);
    s_->holding = true;
    return v;
  }

  Hresult release_buffer(std::uint32_t) override {
    std::lock_guard l(core_->m);
    auto chk = core_->check(Call::ReleaseBuffer, s_->endpoint);
    // A failure injected here leaves the packet held, so the next get_buffer answers out_of_order
    // until a release succeeds.
    if (chk.outcome == Core::Outcome::Fail) return chk.code;
    if (!s_->holding) return hr::ok;
    s_->holding = false;
    // The position advances only here; the frame count passed in is ignored and the whole packet
    // is given back.
    ++s_->consumed;
    return hr::ok;
  }

 private:
  std::shared_ptr<Core> core_;
  std::shared_ptr<Stream> s_;
};

// The controlling side of a stream. Its methods take the lock, but its constructor expects the
// caller to hold it already, because it adds the stream to the Core's list.
class SimAudioClient final : public AudioClient {
 public:
  SimAudioClient(std::shared_ptr<Core> c, std::string endpoint, bool process_loopback)
      : core_(std::move(c)), s_(std::make_shared<Stream>()), loopback_(process_loopback) {
    s_->endpoint = std::move(endpoint);
    core_->streams.push_back(s_);  // the caller holds the lock
  }
  ~SimAudioClient() override {
    // The lock is not recursive, so a client must not be destroyed by a thread that holds it.
    // Capture clients may keep the stream alive, but once stopped it yields no more packets.
    std::lock_guard l(core_->m);
    s_->started = false;
  }

  Result<WaveFormat> mix_format() override {
    std::lock_guard l(core_->m);
    auto chk = core_->check(Call::MixFormat, s_->endpoint);
    if (chk.outcome == Core::Outcome::Fail) return std::unexpected(chk.code);
    // Process loopback belongs to no endpoint and so has no mix format; the caller has to choose a
    // format itself.
    if (loopback_) return std::unexpected(not_implemented);
    auto* rec = core_->find(s_->endpoint);
    if (!rec || s_->invalidated) return std::unexpected(hr::device_invalidated);
    return rec->spec.mix_format;
  }

  Hresult initialize(ShareMode mode, std::uint32_t flags, std::int64_t, std::int64_t,
                     const WaveFormat& format) override {
    std::lock_guard l(core_->m);
    auto chk = core_->check(Call::Initialize, s_->endpoint);
    if (chk.outcome == Core::Outcome::Fail) return chk.code;
    if (s_->initialized) return hr::already_initialized;
    if (s_->invalidated) return hr::device_invalidated;
    // Only shared, event-driven streams exist here. The buffer duration and periodicity are
    // ignored, since packets always last 10 ms.
    if (mode != ShareMode::Shared || !(flags & stream_flags::event_callback)) return hr::invalid_arg;
    if (format.channels == 0 || format.sample_rate == 0) return hr::unsupported_format;
    if (loopback_) {
      if (!(flags & stream_flags::loopback)) return hr::invalid_arg;
      s_->signal = core_->loopback_signal;  // shared, not copied
    } else {
      auto* rec = core_->find(s_->endpoint);
      if (!rec) return hr::device_invalidated;
      bool render = rec->spec.flow == DataFlow::Render;
      // The loopback flag is required on a render endpoint and refused on a capture endpoint.
      if (render != bool(flags & stream_flags::loopback)) return wrong_endpoint_type;
      const auto& mix = rec->spec.mix_format;
      bool converts = flags & stream_flags::auto_convert_pcm;
      // Without conversion the format must equal the mix format in every field. With it, channels
      // and rate are free, as the signal is made directly in the stream's layout.
      if (!converts && !(is_float32(format) && format == mix)) return hr::unsupported_format;
      if (!is_float32(format)) return hr::unsupported_format;  // this engine only hands out floats
      s_->signal = rec->signal;  // shared, not copied
    }
    s_->channels = format.channels;
    s_->rate = format.sample_rate;
    // 48000 Hz gives 480 frames and 44100 Hz gives 441. The minimum of 1 keeps a very low rate
    // from producing packets of size 0, which next_packet_size uses for nothing due.
    s_->frames_per_packet = std::max<std::uint32_t>(format.sample_rate / 100, 1);
    s_->initialized = true;
    // Reached only by calls that succeed, so refused attempts are not listed.
    core_->inits.push_back({s_->endpoint, flags, format});
    return hr::ok;
  }

  Hresult set_event_handle(std::shared_ptr<Event> event) override {
    std::lock_guard l(core_->m);
    auto chk = core_->check(Call::SetEventHandle, s_->endpoint);
    if (chk.outcome == Core::Outcome::Fail) return chk.code;
    if (!s_->initialized) return hr::not_initialized;
    // Only events from create_event fit, because the wait has to know its streams; a null event
    // fails the cast as well.
    auto sim = std::dynamic_pointer_cast<SimEvent>(event);
    if (!sim) return hr::invalid_arg;
    s_->event = sim;
    // The stream holds the event strongly and the event holds the stream weakly, so the two do not
    // keep each other alive.
    sim->linked.push_back(s_);
    return hr::ok;
  }

  Result<std::unique_ptr<CaptureClient>> capture_client() override {
    std::lock_guard l(core_->m);
    auto chk = core_->check(Call::GetService, s_->endpoint);
    if (chk.outcome == Core::Outcome::Fail) return std::unexpected(chk.code);
    if (chk.outcome == Core::Outcome::Null) return std::unique_ptr<CaptureClient>();
    if (!s_->initialized) return std::unexpected(hr::not_initialized);
    return std::make_unique<SimCaptureClient>(core_, s_);
  }

  Hresult start() override {
    std::lock_guard l(core_->m);
    auto chk = core_->check(Call::Start, s_->endpoint);
    if (chk.outcome == Core::Outcome::Fail) return chk.code;
    if (!s_->initialized) return hr::not_initialized;
    if (s_->invalidated) return hr::device_invalidated;
    if (!s_->event) return event_handle_not_set;
    // Starting a running stream changes nothing. Starting again after a stop begins at packet 0
    // with a new start instant, so device positions count from 0 again.
    if (!s_->started) {
      s_->started = true;
      s_->started_at = core_->vnow();
      s_->consumed = 0;
    }
    // Waits already in progress were computed without this stream and have to work out their
    // wake-up time again.
    core_->cv.notify_all();
    return hr::ok;
  }

  Hresult stop() override {
    std::lock_guard l(core_->m);
    if (!s_->initialized) return hr::not_initialized;
    s_->started = false;
    return hr::ok;
  }

 private:
  std::shared_ptr<Core> core_;
  std::shared_ptr<Stream> s_;
  bool loopback_;
};

// Holds a copy of the session as it was when fetched; a later set_sessions does not reach it.
class SimSession final : public AudioSession {
 public:
  SimSession(std::shared_ptr<Core> c, std::string endpoint, SessionSpec spec)
      : core_(std::move(c)), endpoint_(std::move(endpoint)), spec_(spec) {}
  Result<SessionState> state() override {
    std::lock_guard l(core_->m);
    auto chk = core_->check(Call::SessionState, endpoint_);
    if (chk.outcome == Core::Outcome::Fail) return std::unexpected(chk.code);
    if (spec_.unreadable) return std::unexpected(hr::fail);
    return spec_.state;
  }
  Result<std::uint32_t> process_id() override {
    std::lock_guard l(core_->m);
    auto chk = core_->check(Call::SessionProcessId, endpoint_);
    if (chk.outcome == Core::Outcome::Fail) return std::unexpected(chk.code);
    return spec_.pid;
  }

 private:
  std::shared_ptr<Core> core_;
  std::string endpoint_;
  SessionSpec spec_;
};

// Keeps the list from the moment of activation, so the count and the indexes stay consistent even
// if set_sessions replaces the endpoint's list in between.
class SimSessionManager final : public SessionManager {
 public:
  SimSessionManager(std::shared_ptr<Core> c, std::string endpoint, std::vector<SessionSpec> sessions)
      : core_(std::move(c)), endpoint_(std::move(endpoint)), sessions_(std::move(sessions)) {}
  Result<std::uint32_t> session_count() override {
    std::lock_guard l(core_->m);
    auto chk = core_->check(Call::SessionCount, endpoint_);
    if (chk.outcome == Core::Outcome::Fail) return std::unexpected(chk.code);
    return std::uint32_t(sessions_.size());
  }
  Result<std::unique_ptr<AudioSession>> session(std::uint32_t index) override {
    std::lock_guard l(core_->m);
    auto chk = core_->check(Call::GetSession, endpoint_);
    if (chk.outcome == Core::Outcome::Fail) return std::unexpected(chk.code);
    if (chk.outcome == Core::Outcome::Null) return std::unique_ptr<AudioSession>();
    if (index >= sessions_.size()) return std::unexpected(hr::invalid_arg);
    return std::make_unique<SimSession>(core_, endpoint_, sessions_[index]);
  }

 private:
  std::shared_ptr<Core> core_;
  std::string endpoint_;
  std::vector<SessionSpec> sessions_;
};

// Holds only the id and looks the endpoint up on each call, so it follows changes and may outlast
// the device.
class SimEndpoint final : public Endpoint {
 public:
  SimEndpoint(std::shared_ptr<Core> c, std::string id) : core_(std::move(c)), id_(std::move(id)) {}

  Result<std::u16string> id() override {
    std::lock_guard l(core_->m);
    auto chk = core_->check(Call::EndpointId, id_);
    if (chk.outcome == Core::Outcome::Fail) return std::unexpected(chk.code);
    auto* rec = core_->find(id_);
    if (!rec) return std::unexpected(hr::not_found);
    return rec->reported_id();
  }
  Result<DataFlow> data_flow() override {
    std::lock_guard l(core_->m);
    auto chk = core_->check(Call::EndpointDataFlow, id_);
    if (chk.outcome == Core::Outcome::Fail) return std::unexpected(chk.code);
    auto* rec = core_->find(id_);
    if (!rec) return std::unexpected(hr::not_found);
    return rec->spec.flow;
  }
  Result<std::uint32_t> state() override {
    std::lock_guard l(core_->m);
    auto chk = core_->check(Call::EndpointState, id_);
    if (chk.outcome == Core::Outcome::Fail) return std::unexpected(chk.code);
    auto* rec = core_->find(id_);
    // A removed device still has a state to report, whereas the other queries fail with not_found.
    if (!rec) return device_state::not_present;
    return rec->spec.state;
  }
  Result<std::u16string> friendly_name() override {
    std::lock_guard l(core_->m);
    auto chk = core_->check(Call::FriendlyName, id_);
    if (chk.outcome == Core::Outcome::Fail) return std::unexpected(chk.code);
    auto* rec = core_->find(id_);
    if (!rec) return std::unexpected(hr::not_found);
    if (!rec->spec.name) return std::unexpected(hr::not_found);
    return text::utf8_to_utf16(*rec->spec.name);
  }
  Result<FormFactor> form_factor() override {
    std::lock_guard l(core_->m);
    auto chk = core_->check(Call::FormFactor, id_);
    if (chk.outcome == Core::Outcome::Fail) return std::unexpected(chk.code);
    auto* rec = core_->find(id_);
    if (!rec || !rec->spec.form_factor) return std::unexpected(hr::not_found);
    return *rec->spec.form_factor;
  }
  Result<std::unique_ptr<AudioClient>> activate_audio_client() override {
    std::lock_guard l(core_->m);
    auto chk = core_->check(Call::ActivateAudioClient, id_);
    if (chk.outcome == Core::Outcome::Fail) return std::unexpected(chk.code);
    if (chk.outcome == Core::Outcome::Null) return std::unique_ptr<AudioClient>();
    auto* rec = core_->find(id_);
    if (!rec || rec->spec.state != device_state::active) return std::unexpected(hr::device_invalidated);
    // The privacy setting blocks microphones but not the loopback of render endpoints.
    if (rec->spec.flow == DataFlow::Capture && core_->privacy_block) return std::unexpected(hr::access_denied);
    return std::make_unique<SimAudioClient>(core_, id_, false);
  }
  Result<std::unique_ptr<SessionManager>> activate_session_manager() override {
    std::lock_guard l(core_->m);
    auto chk = core_->check(Call::ActivateSessionManager, id_);
    if (chk.outcome == Core::Outcome::Fail) return std::unexpected(chk.code);
    if (chk.outcome == Core::Outcome::Null) return std::unique_ptr<SessionManager>();
    auto* rec = core_->find(id_);
    if (!rec || rec->spec.state != device_state::active) return std::unexpected(hr::device_invalidated);
    return std::make_unique<SimSessionManager>(core_, id_, rec->sessions);
  }

 private:
  std::shared_ptr<Core> core_;
  std::string id_;
};

// The ids are fixed when the endpoints are listed. One removed since then still yields an object,
// which then reports not_present.
class SimCollection final : public EndpointCollection {
 public:
  SimCollection(std::shared_ptr<Core> c, std::vector<std::string> ids) : core_(std::move(c)), ids_(std::move(ids)) {}
  Result<std::uint32_t> count() override {
    std::lock_guard l(core_->m);
    auto chk = core_->check(Call::CollectionCount);
    if (chk.outcome == Core::Outcome::Fail) return std::unexpected(chk.code);
    return std::uint32_t(ids_.size());
  }
  Result<std::unique_ptr<Endpoint>> item(std::uint32_t index) override {
    std::lock_guard l(core_->m);
    // Checked before the faults, because the fault lookup needs the id at this index.
    if (index >= ids_.size()) return std::unexpected(hr::invalid_arg);
    auto chk = core_->check(Call::CollectionItem, ids_[index]);
    if (chk.outcome == Core::Outcome::Fail) return std::unexpected(chk.code);
    if (chk.outcome == Core::Outcome::Null) return std::unique_ptr<Endpoint>();
    return std::make_unique<SimEndpoint>(core_, ids_[index]);
  }

 private:
  std::shared_ptr<Core> core_;
  std::vector<std::string> ids_;
};

class SimEnumerator final : public DeviceEnumerator {
 public:
  explicit SimEnumerator(std::shared_ptr<Core> c) : core_(std::move(c)) {}
  Result<std::unique_ptr<Endpoint>> default_endpoint(DataFlow flow, Role) override {
    std::lock_guard l(core_->m);
    // The role is ignored: there is one default for each flow.
    auto& d = core_->default_of(flow);
    auto chk = core_->check(Call::DefaultEndpoint, d ? *d : std::string());
    if (chk.outcome == Core::Outcome::Fail) return std::unexpected(chk.code);
    if (chk.outcome == Core::Outcome::Null) return std::unique_ptr<Endpoint>();
    auto* rec = d ? core_->find(*d) : nullptr;
    if (!rec || rec->spec.state != device_state::active) return std::unexpected(hr::not_found);
    return std::make_unique<SimEndpoint>(core_, rec->spec.id);
  }
  Result<std::unique_ptr<Endpoint>> endpoint(std::u16string_view id) override {
    std::lock_guard l(core_->m);
    // Looked up before the fault check, so that a fault can be aimed at this endpoint. An unknown
    // id passes an empty name and meets only faults that name no endpoint.
    auto* rec = core_->find_reported(id);
    auto chk = core_->check(Call::GetDevice, rec ? rec->spec.id : std::string());
    if (chk.outcome == Core::Outcome::Fail) return std::unexpected(chk.code);
    if (chk.outcome == Core::Outcome::Null) return std::unique_ptr<Endpoint>();
    if (!rec) return std::unexpected(hr::not_found);
    return std::make_unique<SimEndpoint>(core_, rec->spec.id);
  }
  Result<std::unique_ptr<EndpointCollection>> endpoints(DataFlow flow, std::uint32_t mask) override {
    std::lock_guard l(core_->m);
    auto chk = core_->check(Call::EnumEndpoints);
    if (chk.outcome == Core::Outcome::Fail) return std::unexpected(chk.code);
    if (chk.outcome == Core::Outcome::Null) return std::unique_ptr<EndpointCollection>();
    std::vector<std::string> ids;
    for (auto& e : core_->endpoints)
      if (e.spec.flow == flow && (e.spec.state & mask)) ids.push_back(e.spec.id);
    return std::make_unique<SimCollection>(core_, std::move(ids));
  }

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace

// ---- the system ----

SimAudioSystem::SimAudioSystem(double speed) : speed_(speed > 0 ? speed : 1.0), core_(std::make_shared<Core>(speed)) {
  // The raw pointer is enough because the destructor joins this thread while `core_` is still
  // held.
  core_->timeline_thread = std::thread([core = core_.get()] {
    std::unique_lock l(core->m);
    while (!core->stopping) {
      if (core->timeline.empty()) {
        core->cv.wait(l);
        continue;
      }
      auto first = core->timeline.begin();
      if (core->vnow() < first->first) {
        // After waking, the loop starts over and does not run `first`, since an earlier entry or a
        // stop may have arrived meanwhile. Entries with the same instant run in the order they
        // were added.
        core->cv.wait_until(l, core->real_at(first->first));
        continue;
      }
      auto action = std::move(first->second);
      // Removed before the lock is given up, because the action may itself change the timeline.
      core->timeline.erase(first);
      // Actions and activation handlers call back into methods that take the lock, which would
      // deadlock if it were still held.
      l.unlock();
      // An exception that left the thread function would end the program.
      try {
        action();
      } catch (...) {
      }
      l.lock();
    }
  });
}

SimAudioSystem::~SimAudioSystem() {
  std::vector<std::function<void()>> held;
  {
    std::lock_guard l(core_->m);
    core_->stopping = true;
    held.swap(core_->held);
    core_->cv.notify_all();
  }
  // Joined without the lock, which the thread needs to see `stopping`. An action already running
  // finishes first. A scheduled action must not destroy the system, as the thread would then join
  // itself.
  core_->timeline_thread.join();
  for (auto& h : held) h();  // whoever waits on a held activation is answered, not left hanging
  std::lock_guard l(core_->m);
  core_->timeline.clear();
}

void SimAudioSystem::add_endpoint(EndpointSpec spec, bool make_default) {
  // Allocated and moved before the lock is taken, so a long signal holds up no reader.
  auto signal = std::make_shared<const Signal>(std::move(spec.signal));
  spec.signal = {};
  SharedSignal replaced;  // freed after the lock
  std::lock_guard l(core_->m);
  // Both are copied now because `spec` is moved from below.
  auto flow = spec.flow;
  auto id = spec.id;
  // A known id replaces the device's description and signal but keeps its sessions.
  if (auto* rec = core_->find(id)) {
    rec->spec = std::move(spec);  // a changed device: its streams end as on a format change
    replaced = std::exchange(rec->signal, std::move(signal));
    core_->invalidate(id);
  } else {
    core_->endpoints.push_back({std::move(spec), {}, std::move(signal)});
  }
  if (make_default) core_->default_of(flow) = id;
  core_->cv.notify_all();
}

void SimAudioSystem::set_endpoint_state(const std::string& id, std::uint32_t state) {
  std::lock_guard l(core_->m);
  auto* rec = core_->find(id);
  if (!rec) return;
  rec->spec.state = state;
  // Going back to active does not revive the old streams, nor does it make the device the default
  // again.
  if (state != device_state::active) {
    core_->invalidate(id);
    core_->pick_new_default(rec->spec.flow, id);
  }
}

void SimAudioSystem::remove_endpoint(const std::string& id) {
  std::lock_guard l(core_->m);
  auto* rec = core_->find(id);
  if (!rec) return;
  auto flow = rec->spec.flow;
  core_->invalidate(id);
  // Needs no erase first, since it passes over the leaving id itself. The erase comes last because
  // it invalidates `rec`.
  core_->pick_new_default(flow, id);
  std::erase_if(core_->endpoints, [&](const Core::EndpointRec& e) { return e.spec.id == id; });
}

void SimAudioSystem::set_default(DataFlow flow, std::optional<std::string> id) {
  std::lock_guard l(core_->m);
  core_->default_of(flow) = std::move(id);
}

void SimAudioSystem::set_signal(const std::string& id, Signal signal) {
  auto shared = std::make_shared<const Signal>(std::move(signal));
  SharedSignal replaced;  // freed after the lock
  std::lock_guard l(core_->m);
  if (auto* rec = core_->find(id)) replaced = std::exchange(rec->signal, shared);
  core_->switch_streams(id, shared);
}

void SimAudioSystem::set_friendly_name(const std::string& id, std::optional<std::string> name) {
  std::lock_guard l(core_->m);
  if (auto* rec = core_->find(id)) rec->spec.name = std::move(name);
}

void SimAudioSystem::invalidate_streams(const std::string& id) {
  std::lock_guard l(core_->m);
  core_->invalidate(id);
}

void SimAudioSystem::set_paused(const std::string& id, bool paused) {
  std::lock_guard l(core_->m);
  const MonoTime now = core_->vnow();
  auto& spans = core_->lost[id];
  // Pausing twice must not open a second span. A device paused at 1000 ms and resumed at 1500 ms
  // never delivers the packets that start in between, and the positions jump without a
  // discontinuity flag.
  if (paused && !core_->is_paused(id)) spans.push_back({now, MonoTime::max()});
  if (!paused)
    for (auto& span : spans)
      if (span.to == MonoTime::max()) span.to = now;
  // Erasing before adding keeps each id in the list at most once.
  std::erase(core_->paused, id);
  if (paused) core_->paused.push_back(id);
  // Waits in progress have to include or leave out this device's next packet.
  core_->cv.notify_all();
}

void SimAudioSystem::lose_capture(const std::string& id, MonoTime from, nanoseconds length) {
  std::lock_guard l(core_->m);
  // Unlike a pause, this loss is flagged as a discontinuity. The span may lie in the past or the
  // future; packets already released are not affected.
  core_->lost[id].push_back({from, from + length, true});
  core_->cv.notify_all();
}

void SimAudioSystem::stall_reads(const std::string& id, nanoseconds d) {
  std::lock_guard l(core_->m);
  // Replaces a stall that no read has used up yet; they do not add up.
  core_->stalls[id] = d;
}

void SimAudioSystem::set_privacy_block(bool on) {
  std::lock_guard l(core_->m);
  core_->privacy_block = on;
}

void SimAudioSystem::set_fault(Call call, Fault fault) {
  std::lock_guard l(core_->m);
  core_->faults.emplace_back(call, std::move(fault));
}

void SimAudioSystem::clear_faults() {
  std::lock_guard l(core_->m);
  core_->faults.clear();
}

void SimAudioSystem::script_packets(const std::string& endpoint, PacketScript script) {
  std::lock_guard l(core_->m);
  core_->scripts[endpoint].push_back(std::move(script));
}

void SimAudioSystem::set_process_loopback(bool available, Hresult refusal) {
  std::lock_guard l(core_->m);
  core_->loopback_available = available;
  core_->loopback_refusal = refusal;
}

void SimAudioSystem::set_process_loopback_signal(Signal signal) {
  auto shared = std::make_shared<const Signal>(std::move(signal));
  SharedSignal replaced;  // freed after the lock
  std::lock_guard l(core_->m);
  replaced = std::exchange(core_->loopback_signal, shared);
  // Process loopback streams carry an empty endpoint name, which is how they are found here.
  core_->switch_streams("", shared);
}

void SimAudioSystem::hold_activations(bool hold) {
  std::vector<std::function<void()>> release;
  {
    std::lock_guard l(core_->m);
    core_->hold = hold;
    if (!hold) release.swap(core_->held);
  }
  for (auto& r : release) {
    std::lock_guard l(core_->m);
    // Released completions go through the timeline, so their handlers run on its thread and not
    // inside this call.
    core_->timeline.emplace(core_->vnow(), std::move(r));
    core_->cv.notify_all();
  }
}

std::vector<ProcessLoopbackParams> SimAudioSystem::activations() const {
  std::lock_guard l(core_->m);
  return core_->activations;
}

void SimAudioSystem::set_own_pid(std::uint32_t pid) {
  std::lock_guard l(core_->m);
  core_->own_pid = pid;
}

void SimAudioSystem::set_processes(std::vector<ProcessRow> rows) {
  std::lock_guard l(core_->m);
  core_->processes = std::move(rows);
}

void SimAudioSystem::set_sessions(const std::string& endpoint, std::vector<SessionSpec> sessions) {
  std::lock_guard l(core_->m);
  if (auto* rec = core_->find(endpoint)) rec->sessions = std::move(sessions);
}

void SimAudioSystem::schedule(nanoseconds after, std::function<void(SimAudioSystem&)> action) {
  std::lock_guard l(core_->m);
  // `after` is simulated time. The action runs on the timeline thread without the lock, so it may
  // call the system's other methods; `this` stays valid because the destructor joins that thread.
  core_->timeline.emplace(core_->vnow() + after, [this, action = std::move(action)] { action(*this); });
  core_->cv.notify_all();
}

int SimAudioSystem::started_streams(const std::string& endpoint) const {
  std::lock_guard l(core_->m);
  int n = 0;
  for (auto& w : core_->streams)
    if (auto s = w.lock(); s && s->endpoint == endpoint && s->started && !s->invalidated) ++n;
  return n;
}

std::vector<InitializeRecord> SimAudioSystem::initializations() const {
  std::lock_guard l(core_->m);
  return core_->inits;
}

int SimAudioSystem::thread_initializations() const {
  std::lock_guard l(core_->m);
  return core_->thread_inits;
}

void SimAudioSystem::record_calls(Call call) {
  std::lock_guard l(core_->m);
  // Recording a call that is already recorded keeps the times gathered so far.
  core_->recorded.try_emplace(call);
}

std::vector<MonoTime> SimAudioSystem::recorded_calls(Call call) const {
  std::lock_guard l(core_->m);
  auto r = core_->recorded.find(call);
  return r == core_->recorded.end() ? std::vector<MonoTime>{} : r->second;
}

std::chrono::nanoseconds SimAudioSystem::longest_lock_hold() { return core_->m.take_longest(); }

void SimAudioSystem::time_event_waits() { core_->time_waits.store(true, std::memory_order_relaxed); }

SimAudioSystem::WaitCost SimAudioSystem::event_wait_cost() const {
  // The two counters are read one after the other, so a wait ending in between may show up in only
  // one of them.
  return {nanoseconds(core_->wait_cpu_ns.load(std::memory_order_relaxed)),
          core_->waits_timed.load(std::memory_order_relaxed)};
}

int SimAudioSystem::thread_uninitializations() const {
  std::lock_guard l(core_->m);
  return core_->thread_uninits;
}

Hresult SimAudioSystem::thread_initialize() {
  std::lock_guard l(core_->m);
  auto chk = core_->check(Call::ThreadInitialize);
  if (chk.outcome == Core::Outcome::Fail) return chk.code;
  ++core_->thread_inits;
  return hr::ok;
}

void SimAudioSystem::thread_uninitialize() {
  std::lock_guard l(core_->m);
  ++core_->thread_uninits;
}

Result<std::unique_ptr<DeviceEnumerator>> SimAudioSystem::create_enumerator() {
  std::lock_guard l(core_->m);
  auto chk = core_->check(Call::CreateEnumerator);
  if (chk.outcome == Core::Outcome::Fail) return std::unexpected(chk.code);
  if (chk.outcome == Core::Outcome::Null) return std::unique_ptr<DeviceEnumerator>();
  return std::make_unique<SimEnumerator>(core_);
}

void SimAudioSystem::activate_process_loopback(const ProcessLoopbackParams& params, ActivationHandler done) {
  std::lock_guard l(core_->m);
  // Noted before the fault check, so refused activations are listed as well.
  core_->activations.push_back(params);
  auto chk = core_->check(Call::ProcessLoopbackActivation);
  std::function<void()> completion;
  // The failure goes to the handler by way of the timeline, not to the caller. An injected fault
  // takes precedence over loopback being unavailable.
  if (chk.outcome == Core::Outcome::Fail) {
    completion = [done, code = chk.code] { done(std::unexpected(code)); };
  } else if (!core_->loopback_available) {
    completion = [done, code = core_->loopback_refusal] { done(std::unexpected(code)); };
  } else if (chk.outcome == Core::Outcome::Null) {
    completion = [done] { done(std::unique_ptr<AudioClient>()); };
  } else {
    // The client is made at completion, as the system would, under the lock it needs.
    std::weak_ptr<Core> weak = core_;
    // The Core stores this function in its own timeline or held list, so a shared pointer in it
    // would keep the Core alive through itself.
    completion = [done, weak] {
      auto core = weak.lock();
      if (!core) return done(std::unexpected(hr::fail));
      std::unique_ptr<AudioClient> client;
      {
        std::lock_guard l(core->m);
        client = std::make_unique<SimAudioClient>(core, std::string(), true);
      }
      // Called after the lock is released, because the handler may use or drop the client, and
      // both take the lock.
      done(std::move(client));
    };
  }
  // The handler gets a thread of its own, as calling it here would run it with the lock held.
  if (core_->stopping) {
    // Nobody runs the timeline any more: answer with a failure rather than never.
    std::thread([done] { done(std::unexpected(hr::fail)); }).detach();
    return;
  }
  if (core_->hold) {
    core_->held.push_back(std::move(completion));
    return;
  }
  // Even an activation that can complete at once is left to the timeline thread, so the handler
  // does not run inside the caller's call.
  core_->timeline.emplace(core_->vnow(), std::move(completion));
  core_->cv.notify_all();
}

Result<std::shared_ptr<Event>> SimAudioSystem::create_event() {
  std::lock_guard l(core_->m);
  auto chk = core_->check(Call::CreateEvent);
  if (chk.outcome == Core::Outcome::Fail) return std::unexpected(chk.code);
  return std::shared_ptr<Event>(std::make_shared<SimEvent>(core_));
}

// Takes no lock, so reading the time never waits for a stream.
MonoTime SimAudioSystem::now() { return core_->vnow(); }

void SimAudioSystem::sleep_for(nanoseconds d) {
  if (d <= nanoseconds::zero()) return;
  // The duration is in simulated time: one second at speed 10 sleeps for 100 ms.
  std::this_thread::sleep_for(std::chrono::duration_cast<nanoseconds>(d / speed_));
}

std::uint32_t SimAudioSystem::current_process_id() {
  std::lock_guard l(core_->m);
  return core_->own_pid;
}

std::optional<std::vector<ProcessRow>> SimAudioSystem::process_snapshot() {
  std::lock_guard l(core_->m);
  auto chk = core_->check(Call::ProcessSnapshot);
  // An injected null counts as a failed snapshot, just like an injected error.
  if (chk.outcome != Core::Outcome::Ok) return std::nullopt;
  return core_->processes;
}

}  // namespace vornu::platform::audio::sim
