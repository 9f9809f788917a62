// The silence that replaces a broken chunk keeps the length the broken chunk's header claims,
// up to four chunk lengths; a longer claim, or none, gives one chunk length.
#include <gtest/gtest.h>

#include "fixture.hpp"

namespace vornu::uploader_test {
namespace {

using SilenceLength = UploaderTest;

TEST_F(SilenceLength, FollowsTheHeaderUpToFourChunkLengths) {
  const std::string id = session_id();
  auto cfg = fast_config();  // 8,000 samples a chunk
  struct Case {
    std::optional<std::uint64_t> claimed;  // the old chunk's samples; none: no old bytes
    std::uint64_t silence;
  } cases[] = {
      {std::nullopt, 8000}, {100, 100}, {8000, 8000}, {8001, 8001},
      {24000, 24000},       {32000, 32000}, {32001, 8000}, {4, min_chunk_samples},
  };
  std::vector<ChunkRef> refs;
  for (std::uint32_t n = 0; n < std::size(cases); ++n) refs.emplace_back(Track::Ours, n);
  auto u = start(make_session(id, refs, /*write_files=*/false), cfg);
  for (std::uint32_t n = 0; n < std::size(cases); ++n) {
    const auto& c = cases[n];
    auto path = path_of(id, Track::Ours, n);
    std::optional<std::string> old;
    if (c.claimed) {
      // A chunk as long as it claims, its frames cut off after the header.
      std::string bytes = chunk_bytes(Track::Ours, n, std::max<std::size_t>(*c.claimed, 16));
      if (*c.claimed < 16) bytes[25] = static_cast<char>(*c.claimed);
      old = bytes.substr(0, 42);
      spit(path, *old);
    }
    auto silent = replace_with_silence(*u, path, Track::Ours, n, old);
    ASSERT_TRUE(silent.has_value()) << n;
    EXPECT_EQ(total_samples(*silent), c.silence) << (c.claimed ? std::to_string(*c.claimed) : "no old bytes");
    EXPECT_EQ(slurp(path), *silent);
  }
}

}  // namespace
}  // namespace vornu::uploader_test
