#include "log_sink.h"

#include <errno.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <thread>

namespace mirror {

namespace {
constexpr std::chrono::milliseconds GATHER{10};
}  // namespace

bool is_journal_stream(int fd) {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (!stream) return false;
  std::string_view text(stream);
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  unsigned long long dev = 0, ino = 0;
  auto d = std::from_chars(text.data(), text.data() + colon, dev);
  auto i = std::from_chars(text.data() + colon + 1, text.data() + text.size(), ino);
  if (d.ec != std::errc() || d.ptr != text.data() + colon || i.ec != std::errc() || i.ptr != text.data() + text.size())
    return false;
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  return static_cast<unsigned long long>(st.st_dev) == dev && static_cast<unsigned long long>(st.st_ino) == ino;
}

namespace {
void begin(std::string& out, const LogStyle& style, Priority priority, bool stamped) {
  if (style.journal) {
    const char prefix[3] = {'<', static_cast<char>(priority), '>'};
    out.append(prefix, 3);
  } else if (stamped) {
    append_timestamp(out);
    out += ' ';
  }
}
}  // namespace

void LogSink::begin_line(std::string& out, Priority priority, bool stamped) const {
  begin(out, style_, priority, stamped);
}

void LogSink::append_source(std::string& out, std::string_view transport, std::string_view address,
                            unsigned short port) const {
  out.append(transport);
  if (!style_.sources) return;
  out += ' ';
  out.append(address);
  out += ':';
  char digits[8];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, port).ptr);
}

void LogSink::log(Priority priority, std::string_view text, bool stamped) {
  std::string line;
  begin_line(line, priority, stamped);
  line.append(text);
  write(line);
}

struct QueuedLog::State {
  std::mutex mutex;
  std::condition_variable work;  // lines queued or stop asked
  std::condition_variable idle;  // a batch written, or the writer ended
  std::string queue;             // lines with their line feeds
  std::uint64_t dropped_since_notice = 0;
  bool writing = false;
  bool stop = false;
  bool dead = false;      // a write failed: logging is over
  bool finished = false;  // the writer thread has returned
  int fd;
  size_t max_queued;
  LogStyle style;

  State(int descriptor, size_t max, LogStyle s) : fd(descriptor), max_queued(max), style(s) {}

  // Blocking writes of the whole text; false when the reader is gone.
  bool write_all(std::string_view text) const {
    while (!text.empty()) {
      ssize_t n = ::write(fd, text.data(), text.size());
      if (n > 0) {
        text.remove_prefix(static_cast<size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        pollfd p{fd, POLLOUT, 0};  // someone else made it non-blocking
        ::poll(&p, 1, -1);
      } else {
        return false;
      }
    }
    return true;
  }

  void run() {
    std::string batch;
    std::unique_lock<std::mutex> lock(mutex);
    auto last_write = std::chrono::steady_clock::time_point{};
    for (;;) {
      work.wait(lock, [&] { return stop || !queue.empty() || dropped_since_notice > 0; });
      if (queue.empty() && dropped_since_notice == 0) break;  // stop, nothing left
      // Lines in quick succession: gather what follows for a moment, since one
      // write (and one wake-up of this thread) for many lines is most of the
      // log's cost under load. A line after a quiet spell goes out at once.
      if (std::chrono::steady_clock::now() - last_write < GATHER)
        work.wait_for(lock, GATHER, [&] { return stop || queue.size() >= max_queued / 2; });
      batch.swap(queue);
      std::uint64_t dropped = dropped_since_notice;
      dropped_since_notice = 0;
      writing = true;
      lock.unlock();
      if (dropped > 0) {
        begin(batch, style, Priority::Warning, true);
        batch += std::to_string(dropped) + " log lines dropped\n";
      }
      bool ok = write_all(batch);
      last_write = std::chrono::steady_clock::now();
      batch.clear();
      lock.lock();
      writing = false;
      if (!ok) {
        dead = true;
        queue.clear();
      }
      idle.notify_all();
      if (dead) break;
    }
    finished = true;
    idle.notify_all();
  }
};

QueuedLog::QueuedLog(int fd, Counters::Count& dropped, size_t max_queued_bytes, LogStyle style)
    : LogSink(style), state_(std::make_shared<State>(fd, max_queued_bytes, style)), dropped_(dropped) {
  // The thread holds the state, so a writer stuck past our destruction touches nothing freed.
  std::thread([state = state_] { state->run(); }).detach();
}

QueuedLog::~QueuedLog() {
  drain(std::chrono::milliseconds(1000));
  std::unique_lock<std::mutex> lock(state_->mutex);
  state_->stop = true;
  state_->work.notify_all();
  state_->idle.wait_for(lock, std::chrono::milliseconds(100), [&] { return state_->finished; });
}

void QueuedLog::write(std::string_view line) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->dead || state_->queue.size() + line.size() + 1 > state_->max_queued) {
      if (!state_->dead) ++state_->dropped_since_notice;
      Counters::add(dropped_);
      return;
    }
    // The writer waits for lines only on an empty queue, and for more of them
    // only until half of it is full: waking it then spares a system call per line.
    wake = state_->queue.empty();
    state_->queue.append(line);
    state_->queue += '\n';
    wake = wake || state_->queue.size() >= state_->max_queued / 2;
  }
  // Outside the lock, so that the woken writer does not wait for it at once.
  if (wake) state_->work.notify_one();
}

bool QueuedLog::drain(std::chrono::milliseconds within) {
  std::unique_lock<std::mutex> lock(state_->mutex);
  return state_->idle.wait_for(lock, within, [&] {
    return state_->dead || state_->finished ||
           (state_->queue.empty() && !state_->writing && state_->dropped_since_notice == 0);
  }) && state_->queue.empty();
}

void append_timestamp(std::string& out) {
  auto ms_total =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  std::time_t t = static_cast<std::time_t>(ms_total / 1000);
  // The date and time to the second change once a second: format them once.
  thread_local std::time_t formatted = -1;
  thread_local char prefix[64];
  thread_local size_t prefix_size = 0;
  if (t != formatted) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    int n = std::snprintf(prefix, sizeof prefix, "%04d-%02d-%02dT%02d:%02d:%02d.", tm.tm_year + 1900, tm.tm_mon + 1,
                          tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    prefix_size = static_cast<size_t>(std::clamp(n, 0, static_cast<int>(sizeof prefix) - 1));
    formatted = t;
  }
  out.append(prefix, prefix_size);
  int ms = static_cast<int>(ms_total % 1000);
  const char rest[4] = {static_cast<char>('0' + ms / 100), static_cast<char>('0' + ms / 10 % 10),
                        static_cast<char>('0' + ms % 10), 'Z'};
  out.append(rest, 4);
}

std::string timestamp() {
  std::string out;
  append_timestamp(out);
  return out;
}

}  // namespace mirror
