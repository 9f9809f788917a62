#pragma once
// A rectangle on the desktop in physical pixels, shared by everything that places windows.
#include <cstdint>

namespace vornu {

struct ScreenRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const ScreenRect&) const = default;
};

}  // namespace vornu
