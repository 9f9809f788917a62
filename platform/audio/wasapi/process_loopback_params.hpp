#pragma once
// The process-loopback activation parameters (Windows 10 build 20348 and later). mingw-w64 10
// has no audioclientactivationparams.h, so the layout documented for
// AUDIOCLIENT_ACTIVATION_PARAMS is declared here under our own names.
#include <windows.h>

#include <cstdint>

namespace vornu::platform::audio::wasapi {

// AUDIOCLIENT_ACTIVATION_TYPE
enum class ActivationType : std::int32_t { Default = 0, ProcessLoopback = 1 };
// PROCESS_LOOPBACK_MODE
enum class ProcessLoopbackMode : std::int32_t { IncludeTargetProcessTree = 0, ExcludeTargetProcessTree = 1 };

struct ActivationParams {
  ActivationType activation_type = ActivationType::ProcessLoopback;
  DWORD target_process_id = 0;
  ProcessLoopbackMode process_loopback_mode = ProcessLoopbackMode::ExcludeTargetProcessTree;
};
// The system reads the blob as exactly this: a type and the loopback parameters, 12 bytes.
static_assert(sizeof(ActivationParams) == 12);

// VIRTUAL_AUDIO_DEVICE_PROCESS_LOOPBACK
inline constexpr const wchar_t* process_loopback_device = L"VAD\\Process_Loopback";

}  // namespace vornu::platform::audio::wasapi
