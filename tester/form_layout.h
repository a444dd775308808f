// The dialog's form as data: every backend builds the same window from it.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "platform/platform.h"

namespace sondar {

enum class ControlKind { kPicture, kLabel, kButton, kProgressBar };

/// The picture a picture control shows; each backend maps it to its own
/// embedded file (see PictureResourceName).
enum class PictureId {
  kNone,
  kBusyAnimation,  // animated GIF, 360 x 288, 12 frames, loops forever
  kBackground,     // JPEG, 400 x 300
  kFaceSad,        // PNG, 25 x 25, red
  kFaceHappy,      // PNG, 25 x 25, green
};

enum class Cursor { kDefault, kHandPoint };

struct FontSpec {
  const char* name;      // "Tahoma"
  int height;            // in pixels, negative: character height (-11 = 8 pt at 96 dpi)
  platform::Color color;
};

struct ControlSpec {
  const char* name;      // field name in TForm1, e.g. "Label_udp"
  ControlKind kind;
  int left, top, width, height;
  const char* text;      // UTF-8; labels and buttons only
  platform::Color font_color;  // labels and buttons; each control owns its font
  bool visible;
  int tab_order;         // -1 when the control takes no focus
  Cursor cursor;
  PictureId picture;     // pictures only
  bool stretch;          // picture scaled to the control
  bool fill_parent;      // control covers the whole client area
  bool transparent;      // label drawn without background under visual styles
  std::int32_t bar_min, bar_max, bar_position;  // progress bars only
};

struct FormSpec {
  const char* name;      // "Form1"
  const char* caption;   // "Sondar"
  int client_width, client_height;
  platform::Color background;
  FontSpec font;
  bool fixed_dialog_border;   // not resizable
  bool minimize_box, maximize_box;
  bool scaled;                // false: no scaling to other screen resolutions
  std::span<const ControlSpec> controls;  // in creation order
};

struct HttpClientSpec {
  bool allow_cookies;
  const char* accept;
  const char* user_agent;
  int block_size;        // body bytes per work notification
};

/// The tester's dialog.
const FormSpec& MainFormSpec();
/// The dialog's HTTP client IdHTTP1.
const HttpClientSpec& HttpSpec();
/// The control of that name in MainFormSpec(), or nullptr.
const ControlSpec* FindControl(std::string_view name);
/// The name under which backends embed a picture ("IMAGE_BUSY", ...), or "".
const char* PictureResourceName(PictureId id);

}  // namespace sondar
