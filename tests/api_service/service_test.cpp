// The API client and its first users against the stand-in service over real HTTPS.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "api/fake_transport.hpp"
#include "app/shell/settings_store.hpp"
#include "core/api/endpoints.hpp"
#include "core/json/json.hpp"
#include "core/app_log/app_log.hpp"
#include "core/net/transport.hpp"
#include "core/account_prefs/exchange.hpp"
#include "core/runtime/runtime.hpp"
#include "core/api/app_config.hpp"
#include "core/api/server.hpp"
#include "support/log_capture.hpp"
#include "support/service_model.hpp"
#include "support/stand_in_server.hpp"
#include "support/test_pki.hpp"

namespace vornu {
namespace {

using namespace std::chrono_literals;
using testing::RecordedRequest;
using testing::Reply;

// Picks out four headers in the order they arrived, so a test can compare that order without the
// rest of the request, such as Host. Names are matched with exact case.
api::Headers own_headers(const RecordedRequest& r) {
  api::Headers out;
  for (const auto& h : r.headers)
    if (h.first == "User-Agent" || h.first == "Authorization" || h.first == "Cookie" || h.first == "Content-Type")
      out.push_back(h);
  return out;
}

// Holds a real client and a local HTTPS server for one test. Members are destroyed in reverse
// order, so the client goes before the server and the runtime goes last, after everything that
// runs work on it. The pki has to come before the server, which is built from it.
class Service : public ::testing::Test {
 protected:
  rt::Runtime runtime{rt::Runtime::Options{4, 2}};
  testing::TestPki pki = testing::make_test_pki();
  testing::StandInServer server{pki};
  std::shared_ptr<testing::ScriptedCookieReader> cookies = std::make_shared<testing::ScriptedCookieReader>();
  std::shared_ptr<api::CredentialSource> creds;
  std::shared_ptr<api::ApiClient> client;

  // Must run before a test sends anything, because client is empty until then. It returns void
  // since ASSERT_TRUE leaves the function with a bare return. The reads are the cookie answers the
  // client will get, in order.
  void make_client(std::optional<std::string> key, std::size_t max_body = net::kMaxResponseBody,
                   std::vector<api::CookieRead> reads = {}) {
    net::TransportOptions o;
    // An empty proxy setting is given explicitly, so requests to the local server do not depend on
    // how the machine is set up.
    o.proxy = net::ProxyEnv{};
    // The server's certificate comes from a CA made for the test, which no system store knows, so
    // the handshake needs this file.
    o.extra_ca_file = pki.ca_file.string();
    o.max_body = max_body;
    auto transport = net::make_beast_transport(runtime, std::move(o));
    ASSERT_TRUE(transport) << transport.error();
    // The reader is replaced before creds is built, so that the member and the credential source
    // share the same scripted one.
    cookies = std::make_shared<testing::ScriptedCookieReader>(std::move(reads));
    creds = std::make_shared<api::CredentialSource>(cookies, std::move(key));
    client = std::make_shared<api::ApiClient>(api::default_client_config(server.base_url(), "windows 10", "PC"),
                                              *transport, creds);
  }
  // Blocks the test thread until the call has finished on the runtime. HTTP failures come back as
  // the error side, so a test need not inspect the status itself.
  std::expected<api::HttpResponse, api::ApiError> get(std::string path) {
    api::ApiCall call;
    call.path = std::move(path);
    return runtime.block_on(client->api_send(std::move(call)));
  }
};

TEST_F(Service, HeadersInOrderAndOneResendAfter401) {
  // The first read serves the first request and the second is used after the 401, so the resend
  // must fetch the cookie afresh instead of reusing the old one.
  make_client(std::nullopt, net::kMaxResponseBody,
              {{"better-auth.session_token=old", std::nullopt}, {"better-auth.session_token=new", std::nullopt}});
  // Atomic because the handler runs on the server's side while the test thread is blocked in
  // block_on.
  std::atomic<int> calls{0};
  server.route("POST", "/api/recordings/x/finish", [&](const RecordedRequest&) {
    return ++calls == 1 ? Reply::json(401, R"({"error":"expired"})") : Reply::json(202, R"({"runId":"r"})");
  });
  auto r = runtime.block_on(client->api_send_json(api::ApiMethod::Post, "/api/recordings/x/finish",
                                                  json::Value(json::Object{{"b", 1}, {"a", 2}}), {202, 409}));
  ASSERT_TRUE(r) << api::api_error_fmt(r.error());
  EXPECT_EQ(r->status, 202);
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  api::Headers first{{"User-Agent", "Vornu/0.4.8 (windows; x86_64)"},
                     {"Cookie", "better-auth.session_token=old"},
                     {"Content-Type", "application/json"}};
  EXPECT_EQ(own_headers(reqs[0]), first);
  EXPECT_EQ(reqs[1].header("Cookie"), "better-auth.session_token=new");
  // The resend carries the full body again, and the keys go out sorted although the object was
  // built with b first.
  EXPECT_EQ(reqs[1].body, R"({"a":2,"b":1})");

  // Now the answer is always 401. Two earlier requests plus this one and its resend make four; a
  // client that kept retrying would exceed that. The second refusal is what turns into SignedOut.
  server.route("GET", "/api/app/config", Reply::json(401, "{}"));
  auto again = get("/api/app/config");
  ASSERT_FALSE(again);
  EXPECT_EQ(api::classify_api_error(again.error()).kind, api::ServerFailure::Kind::SignedOut);
  EXPECT_EQ(server.request_count(), 4u);  // exactly one resend
}

TEST_F(Service, RedirectIsNotFollowed) {
  make_client("vk_key");
  Reply moved = Reply::text(302, "");
  // The target is on the same server and has a working route, so a client that followed the
  // redirect would succeed and be caught by the request count.
  moved.headers.emplace_back("Location", server.url("/api/elsewhere"));
  server.route("GET", "/api/app/config", moved);
  server.route("GET", "/api/elsewhere", Reply::json(200, "{}"));
  auto r = get("/api/app/config");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), api::ApiError::http(302, ""));
  // The redirect surfaces as an HTTP error and is classed as Transient, so callers see a passing
  // failure and not a rejection.
  EXPECT_EQ(api::classify_api_error(r.error()).kind, api::ServerFailure::Kind::Transient);
  EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(Service, OversizedBodyIsANetworkFailure) {
  make_client("vk_key", 1024);
  // The body is valid JSON of 4098 bytes, mostly spaces, so against a limit of 1024 only its size
  // can make the call fail.
  server.route("GET", "/api/app/config", Reply::json(200, std::string(4096, ' ') + "{}"));
  auto r = get("/api/app/config");
  ASSERT_FALSE(r);
  // Although the status was 200, the error is of kind Network, because the response was never
  // fully taken in.
  EXPECT_EQ(r.error().kind, api::ApiError::Kind::Network);
  EXPECT_TRUE(api::api_error_fmt(r.error()).starts_with("network: the response body exceeds")) << api::api_error_fmt(r.error());
}

TEST_F(Service, CredentialNeverLeavesTheOriginNorTheLogs) {
  // Capturing starts before the client is made, so lines written while it is set up are searched
  // too.
  testing::LogCapture logs;
  testing::StandInServer other{pki};
  make_client("vk_secret_value_123");
  // Three ways a path could lead elsewhere: one that starts with // and names a host, a full
  // address on the second server, and a full address on the first server's own port.
  for (std::string path : {"//127.0.0.1:" + std::to_string(other.port()) + "/x", other.url("/x"),
                           std::string("https://localhost:") + std::to_string(server.port()) + "/x"}) {
    auto r = get(path);
    ASSERT_FALSE(r) << path;
    EXPECT_TRUE(r.error().text.starts_with("bad path: ")) << r.error().text;
  }
  // Both counts stay at zero, which shows the path is refused before a request goes out and not
  // after a reply.
  EXPECT_EQ(other.request_count(), 0u);
  EXPECT_EQ(server.request_count(), 0u);
  // A key that would split the header is refused before anything is sent.
  creds->replace_api_key("vk_a\r\nX-Injected: 1");
  auto r = get("/api/app/config");
  ASSERT_FALSE(r);
  // The message names the header and the character but leaves out the value, so the key does not
  // end up in error text.
  EXPECT_EQ(api::api_error_fmt(r.error()), "network: the value of header Authorization contains the control character 0x0D (CR)");
  EXPECT_EQ(server.request_count(), 0u);
  // A valid key is put back so that a real request is sent and fails, which gives the log search
  // below an error path to cover.
  creds->replace_api_key("vk_secret_value_123");
  server.route("GET", "/api/app/config", Reply::json(500, R"({"error":"boom"})"));
  r = get("/api/app/config");
  EXPECT_EQ(api::api_error_fmt(r.error()), "HTTP 500: boom");
  // Searching for the start of the key also finds a shortened copy of it.
  for (const auto& line : logs.lines()) EXPECT_EQ(line.message.find("vk_secret"), std::string::npos) << line.message;
}

TEST_F(Service, ErrorTableOverTheWire) {
  make_client("vk_key");
  // Display text and class are decided separately. The message replaces the whole text for
  // quota_exceeded but is not shown for session_closed. A 409 is Abandoned if its error text says
  // so, while the same word in message gives Closed; the code invalid_chunk has its own class.
  // Bodies that are not JSON objects add no detail after the status.
  struct Case {
    std::uint16_t status;
    std::string body;
    std::string display;
    api::ServerFailure::Kind cls;
  } cases[] = {
      {404, R"({"error":"not found"})", "HTTP 404: not found", api::ServerFailure::Kind::Rejected},
      {429, R"({"error":"quota_exceeded","message":"Monthly minutes used"})", "Monthly minutes used",
       api::ServerFailure::Kind::Rejected},
      {409, R"({"code":"session_closed","error":"the session is abandoned"})", "HTTP 409: the session is abandoned",
       api::ServerFailure::Kind::Abandoned},
      {409, R"({"code":"session_closed","message":"session is abandoned"})", "HTTP 409: ", api::ServerFailure::Kind::Closed},
      {409, R"({"error":"channel layout conflict"})", "HTTP 409: channel layout conflict", api::ServerFailure::Kind::Closed},
      {409, R"({"code":"invalid_chunk"})", "HTTP 409: ", api::ServerFailure::Kind::InvalidChunk},
      {503, "<html>busy</html>", "HTTP 503: ", api::ServerFailure::Kind::Transient},
      {400, "[]", "HTTP 400: ", api::ServerFailure::Kind::Rejected},
  };
  for (const auto& c : cases) {
    // Routing the same path again replaces the previous answer, so each row stands alone.
    server.route("GET", "/api/x", Reply::json(c.status, c.body));
    auto r = get("/api/x");
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(api::api_error_fmt(r.error()), c.display) << c.body;
    EXPECT_EQ(api::classify_api_error(r.error()).kind, c.cls) << c.body;
  }
}

TEST_F(Service, AccountPreferencesFirstUploadThenServiceValues) {
  make_client("vk_account_a");
  testing::ServiceModel model;
  model.set_upcoming(R"([{"id":"0f8fad5b-d9cb-469f-a165-70867728950e","startsAt":"2026-12-15T10:00:00Z"}])");
  // The model keeps preferences per credential, which lets the test tell whose account an upload
  // was made for.
  server.set_model(model.hook());
  // The process id in the name keeps test processes running at the same time out of each other's
  // settings.
  auto dir = std::filesystem::temp_directory_path() / ("vornu-service-prefs-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  prefs::Settings initial;
  // Differs from the default of true, so both the first upload and the later reset can be seen.
  initial.notify_on_calls = false;
  auto settings = std::make_shared<prefs::SettingsStore>(dir / "settings.json", std::nullopt, initial, false);
  // A lambda cannot capture a member by value, so local copies are made. They keep the client and
  // credentials alive inside the bundle. The runtime is passed as a plain pointer, since the
  // fixture owns it and outlives the test body.
  auto c = client;
  auto cr = creds;
  auto* rtp = &runtime;
  // Ties the settings store to three functions: one that sends a patch, one that names the current
  // account and one that starts background work.
  auto sync = notification_prefs::notification_prefs_bundle(
      settings,
      [c](notification_prefs::AccountPrefsPatch p, bool first, std::string owner) {
        return notification_prefs::notification_prefs_request(c, std::move(p), first, std::move(owner));
      },
      [cr] { return cr->current_account_key(); },
      [rtp](boost::asio::awaitable<void> t) { rtp->spawn("notification-prefs", std::move(t)); });

  // Fetching the meetings also drives the preference sync. The service knows nothing about this
  // account yet, so the local settings are uploaded, and the checks below rely on that being done
  // when block_on returns.
  auto r = runtime.block_on(api::api_upcoming_meetings(client, 24, sync));
  ASSERT_TRUE(r) << api::api_error_fmt(r.error());
  EXPECT_EQ(r->meetings.size(), 1u);
  auto puts = model.prefs_puts();
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].first, "key:vk_account_a");
  EXPECT_TRUE(puts[0].second.starts_with(R"({"firstUpload":true,"prefs":{)")) << puts[0].second;
  EXPECT_NE(puts[0].second.find(R"("notifyOnCalls":false)"), std::string::npos);
  // The owner is remembered as a fingerprint, so the key itself is not written into the settings.
  EXPECT_EQ(settings->prefs_cache_owner(), api::credential_fingerprint("vk_account_a"));

  // A local change goes out as a push of that key alone.
  notification_prefs::record_local_change(sync, "remindBeforeMeetings", [&](AccountPrefsStore&) {
    prefs::update_settings(*settings, [](prefs::Settings& s) { s.remind_before_meetings = false; });
  });
  // The fetch, the first upload and this push make three requests. The push runs in the
  // background, hence the wait.
  ASSERT_TRUE(server.wait_for_requests(3, 5s));
  // The server sees the push before the client has handled the reply and cleared the key, so this
  // polls for up to 100 × 10 ms, about one second.
  for (int i = 0; i < 100 && !settings->dirty_pref_keys().empty(); ++i) std::this_thread::sleep_for(10ms);
  puts = model.prefs_puts();
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_EQ(puts[1].second, R"({"prefs":{"remindBeforeMeetings":false}})");
  EXPECT_TRUE(settings->dirty_pref_keys().empty());

  // Another account signs in: its empty service state resets the local copy, and nothing of
  // account A is ever sent with account B's credential.
  creds->replace_api_key("vk_account_b");
  r = runtime.block_on(api::api_upcoming_meetings(client, 24, sync));
  ASSERT_TRUE(r);
  // Still two uploads: the fetch for the second account sends nothing of its own.
  EXPECT_EQ(model.prefs_puts().size(), 2u);
  // Both values were false under the first account, so true shows that the defaults are back.
  EXPECT_TRUE(settings->local_account_prefs().notify_on_calls);
  EXPECT_TRUE(settings->local_account_prefs().remind_before_meetings);
  for (const auto& p : model.prefs_puts()) EXPECT_EQ(p.first, "key:vk_account_a");
  std::filesystem::remove_all(dir);
}

// The program pushes only the call apps that were switched: the service keeps the others.
TEST(ServiceModelPrefs, PushesMergeCallAppsPerApp) {
  testing::ServiceModel model;
  // Calls the model directly, without a server or client. The lambda returns nothing because
  // ASSERT_TRUE needs a void function around it.
  auto push = [&](std::string body) {
    RecordedRequest r;
    r.method = "PUT";
    r.path = r.target = "/api/me/notification-prefs";
    r.headers = {{"Authorization", "Bearer vk_a"}};
    r.body = std::move(body);
    auto reply = model.handle(r);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200) << reply->body;
  };
  // Yields "none" if the account or its callApps is absent, so a failed comparison prints readable
  // text instead of following a null pointer.
  auto stored = [&] {
    auto text = model.account_prefs("key:vk_a");
    if (!text) return std::string("none");
    auto doc = json::parse(*text);
    const json::Value* apps = doc ? doc->find_first("callApps") : nullptr;
    return apps ? json::write(*apps, json::Layout::Compact) : std::string("none");
  };
  push(R"({"prefs":{"callApps":{"zoom":false}}})");
  push(R"({"prefs":{"callApps":{"teams":false}}})");
  // The second push named only teams, so zoom surviving shows that apps are merged one by one.
  EXPECT_EQ(stored(), R"({"zoom":false,"teams":false})");
  push(R"({"prefs":{"callApps":{"zoom":true},"notifyOnCalls":false}})");
  // An app that is written again moves to the end. The comparison is on text, so the expected
  // order has changed from the check before.
  EXPECT_EQ(stored(), R"({"teams":false,"zoom":true})");
  // Another key of the same push is still taken whole.
  auto doc = json::parse(*model.account_prefs("key:vk_a"));
  ASSERT_TRUE(doc);
  EXPECT_EQ(json::write(*doc->find_first("notifyOnCalls"), json::Layout::Compact), "false");
  // A first upload with every app sets them all.
  push(R"({"firstUpload":true,"prefs":{"callApps":{"browser":true,"facetime":true,"slack":true,"teams":true,)"
       R"("webex":true,"whatsapp":true,"zoom":false}}})");
  EXPECT_EQ(stored(), R"({"browser":true,"facetime":true,"slack":true,"teams":true,"webex":true,"whatsapp":true,"zoom":false})");
}

TEST_F(Service, MeetingRecordingStatusAndConfigEndpoints) {
  make_client("vk_key");
  testing::ServiceModel model;
  model.set_app_config(R"({"minVersion":{"windows":"0.5.0"},"org":{"name":"Kestran"},"flags":{"liveCaptions":true}})");
  model.set_recording("0f8fad5b-d9cb-469f-a165-70867728950e", R"({"received":{"ours":[0,1]},"status":"processing"})");
  server.set_model(model.hook());
  auto id = runtime.block_on(api::api_create_meeting(client, "Weekly"));
  ASSERT_TRUE(id);
  EXPECT_TRUE(api::is_uuid_text(*id));
  auto status = runtime.block_on(api::api_recording_status(client, "0f8fad5b-d9cb-469f-a165-70867728950e"));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, "processing");
  // An id the model has no recording for comes back as an HTTP error, classed as Rejected.
  auto missing = runtime.block_on(api::api_recording_status(client, "00000000-0000-0000-0000-000000000000"));
  EXPECT_EQ(api::classify_api_error(missing.error()).kind, api::ServerFailure::Kind::Rejected);
  auto config = get("/api/app/config");
  ASSERT_TRUE(config);
  auto parsed = api::read_app_config(config->body);
  ASSERT_TRUE(parsed);
  // The running version 0.4.8 is below the minimum 0.5.0 set above, so the config is followed from
  // the model through the client and the reader to the version check.
  api::AppConfigCacheContent cache{"windows", *parsed, api::Version{0, 4, 8}};
  EXPECT_TRUE(api::is_below_minimum_version(cache));
  // With the key gone, the model has no account to answer for and replies 401 to the next call.
  creds->replace_api_key(std::nullopt);
  auto anonymous = runtime.block_on(client->api_send_unauthenticated(api::ApiMethod::Get, "/api/app/config", "", std::nullopt));
  ASSERT_TRUE(anonymous);
  EXPECT_EQ(anonymous->status, 401);  // an answer, not an error
}

TEST_F(Service, AppLogBatchesReachTheService) {
  make_client("vk_key");
  server.route("POST", "/api/app/logs", Reply::text(202, ""));
  // The base is written as vornu::Clock because the local struct has the same name and would
  // otherwise hide it. Both methods forward to the system clock, so the uploader runs in real
  // time.
  struct Clock final : vornu::Clock {
    UtcTime utc_now() const override { return SystemClock{}.utc_now(); }
    MonoTime monotonic_now() const override { return SystemClock{}.monotonic_now(); }
  };
  auto queue = std::make_shared<app_log::AppLogQueue>(std::nullopt, std::make_shared<Clock>());
  // The task is started before any line is queued and shares the queue with the test. The short
  // timings keep the test from waiting long for a batch.
  auto task = runtime.spawn("app-log-upload",
                            app_log::app_log_upload_task(queue, client, "windows", "0.4.8", "windows 10.0.1",
                                                         app_log::AppLogTiming{200ms, 10ms}));
  // 250 lines and the error below make 251. A batch takes at most 200, so two requests are needed:
  // 200 lines, then the remaining 51.
  for (int i = 0; i < 250; ++i) queue->push_line(log::Level::Info, "line " + std::to_string(i));
  queue->push_line(log::Level::Error, "boom");
  ASSERT_TRUE(server.wait_for_requests(2, 5s));
  auto first = server.requests().at(0);
  EXPECT_EQ(first.path, "/api/app/logs");
  auto body = json::parse(first.body).value();
  EXPECT_EQ(body.find_first("lines")->as_array().size(), 200u);
  EXPECT_EQ(body.find_first("os")->as_string(), "windows 10.0.1");
  // A request can arrive before its lines have left the queue, so the test polls for up to 50 × 20
  // ms, about one second.
  for (int i = 0; i < 50 && !queue->queued_lines().empty(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(queue->queued_lines().empty());
  // The task is cancelled and then waited for, so it has stopped using the client before the
  // fixture takes down the server and runtime. The wait is limited to five seconds.
  task.cancel();
  task.wait_blocking(5s);
}

}  // namespace
}  // namespace vornu
