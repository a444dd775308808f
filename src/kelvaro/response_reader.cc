#include "response_reader.h"

#include "base64/base64.h"
#include "sip/sip.h"
#include "text/text.h"

namespace kelvaro {
namespace {

MirrorResponse read_one(DeadlineSocket& socket, Clock::time_point deadline, bool check_server) {
  socket.read_until("\r\n", deadline, MAX_RESPONSE_HEADER);  // status line, not examined
  MirrorResponse r;
  r.header = socket.read_until("\r\n\r\n", deadline, MAX_RESPONSE_HEADER);
  // The daemon's name counts wherever it shows in the block, as it always has.
  if (check_server && sondar::ifind(r.header, "server: kelvarodaemon") == std::string::npos) throw InvalidServer{};
  unsigned long long length = content_length_of(r.header);
  if (length > MAX_RESPONSE_BODY)
    throw StepError{StepError::Other, "response body of " + std::to_string(length) + " bytes exceeds the limit of " +
                                          std::to_string(MAX_RESPONSE_BODY) + " bytes"};
  r.part = sondar::base64_decode(socket.read_bytes(static_cast<size_t>(length), deadline));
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
  sondar::sip::HeaderReader reader(block);
  while (auto field = reader.next()) {
    if (field->canonical != "Content-Length") continue;
    std::string_view value = field->value;
    if (value.empty() || value.find_first_not_of("0123456789") != std::string_view::npos) continue;
    // Digits too many for the type are still far above the limit.
    return sondar::parse_decimal<unsigned long long>(value).value_or(MAX_RESPONSE_BODY + 1);
  }
  return 0;
}

}  // namespace kelvaro
