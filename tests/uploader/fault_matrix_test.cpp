// Chunk uploads and status polls failing on seeded patterns (5xx, 429, time-outs, resets,
// answers cut short): in the end every chunk reaches the service exactly as written and the
// recording is finished once with the right counts.
#include <gtest/gtest.h>

#include "core/json/json.hpp"
#include "core/uploader/upload_driver.hpp"
#include "fixture.hpp"

namespace vornu::uploader_test {
namespace {

using testing::Endpoint;
using testing::Fault;

class FaultMatrix : public UploaderTest, public ::testing::WithParamInterface<std::uint64_t> {};

TEST_P(FaultMatrix, EveryChunkArrivesAndTheFinishGoesOnce) {
  const std::uint64_t seed = GetParam();
  constexpr std::uint32_t per_track = 12;
  const std::string id = session_id(static_cast<int>(seed));
  std::vector<ChunkRef> chunks;
  for (Track t : all_tracks)
    for (std::uint32_t n = 0; n < per_track; ++n) chunks.emplace_back(t, n);
  auto rec = make_session(id, chunks);
  std::map<ChunkRef, std::string> written;
  for (auto c : chunks) written[c] = slurp(path_of(id, c.first, c.second));

  auto cfg = fast_config();
  cfg.request_timeout = 400ms;
  const std::vector<Fault> faults{Fault::http(500),    Fault::http(503), Fault::http(502),
                                  Fault::http(429, R"({"error":"rate limited"})"),
                                  Fault::late(900ms),  Fault::reset(),   Fault::cut_body()};
  model.set_fault_pattern(Endpoint::ChunkPut, {seed, 0.4, faults});
  model.set_fault_pattern(Endpoint::Status, {seed * 7919, 0.5, faults});
  model.set_processing_polls(3);

  auto u = start(rec, cfg);
  // Chunks are kicked while "recording", as the recorder's chunk callback does.
  uploader_kick(u);
  auto recorder = std::make_shared<FakeRecorder>();
  auto result = runtime.block_on(
      upload_session(id, recorder, u, {{Track::Ours, per_track}, {Track::Theirs, per_track}}, std::nullopt));
  ASSERT_TRUE(result) << session_failure_fmt(result.error());

  auto got = model.recording(id);
  ASSERT_TRUE(got);
  for (auto [c, bytes] : written)
    EXPECT_EQ(got->chunks[std::string(track_word(c.first))][c.second], bytes) << track_word(c.first) << c.second;
  EXPECT_EQ(got->chunks["ours"].size() + got->chunks["theirs"].size(), chunks.size());
  auto finishes = requests_to(server, Endpoint::Finish);
  ASSERT_EQ(finishes.size(), 1u);
  EXPECT_EQ(finishes[0].body, R"({"expectedChunks":{"ours":12,"theirs":12}})");
  EXPECT_EQ(got->status, "done");
  EXPECT_GT(model.faults_served(), 5u);
  EXPECT_FALSE(stdfs::exists(recordings / id));
  EXPECT_TRUE(upload_status_of(*u).silenced.empty());  // nothing was mistaken for a broken chunk
}

INSTANTIATE_TEST_SUITE_P(Seeds, FaultMatrix, ::testing::Values(1u, 2u, 3u));

}  // namespace
}  // namespace vornu::uploader_test
