#pragma once
// Who is speaking and who takes part, read from one meeting application's element tree by that
// application's speaking indicators. Pure functions of the tree; chat and caption panes are
// never read.
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/speaker_tags/element.hpp"

namespace vornu::speaker_tags {

struct SpeakerScan {
  std::vector<std::string> speaking;
  std::vector<std::string> participants;
  // The one speaking name, unless the local user's own tile is marked.
  std::optional<std::string> active;
  bool operator==(const SpeakerScan&) const = default;
};

// The elements from a walk's start down to the current element's parent, nearest last.
using AncestorStack = std::vector<const UiaElement*>;
// Pre-order numbers and elements from the root to a marked element.
using MarkerPath = std::vector<std::pair<std::size_t, const UiaElement*>>;

SpeakerScan scan_speaker_tree(MeetingAppKind kind, const UiaElement& root, bool guesses);
SpeakerScan make_speaker_scan(std::vector<std::string> speaking, std::vector<std::string> participants, bool self);

void collect_marker_paths(MeetingAppKind kind, bool guesses, const UiaElement& e, std::size_t& counter,
                          MarkerPath& path, bool excluded, std::vector<MarkerPath>& out);
std::vector<std::string> collect_names_under(const UiaElement& e);
std::vector<std::string> collect_participants(const UiaElement& e);
std::vector<const UiaElement*> participant_rows(const UiaElement& container);
std::vector<std::string> zoom_talking_names(const UiaElement& e);
std::vector<std::string> speaking_suffix_names(const UiaElement& e);
std::vector<std::string> zoom_active_speaker_names(const UiaElement& e, bool& self);
std::vector<std::string> teams_tile_names(const UiaElement& e, bool& self);
std::vector<const UiaElement*> meet_documents(const UiaElement& e);
void meet_tile_names(const UiaElement& document, std::vector<std::string>& speaking,
                     std::vector<std::string>& participants, bool& self);
std::optional<std::string> name_near_marker(const AncestorStack& ancestors, const UiaElement& marker);
bool is_self_near(const AncestorStack& ancestors, const UiaElement& marker);
std::vector<std::string> text_names_under(const UiaElement& e, std::size_t maximum);

}  // namespace vornu::speaker_tags
