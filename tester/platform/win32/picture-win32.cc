/*
 * Turns an embedded picture into a GDI+ image that draws itself and steps through its frames.
 * FromResource decodes the data and hands both stream and image to the new object, which owns them
 * from then on. A GdiplusSession has to be alive for as long as such an object exists, because
 * GDI+ works only between startup and shutdown.
 */
#include "picture-win32.h"

#include <shlwapi.h>

namespace sondar::win32 {
namespace {

// GDI+'s frame dimension of animated GIFs, {6aedbd6d-3fb5-418a-83a6-7f45229dc872}.
const GUID kFrameDimensionTime = {0x6aedbd6d, 0x3fb5, 0x418a, {0x83, 0xa6, 0x7f, 0x45, 0x22, 0x9d, 0xc8, 0x72}};

}  // namespace

std::unique_ptr<PictureImage> PictureImage::FromResource(const wchar_t* name) {
  HRSRC found = FindResourceW(nullptr, name, MAKEINTRESOURCEW(10) /* RT_RCDATA */);
  HGLOBAL loaded = found ? LoadResource(nullptr, found) : nullptr;
  const void* data = loaded ? LockResource(loaded) : nullptr;
  if (!data) return nullptr;
  IStream* stream = SHCreateMemStream(static_cast<const BYTE*>(data), SizeofResource(nullptr, found));
  if (!stream) return nullptr;
  auto* image = new Gdiplus::Image(stream);
  // Undecodable data shows only in the status, not as a null pointer. No PictureImage owns the two
  // objects yet, so both are freed by hand.
  if (image->GetLastStatus() != Gdiplus::Ok) {
    delete image;
    stream->Release();
    return nullptr;
  }
  return std::unique_ptr<PictureImage>(new PictureImage(stream, image));
}

PictureImage::PictureImage(IStream* stream, Gdiplus::Image* image) : stream_(stream), image_(image) {
  width_ = static_cast<int>(image_->GetWidth());
  height_ = static_cast<int>(image_->GetHeight());
  const UINT frames = image_->GetFrameCount(&kFrameDimensionTime);
  frame_count_ = frames > 0 ? frames : 1;
}

PictureImage::~PictureImage() {
  // The image goes first, as it may still read from the stream.
  delete image_;
  stream_->Release();
}

void PictureImage::NextFrame() {
  if (frame_count_ < 2) return;
  // Wraps to the start: three frames run 0, 1, 2, 0.
  frame_ = (frame_ + 1) % frame_count_;
  image_->SelectActiveFrame(&kFrameDimensionTime, frame_);
}

void PictureImage::Draw(HDC dc, const RECT& dest, const RECT& clip) {
  Gdiplus::Graphics graphics(dc);
  graphics.SetClip(Gdiplus::Rect(clip.left, clip.top, clip.right - clip.left, clip.bottom - clip.top));
  // Half-pixel offsets keep an unscaled picture exactly on the pixel grid.
  graphics.SetPixelOffsetMode(Gdiplus::PixelOffsetModeHalf);
  graphics.DrawImage(image_, Gdiplus::Rect(dest.left, dest.top, dest.right - dest.left, dest.bottom - dest.top));
}

GdiplusSession::GdiplusSession() {
  Gdiplus::GdiplusStartupInput input;
  Gdiplus::GdiplusStartup(&token_, &input, nullptr);
}

GdiplusSession::~GdiplusSession() {
  if (token_) Gdiplus::GdiplusShutdown(token_);
}

}  // namespace sondar::win32
