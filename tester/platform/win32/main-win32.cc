// Sondar.exe: the tester's dialog on Windows.
//
//   Sondar.exe [--state-file PATH] [--detector TEXT] [--speed-test-url URL]
//
// The options are for tests (test_options.h): without them the dialog runs
// with its built-in settings and writes no state file.
#include "win32.h"
#include <shellapi.h>

#include <string>
#include <vector>

#include "Unit1.h"
#include "application-win32.h"
#include "settings.h"
#include "strings-win32.h"
#include "system-win32.h"
#include "test_options.h"

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
  std::vector<std::string> args;
  int argc = 0;
  if (wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc)) {
    for (int i = 0; i < argc; ++i) args.push_back(sondar::win32::Narrow(argv[i]));
    LocalFree(argv);
  }
  sondar::TestOptions options;
  std::string error;
  if (!sondar::ParseTestOptions(args, sondar::TesterSettings::BuiltIn(), &options, &error)) {
    // A program without a console: the error goes to a message box.
    const std::wstring text = sondar::win32::Widen(error + "\n" + sondar::TestOptionsUsage("Sondar.exe"));
    ::MessageBoxW(nullptr, text.c_str(), L"Sondar", MB_OK | MB_ICONERROR);
    return 2;
  }
  sondar::win32::Win32Application app(instance, sondar::win32::Widen(options.state_file));
  sondar::win32::Win32System sys([&app] { return app.handle(); }, [&app] { return app.main_window(); });
  return sondar::RunTester(app, sys, options.settings);
}
