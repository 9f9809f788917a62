/*
 * Builds a simulated UI Automation from a JSON description. from_json_file parses the text and
 * hands it to from_json, which fills a new SimUia window by window: first the window with its
 * starting tree, then its timed changes, counted from the simulation's start. Trees are read by
 * one recursive function, and the first error ends the reading and is returned as a message.
 */
#include <nlohmann/json.hpp>

#include <array>
#include <cmath>
#include <fstream>

#include "core/base/text.hpp"
#include "platform/uia/control_types.hpp"
#include "platform/uia/sim/sim_uia.hpp"

namespace vornu::platform::uia::sim {

namespace {

// The position is the slot in SimNode::texts, so this order must stay the one text_index gives in
// sim_uia.cpp.
constexpr std::array<const char*, text_count> text_keys = {"name",     "automationId", "className",
                                                           "localizedControlType", "helpText", "frameworkId"};

// A value of the wrong type in j.value throws; from_json turns that into an error, but
// node_from_json called directly passes the exception on.
std::expected<std::shared_ptr<SimNode>, std::string> read_node(const nlohmann::json& j, int depth_left) {
  if (depth_left == 0) return std::unexpected("the tree is too deep for a description");
  if (!j.is_object()) return std::unexpected("an element is not an object");
  auto n = std::make_shared<SimNode>();
  const std::string type = j.value("controlType", std::string("Pane"));
  // An unknown type name is no error: it becomes 0, which control_type_name reads back as
  // "Unknown".
  n->control_type = control_type_id(type).value_or(0);
  for (std::size_t i = 0; i < text_count; ++i) {
    auto it = j.find(text_keys[i]);
    // A null text is left unset, just like a missing one.
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return std::unexpected(std::string("\"") + text_keys[i] + "\" is not a text");
    n->texts[i] = text::utf8_to_utf16(it->get<std::string>());
  }
  // The later key wins: with both present, "value" replaces "url".
  for (const char* key : {"url", "value"}) {
    if (auto it = j.find(key); it != j.end() && it->is_string()) n->value = text::utf8_to_utf16(it->get<std::string>());
  }
  n->generated_children = j.value("generatedChildren", std::size_t{0});
  n->chain_depth = j.value("chainDepth", std::size_t{0});
  // The code is written as a plain non-negative number, such as 2147500037 for 0x80004005; other
  // forms are ignored.
  if (auto it = j.find("childrenFault"); it != j.end() && it->is_number_unsigned()) {
    n->children_fault = Hresult{it->get<std::uint32_t>()};
  }
  if (auto kids = j.find("children"); kids != j.end()) {
    if (!kids->is_array()) return std::unexpected("\"children\" is not a list");
    for (const auto& k : *kids) {
      auto child = read_node(k, depth_left - 1);
      if (!child) return child;
      n->children.push_back(std::move(*child));
    }
  }
  return n;
}

// Rounds to the nearest nanosecond: 1.5 gives 1,500,000,000.
std::chrono::nanoseconds seconds(double s) {
  return std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(s * 1e9)));
}

}  // namespace

std::expected<std::shared_ptr<SimNode>, std::string> node_from_json(const nlohmann::json& j) {
  // The root has depth 512 and each level takes one, so a node on level 513 ends the recursion
  // with an error.
  return read_node(j, 512);
}

std::expected<std::shared_ptr<SimUia>, std::string> SimUia::from_json(const nlohmann::json& j) {
  try {
    auto sim = std::make_shared<SimUia>();
    sim->set_call_cost(std::chrono::microseconds(j.value("callCostUs", 0)));
    for (const auto& w : j.value("windows", nlohmann::json::array())) {
      SimWindow win;
      win.handle = w.at("handle").get<WindowHandle>();
      win.pid = w.at("pid").get<std::uint32_t>();
      win.title = text::utf8_to_utf16(w.value("title", std::string()));
      win.class_name = text::utf8_to_utf16(w.value("class", std::string()));
      win.visible = w.value("visible", true);
      if (auto t = w.find("tree"); t != w.end()) {
        // A fixture or dump file stands for its first window's tree.
        const nlohmann::json& e = t->contains("root") ? t->at("root").at("children").at(0) : *t;
        auto node = node_from_json(e);
        if (!node) return std::unexpected(node.error());
        win.tree = *node;
      }
      sim->add_window(std::move(win));
      // Read again from the JSON because win has been moved from.
      const WindowHandle h = w.at("handle").get<WindowHandle>();
      for (const auto& c : w.value("changes", nlohmann::json::array())) {
        auto node = node_from_json(c.at("tree"));
        if (!node) return std::unexpected(node.error());
        sim->change_tree_at(sim->start() + seconds(c.at("at").get<double>()), h, *node);
      }
      if (auto v = w.find("vanishAt"); v != w.end()) {
        // A null tree makes the window itself go at that time.
        sim->change_tree_at(sim->start() + seconds(v->get<double>()), h, nullptr);
      }
    }
    if (auto f = j.find("foreground"); f != j.end()) sim->set_foreground(f->get<WindowHandle>());
    return sim;
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string("bad UI Automation description: ") + e.what());
  }
}

std::expected<std::shared_ptr<SimUia>, std::string> SimUia::from_json_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::unexpected("cannot open " + path);
  // With exceptions turned off, a bad text gives a discarded value, tested next.
  nlohmann::json j = nlohmann::json::parse(in, nullptr, false);
  if (j.is_discarded()) return std::unexpected(path + " is not JSON");
  return from_json(j);
}

}  // namespace vornu::platform::uia::sim
