#pragma once
// The user's Windows UI language (GetUserDefaultUILanguage), as a LANGID.
#include <atomic>
#include <cstdint>

#include "platform/environment.hpp"

namespace vornu::platform {

inline constexpr std::uint16_t langid_english_us = 0x0409;
inline constexpr std::uint16_t langid_japanese = 0x0411;

// The primary language: the low ten bits (9 is English, 0x11 Japanese).
constexpr std::uint16_t primary_language(std::uint16_t langid) { return langid & 0x3FF; }

class UiLanguageSource {
 public:
  virtual ~UiLanguageSource() = default;
  virtual std::uint16_t user_default_ui_language() const = 0;
};

// The stand-in: a settable LANGID, by default taken from the locale variables (LC_ALL,
// LC_MESSAGES, LANG, the first one set), e.g. "ja_JP.UTF-8" gives Japanese; unset, "C" or
// "POSIX" give English (United States).
class StandInUiLanguage final : public UiLanguageSource {
 public:
  explicit StandInUiLanguage(const Environment& env);
  explicit StandInUiLanguage(std::uint16_t langid) : langid_(langid) {}
  void set(std::uint16_t langid) { langid_.store(langid); }
  std::uint16_t user_default_ui_language() const override { return langid_.load(); }

 private:
  std::atomic<std::uint16_t> langid_;
};

// The process-wide stand-in, taken from the process environment at first use.
StandInUiLanguage& system_ui_language();

// LANGID of a POSIX locale name such as "de_DE.UTF-8"; English (United States) when unknown.
std::uint16_t langid_from_locale(std::string_view locale);

}  // namespace vornu::platform
