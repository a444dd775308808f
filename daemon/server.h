#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <asio.hpp>

namespace mirror {

struct ServerOptions {
  std::string address = "0.0.0.0";
  std::vector<unsigned short> ports{5060};  // each UDP and TCP; 0: any port free for both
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

  /// The ports listened on, in the order given (0 replaced by the port picked).
  std::vector<unsigned short> ports() const;
  unsigned short port() const { return ports().front(); }
  /// Starts serving; returns at once.
  void start();
  /// Closes the listening sockets and every open connection.
  void stop();

  struct Impl;  // public so the per-connection code in server.cc can name it

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace mirror
