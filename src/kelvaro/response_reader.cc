#include "response_reader.h"

#include "base64/base64.h"
#include "text/text.h"

namespace kelvaro {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

MirrorResponse read_one(DeadlineSocket& socket, Clock::time_point deadline, bool check_server) {
  socket.read_until("\r\n", deadline, MAX_RESPONSE_HEADER);  // status line, not examined
  MirrorResponse r;
  r.header = socket.read_until("\r\n\r\n", deadline, MAX_RESPONSE_HEADER);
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

unsigned long long content_length_of(const std::string& block) {
  static constexpr std::string_view NAME = "content-length:";
  for (size_t pos = sondar::ifind(block, NAME); pos != std::string::npos; pos = sondar::ifind(block, NAME, pos + 1)) {
    size_t i = pos + NAME.size();
    while (i < block.size() && sondar::is_space(block[i])) ++i;
    if (i >= block.size() || !is_digit(block[i])) continue;
    unsigned long long value = 0;
    for (; i < block.size() && is_digit(block[i]); ++i) {
      if (value <= MAX_RESPONSE_BODY) value = value * 10 + static_cast<unsigned>(block[i] - '0');
    }
    return value;
  }
  return 0;
}

}  // namespace kelvaro
