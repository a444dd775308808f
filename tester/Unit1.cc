#include "Unit1.h"

#include <cstdlib>
#include <exception>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "form_layout.h"

namespace sondar {

const char* const kApplicationTitle = "Brenvik Sondar";
const char* const kProbeResourceName = "Resource_sipalg";
const char* const kProbeFileName = "kelvaro.exe";

std::string ProbePath;
std::string ProbeParams;
std::uint32_t ProbeExitCode = 0;
std::int64_t DownloadStartTime = 0;
ProbeLaunch ProbeExecInfo;

namespace {

using platform::kColorBlue;
using platform::kColorRed;
using platform::kColorWindowText;

constexpr const char* kNotActiveUdp = "UDP: ALG není aktivní, blahopřejeme";
constexpr const char* kNotActiveTcp = "TCP: ALG není aktivní, blahopřejeme";
constexpr const char* kActiveUdp = "UDP: ALG je aktivní, pokuste se ho vypnout";
constexpr const char* kActiveTcp = "TCP: ALG je aktivní, pokuste se ho vypnout";

// Sizes and positions beyond 2 GiB do not fit the progress bar; they stay at
// its largest value instead of wrapping to negative numbers.
std::int32_t Clamp32(std::int64_t v) {
  if (v < 0) return 0;
  if (v > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(v);
}

template <typename T>
T* Need(T* control, const char* name) {
  if (!control) throw std::logic_error(std::string("form layout lacks ") + name);
  return control;
}

}  // namespace

std::string RateText(std::int64_t count, std::int64_t elapsed_ms) {
  const auto elapsed = static_cast<std::int32_t>(elapsed_ms);
  std::int32_t rate = 0;  // bytes per millisecond
  if (elapsed > 0) rate = static_cast<std::int32_t>(count / elapsed);
  // Bytes per millisecond times 8 is kilobits per second, hence kb/s and Mb/s.
  rate = static_cast<std::int32_t>(static_cast<std::uint32_t>(rate) * 8u);
  if (rate > 1024) return std::to_string(rate / 1024) + " Mb/s";
  return std::to_string(rate) + " kb/s";
}

TForm1::TForm1(platform::Application& app, platform::System& sys, TesterSettings settings)
    : app_(app), sys_(sys), settings_(std::move(settings)) {
  const platform::FormSpec& form = MainFormSpec();
  window_ = app_.CreateMainWindow(form);
  for (const platform::ControlSpec& layout : form.controls) {
    const std::string_view name = layout.name;
    switch (layout.kind) {
      case platform::ControlKind::kLabel: {
        platform::Label* label = window_->AddLabel(layout);
        if (name == "Label1")
          Label1 = label;
        else if (name == "Label_udp")
          Label_udp = label;
        else if (name == "Label_tcp")
          Label_tcp = label;
        else if (name == "Label2")
          Label2 = label;
        else if (name == "Label3")
          Label3 = label;
        else if (name == "Label4")
          Label4 = label;
        else if (name == "Label_rychlost")
          Label_rychlost = label;
        break;
      }
      case platform::ControlKind::kButton: {
        platform::Button* button = window_->AddButton(layout);
        if (name == "Button1")
          Button1 = button;
        else if (name == "Button_web")
          Button_web = button;
        break;
      }
      case platform::ControlKind::kPicture: {
        platform::Picture* picture = window_->AddPicture(layout);
        if (name == "Image1")
          Image1 = picture;
        else if (name == "Image2")
          Image2 = picture;
        else if (name == "Image_ko")
          Image_ko = picture;
        else if (name == "Image_ok")
          Image_ok = picture;
        break;
      }
      case platform::ControlKind::kProgressBar: {
        platform::ProgressBar* bar = window_->AddProgressBar(layout);
        if (name == "ProgressBar1") ProgressBar1 = bar;
        break;
      }
    }
  }
  Need(Button1, "Button1")->SetOnClick([this] { Button1Click(); });
  Need(Button_web, "Button_web")->SetOnClick([this] { Button_webClick(); });
  Need(Label3, "Label3")->SetOnClick([this] { Label3Click(); });
  Need(Label4, "Label4")->SetOnClick([this] { Label4Click(); });
  Need(Label1, "Label1");
  Need(Label_udp, "Label_udp");
  Need(Label_tcp, "Label_tcp");
  Need(Label2, "Label2");
  Need(Label_rychlost, "Label_rychlost");
  Need(Image1, "Image1");
  Need(Image2, "Image2");
  Need(Image_ko, "Image_ko");
  Need(Image_ok, "Image_ok");
  Need(ProgressBar1, "ProgressBar1");

  IdHTTP1 = sys_.CreateHttpClient(HttpSpec());
  IdHTTP1->SetOnWorkBegin([this](platform::WorkMode m, std::int64_t max) { IdHTTP1WorkBegin(m, max); });
  IdHTTP1->SetOnWork([this](platform::WorkMode m, std::int64_t count) { IdHTTP1Work(m, count); });
  IdHTTP1->SetOnWorkEnd([this](platform::WorkMode m) { IdHTTP1WorkEnd(m); });

  FormCreate();
}

TForm1::~TForm1() = default;

void TForm1::Button1Click() {
  // A temporary directory that cannot be had (POSIX makes a private one)
  // ends the run like a probe file that cannot be written: in the running
  // state, with the error box.
  std::string temp_dir;
  std::exception_ptr no_temp_dir;
  try {
    temp_dir = sys_.TempDir();
  } catch (...) {
    no_temp_dir = std::current_exception();
  }

  Button1->SetEnabled(false);
  Image1->SetVisible(true);
  Image2->SetVisible(false);
  Image1->SetAnimate(true);

  if (no_temp_dir) {
    Label1->SetText("Inicializace");
    std::rethrow_exception(no_temp_dir);
  }

  ProbePath = temp_dir + kProbeFileName;
  ProbeParams = " -n -si " + settings_.DetectorServerAddress;

  sys_.DeleteFile(ProbePath);
  Label1->SetText("Inicializace");

  // A failure here escapes to the application's error box and leaves the
  // dialog in its running state: the run cannot go on without the probe.
  // A leftover file that could not be deleted is started as it is.
  if (!sys_.FileExists(ProbePath)) sys_.WriteFile(ProbePath, sys_.Resource(kProbeResourceName));

  Label1->SetText("Testuji sip alg");

  ProbeExecInfo = ProbeLaunch{ProbePath, ProbeParams, platform::kNoProcess};
  ProbeExecInfo.process = sys_.Launch(ProbeExecInfo.file, ProbeExecInfo.parameters);
  if (ProbeExecInfo.process == platform::kNoProcess) {
    app_.MessageBox("Error!");
  } else {
    // Busy wait on purpose: the dialog must keep handling messages (links,
    // closing) while the probe runs, and the probe is short.
    do {
      Label1->SetText("Testuji sip alg, prosim strpeni");
      app_.ProcessMessages();
      ProbeExitCode = sys_.ExitStatus(ProbeExecInfo.process);
    } while (ProbeExitCode == platform::kStillActive && !app_.Terminated());
    sys_.Release(ProbeExecInfo.process);
    ProbeExecInfo.process = platform::kNoProcess;

    Label1->SetText("");
    ShowOutcome(ProbeExitCode);
  }

  sys_.DeleteFile(ProbePath);
  ShowLocalAddress();

  Label1->SetText("Testuji rychlost downloadu");
  try {
    std::string body;  // thrown away: only the transfer's speed matters
    IdHTTP1->Get(settings_.SpeedTestUrl, &body);
  } catch (const std::exception&) {
    // A failed speed test shows nothing of its own.
  }

  Button1->SetEnabled(true);
  Image1->SetAnimate(false);
  Image1->SetVisible(false);
  Image2->SetVisible(true);
  Label1->SetText("Testování dokončeno");
  Button1->SetText("Testovat znovu");
}

void TForm1::ShowOutcome(std::uint32_t exit_code) {
  switch (exit_code) {
    case 11:
      Label_tcp->SetText(kNotActiveTcp);
      Label_tcp->SetFontColor(kColorBlue);
      Label_udp->SetText(kNotActiveUdp);
      Label_udp->SetFontColor(kColorBlue);
      Button_web->SetVisible(false);
      Image_ko->SetVisible(false);
      Image_ok->SetVisible(true);
      break;
    case 12:
    case 21:
    case 22: {
      const bool udp_alg = exit_code / 10 == 2;
      const bool tcp_alg = exit_code % 10 == 2;
      Label_tcp->SetText(tcp_alg ? kActiveTcp : kNotActiveTcp);
      Label_tcp->SetFontColor(tcp_alg ? kColorRed : kColorBlue);
      Label_udp->SetText(udp_alg ? kActiveUdp : kNotActiveUdp);
      Label_udp->SetFontColor(udp_alg ? kColorRed : kColorBlue);
      Button_web->SetVisible(true);
      Image_ok->SetVisible(false);
      Image_ko->SetVisible(true);
      break;
    }
    default:
      Label_tcp->SetText("tcp: nezjištěno :-) ");
      Label_tcp->SetFontColor(kColorWindowText);
      Label_udp->SetText("udp: nezjištěno :-) ");
      Label_udp->SetFontColor(kColorWindowText);
      Button_web->SetVisible(true);
      Image_ko->SetVisible(false);
      Image_ok->SetVisible(false);
      break;
  }
}

void TForm1::ShowLocalAddress() {
  try {
    if (std::optional<std::string> address = sys_.LocalAddress()) Label2->SetText(*address);
  } catch (const std::exception&) {
    // An address that cannot be found leaves the label as it was.
  }
}

void TForm1::FormCreate() { Label1->SetText(""); }

void TForm1::Button_webClick() { sys_.OpenUrl(settings_.HelpPageUrl); }

void TForm1::Label3Click() { sys_.OpenUrl(settings_.ProbeHomeUrl); }

void TForm1::Label4Click() { sys_.OpenUrl(settings_.MakerHomeUrl); }

void TForm1::IdHTTP1Work(platform::WorkMode, std::int64_t count) {
  // Keeps the dialog alive during the transfer: this is the only place the
  // download lets window messages through.
  app_.ProcessMessages();
  ProgressBar1->SetPosition(Clamp32(count));
  const std::int64_t elapsed = std::llabs(sys_.NowMs() - DownloadStartTime);
  Label_rychlost->SetText(RateText(count, elapsed));
}

void TForm1::IdHTTP1WorkBegin(platform::WorkMode, std::int64_t max) {
  ProgressBar1->SetVisible(true);
  ProgressBar1->SetMax(Clamp32(max));
  DownloadStartTime = sys_.NowMs();
}

void TForm1::IdHTTP1WorkEnd(platform::WorkMode) { ProgressBar1->SetVisible(false); }

int RunTester(platform::Application& app, platform::System& sys, TesterSettings settings) {
  app.Initialize();
  app.SetMainFormOnTaskBar(true);
  app.SetTitle(kApplicationTitle);
  TForm1 form(app, sys, std::move(settings));
  form.window().Show();
  app.Run();
  return 0;
}

}  // namespace sondar
