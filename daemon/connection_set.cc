#include "connection_set.h"

#include <algorithm>

namespace mirror {

ConnectionSet::ConnectionSet(asio::io_context& io, const ConnectionLimits& limits, SharedConnectionState& shared,
                             RequestHandler& handler, Counters& counters)
    : io_(io), limits_(limits), shared_(shared), handler_(handler), counters_(counters), timer_(io), scratch_(16384) {
  shared_.sets.push_back(this);
  schedule_sweep();
}

ConnectionSet::~ConnectionSet() { stop(); }

void ConnectionSet::admit(asio::ip::tcp::socket socket, const asio::ip::tcp::endpoint& peer,
                          std::shared_ptr<asio::ssl::context> tls) {
  if (stopped_) return;  // the socket closes with this scope
  AddressKey source = address_key(peer.address());
  if (!shared_.per_source.try_add(source)) {
    Counters::add(counters_.refused_per_source);
    return;
  }
  // The event loops accept from one socket, whichever is free, so the cap
  // holds over all of them rather than as a share of each.
  // Room is made where the connections are: here when this loop holds its
  // share, else in the loop that holds the most (a loop with few would
  // otherwise close its newest, a probe among them).
  if (shared_.connections.fetch_add(1, std::memory_order_relaxed) >= limits_.max_connections) {
    bool holds_share = entries_.size() * shared_.sets.size() >= limits_.max_connections;
    if (!holds_share || !close_oldest()) make_room_elsewhere();
  }
  auto now = Clock::now();
  auto connection = std::make_shared<Connection>(std::move(socket), peer, static_cast<Connection::Owner&>(*this),
                                                 scratch_, limits_.max_request + 1, std::move(tls));
  entries_.push_back(Entry{connection, source, now, now});
  index_[connection.get()] = std::prev(entries_.end());
  open_.fetch_add(1, std::memory_order_relaxed);
  counters_.tcp_connections.fetch_add(1, std::memory_order_relaxed);
  connection->start();
  // A TLS connection holds its record buffers from the start, before any
  // request: counted, and room made for it, as for a request's bytes.
  if (auto it = index_.find(connection.get()); it != index_.end() && connection->is_tls()) {
    account(*it->second);
    enforce_buffer_cap();
  }
}

void ConnectionSet::on_input(Connection& connection) {
  auto it = index_.find(&connection);
  if (it == index_.end()) return;
  Entry& entry = *it->second;
  entry.got_bytes = true;
  // Room for each answer is taken under the cap before the answer is built:
  // built first, the answers of every connection ready in one pass of the
  // event loop would be held at once.
  size_t reserved = 0;
  auto room = [&](size_t bytes) {
    if (!make_room(entry, reserved + bytes)) return false;
    shared_.buffered.fetch_add(bytes, std::memory_order_relaxed);
    reserved += bytes;
    return true;
  };
  // Handed back to the connection: no room is kept here after a large answer.
  std::string answers = connection.output_buffer();
  auto result = handler_.on_stream(connection.input(), connection.peer().address(), connection.peer().port(), answers,
                                   room, connection.is_tls());
  if (result.out_of_room) {
    shared_.buffered.fetch_sub(reserved, std::memory_order_relaxed);
    Counters::add(counters_.refused_buffered);
    return connection.close();
  }
  if (!answers.empty()) connection.send(std::move(answers));
  connection.consume(result.consumed);
  if (result.consumed > 0) {
    entry.progress = Clock::now();
    entries_.splice(entries_.end(), entries_, it->second);
  }
  account(entry);  // the answers as held now take the place of their reservation
  shared_.buffered.fetch_sub(reserved, std::memory_order_relaxed);
  if (result.close || connection.peer_closed()) return connection.close_when_sent();
  enforce_buffer_cap();
}

void ConnectionSet::on_written(Connection& connection) {
  auto it = index_.find(&connection);
  if (it != index_.end()) account(*it->second);
}

void ConnectionSet::enforce_buffer_cap() {
  // Over the cap, the connections holding the most go first: a small request
  // that arrives while a body flood fills the cap is still served.
  while (shared_.buffered.load(std::memory_order_relaxed) > limits_.max_buffered && !entries_.empty()) {
    auto largest = std::max_element(entries_.begin(), entries_.end(),
                                    [](const Entry& a, const Entry& b) { return a.accounted < b.accounted; });
    if (largest->accounted == 0) break;  // what is held belongs to other event loops
    Counters::add(counters_.refused_buffered);
    largest->connection->close();
  }
}

// The same rule before `entry` takes `more` bytes: the others holding more
// than it would then hold are closed until the bytes fit, and before them
// those that hold memory without having sent a byte of a request (TLS
// handshakes): a request is served before a handshake left hanging. When
// none gives way, it gets no room.
bool ConnectionSet::make_room(const Entry& entry, size_t more) {
  const size_t wanted = entry.accounted + more;
  auto first_to_go = [](const Entry& a, const Entry& b) {
    return a.got_bytes != b.got_bytes ? !a.got_bytes : a.accounted > b.accounted;
  };
  while (shared_.buffered.load(std::memory_order_relaxed) + more > limits_.max_buffered) {
    auto largest = entries_.end();
    for (auto e = entries_.begin(); e != entries_.end(); ++e) {
      const bool gives_way = e->accounted > wanted || (!e->got_bytes && e->accounted > 0);
      if (&*e != &entry && gives_way && (largest == entries_.end() || first_to_go(*e, *largest))) largest = e;
    }
    if (largest == entries_.end()) return false;
    Counters::add(counters_.refused_buffered);
    largest->connection->close();
  }
  return true;
}

ConnectionSet* ConnectionSet::fullest_other() const {
  ConnectionSet* fullest = nullptr;
  for (ConnectionSet* set : shared_.sets)
    if (set != this &&
        (!fullest || set->open_.load(std::memory_order_relaxed) > fullest->open_.load(std::memory_order_relaxed)))
      fullest = set;
  return fullest;
}

// The newcomer stays; the set holding the most closes its oldest on its own
// event loop, unless the count has dropped under the cap meanwhile.
void ConnectionSet::make_room_elsewhere() {
  ConnectionSet* fullest = fullest_other();
  if (!fullest) return;
  asio::post(fullest->io_, [fullest] {
    if (!fullest->stopped_ &&
        fullest->shared_.connections.load(std::memory_order_relaxed) > fullest->limits_.max_connections)
      fullest->close_oldest();
  });
}

// The loops accept from one socket, so the one that ran out may hold a
// single connection, a probe's, while the flood sits in another: room is
// made where the connections are.
bool ConnectionSet::free_descriptor() {
  ConnectionSet* fullest = fullest_other();
  if (!fullest || fullest->open_.load(std::memory_order_relaxed) <= open_.load(std::memory_order_relaxed))
    return close_oldest();
  asio::post(fullest->io_, [fullest] {
    if (!fullest->stopped_) fullest->close_oldest();
  });
  return false;
}

// Among the sources holding the most connections, the connection that has
// gone longest without a whole request. A flood of connections from a few
// sources then churns through its own: a probe from elsewhere keeps its
// place through a TLS handshake's round trips, which the flood's newcomers
// would otherwise outrun.
bool ConnectionSet::close_oldest() {
  if (entries_.empty()) return false;
  auto chosen = entries_.begin();
  size_t most = 0;
  for (auto e = entries_.begin(); e != entries_.end(); ++e) {
    size_t held = shared_.per_source.count(e->source);
    if (held > most) {
      most = held;
      chosen = e;
    }
  }
  Counters::add(counters_.refused_connections);
  chosen->connection->close();
  return true;
}

void ConnectionSet::account(Entry& entry) {
  size_t now_held = entry.connection->held();
  if (now_held >= entry.accounted)
    shared_.buffered.fetch_add(now_held - entry.accounted, std::memory_order_relaxed);
  else
    shared_.buffered.fetch_sub(entry.accounted - now_held, std::memory_order_relaxed);
  entry.accounted = now_held;
}

void ConnectionSet::on_handshake_failed(Connection&) { Counters::add(counters_.tls_handshake_failed); }

void ConnectionSet::on_end(Connection& connection) {
  auto it = index_.find(&connection);
  if (it == index_.end()) return;
  auto entry = it->second;
  shared_.buffered.fetch_sub(entry->accounted, std::memory_order_relaxed);
  shared_.per_source.remove(entry->source);
  shared_.connections.fetch_sub(1, std::memory_order_relaxed);
  counters_.tcp_connections.fetch_sub(1, std::memory_order_relaxed);
  index_.erase(it);
  entries_.erase(entry);
  open_.fetch_sub(1, std::memory_order_relaxed);
}

void ConnectionSet::schedule_sweep() {
  // Fine enough for the shortest limit, coarse enough to cost nothing.
  auto shortest = std::min(limits_.first_byte_timeout, limits_.idle_timeout);
  auto period = std::clamp<std::chrono::milliseconds>(shortest / 10, std::chrono::milliseconds(10),
                                                      std::chrono::milliseconds(250));
  timer_.expires_after(period);
  timer_.async_wait([this](const std::error_code& ec) {
    if (ec || stopped_) return;
    sweep();
    schedule_sweep();
  });
}

void ConnectionSet::sweep() {
  auto now = Clock::now();
  std::vector<std::shared_ptr<Connection>> expired;
  for (auto& e : entries_) {
    bool silent = !e.got_bytes && now - e.accepted >= limits_.first_byte_timeout;
    if (silent || now - e.progress >= limits_.idle_timeout) expired.push_back(e.connection);
  }
  for (auto& c : expired) {
    Counters::add(counters_.timed_out_tcp);
    c->close();
  }
}

void ConnectionSet::stop() {
  if (stopped_) return;
  stopped_ = true;
  timer_.cancel();
  std::vector<std::shared_ptr<Connection>> open;
  for (auto& e : entries_) open.push_back(e.connection);
  for (auto& c : open) c->close();
}

}  // namespace mirror
