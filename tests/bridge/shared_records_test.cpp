// The call-app switches of the settings view and the status names of the retry log lines.
#include <gtest/gtest.h>

#include "app/bridge/shared_records.hpp"

namespace vornu::bridge {
namespace {

std::string view_with(const std::vector<std::string>& off) {
  json::Object view{{"language", json::Value("en")}};
  write_call_apps(view, call_app_switches(off));
  return json::write(json::Value(std::move(view)), json::Layout::Compact);
}

TEST(CallApps, SixSwitchesInOrderOffOnlyForTheNamedOnes) {
  EXPECT_EQ(view_with({}),
            R"({"language":"en","callApps":[{"key":"zoom","on":true},{"key":"teams","on":true},)"
            R"({"key":"webex","on":true},{"key":"slack","on":true},{"key":"whatsapp","on":true},)"
            R"({"key":"browser","on":true}]})");
  // facetime is never listed; an unknown or differently written name changes nothing.
  EXPECT_EQ(view_with({"slack", "facetime", "skype", "Zoom"}),
            R"({"language":"en","callApps":[{"key":"zoom","on":true},{"key":"teams","on":true},)"
            R"({"key":"webex","on":true},{"key":"slack","on":false},{"key":"whatsapp","on":true},)"
            R"({"key":"browser","on":true}]})");
}

TEST(StatusNames, OnlyTheExactWordsPassEverythingElseIsOther) {
  for (std::string_view w : {"done", "failed", "uploaded", "recording", "abandoned", "processing"})
    EXPECT_EQ(session_status_name(std::string(w)), w);
  for (std::string_view w : {"PROCESSING", "", "done ", "queued", "processing\n"})
    EXPECT_EQ(session_status_name(w), "other") << w;
}

}  // namespace
}  // namespace vornu::bridge
