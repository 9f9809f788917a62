/*
 * Picks the start language and carries out later changes in two stages, each under its own lock.
 * The first decides whether anything changes and records it in the state and the settings; the
 * second relabels the menu and tray, and runs only when the UI language really moved. It reads the
 * language afresh under its lock, so when two changes overlap, the last relabelling shows the
 * newest one.
 */
#include "app/shell/language.hpp"

#include <fmt/format.h>

#include "app/strings/strings.hpp"
#include "config/build.hpp"
#include "core/base/log.hpp"
#include "platform/ui_language.hpp"

namespace vornu::language {
namespace {

constexpr std::string_view target = "vornu::language";

}  // namespace

std::optional<Language> language_from_code(std::string_view code) {
  if (code == "en") return Language::English;
  if (code == "ja") return Language::Japanese;
  return std::nullopt;
}

// An unknown stored code falls through to Windows. The primary language is the low ten bits:
// 0x0809 gives 9, so English, while 0x0407 gives 7, so Japanese like every other non-English
// system.
StartLanguage start_language(const prefs::Settings& cleaned, std::uint16_t windows_langid) {
  if (cleaned.vornu_lang) {
    if (auto l = language_from_code(*cleaned.vornu_lang)) return {*l, true};
  }
  bool english = platform::primary_language(windows_langid) == 9;
  return {english ? Language::English : Language::Japanese, false};
}

// `applied_` stays empty when no known code is stored. It then equals no language, so the first
// accepted change is saved even if the UI already shows it.
LanguageState::LanguageState(const prefs::Settings& cleaned, Language ui)
    : applied_(cleaned.vornu_lang ? language_from_code(*cleaned.vornu_lang) : std::nullopt),
      chosen_by_page_(cleaned.vornu_lang_from_bridge),
      ui_(ui) {}

TrayLabels tray_labels(Language language, const TrayStatus& status, bool local_build) {
  const auto& text = strings::table(language == Language::English);
  TrayLabels t;
  t.status = status.text;
  t.start_stop = std::string(status.recording ? text.tray_stop : text.tray_start);
  t.open = text.tray_open;
  t.new_note = text.tray_new_note;
  t.recordings = text.tray_recordings;
  t.settings = text.tray_settings;
  t.version = fmt::format("{} {}{}", config::product_name, config::version, local_build ? " LOCAL" : "");
  t.check_for_updates = text.tray_check_updates;
  t.tree_dump = text.tray_dump_speaker_tags;
  t.quit = text.tray_quit;
  t.tooltip = "Vornu — " + status.text;
  return t;
}

struct LanguageChange {
  // Steps under the language lock; returns the previous UI language when it changed.
  static std::optional<Language> store(LanguageApp& app, Language language, bool from_cookie) {
    auto& st = app.state;
    std::lock_guard lock(st.lock_);
    if (from_cookie && st.chosen_by_page_) return std::nullopt;  // the page's choice wins
    // A page choice sticks. If a cookie stored "ja" and the page then sets "ja", only this flag
    // changes: the settings are still written, but the UI language is the same and nothing is
    // relabelled.
    const bool chosen = st.chosen_by_page_ || !from_cookie;
    if (st.applied_ == language && chosen == st.chosen_by_page_) return std::nullopt;
    st.applied_ = language;
    st.chosen_by_page_ = chosen;
    // Written while the language lock is held, so the settings receive changes in the same order
    // as the state.
    prefs::update_settings(app.settings, [&](prefs::Settings& s) {
      s.vornu_lang = std::string(language_code(language));
      s.vornu_lang_from_bridge = chosen;
    });
    Language previous = st.ui_.exchange(language);
    if (previous == language) return std::nullopt;
    return previous;
  }

  static void relabel(LanguageApp& app) {
    auto& st = app.state;
    std::lock_guard lock(st.relabel_lock_);
    const Language ui = st.ui_.load();
    auto& r = app.relabeler;
    if (r.main_window_exists()) {
      // A menu that fails to build or to be set is only logged, and the tray is still relabelled
      // below.
      auto menu = r.build_window_menu(ui);
      if (!menu) {
        log::warn(target, "language: cannot build the window menu: {}", menu.error());
      } else if (auto set = r.set_window_menu(std::move(*menu)); !set) {
        log::warn(target, "language: cannot replace the window menu: {}", set.error());
      }
    }
    if (r.tray_exists()) r.set_tray_labels(tray_labels(ui, r.tray_status(ui), app.local_build));
  }
};

void set_language(LanguageApp* app, Language language, bool from_cookie) {
  if (app == nullptr) return;
  if (!LanguageChange::store(*app, language, from_cookie)) return;
  log::info(target, "language: {} (from the {})", language_code(language), from_cookie ? "cookie" : "page");
  LanguageChange::relabel(*app);
}

}  // namespace vornu::language
