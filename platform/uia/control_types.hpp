#pragma once
// Names of the UI Automation control type ids 50000 to 50040 ("Button" … "AppBar").
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vornu::platform::uia {

namespace control_types_detail {
inline constexpr std::int32_t first_id = 50000;
inline constexpr std::array<std::string_view, 41> names = {
    "Button",   "Calendar",  "CheckBox",    "ComboBox",    "Edit",       "Hyperlink",    "Image",     "ListItem",
    "List",     "Menu",      "MenuBar",     "MenuItem",    "ProgressBar", "RadioButton", "ScrollBar", "Slider",
    "Spinner",  "StatusBar", "Tab",         "TabItem",     "Text",       "ToolBar",      "ToolTip",   "Tree",
    "TreeItem", "Custom",    "Group",       "Thumb",       "DataGrid",   "DataItem",     "Document",  "SplitButton",
    "Window",   "Pane",      "Header",      "HeaderItem",  "Table",      "TitleBar",     "Separator", "SemanticZoom",
    "AppBar"};
}  // namespace control_types_detail

// "Unknown" outside 50000 to 50040. Inline: a tree read names the type of every element it reads.
inline std::string_view control_type_name(std::int32_t id) {
  using namespace control_types_detail;
  const auto i = static_cast<std::uint32_t>(id) - static_cast<std::uint32_t>(first_id);
  if (i >= names.size()) return "Unknown";
  return names[i];
}
std::optional<std::int32_t> control_type_id(std::string_view name);

}  // namespace vornu::platform::uia
