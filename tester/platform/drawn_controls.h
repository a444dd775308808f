// The dialog's drawn controls: pictures and labels that have no window or
// widget of their own, painted by the dialog in creation order (labels over
// the pictures behind them), found under the mouse by position. What they
// do is the same on every windowing backend and written once here; a backend
// supplies the host (measuring, repainting, frame timers) and the painter.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/dialog_state.h"
#include "platform/platform.h"

namespace sondar::platform {

/// A rectangle of the client area.
struct Box {
  int left = 0, top = 0, width = 0, height = 0;
  bool Contains(double x, double y) const { return x >= left && y >= top && x < left + width && y < top + height; }
  bool Overlaps(const Box& other) const;
};

/// A decoded picture; an animated GIF steps through its frames.
class Frames {
 public:
  virtual ~Frames() = default;
  virtual int width() const = 0;
  virtual int height() const = 0;
  virtual unsigned frame_count() const = 0;
  virtual unsigned frame() const = 0;
  /// Moves to the next frame, after the last back to the first.
  virtual void NextFrame() = 0;
};

/// What the drawn controls need from the window that holds them.
class DrawnHost {
 public:
  virtual ~DrawnHost() = default;
  /// The client area's size (what a control that fills it covers).
  virtual std::array<int, 2> ClientSize() const = 0;
  /// Width and height of a line of text in the dialog's font.
  virtual std::array<int, 2> MeasureText(const std::string& text) = 0;
  /// Repaints that part of the client area.
  virtual void Invalidate(const Box& area) = 0;
  /// A colour as 0xRRGGBB, system colours resolved as the backend shows them.
  virtual std::uint32_t Rgb(Color color) const = 0;
  /// Starts or stops calling DrawnLayer::Tick(index) every frame period.
  virtual void SetFrameTimer(std::size_t index, bool on) = 0;
};

class DrawnLabel;
class DrawnPicture;

/// Paints one drawn control; the backend's drawing context lives in it.
class DrawnPainter {
 public:
  virtual ~DrawnPainter() = default;
  virtual void Paint(DrawnLabel& label) = 0;
  virtual void Paint(DrawnPicture& picture) = 0;
};

class DrawnControl {
 public:
  DrawnControl(DrawnHost& host, const ControlSpec& layout, std::size_t index);
  virtual ~DrawnControl() = default;
  DrawnControl(const DrawnControl&) = delete;
  DrawnControl& operator=(const DrawnControl&) = delete;

  virtual void PaintWith(DrawnPainter& painter) = 0;
  virtual ControlState State() const = 0;
  /// One frame period has passed.
  virtual void Tick() {}

  const ControlSpec& layout() const { return spec_; }
  bool visible() const { return visible_; }
  const Box& bounds() const { return bounds_; }
  bool hand_cursor() const { return spec_.cursor == Cursor::kHandPoint; }
  const Handler& on_click() const { return on_click_; }

 protected:
  void ChangeVisible(bool visible);
  ControlState CommonState(const char* kind) const;

  DrawnHost& host_;
  const ControlSpec& spec_;
  const std::size_t index_;  // in creation order
  bool visible_;
  Box bounds_;
  Handler on_click_;
};

/// A label as large as its text, drawn transparently where the backend can.
class DrawnLabel final : public DrawnControl, public Label {
 public:
  DrawnLabel(DrawnHost& host, const ControlSpec& layout, std::size_t index);

  void SetText(const std::string& text) override;
  void SetFontColor(Color color) override;
  void SetVisible(bool visible) override { ChangeVisible(visible); }
  void SetOnClick(Handler handler) override { on_click_ = std::move(handler); }

  void PaintWith(DrawnPainter& painter) override { painter.Paint(*this); }
  ControlState State() const override;

  const std::string& text() const { return text_; }
  Color color() const { return color_; }

 private:
  void AutoSize();

  std::string text_;
  Color color_;
};

/// A picture; without frames (a missing resource) it draws nothing.
class DrawnPicture final : public DrawnControl, public Picture {
 public:
  DrawnPicture(DrawnHost& host, const ControlSpec& layout, std::size_t index, std::unique_ptr<Frames> frames);

  void SetVisible(bool visible) override { ChangeVisible(visible); }
  void SetAnimate(bool animate) override;

  void PaintWith(DrawnPainter& painter) override { painter.Paint(*this); }
  ControlState State() const override;
  void Tick() override;

  /// The backend's own picture, or nullptr.
  Frames* frames() const { return frames_.get(); }
  /// The rectangle the picture is drawn into: the control when stretched,
  /// else the picture's own size at the control's top-left corner (and cut
  /// off at the control's edges).
  Box Destination() const;

 private:
  std::unique_ptr<Frames> frames_;
  bool animate_ = false;
};

/// A window's drawn controls, in creation order.
class DrawnLayer {
 public:
  explicit DrawnLayer(DrawnHost& host) : host_(host) {}

  Label* AddLabel(const ControlSpec& layout);
  Picture* AddPicture(const ControlSpec& layout, std::unique_ptr<Frames> frames);

  /// Paints the visible controls that overlap area, back to front.
  void Paint(DrawnPainter& painter, const Box& area) const;
  /// The topmost visible control at a client point, or nullptr.
  DrawnControl* ControlAt(double x, double y) const;
  /// Whether the mouse shows the hand over this point.
  bool HandCursorAt(double x, double y) const;
  /// The mouse button went down; answers whether it was on a control.
  bool Press(double x, double y);
  /// The mouse button came up: the handler of the control clicked (pressed
  /// and released on the same one), or an empty one.
  Handler Release(double x, double y);
  /// The frame timer of the control at index fired.
  void Tick(std::size_t index);
  /// Every control's state, in creation order.
  void AppendStates(std::vector<ControlState>* states) const;
  /// Drops the controls (before the window they paint into goes).
  void Clear();

 private:
  DrawnHost& host_;
  std::vector<std::unique_ptr<DrawnControl>> controls_;
  DrawnControl* pressed_ = nullptr;  // under a held mouse button
};

}  // namespace sondar::platform
