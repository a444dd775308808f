// The dialog's state as the tests read it back (--state-file): every
// windowing backend fills a DialogState from its own controls, and the JSON
// and the file's updates are written here once.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace sondar::platform {

/// One control. Colours are 0xRRGGBB, resolved (no system colour indices).
struct ControlState {
  std::string name;
  std::string kind;  // "label", "picture", "button" or "progress_bar"
  bool visible = false;
  std::array<int, 4> rect{};                  // left, top, width, height in the client area
  std::optional<std::string> text;            // labels, buttons
  std::optional<std::uint32_t> color;         // labels
  std::optional<bool> hand_cursor;            // labels
  std::optional<bool> enabled;                // buttons
  std::optional<bool> animate;                // pictures
  std::optional<std::array<int, 2>> picture;  // pictures: the picture's own size
  std::optional<unsigned> frames, frame;      // pictures
  std::optional<int> max, position;           // progress bars
};

struct WindowState {
  std::string caption;
  std::array<int, 2> client{};
  /// Where the client area's top-left corner is on the screen, where the
  /// backend can know it; else its offset inside the top-level window.
  std::optional<std::array<int, 2>> client_origin;
  std::optional<std::array<int, 2>> client_offset;
  std::optional<std::array<int, 4>> window_rect;  // on the screen
  std::optional<unsigned long> style, ex_style;   // Windows window styles
  std::optional<bool> resizable;
  bool visible = false;
  bool themed = false;  // labels drawn transparently
  std::string font;
  int font_height = 0;
  std::uint32_t background = 0;
  std::optional<std::string> icon;  // the window icon's name, where it has one
};

struct DialogState {
  std::string title;
  bool terminated = false;
  std::string boxes;  // "kind: text" of every message box shown, one a line
  WindowState window;
  std::vector<std::string> tab_order;
  std::vector<ControlState> controls;  // pictures and labels in creation order, then buttons and bars
};

std::string StateJson(const DialogState& state);

/// Keeps the state file current: writes only when the JSON changed.
class StateFile {
 public:
  /// write: the backend's primitive that replaces the file's content
  /// atomically (a reader never sees half a file); answers success.
  explicit StateFile(std::function<bool(const std::string& json)> write) : write_(std::move(write)) {}
  void Update(const DialogState& state);

 private:
  std::function<bool(const std::string&)> write_;
  std::string last_;
};

}  // namespace sondar::platform
