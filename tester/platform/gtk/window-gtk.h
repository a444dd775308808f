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
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/dialog_state.h"
#include "platform/platform.h"

namespace sondar::gtk {

class App;
class GraphicControl;
class GtkButtonControl;
class GtkBarControl;

class DialogWindow : public platform::Window {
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
  /// Repaints the pictures and labels.
  void Invalidate() { canvas_.queue_draw(); }
  /// A Pango layout in the dialog's font.
  Glib::RefPtr<Pango::Layout> CreateLayout(const std::string& text);
  /// Runs handler from the loop, as soon as it next handles messages.
  void Post(const platform::Handler& handler);
  /// The window's and every control's state (what the test state file holds).
  platform::DialogState State();

 private:
  void Paint(const Cairo::RefPtr<Cairo::Context>& cr, int width, int height);
  /// The topmost visible picture or label at a client point, or nullptr.
  GraphicControl* ControlAt(double x, double y) const;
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
  std::vector<std::unique_ptr<GraphicControl>> graphics_;  // creation order
  std::vector<std::unique_ptr<GtkButtonControl>> buttons_;
  std::vector<std::unique_ptr<GtkBarControl>> bars_;
  sigc::connection state_timer_;
  std::list<sigc::connection> posted_;
  GraphicControl* pressed_ = nullptr;  // label under a held mouse button
  bool hand_shown_ = false;
};

}  // namespace sondar::gtk
