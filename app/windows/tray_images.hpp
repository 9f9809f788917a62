#pragma once
// The tray's two images as the build embeds them: 64 x 64 RGBA PNG files drawn by
// scripts/draw_vornu_icon.js (the product mark; the recording one with a red dot).
#include <cstdint>
#include <span>

namespace vornu::app {

std::span<const std::uint8_t> tray_idle_png();
std::span<const std::uint8_t> tray_recording_png();

}  // namespace vornu::app
