/*
 * Drives the preference sync through a real settings file, a scripted transport and API keys
 * standing for accounts. A local change marks its key dirty in the file and queues a push task,
 * which runs when the test says so; a fetch of upcoming meetings brings the service's values and
 * may push as well. Replies are queued before the request that uses them. The checks look at the
 * requests sent, the file on disk and the settings in memory, above all at which account the dirty
 * keys and cached values belong to.
 */
#include "core/account_prefs/exchange.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "api/fake_transport.hpp"
#include "api/run_sync.hpp"
#include "app/shell/settings_store.hpp"
#include "core/api/endpoints.hpp"

namespace vornu::notification_prefs {
namespace {

using testing::run_sync;

constexpr const char* key_a = "vk_account_a";
constexpr const char* key_b = "vk_account_b";

// The default values are the opposite of AccountPrefs' own, so a test can see whether a reply was
// taken. `extra` goes in after "set" and must bring its own comma: `,"applied":true` gives
// {"prefs":{...},"set":true,"applied":true}.
std::string state_body(bool set, std::string extra = "", std::string prefs = "") {
  if (prefs.empty())
    prefs = R"({"remindBeforeMeetings":false,"notifyBeforeMeetings":false,"notifyOnCalls":false,)"
            R"("callApps":{"zoom":false,"facetime":false},"autoStartRecording":true,"autoFinishRecording":false})";
  return R"({"prefs":)" + prefs + R"(,"set":)" + (set ? "true" : "false") + extra + "}";
}

std::string upcoming_body(const std::string& state) { return R"({"meetings":[],"notificationPrefs":)" + state + "}"; }

// The settings store on disk, a scripted service, and an API key as the account.
struct Fixture {
  std::filesystem::path dir;
  std::shared_ptr<prefs::SettingsStore> settings;
  std::shared_ptr<testing::FakeTransport> transport = std::make_shared<testing::FakeTransport>();
  std::shared_ptr<api::CredentialSource> creds = std::make_shared<api::CredentialSource>(nullptr, std::nullopt);
  std::shared_ptr<api::ApiClient> client;
  std::shared_ptr<NotificationPrefsSync> sync;
  std::vector<boost::asio::awaitable<void>> started;

  explicit Fixture(prefs::Settings initial = {}) {
    // Process id and counter keep the folders of parallel runs and of several fixtures in one run
    // apart.
    dir = std::filesystem::temp_directory_path() / ("vornu-prefs-" + std::to_string(::getpid()) + "-" +
                                                   std::to_string(counter++));
    std::filesystem::create_directories(dir);
    settings = std::make_shared<prefs::SettingsStore>(dir / "settings.json", std::nullopt, initial, false);
    client = std::make_shared<api::ApiClient>(api::default_client_config("https://app.vornu.example", "w", ""),
                                              transport, creds);
    auto c = client;
    auto cr = creds;
    sync = notification_prefs_bundle(
        settings,
        [c](AccountPrefsPatch p, bool first, std::string owner) {
          return notification_prefs_request(c, std::move(p), first, std::move(owner));
        },
        [cr] { return cr->current_account_key(); },
        [this](boost::asio::awaitable<void> t) { started.push_back(std::move(t)); });
  }
  ~Fixture() { std::filesystem::remove_all(dir); }

  // A null key signs out.
  void sign_in(const char* key) { creds->replace_api_key(key ? std::optional<std::string>(key) : std::nullopt); }
  // Each task leaves the list before it runs, because running it may queue another one; the loop
  // goes on until those are done too.
  void run_started() {
    while (!started.empty()) {
      auto t = std::move(started.front());
      started.erase(started.begin());
      // Wraps the void task in a coroutine with a result for run_sync. The task is passed as a
      // parameter, not captured, so it lives in the coroutine's own frame.
      run_sync([](boost::asio::awaitable<void> a) -> boost::asio::awaitable<int> {
        co_await std::move(a);
        co_return 0;
      }(std::move(t)));
    }
  }
  // Reads the disk anew each time, so the checks see what was saved and not what the store holds
  // in memory.
  json::Value file() const {
    std::ifstream in(dir / "settings.json");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    return json::parse(text).value();
  }
  std::optional<std::string> file_text(std::string_view key) const {
    auto f = file();
    const auto* v = f.find_first(key);
    return v && v->is_string() ? std::optional(v->as_string()) : std::nullopt;
  }
  // Gives "absent" for a missing key, which keeps it apart from an empty list, written as [].
  std::string file_list(std::string_view key) const {
    auto f = file();
    const auto* v = f.find_first(key);
    return v ? json::write(*v, json::Layout::Compact) : "absent";
  }
  // Goes through record_local_change, as a change made by the user would. Two keys are mapped to
  // settings; another key would be passed on without a setting changing.
  void change(const std::string& key, bool value) {
    record_local_change(sync, key, [&](AccountPrefsStore&) {
      prefs::update_settings(*settings, [&](prefs::Settings& s) {
        if (key == "notifyOnCalls") s.notify_on_calls = value;
        if (key == "remindBeforeMeetings") s.remind_before_meetings = value;
      });
    });
  }
  // Passes `sync` along, so the preferences in the reply are merged before this returns.
  std::expected<api::UpcomingMeetings, api::ApiError> fetch() {
    return run_sync(api::api_upcoming_meetings(client, 24, sync));
  }
  // Leaves out the GET requests of fetch(), so the counts in the tests are pushes alone.
  std::vector<api::ApiRequest> puts() const {
    std::vector<api::ApiRequest> out;
    for (const auto& r : transport->requests)
      if (r.method == api::ApiMethod::Put) out.push_back(r);
    return out;
  }
  static inline int counter = 0;
};

// The file names an account by this fingerprint, so owners are compared with it and not with the
// key.
std::string fp(const char* key) { return api::credential_fingerprint(key); }

TEST(AccountPrefsRead, StrictRecords) {
  auto p = read_account_prefs(json::parse(R"({"remindBeforeMeetings":true,"notifyBeforeMeetings":false,)"
                                          R"("notifyOnCalls":true,"autoStartRecording":false,"x":1})")
                                  .value());
  ASSERT_TRUE(p);
  // Two members may be missing: callApps reads as empty and autoFinishRecording as true. The
  // unknown "x" is ignored.
  EXPECT_TRUE(p->call_apps.empty());
  EXPECT_TRUE(p->auto_finish_recording);
  struct Bad {
    const char* json;
    const char* error;
  } bad[] = {
      {R"({"remindBeforeMeetings":true,"notifyBeforeMeetings":true,"autoStartRecording":false})",
       "missing field `notifyOnCalls`"},
      {R"({"remindBeforeMeetings":true,"remindBeforeMeetings":true})", "duplicate field `remindBeforeMeetings`"},
      {R"([true,true,true])", "expected struct AccountPrefs with 6 elements"},
      {R"([true,true,true,{},false,true,1])", "invalid length 7, expected fewer elements in array"},
  };
  for (const auto& b : bad) {
    auto r = read_account_prefs(json::parse(b.json).value());
    ASSERT_FALSE(r) << b.json;
    // For a short array the expected text is just the ending, so an "invalid length" start is
    // accepted here and the next line checks the rest.
    EXPECT_TRUE(r.error().text.starts_with("invalid length") || r.error().text == b.error) << r.error().text;
    EXPECT_TRUE(r.error().text.ends_with(b.error)) << r.error().text;
  }
  // Five elements are enough, since the sixth, autoFinishRecording, has a default; seven were
  // refused above.
  EXPECT_TRUE(read_account_prefs(json::parse("[true,true,true,{},false]").value()));
  // A null "applied" reads as not given, while a string in its place makes the whole state fail.
  auto s = read_account_prefs_state(json::parse(state_body(true, R"(,"applied":null)")).value());
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->applied);
  EXPECT_FALSE(read_account_prefs_state(json::parse(state_body(true, R"(,"applied":"yes")")).value()));
  EXPECT_FALSE(read_account_prefs_state(json::parse(R"({"prefs":{}})").value()));
  auto st = read_account_prefs_state(json::parse(R"([[true,true,true,{},false],false])").value());
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->set);
}

TEST(AccountPrefsPatch, KeyValuesAndBodies) {
  AccountPrefs prefs;
  // An app missing from the map counts as on: the patch for callApps.slack below still carries
  // true.
  prefs.call_apps.erase("slack");
  prefs.auto_start_recording = true;
  auto patch = account_prefs_key_values(prefs, {"callApps.slack", "autoStartRecording"});
  EXPECT_EQ(patch, (AccountPrefsPatch{std::nullopt, std::nullopt, std::nullopt, std::map<std::string, bool>{{"slack", true}},
                                      true, std::nullopt}));
  // The body holds just the keys named and leaves out firstUpload when it is false. The full patch
  // after it spells out the defaults, with members sorted by name.
  EXPECT_EQ(prefs_request_body(account_prefs_key_values(prefs, {"notifyOnCalls"}), false), R"({"prefs":{"notifyOnCalls":true}})");
  EXPECT_EQ(prefs_request_body(full_patch(AccountPrefs{}), true),
            R"({"firstUpload":true,"prefs":{"autoFinishRecording":true,"autoStartRecording":false,"callApps":)"
            R"({"browser":true,"facetime":true,"slack":true,"teams":true,"webex":true,"whatsapp":true,"zoom":true},)"
            R"("notifyBeforeMeetings":true,"notifyOnCalls":true,"remindBeforeMeetings":true}})");
}

TEST(NotificationPrefsSync, ChangeWhileSignedOutIsClaimedAndPushed) {
  Fixture f;
  f.change("notifyOnCalls", false);
  EXPECT_EQ(f.file_list("accountPrefsDirty"), R"(["notifyOnCalls"])");
  // Signed out there is no account to name, so the key is stored without an owner.
  EXPECT_FALSE(f.file_text("accountPrefsDirtyOwner"));
  f.run_started();
  EXPECT_TRUE(f.transport->requests.empty());  // signed out: nothing sent, keys wait

  f.sign_in(key_a);
  f.transport->push(200, state_body(true));
  // The first change after signing in claims the older key as well: the owner becomes account A
  // and one request carries both keys.
  f.change("remindBeforeMeetings", false);
  EXPECT_EQ(f.file_text("accountPrefsDirtyOwner"), fp(key_a));
  f.run_started();
  auto puts = f.puts();
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].url, "https://app.vornu.example/api/me/notification-prefs");
  EXPECT_EQ(puts[0].body, R"({"prefs":{"notifyOnCalls":false,"remindBeforeMeetings":false}})");
  api::Headers expected{{"User-Agent", "Vornu/0.4.8 (windows; x86_64)"},
                        {"Content-Type", "application/json"},
                        {"Authorization", "Bearer vk_account_a"}};
  EXPECT_EQ(puts[0].headers, expected);
  EXPECT_EQ(f.file_list("accountPrefsDirty"), "absent");
  EXPECT_FALSE(f.file_text("accountPrefsDirtyOwner"));
  // The reply's values are now cached for account A. Its two apps that are off are stored apart:
  // zoom in callAppsOff, facetime as accountFacetime.
  EXPECT_EQ(f.file_text("accountPrefsCacheOwner"), fp(key_a));
  EXPECT_EQ(f.file_list("callAppsOff"), R"(["zoom"])");
  EXPECT_EQ(f.file_list("accountFacetime"), "false");
}

TEST(NotificationPrefsSync, PendingChangesOfAnotherAccountAreDropped) {
  Fixture f;
  f.sign_in(key_a);
  // The push must fail, or no dirty key of account A would be left for account B to meet.
  f.transport->push(500);
  f.change("notifyOnCalls", false);
  f.run_started();
  EXPECT_EQ(f.puts().size(), 1u);  // failed: no second attempt, key stays dirty
  EXPECT_EQ(f.file_list("accountPrefsDirty"), R"(["notifyOnCalls"])");
  f.sign_in(key_b);
  f.transport->push(200, upcoming_body(state_body(true)));
  auto r = f.fetch();
  ASSERT_TRUE(r);
  // The key was dropped, not sent: the count of pushes below is still the one made for account A.
  EXPECT_EQ(f.file_list("accountPrefsDirty"), "absent");
  EXPECT_EQ(f.file_text("accountPrefsCacheOwner"), fp(key_b));
  EXPECT_EQ(f.puts().size(), 1u);
}

TEST(NotificationPrefsSync, RequestIsNeverSentForAnotherAccount) {
  Fixture f;
  f.sign_in(key_b);
  // The request names account A as owner while B is signed in, so it ends as NotSignedIn before
  // reaching the transport.
  auto r = run_sync(notification_prefs_request(f.client, AccountPrefsPatch{}, false, fp(key_a)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, api::ApiError::Kind::NotSignedIn);
  f.sign_in(nullptr);
  r = run_sync(notification_prefs_request(f.client, AccountPrefsPatch{}, false, fp(key_a)));
  EXPECT_FALSE(r);
  EXPECT_TRUE(f.transport->requests.empty());
  // A session cookie names its account by its token.
  auto cookie_creds = std::make_shared<api::CredentialSource>(
      std::make_shared<testing::ScriptedCookieReader>(
          std::vector<api::CookieRead>{{"x=1; better-auth.session_token=tok", std::nullopt}}),
      std::nullopt);
  auto client = std::make_shared<api::ApiClient>(api::default_client_config("https://app.vornu.example", "w", ""),
                                                 f.transport, cookie_creds);
  f.transport->push(200, state_body(true));
  // The owner is the fingerprint of "tok" alone, although the whole cookie text is sent in the
  // header.
  r = run_sync(notification_prefs_request(client, AccountPrefsPatch{}, false, api::credential_fingerprint("tok")));
  ASSERT_TRUE(r);
  EXPECT_EQ(f.transport->requests.back().headers.back().second, "x=1; better-auth.session_token=tok");
  // An empty body and valid JSON with a character after it both fail, even with status 200.
  for (auto [status, body] : {std::pair{200, std::string("")}, std::pair{200, state_body(true) + "x"}}) {
    f.transport->push(status, body);
    r = run_sync(notification_prefs_request(client, AccountPrefsPatch{}, false, api::credential_fingerprint("tok")));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), api::ApiError::unexpected("notification prefs"));
  }
  f.transport->push(401);
  // Counted before the call, since the transport already holds the earlier requests of this test.
  auto before = f.transport->requests.size();
  r = run_sync(notification_prefs_request(client, AccountPrefsPatch{}, false, api::credential_fingerprint("tok")));
  EXPECT_EQ(r.error(), api::ApiError::http(401, ""));
  EXPECT_EQ(f.transport->requests.size(), before + 1);  // no resend here
}

TEST(UpcomingFetch, ServiceValuesAndPendingKeys) {
  Fixture f;
  f.sign_in(key_a);
  // Case B: taken whole, owner recorded, nothing sent.
  f.transport->push(200, upcoming_body(state_body(true)));
  auto r = f.fetch();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->account_prefs);
  EXPECT_EQ(f.transport->requests.at(0).url, "https://app.vornu.example/api/meetings/upcoming?hours=24");
  EXPECT_TRUE(f.puts().empty());
  auto local = f.settings->local_account_prefs();
  EXPECT_FALSE(local.notify_on_calls);
  EXPECT_TRUE(local.auto_start_recording);
  EXPECT_EQ(f.file_text("accountPrefsCacheOwner"), fp(key_a));

  // Case A: the pending key keeps its local value and is pushed.
  f.transport->push(500);  // the push the change starts fails
  f.change("notifyOnCalls", true);
  f.run_started();
  f.transport->push(200, upcoming_body(state_body(true)));
  // The second reply answers the push that the fetch itself makes, so the two must be queued in
  // this order.
  f.transport->push(200, state_body(true, "", R"({"remindBeforeMeetings":false,"notifyBeforeMeetings":false,)"
                                              R"("notifyOnCalls":true,"autoStartRecording":true})"));
  r = f.fetch();
  ASSERT_TRUE(r);
  EXPECT_TRUE(f.settings->local_account_prefs().notify_on_calls);
  auto puts = f.puts();
  // Two pushes in all: the failed one from the change and the one from the fetch, each with the
  // pending key.
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_EQ(puts[1].body, R"({"prefs":{"notifyOnCalls":true}})");
  EXPECT_EQ(f.file_list("accountPrefsDirty"), "absent");

  // Unreadable notificationPrefs: nothing changes locally.
  f.transport->push(200, upcoming_body(R"({"prefs":{},"set":true})"));
  r = f.fetch();
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->account_prefs);
  // No meetings member: the whole reply fails, preferences untouched.
  f.transport->push(200, R"({"notificationPrefs":)" + state_body(true) + "}");
  r = f.fetch();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), api::ApiError::unexpected("upcoming meetings"));
}

TEST(UpcomingFetch, FirstUploadOnceAndResetForAnotherOwner) {
  Fixture f;
  f.sign_in(key_a);
  // "set" false means the service holds no preferences for this account yet, so the fetch uploads
  // the local ones whole, marked firstUpload.
  f.transport->push(200, upcoming_body(state_body(false)));
  f.transport->push(200, state_body(true, R"(,"applied":true)"));
  ASSERT_TRUE(f.fetch());
  auto puts = f.puts();
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_TRUE(puts[0].body.starts_with(R"({"firstUpload":true,"prefs":{"autoFinishRecording":true,)")) << puts[0].body;
  EXPECT_EQ(f.file_text("accountPrefsCacheOwner"), fp(key_a));
  EXPECT_FALSE(f.settings->local_account_prefs().notify_on_calls);  // the answer's values

  // While a first upload runs, another answer starts none.
  {
    // Sets the flag by hand to stand for an upload in progress; the lock is released before the
    // fetch starts.
    std::lock_guard lock(f.sync->mutex);
    f.sync->sync_running = true;
  }
  f.transport->push(200, upcoming_body(state_body(false)));
  ASSERT_TRUE(f.fetch());
  EXPECT_EQ(f.puts().size(), 1u);
  // Takes the flag back. Left set, it would itself explain the missing request in the next case,
  // and that check would prove nothing.
  clear_flag_locked(*f.sync);

  // Case E: the cache belongs to another account: defaults, no request.
  f.sign_in(key_b);
  f.transport->push(200, upcoming_body(state_body(false)));
  ASSERT_TRUE(f.fetch());
  EXPECT_EQ(f.puts().size(), 1u);
  // Account A's values are still cached here; they must go back to the defaults and not be
  // uploaded as account B's.
  EXPECT_EQ(f.settings->local_account_prefs(), AccountPrefs{});
}

TEST(UpcomingFetch, AnswerForAnEarlierAccountIsNotTaken) {
  Fixture f;
  f.sign_in(key_a);
  // Runs as the request goes out, so the account changes between the question and its answer.
  f.transport->on_send = [&](const api::ApiRequest& r) {
    if (r.method == api::ApiMethod::Get) f.creds->replace_api_key(key_b);
  };
  f.transport->push(200, upcoming_body(state_body(true)));
  ASSERT_TRUE(f.fetch());
  // Still the defaults and no recorded owner: the values belong to account A and must not be filed
  // under B.
  EXPECT_EQ(f.settings->local_account_prefs(), AccountPrefs{});
  EXPECT_FALSE(f.file_text("accountPrefsCacheOwner"));
}

TEST(UpcomingFetch, AnswerOvertakenByALocalChangeIsNotTaken) {
  Fixture f;
  f.sign_in(key_a);
  f.transport->on_send = [&](const api::ApiRequest& r) {
    if (r.method == api::ApiMethod::Get) {
      f.transport->on_send = nullptr;
      f.change("remindBeforeMeetings", false);
    }
  };
  f.transport->push(200, upcoming_body(state_body(true)));
  ASSERT_TRUE(f.fetch());
  auto local = f.settings->local_account_prefs();
  // The service also says false here, so this check shows no more than that the local change
  // survived; the next one shows that the reply was refused.
  EXPECT_FALSE(local.remind_before_meetings);
  EXPECT_TRUE(local.notify_on_calls);  // the service's false was not taken
}

TEST(NotificationPrefsSync, ChangeDuringAPushGoesOutInASecondPass) {
  Fixture f;
  f.sign_in(key_a);
  f.change("notifyOnCalls", false);
  f.transport->on_send = [&](const api::ApiRequest&) {
    f.transport->on_send = nullptr;
    f.change("remindBeforeMeetings", false);  // its task finds the push running and ends at once
  };
  // One reply for each of the two passes.
  f.transport->push(200, state_body(true));
  f.transport->push(200, state_body(true));
  f.run_started();
  auto puts = f.puts();
  ASSERT_EQ(puts.size(), 2u);
  // Each body holds one key: the second pass sends what changed during the first and does not
  // repeat what the service already took.
  EXPECT_EQ(puts[0].body, R"({"prefs":{"notifyOnCalls":false}})");
  EXPECT_EQ(puts[1].body, R"({"prefs":{"remindBeforeMeetings":false}})");
  EXPECT_EQ(f.file_list("accountPrefsDirty"), "absent");
  EXPECT_FALSE(f.sync->sync_running);
}

TEST(NotificationPrefsSync, AccountChangeDuringAPushTakesKeysButNotValues) {
  Fixture f;
  f.sign_in(key_a);
  f.change("notifyOnCalls", false);
  f.transport->on_send = [&](const api::ApiRequest&) {
    f.transport->on_send = nullptr;
    f.sign_in(key_b);
  };
  f.transport->push(200, state_body(true));
  // The task is taken out and run alone. run_started() would also run the one queued during the
  // push, and that one is to be counted below.
  auto task = std::move(f.started.front());
  f.started.clear();
  run_sync([](boost::asio::awaitable<void> a) -> boost::asio::awaitable<int> {
    co_await std::move(a);
    co_return 0;
  }(std::move(task)));
  // The push itself succeeded, so its key is no longer pending, although the account has changed
  // since.
  EXPECT_EQ(f.file_list("accountPrefsDirty"), "absent");
  EXPECT_FALSE(f.file_text("accountPrefsCacheOwner"));
  EXPECT_FALSE(f.settings->local_account_prefs().auto_start_recording);  // the answer's values were not written
  EXPECT_EQ(f.started.size(), 1u);  // a new task for the new account
  // One count comes from the change itself, the other from the run of the push.
  EXPECT_EQ(f.sync->change_counter, 2u);
}

TEST(MergeAccountPrefs, MigratesALocalAutoFinishOffOnce) {
  prefs::Settings s;
  s.auto_finish_recording = false;
  Fixture f(s);
  // Run first while signed out: with no account to own the key, the migration is not marked as
  // done and can happen later.
  merge_account_prefs(*f.sync);
  EXPECT_FALSE(f.settings->auto_finish_migrated());  // signed out: waits
  f.sign_in(key_a);
  merge_account_prefs(*f.sync);
  // The local "off" becomes a pending change of account A, so that it reaches the service.
  EXPECT_EQ(f.file_list("accountPrefsDirty"), R"(["autoFinishRecording"])");
  EXPECT_EQ(f.file_text("accountPrefsDirtyOwner"), fp(key_a));
  EXPECT_EQ(f.file_list("autoFinishMigrated"), "true");
  // The counter is saved to show that a third run records no new change.
  auto counter = f.sync->change_counter;
  merge_account_prefs(*f.sync);
  EXPECT_EQ(f.sync->change_counter, counter);
}

TEST(UpcomingFetch, HoursAreClamped) {
  // The range is 1 to 48: 0 is raised to 1, 49 is lowered to 48, and both 24 and the upper bound
  // stay as they are.
  EXPECT_EQ(api::clamp_upcoming_hours(0), 1u);
  EXPECT_EQ(api::clamp_upcoming_hours(24), 24u);
  EXPECT_EQ(api::clamp_upcoming_hours(48), 48u);
  EXPECT_EQ(api::clamp_upcoming_hours(49), 48u);
}

}  // namespace
}  // namespace vornu::notification_prefs
