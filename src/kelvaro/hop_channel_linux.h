#pragma once

#include <sys/socket.h>

#include <optional>

#include "hop_channel.h"

namespace kelvaro {

/// Reads one message taken from a socket's error queue (recvmsg with
/// MSG_ERRQUEUE answered `length`): an ICMP time exceeded or destination
/// unreachable, with the offender's address and the quoted payload; nullopt
/// for anything else (local errors, other ICMP types).
std::optional<HopReply> read_error_message(const msghdr& message, size_t length);

}  // namespace kelvaro
