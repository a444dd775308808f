#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio.hpp>

namespace kelvaro {

using Clock = std::chrono::steady_clock;

/// A failed socket step: its kind picks the error line and the failure kind
/// of the report, `text` is what follows the colon.
struct StepError {
  enum Kind { Expired, Refused, AddressInUse, Other };
  Kind kind;
  std::string text;
};

/// The step error of a failed socket call, its kind read from the error code.
StepError step_error(const std::error_code& ec, std::string text);

/// The texts of an exceeded time limit and of a read at the end of the stream.
inline constexpr const char* EXPIRED_TEXT = "execution expired";
inline constexpr const char* EOF_TEXT = "end of file reached";

/// A layer the bytes of a TCP connection go through once it is set (TLS).
class StreamLayer {
 public:
  using Handler = std::function<void(const std::error_code&, size_t)>;
  virtual ~StreamLayer() = default;
  /// Writes `data` whole; it stays valid until the handler runs.
  virtual void async_write(std::string_view data, Handler handler) = 0;
  virtual void async_read_some(asio::mutable_buffer space, Handler handler) = 0;
};

/// One UDP or TCP socket whose every blocking step ends by a deadline, and the
/// buffered reader over it. UDP datagrams are read whole and joined in order
/// of arrival, so both transports read as one byte stream. Failures throw StepError.
class DeadlineSocket {
 public:
  DeadlineSocket() = default;
  DeadlineSocket(const DeadlineSocket&) = delete;
  DeadlineSocket& operator=(const DeadlineSocket&) = delete;

  asio::io_context& context() { return context_; }

  /// Opens a UDP socket bound to `local` and connected to `peer` (never waits on the network).
  void open_udp(const asio::ip::udp::endpoint& local, const asio::ip::udp::endpoint& peer);
  /// Opens a TCP connection from `local` to the first of `peers` that accepts,
  /// each on a fresh socket, all within one deadline.
  void connect_tcp(const asio::ip::tcp::endpoint& local, const std::vector<asio::ip::tcp::endpoint>& peers,
                   Clock::time_point deadline);
  /// Adopts a socket that is already connected (tests, fuzzing).
  void adopt(asio::ip::tcp::socket socket);
  void adopt(asio::ip::udp::socket socket);

  /// The TCP connection, null before connect_tcp or adopt (for a layer over it).
  asio::ip::tcp::socket* tcp_socket() { return tcp_ ? &*tcp_ : nullptr; }
  /// From now on every byte sent and read goes through `layer`.
  void set_layer(std::unique_ptr<StreamLayer> layer) { layer_ = std::move(layer); }
  /// Runs the event loop until `done` or the deadline; on the deadline cancels
  /// the pending operation, lets it complete as aborted and throws Expired.
  void wait(const bool& done, Clock::time_point deadline);

  bool is_open() const { return udp_.has_value() || tcp_.has_value(); }
  /// "<local address>:<port> to <peer address>:<port>", numeric.
  std::string connection_text() const;
  /// The local port, 0 when unknown.
  unsigned short local_port() const;

  /// Sends `data` whole: one datagram, or the stream's next bytes.
  void send(std::string_view data, Clock::time_point deadline);
  /// UDP: after the next send, the same datagram goes again `gaps[i]` after
  /// the one before, as long as some wait on this socket is still going on.
  void resend_after(std::vector<Clock::duration> gaps) { gaps_ = std::move(gaps); }
  /// How often the last datagram went out, resends included.
  unsigned sends() const { return sends_; }
  /// UDP: how each datagram that arrives joins the stream; by default whole,
  /// in order of arrival.
  using Joiner = std::function<void(std::string_view datagram, std::string& stream)>;
  void set_joiner(Joiner joiner) { joiner_ = std::move(joiner); }

  /// Bytes up to and including `mark`; what is left when the stream ends
  /// first; fails with EOF_TEXT when nothing at all is left. Fails when more
  /// than `limit` bytes arrive without the mark.
  std::string read_until(std::string_view mark, Clock::time_point deadline, size_t limit);
  /// `n` bytes, or fewer when the stream ends first; fails with EOF_TEXT when
  /// nothing is left and n > 0.
  std::string read_bytes(size_t n, Clock::time_point deadline);

 private:
  bool fill(Clock::time_point deadline);
  std::string take(size_t n);
  void resend();

  asio::io_context context_;
  std::optional<asio::ip::udp::socket> udp_;
  std::optional<asio::ip::tcp::socket> tcp_;
  std::unique_ptr<StreamLayer> layer_;  // declared after the socket it uses, so it goes first
  std::string buffer_;                  // received bytes not yet consumed
  size_t scanned_ = 0;                  // how far buffer_ was already searched for the current mark
  bool ended_ = false;                  // the peer ended the stream: never read again
  std::vector<Clock::duration> gaps_;   // resends still to come, the next first
  std::string resent_;                  // the datagram they send
  Clock::time_point next_send_ = Clock::time_point::max();
  unsigned sends_ = 0;
  Joiner joiner_;
  std::string datagram_;  // room for one received datagram while a joiner is set
};

}  // namespace kelvaro
