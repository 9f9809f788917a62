/*
 * Checks the translation between the program's own caption types and the two vendors' wire
 * formats, in both directions. Outgoing samples become binary PCM for AssemblyAI and JSON with
 * base64 for ElevenLabs; incoming messages become variants such as Partial, Committed or
 * VendorError. Input that cannot be understood is expected to come back as Ignored, not as a
 * failure. Error texts and close codes are reduced to a small set of classes, and the later tests
 * pin which rule wins when several fit.
 */
#include "core/captions/vendor_protocol.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <array>
#include <numeric>

using namespace vornu::captions;
using nlohmann::json;

namespace {

// A decoder of the test's own, so the encoder is not checked against itself. Bits gather in acc,
// and a byte is taken once 8 are there: "Zg==" gives 25 and 32, acc is 1632, and 1632 >> 4 is 102,
// the letter f. The 4 bits left over are dropped.
std::vector<std::uint8_t> base64_decode(const std::string& s) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<std::uint8_t> out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    if (c == '=') break;
    auto pos = alphabet.find(c);
    EXPECT_NE(pos, std::string::npos);
    acc = (acc << 6) | static_cast<std::uint32_t>(pos);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

// The steps of 41 cover nearly the whole 16-bit range, so a lost sign or a swapped byte shows up.
// Index 1598 gives 32750; the last, 1599, comes to 32791 and wraps to -32745 in the cast.
std::vector<std::int16_t> ramp() {
  std::vector<std::int16_t> s(kFrameSamples);
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::int16_t>(static_cast<int>(i * 41) - 32768);
  return s;
}

VendorMessage read_text(CaptionVendorByte v, std::string text) { return read_vendor_message(v, InText{std::move(text)}); }

}  // namespace

TEST(AudioFrame, AssemblyAiIsLittleEndianPcm) {
  auto samples = ramp();
  samples[0] = -2;
  samples[1] = 0x1234;
  auto out = make_audio_frame(kAssemblyAi, samples, false);
  auto* bin = std::get_if<OutBinary>(&out);
  ASSERT_NE(bin, nullptr);
  ASSERT_EQ(bin->bytes.size(), 3200u);
  // -2 is 0xFFFE and goes out low byte first as FE FF; 0x1234 goes out as 34 12.
  EXPECT_EQ(bin->bytes[0], 0xFE);
  EXPECT_EQ(bin->bytes[1], 0xFF);
  EXPECT_EQ(bin->bytes[2], 0x34);
  EXPECT_EQ(bin->bytes[3], 0x12);
  for (std::size_t i = 2; i < samples.size(); ++i)
    ASSERT_EQ(static_cast<std::int16_t>(bin->bytes[2 * i] | (bin->bytes[2 * i + 1] << 8)), samples[i]) << i;
}

TEST(AudioFrame, ElevenLabsIsCompactSortedJsonWithBase64) {
  auto samples = ramp();
  auto out = make_audio_frame(kElevenLabs, samples, false);
  auto* text = std::get_if<OutText>(&out);
  ASSERT_NE(text, nullptr);
  const std::string prefix = R"({"audio_base_64":")";
  const std::string suffix = R"(","message_type":"input_audio_chunk","sample_rate":16000})";
  ASSERT_TRUE(text->text.starts_with(prefix));
  ASSERT_TRUE(text->text.ends_with(suffix));
  const std::string b64 = text->text.substr(prefix.size(), text->text.size() - prefix.size() - suffix.size());
  // 3,200 bytes are 1,066 groups of three and two bytes over, so 1,067 groups of four characters:
  // 4,268, the last one a padding sign.
  EXPECT_EQ(b64.size(), 4268u);
  auto bytes = base64_decode(b64);
  ASSERT_EQ(bytes.size(), 3200u);
  for (std::size_t i = 0; i < samples.size(); ++i)
    ASSERT_EQ(static_cast<std::int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8)), samples[i]) << i;
  // What a JSON reader sees: four keys would include commit; a plain frame has three.
  auto j = json::parse(text->text);
  EXPECT_EQ(j.size(), 3u);
  EXPECT_FALSE(j.contains("commit"));
}

TEST(AudioFrame, FinalMessages) {
  auto a = make_final_message(kAssemblyAi);
  ASSERT_TRUE(std::holds_alternative<OutText>(a));
  EXPECT_EQ(std::get<OutText>(a).text, R"({"type":"Terminate"})");
  EXPECT_EQ(std::get<OutText>(a).text.size(), 20u);

  auto e = make_final_message(kElevenLabs);
  ASSERT_TRUE(std::holds_alternative<OutText>(e));
  const std::string& t = std::get<OutText>(e).text;
  EXPECT_NE(t.find(R"(","commit":true,"message_type":"input_audio_chunk","sample_rate":16000})"), std::string::npos);
  auto j = json::parse(t);
  EXPECT_EQ(j["commit"], true);
  auto bytes = base64_decode(j["audio_base_64"].get<std::string>());
  ASSERT_EQ(bytes.size(), 3200u);
  // The commit message still carries audio: one full frame of silence, 1,600 zero samples.
  EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; }));
}

TEST(Base64, PaddingAndAlphabet) {
  struct Case {
    // The last input, FB FF, gives the values 62, 63 and 60, which covers + and /, the two signs
    // that the URL-safe alphabet replaces.
    std::string in, out;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xfb\xff", "+/8="}};
  for (const auto& c : cases) {
    std::vector<std::uint8_t> bytes(c.in.begin(), c.in.end());
    EXPECT_EQ(base64_encode(bytes), c.out) << c.in;
  }
  // An odd number of samples exercises the unaligned tail of the sample encoder.
  std::array<std::int16_t, 1> one{-2};
  // 18 is the length of {"audio_base_64":" and so the start of the audio. The sample -2 is the
  // bytes FE FF, which encode to 63, 47 and 60 with one padding sign.
  EXPECT_EQ(std::get<OutText>(make_audio_frame(kElevenLabs, one, false)).text.substr(18, 4), "/v8=");
}

TEST(ReadElevenLabs, MessageTypes) {
  EXPECT_TRUE(std::holds_alternative<SessionStarted>(read_text(kElevenLabs, R"({"message_type":"session_started"})")));
  auto p = read_text(kElevenLabs, R"({"message_type":"partial_transcript","text":"hel"})");
  ASSERT_TRUE(std::holds_alternative<Partial>(p));
  EXPECT_EQ(std::get<Partial>(p).text, "hel");
  // A partial without text says nothing and is ignored, while a committed transcript without text
  // still counts, with empty text, no words and no language.
  EXPECT_TRUE(std::holds_alternative<Ignored>(read_text(kElevenLabs, R"({"message_type":"partial_transcript"})")));
  auto c = read_text(kElevenLabs, R"({"message_type":"committed_transcript_with_timestamps"})");
  ASSERT_TRUE(std::holds_alternative<Committed>(c));
  EXPECT_EQ(std::get<Committed>(c).text, "");
  EXPECT_TRUE(std::get<Committed>(c).words.empty());
  EXPECT_FALSE(std::get<Committed>(c).language);
  EXPECT_TRUE(std::holds_alternative<Ignored>(read_text(kElevenLabs, R"({"message_type":"what"})")));
  // A message_type that is not a string, the other vendor's type key, broken JSON and an array at
  // the top are all ignored rather than thrown on.
  EXPECT_TRUE(std::holds_alternative<Ignored>(read_text(kElevenLabs, R"({"message_type":7})")));
  EXPECT_TRUE(std::holds_alternative<Ignored>(read_text(kElevenLabs, R"({"type":"Begin"})")));
  EXPECT_TRUE(std::holds_alternative<Ignored>(read_text(kElevenLabs, "not json")));
  EXPECT_TRUE(std::holds_alternative<Ignored>(read_text(kElevenLabs, R"([{"message_type":"session_started"}])")));
  EXPECT_TRUE(std::holds_alternative<Ignored>(read_vendor_message(kElevenLabs, InBinary{{1, 2}})));
  EXPECT_TRUE(std::holds_alternative<Ignored>(read_vendor_message(kAssemblyAi, InPing{})));
}

TEST(ReadElevenLabs, CommittedWords) {
  auto c = read_text(kElevenLabs, R"js({"message_type":"committed_transcript_with_timestamps","text":"Hi there",
    "language_code":"en","words":[{"text":"Hi","start":0.5,"end":"0.75","type":"word"},
    {"text":" ","start":0.75,"end":0.8,"type":"spacing"},{"text":"(laughs)","start":1,"end":2,"type":"audio_event"},
    {"text":"there","start":"1.25","end":"x"},{"text":"you","start":2,"end":3},7,{"start":1,"end":2}]})js");
  ASSERT_TRUE(std::holds_alternative<Committed>(c));
  const auto& m = std::get<Committed>(c);
  EXPECT_EQ(m.text, "Hi there");
  EXPECT_EQ(m.language, "en");
  // Times may be numbers or numeric strings, so "0.75" is read. Dropped are the audio event,
  // "there" because its end "x" is no number, the bare 7, and the entry without text. A word with
  // no type, such as "you", is kept.
  std::vector<CaptionWord> want{{"Hi", 0.5, 0.75}, {" ", 0.75, 0.8}, {"you", 2, 3}};
  EXPECT_EQ(m.words, want);
  // With false the words are joined as they are, since the spacing entry already holds the blank.
  // The words in the AssemblyAI test have no such entry, so true is passed there and a blank is
  // put between them.
  EXPECT_EQ(join_words(m.words, false), "Hi you");
}

TEST(ReadElevenLabs, Errors) {
  // Error types are matched exactly: a capital letter or a trailing space leaves the error
  // unclassified. The detail still quotes the type as it came.
  struct Case {
    std::string type;
    VendorErrorClass cls;
  } cases[] = {{"auth_error", ErrorKind{"auth_error"}},
               {"rate_limited", ErrorKind{"rate_limited"}},
               {"quota_exceeded", ErrorKind{"quota_exceeded"}},
               {"resource_exhausted", ErrorKind{"resource_exhausted"}},
               {"session_time_limit_exceeded", SessionLimit{}},
               {"Quota_Exceeded", Unclassified{}},
               {"quota_exceeded ", Unclassified{}}};
  for (const auto& c : cases) {
    auto m = read_text(kElevenLabs, json{{"message_type", "error"}, {"error_type", c.type}}.dump());
    ASSERT_TRUE(std::holds_alternative<VendorError>(m)) << c.type;
    EXPECT_EQ(std::get<VendorError>(m).error_class, c.cls) << c.type;
    EXPECT_EQ(std::get<VendorError>(m).detail, "error_type=" + c.type);
  }
  auto none = read_text(kElevenLabs, R"({"message_type":"error"})");
  EXPECT_EQ(std::get<VendorError>(none).detail, "error_type=-");
  EXPECT_EQ(std::get<VendorError>(none).error_class, VendorErrorClass(Unclassified{}));
  // A long type is cut to its first 120 characters in the detail, which bounds what a vendor can
  // put there.
  auto lng = read_text(kElevenLabs, json{{"message_type", "error"}, {"error_type", std::string(300, 'x')}}.dump());
  EXPECT_EQ(std::get<VendorError>(lng).detail, "error_type=" + std::string(120, 'x'));
}

TEST(ReadAssemblyAi, Turns) {
  EXPECT_TRUE(std::holds_alternative<SessionStarted>(read_text(kAssemblyAi, R"({"type":"Begin"})")));
  EXPECT_TRUE(std::holds_alternative<Terminated>(read_text(kAssemblyAi, R"({"type":"Termination"})")));
  auto p = read_text(kAssemblyAi, R"({"type":"Turn","end_of_turn":false})");
  ASSERT_TRUE(std::holds_alternative<Partial>(p));
  EXPECT_EQ(std::get<Partial>(p).text, "");
  // The string "true" is not the boolean, so the turn stays a partial. A missing transcript gives
  // an empty partial here, where a textless one from ElevenLabs is ignored.
  auto p2 = read_text(kAssemblyAi, R"({"type":"Turn","end_of_turn":"true","transcript":"so"})");
  ASSERT_TRUE(std::holds_alternative<Partial>(p2));
  EXPECT_EQ(std::get<Partial>(p2).text, "so");
  auto c = read_text(kAssemblyAi, R"({"type":"Turn","end_of_turn":true,"transcript":"hello world","language_code":"ja",
      "words":[{"text":"hello","start":1500,"end":1900,"type":"audio_event"},{"text":"world","start":"2000","end":2400.5}]})");
  ASSERT_TRUE(std::holds_alternative<Committed>(c));
  const auto& m = std::get<Committed>(c);
  // AssemblyAI counts in milliseconds: 1500 becomes 1.5 s and 2400.5 becomes 2.4005. The type
  // audio_event does not drop a word here, as it does for ElevenLabs.
  std::vector<CaptionWord> want{{"hello", 1.5, 1.9}, {"world", 2.0, 2.4005}};
  EXPECT_EQ(m.words, want);
  EXPECT_EQ(m.language, "ja");
  EXPECT_EQ(join_words(m.words, true), "hello world");
  EXPECT_TRUE(std::holds_alternative<Ignored>(read_text(kAssemblyAi, R"({"type":"Other"})")));
  EXPECT_TRUE(std::holds_alternative<Ignored>(read_text(kAssemblyAi, R"({"message_type":"session_started"})")));
}

// Every text a vendor sends is kept to 16 KiB, cut where a character ends: a one-byte lead
// then two-byte characters puts the 16,384th byte in the middle of one.
TEST(VendorTexts, AreCutAt16KiBOnACharacterBoundary) {
  std::string huge = "x";
  while (huge.size() < 100'000) huge += "\xC3\xA4";  // ä
  // 16,383 bytes: the x and 8,191 two-byte characters. One more byte would be the first half of
  // the next.
  const std::string want = huge.substr(0, kMaxCaptionTextBytes - 1);
  ASSERT_EQ(kMaxCaptionTextBytes, 16384u);
  auto q = [](const std::string& t) { return json(t).dump(); };
  // The times come in as JSON text because the vendors' units differ: "1" in seconds and "1000" in
  // milliseconds mean the same end.
  auto words = [&](std::string_view start, std::string_view end) {
    return std::string(R"("words":[{"text":)") + q(huge) + R"(,"start":)" + std::string(start) + R"(,"end":)" +
           std::string(end) + "}]";
  };
  struct Case {
    const char* what;
    CaptionVendorByte vendor;
    std::string message;
  };
  const Case cases[] = {
      {"elevenlabs partial", kElevenLabs, R"({"message_type":"partial_transcript","text":)" + q(huge) + "}"},
      {"elevenlabs committed", kElevenLabs,
       R"({"message_type":"committed_transcript_with_timestamps","text":)" + q(huge) + R"(,"language_code":)" +
           q(huge) + "," + words("0", "1") + "}"},
      {"assemblyai partial", kAssemblyAi, R"({"type":"Turn","end_of_turn":false,"transcript":)" + q(huge) + "}"},
      {"assemblyai committed", kAssemblyAi,
       R"({"type":"Turn","end_of_turn":true,"transcript":)" + q(huge) + R"(,"language_code":)" + q(huge) + "," +
           words("0", "1000") + "}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = read_text(c.vendor, c.message);
    if (auto* p = std::get_if<Partial>(&m)) {
      EXPECT_EQ(p->text, want);
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<Committed>(m));
    const auto& got = std::get<Committed>(m);
    EXPECT_EQ(got.text, want);
    EXPECT_EQ(got.language, want);
    ASSERT_EQ(got.words.size(), 1u);
    EXPECT_EQ(got.words[0].text, want);
  }
  EXPECT_EQ(cut_caption_text(huge), want);
  EXPECT_EQ(cut_caption_text("short ä"), "short ä");
  // A text of exactly the bound stays whole.
  EXPECT_EQ(cut_caption_text(std::string(kMaxCaptionTextBytes, 'a')).size(), kMaxCaptionTextBytes);
}

TEST(ReadAssemblyAi, ErrorTextIsReducedToItsClass) {
  auto m = read_text(kAssemblyAi, R"({"error":"TOO MANY concurrent sessions for key abc123"})");
  ASSERT_TRUE(std::holds_alternative<VendorError>(m));
  EXPECT_EQ(std::get<VendorError>(m).error_class, VendorErrorClass(ErrorKind{"rate_limited"}));
  // The vendor's text may quote a key, as this one does, so the detail is a fixed phrase. The
  // class comes from the words, whatever their case: "TOO MANY" gives rate_limited, and the
  // balance message below gives quota_exceeded.
  EXPECT_EQ(std::get<VendorError>(m).detail, "error message");
  auto q = read_text(kAssemblyAi, R"({"error":"Account balance is negative"})");
  EXPECT_EQ(std::get<VendorError>(q).error_class, VendorErrorClass(ErrorKind{"quota_exceeded"}));
  // A non-string error falls through to the type.
  EXPECT_TRUE(std::holds_alternative<SessionStarted>(read_text(kAssemblyAi, R"({"error":5,"type":"Begin"})")));
}

TEST(ReadClose, CodesAndReasons) {
  // A known code decides before the reason does: 4002 means quota_exceeded even with "all fine,
  // really". That reading is AssemblyAI's; from ElevenLabs the same 4002 stays unclassified. A
  // code without a class of its own, such as 1000 or 1008, leaves the choice to the reason's
  // words.
  struct Case {
    CaptionVendorByte vendor;
    std::optional<std::uint16_t> code;
    std::string reason;
    VendorErrorClass cls;
    std::string detail;
  } cases[] = {
      {kAssemblyAi, 4001, "", ErrorKind{"auth_error"}, "closed code=4001"},
      {kAssemblyAi, 4003, "", ErrorKind{"auth_error"}, "closed code=4003"},
      {kAssemblyAi, 4002, "all fine, really", ErrorKind{"quota_exceeded"}, "closed code=4002"},
      {kAssemblyAi, 4029, "", ErrorKind{"rate_limited"}, "closed code=4029"},
      {kAssemblyAi, 4102, "", ErrorKind{"rate_limited"}, "closed code=4102"},
      {kAssemblyAi, 4008, "", SessionLimit{}, "closed code=4008"},
      {kAssemblyAi, 4031, "", SessionLimit{}, "closed code=4031"},
      {kAssemblyAi, 1000, "Session EXPIRED", SessionLimit{}, "closed code=1000"},
      {kAssemblyAi, 1000, "bye", Unclassified{}, "closed code=1000"},
      {kElevenLabs, 4002, "all fine, really", Unclassified{}, "closed code=4002"},
      {kElevenLabs, 1008, "Invalid API key", ErrorKind{"auth_error"}, "closed code=1008"},
      {kElevenLabs, std::nullopt, "", Unclassified{}, "closed code=-"},
      {kAssemblyAi, std::nullopt, "", Unclassified{}, "closed code=-"},
  };
  for (const auto& c : cases) {
    InClosed closed;
    closed.code = c.code;
    // In a WebSocket close frame the reason comes after the code, so there is no reason without
    // one.
    if (c.code) closed.reason = c.reason;
    auto m = read_vendor_message(c.vendor, closed);
    ASSERT_TRUE(std::holds_alternative<VendorError>(m));
    EXPECT_EQ(std::get<VendorError>(m).error_class, c.cls) << c.detail << " " << c.reason;
    EXPECT_EQ(std::get<VendorError>(m).detail, c.detail);
  }
}

TEST(ClassifyCloseReason, GroupsInOrder) {
  // The groups are tried in order, quota, then rate, then authorization, and the first match wins:
  // "quota and unauthorized" is quota_exceeded, "too many; forbidden" is rate_limited. Case is
  // ignored for ASCII letters, and a non-ASCII letter nearby, as in "ÜBER QUOTA", does not get in
  // the way.
  struct Case {
    std::string text;
    VendorErrorClass cls;
  } cases[] = {
      {"", Unclassified{}},
      {"Insufficient funds", ErrorKind{"quota_exceeded"}},
      {"quota and unauthorized", ErrorKind{"quota_exceeded"}},
      {"Rate Limit hit", ErrorKind{"rate_limited"}},
      {"too many; forbidden", ErrorKind{"rate_limited"}},
      {"FORBIDDEN", ErrorKind{"auth_error"}},
      {"not authorized here", ErrorKind{"auth_error"}},
      {"max duration reached", SessionLimit{}},
      {"session timed out", SessionLimit{}},
      {"normal closure", Unclassified{}},
      {"ÜBER QUOTA", ErrorKind{"quota_exceeded"}},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_close_reason(c.text), c.cls) << c.text;
}
