#pragma once
// Why a session's upload waits or stopped, and the progress snapshot published per session.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/track.hpp"
#include "core/store/session_record.hpp"

namespace vornu {

struct UploadError {
  enum class Kind : std::uint8_t { Paused = 0, SignedOut = 1, Refused = 2, Abandoned = 3, SessionIs = 4 };
  Kind kind = Kind::Paused;
  std::string text;  // Paused, Refused: the reason; SessionIs: the service's word

  static UploadError paused(std::string text) { return {Kind::Paused, std::move(text)}; }
  static UploadError signed_out() { return {Kind::SignedOut, {}}; }
  static UploadError refused(std::string text) { return {Kind::Refused, std::move(text)}; }
  static UploadError abandoned() { return {Kind::Abandoned, {}}; }
  static UploadError session_is(std::string word) { return {Kind::SessionIs, std::move(word)}; }

  // Paused and SignedOut go on by themselves; the others keep the upload stopped.
  bool is_final() const { return kind == Kind::Refused || kind == Kind::Abandoned || kind == Kind::SessionIs; }

  bool operator==(const UploadError&) const = default;
};

// "upload paused: {}", "signed out", "upload refused: {}", "session is abandoned", "session is {}".
std::string upload_error_fmt(const UploadError& e);

using ChunkRef = std::pair<Track, std::uint32_t>;

struct UploadStatus {
  std::optional<UploadError> wait_reason;
  std::vector<ChunkRef> silenced;
  std::uint64_t chunks = 0;    // listed in the record, both tracks
  std::uint64_t uploaded = 0;  // of those, accepted by the service
  std::uint64_t queued = 0;
  bool running = false;

  bool operator==(const UploadStatus&) const = default;
};

using ChunkStates = TrackWordMap<std::map<std::uint32_t, bool>>;
using DroppedChunks = TrackWordMap<std::vector<std::uint32_t>>;

// Entries of "ours" and "theirs"; other keys are not counted.
std::uint64_t count_chunks(const ChunkStates& chunks);
std::uint64_t count_uploaded_chunks(const ChunkStates& chunks);

// Whether the track's `dropped` list holds the number (the recorder's name is session_has_chunk).
bool session_chunk_dropped(const DroppedChunks& dropped, Track track, std::uint32_t number);
inline bool session_has_chunk(const DroppedChunks& dropped, Track track, std::uint32_t number) {
  return session_chunk_dropped(dropped, track, number);
}

}  // namespace vornu
