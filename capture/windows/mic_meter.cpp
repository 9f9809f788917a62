/*
 * Measures how loud a microphone or the computer's output is and lists the audio devices.
 * start_meter runs a thread that opens the device, answers with a start message and then keeps the
 * loudest packet level in a MeterShared; meter_level takes that level and resets it. Reading is
 * also the sign of life, as the thread ends after 3 s without one. start_lock_ lets one start or
 * stop run at a time, while mutex_ is held briefly around running_ and starting_. The device
 * queries use helper threads that set up COM for themselves.
 */
#include "capture/windows/mic_meter.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <functional>

#include "capture/windows/open.hpp"
#include "capture/windows/thread.hpp"
#include "core/audio/awaitable.hpp"
#include "core/base/log.hpp"
#include "core/base/text.hpp"

namespace vornu::capture {

using namespace std::chrono_literals;
using NameResult = std::expected<std::string, std::string>;

namespace {
const std::string meter_ended_early = "meter thread ended before it started";
}  // namespace

namespace {

bool is_computer_audio(const MeterSource& s) { return std::holds_alternative<MeterComputerAudio>(s); }
std::string_view meter_label(const MeterSource& s) { return is_computer_audio(s) ? "system audio meter" : "mic meter"; }

std::string friendly_name(pa::Endpoint& ep) {
  auto name = ep.friendly_name();
  if (!name) return {};
  return text::utf16_to_utf8(*name).value_or(std::string());
}

using StartMessage = std::expected<std::string, std::string>;

// Sends at most one message, the failure or the device name, and the name goes out only once the
// stream runs. The thread ends on the stop flag, after 3 s without a reading or when a device call
// fails.
void meter_thread(pa::AudioSystem& audio, const MeterSource& source, MeterShared& shared,
                  const std::function<void(StartMessage)>& send) {
  if (auto h = audio.thread_initialize(); h.failed()) {
    send(std::unexpected("COM: " + hresult_text(h.value)));
    return;
  }
  ThreadUninit uninit(audio);
  auto label = meter_label(source);
  bool loopback = is_computer_audio(source);

  CaptureStream s;  // only its client, capture client and event are used here
  std::string name;
  bool chosen = false;
  // Fills the stream, name and chosen. The name is looked up for computer audio only, so a
  // microphone meter starts with an empty one. A requested microphone that is not active falls
  // back to the default.
  auto open = [&]() -> Opened<void> {
    auto en = need(audio.create_enumerator());
    if (!en) return std::unexpected(en.error());
    std::unique_ptr<pa::Endpoint> ep;
    if (loopback) {
      auto d = need((*en)->default_endpoint(pa::DataFlow::Render, pa::Role::Console));
      if (!d) return std::unexpected(d.error());
      ep = std::move(*d);
      name = friendly_name(*ep);
    } else {
      if (const auto* mic = std::get_if<MeterMicrophone>(&source)) {
        if (auto found = find_active_endpoint(**en, mic->endpoint_id, pa::DataFlow::Capture)) {
          ep = std::move(*found);
          chosen = true;
        } else {
          log::info(meter_log_target, "mic meter: the requested device is not an active capture device; using the default");
        }
      }
      if (!ep) {
        auto d = need((*en)->default_endpoint(pa::DataFlow::Capture, pa::Role::Console));
        if (!d) return std::unexpected(d.error());
        ep = std::move(*d);
      }
    }
    auto format = activate_client(*ep, s);
    if (!format) return std::unexpected(format.error());
    auto started = finish_stream(audio, std::move(s), *format, loopback);
    if (!started) return std::unexpected(started.error());
    s = std::move(*started);
    return {};
  };
  if (auto opened = open(); !opened) {
    send(std::unexpected(capture_error_text(opened.error())));
    return;
  }
  log::info(meter_log_target, "{}: started ({} Hz / {} ch, {} device)", label, s.sample_rate, s.channels,
            chosen ? "chosen" : "default");
  send(name);

  std::uint64_t packets = 0;
  std::string reason;
  while (reason.empty()) {
    if (shared.stop.load(std::memory_order_relaxed)) {
      reason = "stopped";
      break;
    }
    MonoTime last;
    {
      std::lock_guard lock(shared.last_read_mutex);
      last = shared.last_read;
    }
    if (audio.now() - last >= 3s) {
      reason = "no level read for 3 s";
      break;
    }
    // Bounded, because the stop flag and the 3 s limit must be looked at even while the device
    // delivers nothing.
    s.event->wait(100ms);
    for (;;) {
      auto n = s.capture->next_packet_size();
      if (!n) {
        reason = fmt::format("capture ended ({})", capture_error_text(AudioFailure::from(n.error())));
        break;
      }
      if (*n == 0) break;
      auto packet = s.capture->get_buffer();
      if (!packet) {
        reason = fmt::format("capture ended ({})", capture_error_text(AudioFailure::from(packet.error())));
        break;
      }
      if (packet->frames == 0) {
        (void)s.capture->release_buffer(0);
        break;
      }
      ++packets;
      std::size_t count = std::size_t(packet->frames) * s.channels;
      bool silent = packet->flags & pa::buffer_flags::silent;
      // A silent packet passes an empty span, so its data is not read. The level is worked out
      // before the release, while the buffer still belongs to this thread.
      float db = packet_level_db(std::span(reinterpret_cast<const float*>(packet->data), silent ? 0 : count), silent);
      (void)s.capture->release_buffer(packet->frames);
      float current = shared.level.load();
      // Raises the shared level but does not lower it: with -40 stored, -30 replaces it and a
      // following -50 does not. If meter_level resets it to -90 in between, the exchange fails,
      // current is reloaded and the packet counts for the next reading.
      while (db > current && !shared.level.compare_exchange_weak(current, db)) {
      }
    }
  }
  log::info(meter_log_target, "{}: {} after {} packets", label, reason, packets);
  close_stream(s);
}

}  // namespace

// The root mean square in decibels, no lower than -90. Samples all at 0.1 have a mean square of
// 0.01 and give -20.
float packet_level_db(std::span<const float> samples, bool silent) {
  if (silent || samples.empty()) return -90.0f;
  double sum = 0.0;
  for (float v : samples) {
    std::uint32_t bits;
    std::memcpy(&bits, &v, 4);
    // One NaN would turn the whole sum into NaN. Skipped samples still count in the divisor, so
    // they weigh like zeros.
    if ((bits & 0x7F80'0000u) == 0x7F80'0000u) continue;
    sum += double(v) * double(v);
  }
  double mean = sum / double(samples.size());
  if (mean == 0.0) return -90.0f;
  return float(std::max(-90.0, 20.0 * std::log10(std::sqrt(mean))));
}

// Maps -60 dB to 0, -30 to 0.5 and 0 to 1; -90 is clamped to 0. NaN is tested first, since clamp
// would pass it through.
float level_scale(float db) {
  if (std::isnan(db)) return 0.0f;
  return std::clamp((db + 60.0f) / 60.0f, 0.0f, 1.0f);
}

void stop_running_meter(RunningMeter meter) {
  meter.shared->stop.store(true, std::memory_order_relaxed);
  if (meter.thread.joinable()) meter.thread.join();
}

void stop_meter(MeterSlot& slot) {
  // A meter still opening its device is told first, so that its start gives up at once
  // instead of holding the stop behind it.
  {
    std::lock_guard lock(slot.mutex_);
    if (slot.starting_) slot.starting_->stop.store(true);
  }
  // A start holds this lock to its end, so by now it has given up or put its meter in running_,
  // from where it is taken below.
  std::lock_guard start(slot.start_lock_);
  std::optional<RunningMeter> taken;
  {
    std::lock_guard lock(slot.mutex_);
    taken = std::move(slot.running_);
    // Moving out of an optional leaves it engaged, so it is emptied by hand.
    slot.running_.reset();
  }
  if (taken) stop_running_meter(std::move(*taken));
}

MeterSlot::~MeterSlot() { stop_meter(*this); }

// Replaces the running meter or, with reuse, keeps one for the same source that has not ended.
// start_lock_ is held all through, so a second start waits; the result is the device name or an
// error text.
std::expected<std::string, std::string> start_meter(MeterSlot& slot, const MeterSource& source, bool reuse) {
  std::lock_guard start(slot.start_lock_);
  auto& audio = slot.audio_;
  if (reuse) {
    std::lock_guard lock(slot.mutex_);
    if (slot.running_ && slot.running_->source == source && !slot.running_->shared->ended.load()) {
      std::lock_guard read(slot.running_->shared->last_read_mutex);
      // Counts as a reading, so the kept meter does not run into its 3 s limit before the caller's
      // first one.
      slot.running_->shared->last_read = audio->now();
      return slot.running_->name;
    }
  }
  std::optional<RunningMeter> old;
  {
    std::lock_guard lock(slot.mutex_);
    old = std::move(slot.running_);
    slot.running_.reset();
  }
  if (old) stop_running_meter(std::move(*old));

  auto shared = std::make_shared<MeterShared>();
  shared->last_read = audio->now();
  // The start message, or none when the thread ended without sending one.
  struct FirstMessage {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::optional<StartMessage> message;
  };
  auto first = std::make_shared<FirstMessage>();
  std::string thread_name = is_computer_audio(source) ? "vornu-system-meter" : "vornu-mic-meter";
  {
    std::lock_guard lock(slot.mutex_);
    // Lets stop_meter reach the flag while start_lock_ is held here.
    slot.starting_ = shared;
  }
  // Everything is captured by value: a thread that is detached below keeps its audio system and
  // shared state alive by itself.
  auto t = start_named_thread(thread_name, [audio, source, shared, first] {
    auto deliver = [&](std::optional<StartMessage> m) {
      std::lock_guard lk(first->m);
      if (first->done) return;
      first->done = true;
      first->message = std::move(m);
      first->cv.notify_all();
    };
    try {
      meter_thread(*audio, source, *shared, [&](StartMessage m) { deliver(std::move(m)); });
    } catch (...) {
    }
    shared->ended.store(true);
    // Takes effect only when nothing was sent before, as deliver keeps the first message. It wakes
    // the waiter when meter_thread threw.
    deliver(std::nullopt);
  });
  if (!t) {
    std::lock_guard lock(slot.mutex_);
    slot.starting_.reset();
    return std::unexpected(t.error());
  }
  // A driver that never answers must not hold the meter, and every recording start behind it,
  // for ever: the wait is bounded on the audio system's clock, and a stop ends it too.
  MonoTime began = audio->now();
  std::optional<std::string> given_up;
  {
    std::unique_lock lk(first->m);
    while (!first->done) {
      if (shared->stop.load()) {
        given_up = std::string(meter_start_stopped);
        break;
      }
      if (audio->now() - began >= meter_start_limit) {
        given_up = std::string(meter_start_timed_out);
        break;
      }
      // The stop flag and the audio clock do not signal the condition, so both are looked at about
      // every 20 ms.
      first->cv.wait_for(lk, 20ms);
    }
  }
  {
    std::lock_guard lock(slot.mutex_);
    slot.starting_.reset();
  }
  if (given_up) {
    // The thread may be stuck in the driver: it is left to end by itself once it returns.
    shared->stop.store(true);
    // With stop set, a device that does open after all is closed at the thread's first look at the
    // flag. Its level is not read by meter_level, as running_ stays empty.
    t->detach();
    log::warn(meter_log_target, "{}: cannot open the device ({})", meter_label(source), *given_up);
    return std::unexpected(*given_up);
  }
  // Needs no lock: done was seen under the mutex, and deliver does not write after it.
  std::optional<StartMessage> m = std::move(first->message);
  if (!m) {
    t->join();
    return std::unexpected(meter_ended_early);
  }
  if (!*m) {
    t->join();
    log::warn(meter_log_target, "{}: cannot open the device ({})", meter_label(source), m->error());
    return *m;
  }
  // stop_meter may have set the flag after the message came but before starting_ was cleared.
  // Without this look a stopped meter would be reported as started.
  if (shared->stop.load()) {
    // Stopped just as it opened: it ends at its next look at the flag.
    t->join();
    return std::unexpected(std::string(meter_start_stopped));
  }
  std::lock_guard lock(slot.mutex_);
  slot.running_ = RunningMeter{**m, source, shared, std::move(*t)};
  return **m;
}

namespace {

// The error of a call whose thread could not be made: the system's text.
template <class R>
R system_text(std::string text) {
  return std::unexpected(std::move(text));
}

// A blocking call run on a helper thread, answered as a future or to an awaiting task.
template <class R, class F>
std::future<R> helper_future(std::string name, F fn, R on_failure) {
  return future_answer<R>(
      [name, fn, on_failure](Answer<R> answer) mutable {
        on_helper_thread<R>(name, fn, on_failure, system_text<R>, std::move(answer));
      },
      on_failure);
}

template <class R, class F>
rt::Task<R> helper_task(std::string name, F fn, R on_failure) {
  std::function<void(Answer<R>)> start = [name, fn, on_failure](Answer<R> answer) mutable {
    on_helper_thread<R>(name, fn, on_failure, system_text<R>, std::move(answer));
  };
  std::optional<R> r = co_await await_answer<R>(std::move(start));
  co_return r ? std::move(*r) : on_failure;
}

}  // namespace

// The captured slot pointer keeps the slot alive until start_meter, which may have to wait for the
// device, has returned.
std::future<std::expected<std::string, std::string>> start_meter_async(std::shared_ptr<MeterSlot> slot,
                                                                       MeterSource source, bool reuse) {
  return helper_future<StartMessage>(
      "vornu-meter-start", [slot, source, reuse] { return start_meter(*slot, source, reuse); },
      std::unexpected(meter_ended_early));
}

rt::Task<std::expected<std::string, std::string>> start_meter_task(std::shared_ptr<MeterSlot> slot,
                                                                   MeterSource source, bool reuse) {
  return helper_task<StartMessage>(
      "vornu-meter-start", [slot, source, reuse] { return start_meter(*slot, source, reuse); },
      std::unexpected(meter_ended_early));
}

// Gives the loudest packet since the last reading on the 0 to 1 scale. The exchange puts -90 back,
// so a second reading with no packet between gives 0. It also gives 0 without a meter or after the
// meter has ended.
float meter_level(MeterSlot& slot) {
  std::lock_guard lock(slot.mutex_);
  if (!slot.running_ || slot.running_->shared->ended.load()) return 0.0f;
  auto& shared = *slot.running_->shared;
  {
    std::lock_guard read(shared.last_read_mutex);
    shared.last_read = slot.audio_->now();
  }
  return level_scale(shared.level.exchange(-90.0f));
}

// ---- device lists ----

namespace {

// Entries that cannot be read are left out, and a missing default just leaves none marked. The
// list stops after 64 items: with 70 active devices, all readable, the log says 70 endpoints and
// 64 listed.
DeviceList list_endpoints(pa::AudioSystem& audio, pa::DataFlow flow) {
  auto en = need(audio.create_enumerator());
  if (!en) return std::unexpected(capture_error_text(en.error()));
  std::optional<std::string> default_id;
  if (auto d = default_endpoint_id(**en, flow)) default_id = *d;
  auto collection = need((*en)->endpoints(flow, pa::device_state::active));
  if (!collection) return std::unexpected(capture_error_text(collection.error()));
  auto count = (*collection)->count();
  if (!count) return std::unexpected(capture_error_text(AudioFailure::from(count.error())));
  std::vector<DeviceEntry> list;
  for (std::uint32_t i = 0; i < std::min<std::uint32_t>(*count, 64); ++i) {
    auto ep = need((*collection)->item(i));
    if (!ep) continue;
    auto id = endpoint_id(**ep);
    if (!id) continue;
    DeviceEntry e{*id, friendly_name(**ep), default_id && *default_id == *id};
    list.push_back(std::move(e));
  }
  log::info(meter_log_target, "devices: {} {} endpoints ({} listed, default {})", *count,
            flow == pa::DataFlow::Render ? "Render" : "Capture", list.size(), default_id ? "present" : "none");
  return list;
}

// Having no default output is not an error: the answer is then an empty name.
std::expected<std::string, std::string> output_name(pa::AudioSystem& audio) {
  auto en = need(audio.create_enumerator());
  if (!en) return std::unexpected(capture_error_text(en.error()));
  auto d = need((*en)->default_endpoint(pa::DataFlow::Render, pa::Role::Console));
  if (!d) return std::string();
  return friendly_name(**d);
}

// Brackets the work with COM setup and teardown on this thread. The device objects that the work
// holds as locals are gone when it returns, so they are released before uninit runs.
template <class R, class F>
R with_com(pa::AudioSystem& audio, F work) {
  if (auto h = audio.thread_initialize(); h.failed()) return std::unexpected("COM: " + hresult_text(h.value));
  ThreadUninit uninit(audio);
  return work();
}

const std::string device_panicked = "device thread panicked";

DeviceList output_list(pa::AudioSystem& audio) {
  return with_com<DeviceList>(audio, [&] { return list_endpoints(audio, pa::DataFlow::Render); });
}
DeviceList mic_list(pa::AudioSystem& audio) {
  return with_com<DeviceList>(audio, [&] { return list_endpoints(audio, pa::DataFlow::Capture); });
}
NameResult name_of_output(pa::AudioSystem& audio) {
  return with_com<NameResult>(audio, [&] { return output_name(audio); });
}

}  // namespace

std::future<DeviceList> list_output_devices_async(std::shared_ptr<pa::AudioSystem> audio) {
  return helper_future<DeviceList>("vornu-output-devices", [audio] { return output_list(*audio); },
                                   std::unexpected(device_panicked));
}
std::future<DeviceList> list_mic_devices_async(std::shared_ptr<pa::AudioSystem> audio) {
  return helper_future<DeviceList>("vornu-mic-devices", [audio] { return mic_list(*audio); },
                                   std::unexpected(device_panicked));
}
std::future<NameResult> default_output_name_async(std::shared_ptr<pa::AudioSystem> audio) {
  return helper_future<NameResult>("vornu-output-name", [audio] { return name_of_output(*audio); },
                                   std::unexpected(device_panicked));
}
rt::Task<DeviceList> list_output_devices_task(std::shared_ptr<pa::AudioSystem> audio) {
  return helper_task<DeviceList>("vornu-output-devices", [audio] { return output_list(*audio); },
                                 std::unexpected(device_panicked));
}
rt::Task<DeviceList> list_mic_devices_task(std::shared_ptr<pa::AudioSystem> audio) {
  return helper_task<DeviceList>("vornu-mic-devices", [audio] { return mic_list(*audio); },
                                 std::unexpected(device_panicked));
}
rt::Task<NameResult> default_output_name_task(std::shared_ptr<pa::AudioSystem> audio) {
  return helper_task<NameResult>("vornu-output-name", [audio] { return name_of_output(*audio); },
                                 std::unexpected(device_panicked));
}

// The blocking forms wait for the same helper thread, so the calling thread needs no COM setup.
DeviceList list_output_devices(std::shared_ptr<pa::AudioSystem> audio) { return list_output_devices_async(audio).get(); }
DeviceList list_mic_devices(std::shared_ptr<pa::AudioSystem> audio) { return list_mic_devices_async(audio).get(); }
NameResult default_output_name(std::shared_ptr<pa::AudioSystem> audio) {
  return default_output_name_async(audio).get();
}

}  // namespace vornu::capture
