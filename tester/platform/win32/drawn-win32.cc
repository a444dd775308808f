/*
 * Paints the dialog's labels and pictures with GDI and converts colours between the platform's
 * 0xRRGGBB form and GDI's COLORREF. MeasureLabelText and the label painting share one text format,
 * so a box sized by the first fits what the second draws. GdiPainter borrows its device context
 * and font and frees neither.
 */
#include "drawn-win32.h"

#include "picture-win32.h"
#include "strings-win32.h"

namespace sondar::win32 {
namespace {

RECT ToRect(const platform::Box& box) { return {box.left, box.top, box.left + box.width, box.top + box.height}; }

constexpr UINT kLabelFormat = DT_LEFT | DT_EXPANDTABS | DT_NOPREFIX;

}  // namespace

COLORREF ToColorRef(platform::Color color) {
  // With the system flag set, the low byte is an index for GetSysColor, looked up anew at each
  // call.
  if (color & platform::kSystemColor) return GetSysColor(static_cast<int>(color & 0xFF));
  // COLORREF keeps red in the low byte, so 0x112233 becomes 0x00332211.
  return RGB((color >> 16) & 0xFF, (color >> 8) & 0xFF, color & 0xFF);
}

std::uint32_t ToRgb(COLORREF color) {
  return (static_cast<std::uint32_t>(GetRValue(color)) << 16) | (static_cast<std::uint32_t>(GetGValue(color)) << 8) |
         GetBValue(color);
}

std::array<int, 2> MeasureLabelText(HWND window, HFONT font, const std::string& text) {
  const std::wstring wide = Widen(text);
  HDC dc = GetDC(window);
  HGDIOBJ old_font = SelectObject(dc, font);
  RECT box = {0, 0, 0, 0};
  // DT_CALCRECT draws nothing and only grows the empty box to the text's extent.
  DrawTextW(dc, wide.c_str(), static_cast<int>(wide.size()), &box, kLabelFormat | DT_CALCRECT);
  SelectObject(dc, old_font);
  ReleaseDC(window, dc);
  return {box.right - box.left, box.bottom - box.top};
}

void GdiPainter::Paint(platform::DrawnLabel& label) {
  RECT box = ToRect(label.bounds());
  if (!themed_) FillRect(dc_, &box, GetSysColorBrush(COLOR_BTNFACE));
  HGDIOBJ old_font = SelectObject(dc_, font_);
  SetBkMode(dc_, TRANSPARENT);
  SetTextColor(dc_, ToColorRef(label.color()));
  // The box is the text's own size; not clipping to it keeps glyphs whose
  // ink reaches past their advance whole.
  const std::wstring text = Widen(label.text());
  DrawTextW(dc_, text.c_str(), static_cast<int>(text.size()), &box, kLabelFormat | DT_NOCLIP);
  SelectObject(dc_, old_font);
}

void GdiPainter::Paint(platform::DrawnPicture& picture) {
  // Every picture of this dialog was decoded by this backend.
  auto* image = static_cast<PictureImage*>(picture.frames());
  if (!image) return;
  const RECT bounds = ToRect(picture.bounds());
  RECT clip;
  // A picture wholly outside the repainted area has an empty intersection and is skipped.
  if (!IntersectRect(&clip, &bounds, &area_)) return;
  image->Draw(dc_, ToRect(picture.Destination()), clip);
}

}  // namespace sondar::win32
