// Pictures embedded as RCDATA resources, decoded with GDI+ (GIF, JPEG, PNG).
#pragma once

#include "win32.h"
#include <objidl.h>
#include <gdiplus.h>

#include <memory>

#include "platform/drawn_controls.h"

namespace sondar::win32 {

/// One decoded picture; an animated GIF steps through its frames.
class PictureImage : public platform::Frames {
 public:
  /// Decodes the RCDATA resource of that name from this executable; answers
  /// nullptr when it is missing or not a picture.
  static std::unique_ptr<PictureImage> FromResource(const wchar_t* name);
  ~PictureImage() override;
  PictureImage(const PictureImage&) = delete;
  PictureImage& operator=(const PictureImage&) = delete;

  int width() const override { return width_; }
  int height() const override { return height_; }
  unsigned frame_count() const override { return frame_count_; }
  unsigned frame() const override { return frame_; }
  void NextFrame() override;
  /// Draws the current frame into dest (scaled to it).
  void Draw(HDC dc, const RECT& dest, const RECT& clip);

 private:
  PictureImage(IStream* stream, Gdiplus::Image* image);

  IStream* stream_;  // GDI+ reads frames from it for as long as the image lives
  Gdiplus::Image* image_;
  int width_ = 0, height_ = 0;
  unsigned frame_count_ = 1, frame_ = 0;
};

/// Starts GDI+ for the life of this object.
class GdiplusSession {
 public:
  GdiplusSession();
  ~GdiplusSession();
  GdiplusSession(const GdiplusSession&) = delete;
  GdiplusSession& operator=(const GdiplusSession&) = delete;

 private:
  ULONG_PTR token_ = 0;
};

}  // namespace sondar::win32
