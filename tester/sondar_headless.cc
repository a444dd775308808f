// sondar-headless: runs one test of the tester without a window and prints
// the dialog's final state. For people, scripts and the README.
//
//   sondar-headless [--detector "ADDR [-sp PORT] [-lp PORT]"] [--speed-test-url URL]
//
// --detector replaces the built-in DetectorServerAddress; since the probe's
// parameter text is split at blanks, it may carry further probe options.
#include <cstdio>
#include <string>
#include <vector>

#include "Unit1.h"
#include "platform/posix/embedded_resources.h"
#include "platform/headless/headless.h"
#include "platform/error_box.h"
#include "platform/posix/system_posix.h"
#include "test_options.h"

int main(int argc, char** argv) {
  sondar::TestOptions options;
  std::string error;
  if (!sondar::ParseTestOptions(std::vector<std::string>(argv, argv + argc), sondar::TesterSettings::BuiltIn(),
                                &options, &error, false)) {
    std::fprintf(stderr, "sondar-headless: %s\n%s\n", error.c_str(),
                 sondar::TestOptionsUsage("sondar-headless", false).c_str());
    return 2;
  }

  sondar::posix::PosixSystem real(sondar::posix::LinkedResources());
  sondar::headless::HeadlessSystem sys(real);
  sondar::headless::HeadlessApplication app;
  // The user presses the button once; when the run is over the state is
  // printed and the loop ends, as no further message comes.
  app.Queue([&app] {
    sondar::headless::HeadlessWindow* w = app.window();
    sondar::headless::HeadlessButton& button = w->button("Button1");
    sondar::platform::RunHandler(app, [&button] {
      if (button.enabled && button.visible && button.on_click) button.on_click();
    });
    std::printf("%s", w->Dump().c_str());
    std::printf("probe exit code: %u\n", sondar::ProbeExitCode);
    for (const auto& box : app.boxes)
      std::printf("%s box \"%s\": %s\n", box.error_icon ? "error" : "message", box.caption.c_str(), box.text.c_str());
  });
  return sondar::RunTester(app, sys, options.settings);
}
