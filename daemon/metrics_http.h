#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio.hpp>

namespace mirror {

namespace detail {
class MetricsListener;
}

/// What the bytes a scraper has sent so far amount to.
struct HttpRequestHead {
  enum Kind { need_more, complete, bad } kind = need_more;
  std::string method;  // set when complete
  std::string target;  // set when complete
};

/// Reads an HTTP/1.x request head (request line, headers, empty line) from
/// the start of `data`. Bad: a malformed request line, a head longer than
/// `max_bytes`, or a NUL or other control byte where text belongs.
HttpRequestHead parse_http_request_head(std::string_view data, size_t max_bytes);

/// The whole response for a parsed head: 200 with `render()` for GET (or HEAD,
/// without the body) of /metrics, 404 for other paths, 405 for other methods,
/// 400 for a bad head. Always "Connection: close".
std::string http_response_for(const HttpRequestHead& head, const std::function<std::string()>& render);

/// "ADDR:PORT" as given to --metrics: an IPv4 address, or an IPv6 address in
/// brackets ("[::1]:9100"), and a port from 0 to 65535.
std::optional<asio::ip::tcp::endpoint> parse_metrics_endpoint(std::string_view text);

struct MetricsServerLimits {
  size_t max_request_bytes = 4096;
  std::chrono::milliseconds read_deadline{2000};  // for the whole request head
  size_t max_connections = 16;                    // beyond that new ones are closed at once
};

/// A tiny HTTP/1.0-style server for Prometheus scrapes on the daemon's own
/// event loop: one request per connection, answered and closed. `render` is
/// called on the io_context's thread for each GET /metrics.
class MetricsServer {
 public:
  /// Binds and starts accepting (work happens while `io` runs); throws
  /// std::system_error when it cannot bind.
  MetricsServer(asio::io_context& io, const asio::ip::tcp::endpoint& endpoint, std::function<std::string()> render,
                MetricsServerLimits limits = {});
  ~MetricsServer();
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  asio::ip::tcp::endpoint local_endpoint() const;
  /// Stops accepting and closes every open connection; idempotent.
  void stop();

 private:
  std::shared_ptr<detail::MetricsListener> listener_;
};

}  // namespace mirror
