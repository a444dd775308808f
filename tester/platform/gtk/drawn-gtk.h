// Painting the dialog's drawn controls (pictures and labels) with Cairo.
#pragma once

#include <cairomm/context.h>
#include <pangomm/layout.h>

#include <cstdint>
#include <functional>
#include <string>

#include "platform/drawn_controls.h"

namespace sondar::gtk {

/// The Windows system colours the dialog uses, as the system shows them by
/// default: the dialog looks the same on every desktop theme.
std::uint32_t ToRgb(platform::Color color);

/// Makes color the source of the drawing operations that follow.
void SetSource(const Cairo::RefPtr<Cairo::Context>& cr, platform::Color color);

class CairoPainter : public platform::DrawnPainter {
 public:
  /// layout: a Pango layout of a text in the dialog's font.
  CairoPainter(const Cairo::RefPtr<Cairo::Context>& cr,
               std::function<Glib::RefPtr<Pango::Layout>(const std::string&)> layout)
      : cr_(cr), layout_(std::move(layout)) {}

  void Paint(platform::DrawnLabel& label) override;
  void Paint(platform::DrawnPicture& picture) override;

 private:
  Cairo::RefPtr<Cairo::Context> cr_;
  std::function<Glib::RefPtr<Pango::Layout>(const std::string&)> layout_;
};

}  // namespace sondar::gtk
