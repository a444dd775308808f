/*
 * Joins UDP datagrams into one stream, dropping repeats and holding back a final response that
 * arrives first. add filters repeats, then holds, releases or appends; take both records and
 * appends, so whatever reaches the stream is also known as taken.
 */
#include "udp_answers.h"

#include <algorithm>
#include <functional>

namespace kelvaro {
namespace {

// "SIP/2.0 NNN ..." with NNN of 200 or more.
bool is_final(std::string_view datagram) {
  constexpr std::string_view VERSION = "SIP/2.0 ";
  if (datagram.size() < VERSION.size() + 3 || datagram.substr(0, VERSION.size()) != VERSION) return false;
  char digit = datagram[VERSION.size()];
  return digit >= '2' && digit <= '6';
}

bool is_provisional(std::string_view datagram) {
  constexpr std::string_view PROVISIONAL = "SIP/2.0 1";
  return datagram.substr(0, PROVISIONAL.size()) == PROVISIONAL;
}

}  // namespace

bool UdpAnswers::taken(std::string_view datagram) const {
  size_t hash = std::hash<std::string_view>{}(datagram);
  // The held datagram has no hash in taken_ yet, so it is compared by its text.
  return std::find(taken_.begin(), taken_.end(), hash) != taken_.end() || (held_ && *held_ == datagram);
}

void UdpAnswers::take(std::string_view datagram, std::string& stream) {
  taken_.push_back(std::hash<std::string_view>{}(datagram));
  stream.append(datagram);
}

void UdpAnswers::add(std::string_view datagram, std::string& stream) {
  if (taken(datagram)) return;
  // Only the first datagram can be held: afterwards taken_ or held_ is filled, so at most one
  // waits.
  if (taken_.empty() && !held_ && is_final(datagram)) {
    held_.emplace(datagram);
    return;
  }
  if (held_) {
    std::string held = std::move(*held_);
    held_.reset();
    if (is_provisional(datagram)) {
      take(datagram, stream);
      take(held, stream);
    } else {
      take(held, stream);
      take(datagram, stream);
    }
    return;
  }
  take(datagram, stream);
}

}  // namespace kelvaro
