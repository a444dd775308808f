// The tester's dialog: TForm1 with its controls and event handlers. Written
// only against the platform layer, so every backend runs the same logic.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/platform.h"
#include "settings.h"

namespace sondar {

/// Application title; also the caption of the tester's message boxes.
extern const char* const kApplicationTitle;
/// Name of the embedded probe executable.
extern const char* const kProbeResourceName;
/// File name of the probe in the temporary directory.
extern const char* const kProbeFileName;

// Unit-level state, alive for the whole program and kept between runs.
extern std::string ProbePath;           // temporary directory + "kelvaro.exe"
extern std::string ProbeParams;         // " -n -si " + DetectorServerAddress
extern std::uint32_t ProbeExitCode;     // the probe's exit status as last read
extern std::int64_t DownloadStartTime;  // NowMs() at work-begin

/// The launch of one probe run: what was started and its process handle.
struct ProbeLaunch {
  std::string file;
  std::string parameters;
  platform::ProcessHandle process = platform::kNoProcess;
};
extern ProbeLaunch ProbeExecInfo;

class TForm1 {
 public:
  /// Creates the dialog with its controls and calls FormCreate.
  TForm1(platform::Application& app, platform::System& sys, TesterSettings settings = TesterSettings::BuiltIn());
  ~TForm1();
  TForm1(const TForm1&) = delete;
  TForm1& operator=(const TForm1&) = delete;

  // Fields, in declaration order.
  platform::Button* Button1 = nullptr;
  platform::Label* Label1 = nullptr;
  platform::Picture* Image1 = nullptr;
  platform::Label* Label_udp = nullptr;
  platform::Label* Label_tcp = nullptr;
  platform::Button* Button_web = nullptr;
  platform::Picture* Image2 = nullptr;
  platform::Label* Label2 = nullptr;
  platform::Picture* Image_ko = nullptr;
  platform::Picture* Image_ok = nullptr;
  platform::Label* Label3 = nullptr;
  platform::Label* Label4 = nullptr;
  std::unique_ptr<platform::HttpClient> IdHTTP1;
  platform::ProgressBar* ProgressBar1 = nullptr;
  platform::Label* Label_rychlost = nullptr;

  // Event handlers, in declaration order.
  /// One whole test run; returns when it is over.
  void Button1Click();
  /// Empties the status line before the dialog is first shown.
  void FormCreate();
  void Button_webClick();
  void Label3Click();
  void Label4Click();
  void IdHTTP1Work(platform::WorkMode mode, std::int64_t count);
  void IdHTTP1WorkBegin(platform::WorkMode mode, std::int64_t max);
  void IdHTTP1WorkEnd(platform::WorkMode mode);

  /// The window itself (shown by the start-up code).
  platform::Window& window() { return *window_; }

 private:
  void ShowOutcome(std::uint32_t exit_code);
  void ShowLocalAddress();

  platform::Application& app_;
  platform::System& sys_;
  TesterSettings settings_;
  std::unique_ptr<platform::Window> window_;
};

/// The text Label_rychlost shows for count body bytes after elapsed_ms.
std::string RateText(std::int64_t count, std::int64_t elapsed_ms);

/// Program start-up: initialise the application object, create Form1, run
/// the message loop until the dialog is closed.
int RunTester(platform::Application& app, platform::System& sys, TesterSettings settings = TesterSettings::BuiltIn());

}  // namespace sondar
