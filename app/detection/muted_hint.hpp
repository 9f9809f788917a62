#pragma once
// The muted hint: a small card in the bottom-right corner while something is being lost from
// the recording (the user talks on a muted microphone, the computer plays sound on muted
// computer audio, or the microphone sends only digital silence).
#include <string>
#include <string_view>

#include "app/pages/local_windows.hpp"
#include "platform/shell/shell.hpp"

namespace vornu::muted_hint {

using bridge::MutedHintKind;

inline constexpr std::string_view hint_label = "muted-hint";
inline constexpr double hint_width = 324;

// The window's logical height: as tall as its card needs in either language, with the card's
// 12 px inset above it and its shadow below (the shadow reaches 24 px under the card). The
// silence hint's longer texts take more lines than its missing action saves.
inline constexpr double hint_height_with_action = 152;
inline constexpr double hint_height_silent = 160;
double hint_height(MutedHintKind kind);
// "muted.html#" and the kind's texts as form pairs t, b, c and (when it has one) u.
std::string hint_page_address(MutedHintKind kind, bool english);

// One turn of the detection pass: keeps or closes the open hint, else raises the first that is due.
void muted_hint_step(const shell::App& app);
// True when the window was built; it shows without taking the focus.
bool open_muted_hint(const shell::App& app, MutedHintKind kind);
// Forgets the kind, then destroys the window (no close request); errors are ignored.
void close_muted_hint(const shell::App& app);

}  // namespace vornu::muted_hint
