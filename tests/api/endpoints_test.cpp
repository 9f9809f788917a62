/*
 * Tests the calls built on top of ApiClient together with the places credentials come from. The
 * endpoint tests push a server answer, run the call to completion, then compare the parsed result
 * and the recorded request. The credential tests use in-memory cookies and secrets, and follow one
 * source through caching, a forced read and removal of the key. Their steps share state, so their
 * order matters.
 */
#include "core/api/endpoints.hpp"

#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "api/fake_transport.hpp"
#include "api/run_sync.hpp"
#include "platform/memory_secret_store.hpp"
#include "platform/webview_cookies.hpp"

namespace vornu::api {
namespace {

using testing::run_sync;

struct Fixture {
  std::shared_ptr<testing::FakeTransport> transport = std::make_shared<testing::FakeTransport>();
  // There is no cookie reader here, so the API key is the only credential these tests can send.
  std::shared_ptr<CredentialSource> creds = std::make_shared<CredentialSource>(nullptr, "vk_key");
  std::shared_ptr<ApiClient> client =
      std::make_shared<ApiClient>(default_client_config("https://app.vornu.example", "w", ""), transport, creds);
};

TEST(CreateMeeting, ReadsTheNewId) {
  Fixture f;
  // The upper-case id must come back unchanged, and the unknown field x is ignored.
  f.transport->push(201, R"({"id":"7C9E6679-7425-40DE-944B-E07FC1F90AE7","x":1})");
  auto r = run_sync(api_create_meeting(f.client, " Weekly "));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "7C9E6679-7425-40DE-944B-E07FC1F90AE7");
  EXPECT_EQ(f.transport->requests[0].body, R"({"title":" Weekly "})");
  EXPECT_EQ(f.transport->requests[0].url, "https://app.vornu.example/api/meetings");
  // A 204 is a success in HTTP terms but is not accepted here, since it brings no id to read.
  f.transport->push(204, "");
  r = run_sync(api_create_meeting(f.client, "t"));
  EXPECT_EQ(r.error(), ApiError::http(204, ""));
  // Three ids that must fail: a number, a UUID one digit short, and one of full length ending in
  // g, which is not a hex digit.
  for (auto body : {R"({"id":5})", R"({"id":"7C9E6679-7425-40DE-944B-E07FC1F90AE"})",
                    R"({"id":"7C9E6679-7425-40DE-944B-E07FC1F90AEg"})"}) {
    f.transport->push(200, body);
    r = run_sync(api_create_meeting(f.client, "t"));
    EXPECT_EQ(r.error(), ApiError::unexpected("meeting id")) << body;
  }
  f.transport->push(200, "[]");
  EXPECT_EQ(run_sync(api_create_meeting(f.client, "t")).error(), ApiError::unexpected("not a JSON object"));
}

TEST(RecordingStatus, ReadsReceivedStatusAndError) {
  Fixture f;
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // Bad entries are dropped one by one instead of failing the whole answer. From ours only 0, 1
  // and 7 remain: 2.5 is not whole, -1 is negative, "3" is a string and 4294967296 is one above
  // the 32-bit maximum. A track whose value is not an array and an unknown track name leave no
  // entry.
  f.transport->push(200, R"({"received":{"ours":[0,1,2.5,-1,"3",4294967296,7],"theirs":"x","other":[1]},)"
                         R"("status":"uploading","meetingId":"m","error":")" + std::string(600, 'e') + "\"}");
  auto r = run_sync(api_recording_status(f.client, id));
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->received);
  EXPECT_EQ(*r->received, (std::map<Track, std::vector<std::uint32_t>>{{Track::Ours, {0, 1, 7}}}));
  EXPECT_EQ(r->status, "uploading");
  EXPECT_EQ(r->meetingId, "m");
  // The 600-character error text is cut to 500.
  EXPECT_EQ(r->error, std::string(500, 'e'));
  EXPECT_EQ(f.transport->requests[0].url, "https://app.vornu.example/api/recordings/" + id);

  // An array in place of the object counts as no information, which callers must keep apart from
  // the empty object below, meaning that nothing was received.
  f.transport->push(200, R"({"received":[],"status":"done"})");
  r = run_sync(api_recording_status(f.client, id));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->received);
  f.transport->push(200, R"({"received":{},"status":"done"})");
  r = run_sync(api_recording_status(f.client, id));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->received && r->received->empty());
  // Unlike received, status is required, and the answer is refused without it.
  f.transport->push(200, R"({"received":{}})");
  EXPECT_EQ(run_sync(api_recording_status(f.client, id)).error(), ApiError::unexpected("status"));

  auto count = f.transport->requests.size();
  // Removing the key first shows the order of checks: a malformed id is reported as such even when
  // signed out, and a valid id then gets as far as the missing credential.
  f.creds->replace_api_key(std::nullopt);
  EXPECT_EQ(run_sync(api_recording_status(f.client, "1234")).error(), ApiError::unexpected("session id is not a UUID"));
  EXPECT_EQ(f.transport->requests.size(), count);
  EXPECT_EQ(run_sync(api_recording_status(f.client, id)).error(), ApiError::not_signed_in());
}

TEST(CredentialSource, CookieWinsAndIsReadOnlyWhenNeeded) {
  auto cookies = std::make_shared<platform::MemoryWebviewCookies>();
  boost::asio::thread_pool pool(1);
  // Reads run on the pool's single thread, so the pool has to outlive the last use of the source.
  auto reader = std::make_shared<platform::BlockingCookieReader>(cookies, "https://app.vornu.example", pool.get_executor());
  CredentialSource source(reader, "vk_key");
  cookies->set_cookies({{"better-auth.session_token", "s1"}, {"vornu_lang", "ja"}});
  auto c = run_sync(source.credential(false));
  EXPECT_EQ(c, Credential::session_cookie("better-auth.session_token=s1; vornu_lang=ja"));
  EXPECT_EQ(source.cookie_language(), CookieLanguage::Japanese);
  // The fingerprint covers just the session token's value, so the language cookie has no part in
  // it.
  EXPECT_EQ(source.current_account_key(), credential_fingerprint("s1"));
  run_sync(source.credential(false));
  EXPECT_EQ(cookies->reads(), 1);  // cached: the webview is not asked again
  cookies->set_cookies({});
  // Passing true bypasses the cache. The session cookie is gone by now, so the source falls back
  // to the key, and the account key changes with it.
  c = run_sync(source.credential(true));
  EXPECT_EQ(c, Credential::api_key("vk_key"));
  EXPECT_EQ(cookies->reads(), 2);
  EXPECT_EQ(source.current_account_key(), credential_fingerprint("vk_key"));
  source.replace_api_key(std::nullopt);
  EXPECT_FALSE(run_sync(source.credential(false)));
  EXPECT_FALSE(source.current_account_key());
  cookies->set_no_window(true);
  EXPECT_FALSE(run_sync(source.read_session_cookie()));
  pool.join();
}

TEST(ApiKeyEntry, StoredKeyIsReadSilently) {
  auto store = std::make_shared<platform::MemorySecretStore>();
  EXPECT_FALSE(load_api_key(store));
  auto entry = api_key_entry(store);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->service(), "com.kestranlabs.vornu");
  EXPECT_EQ(entry->user(), "apiKey");
  ASSERT_TRUE(entry->set_secret(" vk_stored \n"));
  // Whitespace around the stored text is trimmed before use.
  EXPECT_EQ(load_api_key(store), "vk_stored");
  ASSERT_TRUE(entry->set_secret("vk_bad.key"));
  EXPECT_FALSE(load_api_key(store));
  EXPECT_EQ(entry->get_secret().value(), "vk_bad.key");  // a refused key is not deleted
  // A store that fails is treated like one without a key: the caller gets an empty result, not an
  // error.
  store->set_failure("store locked");
  EXPECT_FALSE(load_api_key(store));
  EXPECT_FALSE(api_key_entry(nullptr));
}

}  // namespace
}  // namespace vornu::api
