/*
 * Loads the program's icon resource at the system's icon size and converts it to top-down RGBA
 * bytes. The colour bitmap supplies the pixels, and the mask supplies the opacity when the colour
 * bitmap has no alpha. The GDI objects are released before the pixels are converted, so the
 * conversion works on plain vectors.
 */
#include "platform/program_icon.hpp"

#include <windows.h>

#include <vector>

#include "platform/shell/win32/native.hpp"

namespace vornu::platform {

using shell::win32::error_text;

std::expected<shell::Icon, std::string> program_icon() {
  int w = GetSystemMetrics(SM_CXICON), h = GetSystemMetrics(SM_CYICON);
  if (w <= 0) w = 32;
  if (h <= 0) h = 32;
  HMODULE self = GetModuleHandleW(nullptr);
  if (!self) return std::unexpected(error_text(GetLastError()));
  HICON icon = static_cast<HICON>(LoadImageW(self, MAKEINTRESOURCEW(program_icon_resource), IMAGE_ICON, w, h, 0));
  if (!icon) return std::unexpected(error_text(GetLastError()));
  ICONINFO info{};
  if (!GetIconInfo(icon, &info)) {
    // Saved first, because DestroyIcon may change the last error.
    DWORD e = GetLastError();
    DestroyIcon(icon);
    return std::unexpected(error_text(e));
  }
  // GetIconInfo creates both bitmaps for the caller, so they are deleted along with the icon.
  auto release = [&] {
    if (info.hbmColor) DeleteObject(info.hbmColor);
    if (info.hbmMask) DeleteObject(info.hbmMask);
    DestroyIcon(icon);
  };
  if (!info.hbmColor) {
    release();
    return std::unexpected(std::string("monochrome icons are not supported"));
  }
  BITMAP bm{};
  GetObjectW(info.hbmColor, sizeof bm, &bm);
  const int bw = bm.bmWidth, bh = bm.bmHeight;
  // bm starts zeroed, so a failed GetObjectW ends here as well. The upper bound keeps each pixel
  // buffer to 1024 * 1024 * 4 bytes, 4 MiB.
  if (bw <= 0 || bh <= 0 || bw > 1024 || bh > 1024) {
    release();
    return std::unexpected(std::string("the icon's bitmap has no usable size"));
  }
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof bi.bmiHeader;
  bi.bmiHeader.biWidth = bw;
  bi.bmiHeader.biHeight = -bh;  // top-down
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  bi.bmiHeader.biCompression = BI_RGB;
  // At 32 bits a pixel, rows need no padding: 32 by 32 takes 4096 bytes.
  std::vector<std::uint8_t> bgra(std::size_t(bw) * bh * 4);
  HDC dc = GetDC(nullptr);
  int rows = GetDIBits(dc, info.hbmColor, 0, UINT(bh), bgra.data(), &bi, DIB_RGB_COLORS);
  std::vector<std::uint8_t> mask(std::size_t(bw) * bh * 4);
  int mask_rows = info.hbmMask ? GetDIBits(dc, info.hbmMask, 0, UINT(bh), mask.data(), &bi, DIB_RGB_COLORS) : 0;
  ReleaseDC(nullptr, dc);
  DWORD e = GetLastError();
  release();
  if (rows != bh) return std::unexpected(error_text(e));
  shell::Icon out{std::vector<std::uint8_t>(bgra.size()), std::uint32_t(bw), std::uint32_t(bh)};
  bool any_alpha = false;
  for (std::size_t i = 0; i < bgra.size(); i += 4) {
    // GDI delivers blue, green, red, alpha; red and blue trade places.
    out.rgba[i] = bgra[i + 2];
    out.rgba[i + 1] = bgra[i + 1];
    out.rgba[i + 2] = bgra[i];
    out.rgba[i + 3] = bgra[i + 3];
    any_alpha = any_alpha || bgra[i + 3] != 0;
  }
  // Older icon formats leave every alpha byte zero, which would make the icon invisible. In the
  // mask, black (0) marks an opaque pixel and white a transparent one, so one byte of each pixel
  // is enough to test.
  if (!any_alpha)
    for (std::size_t i = 0; i < bgra.size(); i += 4)
      out.rgba[i + 3] = (mask_rows == bh && mask[i] == 0) ? 255 : 0;
  return out;
}

}  // namespace vornu::platform
