#pragma once
// Meeting windows for the stand-in UI Automation: a Zoom meeting whose gallery shows who talks.
#include <algorithm>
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

// The speaker reader benchmark's gallery: rows of 50 tiles under two panes, each tile a group with a
// name, a mute icon and a video pane; tile 7 says it is talking. 75 tiles make 303 elements, 750 make 3,003.
inline nlohmann::json zoom_gallery_json(int tiles) {
  using nlohmann::json;
  json rows = json::array();
  for (int r = 0; r * 50 < tiles; ++r) {
    json row = {{"controlType", "Pane"}, {"children", json::array()}};
    for (int i = r * 50; i < std::min(tiles, r * 50 + 50); ++i) {
      json tile = {{"controlType", "Group"},
                   {"children",
                    {{{"controlType", "Text"}, {"name", "Person " + std::to_string(i)}},
                     {{"controlType", "Image"}, {"name", "Muted"}},
                     {{"controlType", "Pane"}, {"name", "Video"}}}}};
      if (i == 7) tile["children"].push_back({{"controlType", "Text"}, {"name", "Talking: Person 7"}});
      row["children"].push_back(tile);
    }
    rows.push_back(row);
  }
  return {{"controlType", "Window"},
          {"name", "Zoom Meeting"},
          {"children", {{{"controlType", "Pane"}, {"children", {{{"controlType", "Pane"}, {"children", rows}}}}}}}};
}

inline std::shared_ptr<platform::uia::sim::SimNode> zoom_meeting(const std::string& talking) {
  auto n = platform::uia::sim::node_from_json(zoom_meeting_json(talking));
  return n ? *n : nullptr;
}

}  // namespace vornu::testing
