#pragma once
// The audio platform over an AudioSystem: capture sources per track and the once-per-process
// probe of how computer audio is captured.
#include <memory>

#include "core/audio/capture_source.hpp"
#include "platform/audio/audio_system.hpp"

namespace vornu::capture {

std::shared_ptr<AudioPlatform> make_audio_platform(std::shared_ptr<platform::audio::AudioSystem> audio);

}  // namespace vornu::capture
