#pragma once

#include <atomic>
#include <chrono>
#include <list>
#include <memory>
#include <unordered_map>
#include <vector>

#include <asio.hpp>

#include "connection.h"
#include "counters.h"
#include "request_handler.h"
#include "source_limits.h"

namespace mirror {

struct ConnectionLimits {
  size_t max_connections = 512;  // over every set
  std::chrono::milliseconds first_byte_timeout{2000};
  std::chrono::milliseconds idle_timeout{5000};  // longest wait for the next whole request
  size_t max_buffered = 32 << 20;                // request and response bytes held, over every set
  size_t max_request = 16384 + 8192;             // bytes one connection may hold
};

class ConnectionSet;

/// What several sets (one per event loop) share.
struct SharedConnectionState {
  explicit SharedConnectionState(size_t max_per_source, unsigned ipv6_prefix = DEFAULT_IPV6_PREFIX)
      : per_source(max_per_source, ipv6_prefix) {}
  SourceConnections per_source;
  std::atomic<size_t> connections{0};
  std::atomic<size_t> buffered{0};
  std::vector<ConnectionSet*> sets;  // filled as the sets are made, before any event loop runs
};

/// Owns the TCP connections of one event loop and keeps them fair: a source
/// holds at most its share of connections; a connection that sends nothing
/// within the first-byte limit, or no whole request within the idle limit,
/// is closed; when the sets together are full, this set makes room for the
/// newcomer by closing, among the sources holding the most connections, the
/// connection that has gone longest without a whole request (with none here,
/// the set that holds the most is asked to); and the request and
/// answer bytes held across all sets stay under a cap, room for an answer
/// being taken before it is built. The bytes themselves go to the request
/// handler.
class ConnectionSet final : private Connection::Owner {
 public:
  ConnectionSet(asio::io_context& io, const ConnectionLimits& limits, SharedConnectionState& shared,
                RequestHandler& handler, Counters& counters);
  ~ConnectionSet();
  ConnectionSet(const ConnectionSet&) = delete;
  ConnectionSet& operator=(const ConnectionSet&) = delete;

  /// Takes over a freshly accepted socket from `peer` (or closes it,
  /// counted); with `tls`, the client is to speak TLS under that context.
  void admit(asio::ip::tcp::socket socket, const asio::ip::tcp::endpoint& peer,
             std::shared_ptr<asio::ssl::context> tls = nullptr);
  /// Out of descriptors: the set holding the most connections closes one
  /// by close_oldest's rule. True when that was this set (the descriptor is
  /// free now); false when another set was asked (free a moment later) or
  /// none holds any.
  bool free_descriptor();
  /// Closes every connection and stops the timer.
  void stop();
  size_t size() const { return entries_.size(); }

 private:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    std::shared_ptr<Connection> connection;
    AddressKey source;
    Clock::time_point accepted;
    Clock::time_point progress;  // accepted, or the last whole request
    bool got_bytes = false;
    size_t accounted = 0;  // memory held for input and output, counted in the shared total
  };
  void on_input(Connection& connection) override;
  void on_written(Connection& connection) override;
  void on_end(Connection& connection) override;
  void on_handshake_failed(Connection& connection) override;
  void enforce_buffer_cap();
  /// Closes the connection that has gone longest without a whole request
  /// among those of the sources holding the most, as a full set does for a
  /// newcomer; false when the set is empty.
  bool close_oldest();
  void make_room_elsewhere();
  ConnectionSet* fullest_other() const;
  bool make_room(const Entry& entry, size_t more);
  void account(Entry& entry);
  void schedule_sweep();
  void sweep();

  asio::io_context& io_;
  ConnectionLimits limits_;
  SharedConnectionState& shared_;
  RequestHandler& handler_;
  Counters& counters_;
  asio::steady_timer timer_;
  std::vector<char> scratch_;
  // Oldest progress first: the front is the first to make room.
  std::list<Entry> entries_;
  std::unordered_map<const Connection*, std::list<Entry>::iterator> index_;
  std::atomic<size_t> open_{0};  // entries_.size(), for the other sets to read
  bool stopped_ = false;
};

}  // namespace mirror
