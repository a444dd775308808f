#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <sys/socket.h>

#include <asio/ip/address.hpp>

// Per-source-address tables. Each is split into shards with a lock each, so
// that several event loops can share one table and still rarely meet.
namespace mirror {

/// A source address as a table key: IPv4 as its IPv4-mapped IPv6 form, so an
/// IPv4 client counts once whether it came in over an IPv4 or a dual-stack socket.
using AddressKey = std::array<std::uint8_t, 16>;
AddressKey address_key(const asio::ip::address& address);
/// The same from a socket address as the system gives it (AF_INET or AF_INET6; any other family gives all zeros).
AddressKey address_key(const sockaddr_storage& address);

/// IPv6 sources are counted per network of this many leading bits: one
/// customer usually holds a whole /64 and could otherwise spread a flood over
/// 2^64 buckets. IPv4 (mapped or not) is always counted per address.
constexpr unsigned DEFAULT_IPV6_PREFIX = 64;
constexpr unsigned MIN_IPV6_PREFIX = 32;
/// The key `address` is counted under: IPv6 cut to its first `ipv6_prefix` bits.
AddressKey source_key(const AddressKey& address, unsigned ipv6_prefix);

/// A token bucket per source address (IPv6: per network, see source_key): `rate` requests a second, up to `burst`
/// at once. The table has a fixed size, so sources that are forged in
/// millions cannot grow it: a newcomer takes the slot of a source whose
/// bucket has refilled (the same as having none), else of the one seen
/// longest ago among a few slots. Checking a request never allocates.
class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t DEFAULT_SLOTS = 16384;
  /// `rate` 0 turns the limiter off. `slots` is rounded up to a power of two.
  RateLimiter(double rate, double burst, size_t slots = DEFAULT_SLOTS, unsigned ipv6_prefix = DEFAULT_IPV6_PREFIX);
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;
  /// Whether one more request from `source` may be served at `now`; takes a token if so.
  bool allow(const AddressKey& source, Clock::time_point now);
  size_t slots() const { return shards_.size() * slots_per_shard_; }

 private:
  struct Slot {
    AddressKey key{};
    bool used = false;
    float tokens = 0;
    std::int64_t last_ns = 0;  // last refill, steady clock
  };
  struct Shard {
    std::mutex mutex;
    Slot* slots = nullptr;  // its part of table_
  };
  struct Free {
    void operator()(void* p) const { std::free(p); }
  };
  double rate_;
  double burst_;
  unsigned ipv6_prefix_;
  size_t slots_per_shard_;
  std::uint64_t seed_;
  std::unique_ptr<Slot[], Free> table_;
  std::array<Shard, 16> shards_;
};

/// Open TCP connections per source address (IPv6: per network, as above). Entries go when their count
/// drops to zero, so the table is never larger than the open connections.
class SourceConnections {
 public:
  explicit SourceConnections(size_t max_per_source, unsigned ipv6_prefix = DEFAULT_IPV6_PREFIX)
      : max_(max_per_source), ipv6_prefix_(ipv6_prefix) {}
  /// Counts one more connection from `source` unless it already holds `max_per_source`.
  bool try_add(const AddressKey& source);
  void remove(const AddressKey& source);
  size_t count(const AddressKey& source);

 private:
  struct Hash {
    size_t operator()(const AddressKey& k) const;
  };
  struct Shard {
    std::mutex mutex;
    std::unordered_map<AddressKey, std::uint32_t, Hash> counts;
  };
  Shard& shard(const AddressKey& k);
  size_t max_;
  unsigned ipv6_prefix_;
  std::array<Shard, 16> shards_;
};

}  // namespace mirror
