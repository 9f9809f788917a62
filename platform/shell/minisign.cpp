/*
 * Decodes minisign keys and signatures and checks a signature over a block of data. Text is cut
 * into lines, the base64 lines are decoded, and fixed offsets in the resulting bytes give the
 * algorithm, key id, key and signature. A key from parse_minisign_key is what verify_minisign
 * needs, which makes two Ed25519 checks with it: one over the data or its digest, one over the
 * signature and trusted comment. The trusted comment is returned only when both pass.
 */
#include "platform/shell/minisign.hpp"

#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <vector>

namespace vornu::shell {

namespace {

// The views point into `text`, which must outlive them. Blank lines at the end are dropped but
// inner ones stay, so "a\r\n\nb\n\n" gives "a", "", "b".
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    // Needed before the step below: npos + 1 wraps to 0, so a last line without a newline would
    // repeat forever.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

// `sig` must point at 64 readable bytes; the caller checks the decoded sizes first.
bool ed25519_verify(const std::array<std::uint8_t, 32>& key, std::string_view message, const std::uint8_t* sig) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // OpenSSL returns 0 or a negative value on failure, so only an exact 1 counts as a match.
  return EVP_DigestVerify(ctx.get(), sig, 64, reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

std::optional<std::string> blake2b512(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_blake2b512(), nullptr) != 1) return std::nullopt;
  return std::string(reinterpret_cast<char*>(md), len);
}

}  // namespace

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  if (text.empty()) return out;
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // The decoder counts padding as zero bytes: "TQ==" gives n = 3, pad = 2, leaving one byte.
  std::size_t pad = 0;
  if (text.back() == '=') ++pad;
  if (text.size() >= 2 && text[text.size() - 2] == '=') ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

std::string base64_encode(std::string_view bytes) {
  // The extra byte holds the NUL that EVP_EncodeBlock writes; one input byte needs 4 + 1, and the
  // resize to n = 4 cuts the NUL off.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::expected<MinisignKey, std::string> parse_minisign_key(std::string_view text) {
  auto ls = lines(text);
  if (ls.empty()) return std::unexpected("the public key is empty");
  std::string_view b64 = ls.back();
  if (ls.size() > 2 || (ls.size() == 2 && !ls[0].starts_with("untrusted comment:")))
    return std::unexpected("the public key is not in the minisign format");
  auto raw = base64_decode(b64);
  // 42 bytes are 2 of algorithm, 8 of key id and 32 of key.
  if (!raw || raw->size() != 42 || raw->substr(0, 2) != "Ed")
    return std::unexpected("the public key is not in the minisign format");
  MinisignKey k;
  std::memcpy(k.key_id.data(), raw->data() + 2, 8);
  std::memcpy(k.key.data(), raw->data() + 10, 32);
  return k;
}

std::expected<std::string, std::string> verify_minisign(const MinisignKey& key, std::string_view signature_text,
                                                        std::string_view data) {
  auto ls = lines(signature_text);
  constexpr std::string_view trusted_prefix = "trusted comment: ";
  if (ls.size() != 4 || !ls[0].starts_with("untrusted comment:") || !ls[2].starts_with(trusted_prefix))
    return std::unexpected("the signature is not in the minisign format");
  auto sig = base64_decode(ls[1]);
  auto global = base64_decode(ls[3]);
  // 74 bytes are 2 of algorithm, 8 of key id and 64 of signature; the global signature is bare.
  if (!sig || sig->size() != 74 || !global || global->size() != 64)
    return std::unexpected("the signature is not in the minisign format");
  std::string_view alg = std::string_view(*sig).substr(0, 2);
  if (alg != "Ed" && alg != "ED") return std::unexpected("the signature algorithm is not supported");
  if (std::memcmp(sig->data() + 2, key.key_id.data(), 8) != 0)
    return std::unexpected("the signature was made with another key");
  const auto* s = reinterpret_cast<const std::uint8_t*>(sig->data() + 10);
  // Declared outside the branch because `message` views it until the check below.
  std::string digest;
  std::string_view message = data;
  if (alg == "ED") {
    auto d = blake2b512(data);
    if (!d) return std::unexpected("cannot hash the package");
    digest = std::move(*d);
    message = digest;
  }
  if (!ed25519_verify(key.key, message, s)) return std::unexpected("the signature does not match the package");
  std::string_view trusted = ls[2].substr(trusted_prefix.size());
  // The length is explicit because raw signature bytes may contain zeros.
  std::string global_message(sig->data() + 10, 64);
  global_message += trusted;
  if (!ed25519_verify(key.key, global_message, reinterpret_cast<const std::uint8_t*>(global->data())))
    return std::unexpected("the trusted comment of the signature does not match");
  return std::string(trusted);
}

}  // namespace vornu::shell
