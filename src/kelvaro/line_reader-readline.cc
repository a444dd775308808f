#include <cstdio>
#include <cstdlib>

#include <readline/readline.h>

#include "line_reader.h"

namespace kelvaro {
namespace {

class ReadlineLineReader : public LineReader {
 public:
  std::optional<std::string> read_line(const std::string& prompt) override {
    std::fflush(stdout);  // our own output must appear before the prompt
    char* line = readline(prompt.c_str());
    if (!line) return std::nullopt;
    std::string text(line);
    std::free(line);  // answers are deliberately not added to any history
    return text;
  }
};

}  // namespace

std::unique_ptr<LineReader> make_console_line_reader(bool prompts_on_stderr) {
  if (prompts_on_stderr) rl_outstream = stderr;
  return std::make_unique<ReadlineLineReader>();
}

}  // namespace kelvaro
