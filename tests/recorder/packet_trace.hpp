/*
 * Wrappers mirror the chain of objects a caller obtains, from enumerator through endpoint and
 * audio client to capture client; each holds a shared pointer to the trace and owns the inner
 * object it forwards to. Constructing a client adds a record to the shared list, a successful
 * initialize gives that record its format, and each packet then read updates it. Process loopback
 * joins the chain at the client. One mutex guards the changing records, so capture threads can
 * write while a test takes copies.
 */
#pragma once
// An audio system that hands every call on to another and notes, per capture stream, what the
// packets it hands out say of time: where the device's clock puts each frame and when it was
// read. A test compares a recording with these, not with when a thread happened to run.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio/audio_system.hpp"

namespace vornu::testing {

namespace pa = vornu::platform::audio;

// Instances must be owned by a shared_ptr, because creating an enumerator or activating process
// loopback calls shared_from_this, which throws without an owner. The wrappers' own pointers then
// keep the trace alive for as long as one of them exists.
class PacketTrace final : public pa::AudioSystem, public std::enable_shared_from_this<PacketTrace> {
 public:
  // What one stream's packets told.
  struct StreamTrace {
    std::string endpoint;
    std::uint16_t channels = 0;
    std::uint32_t rate = 0;
    std::uint64_t packets = 0;
    // The latest instant the device's clock can have started at: no packet is read before its
    // last frame was captured, so start <= read instant - frames up to the packet's end.
    std::optional<pa::MonoTime> start_bound;
    // The first frame louder than `loud`, on the device's clock (frames since its start).
    std::optional<std::uint64_t> first_loud_frame;

    // The device-clock instant of the first loud frame.
    std::optional<pa::MonoTime> first_loud_at() const {
      // At 48000 Hz, a first loud frame of 2270400 lies 47.3 s after start_bound. The result
      // inherits the bound's error: if every packet was read late, it is late by the smallest of
      // those delays.
      if (!start_bound || !first_loud_frame || rate == 0) return std::nullopt;
      return *start_bound + std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::duration<double>(double(*first_loud_frame) / rate));
    }
  };

  explicit PacketTrace(std::shared_ptr<pa::AudioSystem> inner, float loud = 0.1f)
      : inner_(std::move(inner)), loud_(loud) {}

  // The streams on `endpoint` that delivered packets.
  std::vector<StreamTrace> streams(const std::string& endpoint) const {
    // The copies are made under the lock through Shared's conversion operator, so a caller can
    // examine them while capture goes on. Two clients opened on one endpoint give two entries, in
    // the order they were constructed.
    std::lock_guard lk(m_);
    std::vector<StreamTrace> out;
    for (auto& s : streams_)
      if (s->endpoint == endpoint && s->packets > 0) out.push_back(*s);
    return out;
  }

  pa::Hresult thread_initialize() override { return inner_->thread_initialize(); }
  void thread_uninitialize() override { inner_->thread_uninitialize(); }
  pa::Result<std::unique_ptr<pa::DeviceEnumerator>> create_enumerator() override {
    auto e = inner_->create_enumerator();
    // An error or a null object goes back untouched, so the caller sees exactly what the inner
    // system answered; the other wrapping calls follow the same rule.
    if (!e || !*e) return e;
    return std::make_unique<Enumerator>(shared_from_this(), std::move(*e));
  }
  void activate_process_loopback(const pa::ProcessLoopbackParams& params, pa::ActivationHandler done) override {
    // The handler may run after this call returns, so it holds its own reference to the trace. The
    // client is wrapped before `done` sees it, and its endpoint name is empty: streams("") finds
    // these streams.
    inner_->activate_process_loopback(params, [self = shared_from_this(), done = std::move(done)](
                                                  pa::Result<std::unique_ptr<pa::AudioClient>> r) {
      if (r && *r) r = std::make_unique<Client>(self, "", std::move(*r));
      done(std::move(r));
    });
  }
  pa::Result<std::shared_ptr<pa::Event>> create_event() override { return inner_->create_event(); }
  pa::MonoTime now() override { return inner_->now(); }
  void sleep_for(std::chrono::nanoseconds d) override { inner_->sleep_for(d); }
  std::uint32_t current_process_id() override { return inner_->current_process_id(); }
  std::optional<std::vector<pa::ProcessRow>> process_snapshot() override { return inner_->process_snapshot(); }

 private:
  struct Shared {
    std::string endpoint;
    std::uint16_t channels = 0;
    std::uint32_t rate = 0;
    std::uint64_t packets = 0;
    std::optional<pa::MonoTime> start_bound;
    std::optional<std::uint64_t> first_loud_frame;
    // The values are matched to StreamTrace's members by position, so the field order there and
    // here must change together.
    operator StreamTrace() const { return {endpoint, channels, rate, packets, start_bound, first_loud_frame}; }
  };

  void note(Shared& s, const pa::PacketView& v, pa::MonoTime read_at) {
    std::lock_guard lk(m_);
    // Rate and channels stay zero until initialize succeeds. Leaving here keeps the division below
    // from using a zero rate and keeps empty packets out of the count.
    if (v.frames == 0 || s.rate == 0 || s.channels == 0) return;
    ++s.packets;
    // Position 4800 with 480 frames at 48000 Hz ends 110 ms after the device's start; read at 1000
    // ms, it gives a bound of 890 ms.
    auto end = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(double(v.device_position + v.frames) / s.rate));
    pa::MonoTime bound = read_at - end;
    // Late reading can only move a bound later, so the smallest one is the closest to the true
    // start. A packet read 30 ms later than the one above would give 920 ms and leave 890 ms in
    // place.
    if (!s.start_bound || bound < *s.start_bound) s.start_bound = bound;
    // This exit comes after the bound is updated, so silent packets and those following the first
    // loud frame still refine the clock estimate.
    if (s.first_loud_frame || !v.data || (v.flags & pa::buffer_flags::silent)) return;
    // The data is taken as interleaved 32-bit floats, and only the first channel is compared: with
    // two channels, frame 10 is float 20. A sample equal to the threshold counts as loud.
    const auto* f = reinterpret_cast<const float*>(v.data);
    for (std::uint32_t i = 0; i < v.frames; ++i)
      if (std::fabs(f[std::size_t(i) * s.channels]) >= loud_) {
        s.first_loud_frame = v.device_position + i;
        return;
      }
  }

  class Capture final : public pa::CaptureClient {
   public:
    Capture(std::shared_ptr<PacketTrace> t, std::shared_ptr<Shared> s, std::unique_ptr<pa::CaptureClient> c)
        : t_(std::move(t)), s_(std::move(s)), c_(std::move(c)) {}
    pa::Result<std::uint32_t> next_packet_size() override { return c_->next_packet_size(); }
    pa::Result<pa::PacketView> get_buffer() override {
      auto v = c_->get_buffer();
      // The clock is read after the packet has arrived, which the bound depends on, and before
      // note waits for the mutex, so contention there adds no delay to the instant.
      if (v) t_->note(*s_, *v, t_->inner_->now());
      return v;
    }
    pa::Hresult release_buffer(std::uint32_t frames) override { return c_->release_buffer(frames); }

   private:
    std::shared_ptr<PacketTrace> t_;
    std::shared_ptr<Shared> s_;
    std::unique_ptr<pa::CaptureClient> c_;
  };

  class Client final : public pa::AudioClient {
   public:
    Client(std::shared_ptr<PacketTrace> t, std::string endpoint, std::unique_ptr<pa::AudioClient> c)
        : t_(std::move(t)), s_(std::make_shared<Shared>()), c_(std::move(c)) {
      // No other thread can reach the record until it is pushed into the list, so the name is set
      // without the lock; it does not change afterwards.
      s_->endpoint = std::move(endpoint);
      std::lock_guard lk(t_->m_);
      t_->streams_.push_back(s_);
    }
    pa::Result<pa::WaveFormat> mix_format() override { return c_->mix_format(); }
    pa::Hresult initialize(pa::ShareMode mode, std::uint32_t flags, std::int64_t duration, std::int64_t periodicity,
                           const pa::WaveFormat& format) override {
      auto h = c_->initialize(mode, flags, duration, periodicity, format);
      // A failed initialize leaves the earlier format in place. The lock is needed because
      // streams() may be copying the record at the same moment.
      if (!h.failed()) {
        std::lock_guard lk(t_->m_);
        s_->channels = format.channels;
        s_->rate = format.sample_rate;
      }
      return h;
    }
    pa::Hresult set_event_handle(std::shared_ptr<pa::Event> event) override {
      return c_->set_event_handle(std::move(event));
    }
    pa::Result<std::unique_ptr<pa::CaptureClient>> capture_client() override {
      auto c = c_->capture_client();
      if (!c || !*c) return c;
      // The capture client shares this client's record, so its packets are added to the same
      // stream and it can go on noting them after the client is destroyed.
      return std::make_unique<Capture>(t_, s_, std::move(*c));
    }
    pa::Hresult start() override { return c_->start(); }
    pa::Hresult stop() override { return c_->stop(); }

   private:
    std::shared_ptr<PacketTrace> t_;
    std::shared_ptr<Shared> s_;
    std::unique_ptr<pa::AudioClient> c_;
  };

  class Device final : public pa::Endpoint {
   public:
    Device(std::shared_ptr<PacketTrace> t, std::unique_ptr<pa::Endpoint> e) : t_(std::move(t)), e_(std::move(e)) {}
    pa::Result<std::u16string> id() override { return e_->id(); }
    pa::Result<pa::DataFlow> data_flow() override { return e_->data_flow(); }
    pa::Result<std::uint32_t> state() override { return e_->state(); }
    pa::Result<std::u16string> friendly_name() override { return e_->friendly_name(); }
    pa::Result<pa::FormFactor> form_factor() override { return e_->form_factor(); }
    pa::Result<std::unique_ptr<pa::AudioClient>> activate_audio_client() override {
      auto c = e_->activate_audio_client();
      if (!c || !*c) return c;
      // Each UTF-16 unit from 0x80 up becomes '?', while an ASCII id such as "mic-1" keeps its
      // spelling for streams() to match. If the id can't be read, the name stays empty.
      std::string name;
      if (auto id = e_->id())
        for (char16_t ch : *id) name.push_back(ch < 0x80 ? char(ch) : '?');
      return std::make_unique<Client>(t_, std::move(name), std::move(*c));
    }
    pa::Result<std::unique_ptr<pa::SessionManager>> activate_session_manager() override {
      return e_->activate_session_manager();
    }

   private:
    std::shared_ptr<PacketTrace> t_;
    std::unique_ptr<pa::Endpoint> e_;
  };

  static pa::Result<std::unique_ptr<pa::Endpoint>> wrap(std::shared_ptr<PacketTrace> t,
                                                        pa::Result<std::unique_ptr<pa::Endpoint>> e) {
    if (!e || !*e) return e;
    return std::make_unique<Device>(std::move(t), std::move(*e));
  }

  class Collection final : public pa::EndpointCollection {
   public:
    Collection(std::shared_ptr<PacketTrace> t, std::unique_ptr<pa::EndpointCollection> c)
        : t_(std::move(t)), c_(std::move(c)) {}
    pa::Result<std::uint32_t> count() override { return c_->count(); }
    pa::Result<std::unique_ptr<pa::Endpoint>> item(std::uint32_t index) override { return wrap(t_, c_->item(index)); }

   private:
    std::shared_ptr<PacketTrace> t_;
    std::unique_ptr<pa::EndpointCollection> c_;
  };

  class Enumerator final : public pa::DeviceEnumerator {
   public:
    Enumerator(std::shared_ptr<PacketTrace> t, std::unique_ptr<pa::DeviceEnumerator> e)
        : t_(std::move(t)), e_(std::move(e)) {}
    pa::Result<std::unique_ptr<pa::Endpoint>> default_endpoint(pa::DataFlow flow, pa::Role role) override {
      return wrap(t_, e_->default_endpoint(flow, role));
    }
    pa::Result<std::unique_ptr<pa::Endpoint>> endpoint(std::u16string_view id) override {
      return wrap(t_, e_->endpoint(id));
    }
    pa::Result<std::unique_ptr<pa::EndpointCollection>> endpoints(pa::DataFlow flow, std::uint32_t mask) override {
      auto c = e_->endpoints(flow, mask);
      if (!c || !*c) return c;
      return std::make_unique<Collection>(t_, std::move(*c));
    }

   private:
    std::shared_ptr<PacketTrace> t_;
    std::unique_ptr<pa::DeviceEnumerator> e_;
  };

  std::shared_ptr<pa::AudioSystem> inner_;
  float loud_;
  mutable std::mutex m_;
  // Records are added and not removed, so a stream's trace can still be read after its client is
  // gone.
  std::vector<std::shared_ptr<Shared>> streams_;
};

}  // namespace vornu::testing
