/*
 * Fills the buffer in pieces of at most 1 GiB, as the call takes a 32-bit length.
 */
#include "core/system/random_bytes.hpp"

#include <windows.h>
#include <bcrypt.h>

#include <algorithm>

namespace vornu::system {

bool random_bytes(std::span<unsigned char> out) {
  while (!out.empty()) {
    ULONG n = static_cast<ULONG>(std::min<std::size_t>(out.size(), 1u << 30));
    // The system-preferred flag requires a null algorithm handle; zero means success.
    if (BCryptGenRandom(nullptr, out.data(), n, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) return false;
    out = out.subspan(n);
  }
  return true;
}

}  // namespace vornu::system
