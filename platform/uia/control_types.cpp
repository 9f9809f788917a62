#include "platform/uia/control_types.hpp"

#include <array>

namespace vornu::platform::uia {

namespace {
constexpr std::int32_t first_id = 50000;
constexpr std::array<std::string_view, 41> names = {
    "Button",   "Calendar",  "CheckBox",    "ComboBox",    "Edit",       "Hyperlink",    "Image",     "ListItem",
    "List",     "Menu",      "MenuBar",     "MenuItem",    "ProgressBar", "RadioButton", "ScrollBar", "Slider",
    "Spinner",  "StatusBar", "Tab",         "TabItem",     "Text",       "ToolBar",      "ToolTip",   "Tree",
    "TreeItem", "Custom",    "Group",       "Thumb",       "DataGrid",   "DataItem",     "Document",  "SplitButton",
    "Window",   "Pane",      "Header",      "HeaderItem",  "Table",      "TitleBar",     "Separator", "SemanticZoom",
    "AppBar"};
}  // namespace

std::string_view control_type_name(std::int32_t id) {
  if (id < first_id || id >= first_id + static_cast<std::int32_t>(names.size())) return "Unknown";
  return names[static_cast<std::size_t>(id - first_id)];
}

std::optional<std::int32_t> control_type_id(std::string_view name) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return first_id + static_cast<std::int32_t>(i);
  }
  return std::nullopt;
}

}  // namespace vornu::platform::uia
