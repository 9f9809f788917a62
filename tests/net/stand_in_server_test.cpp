#include "support/stand_in_server.hpp"

#include <gtest/gtest.h>

#include "core/net/transport.hpp"
#include "core/runtime/runtime.hpp"

using namespace std::chrono_literals;
using vornu::testing::RecordedRequest;
using vornu::testing::Reply;
using vornu::testing::StandInServer;

namespace {

vornu::rt::Task<std::expected<vornu::api::HttpResponse, std::string>> get(std::shared_ptr<vornu::api::HttpTransport> t,
                                                                         std::string url) {
  vornu::api::ApiRequest r;
  r.url = std::move(url);
  r.timeout = 120s;  // longer than any wait below, so only the server can end an exchange early
  auto out = co_await t->http_transport_send(std::move(r));
  co_return out;
}

vornu::rt::Task<void> get_and_forget(std::shared_ptr<vornu::api::HttpTransport> t, std::string url) {
  auto r = co_await get(std::move(t), std::move(url));
  (void)r;
}

TEST(StandInServer, RoutesWinOverTheModelAndUnknownPathsGet404) {
  vornu::rt::Runtime rt;
  vornu::net::TransportOptions o;
  o.proxy = vornu::net::ProxyEnv{};
  auto t = *vornu::net::make_beast_transport(rt, o);
  StandInServer server;
  int model_calls = 0;
  server.set_model([&](const RecordedRequest& r) -> std::optional<Reply> {
    ++model_calls;
    if (r.path == "/api/app/config") return Reply::json(200, "{\"minVersion\":{}}");
    if (r.path == "/api/meetings/upcoming") return Reply::json(200, "{\"hours\":\"" + r.query + "\"}");
    return std::nullopt;
  });
  server.route("GET", "/api/meetings/upcoming", Reply::json(503, "{}"));
  server.route("GET", "/api/boom", [](const RecordedRequest&) -> Reply { throw std::runtime_error("x"); });

  auto r = rt.block_on(get(t, server.url("/api/app/config")));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "{\"minVersion\":{}}");
  r = rt.block_on(get(t, server.url("/api/meetings/upcoming?hours=24")));
  EXPECT_EQ(r->status, 503);  // the scripted route, not the model
  r = rt.block_on(get(t, server.url("/api/unknown")));
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "{\"error\":\"not found\"}");
  r = rt.block_on(get(t, server.url("/api/boom")));
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(model_calls, 2);
  ASSERT_TRUE(server.wait_for_requests(4, 30s));
  auto seen = server.requests();
  EXPECT_EQ(seen[1].target, "/api/meetings/upcoming?hours=24");
  server.clear_requests();
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(StandInServer, StopsAtOnceWhileAnswersAreStillDelayed) {
  vornu::rt::Runtime rt;
  vornu::net::TransportOptions o;
  o.proxy = vornu::net::ProxyEnv{};
  auto t = *vornu::net::make_beast_transport(rt, o);
  auto server = std::make_unique<StandInServer>();
  Reply late = Reply::text(200, "never");
  late.delay = 120s;
  server->route("GET", "/late", late);
  auto h = rt.spawn("late request", get_and_forget(t, server->url("/late")));
  ASSERT_TRUE(server->wait_for_requests(1, 30s));
  auto start = std::chrono::steady_clock::now();
  server.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);  // not the answer's two minutes
  EXPECT_TRUE(h.wait_blocking(60s));  // the client saw the connection go
}

}  // namespace
