// Painting the dialog's drawn controls (pictures and labels) with GDI, and
// measuring their texts.
#pragma once

#include "win32.h"

#include <array>
#include <cstdint>
#include <string>

#include "platform/drawn_controls.h"

namespace sondar::win32 {

/// A platform colour (system colours resolved by the system) as GDI takes it.
COLORREF ToColorRef(platform::Color color);
/// A GDI colour as 0xRRGGBB.
std::uint32_t ToRgb(COLORREF color);
/// Width and height of text in font, as a label shows it.
std::array<int, 2> MeasureLabelText(HWND window, HFONT font, const std::string& text);

class GdiPainter : public platform::DrawnPainter {
 public:
  /// area: the part of the client area being repainted; themed: labels are
  /// drawn transparently (visual styles are on).
  GdiPainter(HDC dc, const RECT& area, HFONT font, bool themed) : dc_(dc), area_(area), font_(font), themed_(themed) {}

  void Paint(platform::DrawnLabel& label) override;
  void Paint(platform::DrawnPicture& picture) override;

 private:
  HDC dc_;
  RECT area_;
  HFONT font_;
  bool themed_;
};

}  // namespace sondar::win32
