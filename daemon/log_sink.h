#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "counters.h"

namespace mirror {

/// Where the daemon's log lines go.
class LogSink {
 public:
  virtual ~LogSink() = default;
  /// Takes one line (without its line feed). Never waits for the reader.
  virtual void write(std::string_view line) = 0;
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
  QueuedLog(int fd, Counters::Count& dropped, size_t max_queued_bytes = 1 << 20);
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
