/*
 * Turns upload errors into text and answers counts and lookups over a session's per-track chunk
 * maps. The functions only read what they are given; each reaches a track through its word with
 * find, so an absent track counts as empty and is not inserted.
 */
#include "core/uploader/upload_status.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace vornu {

std::string upload_error_fmt(const UploadError& e) {
  switch (e.kind) {
    case UploadError::Kind::Paused: return fmt::format("upload paused: {}", e.text);
    case UploadError::Kind::SignedOut: return "signed out";
    case UploadError::Kind::Refused: return fmt::format("upload refused: {}", e.text);
    case UploadError::Kind::Abandoned: return "session is abandoned";
    case UploadError::Kind::SessionIs: return fmt::format("session is {}", e.text);
  }
  // Every listed kind returns above, so only a value outside the enum gets here.
  return {};
}

std::uint64_t count_chunks(const ChunkStates& chunks) {
  std::uint64_t n = 0;
  for (Track t : all_tracks)
    if (auto it = chunks.find(track_word(t)); it != chunks.end()) n += it->second.size();
  return n;
}

std::uint64_t count_uploaded_chunks(const ChunkStates& chunks) {
  std::uint64_t n = 0;
  for (Track t : all_tracks)
    if (auto it = chunks.find(track_word(t)); it != chunks.end())
      for (const auto& [number, sent] : it->second) n += sent ? 1 : 0;
  // Unsent chunks add 0, so this is at most count_chunks.
  return n;
}

bool session_chunk_dropped(const DroppedChunks& dropped, Track track, std::uint32_t number) {
  auto it = dropped.find(track_word(track));
  if (it == dropped.end()) return false;
  return std::find(it->second.begin(), it->second.end(), number) != it->second.end();
}

}  // namespace vornu
