#pragma once

#include <memory>
#include <string>
#include <vector>

#include <asio.hpp>

namespace asio::ssl {
class context;
}

namespace mirror {

class TlsStream;

/// One TCP client, plain or over TLS. Moves bytes and nothing else: reads into input(), writes
/// what it is given in order, closes when told. What the bytes mean and when
/// a connection has to go is its owner's business.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  class Owner {
   public:
    /// New bytes are in input(), or the peer has closed its side (peer_closed()).
    virtual void on_input(Connection& connection) = 0;
    /// Queued bytes have been written; fewer are held.
    virtual void on_written(Connection& connection) = 0;
    /// The connection is closed, whoever closed it; called once, never from
    /// inside send().
    virtual void on_end(Connection& connection) = 0;
    /// The TLS handshake failed (the connection then ends).
    virtual void on_handshake_failed(Connection&) {}

   protected:
    ~Owner() = default;
  };

  /// `scratch` is the event loop's read buffer, shared by its connections;
  /// input() never grows past `max_input` bytes. With `tls`, the client is
  /// to speak TLS first: the handshake goes before any input.
  Connection(asio::ip::tcp::socket socket, const asio::ip::tcp::endpoint& peer, Owner& owner,
             std::vector<char>& scratch, size_t max_input, std::shared_ptr<asio::ssl::context> tls = nullptr);
  ~Connection();

  void start();
  const asio::ip::tcp::endpoint& peer() const { return peer_; }
  const std::string& input() const { return input_; }
  /// Memory the connection holds for its input and its unsent output; all of
  /// it is freed when the connection closes.
  size_t held() const;
  bool is_tls() const { return tls_ != nullptr; }
  /// Drops `n` bytes from the front of input().
  void consume(size_t n);
  bool peer_closed() const { return peer_closed_; }
  /// Queues bytes for writing, after everything queued before; takes over
  /// their buffer when nothing else is queued.
  void send(std::string bytes);
  /// An empty buffer for the next bytes to send(): the room of those sent
  /// last when all of them have gone, so that a persistent client's answers
  /// allocate nothing.
  std::string output_buffer();
  /// Reads no more; closes once everything queued is written.
  void close_when_sent();
  /// Closes at once and frees the buffers.
  void close();

 private:
  void handshake();
  void wait(asio::socket_base::wait_type type, void (Connection::*then)());
  size_t read_some(asio::mutable_buffer space, std::error_code& ec);
  size_t write_some(asio::const_buffer data, std::error_code& ec);
  size_t backlog() const;
  void pump();
  void later(void (Connection::*step)());
  void grow_input(size_t more);
  void flush();
  void fail();
  bool reading_wanted() const;
  size_t unsent() const { return output_.size() - sent_; }

  asio::ip::tcp::socket socket_;
  std::unique_ptr<TlsStream> tls_;  // refers to socket_, so declared after it
  asio::ip::tcp::endpoint peer_;
  Owner& owner_;
  std::vector<char>& scratch_;
  size_t max_input_;
  std::string input_;
  std::string output_;  // queued for the socket; the first sent_ bytes have gone
  size_t sent_ = 0;
  bool waiting_read_ = false;
  bool waiting_write_ = false;
  bool resume_posted_ = false;
  bool peer_closed_ = false;
  bool closing_ = false;
  bool failed_ = false;  // a write failed; closing is on its way
  bool closed_ = false;
};

}  // namespace mirror
