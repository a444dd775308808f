#include "server.h"

#include <array>
#include <set>

#include "mirror.h"

namespace mirror {
namespace {

using asio::ip::tcp;
using asio::ip::udp;

// IPv4 clients of a dual-stack socket appear as ::ffff:a.b.c.d; show them as IPv4.
std::string address_text(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
  return a.to_string();
}

std::string endpoint_text(const asio::ip::address& a, unsigned short port) {
  return address_text(a) + ":" + std::to_string(port);
}

class Connection;

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  asio::io_context& io;
  ServerOptions options;
  std::function<void(const std::string&)> log;
  struct Port {
    udp::socket udp_socket;
    tcp::acceptor acceptor;
    std::array<char, 65536> datagram{};
    udp::endpoint sender;
    explicit Port(asio::io_context& context) : udp_socket(context), acceptor(context) {}
  };
  std::vector<std::unique_ptr<Port>> ports;
  std::set<std::shared_ptr<Connection>> connections;
  bool stopped = false;

  Impl(asio::io_context& context, const ServerOptions& opts, std::function<void(const std::string&)> logger)
      : io(context), options(opts), log(std::move(logger)) {}

  void bind() {
    for (unsigned short wanted : options.ports) {
      ports.push_back(std::make_unique<Port>(io));
      bind(*ports.back(), wanted);
    }
  }

  void bind(Port& p, unsigned short wanted) {
    auto& acceptor = p.acceptor;
    auto& udp_socket = p.udp_socket;
    auto address = asio::ip::make_address(options.address);
    // With port 0 the system picks the TCP port; the UDP socket must then get
    // the same one, which may be taken: try a few times.
    for (int attempt = 0;; ++attempt) {
      std::error_code ec;
      acceptor = tcp::acceptor(io);
      acceptor.open(address.is_v6() ? tcp::v6() : tcp::v4());
      acceptor.set_option(tcp::acceptor::reuse_address(true));
      acceptor.bind(tcp::endpoint(address, wanted));
      acceptor.listen(asio::socket_base::max_listen_connections);
      unsigned short port = acceptor.local_endpoint().port();
      udp_socket = udp::socket(io);
      udp_socket.open(address.is_v6() ? udp::v6() : udp::v4());
      udp_socket.bind(udp::endpoint(address, port), ec);
      if (!ec) return;
      if (wanted != 0 || attempt >= 50) throw std::system_error(ec, "udp bind");
    }
  }

  void receive_datagram(Port& p);
  void accept(Port& p);
  void handle_datagram(Port& p, size_t size);
};

namespace {

// One TCP client: reads one request within the idle limit, answers, closes.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<Server::Impl> server, tcp::socket socket)
      : server_(std::move(server)), socket_(std::move(socket)), timer_(server_->io) {
    std::error_code ec;
    auto peer = socket_.remote_endpoint(ec);
    peer_ = ec ? "?" : endpoint_text(peer.address(), peer.port());
    source_ = Source{"tcp", ec ? "?" : address_text(peer.address()), ec ? static_cast<unsigned short>(0) : peer.port()};
  }

  void start() {
    timer_.expires_after(server_->options.idle_timeout);
    timer_.async_wait([self = shared_from_this()](const std::error_code& ec) {
      if (!ec) self->finish("timed out after " + std::to_string(self->buffer_.size()) + " bytes");
    });
    read();
  }

  void close() {
    std::error_code ignored;
    timer_.cancel();
    socket_.close(ignored);
  }

 private:
  void read() {
    socket_.async_read_some(asio::buffer(chunk_), [self = shared_from_this()](const std::error_code& ec, size_t n) {
      self->on_read(ec, n);
    });
  }

  void on_read(const std::error_code& ec, size_t n) {
    if (writing_ || finished_) return;
    buffer_.append(chunk_.data(), n);
    if (!head_end_) {
      if (auto end = header_end(buffer_)) {
        head_end_ = *end;
        std::string_view head(buffer_.data(), *end);
        if (!is_invite(head)) return reject("not an INVITE");
        auto length = request_content_length(head);
        if (length && *length < 0) return reject("bad Content-Length");
        body_length_ = length ? static_cast<size_t>(*length) : 0;
        if (body_length_ > MAX_BODY) return reject("body too large (" + std::to_string(body_length_) + " bytes)");
      } else if (buffer_.size() > MAX_HEADER) {
        return reject("header block too large");
      }
    }
    if (head_end_ && buffer_.size() >= *head_end_ + body_length_) return answer();
    if (ec) return finish(ec == asio::error::eof ? "closed by peer after " + std::to_string(buffer_.size()) + " bytes"
                                                 : ec.message());
    read();
  }

  void answer() {
    std::string_view all(buffer_);
    std::string_view head = all.substr(0, *head_end_);
    std::string_view body = all.substr(*head_end_, body_length_);
    auto [first, second] = mirror_responses(head, body, source_);
    send(first + second, "mirrored " + std::to_string(head.size() + body.size()) + " bytes");
  }

  void reject(const std::string& why) {
    std::string_view head = head_end_ ? std::string_view(buffer_).substr(0, *head_end_) : std::string_view{};
    send(make_response(400, "Bad Request", head, "", source_), "rejected: " + why);
  }

  // The idle timer keeps running while the reply is written, so a client that
  // never reads cannot hold the connection open.
  void send(std::string reply, std::string outcome) {
    writing_ = true;
    reply_ = std::move(reply);
    asio::async_write(socket_, asio::buffer(reply_),
                      [self = shared_from_this(), outcome](const std::error_code& ec, size_t) {
                        std::error_code ignored;
                        self->socket_.shutdown(tcp::socket::shutdown_send, ignored);
                        self->finish(ec ? outcome + ", reply failed: " + ec.message() : outcome);
                      });
  }

  // Logs the outcome once and drops the connection.
  void finish(const std::string& outcome) {
    if (finished_) return;
    finished_ = true;
    server_->log("tcp " + peer_ + " " + outcome);
    close();
    server_->connections.erase(shared_from_this());
  }

  std::shared_ptr<Server::Impl> server_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  std::string peer_;
  Source source_;
  std::array<char, 16384> chunk_{};
  std::string buffer_;
  std::string reply_;
  std::optional<size_t> head_end_;
  size_t body_length_ = 0;
  bool writing_ = false;   // the reply is on its way; further input is ignored
  bool finished_ = false;  // logged and closed
};

}  // namespace

void Server::Impl::receive_datagram(Port& p) {
  p.udp_socket.async_receive_from(asio::buffer(p.datagram), p.sender,
                                  [self = shared_from_this(), &p](const std::error_code& ec, size_t n) {
                                    if (self->stopped) return;
                                    if (!ec) self->handle_datagram(p, n);
                                    // Errors such as ICMP-induced refusals concern one peer only: keep serving.
                                    self->receive_datagram(p);
                                  });
}

void Server::Impl::handle_datagram(Port& p, size_t size) {
  auto& sender = p.sender;
  auto& udp_socket = p.udp_socket;
  std::string_view data(p.datagram.data(), size);
  std::string from = "udp " + endpoint_text(sender.address(), sender.port()) + " ";
  // Bad datagrams get no answer: a reply to a forged source would only serve
  // as a reflector.
  auto end = header_end(data);
  if (!end) return log(from + "ignored: no end of header block (" + std::to_string(size) + " bytes)");
  std::string_view head = data.substr(0, *end);
  if (!is_invite(head)) return log(from + "ignored: not an INVITE");
  auto [first, second] = mirror_responses(head, data.substr(*end), Source{"udp", address_text(sender.address()), sender.port()});
  std::error_code ec;
  udp_socket.send_to(asio::buffer(first), sender, 0, ec);
  if (!ec) udp_socket.send_to(asio::buffer(second), sender, 0, ec);
  log(from + (ec ? "reply failed: " + ec.message() : "mirrored " + std::to_string(size) + " bytes"));
}

void Server::Impl::accept(Port& p) {
  p.acceptor.async_accept([self = shared_from_this(), &p](const std::error_code& ec, tcp::socket socket) {
    if (self->stopped) return;
    if (!ec) {
      if (self->connections.size() >= self->options.max_connections) {
        std::error_code ignored;
        auto peer = socket.remote_endpoint(ignored);
        self->log("tcp " + endpoint_text(peer.address(), peer.port()) + " refused: too many connections");
        socket.close(ignored);
      } else {
        auto connection = std::make_shared<Connection>(self, std::move(socket));
        self->connections.insert(connection);
        connection->start();
      }
    }
    self->accept(p);
  });
}

Server::Server(asio::io_context& io, const ServerOptions& options, std::function<void(const std::string&)> log)
    : impl_(std::make_shared<Impl>(io, options, std::move(log))) {
  impl_->bind();
}

Server::~Server() { stop(); }

std::vector<unsigned short> Server::ports() const {
  std::vector<unsigned short> out;
  for (auto& p : impl_->ports) out.push_back(p->acceptor.local_endpoint().port());
  return out;
}

void Server::start() {
  for (auto& p : impl_->ports) {
    impl_->receive_datagram(*p);
    impl_->accept(*p);
  }
}

void Server::stop() {
  if (impl_->stopped) return;
  impl_->stopped = true;
  std::error_code ignored;
  for (auto& p : impl_->ports) {
    p->acceptor.close(ignored);
    p->udp_socket.close(ignored);
  }
  auto open = std::move(impl_->connections);
  for (auto& c : open) c->close();
}

}  // namespace mirror
