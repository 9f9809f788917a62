#pragma once
// The app language: where it starts from, and the language change that stores it and
// relabels the main window's menu bar and the tray.
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/shell/settings_store.hpp"
#include "platform/shell/shell.hpp"

namespace vornu::language {

enum class Language : std::uint8_t { English, Japanese };

constexpr std::string_view language_code(Language l) { return l == Language::English ? "en" : "ja"; }
std::optional<Language> language_from_code(std::string_view code);  // exactly "en" or "ja"

// The UI language at start: `vornuLang` when stored, else English when the Windows UI
// language's primary language is English, else Japanese. `from_settings` names the source
// for the start-up line ("vornu" against "windows").
struct StartLanguage {
  Language language;
  bool from_settings;
  std::string_view source() const { return from_settings ? "vornu" : "windows"; }
};
StartLanguage start_language(const prefs::Settings& cleaned, std::uint16_t windows_langid);

// The language parts of the application state.
class LanguageState {
 public:
  // From the cleaned settings (`vornuLang`, `vornuLangFromBridge`) and the start language.
  LanguageState(const prefs::Settings& cleaned, Language ui);

  Language ui_language() const { return ui_.load(); }

 private:
  friend struct LanguageChange;
  std::mutex lock_;  // the language lock: taken before the settings locks
  std::optional<Language> applied_;
  bool chosen_by_page_;
  std::atomic<Language> ui_;
  std::mutex relabel_lock_;  // held while the menu bar and the tray are relabelled
};

// The tray's texts in one language; the tray sets those of the items it has.
struct TrayLabels {
  std::string status;
  std::string start_stop;
  std::string open;
  std::string new_note;
  std::string recordings;
  std::string settings;
  std::string version;
  std::string check_for_updates;
  std::string tree_dump;
  std::string quit;
  std::string tooltip;
  bool operator==(const TrayLabels&) const = default;
};

// The tray's view of the recorder's current status.
struct TrayStatus {
  std::string text;  // the status line
  bool recording;    // a recording is in progress
};

// What a language change reaches of the windows and the tray; they fill it in.
class Relabeler {
 public:
  virtual ~Relabeler() = default;
  // The window labelled "main".
  virtual bool main_window_exists() = 0;
  virtual std::expected<std::shared_ptr<shell::Menu>, std::string> build_window_menu(Language language) = 0;
  virtual std::expected<void, std::string> set_window_menu(std::shared_ptr<shell::Menu> menu) = 0;
  virtual bool tray_exists() = 0;
  // The recorder's status as the tray shows it, in `language`.
  virtual TrayStatus tray_status(Language language) = 0;
  virtual void set_tray_labels(const TrayLabels& labels) = 0;
};

// The tray's texts for `status` in `language`; `local_build` adds " LOCAL" to the version.
TrayLabels tray_labels(Language language, const TrayStatus& status, bool local_build);

// What `set_language` works on: parts of the application state.
struct LanguageApp {
  LanguageState& state;
  prefs::SettingsStore& settings;
  Relabeler& relabeler;
  bool local_build = false;
};

// Stores and applies the app language. `from_cookie`: from the service's language cookie
// after a page load (the page's own choice wins over it), else set by the page. Does nothing
// while the application state does not exist (`app` null).
void set_language(LanguageApp* app, Language language, bool from_cookie);

}  // namespace vornu::language
