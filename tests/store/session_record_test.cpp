/*
 * Fixes the text form of a session record and checks how the store writes and reads it. A sample
 * record and its exact text are compared in both directions, then one valid text is altered piece
 * by piece to find what the parser refuses and what it accepts. The StoreTest cases take the same
 * records through files and check what loading adds to parsing: the id must match the folder, and
 * unknown track words are removed from two of the maps. Writing loses some detail, such as
 * fractions of a second, so expected values after a round trip differ from the record first built.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/base/text.hpp"
#include "store_fixture.hpp"

namespace vornu::store_test {
namespace {

// The JSON literals below spell this id out again, so a change here must be made there too.
constexpr std::string_view id_a = "0f8e4c2a-1b3d-4e5f-8a9b-0c1d2e3f4a5b";
constexpr std::string_view id_b = "1a2b3c4d-0000-4000-8000-00000000000b";

UtcTime at(std::string_view text) { return *parse_rfc3339(text); }

// Pairs with full_text below; many values are chosen because the writer has to reorder, escape,
// convert or leave them out.
SessionRecord full_record() {
  SessionRecord r;
  r.id = id_a;
  r.meeting_id = "mtg_42";
  // Nine hours ahead of UTC with a fraction, so it is written as 00:30:00Z: the offset is applied
  // and the 750 ms are dropped.
  r.started_at = at("2026-12-15T09:30:00.750+09:00");
  r.server_base = "https://app.vornu.example";
  r.phase = SessionPhase::Uploading;
  // Tracks and chunk numbers are entered in the reverse of the written order. Chunk 9 has to come
  // before 10, which sorting the numbers as text would get wrong.
  r.chunks["theirs"] = {{0, true}};
  r.chunks["ours"] = {{10, false}, {9, true}};
  r.expected = TrackWordMap<std::uint32_t>{{"theirs", 1}, {"ours", 11}};
  // The tab, quotes, backslash and control byte are escaped in the file, while the two-byte letter
  // and the slash are written as they are.
  r.error = "tab\there \"quoted\" back\\slash \x01 \xc3\xbc/";
  r.run_id = "run_7";
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // JSON has no form for infinity or NaN, so an entry with either time is left out whole. Three of
  // the five go, and the other two keep their order.
  r.speaker_events = std::vector<SpeakerEvent>{
      {0, 1.5, "Aiko"}, {nan, 3, "lost start"}, {2.25, inf, "lost end"}, {0.1, 1e21, "Ben"}, {-inf, 1, "x"}};
  r.speaker_events_sent = true;
  r.stop_trigger = "call-ended";
  r.dropped["theirs"] = {3, 5};
  // A false that is set is still written; just an unset value leaves its key out.
  r.server_failed = false;
  // This time is kept as text, so unlike started_at it keeps its milliseconds.
  r.client_t0 = "2026-12-15T00:30:00.981Z";
  return r;
}

// A raw string, so the backslashes are characters of the file itself. The layout is part of the
// check: two spaces of indent, 0 written as 0.0, and no line break after the last brace.
constexpr std::string_view full_text = R"({
  "id": "0f8e4c2a-1b3d-4e5f-8a9b-0c1d2e3f4a5b",
  "meetingId": "mtg_42",
  "startedAt": "2026-12-15T00:30:00Z",
  "serverBase": "https://app.vornu.example",
  "phase": "uploading",
  "chunks": {
    "ours": {
      "9": true,
      "10": false
    },
    "theirs": {
      "0": true
    }
  },
  "expected": {
    "ours": 11,
    "theirs": 1
  },
  "error": "tab\there \"quoted\" back\\slash \u0001 ü/",
  "runId": "run_7",
  "speakerEvents": [
    {
      "start": 0.0,
      "end": 1.5,
      "name": "Aiko"
    },
    {
      "start": 0.1,
      "end": 1e21,
      "name": "Ben"
    }
  ],
  "speakerEventsSent": true,
  "stopTrigger": "call-ended",
  "dropped": {
    "theirs": [
      3,
      5
    ]
  },
  "serverFailed": false,
  "clientT0": "2026-12-15T00:30:00.981Z"
})";

TEST(SessionRecordText, WritesTheFileLayoutExactly) {
  EXPECT_EQ(session_record_json(full_record()), full_text);
}

TEST(SessionRecordText, WritesTheNewRecordAndEmptyOptionalContainers) {
  SessionRecord r;
  r.id = id_a;
  r.started_at = at("2026-12-15T09:30:00Z");
  r.server_base = "https://app.vornu.example";
  // Unset optional fields have no key at all, but chunks is written even when it is empty.
  EXPECT_EQ(session_record_json(r), R"({
  "id": "0f8e4c2a-1b3d-4e5f-8a9b-0c1d2e3f4a5b",
  "startedAt": "2026-12-15T09:30:00Z",
  "serverBase": "https://app.vornu.example",
  "phase": "recording",
  "chunks": {}
})");
  // An optional container that is set but empty is written as {} or [], which keeps it apart from
  // an unset one.
  r.expected.emplace();
  r.speaker_events.emplace();
  // Indexing alone inserts the track with an empty map, and that map is written too.
  r.chunks["ours"];
  EXPECT_EQ(session_record_json(r), R"({
  "id": "0f8e4c2a-1b3d-4e5f-8a9b-0c1d2e3f4a5b",
  "startedAt": "2026-12-15T09:30:00Z",
  "serverBase": "https://app.vornu.example",
  "phase": "recording",
  "chunks": {
    "ours": {}
  },
  "expected": {},
  "speakerEvents": []
})");
}

TEST(SessionRecordText, ReadsBackWhatItWrote) {
  auto read = parse_session_record(full_text);
  ASSERT_TRUE(read);
  SessionRecord want = full_record();
  want.started_at = at("2026-12-15T00:30:00Z");  // whole seconds, UTC
  // The entries with non-finite times were never written, so they cannot come back.
  want.speaker_events = std::vector<SpeakerEvent>{{0, 1.5, "Aiko"}, {0.1, 1e21, "Ben"}};
  EXPECT_EQ(*read, want);
  // Writing the record just read gives the same text again, so repeated loads and saves do not
  // change a file.
  EXPECT_EQ(session_record_json(*read), full_text);

  // Runs with awkward but finite times survive exactly.
  SessionRecord r = want;
  // A repeating fraction, the smallest positive double and the largest finite one show up a writer
  // that prints too few digits.
  r.speaker_events = std::vector<SpeakerEvent>{{1.0 / 3, 5e-324, "a"}, {-0.0, 1.7976931348623157e308, "b"}};
  auto again = parse_session_record(session_record_json(r));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->speaker_events, r.speaker_events);
}

// A valid record with one piece replaced.
std::string with(std::string_view from, std::string_view to) {
  // Valid as it stands, so a refusal after one replacement is due to that replacement.
  std::string text =
      R"({"id": "0f8e4c2a-1b3d-4e5f-8a9b-0c1d2e3f4a5b", "startedAt": "2026-12-15T09:30:00Z",)"
      R"( "serverBase": "https://x", "phase": "recording", "chunks": {"ours": {"1": true}},)"
      R"( "expected": {"ours": 2}, "dropped": {"ours": [3]}, "speakerEvents": [{"start": 1, "end": 2, "name": "a"}],)"
      R"( "speakerEventsSent": true, "meetingId": "m"})";
  // An empty pattern asks for the unchanged text. Searching for it would match at the start and
  // insert the replacement there.
  if (from.empty()) return text;
  // The first match alone is replaced, so a pattern must be long enough to hit the intended place.
  auto pos = text.find(from);
  // A pattern that is not found fails the test instead of quietly testing the unaltered text. The
  // check is not fatal because a fatal one cannot be used in a function that returns a value.
  EXPECT_NE(pos, std::string::npos) << from;
  if (pos != std::string::npos) text.replace(pos, from.size(), to);
  return text;
}

// One bad value anywhere refuses the whole record; nothing is skipped or repaired. A known key may
// not appear twice, even with the same value, and null is refused for chunks and dropped although
// some other keys allow it.
TEST(SessionRecordText, ABrokenRuleMakesTheRecordUnreadable) {
  // Chunk numbers and counts must fit 32 unsigned bits: the largest is 4294967295, so 4294967296
  // is refused. They must also be written as plain integers, so 2.0 and 2e0 fail although they
  // equal 2.
  const std::string cases[] = {
      "",
      " ",
      "[]",
      "null",
      with("", "") + " x",
      with("\"id\": \"0f8e4c2a-1b3d-4e5f-8a9b-0c1d2e3f4a5b\", ", ""),
      with("\"startedAt\": \"2026-12-15T09:30:00Z\",", ""),
      with("\"serverBase\": \"https://x\",", ""),
      with("\"phase\": \"recording\",", ""),
      with("\"meetingId\": \"m\"", "\"id\": \"0f8e4c2a-1b3d-4e5f-8a9b-0c1d2e3f4a5b\""),  // repeated
      with("\"meetingId\": \"m\"", "\"chunks\": {}"),
      with("\"meetingId\": \"m\"", "\"meetingId\": 5"),
      with("\"id\": \"0f8e4c2a-1b3d-4e5f-8a9b-0c1d2e3f4a5b\"", "\"id\": null"),
      with("\"2026-12-15T09:30:00Z\"", "\"yesterday\""),
      with("\"2026-12-15T09:30:00Z\"", "\"2026-12-15 09:30\""),
      with("\"2026-12-15T09:30:00Z\"", "1765791000"),
      with("\"recording\"", "\"Recording\""),
      with("\"recording\"", "\"finished\""),
      with("\"recording\"", "0"),
      with("\"recording\"", "{\"done\": 1}"),
      with("\"recording\"", "{\"done\": null, \"failed\": null}"),
      with("\"recording\"", "{}"),
      with("\"recording\"", "null"),
      with("{\"ours\": {\"1\": true}}", "null"),
      with("{\"ours\": {\"1\": true}}", "[]"),
      with("{\"1\": true}", "{\"1\": 1}"),
      with("{\"1\": true}", "{\"1\": null}"),
      with("{\"1\": true}", "{\"-1\": true}"),
      with("{\"1\": true}", "{\"1.0\": true}"),
      with("{\"1\": true}", "{\"+1\": true}"),
      with("{\"1\": true}", "{\"4294967296\": true}"),
      with("{\"1\": true}", "[true]"),
      with("{\"ours\": 2}", "{\"ours\": -1}"),
      with("{\"ours\": 2}", "{\"ours\": 2.0}"),
      with("{\"ours\": 2}", "{\"ours\": 2e0}"),
      with("{\"ours\": 2}", "{\"ours\": 4294967296}"),
      with("{\"ours\": 2}", "{\"ours\": \"2\"}"),
      with("{\"ours\": 2}", "[2]"),
      with("{\"ours\": [3]}", "null"),
      with("{\"ours\": [3]}", "{\"ours\": [3.5]}"),
      with("{\"ours\": [3]}", "{\"ours\": [-3]}"),
      with("{\"ours\": [3]}", "{\"ours\": 3}"),
      with("{\"ours\": [3]}", "{\"ours\": null}"),
      with("{\"start\": 1, \"end\": 2, \"name\": \"a\"}", "{\"start\": 1, \"end\": 2}"),
      with("{\"start\": 1, \"end\": 2, \"name\": \"a\"}", "{\"start\": null, \"end\": 2, \"name\": \"a\"}"),
      with("{\"start\": 1, \"end\": 2, \"name\": \"a\"}", "{\"start\": 1, \"start\": 1, \"end\": 2, \"name\": \"a\"}"),
      with("{\"start\": 1, \"end\": 2, \"name\": \"a\"}", "{\"start\": \"1\", \"end\": 2, \"name\": \"a\"}"),
      with("{\"start\": 1, \"end\": 2, \"name\": \"a\"}", "[1, 2]"),
      with("{\"start\": 1, \"end\": 2, \"name\": \"a\"}", "[1, 2, \"a\", 4]"),
      with("{\"start\": 1, \"end\": 2, \"name\": \"a\"}", "null"),
      with("\"speakerEventsSent\": true", "\"speakerEventsSent\": \"yes\""),
      with("\"speakerEventsSent\": true", "\"serverFailed\": 1"),
      with("\"speakerEventsSent\": true", "\"speakerEventsSent\": true, \"speakerEventsSent\": false"),
      // array form: fewer than the first five values, or more than fifteen
      R"(["0f8e4c2a-1b3d-4e5f-8a9b-0c1d2e3f4a5b", null, "2026-12-15T09:30:00Z", "https://x"])",
      R"(["0f8e4c2a-1b3d-4e5f-8a9b-0c1d2e3f4a5b", null, "2026-12-15T09:30:00Z", "https://x", "recording",)"
      R"( {}, null, null, null, null, null, null, {}, null, null, 1])",
  };
  // If the base text were itself unreadable, the altered cases would be refused for the wrong
  // reason.
  ASSERT_TRUE(parse_session_record(with("", "")));
  for (const auto& text : cases) EXPECT_FALSE(parse_session_record(text)) << text;
}

TEST(SessionRecordText, ReadsWhatTheRulesAllow) {
  // On failure this reports the text and returns a default record, so the checks that follow can
  // go on without dereferencing an empty result.
  auto read = [](const std::string& text) {
    auto r = parse_session_record(text);
    EXPECT_TRUE(r) << text;
    return r.value_or(SessionRecord{});
  };
  EXPECT_EQ(read(with("\"m\"", "null")).meeting_id, std::nullopt);
  // A phase may also be an object with its name as the single key and null as the value.
  EXPECT_EQ(read(with("\"recording\"", "{\"done\": null}")).phase, SessionPhase::Done);
  EXPECT_EQ(read(with("\"recording\"", "\"failed\"")).phase, SessionPhase::Failed);
  // The first match is the end of startedAt, giving 09:30:00.5+09:00, which is 00:30:00.5Z.
  // Reading keeps the fraction, though writing drops it.
  EXPECT_EQ(read(with("00Z\"", "00.5+09:00\"")).started_at, at("2026-12-15T00:30:00.5Z"));
  EXPECT_EQ(read(with("{\"ours\": 2}", "null")).expected, std::nullopt);
  EXPECT_EQ(read(with("[{\"start\": 1, \"end\": 2, \"name\": \"a\"}]", "null")).speaker_events, std::nullopt);
  EXPECT_EQ(read(with("\"speakerEventsSent\": true", "\"speakerEventsSent\": null")).speaker_events_sent, std::nullopt);
  // Unknown keys, repeated or not, whatever their value; white space around the value.
  auto unknown = read("\r\n\t " + with("\"meetingId\": \"m\"", "\"extra\": [1, {\"a\": null}], \"extra\": 2") + " \n");
  // The replacement took the meetingId key away, so the field stays unset.
  EXPECT_EQ(unknown.meeting_id, std::nullopt);
  // Speaker runs as arrays or with unknown keys; any JSON number.
  auto runs = read(with("{\"start\": 1, \"end\": 2, \"name\": \"a\"}",
                        "[1.5e1, 20, \"a\"], {\"name\": \"b\", \"x\": 1, \"end\": 2, \"start\": -1}"));
  // An array gives start, end and name by position, while keys may come in any order. Times accept
  // any number form, so 1.5e1 reads as 15.
  EXPECT_EQ(runs.speaker_events, (std::vector<SpeakerEvent>{{15, 20, "a"}, {-1, 2, "b"}}));
  // Missing non-required keys take their defaults.
  auto bare = read(R"({"id": "0f8e4c2a-1b3d-4e5f-8a9b-0c1d2e3f4a5b", "startedAt": "2026-12-15T09:30:00Z",)"
                   R"( "serverBase": "https://x", "phase": "processing"})");
  // A missing map becomes an empty one, whereas a missing optional field stays unset.
  EXPECT_TRUE(bare.chunks.empty());
  EXPECT_TRUE(bare.dropped.empty());
  EXPECT_FALSE(bare.expected || bare.speaker_events || bare.error || bare.client_t0);
  // The array form with the first five values, later ones defaulted.
  auto positional = read(R"(["0f8e4c2a-1b3d-4e5f-8a9b-0c1d2e3f4a5b", null, "2026-12-15T09:30:00Z", "https://x", "recording",)"
                         R"( {"ours": {"0": false}}])");
  // The positions follow the key order of the written file: id, meetingId, startedAt, serverBase,
  // phase, then chunks.
  EXPECT_EQ(positional.id, id_a);
  EXPECT_EQ(positional.chunks.at("ours").at(0), false);
}

// The phase is left at its default, which is written as "recording". The whole-second start time
// survives a save unchanged.
SessionRecord new_record(std::string_view id) {
  SessionRecord r;
  r.id = id;
  r.meeting_id = "mtg";
  r.started_at = at("2026-12-15T09:30:00Z");
  r.server_base = "https://app.vornu.example";
  return r;
}

TEST_F(StoreTest, SavesThroughATemporaryFileAndLoadsBack) {
  auto r = full_record();
  ASSERT_TRUE(store_save_session(*store, r));
  auto dir = recordings / std::string(id_a);
  EXPECT_EQ(slurp(dir / "session.json"), full_text);
  EXPECT_FALSE(stdfs::exists(dir / "session.json.tmp"));
  auto loaded = store_load_session(*store, id_a);
  ASSERT_TRUE(loaded);
  // The texts are compared, not the records, because saving drops the 750 ms of the original start
  // time.
  EXPECT_EQ(session_record_json(*loaded), full_text);

  // A later save replaces the file whole; a stale temporary file is truncated.
  spit(dir / "session.json.tmp", std::string(5000, 'x'));
  // The stale file is longer than the record. Without truncation, x characters would follow the
  // last brace and make the record unreadable. The new phase shows that the load sees the second
  // save.
  r.phase = SessionPhase::Failed;
  ASSERT_TRUE(store_save_session(*store, r));
  EXPECT_EQ(store_load_session(*store, id_a)->phase, SessionPhase::Failed);
}

TEST_F(StoreTest, TextThatIsNotUtf8StillLeavesALoadableRecord) {
  auto r = new_record(id_a);
  // The last two bytes begin a three-byte character that never ends, as happens when text is cut
  // at a byte count.
  r.error = "cut in the middle \xe3\x81";
  r.speaker_events = std::vector<SpeakerEvent>{{0, 1, "\xff"}};
  ASSERT_TRUE(store_save_session(*store, r));
  auto loaded = store_load_session(*store, id_a);
  ASSERT_TRUE(loaded);
  // U+FFFD stands in for the broken bytes. The check covers the start alone, so it does not fix
  // how many replacements a cut character gives.
  EXPECT_TRUE(loaded->error->starts_with("cut in the middle \xef\xbf\xbd")) << *loaded->error;
  EXPECT_TRUE(text::utf8_valid(*loaded->error));
  EXPECT_EQ(loaded->speaker_events->at(0).name, "\xef\xbf\xbd");
}

TEST_F(StoreTest, SaveRejectsAnInvalidIdAndReportsIoFailures) {
  auto bad = store_save_session(*store, new_record("../escape"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, StoreErrorKind::InvalidInput);
  EXPECT_EQ(bad.error().text, "invalid session id");
  // The id is refused before a folder is created, inside the recordings folder at least.
  EXPECT_TRUE(stdfs::is_empty(recordings));

  spit(recordings / std::string(id_a), "a file where the folder goes");
  // A plain file holds the name, so the session folder cannot be created.
  auto io = store_save_session(*store, new_record(id_a));
  ASSERT_FALSE(io);
  EXPECT_EQ(io.error().kind, StoreErrorKind::Io);
  EXPECT_FALSE(io.error().text.empty());
}

TEST_F(StoreTest, SaveRecreatesADeletedFolderWithOnlyTheRecord) {
  ASSERT_TRUE(store_save_session(*store, new_record(id_a)));
  auto dir = recordings / std::string(id_a);
  // This folder exists so that the last check can show the save does not bring it back.
  stdfs::create_directories(dir / "ours");
  ASSERT_TRUE(store_delete_session(*store, id_a));
  ASSERT_TRUE(store_save_session(*store, new_record(id_a)));
  std::vector<std::string> names;
  for (const auto& e : stdfs::directory_iterator(dir)) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"session.json"});
}

TEST_F(StoreTest, LoadKeepsOnlyTrackWordsInChunksAndExpected) {
  auto dir = recordings / std::string(id_a);
  stdfs::create_directories(dir);
  // "both" is not a track word. Loading removes it from chunks and expected but keeps it in
  // dropped, and ignores the unknown key "later".
  spit(dir / "session.json",
       R"({"id": "0f8e4c2a-1b3d-4e5f-8a9b-0c1d2e3f4a5b", "startedAt": "2026-12-15T09:30:00Z", "serverBase": "https://x",)"
       R"( "phase": "uploading", "chunks": {"ours": {"0": true}, "both": {"1": false}}, "expected": {"theirs": 3, "both": 4},)"
       R"( "dropped": {"both": [7], "ours": [2]}, "later": {"unknown": true}})");
  auto loaded = store_load_session(*store, id_a);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->chunks.size(), 1u);
  EXPECT_TRUE(loaded->chunks.contains("ours"));
  EXPECT_EQ(*loaded->expected, (TrackWordMap<std::uint32_t>{{"theirs", 3}}));
  EXPECT_EQ(loaded->dropped.at("both"), std::vector<std::uint32_t>{7});

  // The next save writes "both" back in `dropped` only, and the unknown key is gone.
  ASSERT_TRUE(store_save_session(*store, *loaded));
  auto text = slurp(dir / "session.json");
  EXPECT_EQ(text.find("later"), std::string::npos);
  EXPECT_NE(text.find("\"dropped\": {\n    \"both\": [\n      7\n    ],\n    \"ours\": [\n      2\n    ]\n  }"),
            std::string::npos)
      << text;
  // In chunks the word would be followed by an object, in dropped by an array, so this search
  // finds the chunks form alone.
  EXPECT_EQ(text.find("\"both\": {"), std::string::npos);
}

TEST_F(StoreTest, LoadReturnsNothingForAnythingButThisSessionsRecord) {
  auto dir_a = recordings / std::string(id_a);
  ASSERT_TRUE(store_save_session(*store, new_record(id_b)));
  stdfs::create_directories(dir_a);
  stdfs::copy_file(recordings / std::string(id_b) / "session.json", dir_a / "session.json");
  // The copied record is valid and loads from its own folder; what fails here is the match between
  // its id and the folder asked for.
  EXPECT_FALSE(store_load_session(*store, id_a));  // the record of another session
  EXPECT_TRUE(store_list_sessions(*store).size() == 1);

  // An empty file, a cut-off one, and valid JSON that lacks the required keys.
  for (std::string_view text : {"", "{", "{}"}) {
    spit(dir_a / "session.json", text);
    EXPECT_FALSE(store_load_session(*store, id_a)) << text;
    EXPECT_EQ(slurp(dir_a / "session.json"), text);  // left untouched
  }
  stdfs::remove(dir_a / "session.json");
  EXPECT_FALSE(store_load_session(*store, id_a));
  EXPECT_FALSE(store_load_session(*store, "nope"));
  // Letter case counts: the folder of an upper-case id holds a lower-case record.
  auto upper = std::string(id_b);
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  stdfs::create_directories(recordings / upper);
  stdfs::copy_file(recordings / std::string(id_b) / "session.json", recordings / upper / "session.json");
  EXPECT_FALSE(store_load_session(*store, upper));
}

}  // namespace
}  // namespace vornu::store_test
