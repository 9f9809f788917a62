/*
 * Asks Windows for the language on each call, through one shared object made at first use.
 */
#include "platform/windows/ui_language.hpp"

#include <windows.h>

namespace vornu::platform::windows {

std::uint16_t WindowsUiLanguage::user_default_ui_language() const { return GetUserDefaultUILanguage(); }

WindowsUiLanguage& system_ui_language() {
  static WindowsUiLanguage language;
  return language;
}

}  // namespace vornu::platform::windows
