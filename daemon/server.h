#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <asio.hpp>

namespace mirror {

struct ServerOptions {
  std::string address = "0.0.0.0";
  unsigned short port = 5060;  // 0: any port free for both UDP and TCP
  std::chrono::milliseconds idle_timeout{5000};
  size_t max_connections = 512;
};

/// Mirrors SIP INVITEs over UDP and TCP on one port. Single-threaded: all work
/// runs on the given io_context; many clients are served at once.
class Server {
 public:
  /// Binds both sockets; throws std::system_error when it cannot.
  Server(asio::io_context& io, const ServerOptions& options, std::function<void(const std::string&)> log);
  ~Server();

  /// The port both sockets are bound to.
  unsigned short port() const;
  /// Starts serving; returns at once.
  void start();
  /// Closes the listening sockets and every open connection.
  void stop();

  struct Impl;  // public so the per-connection code in server.cc can name it

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace mirror
