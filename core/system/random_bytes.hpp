#pragma once
// The system's cryptographic generator.
#include <span>

namespace vornu::system {

// Fills `out`; false when the generator refuses.
bool random_bytes(std::span<unsigned char> out);

}  // namespace vornu::system
