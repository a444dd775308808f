#include "metrics_http.h"

#include <array>
#include <set>
#include <system_error>
#include <utility>

namespace mirror {

using asio::ip::tcp;

HttpRequestHead parse_http_request_head(std::string_view data, size_t max_bytes) {
  HttpRequestHead head;
  size_t end = data.find("\r\n\r\n");
  size_t scanned = end == std::string_view::npos ? data.size() : end + 4;
  if (scanned > max_bytes) return {HttpRequestHead::bad, {}, {}};
  for (size_t i = 0; i < scanned; ++i) {
    unsigned char c = static_cast<unsigned char>(data[i]);
    if ((c < 0x20 && c != '\r' && c != '\n' && c != '\t') || c == 0x7f) return {HttpRequestHead::bad, {}, {}};
  }
  // The request line can be judged before the head is complete: junk gets its
  // 400 at once instead of waiting for the deadline.
  size_t line_end = data.find("\r\n");
  std::string_view line = data.substr(0, line_end == std::string_view::npos ? data.size() : line_end);
  size_t sp1 = line.find(' ');
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (line_end == std::string_view::npos) {
    // Incomplete: only refuse what can no longer become a valid line.
    for (char c : line.substr(0, sp1))
      if (c < 'A' || c > 'Z') return {HttpRequestHead::bad, {}, {}};
    return head;
  }
  if (sp1 == 0 || sp1 == std::string_view::npos || sp2 == std::string_view::npos || sp2 == sp1 + 1)
    return {HttpRequestHead::bad, {}, {}};
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  for (char c : method)
    if (c < 'A' || c > 'Z') return {HttpRequestHead::bad, {}, {}};
  if (target.front() != '/' || target.find(' ') != std::string_view::npos) return {HttpRequestHead::bad, {}, {}};
  if (version != "HTTP/1.0" && version != "HTTP/1.1") return {HttpRequestHead::bad, {}, {}};
  if (end == std::string_view::npos) return head;
  return {HttpRequestHead::complete, std::string(method), std::string(target)};
}

namespace {

std::string response(std::string_view status, std::string_view content_type, std::string_view body,
                     bool with_body = true) {
  std::string r = "HTTP/1.0 ";
  r += status;
  r += "\r\nContent-Type: ";
  r += content_type;
  r += "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  if (with_body) r += body;
  return r;
}

}  // namespace

std::string http_response_for(const HttpRequestHead& head, const std::function<std::string()>& render) {
  if (head.kind != HttpRequestHead::complete) return response("400 Bad Request", "text/plain", "bad request\n");
  std::string_view path = head.target;
  path = path.substr(0, path.find('?'));
  if (path != "/metrics") return response("404 Not Found", "text/plain", "not found; try /metrics\n");
  if (head.method != "GET" && head.method != "HEAD")
    return response("405 Method Not Allowed", "text/plain", "only GET\n");
  return response("200 OK", "text/plain; version=0.0.4; charset=utf-8", render(), head.method == "GET");
}

std::optional<tcp::endpoint> parse_metrics_endpoint(std::string_view text) {
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon), port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    if (host.find(':') == std::string_view::npos) return std::nullopt;
  } else if (host.find(':') != std::string_view::npos) {
    return std::nullopt;  // IPv6 needs its brackets
  }
  if (port.empty() || port.size() > 5) return std::nullopt;
  unsigned long n = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<unsigned long>(c - '0');
  }
  if (n > 65535) return std::nullopt;
  std::error_code ec;
  auto address = asio::ip::make_address(std::string(host), ec);
  if (ec) return std::nullopt;
  return tcp::endpoint(address, static_cast<unsigned short>(n));
}

namespace detail {

class MetricsConnection;

// Owns the acceptor and every open connection, so that stop() reaches them
// all and no handler outlives what it touches.
class MetricsListener : public std::enable_shared_from_this<MetricsListener> {
 public:
  MetricsListener(asio::io_context& io, std::function<std::string()> render, MetricsServerLimits limits)
      : io_(io), acceptor_(io), render_(std::move(render)), limits_(limits) {}

  void listen(const tcp::endpoint& endpoint) {
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen(64);
  }
  void accept();
  void stop();
  void remove(const std::shared_ptr<MetricsConnection>& c) { connections_.erase(c); }

  tcp::endpoint local_endpoint() const { return acceptor_.local_endpoint(); }
  const std::function<std::string()>& render() const { return render_; }
  const MetricsServerLimits& limits() const { return limits_; }
  asio::io_context& io() { return io_; }

 private:
  asio::io_context& io_;
  tcp::acceptor acceptor_;
  std::function<std::string()> render_;
  MetricsServerLimits limits_;
  std::set<std::shared_ptr<MetricsConnection>> connections_;
  bool stopped_ = false;
};

// One scrape: read the head within the deadline, write the answer, close.
class MetricsConnection : public std::enable_shared_from_this<MetricsConnection> {
 public:
  MetricsConnection(std::shared_ptr<MetricsListener> listener, tcp::socket socket)
      : listener_(std::move(listener)), socket_(std::move(socket)), timer_(listener_->io()) {}

  void start() {
    timer_.expires_after(listener_->limits().read_deadline);
    timer_.async_wait([self = shared_from_this()](const std::error_code& ec) {
      if (!ec) self->close();
    });
    read();
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    timer_.cancel();
    std::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    listener_->remove(shared_from_this());
  }

 private:
  void read() {
    socket_.async_read_some(asio::buffer(chunk_), [self = shared_from_this()](const std::error_code& ec, size_t n) {
      if (self->closed_) return;
      if (ec) return self->close();
      self->request_.append(self->chunk_.data(), n);
      HttpRequestHead head = parse_http_request_head(self->request_, self->listener_->limits().max_request_bytes);
      if (head.kind == HttpRequestHead::need_more) return self->read();
      self->write(http_response_for(head, self->listener_->render()));
    });
  }

  void write(std::string text) {
    response_ = std::move(text);
    asio::async_write(socket_, asio::buffer(response_), [self = shared_from_this()](const std::error_code& ec, size_t) {
      if (ec || self->closed_) return self->close();
      // HTTP/1.0 style: one answer, then the end of the stream. Closing with
      // unread request bytes would send a reset that can destroy the answer
      // in flight, so end our side and drain until the client closes or the
      // deadline comes.
      std::error_code ignored;
      self->socket_.shutdown(tcp::socket::shutdown_send, ignored);
      self->drain();
    });
  }

  void drain() {
    socket_.async_read_some(asio::buffer(chunk_), [self = shared_from_this()](const std::error_code& ec, size_t) {
      if (self->closed_) return;
      if (ec) return self->close();
      self->drain();
    });
  }

  std::shared_ptr<MetricsListener> listener_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  std::array<char, 1024> chunk_{};
  std::string request_;
  std::string response_;
  bool closed_ = false;
};

void MetricsListener::accept() {
  acceptor_.async_accept([self = shared_from_this()](const std::error_code& ec, tcp::socket socket) {
    if (self->stopped_) return;
    if (ec) {
      // Out of descriptors and the like: try again a little later rather than spin.
      auto timer = std::make_shared<asio::steady_timer>(self->io_, std::chrono::milliseconds(100));
      timer->async_wait([self, timer](const std::error_code&) {
        if (!self->stopped_) self->accept();
      });
      return;
    }
    if (self->connections_.size() < self->limits_.max_connections) {
      auto c = std::make_shared<MetricsConnection>(self, std::move(socket));
      self->connections_.insert(c);
      c->start();
    }  // else the socket closes as it goes out of scope
    self->accept();
  });
}

void MetricsListener::stop() {
  if (stopped_) return;
  stopped_ = true;
  std::error_code ignored;
  acceptor_.close(ignored);
  auto open = std::move(connections_);
  connections_.clear();
  for (const auto& c : open) c->close();
}

}  // namespace detail

MetricsServer::MetricsServer(asio::io_context& io, const tcp::endpoint& endpoint, std::function<std::string()> render,
                             MetricsServerLimits limits)
    : listener_(std::make_shared<detail::MetricsListener>(io, std::move(render), limits)) {
  listener_->listen(endpoint);
  listener_->accept();
}

MetricsServer::~MetricsServer() { stop(); }

tcp::endpoint MetricsServer::local_endpoint() const { return listener_->local_endpoint(); }

void MetricsServer::stop() { listener_->stop(); }

}  // namespace mirror
