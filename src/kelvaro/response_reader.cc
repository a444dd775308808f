#include "response_reader.h"

#include "mirror_wire/mirror_wire.h"

namespace kelvaro {
namespace {

MirrorResponse read_one(DeadlineSocket& socket, Clock::time_point deadline, bool check_server) {
  socket.read_until("\r\n", deadline, MAX_RESPONSE_HEADER);  // status line, not examined
  MirrorResponse r;
  r.header = socket.read_until("\r\n\r\n", deadline, MAX_RESPONSE_HEADER);
  // The daemon's name counts wherever it shows in the block, as it always has.
  if (check_server && !sondar::mirror_wire::names_daemon(r.header)) throw InvalidServer{};
  unsigned long long length = content_length_of(r.header);
  if (length > MAX_RESPONSE_BODY)
    throw StepError{StepError::Other, "response body of " + std::to_string(length) + " bytes exceeds the limit of " +
                                          std::to_string(MAX_RESPONSE_BODY) + " bytes"};
  r.part = sondar::mirror_wire::part_of(socket.read_bytes(static_cast<size_t>(length), deadline));
  return r;
}

}  // namespace

MirrorResponses read_responses(DeadlineSocket& socket, Clock::time_point deadline,
                               const std::function<void(int)>& on_response) {
  MirrorResponses out;
  out.first = read_one(socket, deadline, true);
  if (on_response) on_response(1);
  out.second = read_one(socket, deadline, false);
  if (on_response) on_response(2);
  return out;
}

unsigned long long content_length_of(std::string_view block) {
  // Digits too many for the type are still far above the limit.
  return sondar::mirror_wire::content_length_of(block, MAX_RESPONSE_BODY + 1);
}

}  // namespace kelvaro
