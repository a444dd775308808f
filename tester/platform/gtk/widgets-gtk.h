// The dialog's controls that are GTK widgets: buttons and the progress bar,
// placed by the dialog on top of its drawing area.
#pragma once

#include <gtkmm/button.h>
#include <gtkmm/progressbar.h>

#include <array>
#include <cstdint>

#include "platform/dialog_state.h"
#include "platform/platform.h"

namespace sondar::gtk {

class DialogWindow;

// Holds references to the dialog and to its specification, so both must outlive it. The dialog
// places the widget from layout() and adds it to the tab order.
class GtkButtonControl : public platform::Button {
 public:
  GtkButtonControl(DialogWindow& window, const platform::ControlSpec& layout);

  void SetText(const std::string& text) override;
  void SetEnabled(bool enabled) override;
  void SetVisible(bool visible) override;
  void SetOnClick(platform::Handler handler) override;

  Gtk::Button& widget() { return button_; }
  const platform::ControlSpec& layout() const { return spec_; }
  platform::ControlState State();

 private:
  DialogWindow& window_;
  const platform::ControlSpec& spec_;
  Gtk::Button button_;
  platform::Handler on_click_;
};

// Needs no reference to the dialog, since it raises no events; it does keep its specification by
// reference.
class GtkBarControl : public platform::ProgressBar {
 public:
  explicit GtkBarControl(const platform::ControlSpec& layout);

  void SetVisible(bool visible) override;
  void SetMax(std::int32_t max) override;
  void SetPosition(std::int32_t position) override;

  Gtk::ProgressBar& widget() { return bar_; }
  const platform::ControlSpec& layout() const { return spec_; }
  platform::ControlState State();

 private:
  // Must follow each change of max_ or position_, as the widget knows only the fraction computed
  // here.
  void Update();

  const platform::ControlSpec& spec_;
  Gtk::ProgressBar bar_;
  // position_ may lie outside the range; it is clamped where it is used.
  std::int32_t min_, max_, position_;
};

}  // namespace sondar::gtk
