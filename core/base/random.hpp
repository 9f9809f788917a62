#pragma once
// The one source of unpredictable bytes: tokens, ids, jitter.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace vornu {

// Fills `out` from the system's cryptographic generator; false when it refuses.
bool secure_random(std::span<unsigned char> out);

// `bytes` such bytes as lower-case hex; none when the generator refuses.
std::optional<std::string> secure_random_hex(std::size_t bytes);

// Four such bytes as a little-endian number; none when the generator refuses.
std::optional<std::uint32_t> secure_random_u32();

}  // namespace vornu
