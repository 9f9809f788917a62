/*
 * Supplies sample meeting windows as JSON text for the marker scan. Each entry pairs a label with
 * a document that names the application, holds the element tree under root and states what a scan
 * of it must give. expectActive and expectParticipants are the results without guesses, where a
 * null speaker means that nobody may be reported as active. The optional expectWithGuesses holds
 * the active speaker once guesses are allowed, which can add a speaker or take one away.
 */
#include "fixture_trees.hpp"

namespace vornu::speaker_tags::testing {

// The zoom trees show that, beside a participants list, a talking label counts only for someone on
// it: Ann Lee matches Ann Lee (Host), Carol matches nobody, and labels in the waiting room or chat
// are passed over. In the teams trees a tile such as Ann Lee, Speaking names the speaker, while
// the list row Bob, speaking does not, or there would be two. An outline around one name gives
// Bob, one around Carol and Dan gives nobody, and one on Ann (You) leaves no active speaker with
// guesses on, although Carol's tile says speaking.
const std::vector<FixtureTree>& fixture_trees() {
  // The raw strings need the json delimiter because names such as Ann Lee (Host) put a closing
  // parenthesis before a quote, which would end a plain raw string. In the meet trees a speaking
  // class counts only below a document whose url is a meet.google.com page: the same Oaajhc class
  // under example.com gives nothing. The tile with More options for Bob and a second button
  // without a name lists Bob once and adds no blank participant. Two speaking tiles, Ann and Bob,
  // leave the active speaker empty rather than picking the first.
  static const std::vector<FixtureTree> trees = {
      {"zoom: talking label matched against the participants list", R"json({
  "app": "zoom", "synthetic": true, "expectActive": "Ann Lee", "expectParticipants": ["Ann Lee (Host)", "Bob"],
  "expectWithGuesses": {"active": "Ann Lee"},
  "root": {"controlType": "Application", "name": "zoom", "children": [
    {"controlType": "Window", "name": "Zoom Meeting", "className": "ZPContentViewWndClass", "children": [
      {"controlType": "Pane", "name": "Video", "children": [{"controlType": "Text", "name": "Talking: Ann Lee"}]},
      {"controlType": "List", "name": "Participants (2)", "children": [
        {"controlType": "ListItem", "name": "Ann Lee (Host)"},
        {"controlType": "ListItem", "name": "Bob"}]},
      {"controlType": "List", "name": "Waiting room", "children": [{"controlType": "ListItem", "name": "talking: Bob"}]},
      {"controlType": "Pane", "name": "Chat", "children": [{"controlType": "Text", "name": "talking: Bob"}]}]}]}})json"},
      {"zoom: a talking label for someone outside the participants list", R"json({
  "app": "zoom", "synthetic": true, "expectActive": null, "expectParticipants": ["Ann", "Bob"],
  "root": {"controlType": "Application", "name": "zoom", "children": [
    {"controlType": "Window", "name": "Zoom Meeting", "children": [
      {"controlType": "Pane", "helpText": "talking: Carol"},
      {"controlType": "Pane", "name": "Participants", "children": [{"controlType": "List", "children": [
        {"controlType": "ListItem", "children": [{"controlType": "Text", "name": "Ann"}]},
        {"controlType": "ListItem", "name": "Bob, Co-host"}]}]}]}]}})json"},
      {"zoom: the active-speaker video counts only with guesses", R"json({
  "app": "zoom", "synthetic": true, "expectActive": null, "expectParticipants": [],
  "expectWithGuesses": {"active": "Dana"},
  "root": {"controlType": "Application", "name": "zoom", "children": [
    {"controlType": "Window", "name": "Zoom Meeting", "children": [
      {"controlType": "Pane", "automationId": "ActiveSpeakerVideo", "children": [{"controlType": "Text", "name": "Dana"}]},
      {"controlType": "Pane", "automationId": "GalleryVideo", "children": [{"controlType": "Text", "name": "Erin"}]}]}]}})json"},
      {"teams: a tile named with the speaking word", R"json({
  "app": "teams", "synthetic": true, "expectActive": "Ann Lee", "expectParticipants": ["Ann Lee", "Bob"],
  "expectWithGuesses": {"active": "Ann Lee"},
  "root": {"controlType": "Application", "name": "teams", "children": [
    {"controlType": "Window", "name": "Meeting with Ann | Microsoft Teams", "children": [
      {"controlType": "Group", "name": "Ann Lee, Speaking", "children": [{"controlType": "Text", "name": "Ann Lee"}]},
      {"controlType": "Group", "name": "Bob, muted"},
      {"controlType": "Pane", "name": "In this call", "children": [{"controlType": "List", "children": [
        {"controlType": "ListItem", "name": "Ann Lee, Organizer"},
        {"controlType": "ListItem", "name": "Bob, speaking"}]}]},
      {"controlType": "List", "name": "Meeting chat", "children": [{"controlType": "ListItem", "name": "Mallory, speaking"}]}]}]}})json"},
      {"teams: the voice-level outline counts only with guesses", R"json({
  "app": "teams", "synthetic": true, "expectActive": null, "expectParticipants": [],
  "expectWithGuesses": {"active": "Bob"},
  "root": {"controlType": "Application", "name": "teams", "children": [
    {"controlType": "Window", "name": "Call with Bob", "children": [
      {"controlType": "Group", "children": [
        {"controlType": "Custom", "className": "tile voice-level-stream-outline"},
        {"controlType": "Text", "name": "Bob"}]},
      {"controlType": "Group", "children": [
        {"controlType": "Custom", "className": "voice-level-stream-outline", "children": [
          {"controlType": "Text", "name": "Carol"}, {"controlType": "Text", "name": "Dan"}]}]}]}]}})json"},
      {"teams: the outline on the user's own tile names nobody", R"json({
  "app": "teams", "synthetic": true, "expectActive": "Carol", "expectParticipants": [],
  "expectWithGuesses": {"active": null},
  "root": {"controlType": "Application", "name": "teams", "children": [
    {"controlType": "Window", "name": "Meeting", "children": [
      {"controlType": "Group", "name": "Carol, speaking"},
      {"controlType": "Group", "className": "voice-level-stream-outline", "children": [
        {"controlType": "Text", "name": "Ann (You)"}]}]}]}})json"},
      {"meet: the speaking tile's class in a Meet document", R"json({
  "app": "meet", "synthetic": true, "expectActive": "Ann", "expectParticipants": ["Ann", "Bob"],
  "expectWithGuesses": {"active": "Ann"},
  "root": {"controlType": "Application", "name": "meet", "children": [
    {"controlType": "Window", "name": "Meet - abc-defg-hij - Google Chrome", "children": [
      {"controlType": "Pane", "children": [
        {"controlType": "Document", "frameworkId": "Chrome", "url": "https://meet.google.com/abc-defg-hij", "children": [
          {"controlType": "Group", "children": [
            {"controlType": "Group", "className": "x Oaajhc"},
            {"controlType": "Text", "className": "notranslate", "name": "Ann"}]},
          {"controlType": "Group", "children": [
            {"controlType": "Text", "className": "notranslate", "name": "Bob"},
            {"controlType": "Button", "name": "More options for Bob"},
            {"controlType": "Button", "name": "more options for "}]},
          {"controlType": "Pane", "name": "In-call messages", "children": [
            {"controlType": "Group", "className": "Oaajhc", "children": [{"controlType": "Text", "name": "Mallory"}]},
            {"controlType": "Button", "name": "More options for Mallory"}]}]}]}]}]}})json"},
      {"meet: a tile outside a Meet page is never read", R"json({
  "app": "meet", "synthetic": true, "expectActive": null, "expectParticipants": [],
  "root": {"controlType": "Application", "name": "meet", "children": [
    {"controlType": "Window", "name": "Google Meet clone", "children": [
      {"controlType": "Document", "frameworkId": "Chrome", "url": "https://example.com/meet", "children": [
        {"controlType": "Group", "className": "Oaajhc", "children": [{"controlType": "Text", "name": "Ann"}]}]}]}]}})json"},
      {"meet: two speaking tiles give no active speaker", R"json({
  "app": "meet", "synthetic": true, "expectActive": null, "expectParticipants": [],
  "root": {"controlType": "Application", "name": "meet", "children": [
    {"controlType": "Document", "url": "https://meet.google.com/x", "children": [
      {"controlType": "Group", "className": "HX2H7", "children": [{"controlType": "Text", "name": "Ann"}]},
      {"controlType": "Group", "className": "wEsLMd", "children": [{"controlType": "Text", "name": "Bob"}]}]}]}})json"},
  };
  // The list is built once, on the first call, and its views point at string literals, so callers
  // may keep the reference and the text without copying them.
  return trees;
}

}  // namespace vornu::speaker_tags::testing
