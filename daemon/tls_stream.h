#pragma once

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
    return socket_.read_some(buffers, ec);
  }
  template <typename ConstBuffers>
  size_t write_some(const ConstBuffers& buffers, std::error_code& ec) {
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

 private:
  asio::ip::tcp::socket& socket_;
  std::string backlog_;
  size_t sent_ = 0;
};

/// TLS (1.2 and 1.3, as the context allows) over a client's non-blocking
/// socket, with the socket's manners: a step that cannot go on now fails with
/// would_block, and the caller waits for the socket to be readable, or
/// writable while backlog() is not zero, and tries again.
class TlsStream {
 public:
  TlsStream(asio::ip::tcp::socket& socket, std::shared_ptr<asio::ssl::context> context);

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
  /// Memory the TLS layer holds for this connection, roughly.
  size_t held() const;

 private:
  std::shared_ptr<asio::ssl::context> context_;  // a reload leaves this connection's own
  asio::ssl::stream<BackloggedSocket> stream_;
};

}  // namespace mirror
