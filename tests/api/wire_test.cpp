/*
 * Checks how JSON replies of the service become typed values: the app config, wire times, and the
 * upcoming reply with its meetings and live recordings. Strictness depends on depth. A wrong outer
 * shape fails the whole reply with one fixed error, a bad entry in a list is dropped alone, and
 * many bad optional fields are just cleared or cleaned. The helpers meeting and reply glue JSON
 * text together, so a test can append malformed or repeated members; apart from them and two ids
 * the tests share nothing.
 */
#include <gtest/gtest.h>

#include "core/api/app_config.hpp"
#include "core/api/upcoming.hpp"
#include "core/api/wire_time.hpp"

namespace vornu::api {
namespace {

using namespace std::chrono;

TEST(AppConfigRead, GoodBodies) {
  auto c = read_app_config("{}");
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, AppConfig{});

  // Within the minVersion map the last of a repeated key wins, so windows ends at 0.5.0. That
  // differs from a repeated top-level field, which fails the whole body. Unknown members such as
  // extra are skipped.
  c = read_app_config(R"({"minVersion":{"windows":"0.4.9","mac":"1.0.0","windows":"0.5.0"},
      "org":{"name":"Kestran","tenant":null,"extra":[1,{"a":2}]},"flags":{"liveCaptions":false,"n":null,"a":[1,2.50],"x":1e3}})");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->minVersion, (std::map<std::string, std::string>{{"mac", "1.0.0"}, {"windows", "0.5.0"}}));
  EXPECT_EQ(c->org, (Org{"Kestran", std::nullopt}));
  // A flag set to null still counts as a flag, which makes four.
  ASSERT_EQ(c->flags.size(), 4u);
  EXPECT_TRUE(c->flags.at("n").is_null());
  EXPECT_EQ(json::write(c->flags.at("a"), json::Layout::Compact), "[1,2.50]");  // kept as written
  EXPECT_EQ(c->flags.at("x").as_number().lexeme(), "1e3");

  // A null org means no org, while an empty object gives an Org with an empty name. The array form
  // is read by position, name first and tenant second, and the tenant may be left off.
  struct Case {
    const char* body;
    std::optional<Org> org;
  } orgs[] = {{R"({"org":null})", std::nullopt},
              {R"({"org":{}})", Org{"", std::nullopt}},
              {R"({"org":["Acme","t-1"]})", Org{"Acme", "t-1"}},
              {R"({"org":["Acme"]})", Org{"Acme", std::nullopt}}};
  for (const auto& o : orgs) {
    auto r = read_app_config(o.body);
    ASSERT_TRUE(r) << o.body;
    EXPECT_EQ(r->org, o.org) << o.body;
  }

  // The top level may be an array too: the first element is read as minVersion, and positions that
  // are missing take their defaults.
  c = read_app_config(R"([{"windows":"1.2.3"}])");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->minVersion.at("windows"), "1.2.3");
  EXPECT_FALSE(c->org);
  EXPECT_TRUE(c->flags.empty());
  EXPECT_TRUE(read_app_config(R"({"other":{"deep":[[[{"x":[null]}]]]}})"));
  EXPECT_TRUE(read_app_config(" \n {} \r\n\t"));
  // Three is the full length of the array form, and null is accepted in the middle because that
  // position is org. A fourth element is refused, as the bad bodies show.
  EXPECT_TRUE(read_app_config(R"([{}, null, {}])"));
}

TEST(AppConfigRead, BadBodiesAllGiveOneError) {
  // Null is refused for minVersion, flags and the org name, though it is fine for org itself and
  // for the tenant. A repeated field fails even if both copies are null, so a reader has to track
  // that a field was seen apart from its value.
  const char* bad[] = {
      "",
      "null",
      "{} x",
      "[]x",
      "\"text\"",
      "5",
      R"({"minVersion":{"windows":5}})",
      R"({"minVersion":null})",
      R"({"minVersion":{"windows":null}})",
      R"({"org":{"name":null}})",
      R"({"org":5})",
      R"({"org":["a","b","c"]})",
      R"({"org":{"name":"a","name":"b"}})",
      R"({"flags":[]})",
      R"({"flags":null})",
      R"({"flags":{},"flags":{}})",
      R"({"org":null,"org":null})",
      R"({"minVersion":{},"minVersion":{}})",
      R"([{}, null, {}, 4])",
      R"({"a":1,})",
  };
  for (const char* b : bad) {
    auto r = read_app_config(b);
    // ASSERT leaves the test here on success, because calling error() on an expected that holds a
    // value is undefined.
    ASSERT_FALSE(r) << b;
    EXPECT_EQ(r.error(), ApiError::unexpected("app config")) << b;
  }
}

TEST(WireTime, AcceptanceRules) {
  // Most accepted rows spell this one UTC instant in different ways, so a difference points to the
  // spelling under test.
  auto base = sys_days{2026y / 12 / 14} + 14h + 23min + 15s;
  // An empty instant means the text must be refused. Any of T, t, a space or x may separate date
  // and time. Fraction digits past the ninth are cut, so .123456789123 gives 123456789 ns. Second
  // 60 is accepted at the end of 31 December in UTC and becomes 23:59:59.999999999; 08:59:60+09:00
  // on 1 January is that same moment, while 30 December is refused.
  struct Case {
    const char* text;
    std::optional<UtcTime> instant;
    // Minutes east of UTC, kept beside the instant: 23:23:15+09:00 is 14:23:15 UTC with offset
    // 540, and 13:53:15-00:30 is the same instant with offset -30.
    int offset = 0;
  } cases[] = {
      {"2026-12-14T14:23:15Z", UtcTime(base)},
      {"2026-12-14t14:23:15z", UtcTime(base)},
      {"2026-12-14 14:23:15Z", UtcTime(base)},
      {"2026-12-14x14:23:15Z", UtcTime(base)},
      {"2026-12-14T23:23:15+09:00", UtcTime(base), 540},
      {"2026-12-14T13:53:15-00:30", UtcTime(base), -30},
      {"2026-12-14T14:23:15.123456789123Z", UtcTime(base) + 123456789ns},
      {"2026-12-14T14:23:15.5Z", UtcTime(base) + 500ms},
      {"2026-12-31T23:59:60Z", UtcTime(sys_days{2026y / 12 / 31} + 23h + 59min + 59s) + 999999999ns},
      {"2027-01-01T08:59:60+09:00", UtcTime(sys_days{2026y / 12 / 31} + 23h + 59min + 59s) + 999999999ns, 540},
      {"2028-02-29T00:00:00Z", UtcTime(sys_days{2028y / 2 / 29})},
      {"2026-12-14T14:23:15", std::nullopt},
      {"2026-12-14T14:23:15.Z", std::nullopt},
      {"2026-12-14T14:23:60Z", std::nullopt},
      {"2026-12-30T23:59:60Z", std::nullopt},
      {"2027-02-29T00:00:00Z", std::nullopt},
      {"2026-13-01T00:00:00Z", std::nullopt},
      {"2026-12-14T24:00:00Z", std::nullopt},
      {"2026-12-14T14:23:15+24:00", std::nullopt},
      {"2026-12-14T14:23:15+0900", std::nullopt},
      {"2026-12-14T14:23:15Z ", std::nullopt},
      {"26-12-14T14:23:15Z", std::nullopt},
      // Beyond what the program's instants hold: refused, never wrapped round.
      {"9999-12-31T23:59:59Z", std::nullopt},
      {"0001-01-01T00:00:00Z", std::nullopt},
      {"2262-06-01T00:00:00Z", std::nullopt},
      {"2261-12-31T00:00:00Z", UtcTime(sys_days{2261y / 12 / 31})},
  };
  // The last rows test the range. A signed 64-bit count of nanoseconds since 1970 runs out in
  // April 2262, so the end of 2261 is accepted and June 2262 is refused.
  for (const auto& c : cases) {
    auto t = parse_wire_time(c.text);
    if (!c.instant) {
      EXPECT_FALSE(t) << c.text;
      continue;
    }
    ASSERT_TRUE(t) << c.text;
    EXPECT_EQ(t->instant, *c.instant) << c.text;
    EXPECT_EQ(t->offset_minutes, c.offset) << c.text;
  }
}

// One id is in lowercase and the other in uppercase, so using both shows that either is accepted.
constexpr const char* id1 = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* id2 = "7C9E6679-7425-40DE-944B-E07FC1F90AE7";

// Nothing is escaped, and extra has to bring its own leading comma. It lands after id and
// startsAt, so a key repeated there is the later of the two.
std::string meeting(std::string id, std::string starts, std::string extra = "") {
  return R"({"id":")" + id + R"(","startsAt":")" + starts + "\"" + extra + "}";
}

// Here extra follows the closed meetings array and adds members to the outer object.
std::string reply(std::vector<std::string> meetings, std::string extra = "") {
  std::string out = R"({"meetings":[)";
  for (std::size_t i = 0; i < meetings.size(); ++i) out += (i ? "," : "") + meetings[i];
  return out + "]" + extra + "}";
}

TEST(UpcomingReplyRead, OuterShape) {
  // The array form holds exactly one element, the list of meetings: both [] and [[],[]] are
  // refused, while the list wrapped once is accepted further down.
  for (const char* bad : {"", "null", "[]", "[[],[]]", "{}", R"({"meetings":null})", R"({"meetings":{}})",
                          R"({"meetings":[],"meetings":[]})", R"({"meetings":[]} x)", "5"}) {
    auto r = read_upcoming_reply(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), ApiError::unexpected("upcoming meetings")) << bad;
  }
  // autoRecord and notificationPrefs are handed on as raw JSON without a type check, so even the
  // number 5 passes through.
  auto r = read_upcoming_reply(R"({"meetings":[],"autoRecord":{"autoStart":true},"notificationPrefs":5,
      "meetingPrefs":{"showRecordingIndicator":false},"other":[1,2]})");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->meetings.empty());
  EXPECT_EQ(json::write(*r->autoRecord, json::Layout::Compact), R"({"autoStart":true})");
  EXPECT_EQ(json::write(*r->notificationPrefs, json::Layout::Compact), "5");
  EXPECT_EQ(r->showRecordingIndicator, false);

  r = read_upcoming_reply(R"([[)" + meeting(id1, "2026-12-14T10:00:00Z") + "]]");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->meetings.size(), 1u);
  EXPECT_FALSE(r->autoRecord);

  // A wrong type in this preference clears that one value and leaves the reply valid.
  r = read_upcoming_reply(R"({"meetings":[],"meetingPrefs":{"showRecordingIndicator":"yes"}})");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->showRecordingIndicator);
}

TEST(UpcomingReplyRead, MeetingChecks) {
  const std::string s = "2026-12-14T10:00:00Z";
  // The value is one whole list entry, and kept says whether it survives. A null title is fine but
  // a numeric one drops the meeting; a null counterpart is fine but null people inside it are not.
  // The array form needs all nine positions, with null for the empty ones, so three are too few.
  struct Case {
    std::string value;
    bool kept;
  } cases[] = {
      {meeting(id1, s), true},
      {meeting(id2, s), true},
      {meeting(std::string(id1).substr(1), s), false},
      {meeting(std::string(id1) + "0", s), false},
      {meeting("0f8fad5b_d9cb-469f-a165-70867728950e", s), false},
      {R"({"id":null,"startsAt":"2026-12-14T10:00:00Z"})", false},
      {R"({"id":")" + std::string(id1) + R"("})", false},
      {meeting(id1, "2026-12-14T10:00:00"), false},
      {meeting(id1, s, R"(,"title":5)"), false},
      {meeting(id1, s, R"(,"title":null)"), true},
      {meeting(id1, s, R"(,"counterpart":{"people":null})"), false},
      {meeting(id1, s, R"(,"counterpart":null)"), true},
      {meeting(id1, s, R"(,"counterpart":7)"), false},
      {meeting(id1, s, R"(,"id":"bad")"), false},  // the last of a repeated key counts
      {R"(["0f8fad5b-d9cb-469f-a165-70867728950e",null,"2026-12-14T10:00:00Z",null,null,null,null,null,null])", true},
      {R"(["0f8fad5b-d9cb-469f-a165-70867728950e",null,"2026-12-14T10:00:00Z"])", false},
      {"5", false},
      {"null", false},
  };
  // Each entry travels alone in a valid reply. A bad one therefore shows as an empty list, never
  // as a failed read.
  for (const auto& c : cases) {
    auto r = read_upcoming_reply(reply({c.value}));
    ASSERT_TRUE(r) << c.value;
    EXPECT_EQ(r->meetings.size(), c.kept ? 1u : 0u) << c.value;
  }
}

TEST(UpcomingReplyRead, MeetingFieldsAreCleaned) {
  // The list opens with a number, a null and a blank, then 25 names padded with a space and the
  // wide space U+3000. This tests filtering, trimming and the limit at once.
  std::string people = R"([5,null," ",)";
  for (int i = 0; i < 25; ++i) people += "\" person " + std::to_string(i) + "\u3000\"" + (i < 24 ? "," : "");
  people += "]";
  // With two leading spaces added below, the order of the steps matters: trimming first leaves 200
  // letters after the cut, while cutting first would leave 198.
  std::string title(250, 't');
  auto body = reply({meeting(id1, "2026-12-14T10:00:00Z",
                             R"(,"title":"  )" + title + R"( ","endsAt":"never","joinUrl":" ","provider":")" +
                                 std::string(25, 'P') + R"(","counterpart":{"company":"  Acme \n","people":)" + people +
                                 R"(},"autoNotes":"false","recordingBy":{"others":5})")});
  // The body is glued together by hand, so it is parsed on its own first. Otherwise a typo in the
  // test would look like a failure of the reader.
  ASSERT_TRUE(json::parse(body)) << json::parse(body).error().text << body;
  auto r = read_upcoming_reply(body);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->meetings.size(), 1u);
  const auto& m = r->meetings[0];
  EXPECT_EQ(m.id, id1);
  EXPECT_EQ(m.title, std::string(200, 't'));
  // An unreadable end is just cleared, whereas an unreadable start drops the meeting.
  EXPECT_FALSE(m.endsAt);
  // The address is not trimmed, unlike the title, the company and the names, so a blank one stays
  // as it was.
  EXPECT_EQ(m.joinUrl, " ");
  EXPECT_EQ(m.provider, std::string(20, 'P'));
  EXPECT_EQ(m.company, "Acme");
  ASSERT_EQ(m.people.size(), 20u);
  // The unusable entries at the front take up none of the 20 places, so person 0 comes first and
  // person 19 last.
  EXPECT_EQ(m.people[0], "person 0");
  EXPECT_EQ(m.people[19], "person 19");
  // The text "false" is not the JSON value false, so notes stay on.
  EXPECT_TRUE(m.autoNotes);
  EXPECT_EQ(m.recordingBy, (RecordingBy{std::nullopt, 5}));

  // An expected nullopt means no recordingBy at all, while RecordingBy{} is present with both
  // parts empty. The count must be spelled as a plain whole number: 5.0 and 5e0 are ignored
  // although they equal 5, as are -1 and 2.5. Larger counts stop at 4294967295, the top of 32
  // bits, even if they would overflow 64 bits.
  struct By {
    std::string json;
    std::optional<RecordingBy> expected;
  } bys[] = {
      {"{}", RecordingBy{}},
      {"null", std::nullopt},
      {"\"Ann\"", std::nullopt},
      {R"({"name":"  Ann  ","others":2})", RecordingBy{"Ann", 2}},
      {R"({"name":" ","others":-1})", RecordingBy{}},
      {R"({"others":2.5})", RecordingBy{}},
      {R"({"others":5.0})", RecordingBy{}},
      {R"({"others":5e0})", RecordingBy{}},
      {R"({"others":10000000000})", RecordingBy{std::nullopt, 4294967295u}},
      {R"({"others":100000000000000000000000})", RecordingBy{std::nullopt, 4294967295u}},
      {R"({"others":"5"})", RecordingBy{}},
  };
  for (const auto& b : bys) {
    auto rr = read_upcoming_reply(reply({meeting(id1, "2026-12-14T10:00:00Z", R"(,"recordingBy":)" + b.json)}));
    ASSERT_TRUE(rr);
    // Whatever recordingBy holds, the meeting itself is kept.
    ASSERT_EQ(rr->meetings.size(), 1u) << b.json;
    EXPECT_EQ(rr->meetings[0].recordingBy, b.expected) << b.json;
  }
  // Only a literal false turns notes off; null and 0 both leave them on.
  for (auto [v, expected] : {std::pair{"false", false}, std::pair{"true", true}, std::pair{"null", true},
                             std::pair{"0", true}}) {
    auto rr = read_upcoming_reply(reply({meeting(id1, "2026-12-14T10:00:00Z", std::string(R"(,"autoNotes":)") + v)}));
    ASSERT_TRUE(rr);
    EXPECT_EQ(rr->meetings.at(0).autoNotes, expected) << v;
  }
}

TEST(UpcomingReplyRead, FirstHundredThenStableSortByInstant) {
  std::vector<std::string> ms;
  // 150 valid meetings, the latest first; a bad one in between does not count.
  for (int i = 0; i < 150; ++i) {
    char buf[64];
    // Time runs backwards as i grows: 20:59 for i = 0, 19:20 for i = 99 and 18:30 for i = 149.
    std::snprintf(buf, sizeof buf, "2026-12-14T%02d:%02d:00Z", 20 - i / 60, 59 - i % 60);
    char id[40];
    // The index fills the last twelve digits, so the id remains a valid UUID and tells which entry
    // it was.
    std::snprintf(id, sizeof id, "00000000-0000-0000-0000-%012d", i);
    ms.push_back(meeting(id, buf));
    if (i == 10) ms.push_back(R"({"id":"x"})");
  }
  auto r = read_upcoming_reply(reply(ms));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->meetings.size(), 100u);
  // The cut to 100 comes before the sort. Entries 0 to 99 are taken in reply order and then sorted
  // by time, which puts 99 in front. Sorting first would put 149 there, and counting the bad entry
  // would put 98 there.
  EXPECT_EQ(r->meetings.front().id, "00000000-0000-0000-0000-000000000099");
  EXPECT_EQ(r->meetings.back().id, "00000000-0000-0000-0000-000000000000");

  // Same instant across offsets keeps reply order.
  r = read_upcoming_reply(reply({meeting(id2, "2026-12-14T19:00:00+09:00"), meeting(id1, "2026-12-14T10:00:00Z"),
                                 meeting(id1, "2026-12-14T09:00:00Z")}));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->meetings.size(), 3u);
  EXPECT_EQ(r->meetings[0].startsAt.instant, UtcTime(sys_days{2026y / 12 / 14} + 9h));
  // 19:00+09:00 and 10:00Z are one instant, so id2 stays ahead only because the sort is stable.
  // Its offset of 540 survives the sorting.
  EXPECT_EQ(r->meetings[1].id, id2);
  EXPECT_EQ(r->meetings[1].startsAt.offset_minutes, 540);
  EXPECT_EQ(r->meetings[2].id, id1);
}

TEST(UpcomingReplyRead, LiveRecordings) {
  auto live = [](std::string extra) {
    return R"({"sessionId":")" + std::string(id1) + R"(","meetingId":")" + std::string(id2) +
           R"(","startsAt":"2026-12-14T10:00:00Z")" + extra + "}";
  };
  std::string list = "[";
  // The first entry lacks a meetingId and the second is a number. Both are dropped without using
  // up any of the ten places.
  list += R"({"sessionId":")" + std::string(id1) + R"(","startsAt":"2026-12-14T10:00:00Z"},5,)";
  // Twelve good entries follow. The first has an overlong provider and a readable end, the others
  // an empty provider and a numeric end.
  for (int i = 0; i < 12; ++i) list += live(i == 0 ? R"(,"provider":")" + std::string(30, 'z') + R"(","endsAt":"2026-12-14T11:00:00Z")"
                                                   : R"(,"provider":"","endsAt":5)") + (i < 11 ? "," : "");
  list += "]";
  auto r = read_upcoming_reply(R"({"meetings":[],"recording":)" + list + "}");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->liveRecordings.size(), 10u);
  EXPECT_EQ(r->liveRecordings[0].provider, std::string(20, 'z'));
  EXPECT_TRUE(r->liveRecordings[0].endsAt);
  // A bad provider or end is cleared and the recording stays, since a live recording may lack
  // either.
  EXPECT_FALSE(r->liveRecordings[1].provider);
  EXPECT_FALSE(r->liveRecordings[1].endsAt);
  // An object in place of the list counts as no recordings, not as a failed reply.
  r = read_upcoming_reply(R"({"meetings":[],"recording":{}})");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->liveRecordings.empty());
}

}  // namespace
}  // namespace vornu::api
