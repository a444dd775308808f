#pragma once

// The log sink every daemon test hands to the code under test: it keeps the
// lines (or only counts them, where a test counts allocations) and may be
// written from the serving threads while the test reads it.
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "log_sink.h"

namespace mirror::testing {

struct RecordedLog : LogSink {
  enum class Keep { Lines, CountOnly };
  explicit RecordedLog(LogStyle style = {}, Keep keep = Keep::Lines) : LogSink(style), keep_(keep) {}

  void write(std::string_view line) override {
    ++count_;
    if (keep_ == Keep::CountOnly) return;
    std::lock_guard<std::mutex> lock(mutex);
    lines.emplace_back(line);
  }
  /// How many lines were written, kept or not.
  size_t count() const { return count_.load(); }
  /// The sum of the numbers right after `text` over all lines.
  unsigned long sum_of(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex);
    unsigned long sum = 0;
    for (const std::string& l : lines)
      if (size_t at = l.find(text); at != std::string::npos) sum += std::stoul(l.substr(at + text.size()));
    return sum;
  }
  /// Waits up to 10 s for `n` lines containing `text`; answers how many there are.
  size_t wait_for(const std::string& text, size_t n) {
    size_t found = 0;
    for (int i = 0; i < 1000; ++i) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        found = 0;
        for (const std::string& l : lines) found += l.find(text) != std::string::npos;
      }
      if (found >= n) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return found;
  }

  std::mutex mutex;                // held while `lines` is read beside serving threads
  std::vector<std::string> lines;  // empty with Keep::CountOnly

 private:
  const Keep keep_;
  std::atomic<size_t> count_{0};
};

}  // namespace mirror::testing
