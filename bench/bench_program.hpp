#pragma once
// The program as the benchmarks start it: temporary data folders with consent given, an
// account key, the service address overridden, and the set-up inputs and shell options over
// them. Each benchmark keeps one `BenchProgram` alive for as long as its program runs.
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "app/app_main.hpp"
#include "app/shell/login_item.hpp"
#include "core/net/transport.hpp"
#include "platform/audio/audio_system.hpp"
#include "platform/environment.hpp"
#include "platform/folder_links.hpp"
#include "platform/memory_secret_store.hpp"
#include "platform/registry.hpp"
#include "platform/shell/headless/headless.hpp"
#include "platform/ui_language.hpp"

namespace vornu::bench {

struct BenchProgram {
  std::filesystem::path dir;  // empty when no temporary folder could be made
  platform::FakeEnvironment env;
  platform::MemoryRegistry registry;
  platform::StandInUiLanguage ui{std::uint16_t{0x0409}};
  std::shared_ptr<platform::MemorySecretStore> secrets = std::make_shared<platform::MemorySecretStore>();

  BenchProgram(const std::string& base_url, const std::string& api_key, const char* folder_name) {
    std::string pattern = std::string("/tmp/") + folder_name + "-XXXXXX";
    if (!mkdtemp(pattern.data())) return;
    dir = pattern;
    std::filesystem::create_directories(dir / "run");
    std::filesystem::permissions(dir / "run", std::filesystem::perms::owner_all);
    const auto roaming = dir / "roaming" / "com.kestranlabs.vornu";
    std::filesystem::create_directories(roaming);
    std::ofstream(roaming / "settings.json") << R"({"consentGiven": true, "consentVersion": 4})";
    env.set("VORNU_SERVER_URL_OVERRIDE", base_url);
    (void)secrets->write_secret("com.kestranlabs.vornu", "apiKey", api_key);
  }
  ~BenchProgram() {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
  BenchProgram(const BenchProgram&) = delete;
  BenchProgram& operator=(const BenchProgram&) = delete;

  // The set-up's inputs; the transport trusts the stand-in service's test CA.
  app::AppSetupInputs inputs(rt::Runtime& runtime, std::shared_ptr<platform::audio::AudioSystem> audio,
                             const std::filesystem::path& ca_file) {
    return app::AppSetupInputs{env,
                               registry,
                               registry,
                               ui,
                               std::make_shared<SystemClock>(),
                               platform::local_folder_links(),
                               runtime,
                               secrets,
                               std::move(audio),
                               [&runtime, ca = ca_file.string()] {
                                 net::TransportOptions o;
                                 o.proxy = net::ProxyEnv{};
                                 o.extra_ca_file = ca;
                                 return net::make_beast_transport(runtime, std::move(o));
                               },
                               {},
                               login_item::executable_path()};
  }

  shell::headless::Options options(rt::Runtime& runtime) const {
    shell::headless::Options o;
    o.args = {"/opt/vornu/vornu"};
    o.runtime_dir = dir / "run";
    o.local_data_base = dir / "local";
    o.roaming_data_base = dir / "roaming";
    o.handle_signals = false;
    o.runtime = &runtime;
    return o;
  }
};

}  // namespace vornu::bench
