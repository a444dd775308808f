/*
 * Turns source addresses into 16-byte keys and keeps two sharded tables under them: token buckets
 * for request rates and counts of open connections. Both tables first pass the address through
 * source_key, so one IPv6 network shares one entry, then hash the result to pick a shard and work
 * under that shard's lock alone. Buckets sit in fixed arrays and get overwritten by newcomers,
 * while connection counts rely on each successful try_add being matched by a later remove.
 */
#include "source_limits.h"

#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <random>
#include <type_traits>

namespace mirror {
namespace {

std::uint64_t mix(std::uint64_t x) {  // splitmix64's finaliser
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

std::uint64_t hash_key(const AddressKey& k, std::uint64_t seed) {
  std::uint64_t a, b;
  std::memcpy(&a, k.data(), 8);
  std::memcpy(&b, k.data() + 8, 8);
  return mix(mix(a ^ seed) ^ b);
}

constexpr size_t PROBES = 8;  // slots looked at for one address

}  // namespace

AddressKey address_key(const asio::ip::address& address) {
  if (address.is_v4()) return asio::ip::make_address_v6(asio::ip::v4_mapped, address.to_v4()).to_bytes();
  return address.to_v6().to_bytes();
}

AddressKey address_key(const sockaddr_storage& address) {
  AddressKey key{};
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    key[10] = key[11] = 0xff;  // ::ffff:a.b.c.d
    std::memcpy(key.data() + 12, &v4.sin_addr, 4);
  } else if (address.ss_family == AF_INET6) {
    std::memcpy(key.data(), &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr, 16);
  }
  return key;
}

AddressKey source_key(const AddressKey& address, unsigned ipv6_prefix) {
  static constexpr std::uint8_t MAPPED[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (ipv6_prefix >= 128 || std::memcmp(address.data(), MAPPED, sizeof MAPPED) == 0) return address;
  AddressKey key{};
  size_t whole = ipv6_prefix / 8;
  std::memcpy(key.data(), address.data(), whole);
  // Keeps the leading bits of the byte the cut falls in: for /57, whole is 7 and 0xff00 >> 1 ends
  // in 0x80, so one bit of byte 7 survives. The early return for 128 and up keeps this index
  // inside the key.
  if (ipv6_prefix % 8) key[whole] = static_cast<std::uint8_t>(address[whole] & (0xff00 >> (ipv6_prefix % 8)));
  return key;
}

// Doubling from PROBES keeps each shard's size a power of two, which the index mask in allow()
// needs: 1024 slots give 64 in each of 16 shards. A burst below 1 is raised, since such a bucket
// could never hold a whole token.
RateLimiter::RateLimiter(double rate, double burst, size_t slots, unsigned ipv6_prefix)
    : rate_(rate), burst_(std::max(burst, 1.0)), ipv6_prefix_(ipv6_prefix), slots_per_shard_(PROBES) {
  while (slots_per_shard_ * shards_.size() < slots) slots_per_shard_ *= 2;
  // A secret seed, so that forged sources cannot be aimed at one neighbourhood of slots.
  seed_ = (static_cast<std::uint64_t>(std::random_device{}()) << 32) ^ std::random_device{}();
  // With the limiter off the shards keep null slots, so allow() has to return before it reaches
  // them.
  if (rate_ <= 0) return;
  static_assert(std::is_trivially_copyable_v<Slot>);
  // All-zero bytes are empty slots. From calloc, pages no source has landed
  // in stay untouched, so an idle daemon keeps none of the table's 400 kB.
  table_.reset(static_cast<Slot*>(std::calloc(slots_per_shard_ * shards_.size(), sizeof(Slot))));
  if (!table_) throw std::bad_alloc();
  for (size_t i = 0; i < shards_.size(); ++i) shards_[i].slots = table_.get() + i * slots_per_shard_;
}

bool RateLimiter::allow(const AddressKey& address, Clock::time_point now) {
  if (rate_ <= 0) return true;
  const AddressKey source = source_key(address, ipv6_prefix_);
  std::uint64_t h = hash_key(source, seed_);
  // The top four bits choose the shard and the low bits the slot, so the two choices stay
  // independent.
  Shard& shard = shards_[h >> 60];
  std::int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  auto refilled = [&](const Slot& s) {
    // Refill is worked out on demand: at rate 10, half a second adds 5 tokens.
    double tokens = s.tokens + static_cast<double>(now_ns - s.last_ns) * 1e-9 * rate_;
    return std::min(tokens, burst_);
  };
  std::lock_guard<std::mutex> lock(shard.mutex);
  size_t first = h & (slots_per_shard_ - 1);
  Slot* victim = nullptr;
  for (size_t i = 0; i < PROBES; ++i) {
    Slot& s = shard.slots[(first + i) & (slots_per_shard_ - 1)];
    if (s.used && s.key == source) {
      double tokens = refilled(s);
      // Moves forward on a refusal too, because the tokens stored below already include the time
      // up to now; otherwise it would be credited twice.
      s.last_ns = now_ns;
      if (tokens < 1) {
        s.tokens = static_cast<float>(tokens);
        return false;
      }
      s.tokens = static_cast<float>(tokens - 1);
      return true;
    }
    // Best slot for a newcomer: free, else full again (nothing lost), else seen longest ago.
    auto rank = [&](const Slot& c) { return !c.used ? 0 : refilled(c) >= burst_ ? 1 : 2; };
    // The scan goes on past a refilled slot, since the source's own bucket may sit further along.
    if (!victim || rank(s) < rank(*victim) || (rank(s) == rank(*victim) && s.last_ns < victim->last_ns)) victim = &s;
  }
  *victim = Slot{source, true, static_cast<float>(burst_ - 1), now_ns};
  return true;
}

size_t SourceConnections::Hash::operator()(const AddressKey& k) const { return hash_key(k, 0); }

// Seeded differently from Hash, so keys that share a shard don't also share the top bits of their
// map hash.
SourceConnections::Shard& SourceConnections::shard(const AddressKey& k) { return shards_[hash_key(k, 1) >> 60]; }

bool SourceConnections::try_add(const AddressKey& address) {
  const AddressKey source = source_key(address, ipv6_prefix_);
  Shard& s = shard(source);
  std::lock_guard<std::mutex> lock(s.mutex);
  auto& n = s.counts[source];
  if (n >= max_) {
    // The lookup above has just created this entry if the limit is 0; erase it so that refusals
    // leave nothing behind.
    if (n == 0) s.counts.erase(source);
    return false;
  }
  ++n;
  return true;
}

void SourceConnections::remove(const AddressKey& address) {
  const AddressKey source = source_key(address, ipv6_prefix_);
  Shard& s = shard(source);
  std::lock_guard<std::mutex> lock(s.mutex);
  auto it = s.counts.find(source);
  // An unknown source is ignored, so the count cannot wrap below zero.
  if (it != s.counts.end() && --it->second == 0) s.counts.erase(it);
}

size_t SourceConnections::count(const AddressKey& address) {
  const AddressKey source = source_key(address, ipv6_prefix_);
  Shard& s = shard(source);
  std::lock_guard<std::mutex> lock(s.mutex);
  auto it = s.counts.find(source);
  return it == s.counts.end() ? 0 : it->second;
}

}  // namespace mirror
