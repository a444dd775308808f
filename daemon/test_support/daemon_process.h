#pragma once

// The real kelvaro-daemon in a child process on 127.0.0.1, for the daemon's
// tests that talk to it over real sockets and for the tester's whole run.
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace mirror::testing {

class DaemonProcess {
 public:
  /// Starts the daemon with `args` (plus --address 127.0.0.1 --port 0) and
  /// reads its start-up lines ("listening on" per port, then "started"). Its stdout is a pipe this object holds;
  /// `nofile` > 0 sets its file descriptor limit (soft and hard) first. Throws when it does not start.
  explicit DaemonProcess(std::vector<std::string> args, long nofile = 0);
  ~DaemonProcess();  // SIGTERM, then SIGKILL, by PID
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;

  unsigned short port() const { return port_; }
  pid_t pid() const { return pid_; }
  /// What the daemon printed that was not read yet, waiting up to `ms` for more.
  std::string read_log(int ms);
  /// The port of the "listening on ADDR:PORT (tls)" line among the start-up
  /// lines or next in the log, 0 when none comes within 5 s.
  unsigned short read_tls_port();
  /// Everything the daemon printed but its "listening on" and "started" lines, read until `done`
  /// holds for it or `ms` have passed.
  const std::string& log_until(const std::function<bool(const std::string& log)>& done, int ms = 10000);
  /// Stops reading the log (closes our end of the pipe).
  void close_log();
  bool alive() const;
  /// Peak resident set (VmHWM) in KiB.
  long peak_rss_kb() const;
  /// Resident set now (VmRSS) in KiB.
  long rss_kb() const;
  /// User plus system CPU time used so far, in seconds.
  double cpu_seconds() const;

 private:
  pid_t pid_ = -1;
  int log_fd_ = -1;
  unsigned short port_ = 0;
  std::vector<std::string> startup_;  // the "listening on" lines
  std::string log_;                   // what log_until() has read
};

/// How a daemon started with `args` (after --address 127.0.0.1) ended: it
/// exited with `status` and printed `error`, or it started serving (then it
/// is stopped again).
struct DaemonStart {
  bool exited = false;
  int status = -1;
  std::string error;
};
DaemonStart start_daemon(const std::vector<std::string>& args);

}  // namespace mirror::testing
