/*
 * Wraps a native push button and a native progress bar as child windows of the dialog. The
 * constructors create them from a layout, with the dialog's handle as parent, so that handle must
 * exist by then. Setters pass changes straight to the control, and State() asks the control for
 * its current values instead of repeating the layout, so it reports what the system really holds.
 */
#include "child_controls-win32.h"

#include <commctrl.h>

#include <array>
#include <utility>

#include "application-win32.h"
#include "strings-win32.h"
#include "window-win32.h"

namespace sondar::win32 {
namespace {

// A child window's rectangle in client coordinates: left, top, width, height.
std::array<int, 4> ChildRect(HWND child, HWND parent) {
  RECT r;
  GetWindowRect(child, &r);
  // A RECT is laid out as two points, so one call converts both corners. With the client origin at
  // screen (100, 50), a child from (110, 70) to (185, 95) gives {10, 20, 75, 25}.
  MapWindowPoints(HWND_DESKTOP, parent, reinterpret_cast<POINT*>(&r), 2);
  return {r.left, r.top, r.right - r.left, r.bottom - r.top};
}

}  // namespace

std::string WindowText(HWND hwnd) {
  const int n = GetWindowTextLengthW(hwnd);
  // One extra character for the terminating NUL, which GetWindowTextW counts in its size: "OK"
  // needs 3, and the resize brings it back to 2.
  std::wstring text(static_cast<size_t>(n) + 1, L'\0');
  GetWindowTextW(hwnd, text.data(), n + 1);
  text.resize(static_cast<size_t>(n));
  return Narrow(text);
}

Win32Button::Win32Button(Win32Window& window, const platform::ControlSpec& layout, int id)
    : window_(window), spec_(layout), id_(id) {
  DWORD style = WS_CHILD | BS_PUSHBUTTON;
  if (layout.tab_order >= 0) style |= WS_TABSTOP;  // else it takes no focus
  if (layout.visible) style |= WS_VISIBLE;
  // For a child window the menu parameter carries the control's id; the cast through INT_PTR
  // widens it to pointer size first.
  hwnd_ = CreateWindowExW(0, WC_BUTTONW, Widen(layout.text).c_str(), style, layout.left, layout.top, layout.width,
                          layout.height, window.handle(), reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                          window.app().instance(), nullptr);
  // Without this the button would draw its text in the system font instead of the dialog's.
  SendMessageW(hwnd_, WM_SETFONT, reinterpret_cast<WPARAM>(window.font()), FALSE);
}

void Win32Button::SetText(const std::string& text) { SetWindowTextW(hwnd_, Widen(text).c_str()); }
void Win32Button::SetEnabled(bool enabled) { EnableWindow(hwnd_, enabled); }
// SW_SHOWNA shows the control without activating it.
void Win32Button::SetVisible(bool visible) { ShowWindow(hwnd_, visible ? SW_SHOWNA : SW_HIDE); }
void Win32Button::SetOnClick(platform::Handler handler) { on_click_ = std::move(handler); }

platform::ControlState Win32Button::State() const {
  platform::ControlState state;
  state.name = spec_.name;
  state.kind = "button";
  // Also false while the dialog itself is hidden, since IsWindowVisible takes the parents into
  // account.
  state.visible = IsWindowVisible(hwnd_);
  state.rect = ChildRect(hwnd_, window_.handle());
  state.text = WindowText(hwnd_);
  state.enabled = IsWindowEnabled(hwnd_) != FALSE;
  return state;
}

Win32ProgressBar::Win32ProgressBar(Win32Window& window, const platform::ControlSpec& layout, int id)
    : window_(window), spec_(layout) {
  DWORD style = WS_CHILD;
  if (layout.tab_order >= 0) style |= WS_TABSTOP;  // else it takes no focus
  if (layout.visible) style |= WS_VISIBLE;
  hwnd_ = CreateWindowExW(0, PROGRESS_CLASSW, L"", style, layout.left, layout.top, layout.width, layout.height,
                          window.handle(), reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), window.app().instance(),
                          nullptr);
  min_ = layout.bar_min;
  max_ = layout.bar_max;
  SendMessageW(hwnd_, PBM_SETRANGE32, static_cast<WPARAM>(min_), static_cast<LPARAM>(max_));
  // Must follow the range: the control limits a position to its current range, which starts as 0
  // to 100, so 150 of 200 sent first would end up as 100.
  SendMessageW(hwnd_, PBM_SETPOS, static_cast<WPARAM>(layout.bar_position), 0);
}

void Win32ProgressBar::SetVisible(bool visible) { ShowWindow(hwnd_, visible ? SW_SHOWNA : SW_HIDE); }

void Win32ProgressBar::SetMax(std::int32_t max) {
  // Keeps the range from turning upside down: with a minimum of 0, a maximum of -5 becomes 0.
  max_ = max < min_ ? min_ : max;
  SendMessageW(hwnd_, PBM_SETRANGE32, static_cast<WPARAM>(min_), static_cast<LPARAM>(max_));
}

void Win32ProgressBar::SetPosition(std::int32_t position) {
  SendMessageW(hwnd_, PBM_SETPOS, static_cast<WPARAM>(position), 0);
}

platform::ControlState Win32ProgressBar::State() const {
  platform::ControlState state;
  state.name = spec_.name;
  state.kind = "progress_bar";
  state.visible = IsWindowVisible(hwnd_);
  state.rect = ChildRect(hwnd_, window_.handle());
  // FALSE asks for the upper limit; TRUE would return the lower one.
  state.max = static_cast<int>(SendMessageW(hwnd_, PBM_GETRANGE, FALSE, 0));
  state.position = static_cast<int>(SendMessageW(hwnd_, PBM_GETPOS, 0, 0));
  return state;
}

}  // namespace sondar::win32
