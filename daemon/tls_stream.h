#pragma once

#include <array>
#include <memory>
#include <string>
#include <system_error>

#include <asio.hpp>
#include <asio/ssl.hpp>

namespace mirror {

/// The TCP socket under a TLS stream, never blocking and never refusing a
/// write: what the socket does not take at once is held (the rest of a TLS
/// record) and drained when it has room. So the TLS engine never loses half
/// a record to a full socket, and its user waits on the socket as for plain TCP.
///
/// It also keeps the TLS engine on a leash, since one call into the engine
/// goes on for as long as bytes arrive that carry no application data: reads
/// take at most a budget of bytes per pass and none while the backlog is
/// full (both report would_block), the first bytes are checked before the
/// engine sees them, and once refused every read and write fails.
class BackloggedSocket {
 public:
  using lowest_layer_type = asio::ip::tcp::socket::lowest_layer_type;
  using executor_type = asio::ip::tcp::socket::executor_type;

  explicit BackloggedSocket(asio::ip::tcp::socket& socket) : socket_(socket) {}
  lowest_layer_type& lowest_layer() { return socket_.lowest_layer(); }
  const lowest_layer_type& lowest_layer() const { return socket_.lowest_layer(); }
  executor_type get_executor() { return socket_.get_executor(); }

  template <typename MutableBuffers>
  size_t read_some(const MutableBuffers& buffers, std::error_code& ec) {
    auto first = asio::buffer_sequence_begin(buffers);
    return read_into(
        first == asio::buffer_sequence_end(buffers) ? asio::mutable_buffer() : asio::mutable_buffer(*first), ec);
  }
  template <typename ConstBuffers>
  size_t write_some(const ConstBuffers& buffers, std::error_code& ec) {
    if (refused_) {
      ec = asio::error::connection_aborted;
      return 0;
    }
    const size_t total = asio::buffer_size(buffers);
    size_t n = 0;
    ec.clear();
    if (backlog_.size() == sent_) {
      n = socket_.write_some(buffers, ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again)
        ec.clear();
      else if (ec)
        return 0;
    }
    size_t skip = n;
    for (auto b = asio::buffer_sequence_begin(buffers); b != asio::buffer_sequence_end(buffers); ++b) {
      asio::const_buffer piece(*b);
      if (skip >= piece.size()) {
        skip -= piece.size();
        continue;
      }
      piece += skip;
      skip = 0;
      backlog_.append(static_cast<const char*>(piece.data()), piece.size());
    }
    return total;
  }

  /// Writes held bytes; would_block while some remain.
  void drain(std::error_code& ec);
  size_t backlog() const { return backlog_.size() - sent_; }
  size_t capacity() const { return backlog_.capacity(); }
  /// Starts a read pass of at most `bytes`.
  void allow_reading(size_t bytes) { budget_ = bytes; }
  bool budget_spent() const { return budget_ == 0; }
  /// Fails every read and write from now on.
  void refuse() { refused_ = true; }
  bool refused() const { return refused_; }

 private:
  size_t read_into(asio::mutable_buffer space, std::error_code& ec);

  asio::ip::tcp::socket& socket_;
  std::string backlog_;
  size_t sent_ = 0;
  size_t budget_ = 0;
  bool refused_ = false;
  std::array<unsigned char, 9> head_{};  // the first record's header and its first handshake header
  size_t head_seen_ = 0;
};

/// TLS (1.2 and 1.3, as the context allows) over a client's non-blocking
/// socket, with the socket's manners: a step that cannot go on now fails with
/// would_block, and the caller waits for the socket to be readable, or
/// writable while backlog() is not zero, or, when budget_spent(), comes back
/// later without waiting, and tries again.
///
/// A client that renegotiates, or sends key updates again and again between
/// requests, is refused: each costs the daemon work and carries no request.
class TlsStream {
 public:
  TlsStream(asio::ip::tcp::socket& socket, std::shared_ptr<asio::ssl::context> context);

  /// Starts a pass of reading (the handshake's included) of at most `bytes` from the socket.
  void allow_reading(size_t bytes) { stream_.next_layer().allow_reading(bytes); }
  bool budget_spent() const { return stream_.next_layer().budget_spent(); }
  /// Carries the server's side of the handshake on; no error once it is done.
  void handshake(std::error_code& ec);
  /// Decrypted bytes; eof when the client has ended the stream, with or
  /// without a TLS goodbye.
  size_t read_some(asio::mutable_buffer space, std::error_code& ec);
  /// Encrypts and sends what it can; would_block while earlier records wait.
  size_t write_some(asio::const_buffer data, std::error_code& ec);
  /// Sends what waits of earlier records; would_block while some remain.
  void drain(std::error_code& ec) { stream_.next_layer().drain(ec); }
  size_t backlog() const { return stream_.next_layer().backlog(); }
  /// The client misbehaved after the handshake; the connection is to end.
  bool refused() const { return stream_.next_layer().refused(); }
  /// A whole request arrived: key updates are counted afresh.
  void request_done() { key_updates_ = 0; }
  /// Memory the TLS layer holds for this connection, at most.
  size_t held() const;

 private:
  static void on_message(int write_p, int version, int content_type, const void* buf, size_t len, SSL* ssl, void* arg);

  std::shared_ptr<asio::ssl::context> context_;  // a reload leaves this connection's own
  asio::ssl::stream<BackloggedSocket> stream_;
  bool established_ = false;
  unsigned key_updates_ = 0;
};

}  // namespace mirror
