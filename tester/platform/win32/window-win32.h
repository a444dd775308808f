// The dialog window on Windows. Pictures and labels are windowless, painted
// by the dialog in creation order (so labels are drawn over the pictures
// behind them); buttons and the progress bar are child windows on top.
#pragma once

#include "win32.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/dialog_state.h"
#include "platform/drawn_controls.h"
#include "platform/platform.h"
#include "platform/tab_order.h"

namespace sondar::win32 {

class Win32Application;
class Win32Button;
class Win32ProgressBar;

class Win32Window : public platform::Window, private platform::DrawnHost, private platform::TabHost {
 public:
  /// Creates the (hidden) dialog: fixed border, caption, system menu and
  /// close button only, at the system's default place; client area as layout.
  Win32Window(Win32Application& app, const platform::FormSpec& layout, bool on_task_bar, std::wstring state_file);
  ~Win32Window() override;
  Win32Window(const Win32Window&) = delete;
  Win32Window& operator=(const Win32Window&) = delete;

  platform::Label* AddLabel(const platform::ControlSpec& layout) override;
  platform::Button* AddButton(const platform::ControlSpec& layout) override;
  platform::Picture* AddPicture(const platform::ControlSpec& layout) override;
  platform::ProgressBar* AddProgressBar(const platform::ControlSpec& layout) override;
  void Show() override;

  HWND handle() const { return hwnd_; }
  HFONT font() const { return font_; }
  Win32Application& app() { return app_; }
  /// The window's and every control's state (what the test state file holds).
  platform::DialogState State() const;

 private:
  static LRESULT CALLBACK WindowProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
  LRESULT Handle(UINT message, WPARAM wparam, LPARAM lparam);
  /// Paints background, pictures and labels into dc (client coordinates).
  void PaintClient(HDC dc, const RECT& area);
  void WriteStateFile();

  // What the drawn controls ask of the window.
  std::array<int, 2> ClientSize() const override;
  std::array<int, 2> MeasureText(const std::string& text) override;
  void Invalidate(const platform::Box& area) override;
  std::uint32_t Rgb(platform::Color color) const override;
  void SetFrameTimer(std::size_t index, bool on) override;
  // What the tab order asks of the window; controls are their HWND.
  void PutLast(const void* control) override;
  bool CanFocus(const void* control) const override;
  bool Focus(const void* control) override;

  static bool ReplaceStateFile(const std::wstring& path, const std::string& json);

  Win32Application& app_;
  const platform::FormSpec& spec_;
  HWND hwnd_ = nullptr;
  HFONT font_ = nullptr;
  bool themed_ = false;
  std::optional<platform::StateFile> state_file_;
  platform::DrawnLayer drawn_{*this};  // pictures and labels
  std::vector<std::unique_ptr<Win32Button>> buttons_;
  std::vector<std::unique_ptr<Win32ProgressBar>> bars_;
  platform::TabOrder tab_order_;
};

}  // namespace sondar::win32
