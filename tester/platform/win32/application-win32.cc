/*
 * Runs the thread's message loop and keeps a hidden window that carries the title. Run() waits for
 * messages, while ProcessMessages() empties the queue without waiting; both hand ordinary messages
 * to DispatchOne(). Either one may take WM_QUIT off the queue, so it is remembered in terminated_,
 * which also ends Run() when the other took it. Initialize() must run before handle() is of use.
 */
#include "application-win32.h"

#include <commctrl.h>

#include "strings-win32.h"
#include "window-win32.h"

namespace sondar::win32 {
namespace {

const wchar_t kAppWindowClass[] = L"SondarApplication";

LRESULT CALLBACK AppWindowProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

}  // namespace

Win32Application::Win32Application(HINSTANCE instance, std::wstring state_file)
    : instance_(instance), state_file_(std::move(state_file)) {}

Win32Application::~Win32Application() {
  if (handle_) DestroyWindow(handle_);
}

void Win32Application::Initialize() {
  // Registers the button and progress bar classes, which must exist before the dialog's controls
  // are created.
  INITCOMMONCONTROLSEX controls{sizeof controls, ICC_STANDARD_CLASSES | ICC_PROGRESS_CLASS};
  InitCommonControlsEx(&controls);
  gdiplus_ = std::make_unique<GdiplusSession>();
  WNDCLASSEXW cls{};
  cls.cbSize = sizeof cls;
  cls.lpfnWndProc = AppWindowProc;
  cls.hInstance = instance_;
  cls.hIcon = LoadIconW(instance_, MAKEINTRESOURCEW(1));
  cls.lpszClassName = kAppWindowClass;
  RegisterClassExW(&cls);
  // Never shown: it owns the probe's launch and carries the title.
  handle_ =
      CreateWindowExW(0, kAppWindowClass, title_.c_str(), WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, instance_, nullptr);
}

// Read when the main window is created, so a later call does not affect that window.
void Win32Application::SetMainFormOnTaskBar(bool on) { main_on_task_bar_ = on; }

// Works before Initialize() too: the stored text then becomes the hidden window's title at its
// creation.
void Win32Application::SetTitle(const std::string& title) {
  title_ = Widen(title);
  if (handle_) SetWindowTextW(handle_, title_.c_str());
}

std::string Win32Application::Title() const { return Narrow(title_); }

std::unique_ptr<platform::Window> Win32Application::CreateMainWindow(const platform::FormSpec& layout) {
  auto window = std::make_unique<Win32Window>(*this, layout, main_on_task_bar_, state_file_);
  // A plain pointer: the caller owns the window, and ForgetMainWindow() must clear this before the
  // window is gone.
  main_ = window.get();
  return window;
}

HWND Win32Application::main_window() const { return main_ ? main_->handle() : nullptr; }

void Win32Application::ForgetMainWindow(Win32Window* window) {
  // The comparison keeps an older window's end from clearing a newer one.
  if (main_ == window) main_ = nullptr;
}

void Win32Application::DispatchOne(MSG& msg) {
  // Tab and the arrow keys move between the dialog's controls.
  HWND dialog = main_window();
  // A message handled here has already been dispatched and must not be dispatched again.
  if (dialog && IsDialogMessageW(dialog, &msg)) return;
  TranslateMessage(&msg);
  DispatchMessageW(&msg);
}

bool Win32Application::ProcessMessage() {
  MSG msg;
  if (!PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) return false;
  if (msg.message == WM_QUIT)
    terminated_ = true;
  else
    DispatchOne(msg);
  return true;
}

void Win32Application::ProcessMessages() {
  while (ProcessMessage()) {
  }
}

void Win32Application::Run() {
  while (!terminated_) {
    MSG msg;
    const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
    // GetMessageW gives 0 for WM_QUIT and -1 for an error, so testing for nonzero would treat an
    // error as a message.
    if (got <= 0) {  // WM_QUIT, or the queue is gone
      terminated_ = true;
      break;
    }
    DispatchOne(msg);
  }
}

// Posts to the calling thread's queue, so it belongs on the loop's thread; terminated_ changes
// once the message is fetched.
void Win32Application::Terminate() { PostQuitMessage(0); }

void Win32Application::ShowException(const std::string& text) {
  // Noted before the box opens, because MessageBoxW returns after it is closed and boxes_shown()
  // should list it meanwhile.
  boxes_shown_.Note("error", text);
  HWND owner = GetActiveWindow();
  ::MessageBoxW(owner ? owner : main_window(), Widen(text).c_str(), title_.c_str(), MB_OK | MB_ICONERROR);
}

void Win32Application::MessageBox(const std::string& text) {
  boxes_shown_.Note("message", text);
  HWND owner = GetActiveWindow();
  ::MessageBoxW(owner ? owner : main_window(), Widen(text).c_str(), title_.c_str(), MB_OK);
}

}  // namespace sondar::win32
