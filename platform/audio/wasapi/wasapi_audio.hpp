#pragma once
// The audio system of Windows: Core Audio (MMDevice, WASAPI shared streams, audio sessions),
// process-loopback activation, the Toolhelp process table and the performance counter. Each call
// maps to the one Windows call of the same meaning and passes its HRESULT on unchanged.
#include <memory>

#include "platform/audio/audio_system.hpp"

namespace vornu::platform::audio::wasapi {

std::shared_ptr<AudioSystem> make_wasapi_audio_system();

}  // namespace vornu::platform::audio::wasapi
