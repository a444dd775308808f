// The probe's prompts on Windows, where GNU Readline is not at hand: a console
// reads the line in its own cooked mode (which already edits the line: cursor
// keys, backspace, insert), a pipe or file is read byte by byte.
#include <windows.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "line_reader.h"

namespace kelvaro {
namespace {

constexpr wchar_t CTRL_Z = 0x1A;  // what a console user types for end of input

std::string to_utf8(const std::wstring& text) {
  if (text.empty()) return {};
  int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr, nullptr);
  return out;
}

class Win32LineReader : public LineReader {
 public:
  explicit Win32LineReader(FILE* prompts) : prompts_(prompts) {}

  std::optional<std::string> read_line(const std::string& prompt) override {
    std::cout.flush();  // our own output must appear before the prompt
    std::fputs(prompt.c_str(), prompts_);
    std::fflush(prompts_);
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    if (input != INVALID_HANDLE_VALUE && input != nullptr && GetConsoleMode(input, &mode))
      return read_console(input, mode);
    return read_stream();
  }

 private:
  FILE* prompts_;

  // Reads one line in the console's cooked mode, as UTF-16 so that any
  // character the user types survives, and answers it in UTF-8.
  static std::optional<std::string> read_console(HANDLE input, DWORD mode) {
    SetConsoleMode(input, mode | ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_PROCESSED_INPUT);
    std::wstring line;
    bool ended = false;
    for (;;) {
      wchar_t chunk[256];
      DWORD got = 0;
      if (!ReadConsoleW(input, chunk, 256, &got, nullptr) || got == 0) {
        ended = line.empty();
        break;
      }
      line.append(chunk, got);
      if (line.back() == L'\n') break;
    }
    SetConsoleMode(input, mode);
    while (!line.empty() && (line.back() == L'\n' || line.back() == L'\r')) line.pop_back();
    // Ctrl+Z at the start of a line is the console's end of input.
    if (ended || (!line.empty() && line.front() == CTRL_Z)) return std::nullopt;
    return to_utf8(line);
  }

  // Redirected input: one line up to a line feed (a CR before it dropped);
  // end of input with nothing read is reported as such.
  static std::optional<std::string> read_stream() {
    std::string line;
    int c;
    while ((c = std::getchar()) != EOF && c != '\n') line.push_back(static_cast<char>(c));
    if (c == EOF && line.empty()) return std::nullopt;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }
};

}  // namespace

std::unique_ptr<LineReader> make_console_line_reader(bool prompts_on_stderr) {
  return std::make_unique<Win32LineReader>(prompts_on_stderr ? stderr : stdout);
}

}  // namespace kelvaro
