// The application object on GTK 4: the message loop is GLib's main context,
// iterated by Run and ProcessMessages; message boxes are modal GTK windows.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/error_box.h"
#include "platform/platform.h"

namespace Gtk {
class Window;
}

namespace sondar::gtk {

class DialogWindow;

/// Resource paths of the embedded files (tester/platform/gtk/sondar.gresource.xml).
constexpr const char* kResourcePrefix = "/cz/brenvik/sondar/";
constexpr const char* kIconName = "sondar";

class App : public platform::Application {
 public:
  /// state_file: when not empty, the main window writes its controls' state
  /// there while it handles messages (for the tests under Xvfb).
  explicit App(std::string state_file);
  ~App() override;
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  void Initialize() override;
  void SetMainFormOnTaskBar(bool on) override;
  void SetTitle(const std::string& title) override;
  std::string Title() const override { return title_; }
  std::unique_ptr<platform::Window> CreateMainWindow(const platform::FormSpec& layout) override;
  void Run() override;
  void ProcessMessages() override;
  bool Terminated() const override { return terminated_; }
  void ShowException(const std::string& text) override;
  void MessageBox(const std::string& text) override;

  /// The main window was closed: the loop ends when the running handler (if
  /// any) returns.
  void Terminate() { terminated_ = true; }
  /// The message boxes shown so far (for the test state file).
  const platform::ShownBoxes& boxes_shown() const { return boxes_shown_; }
  /// The dialog's window, or nullptr before it exists.
  Gtk::Window* main_window() const;
  /// Called by the main window when it goes.
  void ForgetMainWindow(DialogWindow* window);

 private:
  void ShowBox(const std::string& text, bool error_icon);

  std::string state_file_;
  std::string title_;
  bool on_task_bar_ = true;
  bool terminated_ = false;
  platform::ShownBoxes boxes_shown_;
  DialogWindow* main_ = nullptr;
};

}  // namespace sondar::gtk
