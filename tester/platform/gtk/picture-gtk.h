// Pictures embedded as GResources, decoded with GdkPixbuf (GIF, JPEG, PNG).
#pragma once

#include <gdkmm/pixbuf.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/drawn_controls.h"

namespace sondar::gtk {

/// One decoded picture; an animated GIF is stepped through its frames by
/// its owner (GTK 4's own picture widget would show only the first).
class PictureFrames : public platform::Frames {
 public:
  /// Decodes the resource at path; nullptr when it is missing or no picture.
  static std::unique_ptr<PictureFrames> FromResource(const std::string& path);

  int width() const override { return frames_.front()->get_width(); }
  int height() const override { return frames_.front()->get_height(); }
  unsigned frame_count() const override { return static_cast<unsigned>(frames_.size()); }
  unsigned frame() const override { return frame_; }
  void NextFrame() override { frame_ = (frame_ + 1) % frame_count(); }
  const Glib::RefPtr<Gdk::Pixbuf>& current() const { return frames_[frame_]; }

 private:
  std::vector<Glib::RefPtr<Gdk::Pixbuf>> frames_;
  unsigned frame_ = 0;
};

}  // namespace sondar::gtk
