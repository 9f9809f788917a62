#include "capture/windows/active_speaker.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include "capture/windows/mic_sessions.hpp"
#include "capture/windows/open.hpp"
#include "core/base/log.hpp"
#include "core/base/text.hpp"
#include "core/meeting_detect/call_app.hpp"
#include "core/speaker_tags/element_filters.hpp"
#include "core/speaker_tags/text_rules.hpp"
#include "core/url/url.hpp"
#include "platform/uia/control_types.hpp"

namespace vornu::capture {

namespace {

namespace uia = platform::uia;
namespace st = speaker_tags;
using st::UiaElement;
using uia::Element;
using uia::PropertyId;
using Clock = st::ReaderClock;

constexpr std::array<PropertyId, 7> cached_properties = {
    PropertyId::ControlType,          PropertyId::Name,     PropertyId::AutomationId, PropertyId::ClassName,
    PropertyId::LocalizedControlType, PropertyId::HelpText, PropertyId::FrameworkId};

// Deep recursion is the one thing a caller's depth limit must not buy: trees are never read
// deeper than this, whatever the limit asks.
constexpr std::uint64_t depth_ceiling = 256;

std::string hr_text(uia::Hresult h) { return fmt::format("HRESULT 0x{:08X}", h.value); }

using ElementRef = uia::Ref<Element>;
using TableRef = uia::Ref<uia::CachedSubtree>;
constexpr std::uint32_t no_table = ~std::uint32_t{0};

// An element met while reading a root: the element itself, or its place in a cached subtree of
// the read (made into an element only when it is remembered); and whether it is or lies in a document.
struct Visit {
  ElementRef element;
  std::uint32_t table = no_table;
  std::uint32_t index = 0;
  bool in_doc = false;
};
// The elements met while reading one root, in pre-order.
using Visits = std::vector<Visit>;

struct Pinned {
  std::optional<std::string> url;
  ElementRef element;
  bool in_document = false;
  bool fits = false;  // its last read stayed within the limits
};

// Children read through one cache update, fetched one by one from the array.
struct Children {
  uia::Ref<uia::ElementArray> array;
  std::int32_t length = 0;
};

template <std::size_t N>
bool equal_bytes(const char* a, const char* b) {
  return std::memcmp(a, b, N) == 0;
}

// Equal texts. Control type names have at most 12 letters: a compare of a size known in advance
// is a load or two, where a loop or a call of memcmp takes many steps.
[[gnu::always_inline]] inline bool same_short_text(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  const char* x = a.data();
  const char* y = b.data();
  switch (a.size()) {
    case 0: return true;
    case 3: return equal_bytes<3>(x, y);
    case 4: return equal_bytes<4>(x, y);
    case 5: return equal_bytes<5>(x, y);
    case 6: return equal_bytes<6>(x, y);
    case 7: return equal_bytes<7>(x, y);
    case 8: return equal_bytes<8>(x, y);
    case 9: return equal_bytes<9>(x, y);
    case 10: return equal_bytes<10>(x, y);
    case 11: return equal_bytes<11>(x, y);
    case 12: return equal_bytes<12>(x, y);
    default: return a == b;
  }
}

// Whether `units` are all ASCII and spell `text`. A stored text passed the blank test and the cut
// already, so an equal one reads the same.
[[gnu::always_inline]] inline bool same_ascii(std::u16string_view units, const std::string& text) {
  if (units.size() != text.size()) return false;
  const char16_t* u = units.data();
  const char* t = text.data();
  char16_t differ = 0;
  for (std::size_t i = 0; i < units.size(); ++i) {
    differ |= static_cast<char16_t>((u[i] ^ static_cast<unsigned char>(t[i])) | (u[i] & 0xFF80));
  }
  return differ == 0;
}

// The units from `out.size()` on, decoded and appended to `out`; an unpaired surrogate becomes U+FFFD.
[[gnu::noinline]] void append_utf16_rest(std::u16string_view units, std::string& out) {
  for (std::size_t i = out.size(); i < units.size(); ++i) {
    const char32_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      text::append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (char32_t(units[i + 1]) - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      text::append_utf8(out, 0xFFFD);
    } else {
      text::append_utf8(out, u);
    }
  }
}

void utf16_to_utf8_into(std::u16string_view units, std::string& out);

[[gnu::noinline]] void utf16_to_utf8_with_room(std::u16string_view units, std::string& out) {
  out.reserve(units.size());
  utf16_to_utf8_into(units, out);
}

// UTF-16 to UTF-8 into `out`, which keeps its room; an unpaired surrogate becomes U+FFFD.
// Nearly every text is ASCII and fits the room an earlier read left: that takes a way without
// calls, copied unit for unit, four at a time; more room and the rest of the text are had out of line.
void utf16_to_utf8_into(std::u16string_view units, std::string& out) {
  if (units.size() > out.capacity()) [[unlikely]] return utf16_to_utf8_with_room(units, out);
  out.resize_and_overwrite(units.size(), [&](char* p, std::size_t) {
    const char16_t* u = units.data();
    const std::size_t n = units.size();
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
      if ((u[i] | u[i + 1] | u[i + 2] | u[i + 3]) >= 0x80) break;
      p[i] = static_cast<char>(u[i]);
      p[i + 1] = static_cast<char>(u[i + 1]);
      p[i + 2] = static_cast<char>(u[i + 2]);
      p[i + 3] = static_cast<char>(u[i + 3]);
    }
    for (; i < n && u[i] < 0x80; ++i) p[i] = static_cast<char>(u[i]);
    return i;
  });
  if (out.size() < units.size()) [[unlikely]] append_utf16_rest(units, out);
}

// The node at `i` of `nodes`, reusing what an earlier read left there: its texts and children
// keep their room, and every field is written again.
UiaElement& node_at(std::vector<UiaElement>& nodes, std::size_t i) {
  if (i < nodes.size()) return nodes[i];
  return nodes.emplace_back();
}

using namespace std::string_view_literals;

[[gnu::always_inline]] inline bool is_document(const UiaElement& n) {
  return n.controlType.size() == 8 && equal_bytes<8>(n.controlType.data(), "Document");
}
bool is_chrome_document(const UiaElement& n) { return is_document(n) && n.frameworkId == "Chrome"sv; }
bool is_web_content(const UiaElement& n) {
  return is_document(n) || n.frameworkId == "Chrome"sv || n.className == "Chrome_RenderWidgetHostHWND"sv;
}

std::string base_name(std::string_view exe) {
  const auto slash = exe.find_last_of("\\/");
  if (slash != std::string_view::npos) exe = exe.substr(slash + 1);
  return std::string(text::trim(exe));
}

std::optional<st::MeetingAppKind> window_kind(std::string_view base) {
  switch (call_app_kind(base)) {
    case CallApp::Zoom: return st::MeetingAppKind::Zoom;
    case CallApp::Teams: return st::MeetingAppKind::Teams;
    case CallApp::Browser:
      for (std::string_view b : {"chrome.exe", "msedge.exe", "brave.exe", "arc.exe"}) {
        if (text::ascii_iequals(base, b)) return st::MeetingAppKind::Browser;
      }
      return std::nullopt;
    default: return std::nullopt;
  }
}

class UiaReader final : public st::MeetingAppReader {
 public:
  UiaReader(std::shared_ptr<uia::WindowSystem> sys, std::shared_ptr<platform::audio::AudioSystem> audio,
            std::unique_ptr<uia::Automation> automation, std::shared_ptr<uia::CacheRequest> element_request,
            std::shared_ptr<uia::CacheRequest> children_request, std::shared_ptr<uia::CacheRequest> raw_request,
            std::shared_ptr<uia::CacheRequest> subtree_request, std::shared_ptr<uia::CacheRequest> raw_subtree_request,
            std::shared_ptr<uia::Condition> call_control, bool live, bool control_view)
      : sys_(std::move(sys)),
        audio_(std::move(audio)),
        automation_(std::move(automation)),
        element_request_(std::move(element_request)),
        children_request_(std::move(children_request)),
        raw_children_request_(std::move(raw_request)),
        subtree_request_(std::move(subtree_request)),
        raw_subtree_request_(std::move(raw_subtree_request)),
        call_control_condition_(std::move(call_control)),
        own_pid_(audio_->current_process_id()),
        live_(live),
        control_view_(control_view) {}

  ~UiaReader() override {
    last_elements_.clear();
    spare_elements_.clear();
    last_tables_.clear();
    new_tables_.clear();
    last_windows_.clear();
    pins_.clear();
    document_roots_.clear();
    device_enumerator_.reset();
    call_control_condition_.reset();
    element_request_.reset();
    children_request_.reset();
    raw_children_request_.reset();
    subtree_request_.reset();
    raw_subtree_request_.reset();
    automation_.reset();
    sys_->com_uninitialize();
  }

  std::vector<st::WindowCandidate> find_meeting_window(Clock::time_point deadline) override {
    document_roots_.clear();
    const auto table = process_table(*audio_);
    process_names_.clear();
    std::unordered_map<std::uint32_t, const ProcessEntry*> by_pid;
    for (const auto& e : table) {
      process_names_[e.pid] = e.exe_name;
      by_pid[e.pid] = &e;
    }
    const auto holders = microphone_holders(by_pid);

    std::vector<uia::WindowHandle> handles;
    (void)sys_->enum_windows([&](uia::WindowHandle h) {
      handles.push_back(h);
      return true;
    });
    const uia::WindowHandle fg = sys_->foreground_window();
    const std::uint32_t fg_pid = fg ? sys_->window_process_id(fg) : 0;

    std::vector<st::WindowCandidate> out;
    for (uia::WindowHandle h : handles) {
      if (sys_->now() > deadline) break;
      const std::uint32_t pid = sys_->window_process_id(h);
      const bool visible = sys_->is_window_visible(h);
      if (!visible || pid == 0 || pid == own_pid_) continue;
      auto name = process_names_.find(pid);
      if (name == process_names_.end()) continue;
      auto kind = window_kind(base_name(name->second));
      if (!kind) continue;
      st::WindowCandidate c;
      c.title = window_string(h, 512, false);
      c.class_name = window_string(h, 256, true);
      c.window = h;
      c.pid = pid;
      c.foreground = pid == fg_pid;
      c.microphone = holders.contains(pid);
      c.kind = *kind;
      out.push_back(std::move(c));
    }
    const auto gone = [&](uia::WindowHandle h) {
      return std::none_of(out.begin(), out.end(), [&](const st::WindowCandidate& c) { return c.window == h; });
    };
    std::erase_if(pins_, [&](const auto& p) { return gone(p.first); });
    std::erase_if(whole_fits_, [&](const auto& p) { return gone(p.first); });
    std::erase_if(no_subtree_, [&](uia::WindowHandle h) { return gone(h); });
    return out;
  }

  void read_speaker_tree_into(st::MeetingAppKind kind, const std::vector<st::WindowCandidate>& windows,
                              const st::TreeReadLimits& limits, bool skip_web_content,
                              st::SpeakerTreeRead& out) override {
    Walk w{limits, kind == st::MeetingAppKind::Browser && !skip_web_content, !skip_web_content && live_,
           skip_web_content};
    w.limits.max_depth = std::min(limits.max_depth, depth_ceiling);
    out.root_windows.clear();
    out.root_pinned.clear();
    out.truncated = 0;
    out.failed = false;
    std::size_t used = 0;  // roots of `out` written by this read; the rest are an earlier read's
    // The visit lists of this read, in lists an earlier read emptied.
    std::vector<Visits> new_elements = std::move(spare_elements_);
    std::size_t rows = 0;
    const auto next_visits = [&]() -> Visits& {
      if (rows == new_elements.size()) new_elements.emplace_back();
      Visits& v = new_elements[rows];
      v.clear();
      return v;
    };
    new_windows_.clear();
    new_tables_.clear();
    w.tables = &new_tables_;

    for (const auto& win : windows) {
      if (past(w)) {
        ++w.truncated;
        break;
      }
      const uia::WindowHandle h = win.window;
      if (w.keep) set_transaction_budget(limits.deadline);
      w.visits = nullptr;  // a pinned read adds nothing to any visit list
      w.refused = false;
      const bool subtrees = w.keep && subtree_request_ && raw_subtree_request_ && !no_subtree_.contains(h);
      if (w.keep && pinned_read(w, h, node_at(out.roots, used), subtrees)) {
        if (w.refused) no_subtree_.insert(h);
        ++used;
        out.root_windows.push_back(h);
        out.root_pinned.push_back(true);
        next_visits();
        ++rows;
        new_windows_.emplace_back(h, pins_[h].url);
        continue;
      }
      // A window read whole within the limits last time is read a subtree at a time.
      auto fits = whole_fits_.find(h);
      w.subtrees = subtrees && fits != whole_fits_.end() && fits->second;
      const std::uint64_t truncated_before = w.truncated;
      const bool failed_before = out.failed;
      std::vector<ElementRef> roots;
      if (!w.browser) {
        auto el = automation_->element_from_handle_build_cache(h, *element_request_);
        if (!el || !*el) {
          out.failed = true;
          whole_fits_.erase(h);
          continue;
        }
        roots.push_back(std::move(*el));
      } else if (auto it = document_roots_.find(h); it != document_roots_.end() && !it->second.empty()) {
        roots = it->second;
      } else {
        auto found = find_meet_documents(h, limits.deadline);
        if (!found) {
          out.failed = true;
          whole_fits_.erase(h);
          continue;
        }
        roots = std::move(*found);
      }
      for (auto& root : roots) {
        if (past(w)) {
          ++w.truncated;
          break;
        }
        Visits& visits = next_visits();
        w.visits = w.keep ? &visits : nullptr;
        UiaElement& node = node_at(out.roots, used);
        read_element_node_into(*root, node);
        ++w.nodes_read;
        const bool in_doc = is_document(node);
        if (w.keep) visits.push_back({root, no_table, 0, in_doc});
        if (w.browser && is_chrome_document(node)) node.url = read_document_url(*root);
        if (w.skip_web && is_web_content(node)) {
          node.children.clear();
        } else if (!walk_element_children(w, node, *root, in_doc, 0)) {
          w.visits = nullptr;
          out.failed = true;
          document_roots_.erase(h);
          continue;
        }
        w.visits = nullptr;
        ++rows;
        new_windows_.emplace_back(h, node.url);
        ++used;
        out.root_windows.push_back(h);
        out.root_pinned.push_back(false);
      }
      if (w.refused) no_subtree_.insert(h);
      if (w.keep) whole_fits_[h] = w.truncated == truncated_before && out.failed == failed_before;
    }
    w.visits = nullptr;
    w.tables = nullptr;
    out.roots.resize(used);
    new_elements.resize(rows);
    if (w.keep) {
      std::swap(last_elements_, new_elements);
      std::swap(last_windows_, new_windows_);
      std::swap(last_tables_, new_tables_);
    }
    new_tables_.clear();
    // Whichever lists are not kept release their elements and wait for the next read.
    for (auto& v : new_elements) v.clear();
    spare_elements_ = std::move(new_elements);
    out.truncated = w.truncated;
  }

  std::optional<std::string> cached_name(std::uint32_t pid) override {
    auto it = process_names_.find(pid);
    if (it == process_names_.end()) return std::nullopt;
    return it->second;
  }

  bool window_at(std::size_t row, std::size_t index) override {
    if (row >= last_windows_.size() || row >= last_elements_.size() || index >= last_elements_[row].size()) {
      return false;
    }
    const Visit& v = last_elements_[row][index];
    ElementRef element = v.element;
    if (!element) {
      auto made = v.table < last_tables_.size() ? last_tables_[v.table].first->element(v.index)
                                                 : uia::Result<ElementRef>(std::unexpected(uia::hr::invalid_arg));
      if (!made || !*made) return false;
      element = std::move(*made);
    }
    // Its subtree was part of that read: when the read stayed within the limits, so does the subtree.
    const uia::WindowHandle h = last_windows_[row].first;
    auto fits = whole_fits_.find(h);
    pins_[h] = Pinned{last_windows_[row].second, std::move(element), v.in_doc, fits != whole_fits_.end() && fits->second};
    return true;
  }

  void clear_reader_cache() override { pins_.clear(); }

  st::CallControl call_control_state(std::uint64_t window, Clock::time_point deadline) override {
    if (!live_ || !call_control_condition_) return st::CallControl::Unknown;
    set_transaction_budget(deadline);
    auto el = automation_->element_from_handle_build_cache(window, *element_request_);
    if (!el || !*el) return st::CallControl::Unknown;
    auto found = (*el)->find_first_build_cache(uia::TreeScope::Descendants, *call_control_condition_,
                                               *element_request_);
    if (!found) return st::CallControl::Unknown;
    if (!*found) return st::CallControl::Absent;
    return st::is_hang_up_name(read_element_node(**found)) ? st::CallControl::Present : st::CallControl::Absent;
  }

 private:
  struct Walk {
    st::TreeReadLimits limits;
    bool browser;
    bool keep;
    bool skip_web;
    std::uint64_t nodes_read = 0;
    std::uint64_t truncated = 0;
    Visits* visits = nullptr;  // where the elements met go, in keep mode
    // The subtrees cached by this read, each with whether it holds the raw view.
    std::vector<std::pair<TableRef, bool>>* tables = nullptr;
    bool subtrees = false;  // this window's children are read a subtree at a time
    bool refused = false;   // a subtree could not be had where the children one by one could
  };

  bool past(const Walk& w) { return sys_->now() > w.limits.deadline; }
  bool spent(const Walk& w) { return w.nodes_read >= w.limits.max_elements || past(w); }

  std::string window_string(uia::WindowHandle h, std::int32_t room, bool class_name) {
    std::u16string units;
    const std::int32_t n = class_name ? sys_->class_name(h, units, room) : sys_->window_text(h, units, room);
    if (n <= 0) return {};
    units.resize(std::min<std::size_t>(units.size(), static_cast<std::size_t>(std::min(n, room))));
    return text::utf16_to_utf8_lossy(units);
  }

  std::unordered_set<std::uint32_t> microphone_holders(
      const std::unordered_map<std::uint32_t, const ProcessEntry*>& by_pid) {
    std::unordered_set<std::uint32_t> holders;
    if (!device_enumerator_) {
      auto en = audio_->create_enumerator();
      if (!en || !*en) return holders;
      device_enumerator_ = std::move(*en);
    }
    auto pids = audio_session_pids(*device_enumerator_, platform::audio::DataFlow::Capture);
    if (!pids) {
      device_enumerator_.reset();
      return holders;
    }
    for (std::uint32_t start : *pids) {
      const ProcessEntry* found = nullptr;
      std::uint32_t cur = start;
      for (int looked = 0; looked < 16; ++looked) {
        if (cur == own_pid_) break;
        auto it = by_pid.find(cur);
        if (it == by_pid.end()) break;
        if (call_app_kind(base_name(it->second->exe_name)) != CallApp::None) {
          found = it->second;
          break;
        }
        if (it->second->parent_pid == 0 || it->second->parent_pid == cur) break;
        cur = it->second->parent_pid;
      }
      if (!found) continue;
      for (int moves = 0; moves < 16; ++moves) {
        auto parent = by_pid.find(found->parent_pid);
        if (parent == by_pid.end() || found->parent_pid == own_pid_ || found->parent_pid == found->pid ||
            !text::ascii_iequals(parent->second->exe_name, found->exe_name)) {
          break;
        }
        found = parent->second;
      }
      holders.insert(found->pid);
    }
    return holders;
  }

  void set_transaction_budget(Clock::time_point deadline) {
    using namespace std::chrono;
    const auto now = sys_->now();
    const auto left = deadline > now ? duration_cast<milliseconds>(deadline - now) : milliseconds(0);
    const auto budget = left < milliseconds(50) ? milliseconds(50) : std::min(left, milliseconds(250));
    (void)automation_->set_transaction_timeout(budget);
  }

  // Into `out`, reusing its room: absent when the read fails or the text is blank.
  [[gnu::always_inline]] void text_property(Element& e, PropertyId id, std::optional<std::string>& out) {
    auto units = e.cached_text(id);
    text_into(units ? *units : std::u16string_view(), out);
  }

  [[gnu::always_inline]] static void text_into(std::u16string_view units, std::optional<std::string>& out) {
    if (units.empty()) {
      out.reset();
      return;
    }
    // Mostly the text the last read left there: then nothing is written.
    if (out && same_ascii(units, *out)) return;
    std::string& t = out ? *out : out.emplace();
    utf16_to_utf8_into(units, t);
    // A text that begins with a printable ASCII character is not blank.
    const auto first = static_cast<unsigned char>(t[0]);
    if (!(first > 0x20 && first < 0x80) && text::trim(t).empty()) {
      out.reset();
      return;
    }
    // 200 characters take at least 200 bytes.
    if (t.size() > 200) t.resize(text::utf8_cut(t, 200).size());
  }

  UiaElement read_element_node(Element& e) {
    UiaElement n;
    read_element_node_into(e, n);
    return n;
  }

  // Every field but the children, which the walk writes.
  void read_element_node_into(Element& e, UiaElement& n) {
    auto type = e.cached_control_type();
    const std::string_view name = type ? uia::control_type_name(*type) : "Unknown";
    if (!same_short_text(n.controlType, name)) n.controlType = name;  // mostly the type it had in the last read
    text_property(e, PropertyId::Name, n.name);
    text_property(e, PropertyId::AutomationId, n.automationId);
    text_property(e, PropertyId::ClassName, n.className);
    text_property(e, PropertyId::LocalizedControlType, n.localizedControlType);
    text_property(e, PropertyId::HelpText, n.helpText);
    text_property(e, PropertyId::FrameworkId, n.frameworkId);
    n.url.reset();
  }

  // The same from a cached subtree's entry.
  static void read_cached_node_into(const uia::CachedNode& c, UiaElement& n) {
    static_assert(uia::subtree_text_properties == std::array{PropertyId::Name, PropertyId::AutomationId,
                                                             PropertyId::ClassName, PropertyId::LocalizedControlType,
                                                             PropertyId::HelpText, PropertyId::FrameworkId});
    const std::string_view name = uia::control_type_name(c.control_type);
    if (!same_short_text(n.controlType, name)) n.controlType = name;
    text_into(c.texts[0], n.name);
    text_into(c.texts[1], n.automationId);
    text_into(c.texts[2], n.className);
    text_into(c.texts[3], n.localizedControlType);
    text_into(c.texts[4], n.helpText);
    text_into(c.texts[5], n.frameworkId);
    n.url.reset();
  }

  std::optional<std::string> read_document_url(Element& e) {
    auto pattern = e.value_pattern();
    if (!pattern || !*pattern) return std::nullopt;
    auto value = (*pattern)->current_value();
    if (!value) return std::nullopt;
    const std::string raw = text::utf16_to_utf8_lossy(*value);
    auto parsed = url::Url::parse(text::trim(raw));
    if (!parsed || (parsed->scheme() != "http" && parsed->scheme() != "https")) return std::nullopt;
    return st::clip_to_200_chars(parsed->href());
  }

  std::optional<Children> cached_children(Element& e, bool in_document) {
    const auto& request = in_document && !control_view_ ? *raw_children_request_ : *children_request_;
    auto refreshed = e.build_updated_cache(request);
    if (!refreshed || !*refreshed) return std::nullopt;
    Children c;
    auto array = (*refreshed)->cached_children();
    if (!array || !*array) return c;
    auto length = (*array)->length();
    if (!length || *length <= 0) return c;
    c.array = std::move(*array);
    c.length = *length;
    return c;
  }

  ElementRef child(const Children& c, std::int32_t i) {
    auto item = c.array->item(i);
    if (!item) return nullptr;
    return std::move(*item);
  }

  // Fills `parent.children` with the children read, in place of what an earlier read left there.
  void walk_children(Walk& w, UiaElement& parent, const Children& kids, std::uint64_t depth, bool parent_in_doc) {
    const auto count = std::min<std::uint64_t>(static_cast<std::uint64_t>(kids.length), w.limits.max_children);
    auto& nodes = parent.children;
    // Room for all, so that a node stays put while its own children are read.
    nodes.reserve(count);
    std::size_t used = 0;
    std::size_t have = nodes.size();  // nodes an earlier read left, to be written again
    for (std::uint64_t i = 0; i < count; ++i) {
      if (spent(w)) {
        ++w.truncated;
        break;
      }
      ElementRef el = child(kids, static_cast<std::int32_t>(i));
      if (!el) continue;
      Element& e = *el;
      UiaElement& node = used < have ? nodes[used] : (++have, nodes.emplace_back());
      ++used;
      read_element_node_into(e, node);
      ++w.nodes_read;
      const bool in_doc = parent_in_doc || is_document(node);
      if (w.visits) w.visits->push_back({std::move(el), no_table, 0, in_doc});
      bool walked = false;
      if (st::is_walkable_element(node, &parent) && !(w.skip_web && is_web_content(node))) {
        if (w.browser && is_chrome_document(node)) node.url = read_document_url(e);
        if (depth + 2 >= w.limits.max_depth || spent(w)) {
          ++w.truncated;
        } else if (auto grand = cached_children(e, in_doc)) {
          walk_children(w, node, *grand, depth + 1, in_doc);
          walked = true;
        }
      }
      if (!walked) node.children.clear();
    }
    nodes.resize(used);
  }

  bool raw_view(bool in_document) const { return in_document && !control_view_; }

  // The subtree of `e` cached in the view its children are read in, added to the read's
  // subtrees; its number there, or none.
  std::optional<std::uint32_t> cache_subtree(Walk& w, Element& e, bool in_doc) {
    const bool raw = raw_view(in_doc);
    // Elements a walk can use, and room for what it passes over (a pane it does not enter,
    // children beyond the limit); a subtree much larger is read one by one.
    const auto most = static_cast<std::uint32_t>(std::min<std::uint64_t>(w.limits.max_elements * 4, 1u << 24));
    auto t = e.build_cached_subtree(raw ? *raw_subtree_request_ : *subtree_request_, most);
    if (!t || !*t || (*t)->nodes().empty()) return std::nullopt;
    w.tables->emplace_back(std::move(*t), raw);
    return static_cast<std::uint32_t>(w.tables->size() - 1);
  }

  // The children of `e` into `node`: from one cached subtree when the window is read so, else
  // (or when that cannot be had) one by one; false when they cannot be read.
  bool walk_element_children(Walk& w, UiaElement& node, Element& e, bool in_doc, std::uint64_t depth) {
    if (w.subtrees) {
      if (auto t = cache_subtree(w, e, in_doc)) {
        walk_cached_children(w, node, *t, 0, depth, in_doc);
        return true;
      }
    }
    auto kids = cached_children(e, in_doc);
    if (!kids) return false;
    if (w.subtrees) w.refused = true;
    walk_children(w, node, *kids, depth, in_doc);
    return true;
  }

  static constexpr std::size_t prefetch_ahead = 2;
  [[gnu::always_inline]] static void prefetch(const UiaElement& n) {
    const char* p = reinterpret_cast<const char*>(&n);
    for (std::size_t off = 0; off < sizeof(UiaElement); off += 64) __builtin_prefetch(p + off, 1);
  }

  // As walk_children, over the children of entry `at` of a cached subtree: the same limits and
  // the same elements, without a call for each. The deadline was the subtree's call's to keep.
  void walk_cached_children(Walk& w, UiaElement& parent, std::uint32_t table, std::uint32_t at, std::uint64_t depth,
                            bool parent_in_doc) {
    // The subtree stays in the read's list while its texts are read; the list may grow meanwhile.
    uia::CachedSubtree& subtree = *(*w.tables)[table].first;
    const bool raw = (*w.tables)[table].second;
    const std::span<const uia::CachedNode> entries = subtree.nodes();
    const std::uint32_t end = entries[at].end;
    std::uint64_t count = 0;
    for (std::uint32_t j = at + 1; j < end && count < w.limits.max_children; j = entries[j].end) ++count;
    auto& nodes = parent.children;
    nodes.reserve(count);
    std::size_t used = 0;
    std::size_t have = nodes.size();
    std::uint32_t j = at + 1;
    // The nodes of the last read were evicted since by the subtree's own; asked for a few ahead,
    // their loads overlap.
    for (std::size_t k = 0; k < std::min(have, prefetch_ahead); ++k) prefetch(nodes[k]);
    for (std::uint64_t i = 0; i < count; ++i) {
      if (w.nodes_read >= w.limits.max_elements) {
        ++w.truncated;
        break;
      }
      if (used + prefetch_ahead < have) prefetch(nodes[used + prefetch_ahead]);
      const std::uint32_t here = j;
      const uia::CachedNode& entry = entries[here];
      j = entry.end;
      UiaElement& node = used < have ? nodes[used] : (++have, nodes.emplace_back());
      ++used;
      read_cached_node_into(entry, node);
      ++w.nodes_read;
      const bool in_doc = parent_in_doc || is_document(node);
      if (w.visits) w.visits->push_back({nullptr, table, here, in_doc});
      bool walked = false;
      if (st::is_walkable_element(node, &parent) && !(w.skip_web && is_web_content(node))) {
        const bool document = w.browser && is_chrome_document(node);
        ElementRef el;
        if (document || raw_view(in_doc) != raw) {
          auto made = subtree.element(here);
          if (made && *made) el = std::move(*made);
        }
        if (document) node.url = el ? read_document_url(*el) : std::nullopt;
        if (depth + 2 >= w.limits.max_depth || w.nodes_read >= w.limits.max_elements) {
          ++w.truncated;
        } else if (raw_view(in_doc) == raw) {
          // Most elements have no children: nothing to walk, and nothing left of an earlier read.
          if (entry.end != here + 1) walk_cached_children(w, node, table, here, depth + 1, in_doc);
          else node.children.clear();
          walked = true;
        } else if (el) {
          // Inside a document the children are read in the other view: a subtree of their own.
          walked = walk_element_children(w, node, *el, in_doc, depth + 1);
        }
      }
      if (!walked) node.children.clear();
    }
    nodes.resize(used);
  }

  // The window's tree from its remembered element, into `root`; false when the pin is unusable
  // (and then dropped).
  bool pinned_read(Walk& w, uia::WindowHandle h, UiaElement& root, bool subtrees) {
    auto it = pins_.find(h);
    if (it == pins_.end()) return false;
    Pinned pin = it->second;
    const std::uint64_t truncated_before = w.truncated;
    // A remembered element read within the limits last time is read a subtree at a time.
    w.subtrees = subtrees && pin.fits;
    bool refused = false;
    const bool ok = [&] {
      // In browser mode the root is a document standing for the page, the pinned node its child.
      UiaElement& node = w.browser ? node_at(root.children, 0) : root;
      if (w.subtrees) {
        if (auto t = cache_subtree(w, *pin.element, pin.in_document)) {
          uia::CachedSubtree& subtree = *(*w.tables)[*t].first;
          const bool raw = (*w.tables)[*t].second;
          read_cached_node_into(subtree.nodes()[0], node);
          ++w.nodes_read;
          if (!st::is_walkable_element(node)) {
            node.children.clear();
            return true;
          }
          const bool in_doc = pin.in_document || is_document(node);
          if (raw_view(in_doc) == raw) {
            walk_cached_children(w, node, *t, 0, 0, in_doc);
            return true;
          }
          auto el = subtree.element(0);
          return el && *el && walk_element_children(w, node, **el, in_doc, 0);
        }
        refused = true;
      }
      auto refreshed = pin.element->build_updated_cache(*element_request_);
      if (!refreshed || !*refreshed) return false;
      read_element_node_into(**refreshed, node);
      ++w.nodes_read;
      if (st::is_walkable_element(node)) {
        const bool in_doc = pin.in_document || is_document(node);
        auto kids = cached_children(**refreshed, in_doc);
        if (!kids) return false;
        walk_children(w, node, *kids, 0, in_doc);
      } else {
        node.children.clear();
      }
      return true;
    }();
    if (!ok) {
      pins_.erase(h);
      return false;
    }
    if (refused) w.refused = true;
    it->second.fits = w.truncated == truncated_before;
    if (w.browser) {
      root.children.resize(1);
      root.controlType = "Document";
      root.name.reset();
      root.automationId.reset();
      root.className.reset();
      root.localizedControlType.reset();
      root.helpText.reset();
      root.frameworkId = "Chrome";
      root.url = pin.url;
    }
    return true;
  }

  std::optional<std::vector<ElementRef>> find_meet_documents(uia::WindowHandle h, Clock::time_point deadline) {
    auto window = automation_->element_from_handle_build_cache(h, *element_request_);
    if (!window || !*window) return std::nullopt;
    std::vector<ElementRef> level{*window};
    std::vector<ElementRef> found;
    for (int expanded = 0; !level.empty() && expanded < 14; ++expanded) {
      std::vector<ElementRef> next;
      for (auto& el : level) {
        if (sys_->now() > deadline) {
          level.clear();
          next.clear();
          break;
        }
        auto kids = cached_children(*el, false);
        if (!kids || !kids->array) continue;
        for (std::int32_t i = 0; i < std::min(kids->length, 50); ++i) {
          auto c = child(*kids, i);
          if (!c) continue;
          UiaElement node = read_element_node(*c);
          const auto& t = node.controlType;
          if (t == "Pane" || t == "Group" || t == "Window" || t == "Custom") {
            next.push_back(std::move(c));
          } else if (is_chrome_document(node) && st::is_meet_url(read_document_url(*c))) {
            found.push_back(std::move(c));
          }
        }
      }
      level = std::move(next);
    }
    document_roots_[h] = found;
    return found;
  }

  std::shared_ptr<uia::WindowSystem> sys_;
  std::shared_ptr<platform::audio::AudioSystem> audio_;
  std::unique_ptr<uia::Automation> automation_;
  std::shared_ptr<uia::CacheRequest> element_request_;
  std::shared_ptr<uia::CacheRequest> children_request_;
  std::shared_ptr<uia::CacheRequest> raw_children_request_;
  // Whole subtrees; none where they cannot be asked for, and then every read goes one by one.
  std::shared_ptr<uia::CacheRequest> subtree_request_;
  std::shared_ptr<uia::CacheRequest> raw_subtree_request_;
  std::shared_ptr<uia::Condition> call_control_condition_;
  std::unique_ptr<platform::audio::DeviceEnumerator> device_enumerator_;
  std::vector<Visits> last_elements_;
  std::vector<std::pair<uia::WindowHandle, std::optional<std::string>>> last_windows_;
  // Room a read reuses: emptied visit lists, and the window list that is not the last one.
  std::vector<Visits> spare_elements_;
  std::vector<std::pair<uia::WindowHandle, std::optional<std::string>>> new_windows_;
  // The subtrees the last kept read's visits point into, and those of the read under way.
  std::vector<std::pair<TableRef, bool>> last_tables_;
  std::vector<std::pair<TableRef, bool>> new_tables_;
  // Windows whose last whole read stayed within the limits, and those whose subtrees cannot be
  // had while their children one by one can; both forgotten when a search no longer lists them.
  std::map<uia::WindowHandle, bool> whole_fits_;
  std::set<uia::WindowHandle> no_subtree_;
  std::map<uia::WindowHandle, std::vector<ElementRef>> document_roots_;
  std::unordered_map<std::uint32_t, std::string> process_names_;
  std::map<uia::WindowHandle, Pinned> pins_;
  std::uint32_t own_pid_;
  bool live_;
  bool control_view_;
};

uia::Result<std::shared_ptr<uia::CacheRequest>> make_cache_request(uia::Automation& a,
                                                                   std::shared_ptr<uia::Condition> filter,
                                                                   uia::TreeScope scope) {
  auto r = a.create_cache_request();
  if (!r) return r;
  if (!*r) return std::unexpected(uia::hr::ok);
  for (PropertyId id : cached_properties) {
    if (auto h = (*r)->add_property(id); h.failed()) return std::unexpected(h);
  }
  if (auto h = (*r)->set_tree_filter(std::move(filter)); h.failed()) return std::unexpected(h);
  if (auto h = (*r)->set_tree_scope(scope); h.failed()) return std::unexpected(h);
  return r;
}

template <class T>
uia::Result<std::shared_ptr<T>> need_object(uia::Result<std::shared_ptr<T>> r) {
  if (!r) return r;
  if (!*r) return std::unexpected(uia::hr::ok);
  return r;
}

uia::Result<std::shared_ptr<uia::Condition>> make_call_control_condition(uia::Automation& a) {
  std::vector<std::shared_ptr<uia::Condition>> any;
  auto id = need_object(a.create_property_condition(PropertyId::AutomationId, u"hangup-button", true));
  if (!id) return id;
  any.push_back(std::move(*id));
  for (const char16_t* name : {u"Leave", u"Hang up", u"End call", u"退出", u"切断", u"切る", u"終了", u"通話を終了"}) {
    auto c = need_object(a.create_property_condition(PropertyId::Name, std::u16string(name), false));
    if (!c) return c;
    any.push_back(std::move(*c));
  }
  auto names = need_object(a.create_or_condition(std::move(any)));
  if (!names) return names;
  auto button = need_object(a.create_property_condition(PropertyId::ControlType, uia::button_control_type, false));
  if (!button) return button;
  auto split =
      need_object(a.create_property_condition(PropertyId::ControlType, uia::split_button_control_type, false));
  if (!split) return split;
  auto types = need_object(a.create_or_condition({std::move(*button), std::move(*split)}));
  if (!types) return types;
  return need_object(a.create_and_condition(std::move(*types), std::move(*names)));
}

class UiaOpener final : public st::SpeakerTagsOpener {
 public:
  UiaOpener(std::shared_ptr<uia::WindowSystem> sys, std::shared_ptr<platform::audio::AudioSystem> audio,
            std::shared_ptr<const platform::Environment> env, std::uint8_t for_dump)
      : sys_(std::move(sys)), audio_(std::move(audio)), env_(std::move(env)), for_dump_(for_dump) {}

  std::unique_ptr<st::MeetingAppReader> open_reader() override {
    if (auto h = sys_->com_initialize_multithreaded(); h.failed()) {
      log::warn(active_speaker_log_target, "speaker tags: COM: {}", hr_text(h));
      return nullptr;
    }
    if (auto h = sys_->lower_thread_priority(); h.failed()) {
      log::info(active_speaker_log_target, "speaker tags: cannot lower the thread priority: {}", hr_text(h));
    }
    const bool live = for_dump_ == 0;
    auto made = make_parts(live);
    if (!made) {
      log::warn(active_speaker_log_target, "speaker tags: UI Automation is not available: {}", hr_text(made.error()));
      sys_->com_uninitialize();
      return nullptr;
    }
    auto& [automation, element, children, raw, subtree, raw_subtree] = *made;
    std::shared_ptr<uia::Condition> call_control;
    if (auto c = make_call_control_condition(*automation)) {
      call_control = std::move(*c);
    } else {
      log::info(active_speaker_log_target, "speaker tags: no call-control lookup: {}", hr_text(c.error()));
    }
    bool control_view = false;
    if (env_) {
      auto v = env_->raw("SPEAKER_TAGS_CONTROL_VIEW");
      control_view = v && text::utf8_valid(*v) && text::trim(*v) == "1";
    }
    return std::make_unique<UiaReader>(sys_, audio_, std::move(automation), std::move(element), std::move(children),
                                       std::move(raw), std::move(subtree), std::move(raw_subtree),
                                       std::move(call_control), live, control_view);
  }

 private:
  struct Parts {
    std::unique_ptr<uia::Automation> automation;
    std::shared_ptr<uia::CacheRequest> element;
    std::shared_ptr<uia::CacheRequest> children;
    std::shared_ptr<uia::CacheRequest> raw;
    std::shared_ptr<uia::CacheRequest> subtree;
    std::shared_ptr<uia::CacheRequest> raw_subtree;
  };

  uia::Result<Parts> make_parts(bool live) {
    using std::chrono::milliseconds;
    auto automation = sys_->create_automation();
    if (!automation) return std::unexpected(automation.error());
    if (!*automation) return std::unexpected(uia::hr::ok);
    auto& a = **automation;
    // Only IUIAutomation2 takes time-outs; without it the defaults stand.
    if (!a.set_connection_timeout(milliseconds(live ? 250 : 1000)).failed()) {
      (void)a.set_transaction_timeout(milliseconds(live ? 500 : 3000));
    }
    auto control = need_object(a.control_view_condition());
    if (!control) return std::unexpected(control.error());
    auto raw_view = need_object(a.raw_view_condition());
    if (!raw_view) return std::unexpected(raw_view.error());
    auto element = make_cache_request(a, *control, uia::TreeScope::Element);
    if (!element) return std::unexpected(element.error());
    const auto element_and_children =
        static_cast<uia::TreeScope>(static_cast<std::uint32_t>(uia::TreeScope::Element) |
                                    static_cast<std::uint32_t>(uia::TreeScope::Children));
    auto children = make_cache_request(a, *control, element_and_children);
    if (!children) return std::unexpected(children.error());
    auto raw = make_cache_request(a, *raw_view, element_and_children);
    if (!raw) return std::unexpected(raw.error());
    Parts parts{std::move(*automation), std::move(*element), std::move(*children), std::move(*raw), nullptr, nullptr};
    // Only the live reader reads the same trees tick after tick; without these it reads one by one.
    if (live) {
      auto subtree = make_cache_request(a, *control, uia::TreeScope::Subtree);
      auto raw_subtree = make_cache_request(a, *raw_view, uia::TreeScope::Subtree);
      if (subtree && raw_subtree) {
        parts.subtree = std::move(*subtree);
        parts.raw_subtree = std::move(*raw_subtree);
      }
    }
    return parts;
  }

  std::shared_ptr<uia::WindowSystem> sys_;
  std::shared_ptr<platform::audio::AudioSystem> audio_;
  std::shared_ptr<const platform::Environment> env_;
  std::uint8_t for_dump_;
};

}  // namespace

std::unique_ptr<st::SpeakerTagsOpener> make_speaker_tags_opener(std::shared_ptr<uia::WindowSystem> windows,
                                                                std::shared_ptr<platform::audio::AudioSystem> audio,
                                                                std::shared_ptr<const platform::Environment> env,
                                                                std::uint8_t for_dump) {
  return std::make_unique<UiaOpener>(std::move(windows), std::move(audio), std::move(env), for_dump);
}

}  // namespace vornu::capture
