#pragma once
// Signatures of the minisign format, checked with OpenSSL's Ed25519: a public key file (an
// untrusted comment and base64 of "Ed", key id and key) and a signature file (an untrusted
// comment, base64 of the algorithm, key id and signature, a trusted comment, and the global
// signature over signature and trusted comment). "Ed" signs the data, "ED" its BLAKE2b-512.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vornu::shell {

struct MinisignKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// Either the file's text or the bare base64 line.
std::expected<MinisignKey, std::string> parse_minisign_key(std::string_view text);
// Checks `signature_text` (the signature file) over `data`; returns the trusted comment.
std::expected<std::string, std::string> verify_minisign(const MinisignKey& key, std::string_view signature_text,
                                                        std::string_view data);

std::optional<std::string> base64_decode(std::string_view text);  // standard alphabet, padded
std::string base64_encode(std::string_view bytes);

}  // namespace vornu::shell
