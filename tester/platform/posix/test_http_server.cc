/*
 * Provides loopback servers and a scratch directory that live as long as their objects. The
 * sockets bound here ask for port 0, let the kernel choose, and read the choice back with
 * LocalPort(). The scripted server answers from its own thread and shares its request list with
 * the test under a mutex, while nginx runs as a child process with a generated configuration.
 * Destructors stop the thread or process first and release its socket or files afterwards.
 */
#include "test_http_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace sondar::testing {
namespace {

// Port 0 lets the kernel pick a free one. The caller owns the returned descriptor; it is
// close-on-exec, so a spawned nginx does not inherit it and hold the port.
int BoundLoopbackSocket(int type, int port) {
  const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    throw std::runtime_error("bind failed");
  }
  return fd;
}

int LocalPort(int fd) {
  sockaddr_in addr = {};
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

// Succeeds as soon as something listens on the port, which makes it the readiness check for nginx.
bool CanConnect(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

std::string ReadFileText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

int FreeLoopbackPort(int socket_type) {
  const int fd = BoundLoopbackSocket(socket_type, 0);
  const int port = LocalPort(fd);
  close(fd);
  return port;
}

// The socket is listening before the thread starts, so a client may connect as soon as the
// constructor returns: the backlog holds it until Serve() accepts. A failed bind throws before
// there is a thread to join.
ScriptedHttpServer::ScriptedHttpServer(Script script) : script_(std::move(script)) {
  listen_fd_ = BoundLoopbackSocket(SOCK_STREAM, 0);
  port_ = LocalPort(listen_fd_);
  listen(listen_fd_, 16);
  thread_ = std::thread([this] { Serve(); });
}

// Serve() polls the listening socket, so the socket is closed after the join. An idle server
// notices stop_ within about 50 ms; one that is answering finishes that connection first.
ScriptedHttpServer::~ScriptedHttpServer() {
  stop_ = true;
  thread_.join();
  close(listen_fd_);
}

std::string ScriptedHttpServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

// Returns a copy made under the lock, since the server thread may append meanwhile.
std::vector<std::string> ScriptedHttpServer::Requests() {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

// Handles one connection at a time: read the headers, record them, run the script, send its
// pieces, close. Further clients wait in the backlog.
void ScriptedHttpServer::Serve() {
  while (!stop_) {
    pollfd p = {listen_fd_, POLLIN, 0};
    // The short timeout brings the loop back to check stop_ when nobody connects.
    if (poll(&p, 1, 50) <= 0) continue;
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::string request;
    char buf[4096];
    // Searches the whole text gathered so far, so a blank line split across two reads is still
    // found. After 5 s of silence or an early close, the partial request is recorded and answered
    // all the same.
    while (request.find("\r\n\r\n") == std::string::npos) {
      pollfd q = {fd, POLLIN, 0};
      if (poll(&q, 1, 5000) <= 0) break;
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      request.append(buf, static_cast<size_t>(n));
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(request);
    }
    // Runs on the server thread and outside the lock, so a script may call Requests(); data it
    // shares with the test needs its own synchronization.
    const ScriptedResponse response = script_(request);
    bool first = true;
    for (const std::string& piece : response.pieces) {
      if (!first) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      first = false;
      size_t done = 0;
      while (done < piece.size()) {
        // send may take fewer bytes than offered, hence the loop. MSG_NOSIGNAL turns a client that
        // has gone into an error return instead of a SIGPIPE that would end the test process.
        const ssize_t n = send(fd, piece.data() + done, piece.size() - done, MSG_NOSIGNAL);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
    }
    // Half-close, then drain, so the client gets every byte and a clean end.
    shutdown(fd, SHUT_WR);
    // Ends when the client closes, on an error, or after 2 s of silence. Closing with unread input
    // can make TCP send a reset, which may cost the client the end of the response.
    for (;;) {
      pollfd q = {fd, POLLIN, 0};
      if (poll(&q, 1, 2000) <= 0 || read(fd, buf, sizeof buf) <= 0) break;
    }
    close(fd);
  }
}

// Failing to make the prefix or to start nginx leaves running() false and a text in error(). Ask
// running() first: after a successful retry, error() still holds the earlier attempt's text.
NginxServer::NginxServer(const std::string& nginx, const std::string& root_dir) {
  // A writable array, because mkdtemp replaces the X's in place.
  char pattern[] = "/tmp/sondar-nginx-XXXXXX";
  if (!mkdtemp(pattern)) {
    error_ = "mkdtemp failed";
    return;
  }
  prefix_ = pattern;
  // Another process can take the port between FreeLoopbackPort() releasing it and nginx binding
  // it, so a failed start is retried with a new port, up to three attempts.
  for (int attempt = 0; attempt < 3 && pid_ <= 0; ++attempt) {
    port_ = FreeLoopbackPort(SOCK_STREAM);
    const std::string conf = prefix_ + "/nginx.conf";
    {
      // The inner block closes the stream, so the configuration is fully on disk before nginx
      // reads it.
      std::ofstream out(conf);
      // With no daemon and no master process, nginx stays the very process that was spawned, so
      // its pid is the one to signal and wait for.
      out << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
          << "pid " << prefix_ << "/nginx.pid;\n"
          << "error_log " << prefix_ << "/error.log;\n"
          << "events { worker_connections 64; }\n"
          << "http {\n  access_log off;\n  default_type application/octet-stream;\n"
          << "  client_body_temp_path " << prefix_ << "/body;\n"
          << "  proxy_temp_path " << prefix_ << "/proxy;\n"
          << "  fastcgi_temp_path " << prefix_ << "/fastcgi;\n"
          << "  uwsgi_temp_path " << prefix_ << "/uwsgi;\n"
          << "  scgi_temp_path " << prefix_ << "/scgi;\n"
          << "  server {\n    listen 127.0.0.1:" << port_ << ";\n"
          << "    root " << root_dir << ";\n  }\n}\n";
    }
    std::vector<std::string> args = {nginx, "-p", prefix_ + "/", "-c", conf, "-e", prefix_ + "/error.log"};
    std::vector<char*> argv;
    // The pointers refer into args, which must stay unchanged until the spawn; the list ends with
    // a null pointer.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    // posix_spawn does not search PATH, so nginx must be a path to the program. It returns the
    // error number directly.
    const int rc = posix_spawn(&pid, nginx.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      error_ = "cannot start " + nginx;
      return;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      if (CanConnect(port_)) {
        pid_ = pid;
        break;
      }
      int status;
      // nginx has ended by itself and is now reaped. Clearing pid keeps the code below from
      // killing a process that may since have been given the same number.
      if (waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (pid_ <= 0) {
      if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
      error_ = "nginx did not start: " + ReadFileText(prefix_ + "/error.log");
    }
  }
}

NginxServer::~NginxServer() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    // Waits for the end before the prefix is removed, so nginx is not still writing there.
    waitpid(pid_, nullptr, 0);
  }
  if (!prefix_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(prefix_, ec);
  }
}

std::string NginxServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

// Holding the bound socket keeps other programs off the port for the object's lifetime.
RefusingPort::RefusingPort() {
  fd_ = BoundLoopbackSocket(SOCK_STREAM, 0);  // bound but never listening
  port_ = LocalPort(fd_);
}

RefusingPort::~RefusingPort() { close(fd_); }

ScratchDir::ScratchDir() {
  char pattern[] = "/tmp/sondar-test-XXXXXX";
  if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  // A test may have taken away its own rights to the directory; without them its contents could
  // not be listed or removed. The error_code overloads keep the destructor from throwing.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

}  // namespace sondar::testing
