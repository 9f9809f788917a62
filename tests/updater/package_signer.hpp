#pragma once
// A minisign key pair made at run time, and signature files over packages, for the updater's
// tests; no private key ever leaves the process.
#include <openssl/evp.h>

#include <array>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/shell/minisign.hpp"
#include "platform/shell/update_package.hpp"

namespace vornu::testing {

class PackageSigner {
 public:
  PackageSigner() : key_(nullptr, EVP_PKEY_free) {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                    EVP_PKEY_CTX_free);
    EVP_PKEY* k = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &k) != 1)
      throw std::runtime_error("keygen");
    key_.reset(k);
    for (std::size_t i = 0; i < id_.size(); ++i) id_[i] = static_cast<char>(0x11 * (i + 1));
  }

  // base64 of the public key file, as the updater settings hold it.
  std::string public_key_setting() const {
    unsigned char pk[32];
    std::size_t len = sizeof pk;
    EVP_PKEY_get_raw_public_key(key_.get(), pk, &len);
    std::string raw = "Ed" + std::string(id_.data(), id_.size()) + std::string(reinterpret_cast<char*>(pk), len);
    std::string file = "untrusted comment: minisign public key\n" + shell::base64_encode(raw) + "\n";
    return shell::base64_encode(file);
  }

  // base64 of the signature file over `data` as a package of `version`, as a feed carries it;
  // `trusted` replaces the comment that names the version and file.
  std::string signature(const std::string& data, std::string_view version,
                        std::optional<std::string> trusted_comment = std::nullopt) const {
    std::string sig = sign(data);
    std::string trusted = trusted_comment ? *trusted_comment : shell::update_trusted_comment(version);
    std::string global = sign(sig + trusted);
    std::string file = "untrusted comment: signature from minisign secret key\n" +
                       shell::base64_encode("Ed" + std::string(id_.data(), id_.size()) + sig) + "\ntrusted comment: " +
                       trusted + "\n" + shell::base64_encode(global) + "\n";
    return shell::base64_encode(file);
  }

 private:
  std::string sign(const std::string& message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    unsigned char out[64];
    std::size_t len = sizeof out;
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
        EVP_DigestSign(ctx.get(), out, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
      throw std::runtime_error("sign");
    return std::string(reinterpret_cast<char*>(out), len);
  }

  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
  std::array<char, 8> id_{};
};

}  // namespace vornu::testing
