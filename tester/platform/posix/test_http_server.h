// Web servers on loopback for the tester's tests: a small scripted one for
// odd responses, and Debian's nginx serving a real file.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sondar::testing {

/// One response, written in the given pieces (the server pauses briefly
/// between pieces so they arrive as separate reads), then the connection is
/// closed.
struct ScriptedResponse {
  std::vector<std::string> pieces;
};

/// Serves each connection one scripted response on 127.0.0.1.
class ScriptedHttpServer {
 public:
  using Script = std::function<ScriptedResponse(const std::string& request)>;
  explicit ScriptedHttpServer(Script script);
  ~ScriptedHttpServer();

  int port() const { return port_; }
  std::string Url(const std::string& path) const;
  /// The request texts received so far (request line and headers).
  std::vector<std::string> Requests();

 private:
  void Serve();

  Script script_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

/// nginx on a free loopback port, serving root_dir, as the current user, in
/// the foreground with everything in its own temporary prefix.
class NginxServer {
 public:
  NginxServer(const std::string& nginx, const std::string& root_dir);
  ~NginxServer();
  bool running() const { return pid_ > 0; }
  int port() const { return port_; }
  std::string Url(const std::string& path) const;
  /// What went wrong when it could not be started.
  const std::string& error() const { return error_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string prefix_;
  std::string error_;
};

/// A loopback TCP port with nothing listening on it; connections are refused.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

/// A port that was free on 127.0.0.1 for the given socket type a moment ago.
int FreeLoopbackPort(int socket_type);

/// A fresh private temporary directory (removed with its contents by the
/// destructor).
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace sondar::testing
