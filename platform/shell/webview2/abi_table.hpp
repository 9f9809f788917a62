#pragma once
// The generated table of the ABI reference (abi_table.inc) as constant data: what the
// compile-time checks look names up in, and what the table test compares with the reference.
#include <array>
#include <cstdint>
#include <string_view>

namespace vornu::wv2::table {

struct Interface {
  std::string_view name;
  std::string_view base;
  int first_slot;
  int last_slot;
  std::uint32_t d1;
  std::uint16_t d2;
  std::uint16_t d3;
  std::array<std::uint8_t, 8> d4;
};

struct Slot {
  std::string_view interface_name;
  std::string_view method;
  int slot;
};

inline constexpr Interface interfaces[] = {
#define VORNU_WV2_INTERFACE(I, base, first, last, d1, d2, d3, b0, b1, b2, b3, b4, b5, b6, b7) \
  {#I, #base, first, last, d1, d2, d3, {b0, b1, b2, b3, b4, b5, b6, b7}},
#define VORNU_WV2_SLOT(I, M, S)
#include "platform/shell/webview2/abi_table.inc"
#undef VORNU_WV2_INTERFACE
#undef VORNU_WV2_SLOT
};

inline constexpr Slot slots[] = {
#define VORNU_WV2_INTERFACE(...)
#define VORNU_WV2_SLOT(I, M, S) {#I, #M, S},
#include "platform/shell/webview2/abi_table.inc"
#undef VORNU_WV2_INTERFACE
#undef VORNU_WV2_SLOT
};

// The slot of `method` in `interface_name`'s table, or -1.
constexpr int slot_of(std::string_view interface_name, std::string_view method) {
  for (const auto& s : slots)
    if (s.interface_name == interface_name && s.method == method) return s.slot;
  return -1;
}

}  // namespace vornu::wv2::table
