#pragma once
// A minisign signing key made fresh for each test run; nothing of it is ever stored.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace vornu::testing {

class MinisignSigner {
 public:
  MinisignSigner();
  ~MinisignSigner();
  MinisignSigner(const MinisignSigner&) = delete;
  MinisignSigner& operator=(const MinisignSigner&) = delete;

  const std::string& public_key_file() const { return public_file_; }  // two lines
  std::string public_key_config() const;  // base64 of the file, as the configuration holds it
  // The signature file: "ED" (BLAKE2b-512 of the data) or "Ed" (the data itself).
  std::string sign(std::string_view data, bool prehashed = true,
                   std::string_view trusted_comment = "timestamp:1700000000\tfile:setup.exe") const;
  std::string sign_base64(std::string_view data, bool prehashed = true) const;
  // base64 of the signature file of a package of `version`, its trusted comment naming it.
  std::string sign_update_base64(std::string_view data, std::string_view version) const;

 private:
  struct Key;
  std::unique_ptr<Key> key_;
  std::array<std::uint8_t, 8> id_{};
  std::string public_file_;
};

}  // namespace vornu::testing
