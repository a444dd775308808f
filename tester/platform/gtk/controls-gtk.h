// The dialog's controls on GTK 4: pictures and labels without widgets of
// their own, painted by the dialog's drawing area; buttons and the progress
// bar as widgets. Used only by window-gtk.cc.
#pragma once

#include <gdkmm/general.h>
#include <glibmm/main.h>
#include <gtkmm/button.h>
#include <gtkmm/progressbar.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <utility>

#include "app-gtk.h"
#include "picture-gtk.h"
#include "platform/dialog_state.h"
#include "platform/platform.h"
#include "window-gtk.h"

namespace sondar::gtk {

// Frames of a GIF without delays of their own are shown this long, only
// while the loop runs, as on Windows.
constexpr unsigned kFrameMs = 100;

// The Windows system colours the dialog uses, as the system shows them by
// default: the dialog looks the same on every desktop theme.
inline std::uint32_t ToRgb(platform::Color color) {
  // Without the kSystemColor bit the low 24 bits are the colour itself, red in the high byte as
  // SetSource reads it.
  if (!(color & platform::kSystemColor)) return color & 0xFFFFFFu;
  switch (color) {
    case platform::kColorButtonFace:
      return 0xF0F0F0u;
    case platform::kColorWindowText:
    default:
      return 0x000000u;
  }
}

inline void SetSource(const Cairo::RefPtr<Cairo::Context>& cr, platform::Color color) {
  const std::uint32_t rgb = ToRgb(color);
  // Cairo wants each channel from 0.0 to 1.0: the button face 0xF0F0F0 becomes 240 / 255, about
  // 0.94, for all three.
  cr->set_source_rgb(((rgb >> 16) & 0xFF) / 255.0, ((rgb >> 8) & 0xFF) / 255.0, (rgb & 0xFF) / 255.0);
}

// A control without a widget of its own, painted by the dialog.
class GraphicControl {
 public:
  // layout is kept by reference, not copied, so the specification must outlive the control, and so
  // must the window.
  GraphicControl(DialogWindow& window, const platform::ControlSpec& layout)
      : window_(window), spec_(layout), visible_(layout.visible) {
    x_ = layout.left;
    y_ = layout.top;
    width_ = layout.width;
    height_ = layout.height;
    // The client size is read once here and replaces the designed rectangle; the control does not
    // follow a later change of size.
    if (layout.fill_parent) {
      x_ = y_ = 0;
      width_ = window.layout().client_width;
      height_ = window.layout().client_height;
    }
  }
  virtual ~GraphicControl() = default;
  virtual void Paint(const Cairo::RefPtr<Cairo::Context>& cr) = 0;
  virtual platform::ControlState State() const = 0;

  bool visible() const { return visible_; }
  // The right and bottom edges are outside: with x_ 10 and width_ 20, x from 10 up to but not
  // including 30 is a hit, so two controls side by side do not both claim their common edge.
  bool Contains(double x, double y) const { return x >= x_ && y >= y_ && x < x_ + width_ && y < y_ + height_; }
  bool hand_cursor() const { return spec_.cursor == platform::Cursor::kHandPoint; }
  const platform::Handler& on_click() const { return on_click_; }

 protected:
  void ChangeVisible(bool visible) {
    if (visible == visible_) return;
    visible_ = visible;
    window_.Invalidate();
  }
  platform::ControlState CommonState(const char* kind) const {
    platform::ControlState state;
    state.name = spec_.name;
    state.kind = kind;
    state.visible = visible_;
    state.rect = {x_, y_, width_, height_};
    return state;
  }

  DialogWindow& window_;
  const platform::ControlSpec& spec_;
  bool visible_;
  int x_, y_, width_, height_;
  platform::Handler on_click_;
};

// The rectangle follows the text: the designed width and height are replaced by the measured size,
// which Contains and State then use.
class GtkLabelControl : public GraphicControl, public platform::Label {
 public:
  GtkLabelControl(DialogWindow& window, const platform::ControlSpec& layout)
      : GraphicControl(window, layout), color_(layout.font_color), text_(layout.text) {
    layout_ = window.CreateLayout(text_);
    AutoSize();
  }

  void SetText(const std::string& text) override {
    if (text == text_) return;  // an unchanged text is not repainted
    text_ = text;
    layout_->set_text(text_);
    AutoSize();
    window_.Invalidate();
  }
  void SetFontColor(platform::Color color) override {
    if (color == color_) return;
    color_ = color;
    window_.Invalidate();
  }
  void SetVisible(bool visible) override { ChangeVisible(visible); }
  void SetOnClick(platform::Handler handler) override { on_click_ = std::move(handler); }

  void Paint(const Cairo::RefPtr<Cairo::Context>& cr) override {
    // Transparent: only the text, over whatever lies behind it.
    SetSource(cr, color_);
    cr->move_to(x_, y_);
    layout_->show_in_cairo_context(cr);
  }

  platform::ControlState State() const override {
    platform::ControlState state = CommonState("label");
    state.text = text_;
    state.color = ToRgb(color_);
    state.hand_cursor = hand_cursor();
    return state;
  }

 private:
  // A label is as large as its text; an empty one keeps the height of a line.
  void AutoSize() {
    int width = 0, height = 0;
    if (text_.empty()) {
      // A single space is measured in place of the missing text, so the label also gets a space's
      // width; the layout is then emptied again to match text_.
      layout_->set_text(" ");
      layout_->get_pixel_size(width, height);
      layout_->set_text("");
    } else {
      layout_->get_pixel_size(width, height);
    }
    width_ = width;
    height_ = height;
  }

  platform::Color color_;
  std::string text_;
  Glib::RefPtr<Pango::Layout> layout_;
};

// image_ is null when the resource could not be decoded; the control then keeps its rectangle and
// visibility but paints nothing, does not animate and leaves the picture's size and frames out of
// its state.
class GtkPictureControl : public GraphicControl, public platform::Picture {
 public:
  GtkPictureControl(DialogWindow& window, const platform::ControlSpec& layout) : GraphicControl(window, layout) {
    image_ = PictureFrames::FromResource(std::string(kResourcePrefix) + "pictures/" +
                                         platform::PictureResourceName(layout.picture));
  }
  // The timeout's callback holds this, so it must be disconnected before the control goes.
  ~GtkPictureControl() override { timer_.disconnect(); }

  void SetVisible(bool visible) override { ChangeVisible(visible); }
  void SetAnimate(bool animate) override {
    // A still picture starts no timer, and animate_ stays false for it. Repeating the present
    // setting returns early too, so it does not restart the interval.
    if (!image_ || image_->frame_count() < 2 || animate == animate_) return;
    animate_ = animate;
    timer_.disconnect();
    if (animate_) {
      timer_ = Glib::signal_timeout().connect(
          [this] {
            // Frames advance while the picture is hidden as well, so one shown again is further
            // along; only the repaint is saved. A GIF of 8 frames takes 8 * 100 ms = 800 ms a
            // round.
            image_->NextFrame();
            if (visible_) window_.Invalidate();
            return true;
          },
          kFrameMs);
    }
  }

  void Paint(const Cairo::RefPtr<Cairo::Context>& cr) override {
    if (!image_) return;
    // Stretched pictures fill their control; others are drawn unscaled at
    // its top-left corner and cut off at its edges.
    cr->save();
    // The clip is set in the dialog's coordinates, before translate and scale change them; save
    // and restore keep all three from reaching whatever is painted next.
    cr->rectangle(x_, y_, width_, height_);
    cr->clip();
    cr->translate(x_, y_);
    // A 50 x 40 picture in a 100 x 120 control is scaled by 2.0 across and 3.0 down: proportions
    // are not kept.
    if (spec_.stretch)
      cr->scale(static_cast<double>(width_) / image_->width(), static_cast<double>(height_) / image_->height());
    Gdk::Cairo::set_source_pixbuf(cr, image_->current(), 0, 0);
    cr->paint();
    cr->restore();
  }

  platform::ControlState State() const override {
    platform::ControlState state = CommonState("picture");
    state.animate = animate_;
    if (image_) {
      state.picture = std::array<int, 2>{image_->width(), image_->height()};
      state.frames = image_->frame_count();
      state.frame = image_->frame();
    }
    return state;
  }

 private:
  std::unique_ptr<PictureFrames> image_;
  bool animate_ = false;
  sigc::connection timer_;
};

// A widget's rectangle in the client area (its border box), or the designed
// one before it has been laid out.
inline std::array<int, 4> WidgetRect(Gtk::Widget& widget, const platform::ControlSpec& layout) {
  // Filled by the last of the three tests below, so it is read only when that one has succeeded;
  // the casts then drop fractions of a pixel.
  graphene_rect_t bounds;
  Gtk::Widget* parent = widget.get_parent();
  if (!parent || widget.get_width() <= 0 || !gtk_widget_compute_bounds(widget.gobj(), parent->gobj(), &bounds))
    return {layout.left, layout.top, layout.width, layout.height};
  return {static_cast<int>(bounds.origin.x), static_cast<int>(bounds.origin.y), static_cast<int>(bounds.size.width),
          static_cast<int>(bounds.size.height)};
}

class GtkButtonControl : public platform::Button {
 public:
  GtkButtonControl(DialogWindow& window, const platform::ControlSpec& layout) : window_(window), spec_(layout) {
    button_.set_label(layout.text);
    button_.set_visible(layout.visible);
    // The handler is looked up at the click, so one set later with SetOnClick counts. Post copies
    // it and runs it from the loop, so replacing it afterwards does not change a click already
    // queued.
    button_.signal_clicked().connect([this] {
      if (on_click_) window_.Post(on_click_);
    });
  }

  void SetText(const std::string& text) override { button_.set_label(text); }
  void SetEnabled(bool enabled) override { button_.set_sensitive(enabled); }
  void SetVisible(bool visible) override { button_.set_visible(visible); }
  void SetOnClick(platform::Handler handler) override { on_click_ = std::move(handler); }

  Gtk::Button& widget() { return button_; }
  const platform::ControlSpec& layout() const { return spec_; }
  platform::ControlState State() {
    platform::ControlState state;
    state.name = spec_.name;
    state.kind = "button";
    state.visible = button_.get_visible();
    state.rect = WidgetRect(button_, spec_);
    state.text = button_.get_label();
    state.enabled = button_.get_sensitive();
    return state;
  }

 private:
  DialogWindow& window_;
  const platform::ControlSpec& spec_;
  Gtk::Button button_;
  platform::Handler on_click_;
};

class GtkBarControl : public platform::ProgressBar {
 public:
  explicit GtkBarControl(const platform::ControlSpec& layout)
      : spec_(layout), min_(layout.bar_min), max_(layout.bar_max), position_(layout.bar_position) {
    bar_.set_visible(layout.visible);
    Update();
  }

  void SetVisible(bool visible) override { bar_.set_visible(visible); }
  void SetMax(std::int32_t max) override {
    // std::clamp needs min_ <= max_, so a maximum below min_ is raised to it. The constructor
    // takes the layout's limits as they are, so those must already be in order.
    max_ = max < min_ ? min_ : max;
    Update();
  }
  void SetPosition(std::int32_t position) override {
    // The position is stored unclamped: with a range of 0 to 100, 150 shows a full bar, and a
    // later SetMax(200) moves it to 0.75.
    position_ = position;
    Update();
  }

  Gtk::ProgressBar& widget() { return bar_; }
  const platform::ControlSpec& layout() const { return spec_; }
  platform::ControlState State() {
    platform::ControlState state;
    state.name = spec_.name;
    state.kind = "progress_bar";
    state.visible = bar_.get_visible();
    state.rect = WidgetRect(bar_, spec_);
    state.max = max_;
    state.position = std::clamp(position_, min_, max_);
    return state;
  }

 private:
  // Like the Windows control: the position is kept inside the range.
  void Update() {
    const std::int32_t position = std::clamp(position_, min_, max_);
    // The fraction counts from min_: 35 in a range of 10 to 60 gives 25 / 50 = 0.5. An empty range
    // gives 0.0 instead of a division by zero.
    bar_.set_fraction(max_ > min_ ? static_cast<double>(position - min_) / (max_ - min_) : 0.0);
  }

  const platform::ControlSpec& spec_;
  Gtk::ProgressBar bar_;
  std::int32_t min_, max_, position_;
};

}  // namespace sondar::gtk
