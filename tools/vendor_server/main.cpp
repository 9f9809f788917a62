// Runs the stand-in speech-to-text vendor on 127.0.0.1 until stdin closes or Ctrl-C.
//   vendor_server [--tls] [--vendor assemblyai|elevenlabs] [--refuse STATUS]
// It prints the address to give as the caption token's wsUrl (and, with --tls, the CA file
// to trust), answers every 20 audio frames with a partial and then a committed text with word
// times, and on the client's final message with the vendor's last words.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "support/test_pki.hpp"
#include "support/vendor_server.hpp"

namespace {
volatile std::sig_atomic_t stop_requested = 0;
void on_signal(int) { stop_requested = 1; }
}  // namespace

int main(int argc, char** argv) {
  using namespace vornu::testing;
  bool tls = false;
  bool assembly = true;
  std::uint16_t refuse = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--tls") {
      tls = true;
    } else if (a == "--vendor" && i + 1 < argc) {
      assembly = std::string(argv[++i]) != "elevenlabs";
    } else if (a == "--refuse" && i + 1 < argc) {
      refuse = static_cast<std::uint16_t>(std::atoi(argv[++i]));
    } else {
      std::cerr << "usage: vendor_server [--tls] [--vendor assemblyai|elevenlabs] [--refuse STATUS]\n";
      return 2;
    }
  }

  VendorScript script;
  script.refuse_status = refuse;
  std::vector<ScriptWord> words = {{"hello", assembly ? 100.0 : 0.1, assembly ? 500.0 : 0.5},
                                   {"there", assembly ? 600.0 : 0.6, assembly ? 900.0 : 0.9}};
  if (!assembly) words.insert(words.begin() + 1, ScriptWord{" ", 0.5, 0.6, "spacing"});
  script.steps.push_back(VendorStep::text(assembly ? assemblyai::begin() : elevenlabs::session_started()));
  for (std::size_t n = 20; n <= 2000; n += 20) {
    script.steps.push_back(VendorStep::after_frames(n));
    script.steps.push_back(VendorStep::text(assembly ? assemblyai::turn("hello", false) : elevenlabs::partial("hello")));
    script.steps.push_back(VendorStep::text(assembly ? assemblyai::turn("hello there", true, words, "en")
                                                     : elevenlabs::committed("hello there", words, "en")));
  }
  script.on_final = {VendorStep::text(assembly ? assemblyai::turn("goodbye", true) : elevenlabs::committed("goodbye")),
                     VendorStep::text(assembly ? assemblyai::termination() : elevenlabs::partial(""))};

  std::optional<TestPki> pki;
  if (tls) pki = make_test_pki();
  auto owned = tls ? std::make_unique<VendorServer>(*pki) : std::make_unique<VendorServer>();
  VendorServer& server = *owned;
  server.set_script(script);
  std::cout << "vendor: " << (assembly ? "assemblyai" : "elevenlabs") << "\n"
            << "wsUrl: " << server.url("/v3/ws?token=stand-in") << "\n";
  if (tls) std::cout << "trust: " << pki->ca_file.string() << "\n";
  std::cout.flush();

  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  std::thread reader([] {
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    stop_requested = 1;
  });
  reader.detach();
  while (!stop_requested) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::cout << "connections: " << server.connection_count() << "\n";
  server.stop();
  return 0;
}
