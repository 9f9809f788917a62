#pragma once
// The audio platform over an AudioSystem: capture sources per track, the once-per-process
// probe of how computer audio is captured, and the meeting-window readers' opener.
#include <memory>

#include "core/audio/capture_source.hpp"
#include "platform/audio/audio_system.hpp"
#include "platform/environment.hpp"
#include "platform/uia/automation.hpp"

namespace vornu::capture {

// `windows` is the UI Automation the meeting-window readers use; without it the platform has no
// speaker reader.
std::shared_ptr<AudioPlatform> make_audio_platform(std::shared_ptr<platform::audio::AudioSystem> audio,
                                                   std::shared_ptr<platform::uia::WindowSystem> windows = nullptr,
                                                   std::shared_ptr<const platform::Environment> env = nullptr);

}  // namespace vornu::capture
