/*
 * Draws bytes from the system's random generator and shapes them as hex text or a number, passing
 * a refusal on as an empty result.
 */
#include "core/base/random.hpp"

#include "core/system/random_bytes.hpp"

namespace vornu {

bool secure_random(std::span<unsigned char> out) { return system::random_bytes(out); }

std::optional<std::string> secure_random_hex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  if (!secure_random(std::span(reinterpret_cast<unsigned char*>(raw.data()), raw.size()))) return std::nullopt;
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes * 2);
  // Reading as unsigned char keeps both table indexes within 0 to 15 for bytes of 0x80 and up:
  // 0xA7 gives "a7".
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
