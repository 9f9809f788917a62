// The stand-in service as a program: serves the recording endpoints on 127.0.0.1 until it is
// stopped, and prints what it received. Run it, point VORNU_SERVER_URL_OVERRIDE at the URL it
// prints, trust the CA file it names, and use any bearer key. It also serves a small stand-in
// web app at "/" and "/app…" for the program's main window, and what it received as JSON at
// "/_stand_in/recordings" (each chunk's bytes at "/_stand_in/chunks/{id}/{track}/{n}").
//
//   stand_in_service [--http] [--url-file PATH] [--seed N] [--chunk-faults RATE]
//                    [--status-faults RATE] [--processing-polls N] [--captions-ws URL]
//
// Caption tokens name the stand-in AssemblyAI vendor at URL (tools/vendor_server), else the
// mock vendor.
//
// SIGUSR1 prints what was received so far; SIGINT or SIGTERM prints it and ends.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/captions_service.hpp"
#include "support/service_model.hpp"
#include "support/stand_in_server.hpp"
#include "support/test_pki.hpp"
#include "web_app.hpp"

namespace {

using namespace vornu::testing;
using namespace std::chrono_literals;

int usage() {
  std::fprintf(stderr,
               "usage: stand_in_service [--http] [--url-file PATH] [--seed N] [--chunk-faults RATE]\n"
               "                        [--status-faults RATE] [--processing-polls N] [--captions-ws URL]\n"
               "                        [--final-status WORD] [--final-error TEXT]\n");
  return 2;
}

std::vector<Fault> fault_mix() {
  return {Fault::http(500), Fault::http(503), Fault::http(429, R"({"error":"rate limited"})"), Fault::late(70s),
          Fault::reset(), Fault::cut_body()};
}

}  // namespace

int main(int argc, char** argv) {
  bool plain = false;
  std::optional<std::string> url_file;
  std::optional<std::string> captions_ws;
  std::uint64_t seed = 1;
  double chunk_rate = 0, status_rate = 0;
  std::uint32_t polls = 1;
  std::string final_status = "done";
  std::optional<std::string> final_error;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (a == "--http") {
      plain = true;
    } else if (a == "--url-file") {
      const char* v = value();
      if (!v) return usage();
      url_file = v;
    } else if (a == "--captions-ws") {
      const char* v = value();
      if (!v) return usage();
      captions_ws = v;
    } else if (a == "--final-status") {
      // What a finished recording turns into after processing ("failed" for a server failure).
      const char* v = value();
      if (!v) return usage();
      final_status = v;
    } else if (a == "--final-error") {
      const char* v = value();
      if (!v) return usage();
      final_error = v;
    } else if (a == "--seed" || a == "--chunk-faults" || a == "--status-faults" || a == "--processing-polls") {
      const char* v = value();
      if (!v) return usage();
      char* end = nullptr;
      double d = std::strtod(v, &end);
      if (*end != '\0' || d < 0) return usage();
      if (a == "--seed") seed = static_cast<std::uint64_t>(d);
      else if (a == "--chunk-faults") chunk_rate = d;
      else if (a == "--status-faults") status_rate = d;
      else polls = static_cast<std::uint32_t>(d);
    } else {
      return usage();
    }
  }

  // Signals are taken by sigwait below, not by handlers.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  ServiceModel model;
  model.set_processing_polls(polls);
  model.set_final_status(final_status, final_error);
  if (chunk_rate > 0) model.set_fault_pattern(Endpoint::ChunkPut, {seed, chunk_rate, fault_mix()});
  if (status_rate > 0) model.set_fault_pattern(Endpoint::Status, {seed + 1, status_rate, fault_mix()});
  std::optional<TestPki> pki;
  std::unique_ptr<StandInServer> server;
  if (plain) {
    server = std::make_unique<StandInServer>();
  } else {
    pki = make_test_pki();
    server = std::make_unique<StandInServer>(*pki);
  }
  CaptionsService captions;
  if (captions_ws) captions.set_default_token(CaptionsService::vendor_token("assemblyai", *captions_ws));
  server->set_model([&model, &captions](const RecordedRequest& r) -> std::optional<Reply> {
    if (auto c = captions.handle(r)) return c;
    return model.handle(r);
  });
  serve_web_app(*server, model);

  std::printf("stand-in service: %s\n", server->base_url().c_str());
  if (pki) std::printf("ca: %s\n", pki->ca_file.c_str());
  std::fflush(stdout);
  if (url_file) {
    std::ofstream out(*url_file);
    out << server->base_url() << "\n";
  }

  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) break;
    std::fputs(model.summary().c_str(), stdout);
    std::fflush(stdout);
    if (sig != SIGUSR1) break;
  }
  server->stop();
  return 0;
}
