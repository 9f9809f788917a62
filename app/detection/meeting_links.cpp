/*
 * Opens a meeting link in its native app when the registry shows a usable handler for the
 * protocol, and otherwise in the browser.
 */
#include "app/detection/meeting_links.hpp"

#include "app/shell/state.hpp"
#include "core/base/log.hpp"
#include "core/base/text.hpp"

namespace vornu::app {

std::optional<std::string> read_registry_class_string(const platform::Registry& registry, std::string_view subkey,
                                                      std::optional<std::string_view> value) {
  // Tries six buffer sizes, from 1024 to 32768 UTF-16 units, passing each in bytes. Only MoreData
  // leads to the next size; any other error, or a value too long for the last one, gives nullopt.
  for (std::size_t units = 1024; units <= 32768; units *= 2) {
    auto r = registry.read_sz(platform::Hive::ClassesRoot, subkey, value.value_or(""), units * 2);
    if (r) {
      std::u16string_view v = *r;
      while (!v.empty() && v.back() == u'\0') v.remove_suffix(1);
      return text::utf16_to_utf8_lossy(v);
    }
    if (r.error() != platform::RegError::MoreData) return std::nullopt;
  }
  return std::nullopt;
}

bool protocol_handler_usable(const platform::Registry& registry, std::string_view protocol) {
  auto command = read_registry_class_string(registry, std::string(protocol) + "\\shell\\open\\command", std::nullopt);
  // A registered command decides alone: if its program is gone the handler is unusable, and the
  // URL Protocol marker is consulted only when no command can be read.
  if (command) return command_program_exists(*command);
  return read_registry_class_string(registry, protocol, "URL Protocol").has_value();
}

void open_meeting_link(const shell::App& app, const MeetingLink& link) {
  if (!app) return;
  auto st = app->try_state<state::AppState>();
  std::string address = link.address.href();
  std::string how = "browser";
  // The browser address stays in place unless all of these hold, so a missing registry reader also
  // leads to the browser.
  if (auto native = native_meeting_link(link); native && st && st->registry_reads &&
                                                protocol_handler_usable(*st->registry_reads, native->protocol)) {
    address = native->address;
    how = native->protocol + " app";
  }
  // Logs only the way the link is opened, not its address.
  log::info("vornu::prompt", "meeting detection: opening the meeting link ({})", how);
  if (auto opened = app->opener().open_url(address); !opened)
    log::warn("vornu::prompt", "cannot open the meeting link: {}", opened.error());
}

}  // namespace vornu::app
