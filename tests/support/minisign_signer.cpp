/*
 * Makes an Ed25519 key pair and writes public keys and signatures in minisign's text format. The
 * constructor draws the key and a random key id and builds the public key file once; sign() then
 * puts the same id into each signature, which lets a verifier match the two. The base64 variants
 * wrap the whole text file once more.
 */
#include "support/minisign_signer.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <fmt/format.h>

#include <stdexcept>

#include "platform/shell/minisign.hpp"
#include "platform/shell/update_package.hpp"

namespace vornu::testing {

struct MinisignSigner::Key {
  EVP_PKEY* pkey = nullptr;
  ~Key() { EVP_PKEY_free(pkey); }
};

namespace {

std::string ed25519_sign(EVP_PKEY* key, std::string_view message) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::string sig(64, '\0');
  std::size_t len = sig.size();
  // No digest is named because Ed25519 hashes the message itself; OpenSSL takes it only in this
  // one-shot form.
  if (EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key) != 1 ||
      EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
    EVP_MD_CTX_free(ctx);
    throw std::runtime_error("ed25519 signing failed");
  }
  EVP_MD_CTX_free(ctx);
  return sig;
}

}  // namespace

MinisignSigner::MinisignSigner() : key_(std::make_unique<Key>()) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  if (!ctx || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_keygen(ctx, &key_->pkey) != 1)
    throw std::runtime_error("ed25519 key generation failed");
  EVP_PKEY_CTX_free(ctx);
  RAND_bytes(id_.data(), static_cast<int>(id_.size()));
  unsigned char pub[32];
  std::size_t len = sizeof pub;
  EVP_PKEY_get_raw_public_key(key_->pkey, pub, &len);
  // Two letters, 8 id bytes and 32 key bytes make 42 bytes before base64.
  std::string raw = "Ed";
  raw.append(reinterpret_cast<const char*>(id_.data()), id_.size());
  raw.append(reinterpret_cast<const char*>(pub), 32);
  std::string id_hex;
  // The id is printed from its last byte to its first, as a little-endian number: bytes 01 02 … 08
  // read 0807…01.
  for (int i = 7; i >= 0; --i) id_hex += fmt::format("{:02X}", id_[static_cast<std::size_t>(i)]);
  public_file_ = fmt::format("untrusted comment: minisign public key {}\n{}\n", id_hex, shell::base64_encode(raw));
}

// Defined here, where Key is complete, as the unique_ptr needs that to delete it.
MinisignSigner::~MinisignSigner() = default;

std::string MinisignSigner::public_key_config() const { return shell::base64_encode(public_file_); }

std::string MinisignSigner::sign(std::string_view data, bool prehashed, std::string_view trusted_comment) const {
  std::string message(data);
  if (prehashed) {
    unsigned char md[64];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), md, &n, EVP_blake2b512(), nullptr);
    message.assign(reinterpret_cast<const char*>(md), n);
  }
  std::string sig = ed25519_sign(key_->pkey, message);
  // The letters tell the verifier whether to hash the data before checking; the blob is 2 + 8 + 64
  // = 74 bytes.
  std::string blob = prehashed ? "ED" : "Ed";
  blob.append(reinterpret_cast<const char*>(id_.data()), id_.size());
  blob += sig;
  // The second signature covers the first one and the trusted comment, so a changed comment fails
  // the check.
  std::string global = ed25519_sign(key_->pkey, sig + std::string(trusted_comment));
  return fmt::format("untrusted comment: signature from minisign secret key\n{}\ntrusted comment: {}\n{}\n",
                     shell::base64_encode(blob), trusted_comment, shell::base64_encode(global));
}

std::string MinisignSigner::sign_base64(std::string_view data, bool prehashed) const {
  return shell::base64_encode(sign(data, prehashed));
}

std::string MinisignSigner::sign_update_base64(std::string_view data, std::string_view version) const {
  return shell::base64_encode(sign(data, true, shell::update_trusted_comment(version)));
}

}  // namespace vornu::testing
