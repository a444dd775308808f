#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

// SipHash-2-4 (Aumasson and Bernstein), a 64-bit keyed hash, fed in pieces
// so that a caller can hash a text with parts of it swapped for others
// without copying it. Plain C++20: the probe's builds without OpenSSL use it.
namespace sondar::digest {

class SipHash24 {
 public:
  using Key = std::array<std::uint8_t, 16>;
  explicit SipHash24(const Key& key);

  /// Appends bytes to the message.
  SipHash24& update(std::string_view bytes);
  /// Appends `count` copies of `c`.
  SipHash24& repeat(char c, size_t count);
  /// The hash of everything appended so far (the object can go on).
  std::uint64_t final() const;

 private:
  void push(std::uint8_t byte);
  void compress(std::uint64_t m);

  std::uint64_t v_[4];
  std::uint64_t pending_ = 0;  // up to 7 bytes not yet compressed, little-endian
  std::uint64_t length_ = 0;
};

/// SipHash-2-4 of `bytes` in one go.
std::uint64_t siphash24(const SipHash24::Key& key, std::string_view bytes);

}  // namespace sondar::digest
