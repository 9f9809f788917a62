#include "core/base/random.hpp"

#include <openssl/rand.h>

#include <climits>

namespace vornu {

bool secure_random(std::span<unsigned char> out) {
  if (out.empty()) return true;
  if (out.size() > static_cast<std::size_t>(INT_MAX)) return false;
  return RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
}

std::optional<std::string> secure_random_hex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  if (!secure_random(std::span(reinterpret_cast<unsigned char*>(raw.data()), raw.size()))) return std::nullopt;
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes * 2);
  for (unsigned char b : raw) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

std::optional<std::uint32_t> secure_random_u32() {
  unsigned char b[4];
  if (!secure_random(b)) return std::nullopt;
  return std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 | std::uint32_t(b[3]) << 24;
}

}  // namespace vornu
