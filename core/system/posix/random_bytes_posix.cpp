/*
 * Fills the buffer in one RAND_bytes call, with an empty one succeeding at once.
 */
#include "core/system/random_bytes.hpp"

#include <openssl/rand.h>

#include <climits>

namespace vornu::system {

// OpenSSL's generator, seeded from getrandom.
bool random_bytes(std::span<unsigned char> out) {
  if (out.empty()) return true;
  // RAND_bytes takes its length as an int.
  if (out.size() > static_cast<std::size_t>(INT_MAX)) return false;
  return RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
}

}  // namespace vornu::system
