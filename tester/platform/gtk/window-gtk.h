// The dialog window on GTK 4. As on Windows, pictures and labels have no
// widgets of their own: one drawing area paints them in creation order (so
// labels are drawn over the pictures behind them, transparently), and the
// buttons and the progress bar are widgets on top, all at the designed pixel
// positions of a Gtk::Fixed.
#pragma once

#include <gtkmm/drawingarea.h>
#include <gtkmm/fixed.h>
#include <gtkmm/headerbar.h>
#include <gtkmm/window.h>

#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/dialog_state.h"
#include "platform/drawn_controls.h"
#include "platform/platform.h"
#include "platform/tab_order.h"

namespace sondar::gtk {

class App;
class GtkButtonControl;
class GtkBarControl;

class DialogWindow : public platform::Window, private platform::DrawnHost, private platform::TabHost {
 public:
  /// Creates the (hidden) dialog: fixed size, caption, icon, close button only.
  DialogWindow(App& app, const platform::FormSpec& layout, bool on_task_bar, const std::string& state_file);
  ~DialogWindow() override;
  DialogWindow(const DialogWindow&) = delete;
  DialogWindow& operator=(const DialogWindow&) = delete;

  platform::Label* AddLabel(const platform::ControlSpec& layout) override;
  platform::Button* AddButton(const platform::ControlSpec& layout) override;
  platform::Picture* AddPicture(const platform::ControlSpec& layout) override;
  platform::ProgressBar* AddProgressBar(const platform::ControlSpec& layout) override;
  void Show() override;

  Gtk::Window& gtk_window() { return window_; }
  App& app() { return app_; }
  const platform::FormSpec& layout() const { return spec_; }
  /// Runs handler from the loop, as soon as it next handles messages.
  void Post(const platform::Handler& handler);
  /// The window's and every control's state (what the test state file holds).
  platform::DialogState State();

 private:
  // What the drawn controls ask of the window.
  std::array<int, 2> ClientSize() const override;
  std::array<int, 2> MeasureText(const std::string& text) override;
  void Invalidate(const platform::Box& area) override;
  std::uint32_t Rgb(platform::Color color) const override;
  void SetFrameTimer(std::size_t index, bool on) override;
  // What the tab order asks of the window; controls are their Gtk::Widget.
  void PutLast(const void* control) override;
  bool CanFocus(const void* control) const override;
  bool Focus(const void* control) override;

  /// A Pango layout in the dialog's font.
  Glib::RefPtr<Pango::Layout> CreateLayout(const std::string& text);
  void Paint(const Cairo::RefPtr<Cairo::Context>& cr, int width, int height);
  void Place(Gtk::Widget& widget, const platform::ControlSpec& layout);
  void WriteStateFile();

  App& app_;
  const platform::FormSpec& spec_;
  Gtk::Window window_;
  Gtk::HeaderBar header_;
  Gtk::Fixed fixed_;
  Gtk::DrawingArea canvas_;
  Pango::FontDescription font_;
  std::optional<platform::StateFile> state_file_;
  platform::DrawnLayer drawn_{*this};  // pictures and labels
  std::vector<std::unique_ptr<GtkButtonControl>> buttons_;
  std::vector<std::unique_ptr<GtkBarControl>> bars_;
  platform::TabOrder tab_order_;
  sigc::connection state_timer_;
  std::list<sigc::connection> posted_;
  std::map<std::size_t, sigc::connection> frame_timers_;  // by drawn control
  bool hand_shown_ = false;
};

}  // namespace sondar::gtk
