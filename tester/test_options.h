// The tester's command line, the same for every build (the desktop dialogs
// and sondar-headless). Everything on it is for tests and scripts: a user
// starts the dialog without arguments.
//
//   --state-file PATH      write every control's state to PATH (JSON)
//   --detector TEXT        instead of the built-in DetectorServerAddress
//   --speed-test-url URL   instead of the built-in SpeedTestUrl
#pragma once

#include <string>
#include <vector>

#include "settings.h"

namespace sondar {

struct TestOptions {
  std::string state_file;  // empty: no state file
  TesterSettings settings;
};

/// The usage line for a program of that name; with_state_file: whether it
/// takes --state-file (a program without a window prints its state instead).
std::string TestOptionsUsage(const std::string& program, bool with_state_file = true);

/// Reads args (args[0] is the program) over the settings given. Answers
/// false with *error set ("unknown option ...", "... needs a value") on a
/// bad command line.
bool ParseTestOptions(const std::vector<std::string>& args, TesterSettings settings, TestOptions* options,
                      std::string* error, bool with_state_file = true);

}  // namespace sondar
