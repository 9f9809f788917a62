/*
 * Checks the rules that decide what the windows may show: which addresses count as the server or
 * as local pages, what happens to a navigation, the main window's title, and the first page after
 * start-up. app_origins turns the server address into the origins that the navigation checks then
 * compare against. The last part covers two start-up helpers, which read the Windows version out
 * of a command's output and look for the autostart argument.
 */
#include "app/windows/window.hpp"

#include <gtest/gtest.h>

namespace vornu::window {
namespace {

// Dereferences the parsed address without a check, so it takes valid absolute URLs only.
url::Url u(std::string_view text) { return *url::Url::parse(text); }

TEST(Origins, ServerAndLocalTests) {
  auto o = app_origins("https://app.vornu.example");
  ASSERT_TRUE(o);
  EXPECT_FALSE(app_origins("ftp://x.example"));
  // Origins are compared after parsing, so upper case and a written-out default port still match.
  // The host must match as a whole: the server's name at the front of a longer host is another
  // origin.
  EXPECT_TRUE(same_origin(o->server, u("https://APP.vornu.example:443/meetings/1")));
  EXPECT_FALSE(same_origin(o->server, u("http://app.vornu.example/")));
  EXPECT_FALSE(same_origin(o->server, u("https://app.vornu.example:8443/")));
  EXPECT_FALSE(same_origin(o->server, u("https://app.vornu.example.evil.example/")));
  EXPECT_TRUE(is_listed_origin(o->local, u("http://vornu.localhost/update.html")));
  EXPECT_TRUE(is_listed_origin(o->local, u("http://VORNU.localhost:80/x")));
  EXPECT_FALSE(is_listed_origin(o->local, u("https://vornu.localhost/x")));
  EXPECT_FALSE(is_listed_origin(o->local, u("http://vornu.localhost:8080/x")));
  EXPECT_EQ(local_page_url(LocalPage::Update).href(), "http://vornu.localhost/update.html");
  EXPECT_EQ(local_page_url(LocalPage::SignIn).href(), "http://vornu.localhost/signin.html");
  EXPECT_TRUE(is_tour_page(o->server, u("https://app.vornu.example/tour/play?x=1#y")));
  // The query and fragment are ignored for the tour page, but user information in the address or a
  // slash after the path makes it a different page.
  EXPECT_FALSE(is_tour_page(o->server, u("https://me@app.vornu.example/tour/play")));
  EXPECT_FALSE(is_tour_page(o->server, u("https://app.vornu.example/tour/play/")));
}

TEST(MainNavigation, Rules) {
  auto o = *app_origins("https://app.vornu.example");
  struct Case {
    const char* url;
    Navigation expected;
  } cases[] = {
      {"about:blank", Navigation::Allow},
      {"about:blank#x", Navigation::Blocked},
      {"https://app.vornu.example/meetings", Navigation::Allow},
      {"https://APP.VORNU.EXAMPLE:443/", Navigation::Allow},
      {"http://vornu.localhost/settings.html", Navigation::Allow},
      {"https://vornu.localhost/settings.html", Navigation::OpenOutside},
      {"http://app.vornu.example/", Navigation::OpenOutside},
      {"https://app.vornu.example:444/", Navigation::OpenOutside},
      {"https://google.com/x", Navigation::BrowserSignIn},
      {"https://ACCOUNTS.google.com/o/oauth2", Navigation::BrowserSignIn},
      {"https://auth.vornu.example/login", Navigation::BrowserSignIn},
      {"https://google.com.evil.example/", Navigation::OpenOutside},
      {"https://notgoogle.com/", Navigation::OpenOutside},
      {"mailto:someone@example.com", Navigation::OpenOutside},
      {"https://example.com/page", Navigation::OpenOutside},
      {"file:///etc/passwd", Navigation::Blocked},
      {"data:text/html,hi", Navigation::Blocked},
      {"vornu://auth?code=x", Navigation::Blocked},
      {"blob:https://app.vornu.example/1", Navigation::Blocked},
  };
  // Google and the auth host match as a whole name or after a dot, so accounts.google.com goes to
  // the browser sign-in, while notgoogle.com and google.com.evil.example simply open outside.
  // Plain http to the server opens outside too, since the scheme is part of the origin. The blob
  // address stays blocked although it contains the server's origin.
  for (const auto& c : cases) EXPECT_EQ(main_navigation(o, u(c.url)), c.expected) << c.url;
  // The small windows: blank and local pages, never the server, silently.
  EXPECT_TRUE(local_window_navigation(o, u("about:blank")));
  EXPECT_TRUE(local_window_navigation(o, u("http://vornu.localhost/prompt.html")));
  EXPECT_FALSE(local_window_navigation(o, u("about:blank#x")));
  // The main window may go here; a small window may not.
  EXPECT_FALSE(local_window_navigation(o, u("https://app.vornu.example/")));
  EXPECT_FALSE(local_window_navigation(o, u("https://vornu.localhost/prompt.html")));
}

TEST(MainWindow, TitleAndJsonString) {
  EXPECT_EQ(main_window_title("https://app.vornu.example", false), "Vornu");
  EXPECT_EQ(main_window_title("https://staging.example", true), "Vornu \u2014 OVERRIDE: staging.example");
  EXPECT_EQ(main_window_title("https://staging.example:8443", true), "Vornu \u2014 OVERRIDE: staging.example:8443");
  EXPECT_EQ(main_window_title("http://127.0.0.1", true), "Vornu \u2014 OVERRIDE: 127.0.0.1");
  // 443 is not the default port for http, so it stays in the title.
  EXPECT_EQ(main_window_title("http://127.0.0.1:443", true), "Vornu \u2014 OVERRIDE: 127.0.0.1:443");
  EXPECT_EQ(json_string("a\"b\\c\n\x01/é"), "\"a\\\"b\\\\c\\n\\u0001/é\"");
}

// As the rows show, the first fact false gives Offline. Then the second (signed in) or the fifth
// being false gives Onboarding. Only then does the third (below minimum) give Update, and only if
// the fourth says that the program is not busy. Everything else is Home.
TEST(FirstPage, TableFirstMatchWins) {
  struct Case {
    RouteFacts facts;
    FirstPage page;
  } cases[] = {
      {{false, true, true, true, true}, FirstPage::Offline},
      {{true, false, false, true, true}, FirstPage::Onboarding},
      {{true, true, false, true, false}, FirstPage::Onboarding},
      {{true, false, true, true, true}, FirstPage::Onboarding},  // below minimum but signed out
      {{true, true, true, true, true}, FirstPage::Update},
      {{true, true, true, false, true}, FirstPage::Home},  // busy: not taken away
      {{true, true, false, true, true}, FirstPage::Home},
  };
  for (const auto& c : cases) EXPECT_EQ(first_page(c.facts), c.page);
}

}  // namespace
}  // namespace vornu::window

#include "app/shell/app_setup.hpp"

namespace vornu::app {
namespace {

// The text between the first two bracket characters of either kind is used, which is why the last
// row, with its brackets reversed, still gives 10.0.1. Without a second bracket the text runs to
// the end of the output, and with no word in it only the prefix is left.
TEST(OsVersion, LastWordInsideTheFirstBrackets) {
  struct Case {
    std::string_view output, text;
  } cases[] = {
      {"\r\nMicrosoft Windows [Version 10.0.22631.4602]\r\n", "windows 10.0.22631.4602"},
      {"Microsoft Windows [Version 10.0.19045.4529]", "windows 10.0.19045.4529"},
      {"Microsoft Windows [Version 10.0.19045", "windows 10.0.19045"},
      {"Microsoft Windows [Version  Beta  10.0.1 ]", "windows 10.0.1"},
      {"no bracket", "windows "},
      {"[  ]", "windows "},
      {"", "windows "},
      {"x ]10.0.1[ y", "windows 10.0.1"},
  };
  for (const auto& c : cases) EXPECT_EQ(os_version_from_output(c.output), c.text) << c.output;
  EXPECT_EQ(os_version_text(), "windows ");
}

// The first element is taken as the program path and skipped, so the flag alone does not count.
// After it, any position will do, but the spelling and case must be exact.
TEST(Autostart, ExactArgumentAfterTheProgramPath) {
  EXPECT_TRUE(is_autostart_launch({"vornu", "--autostart"}));
  EXPECT_TRUE(is_autostart_launch({"vornu", "x", "--autostart"}));
  EXPECT_FALSE(is_autostart_launch({"--autostart"}));
  EXPECT_FALSE(is_autostart_launch({"vornu", "--AutoStart"}));
  EXPECT_FALSE(is_autostart_launch({"vornu", "--autostartx"}));
  EXPECT_FALSE(is_autostart_launch({}));
}

}  // namespace
}  // namespace vornu::app
