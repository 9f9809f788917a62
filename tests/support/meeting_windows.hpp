#pragma once
// Meeting windows for the stand-in UI Automation: a Zoom meeting whose gallery shows who talks.
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/uia/sim/sim_uia.hpp"

namespace vornu::testing {

// The gallery four levels below the window, the talking label on one tile, and a chat pane
// whose text looks like a speaking marker (it must never count).
inline nlohmann::json zoom_meeting_json(const std::string& talking) {
  return nlohmann::json::parse(R"j({"controlType": "Window", "name": "Zoom Meeting", "children": [
    {"controlType": "Pane", "children": [{"controlType": "Pane", "children": [{"controlType": "Pane", "children": [
      {"controlType": "Group", "children": [
        {"controlType": "Text", "name": "Ann"}, {"controlType": "Text", "name": "Talking: )j" + talking + R"j("}]},
      {"controlType": "Group", "children": [{"controlType": "Text", "name": "Bob"}]}]}]}]},
    {"controlType": "Pane", "name": "Chat", "children": [{"controlType": "Text", "name": "talking: Mallory"}]}]})j");
}

inline std::shared_ptr<platform::uia::sim::SimNode> zoom_meeting(const std::string& talking) {
  auto n = platform::uia::sim::node_from_json(zoom_meeting_json(talking));
  return n ? *n : nullptr;
}

}  // namespace vornu::testing
