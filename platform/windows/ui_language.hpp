#pragma once
// The user's UI language as Windows reports it.
#include "platform/ui_language.hpp"

namespace vornu::platform::windows {

class WindowsUiLanguage final : public UiLanguageSource {
 public:
  std::uint16_t user_default_ui_language() const override;
};

WindowsUiLanguage& system_ui_language();

}  // namespace vornu::platform::windows
