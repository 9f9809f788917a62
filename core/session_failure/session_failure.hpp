#pragma once
// Why a recording session failed or is held back: what the status map shows, what the
// session record keeps as its `error`, and what a refused start reports.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/api/errors.hpp"

namespace vornu {

struct SessionFailure {
  enum class Kind : std::uint8_t {
    NoAudioSource = 0,
    MicrophoneUnavailable = 1,
    NoAudioCaptured = 2,
    Superseded = 3,
    OtherAccount = 4,
    Quota = 5,
    Refused = 6,
    ServerFailed = 7,
    AudioGone = 8,
    NoteTrashed = 9,
    StillMissing = 10,
    Timeout = 11,
    Unreachable = 12,
    Disk = 13,
  };

  Kind kind = Kind::Refused;
  // Quota, Refused, ServerFailed, Unreachable, Disk: the text. MicrophoneUnavailable and
  // NoAudioSource: the microphone's error.
  std::string text;
  std::string system_audio;  // NoAudioSource only: the computer audio's error

  static SessionFailure no_audio_source(std::string microphone, std::string system_audio);
  static SessionFailure microphone_unavailable(std::string microphone);
  static SessionFailure no_audio_captured() { return {Kind::NoAudioCaptured, {}, {}}; }
  static SessionFailure superseded() { return {Kind::Superseded, {}, {}}; }
  static SessionFailure other_account() { return {Kind::OtherAccount, {}, {}}; }
  static SessionFailure quota(std::string text) { return {Kind::Quota, std::move(text), {}}; }
  static SessionFailure refused(std::string text) { return {Kind::Refused, std::move(text), {}}; }
  static SessionFailure server_failed(std::string text) { return {Kind::ServerFailed, std::move(text), {}}; }
  static SessionFailure audio_gone() { return {Kind::AudioGone, {}, {}}; }
  static SessionFailure note_trashed() { return {Kind::NoteTrashed, {}, {}}; }
  static SessionFailure still_missing() { return {Kind::StillMissing, {}, {}}; }
  static SessionFailure timeout() { return {Kind::Timeout, {}, {}}; }
  static SessionFailure unreachable(std::string text) { return {Kind::Unreachable, std::move(text), {}}; }
  static SessionFailure disk(std::string text) { return {Kind::Disk, std::move(text), {}}; }

  bool operator==(const SessionFailure&) const = default;
};

// The display text, logged and stored as the record's `error`.
std::string session_failure_fmt(const SessionFailure& f);

// The form the recovery's log line shows: `Timeout`, `Refused("x")`,
// `NoAudioSource { microphone: "a", system_audio: "b" }`.
std::string session_failure_debug(const SessionFailure& f);

// The kind's name as the debug form writes it ("NoAudioSource", "Timeout", …).
std::string_view session_failure_kind_name(SessionFailure::Kind k);

// StillMissing, Timeout and Unreachable: the session keeps its phase and is tried again at
// the next resume.
bool is_retried_kind(SessionFailure::Kind k);

// True for a text that begins with "session is " (eleven bytes, the blank included).
bool is_session_state_message(const std::optional<std::string>& text);

// A failed request to the service as the session's failure: not signed in is Refused "not
// signed in", a quota refusal Quota with its message, a transient class Unreachable, every
// other class Refused; the texts are the error's display text.
SessionFailure session_error_from_api(const api::ApiError& e);

}  // namespace vornu
