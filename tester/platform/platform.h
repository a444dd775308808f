// The platform layer: everything the tester's dialog logic (Unit1) needs from
// the system it runs on, kept abstract so it can be mocked out for tests.
// One backend per platform implements it: win32 (the real dialog), posix (the
// operating-system operations and the HTTP client) and headless (a test double
// with readable control state and a pumpable message queue).
//
// Texts are UTF-8 throughout. No method of this layer is called from more than
// one thread; every event handler runs on the thread that called Run() or
// ProcessMessages().
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace sondar::platform {

/// A colour: 0x00RRGGBB, or kSystemColor | a system colour index (COLOR_*).
using Color = std::uint32_t;
constexpr Color kSystemColor = 0x80000000u;
constexpr Color kColorWindowText = kSystemColor | 8;   // COLOR_WINDOWTEXT
constexpr Color kColorButtonFace = kSystemColor | 15;  // COLOR_BTNFACE
constexpr Color kColorBlue = 0x0000FFu;
constexpr Color kColorRed = 0xFF0000u;

using Handler = std::function<void()>;

// The templates a backend builds the dialog from (the dialog's own data is
// in form_layout.cc).

enum class ControlKind { kPicture, kLabel, kButton, kProgressBar };

/// The picture a picture control shows; each backend embeds the files under
/// the names PictureResourceName gives.
enum class PictureId {
  kNone,
  kBusyAnimation,  // animated GIF, 360 x 288, 12 frames, loops forever
  kBackground,     // JPEG, 400 x 300
  kFaceSad,        // PNG, 25 x 25, red
  kFaceHappy,      // PNG, 25 x 25, green
};

enum class Cursor { kDefault, kHandPoint };

struct FontSpec {
  const char* name = "";  // "Tahoma"
  int height = 0;         // in pixels, negative: character height (-11 = 8 pt at 96 dpi)
  Color color = kColorWindowText;
};

/// One control. Positions and sizes are in pixels of the client area.
struct ControlSpec {
  const char* name = "";  // field name in TForm1, e.g. "Label_udp"
  ControlKind kind = ControlKind::kLabel;
  int left = 0, top = 0, width = 0, height = 0;
  const char* text = "";                // UTF-8; labels and buttons only
  Color font_color = kColorWindowText;  // labels and buttons; each control owns its font
  bool visible = true;
  int tab_order = -1;  // -1 when the control takes no focus
  Cursor cursor = Cursor::kDefault;
  PictureId picture = PictureId::kNone;                     // pictures only
  bool stretch = false;                                     // picture scaled to the control
  bool fill_parent = false;                                 // control covers the whole client area
  bool transparent = false;                                 // label drawn without background under visual styles
  std::int32_t bar_min = 0, bar_max = 0, bar_position = 0;  // progress bars only
};

/// The dialog window.
struct FormSpec {
  const char* name = "";     // "Form1"
  const char* caption = "";  // "Sondar"
  int client_width = 0, client_height = 0;
  Color background = kColorButtonFace;
  FontSpec font;
  bool fixed_dialog_border = true;  // not resizable
  bool minimize_box = false, maximize_box = false;
  bool scaled = false;                    // false: no scaling to other screen resolutions
  std::span<const ControlSpec> controls;  // in creation order
};

/// Settings of an HTTP client.
struct HttpClientSpec {
  bool allow_cookies = true;
  const char* accept = "";
  const char* user_agent = "";
  int block_size = 32768;  // body bytes per work notification
};

/// The name under which backends embed a picture ("IMAGE_BUSY", ...), or "".
constexpr const char* PictureResourceName(PictureId id) {
  switch (id) {
    case PictureId::kBusyAnimation:
      return "IMAGE_BUSY";
    case PictureId::kBackground:
      return "IMAGE_BACKGROUND";
    case PictureId::kFaceSad:
      return "IMAGE_KO";
    case PictureId::kFaceHappy:
      return "IMAGE_OK";
    case PictureId::kNone:
      break;
  }
  return "";
}

/// A text label. Sizes itself to its text; transparent under visual styles.
class Label {
 public:
  virtual ~Label() = default;
  /// Replaces the whole text.
  virtual void SetText(const std::string& text) = 0;
  /// Colours this label's own font; no other control changes.
  virtual void SetFontColor(Color color) = 0;
  virtual void SetVisible(bool visible) = 0;
  /// Called on a click, when the dialog next handles messages.
  virtual void SetOnClick(Handler handler) = 0;
};

/// A push button. A click on a disabled or hidden button is never delivered.
class Button {
 public:
  virtual ~Button() = default;
  virtual void SetText(const std::string& text) = 0;
  virtual void SetEnabled(bool enabled) = 0;
  virtual void SetVisible(bool visible) = 0;
  virtual void SetOnClick(Handler handler) = 0;
};

/// A picture control showing the picture its layout entry names.
class Picture {
 public:
  virtual ~Picture() = default;
  virtual void SetVisible(bool visible) = 0;
  /// Starts or stops an animated picture; no effect on a still one.
  virtual void SetAnimate(bool animate) = 0;
};

/// A horizontal progress bar; the minimum stays 0.
class ProgressBar {
 public:
  virtual ~ProgressBar() = default;
  virtual void SetVisible(bool visible) = 0;
  /// Sets the maximum; it may equal the minimum (0).
  virtual void SetMax(std::int32_t max) = 0;
  virtual void SetPosition(std::int32_t position) = 0;
};

/// The dialog window. Owns its controls: every pointer it hands out lives as
/// long as the window. Controls are added in creation order (later pictures
/// and labels paint over earlier ones; buttons and bars stay on top).
class Window {
 public:
  virtual ~Window() = default;
  virtual Label* AddLabel(const ControlSpec& layout) = 0;
  virtual Button* AddButton(const ControlSpec& layout) = 0;
  virtual Picture* AddPicture(const ControlSpec& layout) = 0;
  virtual ProgressBar* AddProgressBar(const ControlSpec& layout) = 0;
  /// Shows the window at the system's default place, once all controls exist.
  virtual void Show() = 0;
};

/// The application object: one per program, owns the message loop.
/// Every event handler runs through RunHandler (platform/error_box.h): a
/// failure that escapes it is shown with ShowException, and the loop goes on.
class Application {
 public:
  virtual ~Application() = default;
  /// Prepares the application object; called once, first.
  virtual void Initialize() = 0;
  /// Whether the main window gets its own task bar button.
  virtual void SetMainFormOnTaskBar(bool on) = 0;
  /// The title: caption of every message box of the program.
  virtual void SetTitle(const std::string& title) = 0;
  virtual std::string Title() const = 0;
  /// Creates the (hidden) main window; closing it makes Terminated() true.
  virtual std::unique_ptr<Window> CreateMainWindow(const FormSpec& layout) = 0;
  /// Runs the message loop until the main window has been closed.
  virtual void Run() = 0;
  /// Dispatches every pending message, then returns; never waits for one.
  virtual void ProcessMessages() = 0;
  /// True once the main window has been closed (the program is ending).
  virtual bool Terminated() const = 0;
  /// The standard error box: caption the title, an error icon, the text as
  /// given, OK.
  virtual void ShowException(const std::string& text) = 0;
  /// A modal message box with one OK button, captioned with the title.
  virtual void MessageBox(const std::string& text) = 0;
};

/// Direction of an HTTP work notification.
enum class WorkMode { kRead, kWrite };

/// An HTTP/1.1 client that lives as long as the dialog. Redirects are not
/// followed, there are no time limits, cookies that servers set are kept in
/// memory for the client's life and sent with later requests.
///
/// Work notifications come on the calling thread, inside Get, only while a
/// response body is read: work-begin once after the headers with the declared
/// length (0 when none is declared); work with the running total of body bytes
/// at every full 32 768 bytes and once more for a remainder; work-end once when
/// the body ends, also on failure. A declared length of 0 gives none at all.
class HttpClient {
 public:
  virtual ~HttpClient() = default;
  virtual void SetOnWorkBegin(std::function<void(WorkMode, std::int64_t max)> handler) = 0;
  virtual void SetOnWork(std::function<void(WorkMode, std::int64_t count)> handler) = 0;
  virtual void SetOnWorkEnd(std::function<void(WorkMode)> handler) = 0;
  /// GETs url into *body. Answers false on a failed name lookup or connection,
  /// a broken transfer, a redirect or any status other than 2xx; for a
  /// redirect or an error status the body is still read (with notifications).
  virtual bool Get(const std::string& url, std::string* body) = 0;
};

/// A started process; kNoProcess means none.
using ProcessHandle = std::uintptr_t;
constexpr ProcessHandle kNoProcess = 0;
/// Exit status reported while a process still runs (STILL_ACTIVE).
constexpr std::uint32_t kStillActive = 259;

/// The operating-system operations of the tester.
class System {
 public:
  virtual ~System() = default;
  /// The per-user temporary directory, ending with a path separator. On POSIX
  /// a private directory (0700, owned by the user), checked before every use.
  virtual std::string TempDir() = 0;
  /// Deletes a file; answers whether it was deleted.
  virtual bool DeleteFile(const std::string& path) = 0;
  /// Whether a file exists at path (links followed; a directory is no file).
  virtual bool FileExists(const std::string& path) = 0;
  /// The embedded resource of that name (letter case ignored), valid for the
  /// program's life. Throws std::runtime_error when there is none.
  virtual std::string_view Resource(const std::string& name) = 0;
  /// Creates or replaces the file at path with bytes (executable by its owner
  /// where that matters). Throws std::runtime_error with the failure's text.
  virtual void WriteFile(const std::string& path, std::string_view bytes) = 0;
  /// Starts file with the parameter text, hidden, without a shell, its output
  /// discarded. Answers kNoProcess when it cannot be started.
  virtual ProcessHandle Launch(const std::string& file, const std::string& params) = 0;
  /// The exit status, kStillActive while the process runs. Never blocks.
  virtual std::uint32_t ExitStatus(ProcessHandle process) = 0;
  /// Releases the handle; a process that still runs goes on running.
  virtual void Release(ProcessHandle process) = 0;
  /// The host name resolved to its first IPv4 address as a dotted quad, or
  /// nothing when any step fails.
  virtual std::optional<std::string> LocalAddress() = 0;
  /// Opens url in the user's browser; the outcome is not reported.
  virtual void OpenUrl(const std::string& url) = 0;
  /// Milliseconds on a clock that setting the system's time does not move
  /// (only differences are used).
  virtual std::int64_t NowMs() = 0;
  /// A new HTTP client with the given settings.
  virtual std::unique_ptr<HttpClient> CreateHttpClient(const HttpClientSpec& layout) = 0;
};

}  // namespace sondar::platform
