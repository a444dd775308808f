/*
 * Holds the dialog's layout and its HTTP settings as compile-time constants and hands out
 * read-only access to them. The form takes its controls from the same table that the lookup by
 * name searches, so the two cannot disagree. The data has static storage, so the references and
 * pointers returned stay valid for the whole run and callers must not free them.
 */
#include "form_layout.h"

#include <array>

namespace sondar {
namespace {

using platform::ControlKind;
using platform::ControlSpec;
using platform::Cursor;
using platform::PictureId;

// Creation order: later pictures and labels paint over earlier ones.
// Fields left out keep their defaults: visible, arrow cursor, window-text
// font, no picture, no tab stop.
constexpr std::array<ControlSpec, 14> kControls = {{
    {.name = "Image1",
     .kind = ControlKind::kPicture,
     .left = 0,
     .top = 0,
     .width = 401,
     .height = 299,
     .visible = false,
     .picture = PictureId::kBusyAnimation,
     .stretch = true},
    {.name = "Image2",
     .kind = ControlKind::kPicture,
     .left = 0,
     .top = 0,
     .width = 403,
     .height = 301,
     .picture = PictureId::kBackground,
     .fill_parent = true},
    {.name = "Label1",
     .kind = ControlKind::kLabel,
     .left = 128,
     .top = 51,
     .width = 54,
     .height = 13,
     .text = "*********",
     .transparent = true},
    {.name = "Label_udp",
     .kind = ControlKind::kLabel,
     .left = 8,
     .top = 8,
     .width = 76,
     .height = 13,
     .text = "UDP: nezjištěno",
     .transparent = true},
    {.name = "Label_tcp",
     .kind = ControlKind::kLabel,
     .left = 8,
     .top = 27,
     .width = 75,
     .height = 13,
     .text = "TCP: nezjištěno",
     .transparent = true},
    {.name = "Label2",
     .kind = ControlKind::kLabel,
     .left = 8,
     .top = 48,
     .width = 66,
     .height = 13,
     .text = "IP: nezjištěno",
     .transparent = true},
    {.name = "Image_ko",
     .kind = ControlKind::kPicture,
     .left = 32,
     .top = 117,
     .width = 25,
     .height = 33,
     .visible = false,
     .picture = PictureId::kFaceSad},
    {.name = "Image_ok",
     .kind = ControlKind::kPicture,
     .left = 32,
     .top = 117,
     .width = 25,
     .height = 33,
     .visible = false,
     .picture = PictureId::kFaceHappy},
    {.name = "Label3",
     .kind = ControlKind::kLabel,
     .left = 17,
     .top = 256,
     .width = 267,
     .height = 13,
     .text = "Program je freeware, k detekci využívá skript  Dovrik",
     .font_color = platform::kColorBlue,
     .cursor = Cursor::kHandPoint,
     .transparent = true},
    {.name = "Label4",
     .kind = ControlKind::kLabel,
     .left = 17,
     .top = 275,
     .width = 366,
     .height = 13,
     .text = "Testování je prováděno na potu 5060 vůči serveru VoIP providera Brenvik",
     .font_color = platform::kColorBlue,
     .cursor = Cursor::kHandPoint,
     .transparent = true},
    {.name = "Label_rychlost",
     .kind = ControlKind::kLabel,
     .left = 8,
     .top = 67,
     .width = 97,
     .height = 13,
     .text = "Rychlost: nezjištěno",
     .transparent = true},
    {.name = "Button1",
     .kind = ControlKind::kButton,
     .left = 8,
     .top = 86,
     .width = 90,
     .height = 25,
     .text = "Testování",
     .tab_order = 0},
    {.name = "Button_web",
     .kind = ControlKind::kButton,
     .left = 104,
     .top = 86,
     .width = 237,
     .height = 25,
     .text = "Zobrazit další informace k SIP ALG na webu",
     .visible = false,
     .tab_order = 1},
    {.name = "ProgressBar1",
     .kind = ControlKind::kProgressBar,
     .left = 8,
     .top = 156,
     .width = 387,
     .height = 16,
     .visible = false,
     .tab_order = 2,
     .bar_min = 0,
     .bar_max = 100,
     .bar_position = 0},
}};

// Stands after the control table because it takes that table in. The client area is as large as
// Image2, 403 by 301, and the other controls are placed within it by hand: by the table's numbers
// the progress bar ends at 8 + 387 = 395 and Label4 at 275 + 13 = 288. A smaller client area
// therefore means moving controls too.
constexpr platform::FormSpec kMainForm = {
    .name = "Form1",
    .caption = "Sondar",
    .client_width = 403,
    .client_height = 301,
    .background = platform::kColorButtonFace,
    .font = {.name = "Tahoma", .height = -11, .color = platform::kColorWindowText},
    .fixed_dialog_border = true,
    .minimize_box = false,
    .maximize_box = false,
    .scaled = false,
    .controls = kControls,
};

constexpr platform::HttpClientSpec kHttp = {
    .allow_cookies = true,
    .accept = "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8",
    .user_agent = "Mozilla/3.0 (compatible; Indy Library)",
    .block_size = 32768,
};

}  // namespace

const platform::FormSpec& MainFormSpec() { return kMainForm; }

const platform::HttpClientSpec& HttpSpec() { return kHttp; }

// Compares whole names, case included: "Label_udp" is found, "label_udp" is not. The names in the
// table are all different; if two were equal, the one created first would be returned.
const ControlSpec* FindControl(std::string_view name) {
  // The loop variable has to be a reference, because its address is returned; a copy would be gone
  // once the function ends.
  for (const ControlSpec& c : kControls)
    if (name == c.name) return &c;
  // An unknown name ends here, and so does an empty one, since no control has an empty name.
  // Callers need to check before they dereference.
  return nullptr;
}

}  // namespace sondar
