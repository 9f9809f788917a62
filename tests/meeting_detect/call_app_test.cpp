/*
 * Checks how an executable path maps to a call app, and how apps and their lower-case names map to
 * each other.
 */
#include "core/meeting_detect/call_app.hpp"

#include <gtest/gtest.h>

namespace vornu {
namespace {

TEST(CallAppKind, MatchesTheFinalComponentExactlyButForLetterCase) {
  struct Case {
    // Only what follows the last slash or backslash counts, so a trailing backslash leaves nothing
    // to match. Blanks are not trimmed.
    const char* exe;
    CallApp app;
  } cases[] = {
      {"Zoom.exe", CallApp::Zoom},
      {"C:\\Program Files\\Zoom\\bin\\zoom.EXE", CallApp::Zoom},
      {"/opt/x/ms-teams.exe", CallApp::Teams},
      {"  Teams.exe \t", CallApp::None},
      {"Teams.exe ", CallApp::None},
      {"C:/x/ZOOM.exe", CallApp::Zoom},
      {"Zoom.exe.bak", CallApp::None},
      {"Zoom.ex\xC3\xA9", CallApp::None},
      {"atmgr.exe", CallApp::Webex},
      {"WhatsApp.Root.exe", CallApp::Whatsapp},
      {"arc.exe", CallApp::Browser},
      {"notepad.exe", CallApp::None},
      {"Zoom", CallApp::None},
      {"", CallApp::None},
      {"C:\\Zoom.exe\\", CallApp::None},
  };
  for (auto c : cases) EXPECT_EQ(call_app_kind(c.exe), c.app) << c.exe;
  EXPECT_EQ(call_app_name(CallApp::Browser), "browser");
  EXPECT_EQ(call_app_from_name("facetime"), CallApp::Facetime);
  // Unlike executables, names must match in letter case too.
  EXPECT_FALSE(call_app_from_name("Zoom"));
}

}  // namespace
}  // namespace vornu
