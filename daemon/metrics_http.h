#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/ip/tcp.hpp>

struct MHD_Daemon;

namespace mirror {

/// "ADDR:PORT" as given to --metrics: an IPv4 address, or an IPv6 address in
/// brackets ("[::1]:9100"), or nothing for every address (":9560"), and a
/// port from 0 to 65535.
std::optional<asio::ip::tcp::endpoint> parse_metrics_endpoint(std::string_view text);

struct MetricsServerLimits {
  unsigned max_connections =
      16;  // beyond that the oldest with its request unfinished gives way, else the newcomer is closed
  unsigned max_per_address = 4;                      // beyond that one address's new ones are closed at once
  std::chrono::seconds timeout{2};                   // a connection silent this long is closed
  std::chrono::milliseconds request_deadline{3000};  // a request not whole this long after the connection is closed
  size_t memory_per_connection = 8192;               // the request head and the answer's head; a longer head gets 431
};

/// Serves the Prometheus scrape (GET or HEAD /metrics; 404 for other paths,
/// 405 for other methods) on a thread of its own, away from the event loops
/// that serve probes. `render` is called on that thread, once per scrape.
/// Clients that send their request a byte at a time hold no place for long:
/// each has a deadline for its whole request, and a full server makes room
/// for a newcomer by closing the oldest whose request is not yet whole.
class MetricsServer {
 public:
  /// Binds and starts serving; throws std::system_error when it cannot.
  MetricsServer(const asio::ip::tcp::endpoint& endpoint, std::function<std::string()> render,
                MetricsServerLimits limits = {});
  ~MetricsServer();
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  asio::ip::tcp::endpoint local_endpoint() const { return local_; }
  /// Closes the listener and every open connection; idempotent.
  void stop();

  struct Scrapes;  // what the library's thread works with

 private:
  std::unique_ptr<Scrapes> scrapes_;
  asio::ip::tcp::endpoint local_;
  MHD_Daemon* daemon_ = nullptr;
};

}  // namespace mirror
