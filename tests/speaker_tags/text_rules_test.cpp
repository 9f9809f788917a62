/*
 * Checks the text rules that decide which screen elements are searched and which of their texts
 * count as a speaker's name. The lowest layer splits, cuts and cleans Unicode text without
 * breaking characters. Element filters then sort out chat, captions, participant lists, hang-up
 * buttons and Meet addresses from parsed element trees. The name rules accept or refuse a
 * candidate, take names out of talking phrases, and build keys for comparing them.
 */
#include <gtest/gtest.h>

#include "core/base/text.hpp"
#include "core/speaker_tags/element_filters.hpp"
#include "core/speaker_tags/name_rules.hpp"
#include "core/speaker_tags/text_rules.hpp"
#include "tree.hpp"

namespace vornu::speaker_tags {
namespace {

using testing::tree;

TEST(SpeakerText, WordsCutsAndCleaning) {
  EXPECT_EQ(lowercase_words("Zoom Meeting - Weekly"), (std::vector<std::string>{"zoom", "meeting", "weekly"}));
  EXPECT_EQ(lowercase_words("ÄRGER über 2 Tage"), (std::vector<std::string>{"ärger", "über", "2", "tage"}));
  EXPECT_EQ(lowercase("ZOOM ミーティング"), "zoom ミーティング");

  // The count is in characters, not bytes: skipping 3 of the Japanese text drops nine bytes.
  // Skipping past the end gives an empty string.
  EXPECT_EQ(skip_chars("talking: Ann", 8), " Ann");
  EXPECT_EQ(skip_chars("abc", 5), "");
  EXPECT_EQ(skip_chars("日本語テキスト", 0), "日本語テキスト");
  EXPECT_EQ(skip_chars("日本語テキスト", 3), "テキスト");

  std::string long_text;
  for (int i = 0; i < 201; ++i) long_text += "語";
  const std::string clipped = clip_to_200_chars(long_text);
  EXPECT_EQ(text::utf8_length(clipped), 200u);
  EXPECT_TRUE(text::utf8_valid(clipped));

  EXPECT_EQ(clean_speaker_name("  Ann \t\u3000 Lee  "), "Ann Lee");
  // Over 80 UTF-16 units: whole clusters only, so a base letter never loses its accent.
  std::string accented;
  for (int i = 0; i < 50; ++i) accented += "e\u0301";  // 100 units, 50 clusters
  const std::string cut = clean_speaker_name(accented);
  EXPECT_EQ(text::utf8_to_utf16(cut).size(), 80u);
  EXPECT_EQ(grapheme_count(cut), 40u);
}

TEST(SpeakerText, ElementFilters) {
  struct Case {
    const char* json;
    bool chat;
    bool participants_name;
    bool walkable;
  };
  // The flags are independent. A document named "Chat" stays walkable because it is the page
  // itself, and "Chatterbox" passes because whole words are compared. A list needs a participants
  // name to be walked, and leading blanks spoil that name, as "  People" shows.
  const Case cases[] = {
      {R"j({"controlType":"Document","name":"Chat"})j", false, false, true},
      {R"j({"controlType":"Pane","name":"Chat"})j", true, false, false},
      {R"j({"controlType":"Pane","name":"Meeting chat"})j", true, false, false},
      {R"j({"controlType":"Pane","name":"Chatterbox"})j", false, false, true},
      {R"j({"controlType":"Pane","automationId":"ChatPanel"})j", true, false, false},
      {R"j({"controlType":"Pane","className":"message-list item"})j", true, false, false},
      {R"j({"controlType":"Pane","name":"Message"})j", true, false, false},
      {R"j({"controlType":"Group","name":"ライブ字幕"})j", true, false, false},
      {R"j({"controlType":"Pane","localizedControlType":" Feed "})j", true, false, false},
      {R"j({"controlType":"List","name":"Participants (3)"})j", false, true, true},
      {R"j({"controlType":"List"})j", false, false, false},
      {R"j({"controlType":"List","name":"  People"})j", false, false, false},
      {R"j({"controlType":"Text","name":"Ann"})j", false, false, false},
  };
  for (const auto& c : cases) {
    const UiaElement e = tree(c.json);
    EXPECT_EQ(is_chat_or_caption_name(e), c.chat) << c.json;
    EXPECT_EQ(is_participants_name(e), c.participants_name) << c.json;
    EXPECT_EQ(is_walkable_element(e), c.walkable) << c.json;
  }
  const UiaElement people = tree(R"j({"controlType":"Pane","name":"Participants"})j");
  // An unnamed list is refused by itself but becomes walkable when the element passed with it has
  // a participants name.
  EXPECT_TRUE(is_walkable_element(tree(R"j({"controlType":"List"})j"), &people));

  // The mark may sit on a child, and full-width brackets work too. "Youssef" shows that merely
  // starting with "you" is not a mark.
  EXPECT_TRUE(is_self_marked(tree(R"j({"controlType":"Group","children":[{"controlType":"Text","name":"Alex Kim (you)"}]})j")));
  EXPECT_TRUE(is_self_marked(tree(R"j({"controlType":"Text","name":"（自分）"})j")));
  EXPECT_FALSE(is_self_marked(tree(R"j({"controlType":"Text","name":"Youssef"})j")));

  EXPECT_TRUE(is_hang_up_name(tree(R"j({"controlType":"Button","name":"Hang up"})j")));
  EXPECT_TRUE(is_hang_up_name(tree(R"j({"controlType":"Button","name":"Leave meeting"})j")));
  EXPECT_TRUE(is_hang_up_name(tree(R"j({"controlType":"SplitButton","automationId":"hangup-button"})j")));
  EXPECT_TRUE(is_hang_up_name(tree(R"j({"controlType":"Button","name":"通話を終了"})j")));
  // The control type matters as much as the name: a link is not a hang-up control, and neither is
  // a button that merely contains the word "leave".
  EXPECT_FALSE(is_hang_up_name(tree(R"j({"controlType":"Hyperlink","name":"Hang up"})j")));
  EXPECT_FALSE(is_hang_up_name(tree(R"j({"controlType":"Button","name":"Don't leave"})j")));

  // The host is compared as a whole, ignoring letter case and port, so a longer host that merely
  // begins with the Meet name is refused.
  EXPECT_TRUE(is_meet_url(std::string("https://MEET.GOOGLE.COM/abc-defg-hij")));
  EXPECT_TRUE(is_meet_url(std::string("https://meet.google.com:443/x")));
  EXPECT_FALSE(is_meet_url(std::string("https://meet.google.com.evil.example/x")));
  EXPECT_FALSE(is_meet_url(std::string("not a url")));
  EXPECT_FALSE(is_meet_url(std::nullopt));
}

TEST(SpeakerNames, AcceptSpeakerName) {
  std::string graphemes51;
  for (int i = 0; i < 51; ++i) graphemes51 += "a";
  struct Case {
    std::string text;
    std::optional<std::string> name;
  };
  // Refused are texts that are too long (51 characters, six words), carry marks such as a period,
  // question mark or quotation brackets, or hold digits alone. One comma may separate surname and
  // given names, with up to two words shown on each side. "Speaker" is refused in any letter case,
  // but icon names are refused in their exact lower-case form, so "Videocam" passes.
  const Case cases[] = {
      {"  Ann Lee ", "Ann Lee"},
      {"   ", std::nullopt},
      {graphemes51, std::nullopt},
      {"a b c d e f", std::nullopt},
      {"Ann  Lee", "Ann Lee"},
      {"Dr. Ann Lee", std::nullopt},
      {"Ann Lee?", std::nullopt},
      {"「Ann」", std::nullopt},
      {"Lee, Ann", "Lee, Ann"},
      {"Smith Jones, Ann Marie", "Smith Jones, Ann Marie"},
      {"A, B, C", std::nullopt},
      {"Ann,", std::nullopt},
      {"Lee, Ann Marie Jo", std::nullopt},
      {"Speaker", std::nullopt},
      {"SPEAKER", std::nullopt},
      {"Speakers", "Speakers"},
      {"call_end", std::nullopt},
      {"more_vert", std::nullopt},
      {"videocam", std::nullopt},
      {"Videocam", "Videocam"},
      {"Chat", "Chat"},
      {"1234", std::nullopt},
      {"Ann 2", "Ann 2"},
      {"参加者", std::nullopt},
      {"田中 太郎", "田中 太郎"},
  };
  for (const auto& c : cases) EXPECT_EQ(accept_speaker_name(c.text), c.name) << c.text;
}

TEST(SpeakerNames, TextFormsKeysAndDedup) {
  using V = std::vector<std::string>;
  EXPECT_EQ(parse_talking_names("Talking: Ann Lee, Bob"), (V{"Ann Lee", "Bob"}));
  // One unacceptable entry discards the whole list, Ann included, whereas the empty entry between
  // two commas below is just skipped.
  EXPECT_EQ(parse_talking_names("talking: Ann, Dr. Bob"), V{});
  EXPECT_EQ(parse_talking_names("TALKING: Ann"), V{"Ann"});
  EXPECT_EQ(parse_talking_names("talking:"), V{});
  EXPECT_EQ(parse_talking_names("talking: Ann,,Bob"), (V{"Ann", "Bob"}));
  EXPECT_EQ(parse_talking_names("発言中：田中"), V{"田中"});
  // The prefix has to open the text; found further in, it yields no names.
  EXPECT_EQ(parse_talking_names("Ann is talking: Bob"), V{});

  EXPECT_EQ(name_before_speaking_word("Ann Lee, Speaking"), "Ann Lee");
  // The name is the part before the first comma, and the speaking word may come in any later part.
  // With the word in front there is no name to return.
  EXPECT_EQ(name_before_speaking_word("Ann Lee, muted, speaking"), "Ann Lee");
  EXPECT_EQ(name_before_speaking_word("Ann Lee, active speaker"), "Ann Lee");
  EXPECT_EQ(name_before_speaking_word("Speaking, Ann Lee"), std::nullopt);
  EXPECT_EQ(name_before_speaking_word("Ann Lee"), std::nullopt);

  EXPECT_EQ(name_key("Ann Lee (Guest)"), "annlee");
  EXPECT_EQ(name_key("ann lee"), "annlee");
  // Keys drop letter case, spaces and closed bracket groups. An unclosed bracket stays in the key,
  // so "Bob (" does not become the same as "Bob".
  EXPECT_EQ(name_key("Bob ("), "bob(");
  EXPECT_EQ(name_key("(Host) Ann"), "ann");
  EXPECT_EQ(name_key("Ann（ゲスト）"), "ann");

  // Duplicates are found by exact text, not by key, so "ann" survives beside "Ann". The first
  // occurrence keeps its place.
  EXPECT_EQ(dedup_names({"Ann", "Bob", "Ann", "ann"}), (V{"Ann", "Bob", "ann"}));
}

}  // namespace
}  // namespace vornu::speaker_tags
