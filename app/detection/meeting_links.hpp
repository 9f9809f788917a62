#pragma once
// Opening a meeting's join link: in the meeting application when it is installed and the link
// has its form, otherwise in the default browser.
#include <optional>
#include <string>
#include <string_view>

#include "core/meeting_detect/meeting_link.hpp"
#include "platform/registry.hpp"
#include "platform/shell/shell.hpp"

namespace vornu::app {

// A string value under HKEY_CLASSES_ROOT (none for the default value's name); none on any failure.
std::optional<std::string> read_registry_class_string(const platform::Registry& registry, std::string_view subkey,
                                                      std::optional<std::string_view> value);

// Whether the protocol ("zoommtg", "msteams") has a handler that can open its addresses.
bool protocol_handler_usable(const platform::Registry& registry, std::string_view protocol);

void open_meeting_link(const shell::App& app, const MeetingLink& link);

}  // namespace vornu::app
