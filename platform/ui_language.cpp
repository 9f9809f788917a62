/*
 * Derives a Windows language id from POSIX locale variables and keeps it in an atomic, so one
 * thread may set it while others read.
 */
#include "platform/ui_language.hpp"

#include <string_view>
#include <utility>

namespace vornu::platform {

std::uint16_t langid_from_locale(std::string_view locale) {
  // Only the language part counts; the LANGIDs are those of the language's main region.
  static constexpr std::pair<std::string_view, std::uint16_t> table[] = {
      {"en", 0x0409}, {"ja", 0x0411}, {"de", 0x0407}, {"fr", 0x040C}, {"es", 0x0C0A},
      {"it", 0x0410}, {"pt", 0x0416}, {"nl", 0x0413}, {"ko", 0x0412}, {"zh", 0x0804},
      {"ru", 0x0419}, {"sv", 0x041D}, {"pl", 0x0415},
  };
  // "pt-BR" is cut to "pt" and gives 0x0416. The comparison is case-sensitive.
  auto lang = locale.substr(0, locale.find_first_of("_.@-"));
  for (const auto& [code, id] : table)
    if (lang == code) return id;
  return langid_english_us;
}

StandInUiLanguage::StandInUiLanguage(const Environment& env) : langid_(langid_english_us) {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    auto v = env.raw(name);
    // The first non-empty variable decides even if its language is unknown: LC_ALL=C gives English
    // despite LANG=ja_JP.
    if (v && !v->empty()) {
      langid_.store(langid_from_locale(*v));
      return;
    }
  }
}

StandInUiLanguage& system_ui_language() {
  static StandInUiLanguage source(system_environment());
  return source;
}

}  // namespace vornu::platform
