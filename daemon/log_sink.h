#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "counters.h"

namespace mirror {

/// Syslog priorities, as journald reads them from a "<N>" line prefix.
enum class Priority : char { Err = '3', Warning = '4', Notice = '5', Info = '6' };

/// How log lines look. Under journald a line starts with its priority and
/// carries no time of its own (the journal stamps every line); elsewhere the
/// time comes first and priorities are not shown.
struct LogStyle {
  bool journal = false;
  bool sources = true;  // false: no client address or port in any line
};

/// Whether `fd` (standard output or error) is the journal's stream:
/// JOURNAL_STREAM names its device and inode, and they must still be the
/// descriptor's (a program started from a journald service may have been
/// given another output).
bool is_journal_stream(int fd);

/// Where the daemon's log lines go, and how they are put together.
class LogSink {
 public:
  explicit LogSink(LogStyle style = {}) : style_(style) {}
  virtual ~LogSink() = default;
  /// Takes one whole line (without its line feed). Never waits for the reader.
  virtual void write(std::string_view line) = 0;

  const LogStyle& style() const { return style_; }
  /// Starts a line in `out`: "<N>" under journald; elsewhere the time and a
  /// space when `stamped`, else nothing.
  void begin_line(std::string& out, Priority priority, bool stamped = true) const;
  /// Appends "transport address:port", or "transport" when sources are hidden.
  void append_source(std::string& out, std::string_view transport, std::string_view address, unsigned short port) const;
  /// Writes `text` as one line of the given priority.
  void log(Priority priority, std::string_view text, bool stamped = true);

 private:
  LogStyle style_;
};

/// Writes log lines to a file descriptor (stdout) from a thread of its own,
/// so that serving never waits for whoever reads the log. The descriptor is
/// left blocking: it is usually shared with the parent shell. While the
/// reader is stuck, lines wait in a bounded queue; past its size they are
/// dropped and counted, and once the writer gets through again it writes
/// "N log lines dropped". When the reader is gone (EPIPE, any write error)
/// logging stops; serving goes on.
class QueuedLog : public LogSink {
 public:
  QueuedLog(int fd, Counters::Count& dropped, size_t max_queued_bytes = 1 << 20, LogStyle style = {});
  /// Waits a moment for the queue to drain, then leaves a stuck writer behind.
  ~QueuedLog() override;
  void write(std::string_view line) override;
  /// Waits until every queued line is written (or logging stopped), at most
  /// `within`; answers whether the queue is empty.
  bool drain(std::chrono::milliseconds within);

 private:
  struct State;
  std::shared_ptr<State> state_;
  Counters::Count& dropped_;
};

/// The current UTC time as 2026-12-16T01:14:20.910Z.
std::string timestamp();
/// The same appended to `out` (no allocation once `out` has the room).
void append_timestamp(std::string& out);

}  // namespace mirror
