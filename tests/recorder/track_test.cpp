/*
 * Checks that stored system-audio settings and track words parse strictly, with an absent setting
 * meaning no system audio and an unknown word giving no value.
 */
#include "core/base/track.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace vornu {
namespace {

TEST(SystemAudioSource, ParsesTheStoredSetting) {
  EXPECT_EQ(parse_system_audio_source(std::nullopt), SystemAudioTarget{SystemAudioNone{}});
  EXPECT_EQ(parse_system_audio_source("meeting-app"), SystemAudioTarget{SystemAudioMeetingApp{}});
  EXPECT_EQ(parse_system_audio_source("output:{0.0.0.1}"), SystemAudioTarget{SystemAudioOutput{"{0.0.0.1}"}});
  EXPECT_EQ(parse_system_audio_source("output:x"), SystemAudioTarget{SystemAudioOutput{"x"}});
  // The seven characters of the prefix and 593 more make 600, the longest setting accepted; one
  // more is refused below.
  std::string longest = "output:" + std::string(593, 'a');
  EXPECT_TRUE(parse_system_audio_source(longest));
  // Matching is exact: case, a trailing space and an empty output id all count.
  for (const std::string& bad : std::vector<std::string>{"output:", "", "meeting-app ", "Meeting-App", "none", longest + "a"})
    EXPECT_FALSE(parse_system_audio_source(bad)) << bad;
  EXPECT_EQ(track_word(Track::Theirs), "theirs");
  EXPECT_EQ(parse_track_word("ours"), Track::Ours);
  EXPECT_FALSE(parse_track_word("both"));
}

}  // namespace
}  // namespace vornu
