#pragma once
// Two reads of meeting windows compared whole: each tree as the dump writes it, and the windows,
// pins, truncation and failure each read reported.
#include <gtest/gtest.h>

#include "core/speaker_tags/element_json.hpp"
#include "core/speaker_tags/meeting_app_reader.hpp"

namespace vornu::testing {

inline void expect_same_read(const speaker_tags::SpeakerTreeRead& got, const speaker_tags::SpeakerTreeRead& want) {
  ASSERT_EQ(got.roots.size(), want.roots.size());
  for (std::size_t i = 0; i < got.roots.size(); ++i) {
    EXPECT_EQ(speaker_tags::element_to_json(got.roots[i]).dump(), speaker_tags::element_to_json(want.roots[i]).dump())
        << "root " << i;
  }
  EXPECT_EQ(got.root_windows, want.root_windows);
  EXPECT_EQ(got.root_pinned, want.root_pinned);
  EXPECT_EQ(got.truncated, want.truncated);
  EXPECT_EQ(got.failed, want.failed);
}

}  // namespace vornu::testing
