/*
 * Exercises the pure helpers of the API layer without any network: reducing addresses to origins,
 * reading versions, building page addresses, vetting credentials and assembling the body of a
 * finish request. Each test passes literal inputs to free functions and compares what comes back,
 * so the tests share no state and need no order. Refused input shows up as an empty result, which
 * is why many checks are plain EXPECT_FALSE. JSON is compared as compact text, so key order,
 * absent fields and number spelling are all part of what is pinned down.
 */
#include <gtest/gtest.h>

#include "core/api/credential.hpp"
#include "core/api/finish.hpp"
#include "core/api/server.hpp"

namespace vornu::api {
namespace {

using namespace std::chrono;

TEST(ServerOrigin, ParsesAndShows) {
  // Scheme and host are lowercased, the path is dropped and a missing port is filled in from the
  // scheme, here 443.
  EXPECT_EQ(server_origin("https://App.Vornu.Example/x"), (ServerOrigin{"https", "app.vornu.example", 443}));
  EXPECT_EQ(server_origin("http://h:8080"), (ServerOrigin{"http", "h", 8080}));
  EXPECT_FALSE(server_origin("ftp://h/"));
  EXPECT_FALSE(server_origin("file:///tmp/x"));
  EXPECT_EQ(origin_text({"https", "h", 443}), "https://h");
  EXPECT_EQ(origin_text({"http", "h", 80}), "http://h");
  // A port is left out only if it is the default of that same scheme: 443 is shown for http, and
  // 80 for https.
  EXPECT_EQ(origin_text({"http", "h", 443}), "http://h:443");
  EXPECT_EQ(origin_text({"https", "h", 80}), "https://h:80");
  EXPECT_EQ(origin_text({"https", "h", 8443}), "https://h:8443");
  EXPECT_TRUE(same_origin("https://H:443/a", {"https", "h", 443}));
  EXPECT_FALSE(same_origin("https://h:444/a", {"https", "h", 443}));
}

TEST(Versions, ParseAndMinimum) {
  // Outer spaces, any leading run of lowercase v, a suffix after - or + and leading zeros are all
  // tolerated.
  EXPECT_EQ(parse_version("  v0.4.8 "), (Version{0, 4, 8}));
  EXPECT_EQ(parse_version("vv2.0.0"), (Version{2, 0, 0}));
  EXPECT_EQ(parse_version("v1.2.3-beta+7"), (Version{1, 2, 3}));
  EXPECT_EQ(parse_version("001.2.3"), (Version{1, 2, 3}));
  // The number of digits is limited, not just the value: 1234567890 would fit in 32 bits and is
  // still refused.
  for (auto bad : {"1.2", "1.2.3.4", "1..3", "2.0.0.", "+1.2.3", "V1.2.3", "1.2.1234567890", "1.-2.3", "1. 2.3", ""})
    EXPECT_FALSE(parse_version(bad)) << bad;

  AppConfigCacheContent cache;
  cache.running = {0, 4, 8};
  EXPECT_FALSE(is_below_minimum_version(cache));
  // The lambda swaps the config in the shared cache while the running version stays at 0.4.8.
  auto with_min = [&](std::map<std::string, std::string> m) {
    AppConfig c;
    c.minVersion = std::move(m);
    cache.config = c;
    return is_below_minimum_version(cache);
  };
  // An equal version is not below the minimum. Parts compare as numbers, so 0.10.0 is above 0.4.8
  // although it sorts lower as text. An unreadable minimum, or one for another platform, sets no
  // limit.
  EXPECT_FALSE(with_min({{"windows", "0.4.8"}}));
  EXPECT_TRUE(with_min({{"windows", "0.4.9"}}));
  EXPECT_TRUE(with_min({{"windows", "0.10.0"}}));
  EXPECT_FALSE(with_min({{"windows", "latest"}}));
  EXPECT_FALSE(with_min({{"mac", "9.0.0"}}));
}

TEST(WebAddresses, MeetingAndOnboarding) {
  EXPECT_EQ(meeting_page_url("https://h/app?x=1", "7C9E6679-7425-40DE-944B-E07FC1F90AE7"),
            "https://h/meetings/7C9E6679-7425-40DE-944B-E07FC1F90AE7");
  // One hyphen is shifted, yet the text is still 36 characters long, so a length check alone would
  // let it through.
  EXPECT_FALSE(meeting_page_url("https://h/", "7C9E667-97425-40DE-944B-E07FC1F90AE7"));
  // Only the origin of the base survives. The language is passed on for ja but not for de, and the
  // true flag leads to the root page without one.
  EXPECT_EQ(onboarding_url("https://h/base?q=1#frag", false, "ja"), "https://h/app/onboarding?lang=ja");
  EXPECT_EQ(onboarding_url("https://h/base?q=1#frag", false, "de"), "https://h/app/onboarding");
  EXPECT_EQ(onboarding_url("https://h/base?q=1#frag", true, "en"), "https://h/");
  EXPECT_TRUE(is_uuid_text("0f8fad5b-d9cb-469f-a165-70867728950e"));
  EXPECT_FALSE(is_uuid_text("0f8fad5b-d9cb-469f-a165-70867728950"));
  EXPECT_FALSE(is_uuid_text("0f8fad5b-d9cb-469f-a165-70867728950e0"));
  // This text has 36 characters but 37 bytes, since the last one takes two bytes in UTF-8.
  EXPECT_FALSE(is_uuid_text("0f8fad5b-d9cb-469f-a165-70867728950\xC3\xA9"));
}

TEST(Credentials, FingerprintKeyFormAndCookies) {
  EXPECT_EQ(credential_fingerprint(""), "e3087984750d5427");
  EXPECT_EQ(parse_api_key("  vk_abc-DEF_9 \n"), "vk_abc-DEF_9");
  // The limit is 200 characters with the prefix: 3 + 197 passes, 3 + 198 does not.
  EXPECT_FALSE(parse_api_key("vk_" + std::string(198, 'a')));
  EXPECT_TRUE(parse_api_key("vk_" + std::string(197, 'a')));
  EXPECT_FALSE(parse_api_key("vk_a.b"));
  EXPECT_FALSE(parse_api_key("xk_abc"));
  EXPECT_FALSE(parse_api_key("vk_"));
  // The first session cookie is empty, so the search moves on to the one with the __Secure-
  // prefix.
  EXPECT_EQ(session_token_from_cookies("a=1; better-auth.session_token=; __Secure-better-auth.session_token=tok"), "tok");
  EXPECT_FALSE(session_token_from_cookies("a=1; b=2"));

  auto r = cookie_read_from(std::vector<WebviewCookie>{{"tavrin_lang", "ja"}, {"better-auth.session_token", "s"}, {"x", "1"}});
  EXPECT_EQ(r.cookie_text, "tavrin_lang=ja; better-auth.session_token=s; x=1");
  EXPECT_EQ(r.language, CookieLanguage::Japanese);
  // An empty session value leaves no cookie text, even with other cookies present, and ja is not
  // picked up from tavrin_lang while vornu_lang holds fr.
  r = cookie_read_from(std::vector<WebviewCookie>{{"vornu_lang", "fr"}, {"tavrin_lang", "ja"}, {"better-auth.session_token", ""}});
  EXPECT_FALSE(r.cookie_text);
  EXPECT_FALSE(r.language);
  EXPECT_FALSE(cookie_read_from(std::nullopt).cookie_text);
}

TEST(FinishBody, BuildsTheDocumentedShape) {
  auto body = [](auto&&... args) { return json::write(finish_request_body(args...), json::Layout::Compact); };
  EXPECT_EQ(body(std::map<Track, std::uint32_t>{{Track::Ours, 7}}, std::nullopt, std::nullopt, std::nullopt),
            R"({"expectedChunks":{"ours":7}})");
  // An infinite end is written as null, because JSON has no infinity. The whole numbers 1 and 2
  // come out as 1.0 and 2.0, as the fields are doubles.
  std::vector<SpeakerRun> runs{{"Ann", 0.5, std::numeric_limits<double>::infinity()}, {"Bo", 1, 2}};
  EXPECT_EQ(body(std::map<Track, std::uint32_t>{{Track::Theirs, 3}, {Track::Ours, 4}}, runs, StopTrigger::CallEnded,
                 ClientClock{"2026-12-14T14:23:15.123Z", "2026-12-14T15:00:00.000Z"}),
            R"({"clientClock":{"sent":"2026-12-14T15:00:00.000Z","t0":"2026-12-14T14:23:15.123Z"},)"
            R"("expectedChunks":{"ours":4,"theirs":3},"speakerEvents":[{"end":null,"name":"Ann","start":0.5},)"
            R"({"end":2.0,"name":"Bo","start":1.0}],"stopTrigger":"call-ended"})");
  // Speaker events are capped at 5000, so one of the 5001 is dropped. An empty chunk map is still
  // written, as {}, unlike the optional fields, whose keys vanish.
  std::vector<SpeakerRun> many(5001, SpeakerRun{"x", 0, 1});
  auto doc = finish_request_body({}, many, std::nullopt, std::nullopt);
  EXPECT_EQ(doc.find_first("speakerEvents")->as_array().size(), 5000u);
  EXPECT_EQ(json::write(*doc.find_first("expectedChunks"), json::Layout::Compact), "{}");

  EXPECT_EQ(parse_stop_trigger("auto-notice"), StopTrigger::AutoNotice);
  for (auto bad : {"Manual", "", " quit"}) EXPECT_FALSE(parse_stop_trigger(bad));
  // 15 s plus 999900 µs is 15.9999 s. The milliseconds are cut, not rounded, so the second does
  // not roll over to 16.
  UtcTime t = sys_days{2026y / 12 / 14} + 14h + 23min + 15s + 999900us;
  EXPECT_EQ(format_client_time(t), "2026-12-14T14:23:15.999Z");
}

TEST(FinishBody, SpeakerEventsAtStop) {
  std::vector<SpeakerRun> stored{{"Ann", 0, 1}};
  std::vector<SpeakerRun> fresh{{"Bo", 1, 2}};
  std::vector<SpeakerRun> empty;
  // An empty list and no list are different outcomes. Fresh runs replace the stored ones in both
  // results; empty runs send an empty list only if sent is true. With no value for at, an empty
  // list goes out if there is a record or sent is true, and otherwise nothing does.
  struct Case {
    SpeakerEventsAtStop at;
    std::optional<std::vector<SpeakerRun>> record;
    std::optional<bool> sent;
    std::optional<std::vector<SpeakerRun>> send, keep;
  } cases[] = {
      {SpeakerEventsStored{}, stored, std::nullopt, stored, stored},
      {SpeakerEventsStored{}, std::nullopt, true, std::nullopt, std::nullopt},
      {SpeakerEventsRuns{fresh}, stored, std::nullopt, fresh, fresh},
      {SpeakerEventsRuns{}, stored, true, empty, std::nullopt},
      {SpeakerEventsRuns{}, stored, false, std::nullopt, std::nullopt},
      {SpeakerEventsWithdrawn{}, std::nullopt, std::nullopt, empty, std::nullopt},
      {std::nullopt, stored, std::nullopt, empty, std::nullopt},
      {std::nullopt, std::nullopt, true, empty, std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto r = finish_body_field(cases[i].at, cases[i].record, cases[i].sent);
    EXPECT_EQ(r.send, cases[i].send) << i;
    EXPECT_EQ(r.keep, cases[i].keep) << i;
  }
}

}  // namespace
}  // namespace vornu::api
