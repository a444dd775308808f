#include "window-win32.h"

#include <commctrl.h>
#include <uxtheme.h>

#include <algorithm>
#include <array>
#include <utility>

#include "application-win32.h"
#include "picture-win32.h"
#include "strings-win32.h"

namespace sondar::win32 {
namespace {

const wchar_t kDialogClass[] = L"SondarDialog";
constexpr UINT_PTR kStateTimer = 1;
constexpr UINT_PTR kFirstFrameTimer = 100;
// Frames of a GIF without delays of their own are shown this long.
constexpr UINT kFrameMs = 100;
constexpr UINT kStateMs = 100;

COLORREF ToColorRef(platform::Color color) {
  if (color & platform::kSystemColor) return GetSysColor(static_cast<int>(color & 0xFF));
  return RGB((color >> 16) & 0xFF, (color >> 8) & 0xFF, color & 0xFF);
}

std::uint32_t ToRgb(COLORREF color) {
  return (static_cast<std::uint32_t>(GetRValue(color)) << 16) | (static_cast<std::uint32_t>(GetGValue(color)) << 8) |
         GetBValue(color);
}

// A child window's rectangle in client coordinates: left, top, width, height.
std::array<int, 4> ChildRect(HWND child, HWND parent) {
  RECT r;
  GetWindowRect(child, &r);
  MapWindowPoints(HWND_DESKTOP, parent, reinterpret_cast<POINT*>(&r), 2);
  return {r.left, r.top, r.right - r.left, r.bottom - r.top};
}

std::string WindowText(HWND hwnd) {
  const int n = GetWindowTextLengthW(hwnd);
  std::wstring text(static_cast<size_t>(n) + 1, L'\0');
  GetWindowTextW(hwnd, text.data(), n + 1);
  text.resize(static_cast<size_t>(n));
  return Narrow(text);
}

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

// A control without a window of its own, painted by the dialog.
class GraphicControl {
 public:
  GraphicControl(Win32Window& window, const platform::ControlSpec& layout) : window_(window), spec_(layout) {
    visible_ = layout.visible;
    bounds_ = {layout.left, layout.top, layout.left + layout.width, layout.top + layout.height};
    if (layout.fill_parent) {
      GetClientRect(window.handle(), &bounds_);
    }
  }
  virtual ~GraphicControl() = default;
  virtual void Paint(HDC dc, const RECT& area) = 0;
  virtual platform::ControlState State() const = 0;
  /// Called by the dialog's frame timer.
  virtual void Tick() {}

  const platform::ControlSpec& layout() const { return spec_; }
  bool visible() const { return visible_; }
  const RECT& bounds() const { return bounds_; }
  bool hand_cursor() const { return spec_.cursor == platform::Cursor::kHandPoint; }
  const platform::Handler& on_click() const { return on_click_; }

 protected:
  void ChangeVisible(bool visible) {
    if (visible == visible_) return;
    visible_ = visible;
    window_.Invalidate(bounds_);
  }
  platform::ControlState CommonState(const char* kind) const {
    platform::ControlState state;
    state.name = spec_.name;
    state.kind = kind;
    state.visible = visible_;
    state.rect = {bounds_.left, bounds_.top, bounds_.right - bounds_.left, bounds_.bottom - bounds_.top};
    return state;
  }

  Win32Window& window_;
  const platform::ControlSpec& spec_;
  bool visible_;
  RECT bounds_;
  platform::Handler on_click_;
};

class Win32Label : public GraphicControl, public platform::Label {
 public:
  Win32Label(Win32Window& window, const platform::ControlSpec& layout) : GraphicControl(window, layout) {
    color_ = layout.font_color;
    text_ = Widen(layout.text);
    AutoSize();
  }

  void SetText(const std::string& text) override {
    std::wstring wide = Widen(text);
    if (wide == text_) return;  // an unchanged text is not repainted
    window_.Invalidate(bounds_);
    text_ = std::move(wide);
    AutoSize();
    window_.Invalidate(bounds_);
  }
  void SetFontColor(platform::Color color) override {
    if (color == color_) return;
    color_ = color;
    window_.Invalidate(bounds_);
  }
  void SetVisible(bool visible) override { ChangeVisible(visible); }
  void SetOnClick(platform::Handler handler) override { on_click_ = std::move(handler); }

  void Paint(HDC dc, const RECT&) override {
    RECT box = bounds_;
    if (!window_.themed()) FillRect(dc, &box, GetSysColorBrush(COLOR_BTNFACE));
    HGDIOBJ old_font = SelectObject(dc, window_.font());
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, ToColorRef(color_));
    // The box is the text's own size; not clipping to it keeps glyphs whose
    // ink reaches past their advance whole.
    DrawTextW(dc, text_.c_str(), static_cast<int>(text_.size()), &box,
              DT_LEFT | DT_EXPANDTABS | DT_NOPREFIX | DT_NOCLIP);
    SelectObject(dc, old_font);
  }

  platform::ControlState State() const override {
    platform::ControlState state = CommonState("label");
    state.text = Narrow(text_);
    state.color = ToRgb(ToColorRef(color_));
    state.hand_cursor = hand_cursor();
    return state;
  }

 private:
  // A label is as large as its text; an empty one keeps the height of a line.
  void AutoSize() {
    HDC dc = GetDC(window_.handle());
    HGDIOBJ old_font = SelectObject(dc, window_.font());
    RECT box = {0, 0, 0, 0};
    const std::wstring measured = text_.empty() ? L" " : text_;
    DrawTextW(dc, measured.c_str(), static_cast<int>(measured.size()), &box,
              DT_LEFT | DT_EXPANDTABS | DT_NOPREFIX | DT_CALCRECT);
    SelectObject(dc, old_font);
    ReleaseDC(window_.handle(), dc);
    bounds_.right = bounds_.left + (box.right - box.left);
    bounds_.bottom = bounds_.top + (box.bottom - box.top);
  }

  std::wstring text_;
  platform::Color color_;
};

class Win32Picture : public GraphicControl, public platform::Picture {
 public:
  Win32Picture(Win32Window& window, const platform::ControlSpec& layout) : GraphicControl(window, layout) {
    image_ = PictureImage::FromResource(Widen(platform::PictureResourceName(layout.picture)).c_str());
  }

  void SetVisible(bool visible) override { ChangeVisible(visible); }
  void SetAnimate(bool animate) override {
    if (!image_ || image_->frame_count() < 2 || animate == animate_) return;
    animate_ = animate;
    window_.SetFrameTimer(this, animate);
  }

  void Tick() override {
    if (!animate_ || !image_) return;
    image_->NextFrame();
    if (visible_) window_.Invalidate(bounds_);
  }

  void Paint(HDC dc, const RECT& area) override {
    if (!image_) return;
    // Stretched pictures fill their control; others are drawn unscaled at
    // its top-left corner and cut off at its edges.
    RECT dest = bounds_;
    if (!spec_.stretch) {
      dest.right = dest.left + image_->width();
      dest.bottom = dest.top + image_->height();
    }
    RECT clip;
    if (!IntersectRect(&clip, &bounds_, &area)) return;
    image_->Draw(dc, dest, clip);
  }

  platform::ControlState State() const override {
    platform::ControlState state = CommonState("picture");
    state.animate = animate_;
    if (image_) {
      state.picture = {image_->width(), image_->height()};
      state.frames = image_->frame_count();
      state.frame = image_->frame();
    }
    return state;
  }

 private:
  std::unique_ptr<PictureImage> image_;
  bool animate_ = false;
};

class Win32Button : public platform::Button {
 public:
  Win32Button(Win32Window& window, const platform::ControlSpec& layout, int id)
      : window_(window), spec_(layout), id_(id) {
    DWORD style = WS_CHILD | WS_TABSTOP | BS_PUSHBUTTON;
    if (layout.visible) style |= WS_VISIBLE;
    hwnd_ = CreateWindowExW(0, WC_BUTTONW, Widen(layout.text).c_str(), style, layout.left, layout.top, layout.width,
                            layout.height, window.handle(), reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                            window.app().instance(), nullptr);
    SendMessageW(hwnd_, WM_SETFONT, reinterpret_cast<WPARAM>(window.font()), FALSE);
  }

  void SetText(const std::string& text) override { SetWindowTextW(hwnd_, Widen(text).c_str()); }
  void SetEnabled(bool enabled) override { EnableWindow(hwnd_, enabled); }
  void SetVisible(bool visible) override { ShowWindow(hwnd_, visible ? SW_SHOWNA : SW_HIDE); }
  void SetOnClick(platform::Handler handler) override { on_click_ = std::move(handler); }

  HWND hwnd() const { return hwnd_; }
  const char* name() const { return spec_.name; }
  int id() const { return id_; }
  const platform::Handler& on_click() const { return on_click_; }
  platform::ControlState State() const {
    platform::ControlState state;
    state.name = spec_.name;
    state.kind = "button";
    state.visible = IsWindowVisible(hwnd_);
    state.rect = ChildRect(hwnd_, window_.handle());
    state.text = WindowText(hwnd_);
    state.enabled = IsWindowEnabled(hwnd_) != FALSE;
    return state;
  }

 private:
  Win32Window& window_;
  const platform::ControlSpec& spec_;
  int id_;
  HWND hwnd_;
  platform::Handler on_click_;
};

class Win32ProgressBar : public platform::ProgressBar {
 public:
  Win32ProgressBar(Win32Window& window, const platform::ControlSpec& layout, int id) : window_(window), spec_(layout) {
    DWORD style = WS_CHILD | WS_TABSTOP;
    if (layout.visible) style |= WS_VISIBLE;
    hwnd_ = CreateWindowExW(0, PROGRESS_CLASSW, L"", style, layout.left, layout.top, layout.width, layout.height,
                            window.handle(), reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), window.app().instance(),
                            nullptr);
    min_ = layout.bar_min;
    max_ = layout.bar_max;
    SendMessageW(hwnd_, PBM_SETRANGE32, static_cast<WPARAM>(min_), static_cast<LPARAM>(max_));
    SendMessageW(hwnd_, PBM_SETPOS, static_cast<WPARAM>(layout.bar_position), 0);
  }

  void SetVisible(bool visible) override { ShowWindow(hwnd_, visible ? SW_SHOWNA : SW_HIDE); }
  void SetMax(std::int32_t max) override {
    max_ = max < min_ ? min_ : max;
    SendMessageW(hwnd_, PBM_SETRANGE32, static_cast<WPARAM>(min_), static_cast<LPARAM>(max_));
  }
  void SetPosition(std::int32_t position) override {
    SendMessageW(hwnd_, PBM_SETPOS, static_cast<WPARAM>(position), 0);
  }

  HWND hwnd() const { return hwnd_; }
  const char* name() const { return spec_.name; }
  platform::ControlState State() const {
    platform::ControlState state;
    state.name = spec_.name;
    state.kind = "progress_bar";
    state.visible = IsWindowVisible(hwnd_);
    state.rect = ChildRect(hwnd_, window_.handle());
    state.max = static_cast<int>(SendMessageW(hwnd_, PBM_GETRANGE, FALSE, 0));
    state.position = static_cast<int>(SendMessageW(hwnd_, PBM_GETPOS, 0, 0));
    return state;
  }

 private:
  Win32Window& window_;
  const platform::ControlSpec& spec_;
  HWND hwnd_;
  std::int32_t min_ = 0, max_ = 100;
};

Win32Window::Win32Window(Win32Application& app, const platform::FormSpec& layout, bool on_task_bar,
                         std::wstring state_file)
    : app_(app), spec_(layout) {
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
  AdjustWindowRectEx(&frame, style, FALSE, ex_style);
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
    SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
    DestroyWindow(hwnd_);
  }
  graphics_.clear();
  if (font_) DeleteObject(font_);
}

platform::Label* Win32Window::AddLabel(const platform::ControlSpec& layout) {
  auto label = std::make_unique<Win32Label>(*this, layout);
  Win32Label* raw = label.get();
  graphics_.push_back(std::move(label));
  return raw;
}

platform::Picture* Win32Window::AddPicture(const platform::ControlSpec& layout) {
  auto picture = std::make_unique<Win32Picture>(*this, layout);
  Win32Picture* raw = picture.get();
  graphics_.push_back(std::move(picture));
  return raw;
}

platform::Button* Win32Window::AddButton(const platform::ControlSpec& layout) {
  buttons_.push_back(std::make_unique<Win32Button>(*this, layout, 1000 + static_cast<int>(buttons_.size())));
  tab_order_.emplace_back(layout.tab_order, buttons_.back()->hwnd());
  return buttons_.back().get();
}

platform::ProgressBar* Win32Window::AddProgressBar(const platform::ControlSpec& layout) {
  bars_.push_back(std::make_unique<Win32ProgressBar>(*this, layout, 2000 + static_cast<int>(bars_.size())));
  tab_order_.emplace_back(layout.tab_order, bars_.back()->hwnd());
  return bars_.back().get();
}

void Win32Window::Show() {
  // The order of child windows is the tab order.
  std::stable_sort(tab_order_.begin(), tab_order_.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  HWND after = HWND_TOP;
  for (const auto& [order, child] : tab_order_) {
    SetWindowPos(child, after, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    after = child;
  }
  ShowWindow(hwnd_, SW_SHOW);
  UpdateWindow(hwnd_);
  // Focus goes to the first control in tab order that can take it.
  for (const auto& [order, child] : tab_order_) {
    if (IsWindowVisible(child) && IsWindowEnabled(child)) {
      SetFocus(child);
      break;
    }
  }
  WriteStateFile();
}

void Win32Window::Invalidate(const RECT& area) {
  if (hwnd_) InvalidateRect(hwnd_, &area, FALSE);
}

void Win32Window::SetFrameTimer(GraphicControl* control, bool on) {
  for (size_t i = 0; i < graphics_.size(); ++i) {
    if (graphics_[i].get() != control) continue;
    if (on)
      SetTimer(hwnd_, kFirstFrameTimer + i, kFrameMs, nullptr);
    else
      KillTimer(hwnd_, kFirstFrameTimer + i);
  }
}

GraphicControl* Win32Window::ControlAt(POINT point) const {
  for (auto it = graphics_.rbegin(); it != graphics_.rend(); ++it)
    if ((*it)->visible() && PtInRect(&(*it)->bounds(), point)) return it->get();
  return nullptr;
}

void Win32Window::PaintClient(HDC dc, const RECT& area) {
  FillRect(dc, &area, GetSysColorBrush(COLOR_BTNFACE));
  for (const auto& control : graphics_) {
    RECT overlap;
    if (control->visible() && IntersectRect(&overlap, &control->bounds(), &area)) control->Paint(dc, area);
  }
}

LRESULT CALLBACK Win32Window::WindowProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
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
      if (area.right > area.left && area.bottom > area.top) {
        HDC buffer = CreateCompatibleDC(dc);
        RECT client;
        GetClientRect(hwnd_, &client);
        HBITMAP bitmap = CreateCompatibleBitmap(dc, client.right, client.bottom);
        HGDIOBJ old_bitmap = SelectObject(buffer, bitmap);
        PaintClient(buffer, area);
        BitBlt(dc, area.left, area.top, area.right - area.left, area.bottom - area.top, buffer, area.left, area.top,
               SRCCOPY);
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
        if (button->id() == LOWORD(wparam) && button->on_click()) {
          app_.Dispatch(button->on_click());
          return 0;
        }
      }
      break;
    }
    case WM_SETCURSOR: {
      if (reinterpret_cast<HWND>(wparam) != hwnd_ || LOWORD(lparam) != HTCLIENT) break;
      POINT point;
      GetCursorPos(&point);
      ScreenToClient(hwnd_, &point);
      GraphicControl* control = ControlAt(point);
      SetCursor(LoadCursorW(nullptr, control && control->hand_cursor() ? IDC_HAND : IDC_ARROW));
      return TRUE;
    }
    case WM_LBUTTONDOWN: {
      POINT point = {static_cast<short>(LOWORD(lparam)), static_cast<short>(HIWORD(lparam))};
      pressed_ = ControlAt(point);
      if (pressed_) SetCapture(hwnd_);
      return 0;
    }
    case WM_LBUTTONUP: {
      // A click is a press and a release on the same control.
      POINT point = {static_cast<short>(LOWORD(lparam)), static_cast<short>(HIWORD(lparam))};
      GraphicControl* pressed = pressed_;
      pressed_ = nullptr;
      if (GetCapture() == hwnd_) ReleaseCapture();
      if (pressed && ControlAt(point) == pressed && pressed->on_click()) app_.Dispatch(pressed->on_click());
      return 0;
    }
    case WM_TIMER: {
      if (wparam == kStateTimer) {
        WriteStateFile();
      } else if (wparam >= kFirstFrameTimer && wparam < kFirstFrameTimer + graphics_.size()) {
        graphics_[wparam - kFirstFrameTimer]->Tick();
      }
      return 0;
    }
    case WM_CLOSE:
      // The dialog stays on the screen until the program ends: a test run
      // that is under way finishes first.
      app_.Terminate();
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
  state.boxes = app_.boxes_shown();
  platform::WindowState& w = state.window;
  w.caption = WindowText(hwnd_);
  RECT client;
  GetClientRect(hwnd_, &client);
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
  GetObjectW(font_, sizeof font, &font);
  w.font = Narrow(font.lfFaceName);
  w.font_height = font.lfHeight;
  w.background = ToRgb(GetSysColor(COLOR_BTNFACE));
  // The tab order as the system walks it.
  for (HWND child = GetWindow(hwnd_, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
    if (!(GetWindowLongPtrW(child, GWL_STYLE) & WS_TABSTOP)) continue;
    for (const auto& button : buttons_)
      if (button->hwnd() == child) state.tab_order.push_back(button->name());
    for (const auto& bar : bars_)
      if (bar->hwnd() == child) state.tab_order.push_back(bar->name());
  }
  for (const auto& control : graphics_) state.controls.push_back(control->State());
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
  CloseHandle(file);
  return ok && written == json.size() && MoveFileExW(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING);
}

}  // namespace sondar::win32
