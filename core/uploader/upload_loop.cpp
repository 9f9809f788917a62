/*
 * Sends the queued chunks of a session one at a time and decides what becomes of a chunk that
 * cannot be read or is not accepted. uploader_kick starts the loop, and the `running` flag keeps
 * it to one loop per uploader. The loop ends when the queue is empty or a failure stops it; for a
 * pause or a signed-out state a timer kicks it again. `generation` makes timers of earlier stops
 * harmless. Broken or refused audio is replaced with silence, with the old file kept under another
 * name.
 */
#include "core/uploader/upload_loop.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/api/errors.hpp"
#include "core/base/fs.hpp"
#include "core/base/log.hpp"
#include "core/chunks/chunk_file.hpp"
#include "core/store/session_store.hpp"

namespace vornu {
namespace {

constexpr std::string_view target = "vornu_core::uploader";
namespace stdfs = std::filesystem;

struct ChunkRead {
  enum class Kind : std::uint8_t { Ok, Absent, Unreadable };
  Kind kind = Kind::Ok;
  std::string bytes;
  std::string error;  // the file error's display text
};

// Tells a file that is not there from one that is there but cannot be read now: only the
// first may be replaced with silence.
ChunkRead read_chunk(const stdfs::path& path) {
  ChunkRead out;
  std::error_code ec;
  auto st = stdfs::status(path, ec);
  if (ec || !stdfs::exists(st)) {
    // The file type decides, not `ec`: not_found means nothing is there, while a lookup that
    // failed, for instance for lack of permission, must not pass for an absent file.
    out.kind = stdfs::status_known(st) && st.type() == stdfs::file_type::not_found ? ChunkRead::Kind::Absent
                                                                                   : ChunkRead::Kind::Unreadable;
    out.error = (ec ? ec : std::make_error_code(std::errc::no_such_file_or_directory)).message();
    return out;
  }
  if (stdfs::is_directory(st)) {
    out.kind = ChunkRead::Kind::Unreadable;
    out.error = std::make_error_code(std::errc::is_a_directory).message();
    return out;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    out.kind = ChunkRead::Kind::Unreadable;
    // A stream need not set errno, so EIO stands in when it is zero.
    out.error = std::error_code(errno ? errno : EIO, std::generic_category()).message();
    return out;
  }
  // Straight into room made for the whole file (a chunk is most of a megabyte), then in blocks
  // for whatever it grew by meanwhile.
  std::error_code size_ec;
  if (auto size = stdfs::file_size(path, size_ec); !size_ec && size > 0) {
    // Not zeroed first: the read overwrites it.
    out.bytes.resize_and_overwrite(static_cast<std::size_t>(size), [&](char* p, std::size_t n) {
      in.read(p, static_cast<std::streamsize>(n));
      // Returning the count actually read cuts the string to fit if the file shrank after its size
      // was taken.
      return static_cast<std::size_t>(in.gcount());
    });
  }
  char block[16384];
  // After a read of exactly the expected size the stream is still good, so this loop looks for
  // more and meets the end of the file.
  while (in) {
    in.read(block, sizeof block);
    out.bytes.append(block, static_cast<std::size_t>(in.gcount()));
  }
  // Reaching the end sets eof and fail, which is normal; bad means a real I/O error, and the
  // partial bytes are dropped.
  if (in.bad()) {
    out.kind = ChunkRead::Kind::Unreadable;
    out.error = std::error_code(EIO, std::generic_category()).message();
    out.bytes.clear();
  }
  return out;
}

// STREAMINFO's 36-bit total-samples field, or 0.
std::uint64_t flac_total_samples(std::string_view b) {
  if (b.size() < flac_header_size || b.substr(0, 4) != "fLaC") return 0;
  auto u = [&](std::size_t i) { return static_cast<std::uint64_t>(static_cast<unsigned char>(b[i])); };
  // The low four bits of byte 21 are the top of the number, followed by bytes 22 to 25, highest
  // first. For 480000 samples (0x75300) those four bytes are 00 07 53 00.
  return (u(21) & 0x0f) << 32 | u(22) << 24 | u(23) << 16 | u(24) << 8 | u(25);
}

// The first name beside the chunk that holds no earlier copy: ".corrupt", then ".corrupt.2", …
std::optional<stdfs::path> free_corrupt_name(const stdfs::path& path) {
  for (int i = 1; i < 1000; ++i) {
    stdfs::path p = path;
    p += i == 1 ? std::string(".corrupt") : fmt::format(".corrupt.{}", i);
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link counts as a taken name. The type is
    // tested before `ec`, because not_found may come with an error code set.
    auto st = stdfs::symlink_status(p, ec);
    if (st.type() == stdfs::file_type::not_found) return p;
    if (ec) return std::nullopt;
  }
  return std::nullopt;
}

bool is_uuid_text(std::string_view id) { return is_session_id(id); }

enum class EndKind : std::uint8_t { Sent, GivenUp, Failed };
// `error` has meaning for Failed only. The default is Sent, so a path that leaves a chunk
// unprepared has to set the end, or the chunk would be recorded as uploaded.
struct ChunkEnd {
  EndKind kind = EndKind::Sent;
  UploadError error;
};

}  // namespace

// Encodes silence, moves an existing file aside, puts the new file in place and returns its bytes,
// so the caller need not read them back. Takes the uploader's lock at the end, so the caller must
// not hold it. Any failure comes back as Refused naming the chunk.
std::expected<std::string, UploadError> replace_with_silence(SessionUploader& uploader, const stdfs::path& path,
                                                             Track track, std::uint32_t number,
                                                             std::optional<std::string_view> old_bytes) {
  const std::uint64_t chunk_samples = uploader.config.chunk_samples;
  std::uint64_t count = chunk_samples;
  if (old_bytes) {
    std::uint64_t t = flac_total_samples(*old_bytes);
    // The old length is kept if believable, so the track's timing is preserved. With 480000
    // samples per chunk, a header saying 300000 is followed, while 0 or anything above 1920000
    // gives 480000.
    if (t != 0) count = t <= 4 * chunk_samples ? t : chunk_samples;
  }
  if (count < min_chunk_samples) count = min_chunk_samples;
  auto fail = [&](std::string_view why) {
    return std::unexpected(UploadError::refused(fmt::format("chunk {}/{}: {}", track_word(track), number, why)));
  };
  std::vector<std::int16_t> zeros(count, 0);
  auto bytes = encode_flac_chunk(zeros);
  if (!bytes) return fail(bytes.error().display());

  std::error_code ec;
  stdfs::create_directories(path.parent_path(), ec);
  if (ec) return fail(ec.message());
  if (old_bytes) {
    // An earlier copy may hold the only real audio of this chunk: never overwrite it.
    auto keep = free_corrupt_name(path);
    if (!keep) return fail("no free name for the corrupt copy");
    stdfs::rename(path, *keep, ec);
    if (ec) return fail(ec.message());
  }
  // Written beside the target and renamed, so a half-written file does not appear under the
  // chunk's name.
  stdfs::path part = path;
  part += ".part";
  if (auto written = fs::write_file_synced(part, *bytes); !written) {
    stdfs::remove(part, ec);
    return fail(written.error().message());
  }
  stdfs::rename(part, path, ec);
  if (ec) return fail(ec.message());

  std::lock_guard lk(uploader.lock);
  auto& s = uploader.state.silenced;
  // A chunk replaced more than once is listed once.
  if (std::find(s.begin(), s.end(), ChunkRef{track, number}) == s.end()) s.emplace_back(track, number);
  publish_upload_status(uploader);
  return std::move(*bytes);
}

void uploader_kick(const std::shared_ptr<SessionUploader>& uploader) {
  {
    std::lock_guard lk(uploader->lock);
    auto& st = uploader->state;
    // Test and set happen under one lock, so two kicks at the same moment cannot start two loops.
    // An empty queue or a final reason starts nothing.
    if (st.running || st.queue.empty()) return;
    if (st.wait_reason && st.wait_reason->is_final()) return;
    st.running = true;
    publish_upload_status(*uploader);
  }
  uploader->runtime->spawn(fmt::format("upload {}", uploader->session_id), upload_chunks(uploader));
}

rt::Task<void> uploader_retry_timer(std::shared_ptr<SessionUploader> uploader, rt::Duration delay,
                                    std::uint64_t generation) {
  // Made outside the co_await: g++ 12 mishandles temporaries there.
  auto wait = uploader->config.retry_sleep ? uploader->config.retry_sleep(delay) : rt::sleep_for(delay);
  co_await std::move(wait);
  bool current;
  {
    std::lock_guard lk(uploader->lock);
    // If the loop stopped at generation 4 and a resume has since made it 5, the timer carrying 4
    // wakes and does nothing.
    current = uploader->state.generation == generation;
  }
  if (current) uploader_kick(uploader);
}

void resume_paused_uploads(std::span<const std::shared_ptr<SessionUploader>> uploaders) {
  for (const auto& u : uploaders) {
    if (!u) continue;
    auto status = upload_status_of(*u);
    if (!status.wait_reason || status.wait_reason->is_final()) continue;
    {
      std::lock_guard lk(u->lock);
      auto& st = u->state;
      // Tested again because the lock was released after the snapshot and the loop may have
      // stopped for good in between.
      if (st.wait_reason && st.wait_reason->is_final()) continue;
      st.wait_reason.reset();
      // Outdates the pending retry timer, as the kick below takes its place.
      ++st.generation;
      publish_upload_status(*u);
    }
    uploader_kick(u);
  }
}

// Takes one chunk per pass in three steps: prepare its bytes, send them, then record the end under
// the lock. `end` carries the result from the first two steps to the third.
rt::Task<void> upload_chunks(std::shared_ptr<SessionUploader> u) {
  const std::string& id = u->session_id;
  // Chunks moved to the back since the last one that was sent or given up.
  std::uint64_t deferrals = 0;
  for (;;) {
    ChunkRef chunk;
    {
      std::lock_guard lk(u->lock);
      if (u->state.queue.empty()) {
        // Cleared under the same lock as the empty test. Otherwise a chunk queued in between could
        // meet a kick that still sees a running loop and does nothing.
        u->state.running = false;
        publish_upload_status(*u);
        co_return;
      }
      chunk = u->state.queue.front();
      u->state.queue.pop_front();
    }
    const auto [track, number] = chunk;
    const auto word = track_word(track);
    // Once a chunk has used up its tries, the following ones get a single try each, so a dead
    // connection is recognised without full backoff for every chunk.
    const std::uint32_t allowed = deferrals == 0 ? u->config.max_tries : 1;

    ChunkEnd end;
    std::string body;
    bool replaced = false;
    bool prepared = false;
    auto path = chunk_path(*u->store, id, track, number);
    if (!path) {
      end = {EndKind::Failed, UploadError::refused("invalid chunk path")};
    } else {
      ChunkRead read = read_chunk(*path);
      if (read.kind == ChunkRead::Kind::Unreadable) {
        // There but not readable now (locked, a passing I/O error): its audio may still be
        // good, so it waits like a transient failure instead of being replaced.
        end = {EndKind::Failed, UploadError::paused(fmt::format("chunk {}/{}: {}", word, number, read.error))};
      } else {
        std::optional<std::string> reason;
        if (read.kind == ChunkRead::Kind::Absent) {
          reason = read.error;
        } else if (auto ok = check_flac_header(read.bytes); !ok) {
          reason = ok.error();
        }
        if (!reason) {
          body = std::move(read.bytes);
          prepared = true;
        } else {
          log::warn(target, "session {}: chunk {}/{} is unreadable ({}); replacing it with silence", id, word, number,
                    *reason);
          std::optional<std::string_view> old;
          // Passed only when a file was read; for an absent one there is nothing to move aside,
          // and the rename would fail.
          if (read.kind == ChunkRead::Kind::Ok) old = read.bytes;
          auto silent = replace_with_silence(*u, *path, track, number, old);
          if (silent) {
            body = std::move(*silent);
            replaced = true;
            prepared = true;
          } else {
            end = {EndKind::Failed, silent.error()};
          }
        }
      }
    }

    if (prepared) {
      std::uint32_t attempts = 0;
      for (;;) {
        // Stands as the answer when the id is not a UUID, and no request is made.
        std::expected<api::HttpResponse, api::ApiError> answer = std::unexpected(api::ApiError::unexpected("session id is not a UUID"));
        if (is_uuid_text(id)) {
          api::ApiCall call;
          call.method = api::ApiMethod::Put;
          call.path = fmt::format("/api/recordings/{}/chunks/{}/{}", id, word, number);
          call.lent_body = body;
          call.content_type = "application/octet-stream";
          call.accepted = {200, 201, 202, 204};
          call.timeout = u->config.request_timeout;
          answer = co_await u->api->api_send_timed(std::move(call));
        }
        if (answer) {
          end = {EndKind::Sent, {}};
          break;
        }
        const auto& err = answer.error();
        auto cls = api::classify_api_error(err);
        using FK = api::ServerFailure::Kind;
        if (cls.kind == FK::Transient) {
          // Counts transient failures only, and is not reset when the body is replaced with
          // silence.
          ++attempts;
          if (attempts >= allowed) {
            end = {EndKind::Failed, UploadError::paused(api::api_error_fmt(err))};
            break;
          }
          co_await rt::sleep_for(u->config.backoff(attempts));
          continue;
        }
        if (cls.kind == FK::Rejected) end = {EndKind::Failed, UploadError::refused(api::api_error_fmt(err))};
        else if (cls.kind == FK::SignedOut) end = {EndKind::Failed, UploadError::signed_out()};
        else if (cls.kind == FK::Abandoned) end = {EndKind::Failed, UploadError::abandoned()};
        else if (cls.kind == FK::Closed) end = {EndKind::Failed, UploadError::session_is(cls.reason)};
        else if (!replaced) {
          log::warn(target, "session {}: chunk {}/{}: the server refused it as invalid; replacing it with silence", id,
                    word, number);
          auto silent = replace_with_silence(*u, *path, track, number, std::string_view(body));
          if (!silent) {
            end = {EndKind::Failed, silent.error()};
            break;
          }
          body = std::move(*silent);
          replaced = true;
          continue;
        } else {
          log::warn(target, "session {}: chunk {}/{}: the server refused its replacement too; giving it up", id, word,
                    number);
          std::error_code ec;
          // This removes the silent replacement; audio that was there before it lies beside it
          // under its ".corrupt" name.
          std::filesystem::remove(*path, ec);
          end = {EndKind::GivenUp, {}};
        }
        break;
      }
    }

    // Set under the lock and used after it, so the timer carries the generation of this very stop.
    std::optional<std::uint64_t> timer_generation;
    {
      std::lock_guard lk(u->lock);
      auto& st = u->state;
      if (end.kind == EndKind::Sent) {
        // The service is answering again, so the next chunk gets the full number of tries.
        deferrals = 0;
        st.wait_reason.reset();
        session_mark_chunk(st.record, track, number, 1);
        save_session_state(*u, st.record);
        publish_upload_status(*u);
        continue;
      }
      if (end.kind == EndKind::GivenUp) {
        deferrals = 0;
        session_drop_chunk(st.record, track, number);
        save_session_state(*u, st.record);
        publish_upload_status(*u);
        continue;
      }
      // Lets one bad chunk not hold up the rest, but stops once the others have failed too. With
      // chunks 1, 2, 3 queued, 1 and 2 go to the back (deferrals 1, then 2); when 3 fails, two are
      // waiting and 2 < 2 is false, so the loop stops.
      if (end.error.kind == UploadError::Kind::Paused && deferrals < st.queue.size()) {
        st.queue.push_back(chunk);
        ++deferrals;
        log::warn(target, "session {}: chunk {}/{} still failing ({}); the next one goes first", id, word, number,
                  end.error.text);
        continue;
      }
      // Back at the head, so the chunk is not lost and the next run begins with it.
      st.queue.push_front(chunk);
      st.running = false;
      if (end.error.kind == UploadError::Kind::Abandoned) {
        st.record.speaker_events.reset();
        st.record.speaker_events_sent.reset();
        save_session_state(*u, st.record);
      }
      log::warn(target, "session {}: upload stopped at {}/{}: {}", id, word, number, upload_error_fmt(end.error));
      st.wait_reason = end.error;
      // Makes any timer from an earlier stop stale before a new one is started.
      ++st.generation;
      publish_upload_status(*u);
      // Only these two can pass with time; after other reasons no timer is set.
      if (end.error.kind == UploadError::Kind::Paused || end.error.kind == UploadError::Kind::SignedOut)
        timer_generation = st.generation;
    }
    if (timer_generation)
      u->runtime->spawn(fmt::format("upload retry {}", id), uploader_retry_timer(u, u->config.retry_wait, *timer_generation));
    co_return;
  }
}

}  // namespace vornu
