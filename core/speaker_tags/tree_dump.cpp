/*
 * Writes what the reader sees in meeting windows to JSON files, one for each process, for later
 * inspection. It opens a reader, finds candidate windows and keeps those classified as meetings;
 * if there are none, it dumps the candidates themselves, less deeply and with a note. Each group's
 * trees are joined under one root, scanned with and without guesses, and written through a
 * temporary file. A failed file is logged and skipped, and the paths that were written are
 * returned.
 */
#include "core/speaker_tags/tree_dump.hpp"

#include <fmt/format.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <system_error>

#include "core/base/log.hpp"
#include "core/speaker_tags/element_json.hpp"
#include "core/speaker_tags/reader.hpp"
#include "core/speaker_tags/window_classifier.hpp"

namespace vornu::speaker_tags {

namespace {

using ojson = nlohmann::ordered_json;
using namespace std::chrono_literals;

ojson scan_json(const SpeakerScan& s) {
  ojson j = ojson::object();
  j["speaking"] = s.speaking;
  j["participants"] = s.participants;
  // The key is written as null when nobody is active, so it is present in every scan.
  j["active"] = s.active ? ojson(*s.active) : ojson(nullptr);
  return j;
}

TreeReadLimits dump_limits(std::uint64_t depth, ReaderClock::time_point deadline) {
  return TreeReadLimits{depth, 30000, 1000, deadline};
}

// Written beside the target and renamed over it, so a reader of the folder never sees half a file.
std::expected<void, std::string> write_replacing(const std::filesystem::path& path, const std::string& text) {
  auto tmp = path;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return std::unexpected(fmt::format("cannot open {}", tmp.filename().string()));
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Closing flushes the stream's buffer, so a full disk may show only here; the stream is
    // therefore checked after the close.
    out.close();
    if (!out) {
      std::error_code ec;
      std::filesystem::remove(tmp, ec);
      return std::unexpected(fmt::format("cannot write {}", tmp.filename().string()));
    }
  }
  std::error_code ec;
  // The temporary file lies in the same folder, so the rename stays within one file system and
  // need not copy.
  std::filesystem::rename(tmp, path, ec);
  if (ec) {
    std::filesystem::remove(tmp, ec);
    return std::unexpected(ec.message());
  }
  return {};
}

}  // namespace

std::string dump_document_text(const SpeakerTagsDumpDocument& doc) {
  ojson j = ojson::object();
  j["app"] = doc.app;
  if (doc.process) j["process"] = *doc.process;
  j["capturedAt"] = doc.captured_at;
  j["synthetic"] = false;
  if (doc.note) j["note"] = *doc.note;
  j["parsed"] = scan_json(doc.parsed);
  j["parsedWithGuesses"] = scan_json(doc.parsed_with_guesses);
  j["truncated"] = doc.truncated;
  j["root"] = element_to_json(doc.root);
  // Texts are valid UTF-8 from the capture layer; a stray byte still never fails the dump.
  return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string dump_captured_at(UtcTime t) { return format_rfc3339(t); }

std::string dump_file_stamp(UtcTime t) {
  const auto days = std::chrono::floor<std::chrono::days>(t);
  const std::chrono::year_month_day ymd{days};
  const std::chrono::hh_mm_ss hms{std::chrono::floor<std::chrono::seconds>(t - days)};
  // Years outside 0 to 9999 would break the fixed width of the stamp and give an empty one. 5
  // March 2024, 07:08:09 becomes "20240305-070809".
  if (!ymd.ok() || int(ymd.year()) < 0 || int(ymd.year()) > 9999) return {};
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

std::vector<std::filesystem::path> write_speaker_tags_dump(const std::filesystem::path& folder,
                                                           SpeakerTagsOpener& opener, const SpeakerTagsDumpDeps& deps) {
  std::vector<std::filesystem::path> written;
  // The time is taken once, so all files of a dump carry the same stamp and can be matched to each
  // other.
  const UtcTime taken = deps.utc_now();
  const std::string captured_at = dump_captured_at(taken);
  const std::string stamp = dump_file_stamp(taken);

  std::unique_ptr<MeetingAppReader> reader = opener.open_reader();
  // Without a reader the result is empty and the folder is not even created.
  if (!reader) return written;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) {
    log::warn(reader_log_target, "speaker tags dump: cannot create the folder: {}", ec.message());
    return written;
  }

  std::vector<WindowCandidate> candidates = reader->find_meeting_window(deps.now() + 5s);
  std::vector<WindowCandidate> meeting = classify_meeting_window(candidates);
  const bool found = !meeting.empty();
  std::vector<MeetingWindowGroup> groups;
  if (found) {
    groups = group_windows_by_process(meeting, 3);
    // Teams and browsers build parts of their trees only once asked: a first read wakes them.
    bool woke = false;
    for (const auto& g : groups) {
      if (g.kind == MeetingAppKind::Zoom) continue;
      (void)reader->read_speaker_tree(g.kind, g.windows, dump_limits(64, deps.now() + 5s), false);
      woke = true;
    }
    // The pause gives the woken applications time to build their trees before the real read; it is
    // left out when only Zoom was found.
    if (woke && deps.sleep) deps.sleep(1500ms);
  } else {
    groups = group_windows_by_process(candidates, 4);
  }

  // One deadline covers all the groups: if the first read takes 12 of the 15 seconds, the rest
  // share the remaining 3.
  const auto deadline = deps.now() + 15s;
  for (const auto& g : groups) {
    // Without a meeting window the depth falls from 64 to 12, and the last argument, false in the
    // waking read, becomes true.
    SpeakerTreeRead read = reader->read_speaker_tree(g.kind, g.windows, dump_limits(found ? 64 : 12, deadline), !found);
    const std::string app(app_name(g.kind));
    SpeakerTagsDumpDocument doc;
    doc.app = app;
    doc.process = reader->cached_name(g.pid);
    doc.captured_at = captured_at;
    if (!found) doc.note = no_meeting_window_note;
    // The trees are moved into the root here, so everything after this must use `doc.root` and not
    // `read.roots`.
    doc.root = make_app_root(app, std::move(read.roots));
    doc.parsed = scan_speaker_tree(g.kind, doc.root, false);
    doc.parsed_with_guesses = scan_speaker_tree(g.kind, doc.root, true);
    doc.truncated = read.truncated;
    // The process id keeps apart two processes of the same application, which share the name and
    // the stamp.
    const auto path = folder / fmt::format("{}-{}-{}.json", app, stamp, g.pid);
    std::expected<void, std::string> wrote;
    // An exception while building or writing the text becomes an ordinary error, so one bad group
    // does not cost the others their files.
    try {
      wrote = write_replacing(path, dump_document_text(doc));
    } catch (const std::exception& e) {
      wrote = std::unexpected(std::string(e.what()));
    }
    if (!wrote) {
      log::warn(reader_log_target, "speaker tags dump: cannot write a file: {}", wrote.error());
      continue;
    }
    written.push_back(path);
  }
  return written;
}

}  // namespace vornu::speaker_tags
