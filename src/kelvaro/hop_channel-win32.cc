// Windows gives ICMP errors with their quote only to raw sockets, which need
// administrator rights: the probe does not trace there.
#include "hop_channel.h"

namespace kelvaro {

bool can_trace_hops() { return false; }

std::unique_ptr<HopChannel> open_hop_channel(const HopTarget&) { return nullptr; }

std::optional<std::string> default_gateway() { return std::nullopt; }

}  // namespace kelvaro
