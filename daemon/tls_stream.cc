#include "tls_stream.h"

namespace mirror {
namespace {

// What the TLS stream keeps per connection besides OpenSSL's own state: one
// record buffer each way (Asio's), and OpenSSL's session and engine. Counted
// under the byte cap like a connection's other buffers.
constexpr size_t TLS_OVERHEAD = 2 * 17 * 1024 + 8 * 1024;

}  // namespace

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
    : context_(std::move(context)), stream_(socket, *context_) {}

void TlsStream::handshake(std::error_code& ec) {
  stream_.handshake(asio::ssl::stream_base::server, ec);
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

size_t TlsStream::held() const { return TLS_OVERHEAD + stream_.next_layer().capacity(); }

}  // namespace mirror
