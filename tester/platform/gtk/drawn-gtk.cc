/*
 * Turns drawn labels and pictures into Cairo calls on the context that CairoPainter was given.
 * Colours go through ToRgb before they reach the context, and a picture is painted with whichever
 * frame is current, so painting itself does not advance an animation.
 */
#include "drawn-gtk.h"

#include <gdkmm/general.h>

#include "picture-gtk.h"

namespace sondar::gtk {

std::uint32_t ToRgb(platform::Color color) {
  if (!(color & platform::kSystemColor)) return color & 0xFFFFFFu;
  switch (color) {
    case platform::kColorButtonFace:
      return 0xF0F0F0u;
    case platform::kColorWindowText:
    default:
      return 0x000000u;
  }
}

void SetSource(const Cairo::RefPtr<Cairo::Context>& cr, platform::Color color) {
  const std::uint32_t rgb = ToRgb(color);
  cr->set_source_rgb(((rgb >> 16) & 0xFF) / 255.0, ((rgb >> 8) & 0xFF) / 255.0, (rgb & 0xFF) / 255.0);
}

void CairoPainter::Paint(platform::DrawnLabel& label) {
  // Transparent: only the text, over whatever lies behind it.
  SetSource(cr_, label.color());
  cr_->move_to(label.bounds().left, label.bounds().top);
  // The text is laid out anew at each paint, so no layout can go stale when the label changes.
  layout_(label.text())->show_in_cairo_context(cr_);
}

void CairoPainter::Paint(platform::DrawnPicture& picture) {
  // Every picture of this dialog was decoded by this backend.
  const auto* frames = static_cast<const PictureFrames*>(picture.frames());
  if (!frames) return;
  const platform::Box& box = picture.bounds();
  const platform::Box dest = picture.Destination();
  cr_->save();
  // The clip is the control's box, not the destination: a picture larger than its control is cut
  // off at the control's edges.
  cr_->rectangle(box.left, box.top, box.width, box.height);
  cr_->clip();
  cr_->translate(dest.left, dest.top);
  if (dest.width != frames->width() || dest.height != frames->height())
    cr_->scale(static_cast<double>(dest.width) / frames->width(), static_cast<double>(dest.height) / frames->height());
  Gdk::Cairo::set_source_pixbuf(cr_, frames->current(), 0, 0);
  cr_->paint();
  cr_->restore();
}

}  // namespace sondar::gtk
