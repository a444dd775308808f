/*
 * Runs the dialog's top-level window: creates it with its font, holds the child-window controls
 * and the painted ones, and routes messages to them. Controls have to be added before Show, which
 * arranges the tab order, makes the window visible and sets the focus. WindowProc finds the object
 * through the window's user data and calls Handle, which passes painting, mouse and timer events
 * to drawn_ and runs the handlers of clicked buttons. With a state file set, a timer regularly has
 * State collect a snapshot for it.
 */
#include "window-win32.h"

#include <uxtheme.h>

#include <algorithm>
#include <array>
#include <utility>

#include "application-win32.h"
#include "child_controls-win32.h"
#include "drawn-win32.h"
#include "picture-win32.h"
#include "platform/error_box.h"
#include "strings-win32.h"

namespace sondar::win32 {
namespace {

const wchar_t kDialogClass[] = L"SondarDialog";
constexpr UINT_PTR kStateTimer = 1;
// Frame timers count up from here, so picture 0 has timer 100 and picture 3 has 103. The state
// timer's 1 lies below that range, which is how WM_TIMER tells them apart.
constexpr UINT_PTR kFirstFrameTimer = 100;
// Frames of a GIF without delays of their own are shown this long.
constexpr UINT kFrameMs = 100;
constexpr UINT kStateMs = 100;

// Visual styles are on when the system's theme applies to this program and
// the manifest brought version 6 of the common controls, which shows as the
// activation context redirecting comctl32.dll (no other assembly does).
bool VisualStylesOn() {
  if (!IsAppThemed()) return false;
  ACTCTX_SECTION_KEYED_DATA data{};
  data.cbSize = sizeof data;
  return FindActCtxSectionStringW(0, nullptr, ACTIVATION_CONTEXT_SECTION_DLL_REDIRECTION, L"comctl32.dll", &data) !=
         FALSE;
}

}  // namespace

Win32Window::Win32Window(Win32Application& app, const platform::FormSpec& layout, bool on_task_bar,
                         std::wstring state_file)
    : app_(app), spec_(layout) {
  // Without a path state_file_ stays empty, which turns off both the timer and WriteStateFile.
  if (!state_file.empty())
    state_file_.emplace(
        [path = std::move(state_file)](const std::string& json) { return ReplaceStateFile(path, json); });
  WNDCLASSEXW cls{};
  cls.cbSize = sizeof cls;
  cls.lpfnWndProc = WindowProc;
  cls.hInstance = app.instance();
  cls.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  cls.hIcon = LoadIconW(app.instance(), MAKEINTRESOURCEW(1));
  cls.lpszClassName = kDialogClass;
  RegisterClassExW(&cls);

  // A dialog frame with caption, system menu and close button; no sizing,
  // minimising or maximising. Overlapped, so the system picks the place.
  DWORD style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_CLIPCHILDREN;
  if (!layout.fixed_dialog_border) style |= WS_THICKFRAME;
  if (layout.minimize_box) style |= WS_MINIMIZEBOX;
  if (layout.maximize_box) style |= WS_MAXIMIZEBOX;
  DWORD ex_style = WS_EX_DLGMODALFRAME | WS_EX_WINDOWEDGE | WS_EX_CONTROLPARENT;
  if (on_task_bar) ex_style |= WS_EX_APPWINDOW;
  RECT frame = {0, 0, layout.client_width, layout.client_height};
  // The layout gives the client size, while CreateWindowExW wants the outer one. With 3-pixel
  // borders a client width of 400 becomes -3 to 403, hence the subtraction below that yields 406.
  AdjustWindowRectEx(&frame, style, FALSE, ex_style);
  // WM_NCCREATE reaches WindowProc before this call returns, and it stores hwnd_ from the pointer
  // passed last, so messages sent during creation already find a usable handle.
  hwnd_ = CreateWindowExW(ex_style, kDialogClass, Widen(layout.caption).c_str(), style, CW_USEDEFAULT, CW_USEDEFAULT,
                          frame.right - frame.left, frame.bottom - frame.top, nullptr, nullptr, app.instance(), this);
  // The font is in pixels, with no scaling to the screen's resolution.
  font_ =
      CreateFontW(layout.font.height, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                  CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH | FF_DONTCARE, Widen(layout.font.name).c_str());
  themed_ = VisualStylesOn();
  if (state_file_) SetTimer(hwnd_, kStateTimer, kStateMs, nullptr);
}

Win32Window::~Win32Window() {
  app_.ForgetMainWindow(this);
  if (hwnd_) {
    // With the user data cleared, messages sent during destruction go to DefWindowProcW rather
    // than into an object that is being torn down.
    SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
    DestroyWindow(hwnd_);
  }
  drawn_.Clear();
  if (font_) DeleteObject(font_);
}

platform::Label* Win32Window::AddLabel(const platform::ControlSpec& layout) { return drawn_.AddLabel(layout); }

platform::Picture* Win32Window::AddPicture(const platform::ControlSpec& layout) {
  // A missing or undecodable resource gives a null image, which is passed on as it is; GdiPainter
  // draws nothing for a picture without frames.
  return drawn_.AddPicture(layout,
                           PictureImage::FromResource(Widen(platform::PictureResourceName(layout.picture)).c_str()));
}

platform::Button* Win32Window::AddButton(const platform::ControlSpec& layout) {
  // The identifier comes from the position, so the third button gets 1002. Handle finds the button
  // for a WM_COMMAND by this number, so it must stay unique among the buttons.
  buttons_.push_back(std::make_unique<Win32Button>(*this, layout, 1000 + static_cast<int>(buttons_.size())));
  tab_order_.Add(layout, buttons_.back()->hwnd());
  return buttons_.back().get();
}

platform::ProgressBar* Win32Window::AddProgressBar(const platform::ControlSpec& layout) {
  bars_.push_back(std::make_unique<Win32ProgressBar>(*this, layout, 2000 + static_cast<int>(bars_.size())));
  tab_order_.Add(layout, bars_.back()->hwnd());
  return bars_.back().get();
}

void Win32Window::Show() {
  tab_order_.Arrange(*this);
  ShowWindow(hwnd_, SW_SHOW);
  UpdateWindow(hwnd_);
  // This has to follow ShowWindow: IsWindowVisible is false for a child while its parent is
  // hidden, so CanFocus would turn down each control.
  tab_order_.FocusFirst(*this);
  WriteStateFile();
}

// The order of child windows is the tab order.
void Win32Window::PutLast(const void* control) {
  // Each call puts the control behind all its siblings, so calling it for A, B and C in turn
  // leaves them in that order.
  SetWindowPos(static_cast<HWND>(const_cast<void*>(control)), HWND_BOTTOM, 0, 0, 0, 0,
               SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
}

bool Win32Window::CanFocus(const void* control) const {
  HWND child = static_cast<HWND>(const_cast<void*>(control));
  return IsWindowVisible(child) && IsWindowEnabled(child);
}

// SetFocus answers the previous focus, which may be none: taken as done.
bool Win32Window::Focus(const void* control) {
  SetFocus(static_cast<HWND>(const_cast<void*>(control)));
  return true;
}

std::array<int, 2> Win32Window::ClientSize() const {
  RECT client;
  GetClientRect(hwnd_, &client);
  return {client.right, client.bottom};
}

std::array<int, 2> Win32Window::MeasureText(const std::string& text) { return MeasureLabelText(hwnd_, font_, text); }

void Win32Window::Invalidate(const platform::Box& area) {
  const RECT rect = {area.left, area.top, area.left + area.width, area.top + area.height};
  // FALSE asks for no erasing, as WM_PAINT fills the background itself.
  if (hwnd_) InvalidateRect(hwnd_, &rect, FALSE);
}

std::uint32_t Win32Window::Rgb(platform::Color color) const { return ToRgb(ToColorRef(color)); }

void Win32Window::SetFrameTimer(std::size_t index, bool on) {
  if (on)
    SetTimer(hwnd_, kFirstFrameTimer + index, kFrameMs, nullptr);
  else
    KillTimer(hwnd_, kFirstFrameTimer + index);
}

void Win32Window::PaintClient(HDC dc, const RECT& area) {
  // The background goes down first because GdiPainter does not fill behind labels when themed, and
  // pictures may have transparent parts.
  FillRect(dc, &area, GetSysColorBrush(COLOR_BTNFACE));
  GdiPainter painter(dc, area, font_, themed_);
  drawn_.Paint(painter, {area.left, area.top, area.right - area.left, area.bottom - area.top});
}

LRESULT CALLBACK Win32Window::WindowProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  // This message carries the pointer given to CreateWindowExW. Messages that arrive earlier, such
  // as WM_GETMINMAXINFO, find no user data and get the default handling.
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
    auto* self = static_cast<Win32Window*>(create->lpCreateParams);
    self->hwnd_ = hwnd;
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
  }
  auto* self = reinterpret_cast<Win32Window*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (!self) return DefWindowProcW(hwnd, message, wparam, lparam);
  return self->Handle(message, wparam, lparam);
}

LRESULT Win32Window::Handle(UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_ERASEBKGND:
      return 1;  // WM_PAINT paints everything, through a buffer, without flicker
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(hwnd_, &ps);
      const RECT& area = ps.rcPaint;
      // An empty area needs no buffer, but BeginPaint and EndPaint still run, as they validate the
      // window and so stop WM_PAINT from being sent again.
      if (area.right > area.left && area.bottom > area.top) {
        HDC buffer = CreateCompatibleDC(dc);
        RECT client;
        GetClientRect(hwnd_, &client);
        // Made from the window's dc, because a new memory dc holds a monochrome bitmap and would
        // pass that format on. The bitmap covers the whole client area so that painting can use
        // client coordinates, though only the area is copied back.
        HBITMAP bitmap = CreateCompatibleBitmap(dc, client.right, client.bottom);
        HGDIOBJ old_bitmap = SelectObject(buffer, bitmap);
        PaintClient(buffer, area);
        BitBlt(dc, area.left, area.top, area.right - area.left, area.bottom - area.top, buffer, area.left, area.top,
               SRCCOPY);
        // A bitmap cannot be deleted while it is selected into a device context, so the old one
        // goes back first.
        SelectObject(buffer, old_bitmap);
        DeleteObject(bitmap);
        DeleteDC(buffer);
      }
      EndPaint(hwnd_, &ps);
      return 0;
    }
    case WM_PRINTCLIENT: {
      // Themed buttons ask for what lies behind their rounded corners.
      RECT client;
      GetClientRect(hwnd_, &client);
      PaintClient(reinterpret_cast<HDC>(wparam), client);
      return 0;
    }
    case WM_COMMAND: {
      if (HIWORD(wparam) != BN_CLICKED) break;
      for (const auto& button : buttons_) {
        // A button without a handler is passed over, and the message ends in the default handling.
        if (button->id() == LOWORD(wparam) && button->on_click()) {
          platform::RunHandler(app_, button->on_click());
          return 0;
        }
      }
      break;
    }
    case WM_SETCURSOR: {
      // Over a child control or the frame, the default handling chooses the cursor.
      if (reinterpret_cast<HWND>(wparam) != hwnd_ || LOWORD(lparam) != HTCLIENT) break;
      POINT point;
      GetCursorPos(&point);
      ScreenToClient(hwnd_, &point);
      SetCursor(LoadCursorW(nullptr, drawn_.HandCursorAt(point.x, point.y) ? IDC_HAND : IDC_ARROW));
      return TRUE;
    }
    case WM_LBUTTONDOWN: {
      // The capture brings the button's release here even when the mouse has left the window.
      // Coordinates can then be negative, and the cast to short keeps the sign: 0xFFFB is -5, not
      // 65531.
      if (drawn_.Press(static_cast<short>(LOWORD(lparam)), static_cast<short>(HIWORD(lparam)))) SetCapture(hwnd_);
      return 0;
    }
    case WM_LBUTTONUP: {
      // Kept by value and run last, once the capture is released, so a handler that opens a box
      // does not start with the mouse still captured.
      const platform::Handler clicked =
          drawn_.Release(static_cast<short>(LOWORD(lparam)), static_cast<short>(HIWORD(lparam)));
      if (GetCapture() == hwnd_) ReleaseCapture();
      if (clicked) platform::RunHandler(app_, clicked);
      return 0;
    }
    case WM_TIMER: {
      if (wparam == kStateTimer) {
        WriteStateFile();
      } else if (wparam >= kFirstFrameTimer) {
        drawn_.Tick(wparam - kFirstFrameTimer);
      }
      return 0;
    }
    case WM_CLOSE:
      // The dialog stays on the screen until the program ends: a test run
      // that is under way finishes first.
      app_.Terminate();
      // DefWindowProcW would answer WM_CLOSE by destroying the window, so the message must not
      // reach it.
      return 0;
    default:
      break;
  }
  return DefWindowProcW(hwnd_, message, wparam, lparam);
}

platform::DialogState Win32Window::State() const {
  platform::DialogState state;
  state.title = app_.Title();
  state.terminated = app_.Terminated();
  state.boxes = app_.boxes_shown().text();
  platform::WindowState& w = state.window;
  w.caption = WindowText(hwnd_);
  RECT client;
  GetClientRect(hwnd_, &client);
  // A client rectangle starts at 0, 0, so right and bottom are its width and height.
  w.client = {client.right, client.bottom};
  POINT origin = {0, 0};
  ClientToScreen(hwnd_, &origin);
  w.client_origin = std::array<int, 2>{origin.x, origin.y};
  RECT r;
  GetWindowRect(hwnd_, &r);
  w.window_rect = std::array<int, 4>{r.left, r.top, r.right - r.left, r.bottom - r.top};
  w.style = static_cast<unsigned long>(GetWindowLongPtrW(hwnd_, GWL_STYLE));
  w.ex_style = static_cast<unsigned long>(GetWindowLongPtrW(hwnd_, GWL_EXSTYLE));
  w.visible = IsWindowVisible(hwnd_);
  w.themed = themed_;
  LOGFONTW font{};
  // Gives back the attributes the font was created with, not the face the system may have
  // substituted.
  GetObjectW(font_, sizeof font, &font);
  w.font = Narrow(font.lfFaceName);
  w.font_height = font.lfHeight;
  w.background = ToRgb(GetSysColor(COLOR_BTNFACE));
  // The tab order as the system walks it.
  std::vector<const void*> children;
  // GetWindow goes from the top of the child order to the bottom, the same order that PutLast
  // builds up.
  for (HWND child = GetWindow(hwnd_, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT))
    if (GetWindowLongPtrW(child, GWL_STYLE) & WS_TABSTOP) children.push_back(child);
  state.tab_order = tab_order_.Names(children);
  drawn_.AppendStates(&state.controls);
  for (const auto& button : buttons_) state.controls.push_back(button->State());
  for (const auto& bar : bars_) state.controls.push_back(bar->State());
  return state;
}

void Win32Window::WriteStateFile() {
  if (state_file_) state_file_->Update(State());
}

// Written beside and renamed, so a reader never sees half a file.
bool Win32Window::ReplaceStateFile(const std::wstring& path, const std::string& json) {
  const std::wstring temp = path + L".tmp";
  HANDLE file = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const BOOL ok = ::WriteFile(file, json.data(), static_cast<DWORD>(json.size()), &written, nullptr);
  // The file was opened without sharing, so it must be closed before MoveFileExW can rename it.
  CloseHandle(file);
  // The old file is replaced only after a complete write. On failure it stays as it was, and a
  // leftover .tmp is overwritten by CREATE_ALWAYS next time.
  return ok && written == json.size() && MoveFileExW(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING);
}

}  // namespace sondar::win32
