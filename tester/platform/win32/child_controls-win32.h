// The dialog's controls that are child windows of their own: push buttons
// and the progress bar, on top of the painted pictures and labels.
#pragma once

#include "win32.h"

#include <cstdint>

#include "platform/dialog_state.h"
#include "platform/platform.h"

namespace sondar::win32 {

class Win32Window;

class Win32Button : public platform::Button {
 public:
  /// id: the control's identifier in the dialog's WM_COMMAND messages.
  Win32Button(Win32Window& window, const platform::ControlSpec& layout, int id);

  void SetText(const std::string& text) override;
  void SetEnabled(bool enabled) override;
  void SetVisible(bool visible) override;
  void SetOnClick(platform::Handler handler) override;

  HWND hwnd() const { return hwnd_; }
  int id() const { return id_; }
  const platform::Handler& on_click() const { return on_click_; }
  platform::ControlState State() const;

 private:
  Win32Window& window_;
  const platform::ControlSpec& spec_;
  int id_;
  HWND hwnd_;
  platform::Handler on_click_;
};

class Win32ProgressBar : public platform::ProgressBar {
 public:
  Win32ProgressBar(Win32Window& window, const platform::ControlSpec& layout, int id);

  void SetVisible(bool visible) override;
  void SetMax(std::int32_t max) override;
  void SetPosition(std::int32_t position) override;

  HWND hwnd() const { return hwnd_; }
  platform::ControlState State() const;

 private:
  Win32Window& window_;
  const platform::ControlSpec& spec_;
  HWND hwnd_;
  std::int32_t min_ = 0, max_ = 100;
};

/// A window's text in UTF-8.
std::string WindowText(HWND hwnd);

}  // namespace sondar::win32
