#include "form_layout.h"

#include <array>

namespace sondar {
namespace {

using platform::kColorBlue;
using platform::kColorButtonFace;
using platform::kColorWindowText;

constexpr ControlKind P = ControlKind::kPicture;
constexpr ControlKind L = ControlKind::kLabel;
constexpr ControlKind B = ControlKind::kButton;
constexpr ControlKind G = ControlKind::kProgressBar;
constexpr Cursor kArrow = Cursor::kDefault;
constexpr Cursor kHand = Cursor::kHandPoint;

// Creation order: later pictures and labels paint over earlier ones.
constexpr std::array<ControlSpec, 14> kControls = {{
    // name, kind, left, top, width, height, text, font colour, visible, tab,
    // cursor, picture, stretch, fill parent, transparent, bar min/max/position
    {"Image1", P, 0, 0, 401, 299, "", kColorWindowText, false, -1, kArrow,
     PictureId::kBusyAnimation, true, false, false, 0, 0, 0},
    {"Image2", P, 0, 0, 403, 301, "", kColorWindowText, true, -1, kArrow,
     PictureId::kBackground, false, true, false, 0, 0, 0},
    {"Label1", L, 128, 51, 54, 13, "*********", kColorWindowText, true, -1, kArrow,
     PictureId::kNone, false, false, true, 0, 0, 0},
    {"Label_udp", L, 8, 8, 76, 13, "UDP: nezjištěno", kColorWindowText, true, -1, kArrow,
     PictureId::kNone, false, false, true, 0, 0, 0},
    {"Label_tcp", L, 8, 27, 75, 13, "TCP: nezjištěno", kColorWindowText, true, -1, kArrow,
     PictureId::kNone, false, false, true, 0, 0, 0},
    {"Label2", L, 8, 48, 66, 13, "IP: nezjištěno", kColorWindowText, true, -1, kArrow,
     PictureId::kNone, false, false, true, 0, 0, 0},
    {"Image_ko", P, 32, 117, 25, 33, "", kColorWindowText, false, -1, kArrow,
     PictureId::kFaceSad, false, false, false, 0, 0, 0},
    {"Image_ok", P, 32, 117, 25, 33, "", kColorWindowText, false, -1, kArrow,
     PictureId::kFaceHappy, false, false, false, 0, 0, 0},
    {"Label3", L, 17, 256, 267, 13, "Program je freeware, k detekci využívá skript  Dovrik",
     kColorBlue, true, -1, kHand, PictureId::kNone, false, false, true, 0, 0, 0},
    {"Label4", L, 17, 275, 366, 13,
     "Testování je prováděno na potu 5060 vůči serveru VoIP providera Brenvik", kColorBlue,
     true, -1, kHand, PictureId::kNone, false, false, true, 0, 0, 0},
    {"Label_rychlost", L, 8, 67, 97, 13, "Rychlost: nezjištěno", kColorWindowText, true, -1,
     kArrow, PictureId::kNone, false, false, true, 0, 0, 0},
    {"Button1", B, 8, 86, 90, 25, "Testování", kColorWindowText, true, 0, kArrow,
     PictureId::kNone, false, false, false, 0, 0, 0},
    {"Button_web", B, 104, 86, 237, 25, "Zobrazit další informace k SIP ALG na webu",
     kColorWindowText, false, 1, kArrow, PictureId::kNone, false, false, false, 0, 0, 0},
    {"ProgressBar1", G, 8, 156, 387, 16, "", kColorWindowText, false, 2, kArrow,
     PictureId::kNone, false, false, false, 0, 100, 0},
}};

constexpr FormSpec kMainForm = {
    "Form1", "Sondar", 403, 301, kColorButtonFace, {"Tahoma", -11, kColorWindowText},
    true, false, false, false, kControls,
};

constexpr HttpClientSpec kHttp = {
    true,
    "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8",
    "Mozilla/3.0 (compatible; Indy Library)",
    32768,
};

}  // namespace

const FormSpec& MainFormSpec() { return kMainForm; }

const HttpClientSpec& HttpSpec() { return kHttp; }

const ControlSpec* FindControl(std::string_view name) {
  for (const ControlSpec& c : kControls)
    if (name == c.name) return &c;
  return nullptr;
}

const char* PictureResourceName(PictureId id) {
  switch (id) {
    case PictureId::kBusyAnimation: return "IMAGE_BUSY";
    case PictureId::kBackground: return "IMAGE_BACKGROUND";
    case PictureId::kFaceSad: return "IMAGE_KO";
    case PictureId::kFaceHappy: return "IMAGE_OK";
    case PictureId::kNone: break;
  }
  return "";
}

}  // namespace sondar
