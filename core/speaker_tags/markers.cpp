#include "core/speaker_tags/markers.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "core/base/text.hpp"
#include "core/speaker_tags/element_filters.hpp"
#include "core/speaker_tags/name_rules.hpp"
#include "core/speaker_tags/text_rules.hpp"

namespace vornu::speaker_tags {

namespace {

using namespace std::string_view_literals;

enum class Step { Descend, Skip, Stop };

// Depth-first, pre-order; a chat or caption pane is not there, nor anything under it. The
// capture layer bounds the depth of every tree it hands over, so recursion stays shallow.
template <class Visit>
bool walk(const UiaElement& e, AncestorStack& stack, Visit& visit) {
  if (is_chat_or_caption_name(e)) return true;
  const Step step = visit(e, stack);
  if (step == Step::Stop) return false;
  if (step == Step::Skip) return true;
  stack.push_back(&e);
  for (const auto& child : e.children) {
    if (!walk(child, stack, visit)) {
      stack.pop_back();
      return false;
    }
  }
  stack.pop_back();
  return true;
}

template <class Visit>
void walk_from(const UiaElement& e, Visit visit) {
  AncestorStack stack;
  walk(e, stack, visit);
}

bool contains_name(const std::vector<std::string>& names, std::string_view n) {
  return std::find(names.begin(), names.end(), n) != names.end();
}

void append(std::vector<std::string>& to, std::vector<std::string> more) {
  for (auto& m : more) to.push_back(std::move(m));
}

std::string_view first_comma_piece(std::string_view name) {
  for (std::string_view p : split_commas(name)) {
    if (!p.empty()) return p;
  }
  return name;
}

bool grid_like(std::string_view type) {
  return type == "DataGrid"sv || type == "Table"sv || type == "List"sv || type == "Tree"sv;
}

constexpr std::array<std::string_view, 5> active_speaker_ids = {"activespeaker", "active_speaker", "activevideo",
                                                                "active_video", "speakervideo"};
constexpr std::array<std::string_view, 3> meet_participant_prefixes = {"more options for ", "その他のオプション: ",
                                                                       "その他の操作: "};

bool meet_tile(const UiaElement& e) { return has_class_token(e, {"Oaajhc", "HX2H7", "wEsLMd", "OgVli"}); }

void walk_rows(const UiaElement& e, int level, std::vector<const UiaElement*>& rows) {
  for (const auto& child : e.children) {
    if (is_chat_or_caption_name(child)) continue;
    const auto& t = child.controlType;
    if (t == "ListItem"sv || t == "DataItem"sv || t == "TreeItem"sv ||
        (e.controlType == "List"sv && (t == "Group"sv || t == "Custom"sv))) {
      rows.push_back(&child);
    } else if (level < 6) {
      walk_rows(child, level + 1, rows);
    }
  }
}

std::vector<const UiaElement*> rows_of(const UiaElement& container) {
  std::vector<const UiaElement*> rows;
  walk_rows(container, 1, rows);
  return rows;
}

[[gnu::noinline]] bool trimmed_may_begin_label(std::string_view text) {
  const std::string_view t = trim(text);
  return !t.empty() && (t[0] == 't' || t[0] == 'T' || t.starts_with("発") || t.starts_with("話"));
}

// Whether a text could begin a talking label: parse_talking_names needs one of these first
// letters. Asked of nearly every leaf each tick, so the usual answer is given in place.
[[gnu::always_inline]] inline bool may_begin_label(const std::optional<std::string>& text) {
  if (!text || text->empty()) return false;
  // Most texts begin with a printable ASCII character, which trimming keeps first.
  if (const auto c = static_cast<unsigned char>((*text)[0]); c > 0x20 && c < 0x80) return c == 't' || c == 'T';
  return trimmed_may_begin_label(*text);
}

bool has_comma(std::string_view t) {
  return t.find(',') != std::string_view::npos || t.find("，") != std::string_view::npos ||
         t.find("、") != std::string_view::npos;
}

// The scan's walks, each one rule applied at every element it reaches: what it takes from the
// element, and whether it goes below (they never stop a walk). `leaf_may_give` says whether an
// element without children could give it anything; when no walk says so, the element is passed
// without testing it for a chat pane, which is what makes most leaves cheap.

struct ParticipantsWalk {
  std::vector<std::string>& names;
  static bool leaf_may_give(const UiaElement&) { return false; }  // a container without children has no rows
  Step operator()(const UiaElement& el, const AncestorStack&) {
    if (!is_participants_container(el)) return Step::Descend;
    for (const UiaElement* row : rows_of(el)) {
      if (row->name && !row->name->empty()) {
        if (auto n = accept_speaker_name(first_comma_piece(*row->name))) {
          names.push_back(std::move(*n));
          continue;
        }
      }
      auto under = text_names_under(*row, 1);
      if (!under.empty()) names.push_back(std::move(under.front()));
    }
    return Step::Skip;
  }
};

struct TalkingWalk {
  std::vector<std::string>& names;
  static bool leaf_may_give(const UiaElement& el) {
    return (may_begin_label(el.name) || may_begin_label(el.helpText)) && !grid_like(el.controlType);
  }
  Step operator()(const UiaElement& el, const AncestorStack&) {
    if (grid_like(el.controlType)) return Step::Skip;
    for (std::string_view t : element_texts(el)) append(names, parse_talking_names(t));
    return Step::Descend;
  }
};

struct SuffixWalk {
  std::vector<std::string>& names;
  static bool leaf_may_give(const UiaElement& el) { return el.controlType != "Text"sv && el.name && has_comma(*el.name); }
  Step operator()(const UiaElement& el, const AncestorStack&) {
    if (is_participants_container(el)) return Step::Skip;
    if (el.controlType != "Text"sv && el.name) {
      if (auto n = name_before_speaking_word(*el.name)) names.push_back(std::move(*n));
    }
    return Step::Descend;
  }
};

struct ActiveSpeakerWalk {
  std::vector<std::string>& names;
  bool& self;
  static bool leaf_may_give(const UiaElement& el) { return el.automationId.has_value(); }
  Step operator()(const UiaElement& el, const AncestorStack&) {
    if (!el.automationId) return Step::Descend;
    const std::string id = lowercase(*el.automationId);
    const bool marked = std::any_of(active_speaker_ids.begin(), active_speaker_ids.end(),
                                    [&](std::string_view w) { return id.find(w) != std::string::npos; });
    if (marked) {
      if (is_self_marked(el)) {
        self = true;
      } else if (auto n = name_near_marker({}, el)) {
        names.push_back(std::move(*n));
      }
    }
    return Step::Descend;
  }
};

struct TileWalk {
  std::vector<std::string>& names;
  bool& self;
  static bool leaf_may_give(const UiaElement& el) { return el.className.has_value(); }
  Step operator()(const UiaElement& el, const AncestorStack& stack) {
    if (is_participants_container(el)) return Step::Skip;
    if (has_class_token(el, {"voice-level-stream-outline"})) {
      if (auto n = name_near_marker(stack, el)) {
        names.push_back(std::move(*n));
      } else if (is_self_near(stack, el)) {
        self = true;
      }
    }
    return Step::Descend;
  }
};

// Walks that go together over one tree, as if each walked it alone: an element is tested for a
// chat pane once for all of them, and each walk goes on below it only where its own rule says so.
// `active` has a bit per walk that reached the element.
template <class... W, std::size_t... I>
void walk_together(const UiaElement& e, AncestorStack& stack, unsigned active, std::index_sequence<I...> seq,
                   W&... walks) {
  if (is_chat_or_caption_name(e)) return;
  unsigned down = 0;
  ((down |= ((active >> I) & 1u) && walks(e, stack) == Step::Descend ? 1u << I : 0u), ...);
  if (down == 0 || e.children.empty()) return;
  stack.push_back(&e);
  for (const auto& child : e.children) {
    if (child.children.empty() && !(((down >> I) & 1u && walks.leaf_may_give(child)) || ...)) continue;
    walk_together(child, stack, down, seq, walks...);
  }
  stack.pop_back();
}

template <class... W>
void walk_all(const UiaElement& e, W... walks) {
  static_assert(sizeof...(W) <= 8 * sizeof(unsigned));
  if (e.children.empty() && !(walks.leaf_may_give(e) || ...)) return;
  AncestorStack stack;
  walk_together(e, stack, (1u << sizeof...(W)) - 1, std::index_sequence_for<W...>{}, walks...);
}

}  // namespace

SpeakerScan make_speaker_scan(std::vector<std::string> speaking, std::vector<std::string> participants, bool self) {
  SpeakerScan scan;
  scan.speaking = dedup_names(std::move(speaking));
  scan.participants = dedup_names(std::move(participants));
  if (scan.speaking.size() == 1 && !self) scan.active = scan.speaking.front();
  return scan;
}

SpeakerScan scan_speaker_tree(MeetingAppKind kind, const UiaElement& root, bool guesses) {
  std::vector<std::string> speaking;
  std::vector<std::string> participants;
  bool self = false;
  // Each application's walks go over the tree together; their lists come out as if each had walked alone.
  switch (kind) {
    case MeetingAppKind::Zoom: {
      std::vector<std::string> suffix;
      std::vector<std::string> active;
      if (guesses) {
        walk_all(root, ParticipantsWalk{participants}, TalkingWalk{speaking}, SuffixWalk{suffix},
                 ActiveSpeakerWalk{active, self});
      } else {
        walk_all(root, ParticipantsWalk{participants}, TalkingWalk{speaking});
      }
      if (!participants.empty()) {
        std::vector<std::string> keys;
        for (const auto& p : participants) keys.push_back(name_key(p));
        std::erase_if(speaking, [&](const std::string& s) { return !contains_name(keys, name_key(s)); });
      }
      append(speaking, std::move(suffix));
      append(speaking, std::move(active));
      break;
    }
    case MeetingAppKind::Teams: {
      std::vector<std::string> tiles;
      if (guesses) {
        walk_all(root, SuffixWalk{speaking}, TileWalk{tiles, self}, ParticipantsWalk{participants});
      } else {
        walk_all(root, SuffixWalk{speaking}, ParticipantsWalk{participants});
      }
      append(speaking, std::move(tiles));
      break;
    }
    default:
      for (const UiaElement* doc : meet_documents(root)) meet_tile_names(*doc, speaking, participants, self);
      break;
  }
  return make_speaker_scan(std::move(speaking), std::move(participants), self);
}

std::vector<std::string> text_names_under(const UiaElement& e, std::size_t maximum) {
  std::vector<std::string> names;
  walk_from(e, [&](const UiaElement& el, const AncestorStack&) {
    if (names.size() >= maximum) return Step::Stop;
    if (el.controlType == "Text"sv && el.name) {
      auto n = accept_speaker_name(*el.name);
      if (n && !contains_name(names, *n)) names.push_back(std::move(*n));
    }
    return Step::Descend;
  });
  return names;
}

std::optional<std::string> name_near_marker(const AncestorStack& ancestors, const UiaElement& marker) {
  std::vector<const UiaElement*> nodes{&marker};
  for (auto it = ancestors.rbegin(); it != ancestors.rend() && nodes.size() < 8; ++it) nodes.push_back(*it);
  for (const UiaElement* node : nodes) {
    if (is_self_marked(*node)) return std::nullopt;
    std::vector<std::string> names;
    if (node->controlType != "Text"sv && node->name) {
      if (auto n = accept_speaker_name(first_comma_piece(*node->name))) names.push_back(std::move(*n));
    }
    for (auto& n : text_names_under(*node, 3)) {
      if (!contains_name(names, n)) names.push_back(std::move(n));
    }
    if (names.size() == 1) return std::move(names.front());
    if (names.size() >= 2) return std::nullopt;
  }
  return std::nullopt;
}

bool is_self_near(const AncestorStack& ancestors, const UiaElement& marker) {
  if (is_self_marked(marker)) return true;
  std::size_t looked = 0;
  for (auto it = ancestors.rbegin(); it != ancestors.rend() && looked < 7; ++it, ++looked) {
    if (is_self_marked(**it)) return true;
  }
  return false;
}

std::vector<const UiaElement*> participant_rows(const UiaElement& container) { return rows_of(container); }

std::vector<std::string> collect_participants(const UiaElement& e) {
  std::vector<std::string> names;
  walk_all(e, ParticipantsWalk{names});
  return names;
}

std::vector<std::string> zoom_talking_names(const UiaElement& e) {
  std::vector<std::string> names;
  walk_all(e, TalkingWalk{names});
  return names;
}

std::vector<std::string> speaking_suffix_names(const UiaElement& e) {
  std::vector<std::string> names;
  walk_all(e, SuffixWalk{names});
  return names;
}

std::vector<std::string> zoom_active_speaker_names(const UiaElement& e, bool& self) {
  std::vector<std::string> names;
  walk_all(e, ActiveSpeakerWalk{names, self});
  return names;
}

std::vector<std::string> teams_tile_names(const UiaElement& e, bool& self) {
  std::vector<std::string> names;
  walk_all(e, TileWalk{names, self});
  return names;
}

std::vector<const UiaElement*> meet_documents(const UiaElement& e) {
  std::vector<const UiaElement*> docs;
  // No chat rule here: a Document is never a chat pane, and the walk looks only for documents.
  std::vector<const UiaElement*> todo{&e};
  while (!todo.empty()) {
    const UiaElement* el = todo.back();
    todo.pop_back();
    if (el->controlType == "Document"sv) {
      if (is_meet_url(el->url)) docs.push_back(el);
      continue;
    }
    for (auto it = el->children.rbegin(); it != el->children.rend(); ++it) todo.push_back(&*it);
  }
  return docs;
}

void meet_tile_names(const UiaElement& document, std::vector<std::string>& speaking,
                     std::vector<std::string>& participants, bool& self) {
  walk_from(document, [&](const UiaElement& el, const AncestorStack& stack) {
    if (meet_tile(el)) {
      if (auto n = name_near_marker(stack, el)) {
        speaking.push_back(std::move(*n));
      } else if (is_self_near(stack, el)) {
        self = true;
      }
    }
    for (std::string_view t : element_texts(el)) {
      const std::string lower = lowercase(t);
      for (std::string_view prefix : meet_participant_prefixes) {
        if (!lower.starts_with(prefix)) continue;
        if (auto n = accept_speaker_name(skip_chars(t, text::utf8_length(prefix)))) {
          participants.push_back(std::move(*n));
        }
      }
    }
    if (has_class_token(el, {"notranslate"})) {
      auto under = text_names_under(el, 1);
      if (!under.empty()) {
        participants.push_back(std::move(under.front()));
      } else if (el.name) {
        if (auto n = accept_speaker_name(*el.name)) participants.push_back(std::move(*n));
      }
    }
    return Step::Descend;
  });
}

void collect_marker_paths(MeetingAppKind kind, bool guesses, const UiaElement& e, std::size_t& counter,
                          MarkerPath& path, bool excluded, std::vector<MarkerPath>& out) {
  path.emplace_back(counter++, &e);
  bool child_excluded = excluded;
  if (excluded || is_chat_or_caption_name(e)) {
    child_excluded = true;
  } else {
    bool match = false;
    switch (kind) {
      case MeetingAppKind::Zoom:
        if (grid_like(e.controlType)) {
          child_excluded = true;
        } else {
          for (std::string_view t : element_texts(e)) match = match || !parse_talking_names(t).empty();
        }
        break;
      case MeetingAppKind::Teams:
        if (is_participants_container(e)) {
          child_excluded = true;
        } else {
          match = (e.controlType != "Text"sv && e.name && name_before_speaking_word(*e.name)) ||
                  (guesses && has_class_token(e, {"voice-level-stream-outline"}));
        }
        break;
      default:
        if (e.controlType == "Document"sv && !is_meet_url(e.url)) {
          child_excluded = true;
        } else {
          match = meet_tile(e);
        }
        break;
    }
    if (match) out.push_back(path);
  }
  for (const auto& child : e.children) collect_marker_paths(kind, guesses, child, counter, path, child_excluded, out);
  path.pop_back();
}

std::vector<std::string> collect_names_under(const UiaElement& e) {
  std::vector<std::string> names;
  std::vector<std::string> keys;
  walk_from(e, [&](const UiaElement& el, const AncestorStack&) {
    if (names.size() >= 2) return Step::Stop;
    if (el.name) {
      auto n = el.controlType == "Text"sv ? accept_speaker_name(*el.name) : accept_speaker_name(first_comma_piece(*el.name));
      if (n) {
        std::string key = name_key(*n);
        if (!contains_name(keys, key)) {
          keys.push_back(std::move(key));
          names.push_back(std::move(*n));
        }
      }
    }
    return names.size() >= 2 ? Step::Stop : Step::Descend;
  });
  return names;
}

}  // namespace vornu::speaker_tags
