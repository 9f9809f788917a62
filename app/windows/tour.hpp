#pragma once
// The product tour: the page of the main window plays it in a window of its own while the
// program records the tour's note; ending the tour closes that window and stops the recording.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/windows/window.hpp"
#include "core/base/screen_rect.hpp"
#include "platform/shell/shell.hpp"

namespace vornu::tour {

inline constexpr std::string_view tour_label = "tour";

using vornu::ScreenRect;

// The tour window's outer rectangle on `work_area`: 16:9, at most 960 × 540 logical pixels of
// content, centred in the part left of the 420-pixel side panel (the whole width when the
// area is not wider than the panel). `frame_*` is outer minus inner size, 0 when unknown.
ScreenRect fit_tour_rect(const ScreenRect& work_area, double scale, std::uint32_t frame_width,
                         std::uint32_t frame_height);

// The tour window's initialisation script for the server's origin text ("https://host[:port]").
std::string tour_window_script(std::string_view server_origin_text);

// The tour window's navigation policy: "about:blank" and the server's tour page; logs a refusal.
bool tour_navigation_handler(const window::AppOrigins& origins, const url::Url& address);
bool tour_new_window_handler(const url::Url& address);

// Ends the tour: takes its recording (once, whoever ends first), closes the window when asked,
// brings the main window forward and stops the recording with "manual".
void end_tour(const shell::App& app, std::string_view reason, bool close_window);

}  // namespace vornu::tour
