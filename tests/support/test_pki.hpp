#pragma once
// A throw-away certificate authority and a server certificate it signed, made fresh for each
// test run (no key is ever stored in the repository). The CA is also written to a temporary
// PEM file, for SSL_CERT_FILE or a trust option.
#include <filesystem>
#include <string>
#include <vector>

namespace vornu::testing {

struct TestPki {
  std::string ca_cert_pem;
  std::string server_cert_pem;  // leaf first, as a chain file
  std::string server_key_pem;
  std::filesystem::path ca_file;  // removed when the object goes

  TestPki() = default;
  TestPki(TestPki&&) noexcept;
  TestPki& operator=(TestPki&&) noexcept;
  ~TestPki();
};

// Names for the server certificate: by default DNS "localhost" and IP 127.0.0.1.
TestPki make_test_pki(std::vector<std::string> dns_names = {"localhost"},
                      std::vector<std::string> ip_addresses = {"127.0.0.1"});

}  // namespace vornu::testing
