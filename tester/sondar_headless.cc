// sondar-headless: runs one test of the tester without a window and prints
// the dialog's final state. For people, scripts and the README.
//
//   sondar-headless [--detector "ADDR [-sp PORT] [-lp PORT]"] [--speed-test-url URL]
//
// --detector replaces the built-in DetectorServerAddress; since the probe's
// parameter text is split at blanks, it may carry further probe options.
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "Unit1.h"
#include "platform/posix/embedded_resources.h"
#include "platform/headless/headless.h"
#include "platform/posix/system_posix.h"

int main(int argc, char** argv) {
  sondar::TesterSettings settings = sondar::TesterSettings::BuiltIn();
  for (int i = 1; i < argc; ++i) {
    const bool has_value = i + 1 < argc;
    if (!std::strcmp(argv[i], "--detector") && has_value) {
      settings.DetectorServerAddress = argv[++i];
    } else if (!std::strcmp(argv[i], "--speed-test-url") && has_value) {
      settings.SpeedTestUrl = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--detector \"ADDR [-sp PORT] [-lp PORT]\"] [--speed-test-url URL]\n", argv[0]);
      return 2;
    }
  }

  sondar::posix::PosixSystem real(sondar::posix::LinkedResources());
  sondar::headless::HeadlessSystem sys(real);
  sondar::headless::HeadlessApplication app;
  // The user presses the button once; when the run is over the state is
  // printed and the loop ends, as no further message comes.
  app.Queue([&app] {
    sondar::headless::HeadlessWindow* w = app.window();
    sondar::headless::HeadlessButton& button = w->button("Button1");
    try {
      if (button.enabled && button.visible && button.on_click) button.on_click();
    } catch (const std::exception& e) {
      app.ShowException(e.what());
    }
    std::printf("%s", w->Dump().c_str());
    std::printf("probe exit code: %u\n", sondar::ProbeExitCode);
    for (const auto& box : app.boxes)
      std::printf("%s box \"%s\": %s\n", box.error_icon ? "error" : "message", box.caption.c_str(), box.text.c_str());
  });
  return sondar::RunTester(app, sys, settings);
}
