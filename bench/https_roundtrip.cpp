// One HTTPS request over loopback against the stand-in service: request and whole response on
// the kept connection, and (the "Fresh" runs) connect, TLS handshake, request and response on
// a new connection each time.
#include <benchmark/benchmark.h>

#include "core/net/transport.hpp"
#include "core/runtime/runtime.hpp"
#include "support/stand_in_server.hpp"

namespace {

// Times single requests sent through the program's own transport to a server living in the same
// process. run_roundtrip builds a runtime, server and transport for each call, then blocks on one
// send per pass, so requests never overlap. Its arguments pick the case: TLS or plain, GET or PUT
// by body size, and kept or new connections. send holds the transport and request by value, so
// both outlive its suspension.
vornu::rt::Task<std::expected<vornu::api::HttpResponse, std::string>> send(std::shared_ptr<vornu::api::HttpTransport> t,
                                                                          vornu::api::ApiRequest r) {
  auto out = co_await t->http_transport_send(std::move(r));
  co_return out;
}

void run_roundtrip(benchmark::State& state, bool tls, std::size_t body_size, bool keep_alive = true) {
  vornu::rt::Runtime rt;
  auto pki = vornu::testing::make_test_pki();
  std::unique_ptr<vornu::testing::StandInServer> server =
      tls ? std::make_unique<vornu::testing::StandInServer>(pki) : std::make_unique<vornu::testing::StandInServer>();
  server->route("GET", "/api/app/config", vornu::testing::Reply::json(200, "{\"flags\":{}}"));
  server->route("PUT", "/api/recordings/*", vornu::testing::Reply::json(200, "{}"));
  vornu::net::TransportOptions opts;
  opts.proxy = vornu::net::ProxyEnv{};
  opts.extra_ca_file = pki.ca_file.string();
  // With no idle connection kept per origin, each pass has to connect anew, and with TLS to shake
  // hands again.
  if (!keep_alive) opts.idle_per_origin = 0;
  auto transport = vornu::net::make_beast_transport(rt, opts);
  if (!transport) {
    state.SkipWithError(transport.error().c_str());
    return;
  }
  vornu::api::ApiRequest req;
  // The body size alone picks the method here and the matching route below: 0 sends a GET, 524,288
  // a PUT.
  req.method = body_size ? vornu::api::ApiMethod::Put : vornu::api::ApiMethod::Get;
  req.url = server->url(body_size ? "/api/recordings/x/chunks/ours/0" : "/api/app/config");
  req.headers = {{"User-Agent", "Vornu/0.4.8 (windows; x86_64)"}, {"Authorization", "Bearer vk_bench"}};
  req.body = std::string(body_size, 'f');
  for (auto _ : state) {
    // The request is copied for each send, so a PUT's time includes copying its 512 KiB body.
    auto r = rt.block_on(send(*transport, req));
    if (!r || r->status != 200) {
      state.SkipWithError(r ? "unexpected status" : r.error().c_str());
      // SkipWithError does not leave a range-based loop by itself, so the break is needed.
      break;
    }
    benchmark::DoNotOptimize(r->body.data());
  }
  // Counts request body bytes only; GET runs report no throughput.
  if (body_size) state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body_size));
}

void BM_HttpsGet(benchmark::State& state) { run_roundtrip(state, true, 0); }
void BM_HttpGet(benchmark::State& state) { run_roundtrip(state, false, 0); }
// A 30-second FLAC chunk is a few hundred KiB.
void BM_HttpsPutChunk(benchmark::State& state) { run_roundtrip(state, true, 512 * 1024); }

void BM_HttpPutChunk(benchmark::State& state) { run_roundtrip(state, false, 512 * 1024); }
void BM_HttpsGetFresh(benchmark::State& state) { run_roundtrip(state, true, 0, false); }
void BM_HttpsPutChunkFresh(benchmark::State& state) { run_roundtrip(state, true, 512 * 1024, false); }

BENCHMARK(BM_HttpsGet)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HttpGet)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HttpsPutChunk)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HttpPutChunk)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HttpsGetFresh)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HttpsPutChunkFresh)->Unit(benchmark::kMicrosecond);

}  // namespace
