#pragma once
// The started program with its own recorder against the stand-in service, for the small windows
// that follow a recording: starting and stopping recordings, the log file, and the windows.
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

#include "core/recorder/recorder.hpp"
#include "core/recorder/session_start.hpp"
#include "counted_passes.hpp"
#include "started_app.hpp"
#include "support/service_model.hpp"
#include "support/shell_control.hpp"
#include "support/stand_in_server.hpp"

namespace vornu::testing {

inline shell::Monitor monitor(shell::Rect work_area, double scale) {
  shell::Monitor m;
  m.name = "m" + std::to_string(static_cast<long>(work_area.position.x));
  m.area = {work_area.position, {work_area.size.width, work_area.size.height + 40}};
  m.work_area = work_area;
  m.scale_factor = scale;
  return m;
}

class RecordingProgram : public ::testing::Test {
 protected:
  // In this order: the pass counter outlives the program, the service outlives its client.
  CountedPasses passes;
  ServiceModel model;
  StandInServer server;
  StartedApp s;

  // Starts the program ready to record, on one 1920 × 1040 work area at scale 1 under the mouse.
  void start(std::string upcoming_members = "") {
    model.set_upcoming("[]", std::move(upcoming_members));
    server.set_model(model.hook());
    s.ready_to_record(server.base_url(), "vk_small_windows_test");
    ASSERT_EQ(s.start(), std::nullopt);
    s.control().set_monitors({monitor({{0, 0}, {1920, 1040}}, 1.0)});
    s.control().set_cursor(shell::Position{100, 100});
  }

  // A failed test shows the program's log, which says what each pass did.
  void TearDown() override {
    if (HasFailure()) std::cerr << "--- app.log ---\n" << log_text() << "---\n";
  }

  std::string log_text() const {
    std::ifstream in(s.local() / "logs" / "app.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::size_t count(std::string_view line) const {
    const auto text = log_text();
    std::size_t n = 0;
    for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + line.size())) ++n;
    return n;
  }
  bool logged(std::string_view line, std::size_t times = 1) const {
    return eventually([&] { return count(line) >= times; }, std::chrono::seconds(30));
  }

  bool shown(std::string_view label) const {
    return eventually([&] {
      auto w = s.control().window_state(label);
      return w && w->visible;
    }, std::chrono::seconds(30));
  }
  bool gone(std::string_view label) const {
    return eventually([&] { return !s.control().window_state(label); }, std::chrono::seconds(30));
  }
  // The page and fragment a window shows, without the origin.
  std::string page(std::string_view label) const {
    auto w = s.control().window_state(label);
    return w ? w->url.substr(w->url.rfind('/') + 1) : std::string();
  }

  std::string record() {
    auto st = s.state();
    auto started = s.runtime.block_on(start_session(st->recorder, std::nullopt, StartTrigger::Manual, false));
    EXPECT_EQ(started.kind, StartOutcome::Kind::Started) << (started.failure ? started.failure->text : "");
    return started.session_id;
  }
  void stop() {
    auto st = s.state();
    s.runtime.block_on(st->recorder_link->stop_current_session(api::StopTrigger::Manual));
  }
  void main_to_front() {
    auto w = s.app()->window("main");
    ASSERT_TRUE(w);
    (void)w->unminimize();
    (void)w->show();
    (void)w->set_focus();
    ASSERT_TRUE(eventually([&] {
      auto m = s.control().window_state("main");
      return m && m->visible && !m->minimized && m->focused;
    }));
  }
  void main_loses_focus() {
    ASSERT_TRUE(s.control().fire_window_event("main", shell::WindowEvent::Kind::Focused, false));
  }
};

}  // namespace vornu::testing
