/*
 * Wraps GTK buttons and a progress bar behind the platform's control interfaces. Setters go
 * straight to the widget, except that the bar first stores its numbers and lets Update turn them
 * into a fraction. Clicks travel the other way, through the dialog's Post, and the State methods
 * read the widgets back for the dialog's state report.
 */
#include "widgets-gtk.h"

#include <algorithm>
#include <utility>

#include "window-gtk.h"

namespace sondar::gtk {
namespace {

// A widget's rectangle in the client area (its border box), or the designed
// one before it has been laid out.
std::array<int, 4> WidgetRect(Gtk::Widget& widget, const platform::ControlSpec& layout) {
  graphene_rect_t bounds;
  Gtk::Widget* parent = widget.get_parent();
  // The order matters: the parent is checked before it is used, and bounds is read only after the
  // last test has filled it.
  if (!parent || widget.get_width() <= 0 || !gtk_widget_compute_bounds(widget.gobj(), parent->gobj(), &bounds))
    return {layout.left, layout.top, layout.width, layout.height};
  return {static_cast<int>(bounds.origin.x), static_cast<int>(bounds.origin.y), static_cast<int>(bounds.size.width),
          static_cast<int>(bounds.size.height)};
}

}  // namespace

GtkButtonControl::GtkButtonControl(DialogWindow& window, const platform::ControlSpec& layout)
    : window_(window), spec_(layout) {
  button_.set_label(layout.text);
  button_.set_visible(layout.visible);
  // The callback holds this, so the control must stay at one address. It reads on_click_ at the
  // click, and an empty handler posts nothing.
  button_.signal_clicked().connect([this] {
    if (on_click_) window_.Post(on_click_);
  });
}

void GtkButtonControl::SetText(const std::string& text) { button_.set_label(text); }
void GtkButtonControl::SetEnabled(bool enabled) { button_.set_sensitive(enabled); }
void GtkButtonControl::SetVisible(bool visible) { button_.set_visible(visible); }
void GtkButtonControl::SetOnClick(platform::Handler handler) { on_click_ = std::move(handler); }

platform::ControlState GtkButtonControl::State() {
  platform::ControlState state;
  state.name = spec_.name;
  state.kind = "button";
  state.visible = button_.get_visible();
  state.rect = WidgetRect(button_, spec_);
  state.text = button_.get_label();
  state.enabled = button_.get_sensitive();
  return state;
}

GtkBarControl::GtkBarControl(const platform::ControlSpec& layout)
    : spec_(layout), min_(layout.bar_min), max_(layout.bar_max), position_(layout.bar_position) {
  bar_.set_visible(layout.visible);
  Update();
}

void GtkBarControl::SetVisible(bool visible) { bar_.set_visible(visible); }

void GtkBarControl::SetMax(std::int32_t max) {
  // Keeps min_ <= max_, which std::clamp requires in Update and State.
  max_ = max < min_ ? min_ : max;
  Update();
}

void GtkBarControl::SetPosition(std::int32_t position) {
  // Kept as given, so a position of 80 under a maximum of 50 returns to 80 once the maximum allows
  // it.
  position_ = position;
  Update();
}

platform::ControlState GtkBarControl::State() {
  platform::ControlState state;
  state.name = spec_.name;
  state.kind = "progress_bar";
  state.visible = bar_.get_visible();
  state.rect = WidgetRect(bar_, spec_);
  state.max = max_;
  state.position = std::clamp(position_, min_, max_);
  return state;
}

// Like the Windows control: the position is kept inside the range.
void GtkBarControl::Update() {
  const std::int32_t position = std::clamp(position_, min_, max_);
  // With a range of 20 to 120, position 45 gives 25 / 100 = 0.25; an empty range shows an empty
  // bar.
  bar_.set_fraction(max_ > min_ ? static_cast<double>(position - min_) / (max_ - min_) : 0.0);
}

}  // namespace sondar::gtk
