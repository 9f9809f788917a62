/*
 * Checks that speaker names are read from meeting-window trees only where they may be, from the
 * whole scan down to its helpers. Trees come as JSON text, partly from fixture_trees, and are
 * built by tree into UiaElement roots for scan_speaker_tree or for the single walks. The larger
 * tests run one tree through several applications, with and without guesses, so a name found under
 * the wrong rule shows up. Expected name lists are compared in order, not as sets.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "core/speaker_tags/element_filters.hpp"
#include "core/speaker_tags/markers.hpp"
#include "fixture_trees.hpp"
#include "tree.hpp"

namespace vornu::speaker_tags {
namespace {

using testing::tree;

// The fixtures' meet, like other text that is neither zoom nor teams, becomes Browser.
MeetingAppKind kind_of(const std::string& app) {
  return app == "zoom" ? MeetingAppKind::Zoom : app == "teams" ? MeetingAppKind::Teams : MeetingAppKind::Browser;
}

// A JSON null means that no active speaker may be found; a value that is neither null nor a string
// throws and fails the test.
std::optional<std::string> optional_text(const nlohmann::json& j) {
  if (j.is_null()) return std::nullopt;
  return j.get<std::string>();
}

TEST(SpeakerMarkers, FixtureTreesOfTheThreeApplications) {
  for (const auto& f : testing::fixture_trees()) {
    SCOPED_TRACE(std::string(f.label));
    const auto doc = nlohmann::json::parse(f.json);
    ASSERT_TRUE(doc.at("synthetic").get<bool>());
    const UiaElement root = tree(doc.at("root").dump());
    const MeetingAppKind kind = kind_of(doc.at("app").get<std::string>());
    const SpeakerScan plain = scan_speaker_tree(kind, root, false);
    EXPECT_EQ(plain.active, optional_text(doc.at("expectActive")));
    EXPECT_EQ(plain.participants, doc.at("expectParticipants").get<std::vector<std::string>>());
    // Without this key the tree says nothing about a scan with guesses, so none is made.
    if (doc.contains("expectWithGuesses")) {
      EXPECT_EQ(scan_speaker_tree(kind, root, true).active, optional_text(doc.at("expectWithGuesses").at("active")));
    }
  }
}

// Whatever a chat, captions or transcript pane says, no name in it reaches a scan, a marker
// path or a name collection, in any application, with or without guesses.
TEST(SpeakerMarkers, ChatAndCaptionPanesNeverReachAnyResult) {
  // The panes are known by different properties: the names Chat and Captions, the automation id
  // captionsPanel, the localized control type transcript and the class chat-message. Each holds
  // markers that would count elsewhere, such as the class of a speaking tile.
  const UiaElement root = tree(R"({"controlType": "Application", "children": [
    {"controlType": "Pane", "name": "Chat", "children": [
      {"controlType": "Text", "name": "talking: Eve"},
      {"controlType": "Group", "name": "Eve, speaking", "className": "Oaajhc voice-level-stream-outline",
       "automationId": "ActiveSpeakerVideo", "children": [{"controlType": "Text", "name": "Eve"}]},
      {"controlType": "List", "name": "Participants", "children": [{"controlType": "ListItem", "name": "Eve"}]},
      {"controlType": "Button", "name": "More options for Eve", "className": "notranslate"}]},
    {"controlType": "Group", "automationId": "captionsPanel", "children": [
      {"controlType": "Text", "name": "Eve, speaking"}, {"controlType": "Group", "name": "Eve, speaking"}]},
    {"controlType": "Group", "localizedControlType": "transcript", "children": [
      {"controlType": "Group", "name": "Eve, speaking"}]},
    {"controlType": "Document", "url": "https://meet.google.com/abc", "children": [
      {"controlType": "Pane", "name": "Captions", "children": [
        {"controlType": "Group", "className": "Oaajhc", "children": [{"controlType": "Text", "name": "Eve"}]},
        {"controlType": "Button", "name": "More options for Eve"},
        {"controlType": "Text", "className": "notranslate", "name": "Eve"}]},
      {"controlType": "Group", "className": "chat-message", "children": [
        {"controlType": "Group", "className": "OgVli", "children": [{"controlType": "Text", "name": "Eve"}]}]}]}]})");
  for (auto kind : {MeetingAppKind::Zoom, MeetingAppKind::Teams, MeetingAppKind::Browser}) {
    for (bool guesses : {false, true}) {
      const SpeakerScan scan = scan_speaker_tree(kind, root, guesses);
      EXPECT_TRUE(scan.speaking.empty() && scan.participants.empty() && !scan.active)
          << app_name(kind) << " guesses " << guesses;
      std::size_t counter = 0;
      MarkerPath path;
      std::vector<MarkerPath> out;
      collect_marker_paths(kind, guesses, root, counter, path, false, out);
      EXPECT_TRUE(out.empty()) << app_name(kind);
    }
  }
  // The name helpers are called on the root directly, since they must skip these panes without
  // help from a scan.
  EXPECT_TRUE(collect_names_under(root).empty());
  EXPECT_TRUE(text_names_under(root, 10).empty());
}

// A scan's walks go over the tree together, each as if it walked alone: where their rules part
// (a participants pane, a list, a leaf, a chat message), each still finds what it finds alone.
TEST(SpeakerMarkers, TheWalksOfOneScanEachFindWhatTheyFindAlone) {
  // The j delimiter is needed because the text holds a closing parenthesis followed by a quote, in
  // Ann Lee (Host), which would end a plain raw string.
  const UiaElement root = tree(R"j({"controlType": "Application", "children": [
    {"controlType": "Window", "name": "Zoom Meeting", "children": [
      {"controlType": "Pane", "name": "Participants", "children": [
        {"controlType": "List", "name": "Participants list", "children": [
          {"controlType": "ListItem", "name": "Ann Lee (Host)"}, {"controlType": "ListItem", "name": "Bob, speaking"},
          {"controlType": "Text", "name": "Talking: Bob"}]},
        {"controlType": "Text", "name": "Talking: Ann Lee"},
        {"controlType": "Group", "className": "voice-level-stream-outline", "children": [
          {"controlType": "Text", "name": "Gus"}]}]},
      {"controlType": "Group", "automationId": "ActiveSpeakerVideo", "children": [{"controlType": "Text", "name": "Carol"}]},
      {"controlType": "Text", "name": "Talking: Carol"},
      {"controlType": "Group", "name": "Dan, speaking"},
      {"controlType": "List", "children": [
        {"controlType": "Group", "name": "Talking: Bob", "children": [{"controlType": "Image"}]},
        {"controlType": "Group", "name": "Zed, speaking"}]},
      {"controlType": "Group", "className": "tile voice-level-stream-outline", "children": [
        {"controlType": "Text", "name": "Flo"}]},
      {"controlType": "Text", "name": "Talking: Mallory", "automationId": "chatMessage"},
      {"controlType": "Group", "name": "Mallory, speaking", "className": "message-row"},
      {"controlType": "Pane", "name": "Chat", "children": [
        {"controlType": "Text", "name": "Talking: Mallory"}, {"controlType": "Group", "name": "Mallory, speaking"}]}]}]})j");
  using Names = std::vector<std::string>;
  const Names participants{"Ann Lee (Host)", "Bob"};
  struct Case {
    MeetingAppKind kind;
    bool guesses;
    Names speaking;
    std::optional<std::string> active;
  };
  // Zoom without guesses drops Carol, whose talking label has no match among the participants,
  // which leaves Ann Lee as the only speaker and so the active one. Guesses add Dan and Zed from
  // the speaking suffix and Carol from the active-speaker video, and several speakers give no
  // active one. Teams guesses add Flo's outline. Gus, whose outline is inside the participants
  // pane, and the Mallory elements are in no result.
  const Case cases[] = {
      {MeetingAppKind::Zoom, false, {"Ann Lee"}, "Ann Lee"},
      {MeetingAppKind::Zoom, true, {"Ann Lee", "Dan", "Zed", "Carol"}, std::nullopt},
      {MeetingAppKind::Teams, false, {"Dan", "Zed"}, std::nullopt},
      {MeetingAppKind::Teams, true, {"Dan", "Zed", "Flo"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(app_name(c.kind)) + (c.guesses ? " with guesses" : ""));
    const SpeakerScan scan = scan_speaker_tree(c.kind, root, c.guesses);
    EXPECT_EQ(scan.speaking, c.speaking);
    EXPECT_EQ(scan.participants, participants);
    EXPECT_EQ(scan.active, c.active);
  }
  EXPECT_EQ(collect_participants(root), participants);
  // Alone, this walk keeps Carol, as it does not match against the participants. Both Talking: Bob
  // labels stand in a list and are left out, while Zed's suffix in a list counts for the next
  // walk.
  EXPECT_EQ(zoom_talking_names(root), (Names{"Ann Lee", "Carol"}));
  EXPECT_EQ(speaking_suffix_names(root), (Names{"Dan", "Zed"}));
  bool self = false;
  EXPECT_EQ(zoom_active_speaker_names(root, self), Names{"Carol"});
  EXPECT_EQ(teams_tile_names(root, self), Names{"Flo"});
  // self tells of the user's own tile, and no name in this tree ends in (You).
  EXPECT_FALSE(self);
}

TEST(SpeakerMarkers, WalkHelpers) {
  // Pre-order numbers from the counter's first value, the skipped chat pane included.
  const UiaElement chat_root = tree(R"({"controlType": "Pane", "name": "Chat", "children": [
    {"controlType": "Group", "name": "Ann, speaking"}]})");
  const UiaElement teams = tree(R"({"controlType": "Window", "children": [
    {"controlType": "Pane", "name": "Chat", "children": [{"controlType": "Group", "name": "Eve, speaking"}]},
    {"controlType": "Group", "children": [{"controlType": "Group", "name": "Ann, speaking"}]}]})");
  std::size_t counter = 5;
  MarkerPath path;
  std::vector<MarkerPath> out;
  collect_marker_paths(MeetingAppKind::Teams, false, chat_root, counter, path, false, out);
  // The pane takes 5 and its child 6, so the next free number is 7 though nothing was collected.
  EXPECT_EQ(counter, 7u);
  EXPECT_TRUE(out.empty());
  counter = 0;
  collect_marker_paths(MeetingAppKind::Teams, false, teams, counter, path, false, out);
  ASSERT_EQ(out.size(), 1u);
  std::vector<std::size_t> numbers;
  for (const auto& [n, e] : out[0]) numbers.push_back(n);
  // The window is 0, the chat pane 1 and its group 2, the outer group 3 and Ann's tile 4; the path
  // runs from the root to the marker.
  EXPECT_EQ(numbers, (std::vector<std::size_t>{0, 3, 4}));
  EXPECT_EQ(*out[0].back().second->name, "Ann, speaking");
  // The walk takes back each element it puts on path, so the caller can use it again.
  EXPECT_TRUE(path.empty());

  const UiaElement grid = tree(R"({"controlType": "Pane", "children": [
    {"controlType": "Group", "name": "Ann, pinned"}, {"controlType": "Text", "name": "ann"},
    {"controlType": "Text", "name": "Bob"}, {"controlType": "Text", "name": "Carol"}]})");
  // Ann, pinned is cleaned to Ann, the later ann is dropped as the same name in another case, and
  // collecting stops at two names, before Carol.
  EXPECT_EQ(collect_names_under(grid), (std::vector<std::string>{"Ann", "Bob"}));

  // Rows six levels below the container are found, seven levels below are not.
  auto nested = [](int levels) {
    std::string j = R"({"controlType": "ListItem", "name": "Ann"})";
    // nested(1) puts the row directly in the list and each further level adds one pane, so
    // nested(6) has five panes around the row.
    for (int i = 1; i < levels; ++i) j = R"({"controlType": "Pane", "children": [)" + j + "]}";
    return tree(R"({"controlType": "List", "name": "Participants", "children": [)" + j + "]}");
  };
  EXPECT_EQ(collect_participants(nested(6)), std::vector<std::string>{"Ann"});
  EXPECT_TRUE(collect_participants(nested(7)).empty());

  // A Group under a List is a row; a row without a usable name gives its first nested text name.
  const UiaElement rows = tree(R"({"controlType": "List", "name": "People", "children": [
    {"controlType": "Group", "name": "Ann Lee, Host"},
    {"controlType": "Custom", "children": [{"controlType": "Text", "name": "Carol"}]},
    {"controlType": "Custom", "name": "...", "children": [{"controlType": "Text", "name": "Dan"}]}]})");
  EXPECT_EQ(participant_rows(rows).size(), 3u);
  // A name of three dots is not usable, so that row gives Dan, and Ann Lee, Host loses its role.
  EXPECT_EQ(collect_participants(rows), (std::vector<std::string>{"Ann Lee", "Carol", "Dan"}));
}

}  // namespace
}  // namespace vornu::speaker_tags
