// The application object on Windows: the message loop, the application's own
// hidden window, the title, and the message boxes.
#pragma once

#include "win32.h"

#include <memory>
#include <string>

#include "picture-win32.h"
#include "platform/error_box.h"
#include "platform/platform.h"

namespace sondar::win32 {

class Win32Window;

class Win32Application : public platform::Application {
 public:
  /// state_file: when not empty, the main window writes its controls' state
  /// there while it handles messages (for the tests under Wine).
  Win32Application(HINSTANCE instance, std::wstring state_file);
  ~Win32Application() override;
  Win32Application(const Win32Application&) = delete;
  Win32Application& operator=(const Win32Application&) = delete;

  void Initialize() override;
  void SetMainFormOnTaskBar(bool on) override;
  void SetTitle(const std::string& title) override;
  std::string Title() const override;
  std::unique_ptr<platform::Window> CreateMainWindow(const platform::FormSpec& layout) override;
  void Run() override;
  void ProcessMessages() override;
  bool Terminated() const override { return terminated_; }
  void ShowException(const std::string& text) override;
  void MessageBox(const std::string& text) override;

  /// The application object's own (hidden) window; owner of the probe's launch.
  HWND handle() const { return handle_; }
  /// The dialog's window, or nullptr before it exists.
  HWND main_window() const;
  HINSTANCE instance() const { return instance_; }
  /// The main window was closed: the loop ends once it sees the quit message.
  void Terminate();
  /// The message boxes shown so far (for the test state file).
  const platform::ShownBoxes& boxes_shown() const { return boxes_shown_; }
  /// Called by the main window when it goes.
  void ForgetMainWindow(Win32Window* window);

 private:
  /// Handles one message if one is waiting; answers whether there was one.
  bool ProcessMessage();
  void DispatchOne(MSG& msg);

  HINSTANCE instance_;
  std::wstring state_file_;
  std::unique_ptr<GdiplusSession> gdiplus_;
  HWND handle_ = nullptr;
  Win32Window* main_ = nullptr;
  std::wstring title_;
  bool main_on_task_bar_ = false;
  bool terminated_ = false;
  platform::ShownBoxes boxes_shown_;
};

}  // namespace sondar::win32
