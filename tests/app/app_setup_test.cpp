/*
 * Exercises the local start-up: choosing the server address, naming the device, and preparing the
 * recordings folder, log file and upload queue. The address and name tests need just a fake
 * environment, while the setup tests share a fixture that points both application-data folders
 * into a temporary one. There setup_local builds the run's state, on_exit ends the run, and a
 * second setup_local picks up the lines left on disk. The installed log is shared by the whole
 * process, so each test calls log::uninstall between two setups.
 */
#include "app/shell/app_setup.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include <stdlib.h>

#include "config/build.hpp"
#include "core/base/log.hpp"
#include "platform/environment.hpp"

namespace vornu::app {
namespace {

namespace fsys = std::filesystem;

struct TempDir {
  fsys::path path;
  TempDir() {
    // Tests run side by side in their own processes, and the sanitizers' heap hands every one the
    // same addresses: only mkdtemp gives each its own folder.
    std::string tmpl = (fsys::temp_directory_path() / "vornu-setup-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so the string holds the real folder name
    // only after this call.
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path = tmpl;
  }
  ~TempDir() {
    // The error_code overloads keep the destructor from throwing on a filesystem error. Owner
    // rights are added back first, because a folder without them could not be emptied.
    std::error_code ec;
    fsys::permissions(path, fsys::perms::owner_all, fsys::perm_options::add, ec);
    fsys::remove_all(path, ec);
  }
};

std::string read(const fsys::path& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The third row shows the whole reduction: blanks trimmed, scheme and host lowercased, default
// port 443, path and query dropped. The fifth row reduces to the built-in address itself and so
// does not count as overridden. Unusable values fall back to the built-in address instead of
// failing.
TEST(ServerAddress, OverrideIsReducedToABareOrigin) {
  struct Case {
    std::optional<std::string> value;
    std::string url;
    bool overridden;
    std::string host;
  } cases[] = {
      {std::nullopt, "https://app.vornu.example", false, "app.vornu.example"},
      {"  ", "https://app.vornu.example", false, "app.vornu.example"},
      {" HTTPS://Staging.Example:443/app?x=1 ", "https://staging.example", true, "staging.example"},
      {"http://127.0.0.1:8443/", "http://127.0.0.1:8443", true, "127.0.0.1:8443"},
      {"https://app.vornu.example:443", "https://app.vornu.example", false, "app.vornu.example"},
      {"ftp://files.example", "https://app.vornu.example", false, "app.vornu.example"},
      {"not a url", "https://app.vornu.example", false, "app.vornu.example"},
  };
  for (auto& c : cases) {
    platform::FakeEnvironment env;
    // No value leaves the variable unset, which is a different input from the blank string in the
    // second row.
    if (c.value) env.set("VORNU_SERVER_URL_OVERRIDE", *c.value);
    auto got = resolve_server_address(env, "https://app.vornu.example");
    ASSERT_TRUE(got) << c.value.value_or("<none>");
    EXPECT_EQ(got->url, c.url) << c.value.value_or("<none>");
    EXPECT_EQ(got->overridden, c.overridden) << c.value.value_or("<none>");
    EXPECT_EQ(server_host_text(got->url), c.host);
  }
  platform::FakeEnvironment env;
  // Only the built-in address can make the call fail here, since there is nothing left to fall
  // back to.
  EXPECT_EQ(resolve_server_address(env, "nonsense").error(), "built-in server url");
}

// COMPUTERNAME wins over HOSTNAME when both are set. The value is returned untrimmed, as the
// trailing blank in "box " shows.
TEST(DeviceName, ComputerNameThenHostName) {
  platform::FakeEnvironment env;
  EXPECT_EQ(device_name(env), "");
  env.set("HOSTNAME", "box ");
  EXPECT_EQ(device_name(env), "box ");
  env.set("COMPUTERNAME", "DESK-1");
  EXPECT_EQ(device_name(env), "DESK-1");
}

struct SetupFixture : ::testing::Test {
  // Declared first, so the folder exists before the constructor body uses its path and is removed
  // after the other members are gone.
  TempDir dir;
  platform::FakeEnvironment env;
  platform::MemoryRegistry registry;
  platform::StandInUiLanguage ui{std::uint16_t{0x0409}};
  std::shared_ptr<SystemClock> clock = std::make_shared<SystemClock>();

  SetupFixture() {
    env.set("APPDATA", (dir.path / "roaming").string());
    env.set("LOCALAPPDATA", (dir.path / "local").string());
  }
  // Runs before the members are destroyed, so the log is uninstalled while its folder still
  // exists.
  ~SetupFixture() override { log::uninstall(); }
  SetupInputs inputs(std::FILE* err = stderr) {
    return SetupInputs{env, registry, ui, clock, platform::local_folder_links(), err};
  }
};

TEST_F(SetupFixture, WritesTheStartUpLineAndKeepsUnsentLinesAcrossRuns) {
  env.set("VORNU_SERVER_URL_OVERRIDE", "https://staging.example:8443/x");
  auto s = setup_local(inputs());
  ASSERT_TRUE(s) << s.error();
  auto local = dir.path / "local" / std::string(config::identifier);
  EXPECT_EQ(s->recordings, local / "recordings");
  EXPECT_TRUE(fsys::is_directory(s->recordings));
  ASSERT_TRUE(s->logger);
  on_exit(*s);
  auto text = read(local / "logs" / "app.log");
  EXPECT_NE(text.find("INFO  Vornu 0.4.8 on windows  x86_64 | server=staging.example:8443 override=true lang=en (windows)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("INFO  exit\n"), std::string::npos);
  // The lines not sent this run wait in the pending file and come back at the next start.
  auto pending = local / "logs" / "pending-upload.json";
  ASSERT_TRUE(fsys::exists(pending));
  // Stands in for the end of the process, so that the second setup starts with no log installed.
  log::uninstall();
  auto again = setup_local(inputs());
  ASSERT_TRUE(again);
  // Restoring consumes the file; the lines now live in the queue.
  EXPECT_FALSE(fsys::exists(pending));
  auto lines = again->log_queue->queued_lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_NE(lines[0].msg.find("Vornu 0.4.8 on"), std::string::npos);
}

TEST_F(SetupFixture, RunsWithoutALogFileButNotWithoutRecordings) {
  auto local = dir.path / "local" / std::string(config::identifier);
  fsys::create_directories(local);
  std::ofstream(local / "logs") << "a file where the folder should be";
  std::FILE* err = std::tmpfile();
  auto s = setup_local(inputs(err));
  ASSERT_TRUE(s) << s.error();
  EXPECT_FALSE(s->logger);
  // A stream that was just written must be repositioned before it can be read.
  std::rewind(err);
  char buf[512] = {};
  auto n = std::fread(buf, 1, sizeof buf - 1, err);
  std::fclose(err);
  EXPECT_NE(std::string(buf, n).find("cannot open log in "), std::string::npos);

  log::uninstall();
  // The first setup succeeded and left a real folder here, which has to go before a plain file can
  // take its name.
  fsys::remove_all(local / "recordings");
  std::ofstream(local / "recordings") << "blocked";
  auto failed = setup_local(inputs());
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("recordings"), std::string::npos);
}

}  // namespace
}  // namespace vornu::app
