/*
 * Builds the two failures that carry the microphone's error text and renders any failure in two
 * forms, a display sentence and a debug form that starts with the kind's name. The display and
 * name switches list each kind on their own, so a new kind has to be added to both, while the
 * debug switch falls back to the bare name. Failed API requests are reduced to three kinds, of
 * which only Unreachable counts as retried.
 */
#include "core/session_failure/session_failure.hpp"

#include <fmt/format.h>

#include "core/base/text.hpp"

namespace vornu {
SessionFailure SessionFailure::no_audio_source(std::string microphone, std::string system_audio) {
  return {Kind::NoAudioSource, std::move(microphone), std::move(system_audio)};
}

SessionFailure SessionFailure::microphone_unavailable(std::string microphone) {
  return {Kind::MicrophoneUnavailable, std::move(microphone), {}};
}

std::string session_failure_fmt(const SessionFailure& f) {
  using K = SessionFailure::Kind;
  // There is no default case, so a compiler that checks enum switches can point out a kind that
  // was added without a text.
  switch (f.kind) {
    case K::NoAudioSource:
      return fmt::format("no audio source (microphone: {}, system audio: {})", f.text, f.system_audio);
    case K::MicrophoneUnavailable: return fmt::format("microphone not available (mic only): {}", f.text);
    case K::NoAudioCaptured: return "no audio captured";
    case K::Superseded: return "the recording was ended because another one was started";
    case K::OtherAccount: return "the recording belongs to another account";
    case K::Quota:
    case K::Refused:
    case K::ServerFailed:
    case K::Unreachable:
    // These five kinds have no sentence of their own: the stored text is returned unchanged, so an
    // empty text displays as nothing.
    case K::Disk: return f.text;
    case K::AudioGone: return "the server no longer has the audio";
    case K::NoteTrashed: return "the recording's note is in the trash";
    case K::StillMissing: return "chunks are still missing on the server";
    case K::Timeout: return "timed out waiting for processing";
  }
  // Reached only when `kind` holds a number outside the enum, such as 14.
  return {};
}

std::string_view session_failure_kind_name(SessionFailure::Kind k) {
  using K = SessionFailure::Kind;
  // The views point at string literals, so a caller may keep them for as long as it likes.
  switch (k) {
    case K::NoAudioSource: return "NoAudioSource";
    case K::MicrophoneUnavailable: return "MicrophoneUnavailable";
    case K::NoAudioCaptured: return "NoAudioCaptured";
    case K::Superseded: return "Superseded";
    case K::OtherAccount: return "OtherAccount";
    case K::Quota: return "Quota";
    case K::Refused: return "Refused";
    case K::ServerFailed: return "ServerFailed";
    case K::AudioGone: return "AudioGone";
    case K::NoteTrashed: return "NoteTrashed";
    case K::StillMissing: return "StillMissing";
    case K::Timeout: return "Timeout";
    case K::Unreachable: return "Unreachable";
    case K::Disk: return "Disk";
  }
  return {};
}

std::string session_failure_debug(const SessionFailure& f) {
  using K = SessionFailure::Kind;
  auto name = session_failure_kind_name(f.kind);
  switch (f.kind) {
    case K::NoAudioSource:
      // Doubled braces are fmt's escape for a literal brace; only the single pairs take arguments.
      return fmt::format("{} {{ microphone: {}, system_audio: {} }}", name, text::debug_quoted(f.text), text::debug_quoted(f.system_audio));
    case K::MicrophoneUnavailable: return fmt::format("{} {{ microphone: {} }}", name, text::debug_quoted(f.text));
    case K::Quota:
    case K::Refused:
    case K::ServerFailed:
    case K::Unreachable:
    case K::Disk: return fmt::format("{}({})", name, text::debug_quoted(f.text));
    default: return std::string(name);
  }
}

bool is_retried_kind(SessionFailure::Kind k) {
  using K = SessionFailure::Kind;
  return k == K::StillMissing || k == K::Timeout || k == K::Unreachable;
}

bool is_session_state_message(const std::optional<std::string>& text) {
  // An absent text gives false before it is dereferenced; the match is case-sensitive and looks
  // only at the start.
  return text && text->starts_with("session is ");
}

SessionFailure session_error_from_api(const api::ApiError& e) {
  // This kind and Quota are settled before the classification, so neither can turn into the
  // retried Unreachable.
  if (e.kind == api::ApiError::Kind::NotSignedIn) return SessionFailure::refused("not signed in");
  // Passes on the bare message, while the two returns below format the whole error.
  if (e.kind == api::ApiError::Kind::Quota) return SessionFailure::quota(e.text);
  if (api::classify_api_error(e).kind == api::ServerFailure::Kind::Transient)
    return SessionFailure::unreachable(api::api_error_fmt(e));
  return SessionFailure::refused(api::api_error_fmt(e));
}

}  // namespace vornu
