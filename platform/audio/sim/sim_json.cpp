// The JSON description of a simulated audio system, for manual runs.
#include <nlohmann/json.hpp>

#include <fstream>

#include "platform/audio/sim/sim_audio.hpp"

namespace vornu::platform::audio::sim {
namespace {

using nlohmann::json;
using Failure = std::unexpected<std::string>;

// A missing "kind" means silence, and missing numbers fall back to 440 Hz and -20 dB, so {"kind":
// "tone"} alone is a full description. An unknown kind comes back as an error. A value of the
// wrong JSON type throws instead, and from_json catches that.
std::expected<Signal, std::string> signal_from(const json& j) {
  std::string kind = j.value("kind", "silence");
  if (kind == "silence") return Signal::silence();
  if (kind == "tone") return Signal::tone(j.value("frequency", 440.0), j.value("levelDb", -20.0));
  if (kind == "noise") return Signal::noise(j.value("levelDb", -20.0));
  if (kind == "wav") return Signal::wav_file(j.value("path", ""));
  return Failure("unknown signal kind: " + kind);
}

// The match is exact and case-sensitive, and an unknown word fails the whole description rather
// than picking a direction.
std::expected<DataFlow, std::string> flow_from(const std::string& s) {
  if (s == "capture") return DataFlow::Capture;
  if (s == "render") return DataFlow::Render;
  return Failure("unknown flow: " + s);
}

std::expected<std::uint32_t, std::string> state_from(const std::string& s) {
  if (s == "active") return device_state::active;
  if (s == "disabled") return device_state::disabled;
  if (s == "notPresent") return device_state::not_present;
  if (s == "unplugged") return device_state::unplugged;
  return Failure("unknown state: " + s);
}

// Unlike the flow and the state, an unknown word is no error here: it becomes FormFactor::Unknown.
// A described endpoint therefore always has a readable form factor.
FormFactor form_factor_from(const std::string& s) {
  if (s == "speakers") return FormFactor::Speakers;
  if (s == "headphones") return FormFactor::Headphones;
  if (s == "headset") return FormFactor::Headset;
  if (s == "microphone") return FormFactor::Microphone;
  if (s == "lineLevel") return FormFactor::LineLevel;
  return FormFactor::Unknown;
}

// Only "id" is required: at() throws when it is missing, and from_json turns that into its error
// text. Everything else has a default. It serves both the "endpoints" list and the "add" step of a
// script, so both take the same fields.
std::expected<EndpointSpec, std::string> endpoint_from(const json& j) {
  EndpointSpec e;
  e.id = j.at("id").get<std::string>();
  if (j.contains("name")) {
    // Three cases: no "name" keeps the empty string of EndpointSpec, null makes the friendly name
    // unreadable, and a string is the name itself.
    if (j["name"].is_null()) e.name.reset();
    else e.name = j["name"].get<std::string>();
  }
  auto flow = flow_from(j.value("flow", "capture"));
  if (!flow) return Failure(flow.error());
  e.flow = *flow;
  auto state = state_from(j.value("state", "active"));
  if (!state) return Failure(state.error());
  e.state = *state;
  // The default depends on the flow, so the flow has to be read before this line.
  e.form_factor = form_factor_from(j.value("formFactor", e.flow == DataFlow::Render ? "speakers" : "microphone"));
  if (j.contains("format")) {
    const auto& f = j["format"];
    std::string tag = f.value("tag", "extensible");
    // Any other word gives a tag that is none of the three named ones, so a description can
    // declare a mix format with a foreign tag.
    e.mix_format.tag = tag == "pcm" ? format_tag::pcm : tag == "float" ? format_tag::ieee_float
                     : tag == "extensible" ? format_tag::extensible : std::uint16_t(0x0002);
    e.mix_format.channels = f.value("channels", std::uint16_t(2));
    e.mix_format.sample_rate = f.value("rate", 48000u);
    e.mix_format.bits_per_sample = f.value("bits", std::uint16_t(32));
    e.mix_format.valid_bits = e.mix_format.bits_per_sample;
    // The sizes are derived, not read, so they always follow the fields above. With the defaults,
    // 2 channels of 32 bits make 2 * 32 / 8 = 8 bytes a frame, and 8 * 48000 = 384000 bytes a
    // second.
    e.mix_format.block_align = std::uint16_t(e.mix_format.channels * e.mix_format.bits_per_sample / 8);
    e.mix_format.avg_bytes_per_sec = e.mix_format.block_align * e.mix_format.sample_rate;
    e.mix_format.sub_format = f.value("subFormat", "float") == "pcm" ? SubFormat::Pcm : SubFormat::IeeeFloat;
    // 22 bytes is what the extensible form adds to the plain wave header; the plain tags carry no
    // extension.
    e.mix_format.extension_size = e.mix_format.tag == format_tag::extensible ? 22 : 0;
  }
  if (j.contains("signal")) {
    auto s = signal_from(j["signal"]);
    if (!s) return Failure(s.error());
    e.signal = std::move(*s);
  }
  return e;
}

// Everything in a step is read and checked here, so a bad step fails the loading of the
// description and not the timeline thread later. The returned actions hold copies of what they
// need, because the JSON may be gone by the time they run.
std::expected<std::function<void(SimAudioSystem&)>, std::string> action_from(const json& j) {
  std::string what = j.value("do", "");
  std::string id = j.value("endpoint", "");
  if (what == "remove") return [id](SimAudioSystem& s) { s.remove_endpoint(id); };
  if (what == "unplug") return [id](SimAudioSystem& s) { s.set_endpoint_state(id, device_state::unplugged); };
  if (what == "replug") return [id](SimAudioSystem& s) { s.set_endpoint_state(id, device_state::active); };
  if (what == "invalidate") return [id](SimAudioSystem& s) { s.invalidate_streams(id); };
  if (what == "add") {
    auto e = endpoint_from(j.at("spec"));
    if (!e) return Failure(e.error());
    bool def = j.value("default", false);
    return [e = *e, def](SimAudioSystem& s) { s.add_endpoint(e, def); };
  }
  if (what == "setDefault") {
    auto flow = flow_from(j.value("flow", "capture"));
    if (!flow) return Failure(flow.error());
    // A missing or empty "endpoint" is passed on as nullopt, not as an empty id.
    return [f = *flow, id](SimAudioSystem& s) { s.set_default(f, id.empty() ? std::nullopt : std::optional(id)); };
  }
  if (what == "privacyBlock") {
    bool on = j.value("on", true);
    return [on](SimAudioSystem& s) { s.set_privacy_block(on); };
  }
  if (what == "processLoopback") {
    bool on = j.value("available", true);
    return [on](SimAudioSystem& s) { s.set_process_loopback(on); };
  }
  if (what == "packets") {
    PacketScript p;
    p.count = j.value("count", 1);
    p.empty = j.value("empty", false);
    p.oversized = j.value("oversized", false);
    p.qpc_offset = j.value("qpcOffset", std::int64_t(0));
    // The named flags add up: ["silent", "discontinuity"] sets both bits on the scripted packets.
    // One unknown name rejects the step.
    for (const auto& f : j.value("flags", json::array())) {
      auto name = f.get<std::string>();
      if (name == "silent") p.flags |= buffer_flags::silent;
      else if (name == "discontinuity") p.flags |= buffer_flags::data_discontinuity;
      else if (name == "timestampError") p.flags |= buffer_flags::timestamp_error;
      else return Failure("unknown packet flag: " + name);
    }
    return [id, p](SimAudioSystem& s) { s.script_packets(id, p); };
  }
  return Failure("unknown action: " + what);
}

}  // namespace

// Errors arrive in two ways, returned by the helpers or thrown by the JSON library for a missing
// "id" or a wrong type, and both leave as the error string; a half-built system is never handed
// out. The script is scheduled last, so that a step at time 0 finds the endpoints, processes and
// sessions already declared.
std::expected<std::shared_ptr<SimAudioSystem>, std::string> SimAudioSystem::from_json(const json& j) {
  try {
    auto sys = std::make_shared<SimAudioSystem>(j.value("speed", 1.0));
    if (j.contains("ownPid")) sys->set_own_pid(j["ownPid"].get<std::uint32_t>());
    for (const auto& e : j.value("endpoints", json::array())) {
      auto spec = endpoint_from(e);
      if (!spec) return Failure(spec.error());
      sys->add_endpoint(*spec, e.value("default", false));
    }
    if (j.contains("processLoopback")) {
      const auto& p = j["processLoopback"];
      sys->set_process_loopback(p.value("available", true));
      if (p.contains("signal")) {
        auto s = signal_from(p["signal"]);
        if (!s) return Failure(s.error());
        sys->set_process_loopback_signal(std::move(*s));
      }
    }
    std::vector<ProcessRow> rows;
    for (const auto& p : j.value("processes", json::array())) {
      auto exe = p.value("exe", "");
      rows.push_back({std::u16string(exe.begin(), exe.end()), p.value("pid", 0u), p.value("parent", 0u)});
    }
    sys->set_processes(std::move(rows));
    // The entries are grouped first because set_sessions takes the whole list of an endpoint in
    // one call. Two entries for the same endpoint thus become one call with two sessions, in the
    // order they were written.
    std::map<std::string, std::vector<SessionSpec>> sessions;
    for (const auto& s : j.value("sessions", json::array())) {
      std::string st = s.value("state", "active");
      sessions[s.value("endpoint", "")].push_back(
          {s.value("pid", 0u), st == "active" ? SessionState::Active : st == "expired" ? SessionState::Expired
                                                                                      : SessionState::Inactive});
    }
    for (auto& [id, list] : sessions) sys->set_sessions(id, std::move(list));
    for (const auto& step : j.value("script", json::array())) {
      auto action = action_from(step);
      if (!action) return Failure(action.error());
      // "at" is in simulated seconds and may have a fraction: 1.5 becomes 1500000000 ns.
      auto at = std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::chrono::duration<double>(step.value("at", 0.0)));
      sys->schedule(at, std::move(*action));
    }
    return sys;
  } catch (const std::exception& e) {
    return Failure(std::string("bad audio description: ") + e.what());
  }
}

// The parser is told not to throw, so malformed text gives a discarded value that is tested below.
// This matters because the try block of from_json does not cover the parsing.
std::expected<std::shared_ptr<SimAudioSystem>, std::string> SimAudioSystem::from_json_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) return Failure("cannot open " + path);
  auto j = json::parse(in, nullptr, false);
  if (j.is_discarded()) return Failure("bad audio description: " + path + " is not JSON");
  return from_json(j);
}

}  // namespace vornu::platform::audio::sim
