#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvaro {

/// Joins the daemon's answers over UDP, one response a datagram, into the
/// stream the response reader reads. A resent INVITE brings its answers
/// again: a datagram already taken is dropped. A final response that comes
/// before any other (its 100 lost on the way) waits for the next new
/// datagram and goes after it when that one is provisional, so that the
/// 100 is still read first.
class UdpAnswers {
 public:
  /// Appends to `stream` what `datagram` makes ready to be read, maybe nothing.
  void add(std::string_view datagram, std::string& stream);

 private:
  bool taken(std::string_view datagram) const;
  void take(std::string_view datagram, std::string& stream);

  std::vector<size_t> taken_;  // hashes of the datagrams taken: a few per exchange
  std::optional<std::string> held_;
};

}  // namespace kelvaro
