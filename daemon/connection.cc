#include "connection.h"

namespace mirror {
namespace {

// A client that does not read its responses stops being read from.
constexpr size_t MAX_UNSENT = 64 * 1024;

}  // namespace

Connection::Connection(asio::ip::tcp::socket socket, const asio::ip::tcp::endpoint& peer, Owner& owner,
                       std::vector<char>& scratch, size_t max_input)
    : socket_(std::move(socket)), peer_(peer), owner_(owner), scratch_(scratch), max_input_(max_input) {
  std::error_code ignored;
  socket_.non_blocking(true, ignored);
}

void Connection::start() { pump(); }

bool Connection::reading_wanted() const {
  return !closed_ && !closing_ && !peer_closed_ && input_.size() < max_input_ &&
         writing_.size() + pending_.size() < MAX_UNSENT;
}

// Reads what the socket holds until it would block, then waits for more.
// Waiting for readability rather than reading into a buffer of its own keeps
// an idle connection down to its socket: the bytes land in the shared
// scratch. The event loop only reports new arrivals, so bytes already
// waiting are read here before any wait.
void Connection::pump() {
  auto self = shared_from_this();  // the owner may close us
  while (reading_wanted()) {
    std::error_code ec;
    size_t room = std::min(scratch_.size(), max_input_ - input_.size());
    size_t n = socket_.read_some(asio::buffer(scratch_.data(), room), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      if (waiting_) return;
      waiting_ = true;
      socket_.async_wait(asio::ip::tcp::socket::wait_read, [self](const std::error_code& wait_ec) {
        self->waiting_ = false;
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
    input_.append(scratch_.data(), n);
    owner_.on_input(*this);
  }
}

void Connection::consume(size_t n) {
  if (n >= input_.size()) {
    std::string().swap(input_);  // an idle connection holds no buffer
  } else {
    input_.erase(0, n);
  }
}

void Connection::send(std::string_view bytes) {
  if (closed_) return;
  pending_.append(bytes);
  if (writing_.empty()) write_pending();
}

void Connection::write_pending() {
  if (pending_.empty()) {
    if (closing_) {
      std::error_code ignored;
      socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
      close();
    }
    return;
  }
  writing_.swap(pending_);
  asio::async_write(socket_, asio::buffer(writing_), [self = shared_from_this()](const std::error_code& ec, size_t) {
    if (self->closed_) return;
    if (ec) return self->close();
    if (self->writing_.capacity() > MAX_UNSENT)
      std::string().swap(self->writing_);  // a large response held no longer than needed
    else
      self->writing_.clear();
    self->write_pending();
    if (self->closed_) return;
    self->owner_.on_written(*self);
    self->pump();  // reading may have paused for the unsent bytes
  });
}

void Connection::close_when_sent() {
  closing_ = true;
  if (writing_.empty()) write_pending();
}

void Connection::close() {
  if (closed_) return;
  auto self = shared_from_this();  // the owner lets go of us in on_end
  closed_ = true;
  std::error_code ignored;
  socket_.close(ignored);
  // The object lives on until its cancelled operations have returned; its
  // buffers need not. (The one being written stays until its write returns.)
  std::string().swap(input_);
  std::string().swap(pending_);
  owner_.on_end(*this);
}

}  // namespace mirror
