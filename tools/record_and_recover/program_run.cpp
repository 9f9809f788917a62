// The whole program as one run: `app_main` itself, on the data folders, runtime folder (the
// single-instance lock and the credential store) and stand-in audio system (VORNU_SIM_AUDIO)
// that its environment names, with the recorder settings of a short run. Nothing in the
// program can start a recording on this machine yet, so a driver thread does what a page
// would: once the start-up has sent what an earlier run left ("recovery over"), it records
// through the recorder the start-up built. Without --record it passes over the stored
// sessions until nothing is left to retry and says "settled"; the parent then sends the quit
// signal.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "app/app_main.hpp"
#include "app/shell/background.hpp"
#include "app/shell/services.hpp"
#include "app/shell/state.hpp"
#include "core/background/resume.hpp"
#include "session_driver.hpp"

namespace vornu::record_and_recover {

int run_program(int argc, char** argv) {
  double record_seconds = 0, chunk_seconds = 1;
  bool usage = argc % 2 != 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view a = argv[i];
    if (a == "--record") record_seconds = std::strtod(argv[i + 1], nullptr);
    else if (a == "--chunk") chunk_seconds = std::strtod(argv[i + 1], nullptr);
    else usage = true;
  }
  if (usage || !(record_seconds >= 0) || !(chunk_seconds >= 0.1)) {
    std::fprintf(stderr, "usage: record_and_recover --program [--record SECONDS] [--chunk SECONDS]\n");
    return 2;
  }

  // The start-up's own sending of unsent recordings, then word of it.
  static std::promise<void> recovered;
  static std::atomic<bool> said{false};
  auto recovery_over = recovered.get_future().share();
  background::tasks().send_unsent_recordings = [](shell::App a) -> rt::Task<void> {
    auto sv = a->try_state<app::Services>();
    if (sv && sv->resumption) co_await background::send_unsent_recordings(sv->resumption);
    if (said.exchange(true)) co_return;
    say("recovery over");
    recovered.set_value();
  };

  int driven = 0;
  std::thread driver;
  app::ProgramHooks hooks;
  hooks.recorder = short_run_config(chunk_seconds);
  hooks.built = [&](shell::App a) {
    driver = std::thread([&driven, recovery_over, record_seconds, a] {
      if (recovery_over.wait_for(std::chrono::minutes(2)) != std::future_status::ready) {
        std::fprintf(stderr, "the start-up did not send what an earlier run left\n");
        driven = 1;
        return;
      }
      auto st = a->try_state<state::AppState>();
      if (!st || !st->recorder || !st->runtime) {
        std::fprintf(stderr, "the program has no recorder\n");
        driven = 1;
        return;
      }
      if (record_seconds > 0) {
        driven = record_once(*st->runtime, st->recorder, record_seconds);
      } else {
        recover_until_settled(*st->runtime, st->recorder);
        say("settled");
      }
    });
  };
  // The program's path and nothing else: an ordinary start.
  int code = app::app_main({argv[0]}, std::move(hooks));
  // The parent sends the quit signal only once the driver has said its last line.
  if (driver.joinable()) driver.join();
  return code != 0 ? code : driven;
}

}  // namespace vornu::record_and_recover
