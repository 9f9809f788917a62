#pragma once
// The meeting-window reader over UI Automation: the opener the platform hands out, and the
// reader it makes on the reading thread (windows of Zoom, Teams and Chromium browsers, their
// element trees within limits, remembered elements, the hang-up probe).
#include <cstdint>
#include <memory>
#include <string_view>

#include "core/speaker_tags/meeting_app_reader.hpp"
#include "platform/audio/audio_system.hpp"
#include "platform/environment.hpp"
#include "platform/uia/automation.hpp"

namespace vornu::capture {

inline constexpr std::string_view active_speaker_log_target = "vornu_capture::windows::active_speaker";

// `for_dump` 0 opens live readers (short time-outs, remembered elements); any other value
// opens readers for the one-off tree dump. The audio system gives the process table and the
// microphone's sessions.
std::unique_ptr<speaker_tags::SpeakerTagsOpener> make_speaker_tags_opener(
    std::shared_ptr<platform::uia::WindowSystem> windows, std::shared_ptr<platform::audio::AudioSystem> audio,
    std::shared_ptr<const platform::Environment> env, std::uint8_t for_dump);

}  // namespace vornu::capture
