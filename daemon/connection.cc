#include "connection.h"

#include <algorithm>

#include "tls_stream.h"

namespace mirror {
namespace {

// A client that does not read its responses stops being read from.
constexpr size_t MAX_UNSENT = 64 * 1024;
// Bytes read from a socket in one go before the loop's other clients get their turn.
constexpr size_t READ_BUDGET = 64 * 1024;
constexpr size_t KEEP_IDLE_INPUT = 4096;  // a probe's request is about 900 bytes

bool would_block(const std::error_code& ec) { return ec == asio::error::would_block || ec == asio::error::try_again; }

}  // namespace

Connection::Connection(asio::ip::tcp::socket socket, const asio::ip::tcp::endpoint& peer, Owner& owner,
                       std::vector<char>& scratch, size_t max_input, std::shared_ptr<asio::ssl::context> tls)
    : socket_(std::move(socket)), peer_(peer), owner_(owner), scratch_(scratch), max_input_(max_input) {
  std::error_code ignored;
  socket_.non_blocking(true, ignored);
  if (tls) tls_ = std::make_unique<TlsStream>(socket_, std::move(tls));
}

Connection::~Connection() = default;

void Connection::start() {
  if (tls_)
    handshake();
  else
    pump();
}

size_t Connection::held() const { return input_.capacity() + output_.capacity() + (tls_ ? tls_->held() : 0); }

// The one place that tells plain TCP from TLS: bytes in and out, and the
// encrypted bytes that wait for room in the socket.
size_t Connection::read_some(asio::mutable_buffer space, std::error_code& ec) {
  return tls_ ? tls_->read_some(space, ec) : socket_.read_some(space, ec);
}
size_t Connection::write_some(asio::const_buffer data, std::error_code& ec) {
  return tls_ ? tls_->write_some(data, ec) : socket_.write_some(data, ec);
}
size_t Connection::backlog() const { return tls_ ? tls_->backlog() : 0; }

// The TLS handshake waits on the socket as reading does, its records to the
// client going out first. A client that never finishes it sends no byte of a
// request, so the first-byte limit ends it. Its reading has a budget as
// any other pass.
void Connection::handshake() {
  if (closed_) return;
  std::error_code ec;
  tls_->allow_reading(READ_BUDGET);
  tls_->handshake(ec);
  if (!ec) return pump();
  if (would_block(ec)) {
    tls_->drain(ec);
    if (!ec || would_block(ec)) {
      const bool for_write = backlog() > 0;
      if (!for_write && tls_->budget_spent()) return later(&Connection::handshake);
      bool& waiting = for_write ? waiting_write_ : waiting_read_;
      if (waiting) return;
      waiting = true;
      socket_.async_wait(for_write ? asio::ip::tcp::socket::wait_write : asio::ip::tcp::socket::wait_read,
                         [self = shared_from_this(), for_write](const std::error_code& wait_ec) {
                           (for_write ? self->waiting_write_ : self->waiting_read_) = false;
                           if (self->closed_) return;
                           if (wait_ec) return self->close();
                           self->handshake();
                         });
      return;
    }
  }
  // Refused (an old protocol version, plain text, a bad record): the alert
  // goes out if the socket takes it at once, and the connection ends.
  auto self = shared_from_this();
  tls_->drain(ec);
  owner_.on_handshake_failed(*this);
  close();
}

bool Connection::reading_wanted() const {
  return !closed_ && !closing_ && !failed_ && !peer_closed_ && input_.size() < max_input_ &&
         unsent() + backlog() < MAX_UNSENT;
}

// Reads what the socket holds until it would block, then waits for more.
// Waiting for readability rather than reading into a buffer of its own keeps
// an idle connection down to its socket: the bytes land in the shared
// scratch. The event loop only reports new arrivals, so bytes already
// waiting are read here before any wait. A pass reads at most READ_BUDGET
// bytes from the socket; then the connection lets the loop's other work go
// first and comes back without waiting for the socket, which may well hold
// more already.
void Connection::pump() {
  auto self = shared_from_this();  // the owner may close us
  size_t budget = READ_BUDGET;
  if (tls_) tls_->allow_reading(READ_BUDGET);
  bool drained = false;  // a plain read came short: the socket held no more
  while (reading_wanted()) {
    if (budget == 0) return later(&Connection::pump);
    std::error_code ec;
    size_t room = std::min({scratch_.size(), max_input_ - input_.size(), budget});
    size_t n = drained ? 0 : read_some(asio::buffer(scratch_.data(), room), ec);
    if (tls_ && tls_->refused()) return close();
    if (would_block(ec) || drained) {
      // Reading TLS can call for answers of its own (alerts, key updates).
      if (backlog() > 0 && !waiting_write_) flush();
      if (closed_) return;
      if (tls_ && tls_->budget_spent()) return later(&Connection::pump);
      // Over the output limit, the end of the write wait reads on.
      if (!reading_wanted() || waiting_read_) return;
      waiting_read_ = true;
      socket_.async_wait(asio::ip::tcp::socket::wait_read, [self](const std::error_code& wait_ec) {
        self->waiting_read_ = false;
        if (self->closed_) return;
        if (wait_ec) return self->close();
        self->pump();
      });
      return;
    }
    if (ec == asio::error::eof) {
      peer_closed_ = true;
    } else if (ec) {
      return close();
    }
    budget -= std::min(budget, n);
    // Bytes arriving after a short read make the socket readable again, so
    // the wait below sees them; reading on would only be told to wait (a
    // system call per request of a persistent client). TLS may hold
    // decrypted bytes back, and is always read until it would block.
    drained = !tls_ && n < room && !ec;
    grow_input(n);
    input_.append(scratch_.data(), n);
    owner_.on_input(*this);
    if (backlog() > 0 && !waiting_write_ && !closed_) flush();
  }
  if (backlog() > 0 && !waiting_write_ && !closed_) flush();
}

// Runs `step` again from the event loop, after what is queued there.
void Connection::later(void (Connection::*step)()) {
  if (resume_posted_) return;
  resume_posted_ = true;
  asio::post(socket_.get_executor(), [self = shared_from_this(), step] {
    self->resume_posted_ = false;
    if (!self->closed_) (self.get()->*step)();
  });
}

// Room for `more` input bytes: doubling, as a string grows, but never past
// what input() may hold, so that the memory counted for a large request is
// that request's size and not up to twice it.
void Connection::grow_input(size_t more) {
  size_t needed = input_.size() + more;
  if (needed <= input_.capacity()) return;
  std::string grown;
  grown.reserve(std::min(std::max(needed, 2 * input_.capacity()), max_input_));
  grown.append(input_);
  input_.swap(grown);
}

void Connection::consume(size_t n) {
  if (n > 0 && tls_) tls_->request_done();
  if (n >= input_.size()) {
    // Between requests a connection keeps a small buffer, so that a persistent
    // client's next request allocates nothing; a large one goes.
    if (input_.capacity() > KEEP_IDLE_INPUT)
      std::string().swap(input_);
    else
      input_.clear();
  } else {
    input_.erase(0, n);
  }
}

std::string Connection::output_buffer() {
  if (closed_ || unsent() > 0) return {};
  std::string buffer = std::move(output_);
  output_.clear();
  buffer.clear();
  return buffer;
}

void Connection::send(std::string bytes) {
  if (closed_ || failed_) return;
  if (unsent() == 0) {
    output_ = std::move(bytes);
  } else {
    output_.erase(0, sent_);
    output_.append(bytes);
  }
  sent_ = 0;
  flush();
}

// Writes what the socket takes now and waits for room for the rest. The
// buffer is never handed to an asynchronous write, so it is ours at every
// moment: close() can free it at once, and the byte cap counts only memory
// that is really held.
void Connection::flush() {
  while (unsent() > 0 || backlog() > 0) {
    std::error_code ec;
    size_t n = 0;
    if (unsent() > 0)
      n = write_some(asio::buffer(output_.data() + sent_, unsent()), ec);
    else
      tls_->drain(ec);
    if (would_block(ec)) {
      if (waiting_write_) return;
      waiting_write_ = true;
      socket_.async_wait(asio::ip::tcp::socket::wait_write,
                         [self = shared_from_this()](const std::error_code& wait_ec) {
                           self->waiting_write_ = false;
                           if (self->closed_) return;
                           if (wait_ec) return self->close();
                           self->flush();
                           if (self->closed_) return;
                           self->owner_.on_written(*self);
                           self->pump();  // reading may have paused for the unsent bytes
                         });
      return;
    }
    if (ec) return fail();
    sent_ += n;
  }
  // A large response is held no longer than needed; a small buffer is kept for the next.
  if (output_.capacity() > MAX_UNSENT)
    std::string().swap(output_);
  else
    output_.clear();
  sent_ = 0;
  if (closing_) {
    std::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    close();
  }
}

// A write failed: the peer is gone. Closed from the event loop rather than
// here, since the owner may be in the middle of handling this connection.
void Connection::fail() {
  failed_ = true;
  std::string().swap(output_);
  sent_ = 0;
  asio::post(socket_.get_executor(), [self = shared_from_this()] { self->close(); });
}

void Connection::close_when_sent() {
  closing_ = true;
  if (!waiting_write_ && !failed_) flush();
}

void Connection::close() {
  if (closed_) return;
  auto self = shared_from_this();  // the owner lets go of us in on_end
  closed_ = true;
  std::error_code ignored;
  socket_.close(ignored);
  // The object lives on until its cancelled waits have returned; its buffers
  // need not, as no operation in flight refers to them.
  std::string().swap(input_);
  std::string().swap(output_);
  sent_ = 0;
  owner_.on_end(*this);
}

}  // namespace mirror
