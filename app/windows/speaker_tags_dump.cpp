/*
 * Runs one dump from start to end: the core writer gets real clocks and a real sleep, returns the
 * files it wrote, and their number is logged before the folder is opened.
 */
#include "app/windows/speaker_tags_dump.hpp"

#include <thread>

#include "app/shell/state.hpp"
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
  // With no opener the writer never ran, so the folder may not exist yet. The error-code overload
  // reports a failure without throwing, and the opening below logs its own error.
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (!app) return;
  if (auto opened = app->opener().open_path(folder); !opened)
    log::warn(tray_target, "speaker tags dump: cannot open the folder: {}", text::error_for_log(opened.error()));
}

}  // namespace vornu::speaker_dump
