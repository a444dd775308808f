#pragma once

#include <memory>
#include <optional>
#include <string>

namespace kelvaro {

/// Reads answers to the probe's interactive prompts, one line per prompt.
/// An interface so it can be mocked out for tests; the console implementation
/// uses GNU Readline on POSIX and the console's own line editing on Windows.
class LineReader {
 public:
  virtual ~LineReader() = default;
  /// Shows `prompt` and reads one line without its line end; nullopt at end of input.
  virtual std::optional<std::string> read_line(const std::string& prompt) = 0;
};

/// The console line reader of this platform (no history is kept). Prompts go
/// to standard output, or to standard error when standard output carries JSON.
std::unique_ptr<LineReader> make_console_line_reader(bool prompts_on_stderr = false);

}  // namespace kelvaro
