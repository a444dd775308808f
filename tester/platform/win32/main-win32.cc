// Sondar.exe: the tester's dialog on Windows.
//
//   Sondar.exe [--state-file PATH]
//
// --state-file is for the tests under Wine: the dialog then writes every
// control's state to PATH (JSON) whenever it changes, while it handles
// window messages.
#include "win32.h"
#include <shellapi.h>

#include <string>

#include "Unit1.h"
#include "settings.h"
#include "application-win32.h"
#include "system-win32.h"

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
  std::wstring state_file;
  int argc = 0;
  if (wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc)) {
    for (int i = 1; i + 1 < argc; ++i)
      if (std::wstring(argv[i]) == L"--state-file") state_file = argv[++i];
    LocalFree(argv);
  }
  sondar::TesterSettings settings = sondar::TesterSettings::BuiltIn();
#ifdef SONDAR_TESTBED_SERVER
  // The build for the network test bed (scripts/testbed): the same program,
  // aimed at the bed's server.
  settings.DetectorServerAddress = SONDAR_TESTBED_SERVER;
  settings.SpeedTestUrl = SONDAR_TESTBED_SPEED_TEST_URL;
#endif
  sondar::win32::Win32Application app(instance, state_file);
  sondar::win32::Win32System sys([&app] { return app.handle(); }, [&app] { return app.main_window(); });
  return sondar::RunTester(app, sys, settings);
}
