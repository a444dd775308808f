/*
 * Computes a 64-bit keyed hash over bytes fed in pieces. The constructor mixes the key into four
 * state words; appended bytes gather in pending_ until eight make a word, which compress folds
 * into the state. The final step works on a copy, so appending may go on after it.
 */
#include "siphash.h"

#include <bit>

namespace sondar::digest {
namespace {

std::uint64_t load_le(const std::uint8_t* p) {
  std::uint64_t v = 0;
  // Runs from the last byte down, so p[0] ends in the low 8 bits whatever the host's byte order.
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

// Inlined: called out of line it was a fifth of the judgement's time.
[[gnu::always_inline]] inline void round(std::uint64_t (&v)[4]) {
  v[0] += v[1];
  v[1] = std::rotl(v[1], 13);
  v[1] ^= v[0];
  v[0] = std::rotl(v[0], 32);
  v[2] += v[3];
  v[3] = std::rotl(v[3], 16);
  v[3] ^= v[2];
  v[0] += v[3];
  v[3] = std::rotl(v[3], 21);
  v[3] ^= v[0];
  v[2] += v[1];
  v[1] = std::rotl(v[1], 17);
  v[1] ^= v[2];
  v[2] = std::rotl(v[2], 32);
}

}  // namespace

SipHash24::SipHash24(const Key& key) {
  const std::uint64_t k0 = load_le(key.data()), k1 = load_le(key.data() + 8);
  v_[0] = k0 ^ 0x736f6d6570736575ULL;
  v_[1] = k1 ^ 0x646f72616e646f6dULL;
  v_[2] = k0 ^ 0x6c7967656e657261ULL;
  v_[3] = k1 ^ 0x7465646279746573ULL;
}

void SipHash24::compress(std::uint64_t m) {
  v_[3] ^= m;
  round(v_);
  round(v_);
  v_[0] ^= m;
}

void SipHash24::push(std::uint8_t byte) {
  // The byte's slot is length_ % 8: the tenth byte finds length_ at 9 and is shifted by 8 bits.
  pending_ |= std::uint64_t{byte} << (8 * (length_ % 8));
  if (++length_ % 8 == 0) {
    compress(pending_);
    pending_ = 0;
  }
}

SipHash24& SipHash24::update(std::string_view bytes) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  size_t n = bytes.size();
  // Bytes one at a time up to a word boundary, then whole words: the daemon
  // hashes every request it serves.
  for (; n > 0 && length_ % 8 != 0; --n) push(*p++);
  // Whenever this loop takes a word, length_ is a multiple of 8, so pending_ is empty and can be
  // bypassed.
  for (; n >= 8; n -= 8, p += 8, length_ += 8) compress(load_le(p));
  for (; n > 0; --n) push(*p++);
  return *this;
}

SipHash24& SipHash24::repeat(char c, size_t count) {
  for (size_t i = 0; i < count; ++i) push(static_cast<std::uint8_t>(c));
  return *this;
}

std::uint64_t SipHash24::final() const {
  SipHash24 s = *this;
  // The length modulo 256 takes the top byte; pending_ fills at most the seven below, so the two
  // cannot overlap.
  const std::uint64_t b = (s.length_ & 0xff) << 56 | s.pending_;
  s.compress(b);
  s.v_[2] ^= 0xff;
  for (int i = 0; i < 4; ++i) round(s.v_);
  return s.v_[0] ^ s.v_[1] ^ s.v_[2] ^ s.v_[3];
}

std::uint64_t siphash24(const SipHash24::Key& key, std::string_view bytes) {
  return SipHash24(key).update(bytes).final();
}

}  // namespace sondar::digest
