/*
 * Writes a dump of speaker-tag readings into a folder and then opens that folder. The start
 * function collects what the dump needs from the application state, and a named thread does the
 * work, so the caller does not wait. Problems end in the log, because nothing is handed back.
 */
#include "app/speaker_tags_dump.hpp"

#include <thread>

#include "app/state.hpp"
#include "core/audio/capture_source.hpp"
#include "core/base/log.hpp"
#include "core/base/text.hpp"
#include "core/runtime/thread.hpp"
#include "core/speaker_tags/tree_dump.hpp"

namespace vornu::speaker_dump {

namespace st = speaker_tags;

namespace {
constexpr std::string_view tray_target = "vornu::tray";
}

// A null opener skips the writing: the count stays 0, but the line is still logged and the folder
// still opened.
void dump_speaker_tags(const std::filesystem::path& folder, st::SpeakerTagsOpener* opener, shell::App app) {
  std::size_t count = 0;
  if (opener) {
    st::SpeakerTagsDumpDeps deps;
    deps.utc_now = [] { return SystemClock{}.utc_now(); };
    deps.now = [] { return st::ReaderClock::now(); };
    deps.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    count = st::write_speaker_tags_dump(folder, *opener, deps).size();
  }
  log::info(tray_target, "speaker tags dump: {} file(s)", count);
  std::error_code ec;
  // Makes sure there is a folder to open even when nothing was written; an error here is dropped
  // on purpose of `ec`, without a throw.
  std::filesystem::create_directories(folder, ec);
  if (!app) return;
  if (auto opened = app->opener().open_path(folder); !opened)
    log::warn(tray_target, "speaker tags dump: cannot open the folder: {}", text::error_for_log(opened.error()));
}

void start_speaker_tags_dump(shell::App app) {
  auto s = app ? app->try_state<state::AppState>() : nullptr;
  if (!s) return;
  // The dump's folder stays inside the local data folder, whatever the settings say.
  auto folder = s->local_data / "logs" / st::dump_folder_name;
  // Shared ownership, copied into the thread's body, keeps the opener alive while the dump uses
  // its raw pointer.
  std::shared_ptr<st::SpeakerTagsOpener> opener = s->audio ? s->audio->speaker_reader_opener(1) : nullptr;
  // The reader is opened on the dump's thread, which is what UI Automation wants.
  auto body = [folder, opener, app] {
    // An exception leaving a thread's function would end the program, so it is logged here
    // instead.
    try {
      dump_speaker_tags(folder, opener.get(), app);
    } catch (const std::exception& e) {
      log::error(tray_target, "speaker tags dump failed: {}", e.what());
    }
  };
  auto thread = rt::start_named_thread(st::dump_thread_name, std::move(body));
  if (!thread) {
    log::warn(tray_target, "speaker tags dump: cannot start: {}", thread.error());
    return;
  }
  // Nobody joins this thread; its body owns copies of all it uses, so returning now leaves nothing
  // dangling.
  thread->detach();
}

}  // namespace vornu::speaker_dump
