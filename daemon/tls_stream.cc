#include "tls_stream.h"

#include <cstring>

namespace mirror {
namespace {

// What one TLS connection holds besides its backlog, at its largest: the
// daemon's RSS over 500 connections grew by 85 KiB each for connections
// that sent nothing, 89 KiB after a hello's first 9 bytes, 109 KiB with a
// 16 000-byte ClientHello all but whole, 72 KiB once established (README,
// "Memory"). Asio's record buffer each way and its engine's buffer pair
// (4 x 17 KiB), OpenSSL's state and, during the handshake, its read buffer
// and the ClientHello, whose size the check below bounds. Counted whole from
// the start under the byte cap, so that the cap holds at every stage.
constexpr size_t TLS_HELD = 112 * 1024;

// Real ClientHellos take a few hundred bytes to a few KiB; OpenSSL would take
// one of up to 128 KiB and allocate room for it as soon as its header came.
constexpr size_t MAX_CLIENT_HELLO = 16 * 1024;

// Reading stops while this much of the engine's own answers (alerts, key
// updates) waits for the client to read.
constexpr size_t MAX_BACKLOG = 64 * 1024;

// More key updates than this between two requests end the connection.
constexpr unsigned MAX_KEY_UPDATES = 4;

// Whether the first record's header and the handshake header inside it may
// begin a real ClientHello. What is not a handshake record at all is left to
// the engine, which answers it with an alert.
bool plausible_hello(const std::array<unsigned char, 9>& h) {
  constexpr unsigned char HANDSHAKE = 22, CLIENT_HELLO = 1;
  if (h[0] != HANDSHAKE) return true;
  size_t record = size_t{h[3]} << 8 | h[4];
  size_t hello = size_t{h[6]} << 16 | size_t{h[7]} << 8 | h[8];
  return record >= 4 && h[5] == CLIENT_HELLO && hello <= MAX_CLIENT_HELLO;
}

}  // namespace

size_t BackloggedSocket::read_into(asio::mutable_buffer space, std::error_code& ec) {
  if (refused_) {
    ec = asio::error::connection_aborted;
    return 0;
  }
  if (budget_ == 0 || backlog() >= MAX_BACKLOG) {
    ec = asio::error::would_block;
    return 0;
  }
  size_t room = std::min(space.size(), budget_);
  // The first bytes go in singly counted, so that the hello is checked
  // before any of it reaches the engine.
  if (head_seen_ < head_.size()) room = std::min(room, head_.size() - head_seen_);
  size_t n = socket_.read_some(asio::buffer(space.data(), room), ec);
  if (ec) return 0;
  budget_ -= n;
  if (head_seen_ < head_.size()) {
    std::memcpy(head_.data() + head_seen_, space.data(), n);
    head_seen_ += n;
    if (head_seen_ == head_.size() && !plausible_hello(head_)) {
      refused_ = true;
      ec = asio::error::message_size;
      return 0;
    }
  }
  return n;
}

void BackloggedSocket::drain(std::error_code& ec) {
  ec.clear();
  while (backlog() > 0) {
    size_t n = socket_.write_some(asio::buffer(backlog_.data() + sent_, backlog()), ec);
    if (ec) return;
    sent_ += n;
  }
  backlog_.clear();
  if (backlog_.capacity() > 64 * 1024) std::string().swap(backlog_);
  sent_ = 0;
}

TlsStream::TlsStream(asio::ip::tcp::socket& socket, std::shared_ptr<asio::ssl::context> context)
    : context_(std::move(context)), stream_(socket, *context_) {
  SSL_set_msg_callback(stream_.native_handle(), &TlsStream::on_message);
  SSL_set_msg_callback_arg(stream_.native_handle(), this);
}

// Sees every record header and handshake message the client sends. After
// the handshake, a TLS 1.2 handshake record can only be a renegotiation (the
// engine would answer each ClientHello in it with an alert and read on); a
// TLS 1.3 key update asks for one of ours in return. The refusal makes the
// engine's next read or write fail, so the call in progress ends there.
// (The engine counts itself in its handshake again while it reads a key
// update, so the end of the first handshake is kept here.)
void TlsStream::on_message(int write_p, int, int content_type, const void* buf, size_t len, SSL* ssl, void* arg) {
  auto* self = static_cast<TlsStream*>(arg);
  if (write_p || len == 0 || !self->established_) return;
  const unsigned char first = *static_cast<const unsigned char*>(buf);
  const bool renegotiation =
      content_type == SSL3_RT_HEADER && first == SSL3_RT_HANDSHAKE && SSL_version(ssl) != TLS1_3_VERSION;
  const bool key_update = content_type == SSL3_RT_HANDSHAKE && first == SSL3_MT_KEY_UPDATE;
  if (renegotiation || (key_update && ++self->key_updates_ > MAX_KEY_UPDATES)) self->stream_.next_layer().refuse();
}

void TlsStream::handshake(std::error_code& ec) {
  stream_.handshake(asio::ssl::stream_base::server, ec);
  if (!ec) established_ = true;
  if (!ec && backlog() > 0) drain(ec);
}

size_t TlsStream::read_some(asio::mutable_buffer space, std::error_code& ec) {
  size_t n = stream_.read_some(space, ec);
  if (ec == asio::ssl::error::stream_truncated) ec = asio::error::eof;
  return n;
}

size_t TlsStream::write_some(asio::const_buffer data, std::error_code& ec) {
  drain(ec);
  if (ec) return 0;
  // One record at a time, so that a slow reader holds at most one in the backlog.
  return stream_.write_some(asio::buffer(data, 16 * 1024), ec);
}

size_t TlsStream::held() const { return TLS_HELD + stream_.next_layer().capacity(); }

}  // namespace mirror
