#include "picture-gtk.h"

#include <gdkmm/pixbufanimation.h>
#include <glibmm/error.h>

#include <cstring>

namespace sondar::gtk {
namespace {

bool SamePixels(const Glib::RefPtr<Gdk::Pixbuf>& a, const Glib::RefPtr<Gdk::Pixbuf>& b) {
  if (a->get_width() != b->get_width() || a->get_height() != b->get_height() ||
      a->get_rowstride() != b->get_rowstride() || a->get_n_channels() != b->get_n_channels())
    return false;
  const auto size = static_cast<std::size_t>(a->get_rowstride()) * static_cast<std::size_t>(a->get_height() - 1) +
                    static_cast<std::size_t>(a->get_width() * a->get_n_channels());
  return std::memcmp(a->get_pixels(), b->get_pixels(), size) == 0;
}

// No animation of ours is longer than this; it bounds a broken file's loop.
constexpr int kMaxFrames = 1000;

}  // namespace

std::unique_ptr<PictureFrames> PictureFrames::FromResource(const std::string& path) {
  Glib::RefPtr<Gdk::PixbufAnimation> animation;
  try {
    animation = Gdk::PixbufAnimation::create_from_resource(path);
  } catch (const Glib::Error&) {
    return nullptr;
  }
  if (!animation) return nullptr;
  auto picture = std::unique_ptr<PictureFrames>(new PictureFrames);
  if (animation->is_static_image()) {
    picture->frames_.push_back(animation->get_static_image());
    return picture;
  }
  // Walk the animation's own timeline, one frame delay at a time, until it
  // comes back to its first frame: that gives every frame once.
  gint64 at = 0;  // microseconds on the animation's own clock
  auto iter = animation->get_iter(at);
  for (int i = 0; i < kMaxFrames; ++i) {
    Glib::RefPtr<Gdk::Pixbuf> frame = iter->get_pixbuf()->copy();
    if (!picture->frames_.empty() && SamePixels(frame, picture->frames_.front())) break;
    picture->frames_.push_back(frame);
    const int delay = iter->get_delay_time();
    if (delay < 0) break;  // the last frame of an animation that does not loop
    at += static_cast<gint64>(delay) * 1000;
    iter->advance(at);
  }
  return picture;
}

}  // namespace sondar::gtk
