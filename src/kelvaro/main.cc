#include <iostream>
#include <string>
#include <vector>

#include "console.h"
#include "line_reader.h"
#include "probe.h"
#include "settings.h"

int main(int argc, char** argv) {
  // Usage and hint lines name the probe as the user invoked it, without its folder.
  std::string command = argc > 0 && argv[0] ? argv[0] : "kelvaro";
  if (auto slash = command.find_last_of("/\\"); slash != std::string::npos) command.erase(0, slash + 1);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);

  kelvaro::Console console{std::cout, std::cerr};
  // With --json, standard output carries only the JSON object.
  auto reader = kelvaro::make_console_line_reader(kelvaro::read_extra_options(args).json);
  int status = kelvaro::run_probe(command, args, *reader, console);
  std::cout.flush();
  return status;
}
