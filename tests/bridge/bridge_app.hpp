#pragma once
// The program started on the headless shell against a stand-in service, for calls from its
// pages; and a window stand-in for the gates alone.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/bridge/command.hpp"
#include "app_start/started_app.hpp"
#include "support/shell_control.hpp"
#include "support/stand_in_server.hpp"

namespace vornu::testing {

// The started program with the service's page and a local page at hand.
struct BridgeApp {
  StandInServer server;
  StartedApp app;

  BridgeApp() {
    server.route("GET", "/api/app/config", Reply::json(200, R"({"flags":{}})"));
    app.env.set("VORNU_SERVER_URL_OVERRIDE", server.base_url());
  }
  // Waits for the start-up routing to put the main window on the service's page, so that it
  // does not move the window away from a local page under a test's call.
  static bool routed(const StartedApp& started, const StandInServer& service) {
    return eventually(
        [&] {
          auto s = started.control().window_state("main");
          return s && s->url.starts_with(service.base_url());
        },
        std::chrono::seconds(20));
  }
  bool routed() { return routed(app, server); }
  std::string page(std::string_view path = "/") const { return server.base_url() + std::string(path); }
  static std::string local(std::string_view file = "settings.html") {
    return std::string(shell::local_origin) + "/" + std::string(file);
  }
  // Calls as the service's page in the main window.
  shell::headless::InvokeOutcome call(std::string_view command, json::Value args = json::Value(json::Object{})) {
    return app.control().invoke("main", command, std::move(args), page("/app"));
  }
  shell::headless::InvokeOutcome call_local(std::string_view command, json::Value args = json::Value(json::Object{})) {
    return app.control().invoke("main", command, std::move(args), local());
  }
};

// A window that only has a label and a page address.
class PageWindow final : public shell::Window {
 public:
  PageWindow(std::string label, std::string url) : label_(std::move(label)), url_(std::move(url)) {}
  const std::string& label() const override { return label_; }
  shell::App app() const override { return nullptr; }
  shell::Result<> navigate(const url::Url& to) override {
    url_ = to.href();
    return {};
  }
  shell::Result<> reload() override { return {}; }
  shell::Result<> show() override { return {}; }
  shell::Result<> hide() override { return {}; }
  shell::Result<> unminimize() override { return {}; }
  shell::Result<> set_focus() override { return {}; }
  shell::Result<> set_size(shell::Size) override { return {}; }
  shell::Result<> set_position(shell::Position) override { return {}; }
  shell::Result<> set_menu(std::shared_ptr<shell::Menu>) override { return {}; }
  shell::Result<> close() override { return {}; }
  shell::Result<> destroy() override { return {}; }
  shell::Result<url::Url> url() const override {
    auto u = url::Url::parse(url_);
    if (!u) return std::unexpected(std::string("no address"));
    return *u;
  }
  shell::Result<bool> is_visible() const override { return true; }
  shell::Result<bool> is_minimized() const override { return false; }
  shell::Result<bool> is_focused() const override { return true; }
  shell::Result<std::optional<shell::Monitor>> current_monitor() const override { return std::nullopt; }
  shell::Result<shell::Size> inner_size() const override { return shell::Size{}; }
  shell::Result<double> scale_factor() const override { return 1.0; }

 private:
  std::string label_;
  std::string url_;
};

}  // namespace vornu::testing
