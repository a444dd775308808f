/*
 * Turns a command line into TestOptions with getopt_long. ParseTestOptions overwrites the named
 * values in its own copy of the settings and hands that copy over only once the whole line is
 * accepted. Errors go back to the caller as text; nothing is printed.
 */
#include "test_options.h"

#include <getopt.h>

namespace sondar {
namespace {

enum Option { kStateFile = 1, kDetector, kSpeedTestUrl };

// --state-file must stay the first row: a program without it starts the scan at kOptions + 1.
const option kOptions[] = {
    {"state-file", required_argument, nullptr, kStateFile},
    {"detector", required_argument, nullptr, kDetector},
    {"speed-test-url", required_argument, nullptr, kSpeedTestUrl},
    {nullptr, 0, nullptr, 0},
};

}  // namespace

std::string TestOptionsUsage(const std::string& program, bool with_state_file) {
  return "usage: " + program + (with_state_file ? " [--state-file PATH]" : "") +
         " [--detector \"ADDR [-sp PORT] [-lp PORT]\"] [--speed-test-url URL]";
}

bool ParseTestOptions(const std::vector<std::string>& args, TesterSettings settings, TestOptions* options,
                      std::string* error, bool with_state_file) {
  options->state_file.clear();
  // getopt_long may permute its argv: it gets copies.
  std::vector<std::string> copies(args);
  std::vector<char*> argv;
  for (std::string& arg : copies) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const int argc = static_cast<int>(args.size());

  optind = 0;  // a fresh scan, also after an earlier one
  opterr = 0;  // the caller reports errors its own way
  for (;;) {
    int index = 0;
    // "+": stop at the first non-option; ":": a missing value answers ':'.
    const int opt = getopt_long(argc, argv.data(), "+:", with_state_file ? kOptions : kOptions + 1, &index);
    if (opt == -1) break;
    switch (opt) {
      case kStateFile:
        options->state_file = optarg;
        break;
      case kDetector:
        settings.DetectorServerAddress = optarg;
        break;
      case kSpeedTestUrl:
        settings.SpeedTestUrl = optarg;
        break;
      // getopt_long has already stepped past the option, so for {"sondar", "--state-file"} optind
      // is 2 and args[1] is named. Indexing args works because "+" leaves the order alone.
      case ':':
        *error = "option " + args[static_cast<std::size_t>(optind - 1)] + " needs a value";
        return false;
      default:
        *error = "unknown option " + args[static_cast<std::size_t>(optind - 1)];
        return false;
    }
  }
  // The scan stopped before the end: the first leftover argument is reported.
  if (optind < argc) {
    *error = "unexpected argument " + args[static_cast<std::size_t>(optind)];
    return false;
  }
  options->settings = std::move(settings);
  return true;
}

}  // namespace sondar
